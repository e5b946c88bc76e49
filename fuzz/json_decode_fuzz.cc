// The token record decoder over arbitrary text: DecodeObject with the
// record's fields never crashes, agrees with a tree-building reference
// decoder on success, failure and every field's value, and a decoded
// record written back in the record layout decodes to the same fields.
// Validate agrees with the reference on what is JSON at all. Stored under a
// token key, the same text gives the Manager's GetLoginID the decoded login
// id, or "invalid token data: " and the decoder's message; its inactivity
// check ends the token exactly when the decoded activity time lies more
// than ActiveTimeout seconds back (a record that does not decode is never
// ended by it).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "veltra/core/config/config.h"
#include "veltra/core/manager/manager.h"
#include "veltra/fuzz/fuzz_check.h"
#include "veltra/platform/clock/clock.h"
#include "veltra/platform/env/env.h"
#include "veltra/platform/json/json.h"
#include "veltra/storage/memory/memory.h"

namespace {

namespace json = veltra::platform::json;

// The token record and its stored form, as the Manager reads and writes it.
using Record = veltra::core::manager::TokenInfo;
using veltra::core::manager::DecodeTokenInfo;
using veltra::core::manager::EncodeTokenInfo;

// Starting values that show which fields a decode left alone.
Record Sentinel() {
  return Record{"\x01unset-login", "\x01unset-device", std::numeric_limits<int64_t>::min() + 17,
                std::numeric_limits<int64_t>::min() + 23, "\x01unset-tag"};
}

// What the reference makes of one named member: false when its value has
// the wrong kind for the field.
bool ApplyString(const nlohmann::json& doc, const char* key, std::string& field) {
  auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  field = it->get<std::string>();
  return true;
}

bool ApplyInt(const nlohmann::json& doc, const char* key, int64_t& field) {
  auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return true;
  if (it->is_number_unsigned()) {
    const uint64_t v = it->get<uint64_t>();
    if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
    field = static_cast<int64_t>(v);
    return true;
  }
  if (!it->is_number_integer()) return false;  // fractions and exponents included
  field = it->get<int64_t>();
  return true;
}

// The reference decoding, or nothing when it must fail. `exact` is false
// when the top-level object repeats a key, where a tree keeps only the last
// member but a streaming decoder sees each.
std::optional<Record> Reference(std::string_view text, bool& exact) {
  std::set<std::string> keys;
  exact = true;
  nlohmann::json::parser_callback_t cb = [&](int depth, nlohmann::json::parse_event_t event,
                                             nlohmann::json& parsed) {
    if (event == nlohmann::json::parse_event_t::key && depth == 1) {
      if (!keys.insert(parsed.get<std::string>()).second) exact = false;
    }
    return true;
  };
  nlohmann::json doc = nlohmann::json::parse(text, cb, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  Record r = Sentinel();
  if (!ApplyString(doc, "loginId", r.LoginID) || !ApplyString(doc, "device", r.Device) ||
      !ApplyInt(doc, "createTime", r.CreateTime) || !ApplyInt(doc, "activeTime", r.ActiveTime) ||
      !ApplyString(doc, "tag", r.Tag)) {
    return std::nullopt;
  }
  return r;
}

struct World {
  std::shared_ptr<veltra::platform::clock::ManualClock> Clock;
  std::shared_ptr<veltra::core::adapter::Storage> Store;
  std::shared_ptr<veltra::core::config::Config> Config;
  std::shared_ptr<veltra::core::manager::Manager> Manager;
};

World& TheWorld() {
  static World* w = [] {
    auto* world = new World;
    world->Clock = std::make_shared<veltra::platform::clock::ManualClock>();
    world->Clock->SetSeconds(1'700'000'000);
    veltra::platform::env::Env env = veltra::platform::env::Env::Default();
    env.Clock = world->Clock;
    world->Store = veltra::storage::memory::NewStorage(env);
    world->Config = veltra::core::config::DefaultConfig();
    world->Config->AutoRenew = false;  // no background work between inputs
    world->Manager = veltra::core::manager::NewManager(world->Store, world->Config, env);
    return world;
  }();
  return *w;
}

void CheckManager(std::string_view text, const veltra::base::Status& decoded, const Record& r) {
  World& w = TheWorld();
  constexpr std::string_view kToken = "fuzz-token";
  const std::string key = "veltra:token:" + std::string(kToken);
  VELTRA_FUZZ_CHECK(w.Store->Set(key, std::string(text), std::chrono::hours(1)).has_value());

  w.Config->ActiveTimeout = -1;
  const auto id = w.Manager->GetLoginID(kToken);
  if (decoded) {
    VELTRA_FUZZ_CHECK(id.has_value() && *id == r.LoginID);
  } else {
    VELTRA_FUZZ_CHECK(!id.has_value());
    VELTRA_FUZZ_CHECK(id.error().Text() == "invalid token data: " + decoded.error().Text());
    VELTRA_FUZZ_CHECK(id.error().Cause() != nullptr);
  }

  w.Config->ActiveTimeout = 60;
  const int64_t now = w.Clock->NowSeconds();
  const bool idle = decoded && static_cast<__int128>(now) - r.ActiveTime > 60;
  VELTRA_FUZZ_CHECK(w.Manager->IsLogin(kToken) == !idle);
  VELTRA_FUZZ_CHECK(w.Store->Exists(key) == !idle);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const bool valid = json::Validate(text).has_value();
  VELTRA_FUZZ_CHECK(valid == nlohmann::json::accept(text));

  Record got = Sentinel();
  const auto st = DecodeTokenInfo(text, got);
  if (!st) VELTRA_FUZZ_CHECK(!st.error().Text().empty());
  if (st) VELTRA_FUZZ_CHECK(valid);

  bool exact = true;
  const std::optional<Record> want = Reference(text, exact);
  if (exact) {
    if (st.has_value() != want.has_value() || (want && got != *want)) {
      veltra::fuzz::Dump("text", text);
      if (!st) veltra::fuzz::Dump("decoder error", st.error().Text());
      VELTRA_FUZZ_CHECK(st.has_value() == want.has_value());
      VELTRA_FUZZ_CHECK(got == *want);
    }
  }

  // A record decoded from the text, written back and decoded again, keeps
  // every field.
  Record fresh;
  const veltra::base::Status freshStatus = DecodeTokenInfo(text, fresh);
  if (freshStatus) {
    VELTRA_FUZZ_CHECK(st.has_value());
    const std::string encoded = EncodeTokenInfo(fresh);
    Record again;
    const auto st2 = DecodeTokenInfo(encoded, again);
    if (!st2 || again != fresh) {
      veltra::fuzz::Dump("text", text);
      veltra::fuzz::Dump("re-encoded", encoded);
      VELTRA_FUZZ_CHECK(st2.has_value());
      VELTRA_FUZZ_CHECK(again == fresh);
    }
    VELTRA_FUZZ_CHECK(EncodeTokenInfo(again) == encoded);
  }

  CheckManager(text, freshStatus, fresh);
  return 0;
}
