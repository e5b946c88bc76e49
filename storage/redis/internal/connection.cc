/*
 * Runs one pipelined Redis connection on the I/O context it is given. Callers on any thread encode
 * commands into a byte queue and add a matching entry under mu_; a posted onFlush then connects or
 * writes. startWrite moves the queue into inflight_, and deliver matches replies to its front,
 * since Redis answers in order. The link, the state and inflight_ belong to handlers on the I/O
 * context and need no lock. A broken link goes through failLink, which answers the sent entries
 * and decides about reconnecting. Callbacks run with mu_ released, so they may submit again.
 */
#include "veltra/storage/redis/internal/connection.h"

#include <openssl/ssl.h>

#include <algorithm>
#include <array>
#include <boost/asio/connect.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <cctype>
#include <future>
#include <utility>

#include "veltra/storage/redis/internal/io_threads.h"

namespace veltra::storage::redis::internal {
namespace {

namespace asio = boost::asio;

// The setup step of CLIENT SETNAME, whose failure is not the connection's.
constexpr std::string_view kNameStep = "set client name";
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

// Bounds of one connection's buffers.
constexpr size_t kReadChunk = 64 * 1024;
constexpr size_t kMaxQueuedBytes = 64 * 1024 * 1024;
constexpr size_t kMaxReplyBytes = 256 * 1024 * 1024;
constexpr std::chrono::milliseconds kFirstDelay{10};
constexpr int kStallFactor = 4;

// System error texts start with a capital; ours are lower-case.
std::string Lower(std::string s) {
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

std::string Cause(const boost::system::error_code& ec) {
  if (ec == asio::error::eof || ec == ssl::error::stream_truncated) {
    return "server closed the connection";
  }
  return Lower(ec.message());
}

struct ReaderDeleter {
  void operator()(redisReader* r) const { redisReaderFree(r); }
};

}  // namespace

// One attempt's socket and buffers. Handlers hold it, so it outlives every
// operation started on it, even after the connection moved on.
struct Connection::Link {
  Link(asio::io_context& ioc, ssl::context* tls) {
    if (tls != nullptr) {
      Secure.emplace(ioc, *tls);
    } else {
      Plain.emplace(ioc);
    }
  }
  tcp::socket& Socket() { return Secure ? Secure->next_layer() : *Plain; }

  template <typename Handler>
  void ReadSome(Handler&& h) {
    if (Secure) {
      Secure->async_read_some(asio::buffer(ReadBuf), std::forward<Handler>(h));
    } else {
      Plain->async_read_some(asio::buffer(ReadBuf), std::forward<Handler>(h));
    }
  }
  template <typename Handler>
  void Write(Handler&& h) {
    if (Secure) {
      asio::async_write(*Secure, asio::buffer(WriteBuf), std::forward<Handler>(h));
    } else {
      asio::async_write(*Plain, asio::buffer(WriteBuf), std::forward<Handler>(h));
    }
  }

