/*
 * Carries one request from its target and headers through routing and the handler chain to a
 * buffered answer. Binding stores views into the request and picks the route's handlers or the
 * unmatched chain; lookups then decode parameters, query and form on first use and cache the
 * result. Handlers share one chain position, so running the rest, aborting and resuming after a
 * deferral all work by moving or reading it. A Completion holds a deferred request and answers 500
 * if dropped unfinished. Between requests the object must be reset, because binding does not clear
 * cached or answer state.
 */
#include "veltra/platform/http/context.h"

#include <array>
#include <limits>

#include "veltra/base/error.h"
#include "veltra/platform/http/internal/deferral_host.h"
#include "veltra/platform/http/internal/request_view.h"

namespace veltra::platform::http {
namespace {

using httptext::IsToken;

// Larger than any real chain, so Next's loop ends as soon as index_ is set to it. Half the maximum
// leaves room for the increments that each enclosing Next still makes while returning, without
// overflow and without IsAborted turning false.
constexpr ptrdiff_t kAbortIndex = std::numeric_limits<ptrdiff_t>::max() / 2;
// Per-request containers that one large request grew past this many bytes
// are given back after it.
constexpr size_t kKeepBytes = 16 * 1024;

template <typename Container>
void ClearAndTrim(Container& c) {
  // clear() keeps the capacity, which spares the next request an allocation; swapping with an
  // empty temporary is what releases it. Exactly 16 KiB is still kept.
  if (c.capacity() * sizeof(typename Container::value_type) > kKeepBytes) {
    Container().swap(c);
  } else {
    c.clear();
  }
}
constexpr std::string_view kJsonContentType = "application/json; charset=utf-8";

// Headers whose framing the engine writes itself.
bool IsEngineHeader(std::string_view name) {
  return EqualsIgnoreCase(name, "Content-Length") || EqualsIgnoreCase(name, "Transfer-Encoding") ||
         EqualsIgnoreCase(name, "Connection");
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
  remoteIp_ = request.RemoteIp;
  // A refused target returns before routing, so on a reset Context handlers_ stays null and Next
  // does nothing. Otherwise the router and `unmatched` must outlive the request, since only
  // pointers into them are kept.
  if (!setTarget(request.Target)) return false;
  route_ = router.Find(method_, path_, rawParams_);
  handlers_ = route_ != nullptr ? &route_->Handlers : &unmatched;
  index_ = -1;
  return true;
}

void Context::reset() {
  method_ = path_ = query_ = body_ = remoteIp_ = {};
  headers_ = {};
  route_ = nullptr;
  handlers_ = nullptr;
  index_ = -1;
  ClearAndTrim(rawParams_);
  paramsDecoded_ = false;
  ClearAndTrim(params_);
  ClearAndTrim(paramsStorage_);
  queryParsed_ = false;
  ClearAndTrim(queryPairs_);
  ClearAndTrim(queryStorage_);
  formParsed_ = false;
  ClearAndTrim(formPairs_);
  ClearAndTrim(formStorage_);
  ClearAndTrim(scratch_);
  // A deque has no capacity() to measure, so the number of entries decides here.
  if (values_.size() > 16) {
    std::deque<std::pair<std::string, std::any>>().swap(values_);
  } else {
    values_.clear();
  }
  status_ = 200;
  written_ = false;
  ClearAndTrim(bodyOut_);
  ClearAndTrim(outArena_);
  ClearAndTrim(outFields_);
  deferrals_.store(0, std::memory_order_relaxed);
}

bool Context::setTarget(std::string_view target) {
  if (target.empty() || target.front() != '/') return false;
  // Only the first '?' separates: "/a?b=1?c" has path "/a" and query "b=1?c". Without one,
  // substr(0, npos) takes the whole target as path.
  size_t q = target.find('?');
  path_ = target.substr(0, q);
  query_ = q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
  return ValidPath(path_);
}

std::string_view Context::FullPath() const {
  return route_ == nullptr ? std::string_view() : std::string_view(route_->Pattern);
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
  if (!queryParsed_) {
    ParseQuery(query_, queryPairs_, queryStorage_, kMaxPairs);
    queryParsed_ = true;
  }
  for (const KeyValue& kv : queryPairs_) {
    if (kv.Key == name) return kv.Value;
  }
  return {};
}

std::string_view Context::PostForm(std::string_view name) const {
  if (!formParsed_) {
    // Set before the content type is looked at, so a body of another type is not examined again;
    // its pairs just stay empty.
    formParsed_ = true;
    std::string_view contentType = Header("Content-Type");
    std::string_view media = MediaType(contentType);
    if (EqualsIgnoreCase(media, "application/x-www-form-urlencoded")) {
      ParseQuery(body_, formPairs_, formStorage_, kMaxPairs);
    } else if (EqualsIgnoreCase(media, "multipart/form-data")) {
      ParseMultipart(body_, ContentTypeParam(contentType, "boundary"), formPairs_, formStorage_,
                     kMaxPairs);
    }
  }
  for (const KeyValue& kv : formPairs_) {
    if (kv.Key == name) return kv.Value;
  }
  return {};
}

void Context::decodeParams() const {
  paramsDecoded_ = true;
  size_t total = 0;
  for (std::string_view raw : rawParams_) total += raw.size();
  paramsStorage_.clear();
  // The views pushed below point into this string, so it must not reallocate while it fills.
  // Unescaping never lengthens text ("a%20b" shrinks from 5 bytes to 3), so the raw total is
  // enough. Values without '%' bypass it and point into the request path.
  paramsStorage_.reserve(total);
  params_.clear();
  for (std::string_view raw : rawParams_) {
    if (raw.find('%') == std::string_view::npos) {
      params_.push_back(raw);
      continue;
    }
    size_t start = paramsStorage_.size();
    AppendUnescaped(raw, /*plus_is_space=*/false, paramsStorage_);  // escapes checked on arrival
    params_.push_back(std::string_view(paramsStorage_).substr(start));
  }
}

std::string_view Context::Param(std::string_view name) const {
  if (route_ == nullptr) return {};
  for (size_t i = 0; i < route_->Params.size(); ++i) {
    if (route_->Params[i] != name) continue;
    if (!paramsDecoded_) decodeParams();
    // Names and values are matched by position: the route's i-th name belongs to the i-th captured
    // segment.
    return i < params_.size() ? params_[i] : std::string_view();
  }
  return {};
}

std::string Context::Cookie(std::string_view name) const {
  if (name.empty()) return {};
  for (const internal::HeaderField& f : headers_) {
    if (!EqualsIgnoreCase(f.Name, "Cookie")) continue;
    std::string_view raw;
    // A header without the cookie passes the search on to the next one, but a cookie that is found
    // and does not decode ends it with an empty result.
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
  // Appending to a deque leaves references to its elements valid, which keeps pointers handed out
  // by Get usable while other keys are added.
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
  // Compared with the count after each handler, not with zero: a holder that resumes the chain
  // starts with a non-zero count, and only a new Defer may stop it.
  const uint32_t deferrals = deferrals_.load(std::memory_order_relaxed);
  // index_ is a member, so nested calls share it. With three handlers, if the first calls Next,
  // the inner loop runs 1 and 2 and leaves 3; the outer loop steps to 4 and ends, running nothing
  // twice. A deferral returns without the increment, so the holder's Next starts at the following
  // handler.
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
  // Converting to the return type moves out of this temporary, which leaves its context_ null;
  // otherwise its destructor would answer 500 at once.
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
  // Null after a move or after Complete, so neither is answered a second time.
  if (context_ == nullptr) return;
  context_->Data(500, {}, {});
  std::move(*this).Complete();
}

void Completion::Complete() && {
  // Clearing context_ first makes the later destructor a no-op. The local pointer keeps the host
  // alive through Completed, after which neither this object nor the Context is touched.
  if (std::exchange(context_, nullptr) == nullptr) return;
  std::shared_ptr<internal::DeferralHost> host = std::move(host_);
  host->Completed();
}

void Context::Abort() { index_ = kAbortIndex; }

bool Context::IsAborted() const { return index_ >= kAbortIndex; }

void Context::AbortWithStatus(int status) {
  // Goes first because it may throw, in which case the chain is not stopped and nothing is marked
  // written.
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
  bodyOut_.clear();
  json::AppendSortedObject(bodyOut_, members);
  if (ResponseHeader("Content-Type").empty()) appendHeader("Content-Type", kJsonContentType);
  written_ = true;
}

void Context::JSON(int status, std::initializer_list<json::Member> members) {
  // Sorting happens in place but an initializer_list is read-only, so the members are copied: up
  // to 8 into this array, more into a vector.
  std::array<json::Member, 8> small;
  if (members.size() <= small.size()) {
    std::copy(members.begin(), members.end(), small.begin());
    JSON(status, std::span<json::Member>(small.data(), members.size()));
  } else {
    std::vector<json::Member> copy(members);
    JSON(status, std::span<json::Member>(copy));
  }
}

void Context::Data(int status, std::string_view contentType, std::string body) {
  Status(status);
  if (!contentType.empty()) SetHeader("Content-Type", contentType);
  bodyOut_ = std::move(body);
  written_ = true;
}

void Context::removeHeader(std::string_view name) {
  for (OutField& f : outFields_) {
    if (!f.Removed &&
        EqualsIgnoreCase(std::string_view(outArena_).substr(f.NamePos, f.NameLen), name)) {
      // Only marked: the bytes stay in outArena_ until reset, so the offsets of the other fields
      // remain right.
      f.Removed = true;
    }
  }
}

void Context::appendHeader(std::string_view name, std::string_view value) {
  OutField f{};
  // Offsets instead of views, because outArena_ may move when it grows.
  f.NamePos = static_cast<uint32_t>(outArena_.size());
  f.NameLen = static_cast<uint32_t>(name.size());
  outArena_.append(name);
  f.ValuePos = static_cast<uint32_t>(outArena_.size());
  f.ValueLen = static_cast<uint32_t>(value.size());
  // A line break in a value would end the header and start another one.
  const size_t start = outArena_.size();
  outArena_.append(value);
  httptext::ScrubHeaderValue(outArena_.data() + start, value.size());
  f.Removed = false;
  outFields_.push_back(f);
}

void Context::SetHeader(std::string_view name, std::string_view value) {
  if (!IsToken(name) || IsEngineHeader(name)) return;
  removeHeader(name);
  appendHeader(name, value);
}

void Context::AddHeader(std::string_view name, std::string_view value) {
  if (!IsToken(name) || IsEngineHeader(name)) return;
  appendHeader(name, value);
}

std::string_view Context::ResponseHeader(std::string_view name) const {
  for (const OutField& f : outFields_) {
    if (f.Removed) continue;
    std::string_view n = std::string_view(outArena_).substr(f.NamePos, f.NameLen);
    if (EqualsIgnoreCase(n, name))
      return std::string_view(outArena_).substr(f.ValuePos, f.ValueLen);
  }
  return {};
}

void Context::SetCookie(std::string_view name, std::string_view value, int64_t maxAge,
                        std::string_view path, std::string_view domain, bool secure,
                        bool httpOnly) {
  const std::string cookie =
      httptext::SetCookieHeader(name, value, maxAge, path, domain, secure, httpOnly);
  if (cookie.empty()) return;
  // Appended without removing earlier ones, since each cookie needs its own Set-Cookie header.
  appendHeader("Set-Cookie", cookie);
}

}  // namespace veltra::platform::http
