/*
 * Keeps refresh tokens in families, one per login, with all state in store keys. Start opens a
 * family and issues its first token. A refresh then goes through Find, which resolves a token to
 * its family, Rotate, which issues the successor, and Use, which takes the presented token's live
 * key; Discard and Restore undo those last two. EndFamily and EndFamilies delete the family
 * record, and since Find requires that record, this stops every refresh token of the family
 * without visiting each one.
 */
#include "veltra/core/security/refresh_token.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <limits>
#include <utility>

#include "veltra/base/error.h"
#include "veltra/platform/crypto/crypto.h"

namespace veltra::core::security {
namespace {

// The first two prefixes are followed by a refresh token's hash, the next two by a family id, then
// one by a login id and the last by an access token. The refresh key outlives use and still names
// the family, while the live key is removed by use; a token with the first but not the second can
// thus be recognised as spent.
constexpr std::string_view kRefreshPrefix = "veltra:refresh:";
constexpr std::string_view kLivePrefix = "veltra:refresh-live:";
constexpr std::string_view kFamilyPrefix = "veltra:refresh-family:";
constexpr std::string_view kFamilyTokensPrefix = "veltra:refresh-family-tokens:";
constexpr std::string_view kAccountFamiliesPrefix = "veltra:refresh-families:";
constexpr std::string_view kFamilyOfPrefix = "veltra:refresh-family-of:";

std::string Join(std::string_view prefix, std::string_view part) {
  std::string key;
  key.reserve(prefix.size() + part.size());
  key.append(prefix).append(part);
  return key;
}

// The stored name of a refresh token: the hex of its SHA-256.
std::string HashOf(std::string_view refreshToken) {
  // Keys are built from this hash, so the refresh token itself is not written to the store, and
  // each lookup must hash the presented text the same way.
  const platform::crypto::Digest d = platform::crypto::Sha256(refreshToken);
  return platform::crypto::Hex(d);
}

// "<n>:" + loginID (n bytes) + device.
std::string EncodeFamily(std::string_view loginID, std::string_view device) {
  // The length prefix lets a login ID contain ":" or run straight into the device without
  // ambiguity: "alice" on "phone" becomes "5:alicephone".
  std::string out = std::to_string(loginID.size());
  out.append(":").append(loginID).append(device);
  return out;
}

// Reads "5:alicephone" back as n = 5, "alice" and "phone"; an empty device is accepted. Text such
// as "9:ab" is refused, because 9 exceeds the 2 bytes after the colon. `grant` is written only
// once the checks have passed.
bool DecodeFamily(std::string_view text, RefreshGrant& grant) {
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  size_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + colon, n);
  if (ec != std::errc() || end != text.data() + colon || n > text.size() - colon - 1) return false;
  grant.LoginID.assign(text.substr(colon + 1, n));
  grant.Device.assign(text.substr(colon + 1 + n));
  return true;
}

// `bytes` must not exceed the 32-byte buffer, as the span is not checked against it. The calls
// here ask for 32 bytes as unpadded base64url (43 characters) for a refresh token and 16 as hex
// (32 characters) for a family id.
base::Result<std::string> RandomText(platform::random::Source& random, size_t bytes, bool hex) {
  std::array<uint8_t, 32> buf{};
  const std::span<uint8_t> out(buf.data(), bytes);
  if (base::Status st = random.Fill(out); !st) return base::Fail(std::move(st.error()));
  return hex ? platform::crypto::Hex(out) : platform::crypto::Base64UrlRaw(out);
}

std::unexpected<base::Error> Invalid() {
  return base::Fail(base::ErrorCode::kUnauthenticated, "invalid refresh token");
}

// Zero and negative lifetimes select the default; a positive one passes unchanged.
adapter::Duration Lifetime(adapter::Duration d) {
  return d > adapter::Duration::zero() ? d : kRefreshFamilyLifetime;
}

}  // namespace

RefreshTokenManager::RefreshTokenManager(std::shared_ptr<adapter::Storage> storage,
                                         std::shared_ptr<token::Generator> tokenGen,
                                         adapter::Duration refreshTTL, adapter::Duration accessTTL,
                                         const platform::env::Env& env)
    : storage_(std::move(storage)),
      tokenGen_(std::move(tokenGen)),
      refreshTTL_(refreshTTL),
      accessTTL_(accessTTL),
      random_(env.Random) {
  if (!storage_) throw base::Fault("RefreshTokenManager: null storage");
  if (!tokenGen_) throw base::Fault("RefreshTokenManager: null token generator");
  if (!random_) throw base::Fault("RefreshTokenManager: null random source");
}

