/*
 * Computes SHA-256 digests and HMACs with OpenSSL, and turns bytes into base64url or hex text.
 * Hashing uses two algorithm handles shared by the whole process and throws base::Fault when the
 * library fails. The base64url encoders go through one appending routine, told only whether to
 * pad. Decoding reports bad text as a failed Result instead of throwing.
 */
#include "veltra/platform/crypto/crypto.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <memory>

namespace veltra::platform::crypto {
namespace {

// Algorithms are fetched once; fetching on every call is the slow part of
// OpenSSL 3's one-shot helpers.
EVP_MD* FetchedSha256() {
  // Initialisation of a function-local static runs once even when several threads arrive together.
  // If the lambda throws, the static stays uninitialised and the next call tries the fetch again.
  // The handle is shared, so callers must not free it.
  static EVP_MD* const kMd = [] {
    EVP_MD* m = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    if (m == nullptr) throw base::Fault("openssl: sha256 is not available");
    return m;
  }();
  return kMd;
}

EVP_MAC* FetchedHmac() {
  static EVP_MAC* const kMac = [] {
    EVP_MAC* m = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (m == nullptr) throw base::Fault("openssl: hmac is not available");
    return m;
  }();
  return kMac;
}

struct MacCtxFree {
  void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }
};

// Base64UrlValue must stay the inverse of this table: position 26 is 'a', 52 is '0', 62 is '-' and
// 63 is '_'.
constexpr char kBase64Url[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr char kHexDigits[] = "0123456789abcdef";

// Value of a base64url character, or -1.
constexpr int8_t Base64UrlValue(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return static_cast<int8_t>(c - 'A');
  if (c >= 'a' && c <= 'z') return static_cast<int8_t>(c - 'a' + 26);
  if (c >= '0' && c <= '9') return static_cast<int8_t>(c - '0' + 52);
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

// Appends the encoding of `data`; with `pad`, fills the last group with "=".
void AppendBase64Url(std::string& out, const uint8_t* p, size_t n, bool pad) {
  const size_t full = n / 3 * 3;
  size_t o = out.size();
  // Grows the string once; the writes below must fill it exactly. Four bytes take (4 + 2) / 3 * 4
  // = 8 characters padded and (16 + 2) / 3 = 6 unpadded.
  out.resize(o + (pad ? (n + 2) / 3 * 4 : (n * 4 + 2) / 3));
  char* d = out.data() + o;
  size_t i = 0;
  for (; i < full; i += 3) {
    // Three bytes make 24 bits, cut into four 6-bit indexes: "Man" is 0x4D616E, giving 19, 22, 5
    // and 46, or "TWFu".
    const uint32_t v = uint32_t{p[i]} << 16 | uint32_t{p[i + 1]} << 8 | p[i + 2];
    *d++ = kBase64Url[v >> 18];
    *d++ = kBase64Url[(v >> 12) & 63];
    *d++ = kBase64Url[(v >> 6) & 63];
    *d++ = kBase64Url[v & 63];
  }
  const size_t rest = n - full;
  if (rest == 1) {
    // The second character holds the byte's low 2 bits followed by four zero bits: "M" becomes
    // "TQ".
    const uint32_t v = uint32_t{p[i]} << 16;
    *d++ = kBase64Url[v >> 18];
    *d++ = kBase64Url[(v >> 12) & 63];
    if (pad) {
      *d++ = '=';
      *d++ = '=';
    }
  } else if (rest == 2) {
    const uint32_t v = uint32_t{p[i]} << 16 | uint32_t{p[i + 1]} << 8;
    *d++ = kBase64Url[v >> 18];
    *d++ = kBase64Url[(v >> 12) & 63];
    *d++ = kBase64Url[(v >> 6) & 63];
    if (pad) *d++ = '=';
  }
}

const uint8_t* Bytes(std::string_view s) { return reinterpret_cast<const uint8_t*>(s.data()); }

}  // namespace

Digest Sha256(std::string_view data) {
  Digest out;
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, FetchedSha256(), nullptr) != 1 ||
      len != out.size()) {
    throw base::Fault("openssl: sha256 failed");
  }
  return out;
}

