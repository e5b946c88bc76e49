// Hashing, message authentication and the text encodings tokens use.
#ifndef VELTRA_PLATFORM_CRYPTO_CRYPTO_H_
#define VELTRA_PLATFORM_CRYPTO_CRYPTO_H_

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "veltra/base/error.h"

namespace veltra::platform::crypto {

using Digest = std::array<uint8_t, 32>;

// SHA-256 of `data`.
Digest Sha256(std::string_view data);

// HMAC-SHA256 of `data` under `key` (any length, empty included).
Digest HmacSha256(std::string_view key, std::string_view data);

// True when `a` and `b` are equal, in time that depends only on their sizes.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

// base64url (RFC 4648 section 5) of `data`, with "=" fill to a multiple of 4.
std::string Base64UrlPadded(std::span<const uint8_t> data);

// base64url of `data` without fill characters.
std::string Base64UrlRaw(std::span<const uint8_t> data);
std::string Base64UrlRaw(std::string_view data);

// Appends the unpadded base64url of `data` to `out`.
void AppendBase64UrlRaw(std::string& out, std::span<const uint8_t> data);
void AppendBase64UrlRaw(std::string& out, std::string_view data);

// Decodes unpadded base64url; fails on any other character (the "=" fill
// included), on a length that leaves a single character over, and on a final
// character whose unused low bits are not zero, so every byte string has
// exactly one accepted encoding.
base::Result<std::string> DecodeBase64UrlRaw(std::string_view text);

// Lower-case hex, two digits per byte, high half first.
std::string Hex(std::span<const uint8_t> data);

// Appends the lower-case hex of `data` to `out`.
void AppendHex(std::string& out, std::span<const uint8_t> data);

}  // namespace veltra::platform::crypto

#endif  // VELTRA_PLATFORM_CRYPTO_CRYPTO_H_