// Stores both keys of a new token under the same TTL. With a refresh TTL of 30 days and a lifetime
// of 1000 s, both get 1000 s.
base::Result<std::string> RefreshTokenManager::issue(std::string_view familyID,
                                                     adapter::Duration lifetime) {
  base::Result<std::string> token = RandomText(*random_, 32, false);
  if (!token) return token;
  const std::string hash = HashOf(*token);
  // Never past the family's end, which is at most `lifetime` away.
  const adapter::Duration ttl = std::min(refreshTTL_, lifetime);
  // The record first, so that a token that is live is always known.
  if (base::Status st = storage_->Set(Join(kRefreshPrefix, hash), familyID, ttl); !st) {
    return base::Fail(std::move(st.error()));
  }
  if (base::Status st = storage_->Set(Join(kLivePrefix, hash), familyID, ttl); !st) {
    storage_->Delete(Join(kRefreshPrefix, hash)).IgnoreError();
    return base::Fail(std::move(st.error()));
  }
  return token;
}

// The reverse of issue's order, so the live key goes before the record that explains it. Errors
// are ignored because callers are already undoing something; a key left behind still has its TTL.
void RefreshTokenManager::unissue(std::string_view refreshToken) {
  const std::string hash = HashOf(refreshToken);
  storage_->Delete(Join(kLivePrefix, hash)).IgnoreError();
  storage_->Delete(Join(kRefreshPrefix, hash)).IgnoreError();
}

base::Result<std::string> RefreshTokenManager::Start(std::string_view loginID,
                                                     std::string_view device,
                                                     std::string_view accessToken,
                                                     adapter::Duration lifetime) {
  lifetime = Lifetime(lifetime);
  base::Result<std::string> family = RandomText(*random_, 16, true);
  if (!family) return family;
  const std::string familyKey = Join(kFamilyPrefix, *family);
  const std::string tokensKey = Join(kFamilyTokensPrefix, *family);
  const std::string accountKey = Join(kAccountFamiliesPrefix, loginID);
  const std::string linkKey = Join(kFamilyOfPrefix, accessToken);
  // The family's end is fixed here: nothing writes its key again.
  base::Status st = storage_->Set(familyKey, EncodeFamily(loginID, device), lifetime);
  // Listed under the account before any refresh token exists, so that a
  // LogoutAll that begins after this login answered ends the family.
  if (st) st = storage_->IndexAdd(accountKey, *family, lifetime);
  // Each step runs only if the ones before it succeeded, so `st` holds the first error when the
  // chain stops.
  if (st) st = storage_->IndexAdd(tokensKey, accessToken, lifetime);
  if (st) st = storage_->Set(linkKey, *family, lifetime);
  base::Result<std::string> first =
      st ? issue(*family, lifetime) : base::Result<std::string>(base::Fail(std::move(st.error())));
  // Undoes all four writes without tracking which of them happened, since a write reported as
  // failed may still have reached the store.
  if (!first) {
    storage_->Delete(familyKey).IgnoreError();
    storage_->IndexRemove(accountKey, *family).IgnoreError();
    storage_->Delete(tokensKey).IgnoreError();
    storage_->Delete(linkKey).IgnoreError();
  }
  return first;
}

// Goes from token hash to family id to family record. It does not look at the live key, so a spent
// token is still found while its record lasts; Use is what tells a first use from a repeat.
base::Result<RefreshGrant> RefreshTokenManager::Find(std::string_view refreshToken) {
  if (refreshToken.empty()) return Invalid();
  // A store that could not answer is no proof that the token is bad.
  base::Result<std::optional<adapter::Value>> family =
      storage_->Lookup(Join(kRefreshPrefix, HashOf(refreshToken)));
  if (!family) return base::Fail(std::move(family.error()));
  if (!*family || !(*family)->IsText()) return Invalid();
  RefreshGrant grant;
  grant.FamilyID = std::move(*(*family)->Text());
  base::Result<std::optional<adapter::Value>> record =
      storage_->Lookup(Join(kFamilyPrefix, grant.FamilyID));
  if (!record) return base::Fail(std::move(record.error()));
  // An ended or expired family has no record, so its tokens fail here even while their own keys
  // remain.
  if (!*record || !(*record)->IsText() || !DecodeFamily(*(*record)->Text(), grant)) {
    return Invalid();
  }
  return grant;
}

