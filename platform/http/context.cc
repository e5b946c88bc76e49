#include "veltra/platform/http/context.h"

#include <array>
#include <limits>

#include "veltra/base/decimal.h"
#include "veltra/base/error.h"
#include "veltra/platform/http/internal/deferral_host.h"
#include "veltra/platform/http/internal/request_view.h"

namespace veltra::platform::http {
namespace {

constexpr ptrdiff_t kAbortIndex = std::numeric_limits<ptrdiff_t>::max() / 2;
// Per-request containers that one large request grew past this many bytes
// are given back after it.
constexpr size_t kKeepBytes = 16 * 1024;

template <typename Container>
void ClearAndTrim(Container& c) {
  if (c.capacity() * sizeof(typename Container::value_type) > kKeepBytes) {
    Container().swap(c);
  } else {
    c.clear();
  }
}
constexpr std::string_view kJsonContentType = "application/json; charset=utf-8";

bool IsTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
      return true;
    default:
      return false;
  }
}

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!IsTokenChar(c)) return false;
  }
  return true;
}

// Headers whose framing the engine writes itself.
bool IsEngineHeader(std::string_view name) {
  return EqualsIgnoreCase(name, "Content-Length") || EqualsIgnoreCase(name, "Transfer-Encoding") ||
         EqualsIgnoreCase(name, "Connection");
}

// Appends a cookie attribute value without the bytes that would end the
// attribute or the header.
void AppendAttribute(std::string& out, std::string_view v) {
  for (char c : v) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f || c == ';') continue;
    out.push_back(c);
  }
}

// Completion's constructor is Context::Defer's alone.
class NewCompletion final : public Completion {
 public:
  NewCompletion(Context* context, std::shared_ptr<internal::DeferralHost> host)
      : Completion(context, std::move(host)) {}
};

}  // namespace

Context::Context(internal::DeferralHost* host) : host_(host) {}
Context::~Context() = default;

bool Context::bind(const internal::RequestView& request, const Router& router,
                   const HandlerChain& unmatched) {
  method_ = request.Method;
  headers_ = request.Headers;
  body_ = request.Body;
  remote_ip_ = request.RemoteIp;
  if (!setTarget(request.Target)) return false;
  route_ = router.Find(method_, path_, raw_params_);
  handlers_ = route_ != nullptr ? &route_->handlers : &unmatched;
  index_ = -1;
  return true;
}

void Context::reset() {
  method_ = path_ = query_ = body_ = remote_ip_ = {};
  headers_ = {};
  route_ = nullptr;
  handlers_ = nullptr;
  index_ = -1;
  ClearAndTrim(raw_params_);
  params_decoded_ = false;
  ClearAndTrim(params_);
  ClearAndTrim(params_storage_);
  query_parsed_ = false;
  ClearAndTrim(query_pairs_);
  ClearAndTrim(query_storage_);
  form_parsed_ = false;
  ClearAndTrim(form_pairs_);
  ClearAndTrim(form_storage_);
  ClearAndTrim(scratch_);
  if (values_.size() > 16) {
    std::deque<std::pair<std::string, std::any>>().swap(values_);
  } else {
    values_.clear();
  }
  status_ = 200;
  written_ = false;
  ClearAndTrim(body_out_);
  ClearAndTrim(out_arena_);
  ClearAndTrim(out_fields_);
  deferrals_.store(0, std::memory_order_relaxed);
}

bool Context::setTarget(std::string_view target) {
  if (target.empty() || target.front() != '/') return false;
  size_t q = target.find('?');
  path_ = target.substr(0, q);
  query_ = q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
  return ValidPath(path_);
}

std::string_view Context::FullPath() const {
  return route_ == nullptr ? std::string_view() : std::string_view(route_->pattern);
}

std::string_view Context::Header(std::string_view name) const {
  for (const internal::HeaderField& f : headers_) {
    if (EqualsIgnoreCase(f.Name, name)) return f.Value;
  }
  return {};
}

std::span<const std::string_view> Context::Headers(std::string_view name) const {
  scratch_.clear();
  for (const internal::HeaderField& f : headers_) {
    if (EqualsIgnoreCase(f.Name, name)) scratch_.push_back(f.Value);
  }
  return scratch_;
}

