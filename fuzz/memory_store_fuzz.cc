// The in-memory store against a plain model: a std::map of keys to texts and
// last live seconds, and a map of index keys to members. The input is a
// program of operations (set, the conditional writes, deletes, expiry, index
// writes, moving a manual clock) over keys and texts shaped to reach every
// packed form of an entry: canonical UUIDs and near misses, "app:kind:"
// prefixes, JSON texts of a few shapes with string values and digit runs
// (escapes, unclosed strings, leading zeros, 19- and 20-digit runs), and
// texts and keys past the compact limits. Properties, after every step:
//   - every read path (Get, Lookup, GetDelete, Exists, TTL, Keys,
//     SetIfExists's and ExpireIfHolds's answers, IndexMembers) gives what the
//     model gives, texts and keys byte for byte;
//   - an expired entry is hidden at once, and Expire brings one back while it
//     is still held.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "veltra/core/adapter/storage.h"
#include "veltra/fuzz/fuzz_check.h"
#include "veltra/platform/clock/clock.h"
#include "veltra/platform/env/env.h"
#include "veltra/storage/memory/memory.h"

namespace {

namespace adapter = veltra::core::adapter;
using veltra::fuzz::Dump;
using Duration = adapter::Duration;

constexpr int64_t kSecond = 1'000'000'000;
constexpr int64_t kStart = 1'800'000'000 * kSecond;

// Reads the input a byte or a run at a time; zeros once it is used up.
class Reader {
 public:
  Reader(const uint8_t* data, size_t size) : p_(data), end_(data + size) {}
  bool Done() const { return p_ == end_; }
  uint8_t Byte() { return p_ < end_ ? *p_++ : 0; }
  std::string Bytes(size_t n) {
    n = std::min<size_t>(n, end_ - p_);
    std::string s(reinterpret_cast<const char*>(p_), n);
    p_ += n;
    return s;
  }

 private:
  const uint8_t* p_;
  const uint8_t* end_;
};

// A UUID in canonical lowercase text, or one a byte off it (uppercase, a
// non-hex character, a dash moved) when `nearMiss`.
std::string Uuid(Reader& in, bool nearMiss) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) s += '-';
    const uint8_t b = in.Byte();
    s += kHex[b >> 4];
    s += kHex[b & 15];
  }
  if (nearMiss) {
    const size_t at = in.Byte() % s.size();
    static constexpr char kOdd[] = {'A', 'F', 'g', '-', 'z', '0'};
    s[at] = kOdd[in.Byte() % sizeof kOdd];
  }
  return s;
}

// A digit run: plain, with a leading zero, or of 19 or 20 digits.
std::string Digits(Reader& in) {
  const uint8_t shape = in.Byte();
  switch (shape % 5) {
    case 0:
      return std::to_string(in.Byte());
    case 1:
      return "0" + std::to_string(in.Byte());
    case 2:
      return std::string(19, static_cast<char>('1' + shape % 9));
    case 3:
      return "1" + std::string(19, '0');  // past 2^64's reach as a varint
    default:
      return std::to_string(1'790'000'000 + in.Byte() * 1000 + in.Byte());
  }
}

// A string value's contents: input bytes (quotes and backslashes included)
// or a UUID.
std::string StringValue(Reader& in) {
  const uint8_t shape = in.Byte();
  if (shape % 4 == 0) return Uuid(in, false);
  return in.Bytes(shape % 24);
}

std::string JsonText(Reader& in) {
  const uint8_t shape = in.Byte();
  switch (shape % 4) {
    case 0:  // a token record
      return R"({"loginId":")" + StringValue(in) + R"(","device":")" + StringValue(in) +
             R"(","createTime":)" + Digits(in) + R"(,"activeTime":)" + Digits(in) + "}";
    case 1:  // a session
      return R"({"id":")" + StringValue(in) + R"(","createTime":)" + Digits(in) +
             R"(,"data":{"device":")" + StringValue(in) + R"(","loginId":")" + StringValue(in) +
             R"(","loginTime":)" + Digits(in) + "}}";
    case 2: {  // an array of numbers and strings
      std::string s = "[";
      const int n = in.Byte() % 12;
      for (int i = 0; i < n; ++i) {
        if (i != 0) s += ',';
        s += in.Byte() % 2 ? Digits(in) : "\"" + StringValue(in) + "\"";
      }
      return s + "]";
    }
    default:  // anything that opens with a bracket
      return (shape & 0x10 ? "{" : "[") + in.Bytes(in.Byte() % 64);
  }
}

std::string Text(Reader& in) {
  const uint8_t shape = in.Byte();
  switch (shape % 7) {
    case 0:
      return in.Bytes(shape / 7 % 40);
    case 1:
      return Uuid(in, false);
    case 2:
      return Uuid(in, true);
    case 3:  // past the longest compacted text
      return R"({"s":")" + std::string(1000 + shape % 40, 'x') + R"("})";
    default:
      return JsonText(in);
  }
}