// True means this call took the live key; false means it was already used, had expired or was
// never there. After an error the key may be gone or not, which is the case Restore can repair.
base::Result<bool> RefreshTokenManager::Use(std::string_view refreshToken) {
  base::Result<std::optional<adapter::Value>> taken =
      storage_->GetDelete(Join(kLivePrefix, HashOf(refreshToken)));
  if (!taken) return base::Fail(std::move(taken.error()));
  return taken->has_value();
}

base::Status RefreshTokenManager::Restore(std::string_view refreshToken,
                                          std::string_view familyID) {
  // This starts a full refresh TTL again, but the refresh record and the family keep their own
  // expiries, and Find needs both.
  return storage_->Set(Join(kLivePrefix, HashOf(refreshToken)), familyID, refreshTTL_);
}

// Ties the new access token to the family, then issues the next refresh token. The presented
// refresh token is not touched here, so a failure leaves it as it was. The family record is not
// rewritten either, so its expiry does not move.
base::Result<std::string> RefreshTokenManager::Rotate(const RefreshGrant& grant,
                                                      std::string_view accessToken,
                                                      adapter::Duration lifetime) {
  lifetime = Lifetime(lifetime);
  const std::string tokensKey = Join(kFamilyTokensPrefix, grant.FamilyID);
  const std::string linkKey = Join(kFamilyOfPrefix, accessToken);
  auto takeBack = [&] {
    storage_->IndexRemove(tokensKey, accessToken).IgnoreError();
    storage_->Delete(linkKey).IgnoreError();
  };
  if (base::Status st = storage_->IndexAdd(tokensKey, accessToken, lifetime); !st) {
    return base::Fail(std::move(st.error()));
  }
  if (base::Status st = storage_->Set(linkKey, grant.FamilyID, lifetime); !st) {
    takeBack();
    return base::Fail(std::move(st.error()));
  }
  base::Result<std::string> next = issue(grant.FamilyID, lifetime);
  if (!next) {
    takeBack();
    return next;
  }
  // EndFamily deletes the family before it lists the tokens, so either it
  // sees the token added above or this finds the family gone.
  base::Result<std::optional<adapter::Value>> alive =
      storage_->Lookup(Join(kFamilyPrefix, grant.FamilyID));
  // A failed lookup cannot show that the family is alive, so it is undone like an ended one, but
  // the store's error is returned instead of "invalid refresh token".
  if (!alive || !*alive) {
    unissue(*next);
    takeBack();
    if (!alive) return base::Fail(std::move(alive.error()));
    return Invalid();
  }
  return next;
}

// Withdraws what Rotate handed out. The access token stays in the family's token index, so a later
// EndFamily still returns it.
void RefreshTokenManager::Discard(std::string_view refreshToken, std::string_view accessToken) {
  unissue(refreshToken);
  Unlink(accessToken);
}

// Returns the access tokens listed for the family, leaving it to the caller to end them. Calling
// again after a failure works: the record may be gone by then, but the token list is still read
// and returned.
base::Result<std::vector<std::string>> RefreshTokenManager::EndFamily(std::string_view familyID) {
  const std::string familyKey = Join(kFamilyPrefix, familyID);
  base::Result<std::optional<adapter::Value>> record = storage_->GetDelete(familyKey);
  if (!record) return base::Fail(std::move(record.error()));
  // The ending is reported only once it survives the loss of the server.
  if (base::Status st = storage_->Sync(familyKey); !st) return base::Fail(std::move(st.error()));
  RefreshGrant grant;
  // The record just taken is the one place here that names the account, so without it the
  // account's list keeps the family id.
  if (*record && (*record)->IsText() && DecodeFamily(*(*record)->Text(), grant)) {
    storage_->IndexRemove(Join(kAccountFamiliesPrefix, grant.LoginID), familyID).IgnoreError();
  }
  const std::string tokensKey = Join(kFamilyTokensPrefix, familyID);
  base::Result<std::vector<std::string>> tokens = storage_->IndexMembers(tokensKey);
  // The token list is deleted only after it has been read, so a failed read leaves it for another
  // attempt.
  if (!tokens) return tokens;
  storage_->Delete(tokensKey).IgnoreError();
  return tokens;
}

