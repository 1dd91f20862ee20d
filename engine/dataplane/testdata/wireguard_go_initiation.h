// A handshake initiation sent by wireguard-go v0.0.20220316 (Debian's package, run unmodified
// in a network namespace and caught by a plain UDP listener), with fixed static keys and no
// preshared key: the initiator's private key is the bytes 01 02 ... 20, the responder's 21 22
// ... 40 (wg clamps both). Captured once, by hand:
//   wg set wgkat private-key <initiator> peer <responder public> endpoint <listener> ...
//   ping through the tunnel; the first datagram the listener receives.
#pragma once

#include <string_view>

namespace hl::engine::dataplane::wireguard_go {

inline constexpr std::string_view kInitiatorPrivate =
    "0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20";
// As `wg pubkey` gave it: B6N8vBQgk8i3VdwbEOhstCY3StFqqFPtC9/AsrhtHHw=
inline constexpr std::string_view kInitiatorPublic =
    "07a37cbc142093c8b755dc1b10e86cb426374ad16aa853ed0bdfc0b2b86d1c7c";
inline constexpr std::string_view kResponderPrivate =
    "2122232425262728292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f40";
// WGmv9FBUlzLLqu1eXfmzCm2jHLDldCutWtShp2jxpns=
inline constexpr std::string_view kResponderPublic =
    "5869aff450549732cbaaed5e5df9b30a6da31cb0e5742bad5ad4a1a768f1a67b";

inline constexpr std::string_view kInitiation =
    "01000000f6d82cf5a211e1c6a12687ee60bce9fb3bffe4a9ef23b5429ac7d5c6b6917578d7a46c71ecd8ed00"
    "0b33edc2d2c4b0e25134cbde19be7fc4826e4d8af65fd41164f12ed5a4dc4af91baad830fd4a5039f17b24"
    "84a8a69a9086f0fa9e9d2aee27b151b3b17d91c8186184d558b58a3b8fa38014484b89fb12a7e53096975a"
    "641400000000000000000000000000000000";

}  // namespace hl::engine::dataplane::wireguard_go