std::string_view Context::Query(std::string_view name) const {
  if (!query_parsed_) {
    ParseQuery(query_, query_pairs_, query_storage_, kMaxPairs);
    query_parsed_ = true;
  }
  for (const KeyValue& kv : query_pairs_) {
    if (kv.key == name) return kv.value;
  }
  return {};
}

std::string_view Context::PostForm(std::string_view name) const {
  if (!form_parsed_) {
    form_parsed_ = true;
    std::string_view content_type = Header("Content-Type");
    std::string_view media = MediaType(content_type);
    if (EqualsIgnoreCase(media, "application/x-www-form-urlencoded")) {
      ParseQuery(body_, form_pairs_, form_storage_, kMaxPairs);
    } else if (EqualsIgnoreCase(media, "multipart/form-data")) {
      ParseMultipart(body_, ContentTypeParam(content_type, "boundary"), form_pairs_, form_storage_,
                     kMaxPairs);
    }
  }
  for (const KeyValue& kv : form_pairs_) {
    if (kv.key == name) return kv.value;
  }
  return {};
}

void Context::DecodeParams() const {
  params_decoded_ = true;
  size_t total = 0;
  for (std::string_view raw : raw_params_) total += raw.size();
  params_storage_.clear();
  params_storage_.reserve(total);
  params_.clear();
  for (std::string_view raw : raw_params_) {
    if (raw.find('%') == std::string_view::npos) {
      params_.push_back(raw);
      continue;
    }
    size_t start = params_storage_.size();
    AppendUnescaped(raw, /*plus_is_space=*/false, params_storage_);  // escapes checked on arrival
    params_.push_back(std::string_view(params_storage_).substr(start));
  }
}

std::string_view Context::Param(std::string_view name) const {
  if (route_ == nullptr) return {};
  for (size_t i = 0; i < route_->params.size(); ++i) {
    if (route_->params[i] != name) continue;
    if (!params_decoded_) DecodeParams();
    return i < params_.size() ? params_[i] : std::string_view();
  }
  return {};
}

std::string Context::Cookie(std::string_view name) const {
  if (name.empty()) return {};
  for (const internal::HeaderField& f : headers_) {
    if (!EqualsIgnoreCase(f.Name, "Cookie")) continue;
    std::string_view raw;
    if (!FindCookie(f.Value, name, raw)) continue;
    std::string value;
    if (!AppendUnescaped(raw, /*plus_is_space=*/true, value)) return {};
    return value;
  }
  return {};
}

void Context::Set(std::string_view key, std::any value) {
  for (auto& entry : values_) {
    if (entry.first == key) {
      entry.second = std::move(value);
      return;
    }
  }
  values_.emplace_back(std::string(key), std::move(value));
}

const std::any* Context::Get(std::string_view key) const {
  for (const auto& entry : values_) {
    if (entry.first == key) return &entry.second;
  }
  return nullptr;
}

void Context::Next() {
  if (handlers_ == nullptr) return;
  const auto size = static_cast<ptrdiff_t>(handlers_->size());
  const uint32_t deferrals = deferrals_.load(std::memory_order_relaxed);
  for (++index_; index_ < size; ++index_) {
    (*handlers_)[static_cast<size_t>(index_)](*this);
    // Deferred by that handler: the chain is the holder's now.
    if (deferrals_.load(std::memory_order_relaxed) != deferrals) return;
  }
}

Completion Context::Defer() {
  if (host_ == nullptr) throw base::Fault("http: this request cannot be deferred");
  host_->Deferred();
  deferrals_.fetch_add(1, std::memory_order_relaxed);
  return NewCompletion(this, host_->Share());
}

Completion::Completion(Context* context, std::shared_ptr<internal::DeferralHost> host)
    : context_(context), host_(std::move(host)) {}

Completion::Completion(Completion&& other) noexcept
    : context_(std::exchange(other.context_, nullptr)), host_(std::move(other.host_)) {}

Completion& Completion::operator=(Completion&& other) noexcept {
  if (this != &other) {
    release();
    context_ = std::exchange(other.context_, nullptr);
    host_ = std::move(other.host_);
  }
  return *this;
}

Completion::~Completion() { release(); }

void Completion::release() {
  if (context_ == nullptr) return;
  context_->Data(500, {}, {});
  std::move(*this).Complete();
}