Digest HmacSha256(std::string_view key, std::string_view data) {
  std::unique_ptr<EVP_MAC_CTX, MacCtxFree> ctx(EVP_MAC_CTX_new(FetchedHmac()));
  if (!ctx) throw base::Fault("openssl: hmac context allocation failed");
  char digestName[] = "SHA256";
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digestName, 0),
      OSSL_PARAM_construct_end(),
  };
  // A null key means "keep the previous key" to EVP_MAC_init, so an empty key
  // is passed as a valid pointer with length 0.
  static const uint8_t kEmpty = 0;
  const uint8_t* k = key.empty() ? &kEmpty : Bytes(key);
  Digest out;
  size_t len = 0;
  if (EVP_MAC_init(ctx.get(), k, key.size(), params) != 1 ||
      EVP_MAC_update(ctx.get(), Bytes(data), data.size()) != 1 ||
      EVP_MAC_final(ctx.get(), out.data(), &len, out.size()) != 1 || len != out.size()) {
    throw base::Fault("openssl: hmac-sha256 failed");
  }
  return out;
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // CRYPTO_memcmp does not stop at the first difference, as memcmp may. Empty views skip it, since
  // their data pointers may be null.
  return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string Base64UrlPadded(std::span<const uint8_t> data) {
  std::string out;
  AppendBase64Url(out, data.data(), data.size(), true);
  return out;
}

std::string Base64UrlRaw(std::span<const uint8_t> data) {
  std::string out;
  AppendBase64Url(out, data.data(), data.size(), false);
  return out;
}

std::string Base64UrlRaw(std::string_view data) {
  std::string out;
  AppendBase64Url(out, Bytes(data), data.size(), false);
  return out;
}

void AppendBase64UrlRaw(std::string& out, std::span<const uint8_t> data) {
  AppendBase64Url(out, data.data(), data.size(), false);
}

void AppendBase64UrlRaw(std::string& out, std::string_view data) {
  AppendBase64Url(out, Bytes(data), data.size(), false);
}

base::Result<std::string> DecodeBase64UrlRaw(std::string_view text) {
  // A single left-over character carries 6 bits, too few for a byte.
  if (text.size() % 4 == 1)
    return base::Fail(base::ErrorCode::kInvalidArgument, "base64url: bad length");
  std::string out;
  // An upper bound, as a tail of 2 or 3 characters yields 1 or 2 bytes.
  out.reserve(text.size() / 4 * 3 + 2);
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : text) {
    const int8_t v = Base64UrlValue(c);
    if (v < 0) return base::Fail(base::ErrorCode::kInvalidArgument, "base64url: invalid character");
    // Only the low `bits` bits are pending; older ones shift out at the top and are masked off on
    // output. For "TWE", 19 and 22 make 1238, whose upper 8 of 12 bits are 77 ('M'). Adding 4
    // leaves 10 pending bits, which give 97 ('a') and two zero bits. "TWF" would leave 01 and be
    // refused below.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  // 2 or 4 bits are left over after a partial group; they must be zero.
  if ((acc & ((1u << bits) - 1)) != 0)
    return base::Fail(base::ErrorCode::kInvalidArgument, "base64url: non-zero trailing bits");
  return out;
}

std::string Hex(std::span<const uint8_t> data) {
  std::string out;
  AppendHex(out, data);
  return out;
}

void AppendHex(std::string& out, std::span<const uint8_t> data) {
  size_t o = out.size();
  out.resize(o + data.size() * 2);
  char* d = out.data() + o;
  for (uint8_t b : data) {
    *d++ = kHexDigits[b >> 4];
    *d++ = kHexDigits[b & 15];
  }
}

}  // namespace veltra::platform::crypto
