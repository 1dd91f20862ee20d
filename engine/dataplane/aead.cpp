// AEAD over OpenSSL's libcrypto, whose vectorised ChaCha20 and Poly1305 carry the transport
// packets. Each thread keeps one cipher context per direction, made on its first use, so that a
// packet allocates nothing; the context is keyed again only when the key changes, and otherwise
// only given the packet's nonce.
#include <openssl/crypto.h>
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

// A cipher context and the key it holds.
class KeyedContext {
 public:
  explicit KeyedContext(int encrypt) : context_(EVP_CIPHER_CTX_new()) {
    if (context_ == nullptr) throw std::bad_alloc();
    if (EVP_CipherInit_ex2(context_, EVP_chacha20_poly1305(), nullptr, nullptr, encrypt,
                           nullptr) != 1) {
      EVP_CIPHER_CTX_free(context_);
      throw std::bad_alloc();
    }
  }
  ~KeyedContext() { EVP_CIPHER_CTX_free(context_); }
  KeyedContext(const KeyedContext&) = delete;
  KeyedContext& operator=(const KeyedContext&) = delete;

  // The context, ready for a message under `key` and `nonce`.
  EVP_CIPHER_CTX* start(const Secret& key, const uint8_t* nonce) {
    if (keyed_ && CRYPTO_memcmp(key_.data(), key.data(), key.size()) == 0) {
      require(EVP_CipherInit_ex2(context_, nullptr, nullptr, nonce, -1, nullptr));
      return context_;
    }
    require(EVP_CipherInit_ex2(context_, nullptr, key.data(), nonce, -1, nullptr));
    key_ = key;
    keyed_ = true;
    return context_;
  }

 private:
  EVP_CIPHER_CTX* context_;
  Secret key_;  // wiped as the thread ends
  bool keyed_ = false;
};

class AeadContexts {
 public:
  KeyedContext seal{1};
  KeyedContext open{0};
};

AeadContexts& contexts() {
  static PerThread<AeadContexts> perThread;
  return perThread.get();
}

void counterNonce(uint64_t counter, uint8_t nonce[kNonceSize]) {
  for (int i = 0; i < 4; ++i) nonce[i] = 0;
  for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<uint8_t>(counter >> (8 * i));
}

// The context keyed for one message, fed the additional data.
EVP_CIPHER_CTX* begin(KeyedContext& keyed, const Secret& key, uint64_t counter, Bytes aad) {
  uint8_t nonce[kNonceSize];
  counterNonce(counter, nonce);
  EVP_CIPHER_CTX* context = keyed.start(key, nonce);
  int length = 0;
  if (!aad.empty()) {
    require(EVP_CipherUpdate(context, nullptr, &length, aad.data(), static_cast<int>(aad.size())));
  }
  return context;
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
  EVP_CIPHER_CTX* context = begin(contexts().seal, key, counter, aad);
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
  EVP_CIPHER_CTX* context = begin(contexts().open, key, counter, aad);
  transform(context, cipher, out);
  require(EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_AEAD_SET_TAG, kAeadTagSize, tag));
  int length = 0;
  return EVP_CipherFinal_ex(context, out + cipher.size(), &length) == 1;
}

}  // namespace hl::engine::dataplane