void Completion::Complete() && {
  if (std::exchange(context_, nullptr) == nullptr) return;
  std::shared_ptr<internal::DeferralHost> host = std::move(host_);
  host->Completed();
}

void Context::Abort() { index_ = kAbortIndex; }

bool Context::IsAborted() const { return index_ >= kAbortIndex; }

void Context::AbortWithStatus(int status) {
  Status(status);
  written_ = true;
  Abort();
}

void Context::Status(int status) {
  if (status < 100 || status > 999) {
    throw base::Fault("http: invalid status code " + std::to_string(status));
  }
  status_ = status;
}

void Context::JSON(int status, std::span<json::Member> members) {
  Status(status);
  body_out_.clear();
  json::AppendSortedObject(body_out_, members);
  if (ResponseHeader("Content-Type").empty()) AppendHeader("Content-Type", kJsonContentType);
  written_ = true;
}

void Context::JSON(int status, std::initializer_list<json::Member> members) {
  std::array<json::Member, 8> small;
  if (members.size() <= small.size()) {
    std::copy(members.begin(), members.end(), small.begin());
    JSON(status, std::span<json::Member>(small.data(), members.size()));
  } else {
    std::vector<json::Member> copy(members);
    JSON(status, std::span<json::Member>(copy));
  }
}

void Context::Data(int status, std::string_view content_type, std::string body) {
  Status(status);
  if (!content_type.empty()) SetHeader("Content-Type", content_type);
  body_out_ = std::move(body);
  written_ = true;
}

void Context::RemoveHeader(std::string_view name) {
  for (OutField& f : out_fields_) {
    if (!f.removed &&
        EqualsIgnoreCase(std::string_view(out_arena_).substr(f.name_pos, f.name_len), name)) {
      f.removed = true;
    }
  }
}

void Context::AppendHeader(std::string_view name, std::string_view value) {
  OutField f{};
  f.name_pos = static_cast<uint32_t>(out_arena_.size());
  f.name_len = static_cast<uint32_t>(name.size());
  out_arena_.append(name);
  f.value_pos = static_cast<uint32_t>(out_arena_.size());
  f.value_len = static_cast<uint32_t>(value.size());
  // A line break in a value would end the header and start another one.
  const size_t start = out_arena_.size();
  out_arena_.append(value);
  char* p = out_arena_.data() + start;
  for (size_t i = 0; i < value.size(); ++i) {
    if (p[i] == '\r' || p[i] == '\n' || p[i] == '\0') p[i] = ' ';
  }
  f.removed = false;
  out_fields_.push_back(f);
}

void Context::SetHeader(std::string_view name, std::string_view value) {
  if (!IsToken(name) || IsEngineHeader(name)) return;
  RemoveHeader(name);
  AppendHeader(name, value);
}

void Context::AddHeader(std::string_view name, std::string_view value) {
  if (!IsToken(name) || IsEngineHeader(name)) return;
  AppendHeader(name, value);
}

std::string_view Context::ResponseHeader(std::string_view name) const {
  for (const OutField& f : out_fields_) {
    if (f.removed) continue;
    std::string_view n = std::string_view(out_arena_).substr(f.name_pos, f.name_len);
    if (EqualsIgnoreCase(n, name))
      return std::string_view(out_arena_).substr(f.value_pos, f.value_len);
  }
  return {};
}

void Context::SetCookie(std::string_view name, std::string_view value, int64_t max_age,
                        std::string_view path, std::string_view domain, bool secure,
                        bool http_only) {
  if (!IsToken(name)) return;
  std::string cookie(name);
  cookie.push_back('=');
  AppendQueryEscaped(cookie, value);
  if (!path.empty()) {
    cookie.append("; Path=");
    AppendAttribute(cookie, path);
  }
  if (!domain.empty()) {
    cookie.append("; Domain=");
    AppendAttribute(cookie, domain);
  }
  if (max_age != 0) {
    cookie.append("; Max-Age=");
    base::AppendDecimal(cookie, int64_t{max_age > 0 ? max_age : 0});
  }
  if (http_only) cookie.append("; HttpOnly");
  if (secure) cookie.append("; Secure");
  AppendHeader("Set-Cookie", cookie);
}

}  // namespace veltra::platform::http
