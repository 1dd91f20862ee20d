/*
 * Seals and opens data with libsodium's secretbox under a random key made once per SimDpapi
 * object, so a blob opens only in the object that sealed it. protect packs description and data
 * into one plaintext behind a clear magic and nonce; unprotect reads the same layout back, so a
 * change to one must be matched in the other.
 */
#include "platform/sim/sim_dpapi.h"

#include <sodium.h>

#include <cstring>

#include "base/secure.h"

namespace hl::sim {
namespace {

// Blob: magic, nonce, then secretbox(description length (4 bytes LE), description, data).
constexpr std::string_view kMagic = "SIMDPAPI";

void putLength(std::vector<uint8_t>& out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

}  // namespace

SimDpapi::SimDpapi() {
  // sodium_init gives 1 when the library is already initialised, so only a negative result is
  // fatal.
  if (sodium_init() < 0) std::abort();
  randombytes_buf(machineKey_.data(), machineKey_.size());
}

std::vector<uint8_t> SimDpapi::protect(std::span<const uint8_t> data,
                                       std::string_view description) const {
  std::vector<uint8_t> plain;
  putLength(plain, static_cast<uint32_t>(description.size()));
  plain.insert(plain.end(), description.begin(), description.end());
  plain.insert(plain.end(), data.begin(), data.end());

  std::vector<uint8_t> blob(kMagic.begin(), kMagic.end());
  std::array<uint8_t, crypto_secretbox_NONCEBYTES> nonce;
  randombytes_buf(nonce.data(), nonce.size());
  blob.insert(blob.end(), nonce.begin(), nonce.end());
  const size_t header = blob.size();
  blob.resize(header + crypto_secretbox_MACBYTES + plain.size());
  crypto_secretbox_easy(blob.data() + header, plain.data(), plain.size(), nonce.data(),
                        machineKey_.data());
  wipe(plain);
  return blob;
}

Result<UnprotectedData> SimDpapi::unprotect(std::span<const uint8_t> blob) {
  const size_t header = kMagic.size() + crypto_secretbox_NONCEBYTES;
  // The length test comes first: it keeps memcmp inside the blob and the subtraction below from
  // wrapping. With an 8-byte magic, 24-byte nonce and 16-byte tag, the shortest blob that passes
  // has 48 bytes.
  if (blob.size() < header + crypto_secretbox_MACBYTES ||
      std::memcmp(blob.data(), kMagic.data(), kMagic.size()) != 0) {
    return Error::system(win::kInvalidData);
  }
  std::vector<uint8_t> plain(blob.size() - header - crypto_secretbox_MACBYTES);
  if (crypto_secretbox_open_easy(plain.data(), blob.data() + header, blob.size() - header,
                                 blob.data() + kMagic.size(), machineKey_.data()) != 0) {
    return Error::system(win::kCryptBadKeyState);  // sealed by another machine, or altered
  }
  if (plain.size() < 4) return Error::system(win::kInvalidData);
  uint32_t length = 0;
  for (int i = 0; i < 4; ++i) length |= static_cast<uint32_t>(plain[i]) << (8 * i);
  // Comparing with size - 4 avoids the wrap that 4 + length could have; it relies on the check
  // above.
  if (length > plain.size() - 4) {
    wipe(plain);
    return Error::system(win::kInvalidData);
  }
  UnprotectedData out;
  out.description.assign(plain.begin() + 4, plain.begin() + 4 + length);
  out.data.assign(plain.begin() + 4 + length, plain.end());
  wipe(plain);
  return out;
}

}  // namespace hl::sim