base::Result<std::optional<std::string>> RefreshTokenManager::FamilyOf(
    std::string_view accessToken) {
  base::Result<std::optional<adapter::Value>> family =
      storage_->Lookup(Join(kFamilyOfPrefix, accessToken));
  if (!family) return base::Fail(std::move(family.error()));
  // An access token without a link is an ordinary answer, not an error.
  if (!*family || !(*family)->IsText()) return std::optional<std::string>();
  return std::optional<std::string>(std::move(*(*family)->Text()));
}

void RefreshTokenManager::Unlink(std::string_view accessToken) {
  storage_->Delete(Join(kFamilyOfPrefix, accessToken)).IgnoreError();
}

// Ends the families listed for the account at the time of the read. Unlike EndFamily it does not
// return their access tokens, and it deletes their token lists.
base::Status RefreshTokenManager::EndFamilies(std::string_view loginID) {
  const std::string accountKey = Join(kAccountFamiliesPrefix, loginID);
  base::Result<std::vector<std::string>> families = storage_->IndexMembers(accountKey);
  if (!families) {
    // A store without indexes has no families listed either.
    if (adapter::IsNotSupported(families.error())) return base::Ok();
    return base::Fail(std::move(families.error()));
  }
  if (families->empty()) return base::Ok();
  std::vector<std::string> keys;
  keys.reserve(families->size() * 2);
  // Keys go in pairs, so families f1 and f2 give record f1, tokens f1, record f2, tokens f2. The
  // loops below step by 2 to visit the records at 0 and 2.
  for (const std::string& f : *families) {
    keys.push_back(Join(kFamilyPrefix, f));
    keys.push_back(Join(kFamilyTokensPrefix, f));
  }
  std::vector<adapter::Write> writes(keys.size());
  for (size_t i = 0; i < keys.size(); ++i) {
    writes[i].Op = adapter::Write::Kind::kDelete;
    writes[i].Key = keys[i];
  }
  std::vector<base::Status> results = storage_->Apply(writes);
  if (results.size() != writes.size()) {
    throw base::Fault("storage Apply answered the wrong number of writes");
  }
  // Only the family keys matter: without one no refresh token of it works.
  for (size_t i = 0; i < results.size(); i += 2) {
    if (!results[i]) return base::Fail(std::move(results[i].error()));
  }
  // Syncing waits until every record's delete has succeeded; an error in either loop returns with
  // the families still listed, so a retry finds them again.
  for (size_t i = 0; i < keys.size(); i += 2) {
    if (base::Status st = storage_->Sync(keys[i]); !st) return base::Fail(std::move(st.error()));
  }
  // Ids are removed one by one, so a family that a login adds meanwhile stays listed.
  for (const std::string& f : *families) storage_->IndexRemove(accountKey, f).IgnoreError();
  return base::Ok();
}

// Only zero selects the default: 7200 gives two hours, and a negative timeout passes through as a
// negative duration.
adapter::Duration AccessTTLFor(int64_t timeoutSeconds) {
  const adapter::Duration d = std::chrono::seconds(timeoutSeconds);
  return d == adapter::Duration::zero() ? kDefaultAccessTTL : d;
}

adapter::Duration FamilyLifetimeFor(int64_t seconds) {
  // Beyond this the nanosecond count would not fit.
  constexpr int64_t kMaxSeconds = std::numeric_limits<int64_t>::max() / 1'000'000'000;
  // 1000 gives 1000 s, while 0 and -1 give the default; anything above 9223372036 is cut to that.
  if (seconds <= 0) return kRefreshFamilyLifetime;
  return std::chrono::seconds(std::min(seconds, kMaxSeconds));
}

std::shared_ptr<RefreshTokenManager> NewRefreshTokenManager(
    std::shared_ptr<adapter::Storage> storage, std::shared_ptr<config::Config> cfg,
    const platform::env::Env& env) {
  if (!cfg) throw base::Fault("RefreshTokenManager: null config");
  // Read before `cfg` is moved into the generator: within the call below, the order in which
  // arguments are evaluated is not fixed.
  const adapter::Duration accessTTL = AccessTTLFor(cfg->Timeout);
  return std::make_shared<RefreshTokenManager>(
      std::move(storage), token::NewGenerator(std::move(cfg), env), kRefreshTTL, accessTTL, env);
}

}  // namespace veltra::core::security
