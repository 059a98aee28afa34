// minisign.h: verification of minisign signatures (Ed25519; the message itself or, prehashed, its
// BLAKE2b-512 digest), including the signed trusted comment. Thread-safe: no shared state.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace app::shell {

struct MinisignPublicKey {
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 32> key{};
};

// `text` is a public-key file (an untrusted comment line and the key line) or only the key line.
base::Result<MinisignPublicKey> parse_minisign_public_key(std::string_view text);
// `signature_file` is the text of a .minisig file. Success only when both the signature and the
// trusted comment's signature verify with `key`.
base::Result<void> verify_minisign(const MinisignPublicKey& key, std::string_view message,
                                   std::string_view signature_file);
// Standard base64 with padding; an error for anything else.
base::Result<std::string> decode_base64(std::string_view text);

}  // namespace app::shell