// Plain keys live under these prefixes (an empty one for raw keys, whose
// bytes come from the input and may name prefixes of their own); index keys
// under kIndexPrefix only, which no plain key starts with.
constexpr std::string_view kPrefixes[] = {
    "veltra:token:", "veltra:session:", "veltra:login:", "app:kind:", "r"};
constexpr std::string_view kIndexPrefix = "veltra:tokens:";

std::string KeyRest(Reader& in) {
  const uint8_t shape = in.Byte();
  switch (shape % 5) {
    case 0:
    case 1:
      return Uuid(in, false);
    case 2:
      return Uuid(in, true);
    case 3:  // longer than the joined-key buffer
      return std::string(230 + shape % 64, static_cast<char>('a' + shape % 26));
    default:
      return in.Bytes(shape / 5 % 40);
  }
}

Duration Expiration(Reader& in) {
  const uint8_t b = in.Byte();
  if (b % 4 == 0) return Duration(0);  // never
  return Duration((b % 4) * kSecond - (b >> 2) * 10'000'000);
}

struct ModelEntry {
  std::string Text;
  int64_t Last = 0;  // the last live second, 0 for never
};

bool Live(int64_t last, int64_t now) { return last == 0 || now <= last; }

class Program {
 public:
  Program(adapter::Storage& store, veltra::platform::clock::ManualClock& clock)
      : store_(store), clock_(clock) {}

  void Run(Reader& in) {
    for (int steps = 0; steps < 256 && !in.Done(); ++steps) step(in);
  }

 private:
  int64_t now() const { return clock_.NowSeconds(); }
  int64_t last(Duration d) const { return adapter::LastLiveSecond(clock_.NowNanos(), d); }

  // A key from the pool: a high bit reuses slot b & 7, else a new key goes
  // there.
  const std::string& key(Reader& in) {
    const uint8_t b = in.Byte();
    std::string& slot = keys_[b & 7];
    if (!(b & 0x80) || slot.empty()) {
      slot = std::string(kPrefixes[(b >> 3) % std::size(kPrefixes)]) + KeyRest(in);
    }
    return slot;
  }
  const std::string& indexKey(Reader& in) {
    const uint8_t b = in.Byte();
    std::string& slot = indexKeys_[b & 3];
    if (!(b & 0x80) || slot.empty()) slot = std::string(kIndexPrefix) + KeyRest(in);
    return slot;
  }
  const std::string& member(Reader& in) {
    const uint8_t b = in.Byte();
    std::string& slot = members_[b & 7];
    if (!(b & 0x80) || slot.empty()) slot = b & 0x40 ? Uuid(in, (b & 0x20) != 0) : in.Bytes(b % 20);
    return slot;
  }

  // The live text under `k` in the model.
  const std::string* liveText(const std::string& k) const {
    auto it = model_.find(k);
    return it != model_.end() && Live(it->second.Last, now()) ? &it->second.Text : nullptr;
  }

  static void checkText(const adapter::Value& got, const std::string& want) {
    const std::string* t = got.Text();
    if (t == nullptr || *t != want) {
      Dump("want", want);
      if (t != nullptr) Dump("got", *t);
      VELTRA_FUZZ_CHECK(t != nullptr && *t == want);
    }
  }

