/*
 * Lends blocking hiredis connections to callers, with at most pool_size open at a time. Acquire
 * hands out an idle one, opens one through Connect, or waits on freed_ until Release returns one
 * or frees a slot. Commands run through the lease; a connection-level failure marks it broken, and
 * its destructor then has Release close the connection instead of keeping it. idle_ and open_ are
 * shared under mu_, while connecting and the closing in Release happen outside that lock.
 */
#include "veltra/storage/redis/internal/pool.h"

#include <sys/time.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

namespace veltra::storage::redis {
namespace {

// Splits into whole seconds and the remainder in microseconds: 1500 ms gives 1 s and 500000 us.
timeval ToTimeval(std::chrono::milliseconds d) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(d.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((d.count() % 1000) * 1000);
  return tv;
}

// System error texts start with a capital; ours are lower-case.
std::string Lower(const char* text) {
  std::string s(text);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

// The cause of a connection-level failure of `c`.
std::string ConnectionCause(const redisContext* c) {
  if (c->err == REDIS_ERR_IO) {
    // A socket timeout on a blocking context surfaces as EAGAIN, which is recognised here by its
    // message text.
    const char* again = std::strerror(EAGAIN);
    if (std::strcmp(c->errstr, again) == 0) return "command timed out";
  }
  return Lower(c->errstr);
}

// Builds the argument arrays of one command; small commands use no heap.
class Argv {
 public:
  // Keeps pointers into `args`, not copies, so the viewed strings must outlive the use of this
  // object. Up to 8 arguments fit the inline arrays; a ninth switches to the vectors.
  explicit Argv(std::span<const std::string_view> args) {
    if (args.size() > kInline) {
      heap_ptr_.resize(args.size());
      heap_len_.resize(args.size());
      ptr_ = heap_ptr_.data();
      len_ = heap_len_.data();
    }
    for (size_t i = 0; i < args.size(); ++i) {
      // An empty view may have no data pointer; hiredis copies from it.
      ptr_[i] = args[i].data() != nullptr ? args[i].data() : "";
      len_[i] = args[i].size();
    }
    argc_ = static_cast<int>(args.size());
  }
  // ptr_ and len_ may point into the object's own arrays, so a member-wise copy would refer to the
  // source's.
  Argv(const Argv&) = delete;
  Argv& operator=(const Argv&) = delete;
  int argc() const { return argc_; }
  const char** argv() { return ptr_; }
  const size_t* lens() const { return len_; }

 private:
  static constexpr size_t kInline = 8;
  const char* inline_ptr_[kInline];
  size_t inline_len_[kInline];
  std::vector<const char*> heap_ptr_;
  std::vector<size_t> heap_len_;
  const char** ptr_ = inline_ptr_;
  size_t* len_ = inline_len_;
  int argc_ = 0;
};

// Runs one command during connection set-up. Fails with the connection's
// cause or the server's error reply.
base::Status SetupCommand(redisContext* c, std::span<const std::string_view> args,
                          std::string_view what) {
  Argv a(args);
  Reply r(static_cast<redisReply*>(redisCommandArgv(c, a.argc(), a.argv(), a.lens())));
  // Null means that the connection failed, with the cause in the context; a refusal by the server
  // comes as an error reply instead.
  if (!r) return base::Fail(Unavailable(ConnectionCause(c)));
  if (r->type == REDIS_REPLY_ERROR) {
    return base::Fail(Unavailable(std::string(what) + ": " + ReplyText(*r)));
  }
  return base::Ok();
}

}  // namespace

std::string ReplyText(const redisReply& r) {
  switch (r.type) {
    case REDIS_REPLY_ERROR:
    case REDIS_REPLY_STATUS:
    case REDIS_REPLY_STRING:
      // Built with the length, so a zero byte inside the reply does not cut it short.
      return std::string(r.str, r.len);
    case REDIS_REPLY_INTEGER:
      return "integer reply";
    case REDIS_REPLY_NIL:
      return "nil reply";
    case REDIS_REPLY_ARRAY:
      return "array reply";
    default:
      return "unknown reply";
  }
}

base::Error Unavailable(std::string cause) {
  return base::Error::Wrap("storage unavailable", base::Error(std::move(cause)));
}

Pool::Pool(Options options) : options_(std::move(options)) {}

Pool::~Pool() {
  // Reaches idle connections only. A lease calls back into the pool when it ends, so leases must
  // end before the pool does.
  for (redisContext* c : idle_) redisFree(c);
}

// Counts lent connections and those still being made as well as idle ones.
size_t Pool::open() const {
  std::lock_guard l(mu_);
  return open_;
}

// The caller owns the context returned; the failure paths after allocation free it through `fail`.
base::Result<redisContext*> Pool::Connect() const {
  redisContext* c = redisConnectWithTimeout(options_.host.c_str(), options_.port,
                                            ToTimeval(options_.connect_timeout));
  if (c == nullptr) return base::Fail(Unavailable("cannot allocate a connection"));
  auto fail = [c](base::Error e) {
    redisFree(c);
    return base::Fail(std::move(e));
  };
  if (c->err != 0) {
    return fail(Unavailable("connect to " + options_.host + ":" + std::to_string(options_.port) +
                            ": " + Lower(c->errstr)));
  }
  // Comes before AUTH, SELECT and PING so that they are bounded by the command timeout too.
  if (redisSetTimeout(c, ToTimeval(options_.command_timeout)) != REDIS_OK) {
    return fail(Unavailable("cannot set the command timeout"));
  }
  if (options_.password) {
    const std::string_view auth[] = {"AUTH", *options_.password};
    if (auto st = SetupCommand(c, auth, "authentication failed"); !st) return fail(st.error());
  }
  if (options_.db != 0) {
    const std::string db = std::to_string(options_.db);
    const std::string_view select[] = {"SELECT", db};
    if (auto st = SetupCommand(c, select, "select database " + db); !st) return fail(st.error());
  }
  if (!options_.password && options_.db == 0) {
    // Neither AUTH nor SELECT has shown that the server accepts us.
    const std::string_view ping[] = {"PING"};
    if (auto st = SetupCommand(c, ping, "ping"); !st) return fail(st.error());
  }
  return c;
}

base::Result<Pool::Lease> Pool::Acquire() {
  std::unique_lock l(mu_);
  std::optional<std::chrono::steady_clock::time_point> deadline;  // set on the first wait
  for (;;) {
    if (!idle_.empty()) {
      redisContext* c = idle_.back();
      idle_.pop_back();
      return Lease(this, c);
    }
    if (open_ < options_.pool_size) {
      // Reserves the slot before unlocking, so that concurrent callers cannot exceed pool_size
      // while this one connects.
      ++open_;
      l.unlock();
      auto c = Connect();
      if (!c) {
        l.lock();
        --open_;
        l.unlock();
        // The slot is free again, so one waiter can go on to make its own attempt.
        freed_.notify_one();
        return base::Fail(c.error());
      }
      return Lease(this, *c);
    }
    if (!deadline) {
      // Fixed once, so wakeups that lose the race for a connection do not extend the wait. With
      // timeouts of 1 s and 2 s the caller waits for up to 3 s.
      deadline =
          std::chrono::steady_clock::now() + options_.connect_timeout + options_.command_timeout;
    }
    // A timeout fails the caller only if there is still nothing to take; a connection or slot
    // freed at the last moment is used by the next pass.
    if (freed_.wait_until(l, *deadline) == std::cv_status::timeout && idle_.empty() &&
        open_ >= options_.pool_size) {
      return base::Fail(Unavailable("no free connection"));
    }
  }
}

void Pool::Release(redisContext* c, bool broken) {
  std::vector<redisContext*> dead;
  {
    std::lock_guard l(mu_);
    if (!broken) {
      idle_.push_back(c);
    } else {
      // The idle connections lead to the same server that just failed us:
      // close them too rather than let each fail one caller later.
      dead.swap(idle_);
      dead.push_back(c);
      // With 5 open, 3 of them idle and one lent connection broken, 4 are closed and open_ drops
      // to 1, for the one still lent out.
      open_ -= dead.size();
    }
  }
  if (broken) {
    // Several slots may have come free at once, so more than one waiter can proceed.
    freed_.notify_all();
  } else {
    freed_.notify_one();
  }
  for (redisContext* d : dead) redisFree(d);
}

Pool::Lease::~Lease() {
  if (c_ != nullptr) pool_->Release(c_, broken_);
}

base::Error Pool::Lease::Broken() {
  // Only marks the lease; the context must stay alive for the cause to be read from it on the next
  // line.
  broken_ = true;
  return Unavailable(ConnectionCause(c_));
}

base::Result<Reply> Pool::Lease::Command(std::span<const std::string_view> args) {
  Argv a(args);
  void* r = redisCommandArgv(c_, a.argc(), a.argv(), a.lens());
  // Only a missing reply breaks the lease. An error reply from the server is returned as a normal
  // Reply, for the caller to check.
  if (r == nullptr) return base::Fail(Broken());
  return Reply(static_cast<redisReply*>(r));
}

base::Result<std::vector<Reply>> Pool::Lease::Pipeline(
    std::span<const std::span<const std::string_view>> commands) {
  for (const auto& cmd : commands) {
    Argv a(cmd);
    // Only adds to the output buffer; the first redisGetReply below sends everything and then
    // waits for replies.
    if (redisAppendCommandArgv(c_, a.argc(), a.argv(), a.lens()) != REDIS_OK) {
      return base::Fail(Broken());
    }
  }
  std::vector<Reply> replies;
  replies.reserve(commands.size());
  for (size_t i = 0; i < commands.size(); ++i) {
    void* r = nullptr;
    // Drops the replies read so far. Marking the lease broken also keeps the connection, with
    // replies possibly still unread, from reaching another caller.
    if (redisGetReply(c_, &r) != REDIS_OK || r == nullptr) return base::Fail(Broken());
    replies.emplace_back(static_cast<redisReply*>(r));
  }
  return replies;
}

}  // namespace veltra::storage::redis
