// AEAD over OpenSSL's libcrypto, whose vectorised ChaCha20 and Poly1305 carry the transport
// packets. Each thread keeps one cipher context per direction, made on its first use, so that a
// packet costs a re-key of that context and no allocation.
#include <openssl/evp.h>

#include <cstdlib>
#include <new>

#include "base/per_thread.h"
#include "engine/dataplane/crypto.h"

namespace hl::engine::dataplane {
namespace {

constexpr int kNonceSize = 12;

// A failure of a call on a context that is set up cannot come from the input: it is a broken
// library, and carrying on would send or deliver unauthenticated bytes.
void require(int result) {
  if (result != 1) std::abort();
}

class AeadContexts {
 public:
  AeadContexts() : seal_(make(1)), open_(make(0)) {}
  ~AeadContexts() {
    EVP_CIPHER_CTX_free(seal_);
    EVP_CIPHER_CTX_free(open_);
  }
  AeadContexts(const AeadContexts&) = delete;
  AeadContexts& operator=(const AeadContexts&) = delete;

  EVP_CIPHER_CTX* seal() { return seal_; }
  EVP_CIPHER_CTX* open() { return open_; }

 private:
  static EVP_CIPHER_CTX* make(int encrypt) {
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    if (context == nullptr) throw std::bad_alloc();
    if (EVP_CipherInit_ex2(context, EVP_chacha20_poly1305(), nullptr, nullptr, encrypt,
                           nullptr) != 1) {
      EVP_CIPHER_CTX_free(context);
      throw std::bad_alloc();
    }
    return context;
  }

  EVP_CIPHER_CTX* seal_;
  EVP_CIPHER_CTX* open_;
};

AeadContexts& contexts() {
  static PerThread<AeadContexts> perThread;
  return perThread.get();
}

void counterNonce(uint64_t counter, uint8_t nonce[kNonceSize]) {
  for (int i = 0; i < 4; ++i) nonce[i] = 0;
  for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<uint8_t>(counter >> (8 * i));
}

// Keys the context for one message and feeds it the additional data.
void begin(EVP_CIPHER_CTX* context, const Secret& key, uint64_t counter, Bytes aad) {
  uint8_t nonce[kNonceSize];
  counterNonce(counter, nonce);
  require(EVP_CipherInit_ex2(context, nullptr, key.data(), nonce, -1, nullptr));
  int length = 0;
  if (!aad.empty()) {
    require(EVP_CipherUpdate(context, nullptr, &length, aad.data(), static_cast<int>(aad.size())));
  }
}

// The cipher text of `in` into `out`, which may be `in` itself.
void transform(EVP_CIPHER_CTX* context, Bytes in, uint8_t* out) {
  int length = 0;
  if (!in.empty()) {
    require(EVP_CipherUpdate(context, out, &length, in.data(), static_cast<int>(in.size())));
  }
}

}  // namespace

void aeadSeal(const Secret& key, uint64_t counter, Bytes plain, Bytes aad, uint8_t* out) {
  EVP_CIPHER_CTX* context = contexts().seal();
  begin(context, key, counter, aad);
  transform(context, plain, out);
  int length = 0;
  require(EVP_CipherFinal_ex(context, out + plain.size(), &length));
  require(EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_AEAD_GET_TAG, kAeadTagSize, out + plain.size()));
}

bool aeadOpen(const Secret& key, uint64_t counter, Bytes sealed, Bytes aad, uint8_t* out) {
  if (sealed.size() < kAeadTagSize) return false;
  const Bytes cipher = sealed.first(sealed.size() - kAeadTagSize);
  uint8_t tag[kAeadTagSize];
  // The context takes the expected tag through a pointer to writable bytes.
  for (size_t i = 0; i < kAeadTagSize; ++i) tag[i] = sealed[cipher.size() + i];
  EVP_CIPHER_CTX* context = contexts().open();
  begin(context, key, counter, aad);
  transform(context, cipher, out);
  require(EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_AEAD_SET_TAG, kAeadTagSize, tag));
  int length = 0;
  return EVP_CipherFinal_ex(context, out + cipher.size(), &length) == 1;
}

}  // namespace hl::engine::dataplane
