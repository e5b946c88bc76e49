// One pipelined connection to a Redis server, served by one of the store's
// I/O threads (see redis.h for what callers see; io_threads.h).
//
// Any thread may `Submit`. A submission's commands are appended, formatted,
// to the connection's queue under a short lock; the I/O thread takes the
// whole queue in one write whenever no write is on the way and the last
// write's replies are all in, so the commands of concurrent callers go out
// together (the more so the busier the server). Replies are handed, in
// order, to the submissions they belong to. Each submission has a deadline
// (`CommandTimeout` from its submission): queued ones whose deadline passes
// are failed and never sent; sent ones are failed and their late replies
// dropped when they come. The connection is made on demand (TCP, TLS, then
// AUTH / SELECT / PING pipelined ahead of everything else), made again after
// a failure, and given up on (closed and made afresh) when nothing has been
// answered for four command timeouts.
#ifndef VELTRA_STORAGE_REDIS_INTERNAL_CONNECTION_H_
#define VELTRA_STORAGE_REDIS_INTERNAL_CONNECTION_H_

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "veltra/base/error.h"
#include "veltra/base/mutex.h"
#include "veltra/storage/redis/internal/reply.h"
#include "veltra/storage/redis/internal/store_metrics.h"
#include "veltra/storage/redis/redis.h"

namespace veltra::storage::redis::internal {

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // A connection whose work runs on `ioc`, the io_context of one I/O thread,
  // which must outlive it; connects on the first submission. `tls` is null
  // for plain TCP. Made with std::make_shared: the handlers it starts hold
  // it until they have run.
  Connection(const Options& options, std::shared_ptr<boost::asio::ssl::context> tls,
             boost::asio::io_context& ioc);
  ~Connection();

  // Fails what is not yet answered with "storage unavailable: store
  // closed", refuses every later submission the same way, and returns once
  // that is done. Must not run on another thread of the same I/O threads
  // while that thread waits for this one.
  void Close();

  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Queues `commands` to go out together, in order, and calls `done` once
  // with their replies or the failure. With `asking`, they go behind an
  // ASKING whose reply is not handed on (the one retry a cluster node's ASK
  // redirection asks for). Refusals (too many pending, store closed) call
  // `done` before returning.
  void Submit(std::span<const Command> commands, Done done, bool asking = false);
  // The same for `count` commands already in RESP, the concatenation of
  // `parts` (see AppendCommand): commands formatted once and sent again as
  // they are.
  void SubmitFormatted(std::span<const std::string_view> parts, uint32_t count, Done done,
                       bool asking = false);

  // As Submit, but while a submission of the same commands is still
  // unanswered (queued or sent), `done` shares its replies instead of
  // queuing another. For a command whose answer covers everything before it
  // on the connection, such as WAIT, and callers whose own commands on this
  // connection were answered before they submit: those were executed before
  // any command still unanswered here (replies come in order, and WAIT
  // holds back what follows it), so the shared one covers them too. The
  // callers share the replies: `done` must not take them over.
  void SubmitJoinable(std::span<const Command> commands, Done done);

  // True on the I/O thread of any connection.
  static bool OnIoThread();

 private:
  using Clock = std::chrono::steady_clock;
  using ErrorCode = boost::system::error_code;
  struct Link;
  // The callers sharing one joinable submission; its entry's OnDone closes
  // it and answers them all. `Dones` grows under mu_ while `pendingJoin_`
  // names it.
  struct Joined {
    std::string Bytes;
    std::vector<Done> Dones;
  };
  // One submission: queued (under mu_) or sent (I/O thread only).
  struct Entry {
    uint32_t Remaining = 0;  // replies still to come
    uint32_t Skip = 0;       // leading replies not handed on (an ASKING's)
    size_t Bytes = 0;        // its share of the queued bytes
    Clock::time_point Deadline;
    Clock::time_point Sent;
    Done OnDone;  // empty once answered: the replies still to come are dropped
    ReplyList Replies;
  };
  enum class State { kDown, kConnecting, kReady, kBackoff, kClosed };
  enum class Phase { kResolve, kConnect, kHandshake, kSetup };

  // Queues a submission of `count` commands that `append` formats; with
  // `join`, later joinable submissions may share it while it is queued.
  template <typename Append>
  void enqueue(uint32_t count, bool asking, const Append& append, Done done,
               std::shared_ptr<Joined> join = nullptr);

  // All below run on the I/O thread.
  void onFlush();
  void startConnect();
  void onConnected(const std::shared_ptr<Link>& link);
  void startSetup(const std::shared_ptr<Link>& link);
  void onConnectTimeout(uint64_t generation);
  void onBackoffEnd(uint64_t generation);
  void startWrite();
  void onWrite(const std::shared_ptr<Link>& link, const ErrorCode& ec);
  void startRead(const std::shared_ptr<Link>& link);
  void onRead(const std::shared_ptr<Link>& link, const ErrorCode& ec, size_t n);
  bool deliver(Reply reply);
  bool setupReply(const Reply& reply);
  // Counts the round trip of `answered` and the error replies it holds.
  void count(Entry& answered);
  void failLink(const base::Error& error);
  void armTimer();
  void onTimer();
  void shutdown();
  std::string where() const;
  // Moves the queued entries whose deadline has passed to `out`.
  void dropExpiredLocked(Clock::time_point now, std::vector<Entry>& out)
      VELTRA_EXCLUSIVE_LOCKS_REQUIRED(mu_);

  const Options options_;
  const std::shared_ptr<StoreMetrics> metrics_;  // null: nothing counted
  const std::shared_ptr<boost::asio::ssl::context> tls_;
  const Clock::duration stallLimit_;
  const std::chrono::milliseconds maxDelay_;

  boost::asio::io_context& ioc_;
  boost::asio::ip::tcp::resolver resolver_;
  boost::asio::steady_timer timer_;         // deadlines and the stall limit
  boost::asio::steady_timer connectTimer_;  // connect limit, then backoff

  // I/O thread only.
  State state_ = State::kDown;
  Phase phase_ = Phase::kResolve;
  std::shared_ptr<Link> link_;
  std::deque<Entry> inflight_;
  size_t abandoned_ = 0;  // leading entries of inflight_ already answered
  // Entries sent and answered since the link was made; the last write's
  // end among them, and whether its replies are still to come (the next
  // write waits for them).
  uint64_t sentEntries_ = 0;
  uint64_t answeredEntries_ = 0;
  uint64_t writeEnd_ = 0;
  bool awaiting_ = false;
  bool held_ = false;  // a write waits for the last one's replies
  std::vector<std::string> setupSteps_;
  size_t setupDone_ = 0;
  uint64_t connectGeneration_ = 0;
  int failures_ = 0;
  bool timerArmed_ = false;
  bool wasReady_ = false;  // a connection was ready before: the next one is a reconnection

  std::atomic<size_t> inflightCount_{0};

  base::Mutex mu_;
  std::string queuedBytes_ VELTRA_GUARDED_BY(mu_);
  std::deque<Entry> queued_ VELTRA_GUARDED_BY(mu_);
  bool flushPosted_ VELTRA_GUARDED_BY(mu_) = false;  // the I/O thread will look
  bool closed_ VELTRA_GUARDED_BY(mu_) = false;
  // The joinable submission not yet answered, if any.
  std::shared_ptr<Joined> pendingJoin_ VELTRA_GUARDED_BY(mu_);
};

}  // namespace veltra::storage::redis::internal

#endif  // VELTRA_STORAGE_REDIS_INTERNAL_CONNECTION_H_