  std::optional<tcp::socket> Plain;
  std::optional<ssl::stream<tcp::socket>> Secure;
  // The parser belongs to the link, so half a reply left by a broken link cannot mix with the
  // bytes of the next.
  std::unique_ptr<redisReader, ReaderDeleter> Reader{redisReaderCreate()};
  // Must not change while Writing is true, since the pending write reads from it.
  std::string WriteBuf;
  bool Writing = false;
  std::array<char, kReadChunk> ReadBuf;
};

bool Connection::OnIoThread() { return IoThreads::CurrentIndex() != IoThreads::kNone; }

// The reconnect delay is capped at half the command timeout (but is at least 1 ms), so that a
// command queued during a backoff can still see a new attempt before its deadline. A timeout of
// 500 ms and a MaxReconnectDelay of 2 s give 250 ms.
Connection::Connection(const Options& options, std::shared_ptr<ssl::context> tls,
                       asio::io_context& ioc)
    : options_(options),
      metrics_(StoreMetrics::For(options.Metrics)),
      tls_(std::move(tls)),
      stallLimit_(options.CommandTimeout * kStallFactor),
      maxDelay_(std::max(std::chrono::milliseconds(1),
                         std::min(options.MaxReconnectDelay, options.CommandTimeout / 2))),
      ioc_(ioc),
      resolver_(ioc_),
      timer_(ioc_),
      connectTimer_(ioc_) {}

Connection::~Connection() = default;

void Connection::Close() {
  {
    // Once closed_ is set under the lock, enqueue accepts nothing more, so shutdown drains a queue
    // that cannot grow.
    base::MutexLock l(&mu_);
    if (closed_) return;
    closed_ = true;
  }
  // On this connection's own I/O thread, waiting for a posted handler would block the thread that
  // has to run it. From other threads the context must be running, or the wait below does not end.
  if (IoThreads::CurrentContext() == &ioc_) return shutdown();
  std::promise<void> done;
  asio::post(ioc_, [self = shared_from_this(), &done] {
    self->shutdown();
    done.set_value();
  });
  done.get_future().wait();
}

// Queues one submission, or answers done on the calling thread with the refusal. Bytes and entry
// are added under one lock, so both queues keep the same order. The count must equal the number of
// commands that append writes, or later replies go to the wrong entries.
template <typename Append>
void Connection::enqueue(uint32_t count, bool asking, const Append& append, Done done,
                         std::shared_ptr<Joined> join) {
  static constexpr std::string_view kAsking[] = {"ASKING"};
  std::optional<base::Error> refused;
  bool post = false;
  {
    base::MutexLock l(&mu_);
    if (closed_) {
      refused = Unavailable("store closed");
    } else if (queued_.size() + inflightCount_.load(std::memory_order_relaxed) >=
               options_.MaxPending) {
      refused = Unavailable("too many pending operations");
    } else {
      const size_t before = queuedBytes_.size();
      if (asking) AppendCommand(queuedBytes_, kAsking);
      append(queuedBytes_);
      // A single submission over the limit still passes when the queue was empty. Otherwise the
      // append is undone, ASKING included, so that no bytes stay without an entry.
      if (queuedBytes_.size() > kMaxQueuedBytes && before > 0) {
        queuedBytes_.resize(before);
        refused = Unavailable("too many pending operations");
      } else {
        Entry& e = queued_.emplace_back();
        e.Skip = asking ? 1 : 0;
        // The ASKING has a reply of its own: 2 commands behind one make Remaining 3 and Skip 1.
        e.Remaining = count + e.Skip;
        e.Bytes = queuedBytes_.size() - before;
        // Taken under the lock with the same timeout for each entry, so deadlines follow the queue
        // order; onTimer and dropExpiredLocked stop at the first one not yet due.
        e.Deadline = Clock::now() + options_.CommandTimeout;
        e.OnDone = std::move(done);
        if (join) pendingJoin_ = std::move(join);
        // Only the submission that sets the flag posts a flush; later ones ride along until
        // startWrite takes the queue.
        post = !flushPosted_;
        flushPosted_ = true;
      }
    }
  }
  if (refused) {
    if (metrics_) metrics_->Failed(refused->Code());
    done(base::Fail(std::move(*refused)));
    return;
  }
  if (post) asio::post(ioc_, [self = shared_from_this()] { self->onFlush(); });
}

void Connection::Submit(std::span<const Command> commands, Done done, bool asking) {
  enqueue(
      static_cast<uint32_t>(commands.size()), asking,
      [commands](std::string& out) {
        for (Command c : commands) AppendCommand(out, c);
      },
      std::move(done));
}

// The parts are already in wire format and are copied as they stand; count is the number of
// commands in them, not of parts.
void Connection::SubmitFormatted(std::span<const std::string_view> parts, uint32_t count, Done done,
                                 bool asking) {
  enqueue(
      count, asking,
      [parts](std::string& out) {
        for (std::string_view p : parts) out.append(p);
      },
      std::move(done));
}

// Sends the commands, or joins an identical submission not yet answered. A joiner takes no entry
// of its own, so it shares the first caller's deadline and outcome: of three equal calls made
// before the answer, one goes out and its outcome runs three callbacks.
void Connection::SubmitJoinable(std::span<const Command> commands, Done done) {
  std::string bytes;
  for (Command c : commands) AppendCommand(bytes, c);
  {
    base::MutexLock l(&mu_);
    if (pendingJoin_ && pendingJoin_->Bytes == bytes && !closed_ &&
        pendingJoin_->Dones.size() < options_.MaxPending) {
      pendingJoin_->Dones.push_back(std::move(done));
      if (metrics_) metrics_->SharedWait();
      return;
    }
  }
  auto joined = std::make_shared<Joined>();
  joined->Bytes = bytes;
  joined->Dones.push_back(std::move(done));
  // Closes the group to later callers, then answers every caller in it.
  Done all = [this, joined](Outcome o) {
    {
      base::MutexLock l(&mu_);
      // A newer group may have taken this one's place and must stay open.
      if (pendingJoin_ == joined) pendingJoin_.reset();
    }
    // No lock is needed: the group can no longer be found through pendingJoin_, so Dones does not
    // change.
    for (Done& d : joined->Dones) d(o);
  };
  const std::string_view part = joined->Bytes;
  enqueue(
      static_cast<uint32_t>(commands.size()), false, [part](std::string& out) { out.append(part); },
      std::move(all), joined);
}

// Queued work is not forgotten when this does not write: a running write ends in onWrite, which
// starts the next, and a backoff ends in onBackoffEnd, which looks at the queue.
void Connection::onFlush() {
  switch (state_) {
    case State::kReady:
      if (!link_->Writing) startWrite();
      break;
    case State::kDown:
      startConnect();
      break;
    default:  // sent once connected; failed when connecting fails
      break;
  }
  armTimer();
}

std::string Connection::where() const {
  return options_.Host + ":" + std::to_string(options_.Port);
}

void Connection::startConnect() {
  state_ = State::kConnecting;
  phase_ = Phase::kResolve;
  // connectTimer_ serves both the connect limit and the backoff. A handler with an outdated
  // generation does nothing, even if it was already due when the timer was cancelled.
  const uint64_t generation = ++connectGeneration_;
  // One limit covers resolving, connecting, the TLS handshake and the setup replies together.
  connectTimer_.expires_after(options_.ConnectTimeout);
  connectTimer_.async_wait([this, self = shared_from_this(), generation](const ErrorCode& ec) {
    if (!ec) onConnectTimeout(generation);
  });
  auto link = std::make_shared<Link>(ioc_, tls_.get());
  link_ = link;
  resolver_.async_resolve(
      options_.Host, std::to_string(options_.Port), tcp::resolver::numeric_service,
      [this, self = shared_from_this(), link](const ErrorCode& ec,
                                              const tcp::resolver::results_type& results) {
        if (link != link_) return;
        if (ec) {
          failLink(Unavailable("resolve " + options_.Host + ": " + Cause(ec)));
          return;
        }
        phase_ = Phase::kConnect;
        asio::async_connect(link->Socket(), results,
                            [this, self, link](const ErrorCode& ec, const tcp::endpoint&) {
                              if (link != link_) return;
                              if (ec) {
                                failLink(Unavailable("connect to " + where() + ": " + Cause(ec)));
                                return;
                              }
                              onConnected(link);
                            });
      });
}

void Connection::onConnected(const std::shared_ptr<Link>& link) {
  ErrorCode ignored;
  // Without this, Nagle's algorithm could hold back a small command while earlier data is
  // unacknowledged.
  link->Socket().set_option(tcp::no_delay(true), ignored);
  if (!link->Secure) {
    startSetup(link);
    return;
  }
  phase_ = Phase::kHandshake;
  const std::string& name =
      options_.Tls.ServerName.empty() ? options_.Host : options_.Tls.ServerName;
  ErrorCode notAddress;
  asio::ip::make_address(name, notAddress);
  // Server name indication carries host names only, so it is left out when the name parses as an
  // IP address.
  if (notAddress) SSL_set_tlsext_host_name(link->Secure->native_handle(), name.c_str());
  if (options_.Tls.Verify) {
    link->Secure->set_verify_mode(ssl::verify_peer);
    link->Secure->set_verify_callback(ssl::host_name_verification(name));
  } else {
    link->Secure->set_verify_mode(ssl::verify_none);
  }
  link->Secure->async_handshake(
      ssl::stream_base::client, [this, self = shared_from_this(), link](const ErrorCode& ec) {
        if (link != link_) return;
        if (ec) {
          failLink(Unavailable("tls handshake with " + where() + ": " + Cause(ec)));
          return;
        }
        startSetup(link);
      });
}

// AUTH and SELECT (or a PING, when neither shows that the server accepts
// us), then CLIENT SETNAME, go out before anything queued; their replies are
// checked in order.
void Connection::startSetup(const std::shared_ptr<Link>& link) {
  phase_ = Phase::kSetup;
  // Each command below adds exactly one step, since setupReply pairs replies with steps by
  // position. A password, database 2 and a client name give three: AUTH, SELECT, CLIENT SETNAME.
  setupSteps_.clear();
  setupDone_ = 0;
  std::string& out = link->WriteBuf;
  out.clear();
  if (options_.Password) {
    if (options_.User) {
      const std::string_view auth[] = {"AUTH", *options_.User, *options_.Password};
      AppendCommand(out, auth);
    } else {
      const std::string_view auth[] = {"AUTH", *options_.Password};
      AppendCommand(out, auth);
    }
    setupSteps_.emplace_back("authentication failed");
  }
  if (options_.Db != 0) {
    const std::string db = std::to_string(options_.Db);
    const std::string_view select[] = {"SELECT", db};
    AppendCommand(out, select);
    setupSteps_.push_back("select database " + db);
  }
  if (setupSteps_.empty()) {
    const std::string_view ping[] = {"PING"};
    AppendCommand(out, ping);
    setupSteps_.emplace_back("ping");
  }
  if (!options_.ClientName.empty()) {
    const std::string_view name[] = {"CLIENT", "SETNAME", options_.ClientName};
    AppendCommand(out, name);
    setupSteps_.emplace_back(kNameStep);
  }
  // Keeps setupReply from starting a write of the queue while this one still uses WriteBuf.
  link->Writing = true;
  link->Write(
      [this, self = shared_from_this(), link](const ErrorCode& ec, size_t) { onWrite(link, ec); });
  startRead(link);
}

void Connection::onConnectTimeout(uint64_t generation) {
  if (generation != connectGeneration_ || state_ != State::kConnecting) return;
  switch (phase_) {
    case Phase::kResolve:
    case Phase::kConnect:
      failLink(Unavailable("connect to " + where() + ": connection timed out"));
      break;
    case Phase::kHandshake:
      failLink(Unavailable("tls handshake with " + where() + ": timed out"));
      break;
    case Phase::kSetup:
      failLink(Unavailable("command timed out"));
      break;
  }
}

void Connection::onBackoffEnd(uint64_t generation) {
  if (generation != connectGeneration_ || state_ != State::kBackoff) return;
  state_ = State::kDown;
  bool work;
  {
    base::MutexLock l(&mu_);
    work = !queued_.empty();
  }
  if (work) startConnect();
}

// Call only when ready and with no write running, because it refills the link's WriteBuf.
void Connection::startWrite() {
  Link& link = *link_;
  if (awaiting_) {
    // The server has enough to do: what queues meanwhile goes out in one
    // write once the last write's replies are in (onRead).
    held_ = true;
    // flushPosted_ stays set, so submissions made meanwhile post nothing and rely on held_.
    return;
  }
  std::vector<Entry> expired;  // empty: no allocation, unlike a deque
  const Clock::time_point now = Clock::now();
  size_t commands = 0;
  {
    base::MutexLock l(&mu_);
    // Cleared under the same lock that takes the queue, so a submission arriving afterwards posts
    // its own flush.
    flushPosted_ = false;
    dropExpiredLocked(now, expired);
    if (!queued_.empty()) {
      link.WriteBuf.clear();
      link.WriteBuf.swap(queuedBytes_);
      inflightCount_.fetch_add(queued_.size(), std::memory_order_relaxed);
      sentEntries_ += queued_.size();
      for (Entry& e : queued_) {
        e.Sent = now;
        commands += e.Remaining;
        inflight_.push_back(std::move(e));
      }
      queued_.clear();
    }
  }
  if (metrics_) {
    metrics_->Sent(commands);
    metrics_->Failed(base::ErrorCode::kUnavailable, expired.size());
  }
  if (!expired.empty()) {
    const base::Error timedOut = Unavailable("command timed out");
    for (Entry& e : expired) e.OnDone(base::Fail(timedOut));
  }
  // A timeout callback may have closed the connection, in which case shutdown has already failed
  // the entries just moved to inflight_.
  if (link.WriteBuf.empty() || link_.get() != &link) return;
  // Marks the last entry of this write: with 5 answered and 3 now sent it is 8, and deliver clears
  // awaiting_ when its own count reaches 8.
  writeEnd_ = sentEntries_;
  awaiting_ = true;
  link.Writing = true;
  link.Write([this, self = shared_from_this(), l = link_](const ErrorCode& ec, size_t) {
    onWrite(l, ec);
  });
  armTimer();
}

void Connection::onWrite(const std::shared_ptr<Link>& link, const ErrorCode& ec) {
  if (link != link_) return;
  link->Writing = false;
  link->WriteBuf.clear();
  if (ec) {
    failLink(Unavailable(Cause(ec)));
    return;
  }
  // All replies may have come before this handler ran. onRead does not write while Writing is set,
  // so the queue is taken up here.
  if (state_ == State::kReady) startWrite();
}

void Connection::startRead(const std::shared_ptr<Link>& link) {
  link->ReadSome([this, self = shared_from_this(), link](const ErrorCode& ec, size_t n) {
    onRead(link, ec, n);
  });
}

void Connection::onRead(const std::shared_ptr<Link>& link, const ErrorCode& ec, size_t n) {
  if (link != link_) return;
  if (ec) {
    failLink(Unavailable(Cause(ec)));
    return;
  }
  redisReader* reader = link->Reader.get();
  if (redisReaderFeed(reader, link->ReadBuf.data(), n) != REDIS_OK) {
    failLink(Unavailable("protocol error: " + std::string(reader->errstr)));
    return;
  }
  for (;;) {
    void* r = nullptr;
    if (redisReaderGetReply(reader, &r) != REDIS_OK) {
      failLink(Unavailable("protocol error: " + std::string(reader->errstr)));
      return;
    }
    if (r == nullptr) break;
    if (!deliver(Reply(static_cast<redisReply*>(r)))) return;
  }
  if (held_ && !awaiting_ && !link->Writing) {
    held_ = false;
    startWrite();
  }
  // Counts bytes fed but not yet parsed; complete replies were taken out above, so many small ones
  // in one read do not add up to the limit.
  if (reader->len - reader->pos > kMaxReplyBytes) {
    failLink(Unavailable("reply too large"));
    return;
  }
  startRead(link);
}

// Hands one reply to the submission it belongs to; false when the
// connection failed meanwhile.
bool Connection::deliver(Reply reply) {
  if (state_ == State::kConnecting) return setupReply(reply);
  if (inflight_.empty()) {
    failLink(Unavailable("protocol error: unexpected reply"));
    return false;
  }
  Entry& e = inflight_.front();
  // Replies to ASKING are dropped, and so are those of an entry whose callback onTimer has taken,
  // but each still counts down Remaining.
  if (e.Skip > 0) {
    --e.Skip;
  } else if (e.OnDone) {
    e.Replies.Add(std::move(reply));
  }
  if (--e.Remaining > 0) return true;
  // Taken out of inflight_ before the callback runs, because the callback may close the connection
  // and so empty that queue.
  Entry answered = std::move(e);
  inflight_.pop_front();
  inflightCount_.fetch_sub(1, std::memory_order_relaxed);
  ++answeredEntries_;
  if (awaiting_ && answeredEntries_ == writeEnd_) awaiting_ = false;
  // The first abandoned_ entries were already answered with a timeout and stayed only to absorb
  // their replies.
  if (abandoned_ > 0) {
    --abandoned_;
    return true;
  }
  if (metrics_) count(answered);
  // The outcome is a view into answered.Replies, which ends with this call, so a callback must
  // copy what it keeps.
  answered.OnDone(Outcome(answered.Replies.View()));
  return true;
}

void Connection::count(Entry& answered) {
  metrics_->Answered(Clock::now() - answered.Sent);
  // The server's own refusals (a redirection is followed, not a failure).
  for (const Reply& r : answered.Replies.View()) {
    if (r->type != REDIS_REPLY_ERROR) continue;
    const ReplyKind kind = KindOf(*r);
    if (kind == ReplyKind::kMoved || kind == ReplyKind::kAsk) continue;
    metrics_->Failed(ServerError(*r).Code());
  }
}

bool Connection::setupReply(const Reply& reply) {
  const std::string& step = setupSteps_[setupDone_++];
  // A name the server refuses (an ACL without CLIENT) leaves the
  // connection unnamed, not unusable.
  if (reply->type == REDIS_REPLY_ERROR && step != kNameStep) {
    failLink(Unavailable(step + ": " + ReplyText(*reply)));
    return false;
  }
  if (setupDone_ < setupSteps_.size()) return true;
  state_ = State::kReady;
  if (metrics_ && wasReady_) metrics_->Reconnected();
  wasReady_ = true;
  failures_ = 0;
  ++connectGeneration_;  // the connect limit no longer applies
  connectTimer_.cancel();
  if (!link_->Writing) startWrite();
  return true;
}

// Closes the link and fails what was sent on it. Queued entries wait for a
// fresh connection, unless it was the connecting that failed: then they
// share its error and the next attempt waits for the backoff.
void Connection::failLink(const base::Error& error) {
  const State was = state_;
  if (link_) {
    ErrorCode ignored;
    // Closing ends the pending operations with an error; as link_ is reset, their handlers see a
    // different link and return.
    link_->Socket().close(ignored);
    link_.reset();
  }
  resolver_.cancel();
  std::deque<Entry> failed;
  failed.swap(inflight_);
  // Abandoned entries have lost their callback, so they must go before the loop that calls OnDone.
  failed.erase(failed.begin(), failed.begin() + static_cast<ptrdiff_t>(abandoned_));
  abandoned_ = 0;
  inflightCount_.store(0, std::memory_order_relaxed);
  sentEntries_ = answeredEntries_ = writeEnd_ = 0;
  awaiting_ = held_ = false;
  bool reconnect = false;
  const uint64_t generation = ++connectGeneration_;
  connectTimer_.cancel();
  if (was == State::kConnecting) {
    {
      base::MutexLock l(&mu_);
      for (Entry& e : queued_) failed.push_back(std::move(e));
      queued_.clear();
      pendingJoin_.reset();
      queuedBytes_.clear();
      flushPosted_ = false;
    }
    ++failures_;
    state_ = State::kBackoff;
    // Doubles from 10 ms: the fourth failure in a row waits 80 ms, and with maxDelay_ at 250 ms
    // the sixth waits 250 instead of 320. The cap of 16 bounds the shift.
    const auto delay = std::min<std::chrono::milliseconds>(
        maxDelay_, kFirstDelay * (1LL << std::min(failures_ - 1, 16)));
    connectTimer_.expires_after(delay);
    connectTimer_.async_wait([this, self = shared_from_this(), generation](const ErrorCode& ec) {
      if (!ec) onBackoffEnd(generation);
    });
  } else if (was != State::kClosed) {
    state_ = State::kDown;
    base::MutexLock l(&mu_);
    reconnect = !queued_.empty();
  }
  if (metrics_) metrics_->Failed(error.Code(), failed.size());
  // Runs once the state is settled, since a callback may submit or close; hence state_ is read
  // again below.
  for (Entry& e : failed) e.OnDone(base::Fail(error));
  if (reconnect && state_ == State::kDown) startConnect();
}

void Connection::armTimer() {
  if (timerArmed_ || state_ == State::kClosed) return;
  Clock::time_point next = Clock::time_point::max();
  if (abandoned_ < inflight_.size()) next = inflight_[abandoned_].Deadline;
  // Looks at the very front, abandoned or not, as its reply is still owed. With a command timeout
  // of 500 ms, the link may be dropped 2 s after that entry was sent.
  if (!inflight_.empty()) next = std::min(next, inflight_.front().Sent + stallLimit_);
  {
    base::MutexLock l(&mu_);
    if (!queued_.empty()) next = std::min(next, queued_.front().Deadline);
  }
  if (next == Clock::time_point::max()) return;
  timerArmed_ = true;
  timer_.expires_at(next);
  timer_.async_wait([this, self = shared_from_this()](const ErrorCode& ec) {
    timerArmed_ = false;
    if (!ec) onTimer();
  });
}

void Connection::onTimer() {
  const Clock::time_point now = Clock::now();
  const base::Error timedOut = Unavailable("command timed out");
  std::vector<Done> late;
  // A late entry stays in place, or its replies would be taken for the next entry's. With 3 in
  // flight and the first 2 late, abandoned_ becomes 2, and deliver swallows two entries before it
  // answers the third.
  while (abandoned_ < inflight_.size() && inflight_[abandoned_].Deadline <= now) {
    Entry& e = inflight_[abandoned_++];
    late.push_back(std::exchange(e.OnDone, nullptr));
    e.Replies.Clear();
  }
  std::vector<Entry> expired;
  {
    base::MutexLock l(&mu_);
    dropExpiredLocked(now, expired);
    // After the queue has expired, a flag still set would keep the next submission from posting a
    // flush.
    if (queued_.empty()) flushPosted_ = false;
  }
  const bool stalled =
      state_ == State::kReady && !inflight_.empty() && inflight_.front().Sent + stallLimit_ <= now;
  if (metrics_) metrics_->Failed(base::ErrorCode::kUnavailable, late.size() + expired.size());
  for (Done& d : late) d(base::Fail(timedOut));
  for (Entry& e : expired) e.OnDone(base::Fail(timedOut));
  if (stalled && state_ == State::kReady) failLink(Unavailable("server not answering"));
  armTimer();
}

// Needs mu_ held; the caller runs the callbacks in out after releasing it.
void Connection::dropExpiredLocked(Clock::time_point now, std::vector<Entry>& out) {
  size_t bytes = 0;
  while (!queued_.empty() && queued_.front().Deadline <= now) {
    // The expired entry may carry the open group, so no one may join it any longer; a later call
    // sends its own command.
    pendingJoin_.reset();
    bytes += queued_.front().Bytes;
    out.push_back(std::move(queued_.front()));
    queued_.pop_front();
  }
  // Entries and bytes share one order, so dropping entries of 40 and 60 bytes cuts exactly the
  // first 100.
  if (bytes > 0) queuedBytes_.erase(0, bytes);
}

void Connection::shutdown() {
  const base::Error closed = Unavailable("store closed");
  // Set first, so that failLink neither backs off nor reconnects.
  state_ = State::kClosed;
  failLink(closed);  // fails what was sent; queued ones just below
  ++connectGeneration_;
  connectTimer_.cancel();
  timer_.cancel();
  std::deque<Entry> queued;
  {
    base::MutexLock l(&mu_);
    queued.swap(queued_);
    pendingJoin_.reset();
    queuedBytes_.clear();
  }
  for (Entry& e : queued) e.OnDone(base::Fail(closed));
}

}  // namespace veltra::storage::redis::internal
