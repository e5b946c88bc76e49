/*
 * Keeps a record of named values in memory and writes the whole of it to a store as one JSON text.
 * Set, SetAll and Delete take the writer lock, change data_ and call save(), which encodes and
 * stores under that same lock, so the texts reach the store in the order of the changes. Encoding
 * sends each entry through WriteValue, which passes a std::any on to WriteAny; the two call each
 * other for nested lists and maps. A value with no JSON form ends the encoding with an error
 * before the store is called, while the change stays made in memory.
 */
#include "veltra/core/session/session.h"

#include <cstddef>
#include <type_traits>
#include <typeinfo>
#include <utility>

#include "veltra/core/adapter/value.h"
#include "veltra/platform/json/json.h"

namespace veltra::core::session {

namespace {

using platform::json::Writer;

// Declared ahead because WriteAny calls it for nested values and is called by it in turn.
base::Status WriteValue(Writer& w, std::string_view key, const Value& value);
base::Status WriteAny(Writer& w, std::string_view key, const std::any& a);

// `key` is the key of the session entry, even when the value at fault sits deeper: a bad member
// "k" of a map stored under "bad" is reported as "bad".
base::Status NoJsonForm(std::string_view key, std::string_view kind) {
  return base::Fail(base::ErrorCode::kInvalidArgument,
                    "value of \"" + std::string(key) + "\" has no json form: " + std::string(kind));
}

// Writes `number` if `a` holds a `Number`; answers whether it did.
template <typename Number>
bool WriteIfInteger(Writer& w, const std::any& a) {
  // any_cast matches the exact type, so an int is not found when asked for as a long; each integer
  // type has to be tried by itself.
  const Number* n = std::any_cast<Number>(&a);
  if (n == nullptr) return false;
  // Unsigned values keep their own path: as an int64_t, 18446744073709551615 would come out as -1.
  if constexpr (std::is_signed_v<Number>) {
    w.Int(*n);
  } else {
    w.Uint(*n);
  }
  return true;
}

// The fold stops at the first type that matches, so at most one number is written. On false
// nothing was written, and the caller can go on to try other kinds.
template <typename... Numbers>
bool WriteIfAnyInteger(Writer& w, const std::any& a) {
  return (WriteIfInteger<Numbers>(w, a) || ...);
}

// Writes the elements of `list`, each through `write`.
template <typename List, typename Write>
base::Status WriteList(Writer& w, const List& list, Write write) {
  w.BeginArray();
  for (const auto& element : list) {
    // Returning here leaves the array open, so after an error the text in the writer is unfinished
    // and has to be dropped, as encodeLocked does.
    if (base::Status st = write(element); !st) return st;
  }
  w.EndArray();
  return base::Ok();
}

// Writes the members of `map` (already in key order), each through `write`.
template <typename Map, typename Write>
base::Status WriteMap(Writer& w, const Map& map, Write write) {
  w.BeginObject();
  for (const auto& [k, v] : map) {
    w.Key(k);
    if (base::Status st = write(v); !st) return st;
  }
  w.EndObject();
  return base::Ok();
}

// Writes a value held in a std::any, or fails for a kind with no JSON form
// (see Value); `key` is the entry's key, for the error.
base::Status WriteAny(Writer& w, std::string_view key, const std::any& a) {
  // Element writers for the containers below: `value` for Value elements, `any` for std::any
  // elements, `plain` for elements that convert directly to a Value. They pass on the outer key
  // for error messages.
  const auto value = [&](const Value& v) { return WriteValue(w, key, v); };
  const auto any = [&](const std::any& v) { return WriteAny(w, key, v); };
  const auto plain = [&](const auto& v) { return WriteValue(w, key, Value(v)); };
  // The integer test that follows writes the number as part of its condition, which is why its
  // branch is empty. Plain char is a type apart from signed char and unsigned char, so it matches
  // none of them and ends in the error branch.
  if (!a.has_value() || a.type() == typeid(std::nullptr_t) || a.type() == typeid(std::monostate)) {
    w.Null();
  } else if (WriteIfAnyInteger<signed char, short, int, long, long long, unsigned char,
                               unsigned short, unsigned, unsigned long, unsigned long long>(w, a)) {
  } else if (const auto* b = std::any_cast<bool>(&a)) {
    w.Bool(*b);
  } else if (const auto* d = std::any_cast<double>(&a)) {
    if (!platform::json::IsFinite(*d)) return NoJsonForm(key, "non-finite number");
    w.Double(*d);
  } else if (const auto* f = std::any_cast<float>(&a)) {
    if (!platform::json::IsFinite(*f)) return NoJsonForm(key, "non-finite number");
    // Handed on as a float: widened to double, 0.1f would be about 0.100000001.
    w.Float(*f);
  } else if (const auto* s = std::any_cast<std::string>(&a)) {
    w.String(*s);
  } else if (const auto* sv = std::any_cast<std::string_view>(&a)) {
    w.String(*sv);
  } else if (const auto* cs = std::any_cast<const char*>(&a)) {
    *cs == nullptr ? w.Null() : w.String(*cs);
  } else if (const auto* v = std::any_cast<Value>(&a)) {
    return WriteValue(w, key, *v);
  } else if (const auto* inner = std::any_cast<std::any>(&a)) {
    return WriteAny(w, key, *inner);
  } else if (const auto* l = std::any_cast<List>(&a)) {
    return WriteList(w, *l, value);
  } else if (const auto* la = std::any_cast<std::vector<std::any>>(&a)) {
    return WriteList(w, *la, any);
  } else if (const auto* ls = std::any_cast<std::vector<std::string>>(&a)) {
    return WriteList(w, *ls, plain);
  } else if (const auto* li = std::any_cast<std::vector<int64_t>>(&a)) {
    return WriteList(w, *li, plain);
  } else if (const auto* lint = std::any_cast<std::vector<int>>(&a)) {
    return WriteList(w, *lint, [&](int i) { return WriteValue(w, key, Value(int64_t{i})); });
  } else if (const auto* lu = std::any_cast<std::vector<uint64_t>>(&a)) {
    // Value has no unsigned alternative, so the element goes through std::any to keep the range
    // above 9223372036854775807.
    return WriteList(w, *lu, [&](uint64_t u) { return WriteAny(w, key, std::any(u)); });
  } else if (const auto* ld = std::any_cast<std::vector<double>>(&a)) {
    return WriteList(w, *ld, [&](double d) { return WriteAny(w, key, std::any(d)); });
  } else if (const auto* lb = std::any_cast<std::vector<bool>>(&a)) {
    return WriteList(w, *lb, [&](bool b) { return WriteValue(w, key, Value(b)); });
  } else if (const auto* m = std::any_cast<Map>(&a)) {
    return WriteMap(w, *m, value);
  } else if (const auto* ms = std::any_cast<std::map<std::string, Value>>(&a)) {
    // Map compares with std::less<>, which makes a std::map with the default comparator a
    // different type that needs its own cast.
    return WriteMap(w, *ms, value);
  } else if (const auto* ma = std::any_cast<std::map<std::string, std::any>>(&a)) {
    return WriteMap(w, *ma, any);
  } else if (const auto* mal = std::any_cast<std::map<std::string, std::any, std::less<>>>(&a)) {
    return WriteMap(w, *mal, any);
  } else {
    return NoJsonForm(key, adapter::Value::Other(a).KindName());
  }
  return base::Ok();
}

// Writes one entry's value, or fails for a kind that has no JSON form.
base::Status WriteValue(Writer& w, std::string_view key, const Value& value) {
  if (const auto* s = std::get_if<std::string>(&value)) {
    w.String(*s);
  } else if (const auto* i = std::get_if<int64_t>(&value)) {
    w.Int(*i);
  } else if (const auto* b = std::get_if<bool>(&value)) {
    w.Bool(*b);
  } else {
    return WriteAny(w, key, std::get<std::any>(value));
  }
  return base::Ok();
}

}  // namespace

// key_ is built from id_ because `id` has been moved from by then; this relies on id_ being
// declared before key_. Of `env` only the clock is read, once.
Session::Session(std::string id, std::shared_ptr<adapter::Storage> storage, std::string prefix,
                 const platform::env::Env& env)
    : id_(std::move(id)),
      createTime_(env.Clock->NowSeconds()),
      storage_(std::move(storage)),
      key_(prefix + "session:" + id_) {}

// The lock is held during the store call, so a slow store also holds up Size() and Encode(). After
// a failed save the value stays in data_ and goes out with the next save that succeeds.
base::Status Session::Set(std::string key, Value value) {
  base::WriterLock lock(&mu_);
  data_.insert_or_assign(std::move(key), std::move(value));
  return save();
}

void Session::Put(std::string key, Value value) {
  base::WriterLock lock(&mu_);
  data_.insert_or_assign(std::move(key), std::move(value));
}

// A key given twice keeps its last value and counts once. An empty span still saves.
base::Status Session::SetAll(std::span<std::pair<std::string, Value>> entries) {
  base::WriterLock lock(&mu_);
  for (auto& [key, value] : entries) data_.insert_or_assign(std::move(key), std::move(value));
  return save();
}

base::Status Session::Delete(std::string_view key) {
  base::WriterLock lock(&mu_);
  if (auto it = data_.find(key); it != data_.end()) data_.erase(it);
  return save();
}

size_t Session::Size() const {
  base::ReaderLock lock(&mu_);
  return data_.size();
}

// Takes the lock itself, so code already holding mu_ has to use encodeLocked, as save() does.
base::Result<std::string> Session::Encode() const {
  base::ReaderLock lock(&mu_);
  return encodeLocked();
}

base::Result<std::string> Session::encodeLocked() const {
  // A guess for reserve(), counting quotes and separators: ID "1000" with loginId "1000" gives
  // 48+4+7+4+4+2 = 69 for a text of 63 bytes. Escapes and nested values may need more, and the
  // string then grows.
  size_t estimate = 48 + id_.size();
  for (const auto& [k, v] : data_) {
    estimate += k.size() + 4;
    const auto* s = std::get_if<std::string>(&v);
    estimate += s != nullptr ? s->size() + 2 : 20;
  }
  std::string out;
  out.reserve(estimate);
  platform::json::Writer w(out);
  w.BeginObject().Key("id").String(id_).Key("createTime").Int(createTime_).Key("data");
  w.BeginObject();
  for (const auto& [k, v] : data_) {
    w.Key(k);
    if (auto st = WriteValue(w, k, v); !st) return base::Fail(std::move(st.error()));
  }
  w.EndObject().EndObject();
  return out;
}

// An encoding error is wrapped and leaves the stored text as it was; the store's own error is
// returned unwrapped, so callers can tell the two apart.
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
