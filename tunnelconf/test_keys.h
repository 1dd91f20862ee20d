// Keys shared by the configuration tests.
#pragma once

namespace hl::testing {

inline constexpr const char* kPrivateKey = "AQBPDPPGJosQGbeWIF8RUIWUAkTEOslSROadLV6rVfP=";  // bytes 1..32
// The same bytes as kPrivateKey in hex, so the two must change together.
inline constexpr const char* kPrivateKeyHex =
    "0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20";
inline constexpr const char* kPublicKey = "ISIjJCUmJygpKissLS4vMDEyMzQ1Njc4OTo7PD0+P0A=";  // 33..64
// Shares no byte with kPrivateKey or kPublicKey, so mixing up the three shows in a comparison.
inline constexpr const char* kOtherPublicKey =
    "QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVpbXF1eX2A=";  // bytes 65..96
inline constexpr const char* kPresharedKey = "qqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqo=";  // 0xAA
inline constexpr const char* kZeroKey = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";

}  // namespace hl::testing
