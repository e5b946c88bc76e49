#include "veltra/core/session/session.h"

#include <mutex>
#include <shared_mutex>
#include <utility>

#include "veltra/core/adapter/value.h"
#include "veltra/platform/json/json.h"

namespace veltra::core::session {

namespace {

// Writes one entry's value, or fails for a kind that has no JSON form.
base::Status WriteValue(platform::json::Writer& w, std::string_view key, const Value& value) {
  if (const auto* s = std::get_if<std::string>(&value)) {
    w.String(*s);
  } else if (const auto* i = std::get_if<int64_t>(&value)) {
    w.Int(*i);
  } else if (const auto* b = std::get_if<bool>(&value)) {
    w.Bool(*b);
  } else {
    const std::string kind = adapter::Value::Other(std::get<std::any>(value)).KindName();
    return base::Fail("value of \"" + std::string(key) + "\" has no json form: " + kind);
  }
  return base::Ok();
}

}  // namespace

Session::Session(std::string id, std::shared_ptr<adapter::Storage> storage, std::string prefix,
                 const platform::env::Env& env)
    : id_(std::move(id)),
      create_time_(env.clock->NowSeconds()),
      storage_(std::move(storage)),
      key_(prefix + "session:" + id_) {}

base::Status Session::Set(std::string key, Value value) {
  std::unique_lock lock(mu_);
  data_.insert_or_assign(std::move(key), std::move(value));
  return save();
}

base::Status Session::SetAll(std::span<std::pair<std::string, Value>> entries) {
  std::unique_lock lock(mu_);
  for (auto& [key, value] : entries) data_.insert_or_assign(std::move(key), std::move(value));
  return save();
}

base::Status Session::Delete(std::string_view key) {
  std::unique_lock lock(mu_);
  if (auto it = data_.find(key); it != data_.end()) data_.erase(it);
  return save();
}

size_t Session::Size() const {
  std::shared_lock lock(mu_);
  return data_.size();
}

base::Result<std::string> Session::Encode() const {
  std::shared_lock lock(mu_);
  return encodeLocked();
}

base::Result<std::string> Session::encodeLocked() const {
  size_t estimate = 48 + id_.size();
  for (const auto& [k, v] : data_) {
    estimate += k.size() + 4;
    const auto* s = std::get_if<std::string>(&v);
    estimate += s != nullptr ? s->size() + 2 : 20;
  }
  std::string out;
  out.reserve(estimate);
  platform::json::Writer w(out);
  w.BeginObject().Key("id").String(id_).Key("createTime").Int(create_time_).Key("data");
  w.BeginObject();
  for (const auto& [k, v] : data_) {
    w.Key(k);
    if (auto st = WriteValue(w, k, v); !st) return base::Fail(std::move(st.error()));
  }
  w.EndObject().EndObject();
  return out;
}

base::Status Session::save() {
  auto text = encodeLocked();
  if (!text) return base::FailWrap("failed to marshal session", std::move(text.error()));
  return storage_->Set(key_, adapter::Value(std::move(*text)), adapter::Duration(0));
}

std::shared_ptr<Session> NewSession(std::string id, std::shared_ptr<adapter::Storage> storage,
                                    std::string prefix, const platform::env::Env& env) {
  return std::make_shared<Session>(std::move(id), std::move(storage), std::move(prefix), env);
}

}  // namespace veltra::core::session
