// The Redis store's key prefix (`Options::KeyPrefix`): the text put before
// every key the core hands the store, so that several applications can
// share one server or cluster. The core's key names ("veltra:...") are
// never changed; only the names the server holds are.
#ifndef VELTRA_STORAGE_REDIS_INTERNAL_KEY_PREFIX_H_
#define VELTRA_STORAGE_REDIS_INTERNAL_KEY_PREFIX_H_

#include <cstring>
#include <string>
#include <string_view>

namespace veltra::storage::redis::internal {

// The name the server holds for `key`: `prefix` then `key`. Without a
// prefix it is `key` itself; with one, short names are built in place and
// longer ones on the heap.
class ServerKey {
 public:
  ServerKey(std::string_view prefix, std::string_view key) {
    if (prefix.empty()) {
      view_ = key;
      return;
    }
    const size_t n = prefix.size() + key.size();
    char* out = buf_;
    if (n > sizeof buf_) {
      heap_.resize(n);
      out = heap_.data();
    }
    std::memcpy(out, prefix.data(), prefix.size());
    if (!key.empty()) std::memcpy(out + prefix.size(), key.data(), key.size());
    view_ = std::string_view(out, n);
  }
  ServerKey(const ServerKey&) = delete;
  ServerKey& operator=(const ServerKey&) = delete;

  std::string_view View() const { return view_; }

 private:
  char buf_[128];
  std::string heap_;
  std::string_view view_;
};

// `text` with every glob byte ("*", "?", "[", "]", "\") escaped by "\", so
// that as a pattern it matches exactly itself (SCAN MATCH, GlobMatch).
inline std::string EscapeGlob(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    if (ch == '*' || ch == '?' || ch == '[' || ch == ']' || ch == '\\') out += '\\';
    out += ch;
  }
  return out;
}

// Why `prefix` cannot be a key prefix, or empty when it can. A prefix holds
// no "{" or "}": on a cluster a hash tag in it would move every key to the
// prefix's slot, or pair the prefix's "{" with a "}" of the core's key.
inline std::string_view KeyPrefixProblem(std::string_view prefix) {
  if (prefix.find_first_of("{}") != std::string_view::npos)
    return "key prefix holds \"{\" or \"}\"";
  return {};
}

}  // namespace veltra::storage::redis::internal

#endif  // VELTRA_STORAGE_REDIS_INTERNAL_KEY_PREFIX_H_