  void step(Reader& in) {
    switch (in.Byte() % 16) {
      case 0:
      case 1: {
        const std::string& k = key(in);
        std::string text = Text(in);
        const Duration d = Expiration(in);
        VELTRA_FUZZ_CHECK(store_.Set(k, adapter::Value(text), d).has_value());
        model_[k] = {std::move(text), d.count() > 0 ? last(d) : 0};
        break;
      }
      case 2: {
        const std::string& k = key(in);
        auto got = store_.Get(k);
        const std::string* want = liveText(k);
        VELTRA_FUZZ_CHECK(got.has_value() == (want != nullptr));
        if (want != nullptr) checkText(*got, *want);
        break;
      }
      case 3: {
        const std::string& k = key(in);
        auto got = store_.Lookup(k);
        VELTRA_FUZZ_CHECK(got.has_value());
        const std::string* want = liveText(k);
        VELTRA_FUZZ_CHECK(got->has_value() == (want != nullptr));
        if (want != nullptr) checkText(**got, *want);
        VELTRA_FUZZ_CHECK(store_.Exists(k) == (want != nullptr));
        break;
      }
      case 4: {
        const std::string& k = key(in);
        auto got = store_.GetDelete(k);
        VELTRA_FUZZ_CHECK(got.has_value());
        const std::string* want = liveText(k);
        VELTRA_FUZZ_CHECK(got->has_value() == (want != nullptr));
        if (want != nullptr) checkText(**got, *want);
        model_.erase(k);  // an expired entry still held goes too
        break;
      }
      case 5: {
        const std::string& k = key(in);
        std::string text = Text(in);
        const Duration d = Expiration(in);
        auto stored = store_.SetIfExists(k, adapter::Value(text), d);
        VELTRA_FUZZ_CHECK(stored.has_value());
        VELTRA_FUZZ_CHECK(*stored == (liveText(k) != nullptr));
        if (*stored) model_[k] = {std::move(text), d.count() > 0 ? last(d) : 0};
        break;
      }
      case 6: {
        const std::string& k = key(in);
        const std::string* live = liveText(k);
        // Mostly the text that is there, so that the write can land.
        const std::string expected = live != nullptr && in.Byte() % 4 != 0 ? *live : Text(in);
        const Duration d = Expiration(in);
        auto done = store_.ExpireIfHolds(k, expected, d);
        VELTRA_FUZZ_CHECK(done.has_value());
        const bool want = live != nullptr && *live == expected;
        VELTRA_FUZZ_CHECK(*done == want);
        if (want) model_[k].Last = d.count() > 0 ? last(d) : 0;
        break;
      }
      case 7: {
        const std::string& k = key(in);
        VELTRA_FUZZ_CHECK(store_.Delete(k).has_value());
        model_.erase(k);
        break;
      }
      case 8: {
        const std::string& k = key(in);
        const Duration d = Expiration(in);
        auto it = model_.find(k);
        const bool done = store_.Expire(k, d).has_value();
        VELTRA_FUZZ_CHECK(done == (it != model_.end()));
        if (done) it->second.Last = d.count() > 0 ? last(d) : 0;
        break;
      }
      case 9: {
        const std::string_view prefix = kPrefixes[in.Byte() % std::size(kPrefixes)];
        auto got = store_.Keys(std::string(prefix) + "*");
        VELTRA_FUZZ_CHECK(got.has_value());
        std::vector<std::string> want;
        for (const auto& [k, e] : model_) {
          if (k.starts_with(prefix) && Live(e.Last, now())) want.push_back(k);
        }
        std::sort(got->begin(), got->end());
        VELTRA_FUZZ_CHECK(*got == want);
        break;
      }
      case 10: {
        const std::string& k = key(in);
        auto ttl = store_.TTL(k);
        auto it = model_.find(k);
        const bool live = it != model_.end() && Live(it->second.Last, now());
        VELTRA_FUZZ_CHECK(ttl.has_value() == live);
        if (live) {
          VELTRA_FUZZ_CHECK((it->second.Last == 0) == (*ttl == adapter::Storage::kNoExpiry));
          if (it->second.Last != 0) VELTRA_FUZZ_CHECK(ttl->count() > 0);
        }
        break;
      }
      case 11: {
        const std::string& k = indexKey(in);
        const std::string& m = member(in);
        const Duration d = Expiration(in);
        VELTRA_FUZZ_CHECK(store_.IndexAdd(k, m, d).has_value());
        indexes_[k][m] = d.count() > 0 ? last(d) : 0;
        break;
      }
      case 12: {
        const std::string& k = indexKey(in);
        const std::string& m = member(in);
        const Duration d = Expiration(in);
        auto renewed = store_.IndexRenew(k, m, d);
        VELTRA_FUZZ_CHECK(renewed.has_value());
        auto& members = indexes_[k];
        auto it = members.find(m);
        const bool live = it != members.end() && Live(it->second, now());
        VELTRA_FUZZ_CHECK(*renewed == live);
        if (live) it->second = d.count() > 0 ? last(d) : 0;
        break;
      }
      case 13: {
        const std::string& k = indexKey(in);
        const std::string& m = member(in);
        VELTRA_FUZZ_CHECK(store_.IndexRemove(k, m).has_value());
        indexes_[k].erase(m);
        break;
      }
      case 14: {
        const std::string& k = indexKey(in);
        auto got = store_.IndexMembers(k);
        VELTRA_FUZZ_CHECK(got.has_value());
        std::vector<std::string> want;
        for (const auto& [m, l] : indexes_[k]) {
          if (Live(l, now())) want.push_back(m);
        }
        std::sort(got->begin(), got->end());
        if (*got != want) {
          for (const auto& m : want) Dump("want member", m);
          for (const auto& m : *got) Dump("got member", m);
          VELTRA_FUZZ_CHECK(*got == want);
        }
        break;
      }
      default:
        clock_.AdvanceNanos(in.Byte() % 4 * kSecond / 2);
        break;
    }
  }

  adapter::Storage& store_;
  veltra::platform::clock::ManualClock& clock_;
  std::map<std::string, ModelEntry> model_;
  std::map<std::string, std::map<std::string, int64_t>> indexes_;
  std::string keys_[8];
  std::string indexKeys_[4];
  std::string members_[8];
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // One store for the process (its sweeper never runs within a run), emptied
  // for each input.
  static auto* clock = new veltra::platform::clock::ManualClock(kStart);
  static auto* store = [] {
    veltra::storage::memory::Options options;
    options.SweepInterval = std::chrono::hours(24 * 365);
    const veltra::platform::env::Env env{std::shared_ptr<veltra::platform::clock::Clock>(
                                             clock, [](veltra::platform::clock::Clock*) {}),
                                         veltra::platform::env::Env::Default().Random};
    return new std::shared_ptr<adapter::Storage>(veltra::storage::memory::NewStorage(env, options));
  }();
  clock->SetNanos(kStart);
  VELTRA_FUZZ_CHECK((*store)->Clear().has_value());
  Reader in(data, size);
  Program(**store, *clock).Run(in);
  return 0;
}
