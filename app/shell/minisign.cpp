/*
 * Checks a message against a detached minisign signature and a public key, both given as text. The
 * texts are split into lines, the base64 lines are decoded into fixed layouts, and Ed25519
 * verification runs twice: once for the message and once for the trusted comment. A step that
 * fails returns an error at once, so success lies past both checks. sodium_init runs inside
 * decode_base64, which verify_minisign passes through before it calls other libsodium functions.
 */
#include "app/shell/minisign.h"

#include <sodium.h>

#include <cstring>
#include <vector>

namespace app::shell {
namespace {

// Blank lines are dropped and a CR before the LF is cut, so "a\r\n\r\nb" gives "a" and "b". The
// views point into `text`, which must outlive them.
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!line.empty()) lines.push_back(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

}  // namespace

base::Result<std::string> decode_base64(std::string_view text) {
    if (sodium_init() < 0) return base::fail("The signature check is not available.");
    std::string out(text.size() / 4 * 3 + 3, '\0');
    size_t length = 0;
    const char* end = nullptr;
    // Given an end pointer, libsodium stops at the first foreign character and still reports
    // success, so the comparison with the end of the text is what turns trailing characters into
    // an error.
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                          &length, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size())
        return base::fail("The text is not valid base64.");
    out.resize(length);
    return out;
}

base::Result<MinisignPublicKey> parse_minisign_public_key(std::string_view text) {
    auto lines = lines_of(text);
    if (lines.empty() || lines.size() > 2) return base::fail("The public key is not a minisign key.");
    if (lines.size() == 2 && !lines[0].starts_with("untrusted comment:"))
        return base::fail("The public key is not a minisign key.");
    auto raw = decode_base64(lines.back());
    // The 42 bytes are the letters "Ed", the 8-byte key id and the 32-byte key, which the copies
    // below take from offsets 2 and 10.
    if (!raw || raw->size() != 42 || raw->compare(0, 2, "Ed") != 0)
        return base::fail("The public key is not a minisign key.");
    MinisignPublicKey key;
    std::memcpy(key.key_id.data(), raw->data() + 2, 8);
    std::memcpy(key.key.data(), raw->data() + 10, 32);
    return key;
}

base::Result<void> verify_minisign(const MinisignPublicKey& key, std::string_view message,
                                   std::string_view signature_file) {
    auto lines = lines_of(signature_file);
    constexpr std::string_view trusted_prefix = "trusted comment: ";
    if (lines.size() != 4 || !lines[0].starts_with("untrusted comment:") || !lines[2].starts_with(trusted_prefix))
        return base::fail("The signature is not a minisign signature.");
    auto sig = decode_base64(lines[1]);
    auto global = decode_base64(lines[3]);
    // 74 bytes are 2 for the algorithm, 8 for the key id and 64 for the signature, which therefore
    // starts at offset 10.
    if (!sig || sig->size() != 74 || !global || global->size() != crypto_sign_BYTES)
        return base::fail("The signature is not a minisign signature.");
    bool prehashed = sig->compare(0, 2, "ED") == 0;
    if (!prehashed && sig->compare(0, 2, "Ed") != 0) return base::fail("The signature uses an unknown algorithm.");
    // The id only gives a clearer error; a matching id proves nothing until the signature
    // verifies.
    if (std::memcmp(sig->data() + 2, key.key_id.data(), 8) != 0)
        return base::fail("The signature was made with another key.");
    const auto* signature = reinterpret_cast<const unsigned char*>(sig->data() + 10);

    std::string signed_bytes;
    if (prehashed) {
        unsigned char digest[crypto_generichash_BYTES_MAX];
        crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                           nullptr, 0);
        signed_bytes.assign(reinterpret_cast<const char*>(digest), sizeof digest);
    } else {
        signed_bytes.assign(message);
    }
    if (crypto_sign_verify_detached(signature, reinterpret_cast<const unsigned char*>(signed_bytes.data()),
                                    signed_bytes.size(), key.key.data()) != 0)
        return base::fail("The signature does not match the file.");

    // The second signature covers the 64 raw signature bytes followed by the comment text without
    // its prefix, which ties the comment to this signature.
    std::string trusted(reinterpret_cast<const char*>(signature), crypto_sign_BYTES);
    trusted += lines[2].substr(trusted_prefix.size());
    if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(global->data()),
                                    reinterpret_cast<const unsigned char*>(trusted.data()), trusted.size(),
                                    key.key.data()) != 0)
        return base::fail("The signature's trusted comment does not match.");
    return base::ok();
}

}  // namespace app::shell
