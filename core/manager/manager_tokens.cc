// Ending tokens: a logout, a kick-out, and the account index (an account's
// tokens listed and ended together, and the bound on how many it holds).
#include <algorithm>
#include <chrono>
#include <limits>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "veltra/core/manager/internal/manager_counters.h"
#include "veltra/core/manager/internal/manager_key.h"
#include "veltra/core/manager/internal/record_text.h"
#include "veltra/core/manager/manager.h"

namespace veltra::core::manager {

using internal::TextUnder;

namespace {

std::string_view ResolveDevice(std::span<const std::string_view> device) {
  return device.empty() ? Manager::kDefaultDevice : device.front();
}

}  // namespace

base::Status Manager::LogoutByToken(std::string_view tokenValue) {
  base::Result<bool> ended = endToken(tokenValue);
  if (!ended) return base::Fail(std::move(ended.error()));
  // Then its refresh family, read after the token ended: a refresh that
  // made this token and links it later finds it ended (Manager::Refresh).
  if (base::Status st = endFamilyOf(tokenValue); !st) return st;
  if (counters_) counters_->Logouts.Increment();
  return base::Ok();
}

base::Status Manager::Kickout(std::string_view loginID) {
  return countKickout(kickout(loginID, kDefaultDevice));
}

base::Status Manager::Kickout(std::string_view loginID, std::span<const std::string_view> device) {
  return countKickout(kickout(loginID, ResolveDevice(device)));
}

base::Status Manager::Kickout(std::string_view loginID,
                              std::initializer_list<std::string_view> device) {
  return countKickout(kickout(loginID, ResolveDevice(device)));
}

base::Status Manager::countKickout(base::Status st) {
  if (st && counters_) counters_->Kickouts.Increment();
  return st;
}

base::Status Manager::Kickout(std::string_view loginID, std::string_view device) {
  return countKickout(kickout(loginID, device));
}

base::Status Manager::kickout(std::string_view loginID, std::string_view device,
                              std::string_view spareFamily) {
  base::Result<adapter::Value> mapped = storage_->Get(getAccountKey(loginID, device));
  if (!mapped) {
    // No mapping is nothing to kick out; a store that could not answer is
    // no proof of that.
    if (adapter::IsMissingKey(mapped.error())) return base::Ok();
    return base::Fail(std::move(mapped.error()));
  }
  if (!mapped->HasValue()) return base::Ok();
  const std::string* tokenValue = TextUnder(*mapped, "account");
  base::Result<bool> ended = endToken(*tokenValue, loginID);
  if (!ended) return base::Fail(std::move(ended.error()));
  // As LogoutByToken: the family after the token.
  return endFamilyOf(*tokenValue, spareFamily);
}

base::Result<bool> Manager::endToken(std::string_view tokenValue,
                                     std::optional<std::string_view> loginID) {
  const Key tokenKey = getTokenKey(tokenValue);
  base::Result<std::optional<adapter::Value>> taken = storage_->GetDelete(tokenKey);
  if (!taken) return base::Fail(std::move(taken.error()));
  const bool ended = taken->has_value() && (*taken)->HasValue();
  // The ending is reported only once it survives the loss of the server.
  if (ended) {
    if (base::Status st = storage_->Sync(tokenKey); !st) return base::Fail(std::move(st.error()));
  }
  TokenInfo info;
  bool live = ended;
  if (ended) {
    const std::string* text = (*taken)->Text();
    if (text != nullptr && DecodeTokenInfo(*text, info)) {
      loginID = info.LoginID;
      // A token idle for longer than ActiveTimeout was no longer live (IsLogin
      // would have ended it): removing its record ends nothing.
      live = !idle(info);
    }
  }
  // A record that does not decode leaves its index entry to expire with it.
  if (loginID) storage_->IndexRemove(getIndexKey(*loginID), tokenValue).IgnoreError();
  return live;
}

base::Result<std::vector<AccountToken>> Manager::GetTokens(std::string_view loginID) {
  return GetTokens(loginID, std::numeric_limits<size_t>::max());
}

base::Result<std::vector<AccountToken>> Manager::GetTokens(std::string_view loginID, size_t limit) {
  const Key indexKey = getIndexKey(loginID);
  base::Result<std::vector<std::string>> members = storage_->IndexMembers(indexKey);
  if (!members) return base::FailWrap("failed to list tokens", std::move(members.error()));
  std::vector<AccountToken> out;
  out.reserve(std::min(members->size(), limit));
  std::vector<std::string> gone;        // no record any more: unindexed
  std::vector<std::string> idleTokens;  // ended as IsLogin would
  std::vector<std::string> keys;
  std::vector<adapter::Value> records;
  std::vector<adapter::Write> reads;
  const std::span<std::string> all(*members);
  for (size_t at = 0; at < all.size() && out.size() < limit; at += kBatchTokens) {
    const std::span<std::string> batch = all.subspan(at, std::min(kBatchTokens, all.size() - at));
    keys.clear();
    reads.clear();
    records.assign(batch.size(), adapter::Value());
    for (const std::string& token : batch) keys.push_back(std::string(getTokenKey(token).View()));
    for (size_t i = 0; i < batch.size(); ++i) {
      // Built in place: GCC 12 takes the move of a temporary Write's empty
      // Payload for a read of uninitialized memory (-Wmaybe-uninitialized).
      adapter::Write& read = reads.emplace_back();
      read.Op = adapter::Write::Kind::kGet;
      read.Key = keys[i];
      read.Into = &records[i];
    }
    std::vector<base::Status> results = storage_->Apply(reads);
    if (results.size() != reads.size()) {
      throw base::Fault("storage Apply answered the wrong number of writes");
    }
    for (size_t i = 0; i < batch.size() && out.size() < limit; ++i) {
      // A record the store could not read may well be live: no answer but
      // a failure.
      if (!results[i])
        return base::FailWrap("failed to list tokens", std::move(results[i].error()));
      if (!records[i].HasValue()) {
        gone.push_back(std::move(batch[i]));  // ended since it was listed
        continue;
      }
      TokenInfo info;
      // A record that does not decode is left to expire with its entry.
      if (!DecodeTokenInfo(*TextUnder(records[i], "token"), info)) continue;
      if (info.LoginID != loginID) continue;  // not this account's: never listed
      if (idle(info)) {
        idleTokens.push_back(std::move(batch[i]));
        continue;
      }
      out.push_back(AccountToken{std::move(batch[i]), std::move(info)});
    }
  }
  if (!gone.empty()) unindex(indexKey, gone);
  for (size_t at = 0; at < idleTokens.size(); at += kBatchTokens) {
    const std::span<const std::string> batch(idleTokens.data() + at,
                                             std::min(kBatchTokens, idleTokens.size() - at));
    (void)endTokens(batch, loginID, true);
  }
  return out;
}

base::Result<size_t> Manager::LogoutAll(std::string_view loginID) {
  // The families first: a refresh that gets past this adds its token to the
  // account before the listing below (see Manager::Refresh), so it is ended.
  if (base::Status st = refreshManager_->EndFamilies(loginID); !st) {
    return base::FailWrap("failed to end refresh tokens", std::move(st.error()));
  }
  base::Result<std::vector<std::string>> members = storage_->IndexMembers(getIndexKey(loginID));
  if (!members) return base::FailWrap("failed to list tokens", std::move(members.error()));
  size_t ended = 0;
  std::optional<base::Error> failure;
  for (size_t at = 0; at < members->size(); at += kBatchTokens) {
    const std::span<const std::string> batch(members->data() + at,
                                             std::min(kBatchTokens, members->size() - at));
    Ended r = endTokens(batch, loginID, true);
    ended += r.Count;
    if (r.Failure && !failure) failure = std::move(r.Failure);
  }
  if (failure) return base::FailWrap("failed to end token", std::move(*failure));
  if (counters_) counters_->Logouts.Increment();
  return ended;
}

Manager::Ended Manager::endTokens(std::span<const std::string> tokens, std::string_view loginID,
                                  bool unindexEnded) {
  Ended ended;
  std::vector<std::string> keys;
  keys.reserve(tokens.size());
  for (const std::string& token : tokens) keys.push_back(std::string(getTokenKey(token).View()));
  std::vector<adapter::Value> taken(tokens.size());
  std::vector<adapter::Write> takes;
  takes.reserve(tokens.size());
  for (size_t i = 0; i < tokens.size(); ++i) {
    adapter::Write& take = takes.emplace_back();  // in place, as in GetTokens
    take.Op = adapter::Write::Kind::kGetDelete;
    take.Key = keys[i];
    take.Into = &taken[i];
  }
  std::vector<base::Status> results = storage_->Apply(takes);
  if (results.size() != takes.size()) {
    throw base::Fault("storage Apply answered the wrong number of writes");
  }
  std::vector<std::string_view> endedKeys;
  std::vector<std::string> done;  // gone for certain: unindexed
  for (size_t i = 0; i < tokens.size(); ++i) {
    if (!results[i]) {
      if (!ended.Failure) ended.Failure = std::move(results[i].error());
      continue;
    }
    if (taken[i].HasValue()) {
      // A token idle for longer than ActiveTimeout was no longer live
      // (IsLogin would have ended it): removing its record ends nothing. A
      // record that does not decode counts as live, as IsLogin takes it.
      TokenInfo info;
      const std::string* text = taken[i].Text();
      if (text == nullptr || !DecodeTokenInfo(*text, info) || !idle(info)) ++ended.Count;
      endedKeys.push_back(keys[i]);
    }
    done.push_back(tokens[i]);
  }
  // The endings are reported only once they survive the loss of the
  // server; until then the tokens stay listed.
  if (!endedKeys.empty()) {
    if (base::Status st = storage_->SyncKeys(endedKeys); !st) {
      if (!ended.Failure) ended.Failure = std::move(st.error());
      ended.Count = 0;
      return ended;
    }
  }
  if (unindexEnded && !done.empty()) unindex(getIndexKey(loginID), done);
  return ended;
}

void Manager::unindex(std::string_view indexKey, std::span<const std::string> tokens) {
  std::vector<adapter::Write> removes;
  removes.reserve(tokens.size());
  for (const std::string& token : tokens) {
    removes.push_back({.Op = adapter::Write::Kind::kIndexRemove,
                       .Key = indexKey,
                       .Payload = adapter::Value(token)});
  }
  (void)storage_->Apply(removes);  // an entry left behind expires with its token
}

void Manager::enforceBound(std::string_view loginID, std::string_view issued, size_t members,
                           std::string_view spareFamily) {
  const int64_t bound = config_->MaxTokensPerAccount;
  if (bound <= 0 || members <= static_cast<uint64_t>(bound)) return;
  // Taken out of the index at once, so that concurrent logins do not end
  // the same tokens twice over.
  base::Result<std::vector<std::string>> excess =
      storage_->IndexTrim(getIndexKey(loginID), static_cast<size_t>(bound), issued);
  if (!excess) return;  // a store without trims keeps no bound
  for (size_t at = 0; at < excess->size(); at += kBatchTokens) {
    const std::span<const std::string> batch(excess->data() + at,
                                             std::min(kBatchTokens, excess->size() - at));
    (void)endTokens(batch, loginID, false);
  }
  // An ended token takes its refresh family with it, as a logout's does:
  // otherwise its refresh token would trade for a new token past the bound.
  // Read after the tokens ended, for the reason LogoutByToken gives.
  for (const std::string& token : *excess) endFamilyOf(token, spareFamily).IgnoreError();
}

}  // namespace veltra::core::manager
