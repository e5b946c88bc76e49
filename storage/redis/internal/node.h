// One Redis server as the stores see it, and what they send through.
//
// A `Node` is a server's fixed set of connections, one on each of a set of
// I/O threads (its own, or one that the nodes of a cluster share), sharing
// the options and the TLS context. A `Sender` is where a
// store's operations go: to one node (`NodeSender`), or routed by key over
// the masters of a cluster, redirections followed (cluster.cc). The store's
// commands and the reading of their replies are written once, over a
// `Sender`; the single-node and the cluster store differ only in it.
#ifndef VELTRA_STORAGE_REDIS_INTERNAL_NODE_H_
#define VELTRA_STORAGE_REDIS_INTERNAL_NODE_H_

#include <boost/asio/ssl/context.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "veltra/base/error.h"
#include "veltra/storage/redis/internal/connection.h"
#include "veltra/storage/redis/internal/io_threads.h"
#include "veltra/storage/redis/internal/reply.h"
#include "veltra/storage/redis/redis.h"

namespace veltra::storage::redis::internal {

// How a submission goes to a node.
struct Via {
  // The connection of the calling thread (one thread always uses the same
  // one, so that its submissions are executed in order).
  static constexpr size_t kCallingThread = static_cast<size_t>(-1);
  // Else its index, modulo the count, or a value of Node::CallingThread.
  size_t Connection = kCallingThread;
  // Behind an ASKING (see Connection::Submit).
  bool Asking = false;
};

class Node {
 public:
  // Loads the TLS files when TLS is on; a file that cannot be used leaves
  // the node without connections and `SetupError` set. The node has
  // `options.Connections` I/O threads of its own, one per connection.
  explicit Node(const Options& options);
  // The same with one connection on each of `threads`, which the node
  // shares with others (null: threads of its own, as above). What an I/O
  // thread submits goes to the node's connection on that thread; what other
  // threads submit, to the one on thread `home` (modulo the count): so the
  // commands that callers outside send to this node share one pipeline, and
  // the nodes sharing the threads spread their answers over them by their
  // homes.
  Node(const Options& options, std::shared_ptr<IoThreads> threads, size_t home);
  // Closes the connections (see Connection::Close). Must not run on one of
  // the node's I/O threads while another is shared with a node closing at
  // the same time, nor, for I/O threads of the node's own, on one of them.
  ~Node();

  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  // "invalid redis options: <what>" when the TLS set-up failed.
  const std::optional<base::Error>& SetupError() const { return setupError_; }
  // The I/O threads of the node's connections (null when the set-up
  // failed), for another node to share.
  const std::shared_ptr<IoThreads>& Threads() const { return threads_; }

  // Queues `commands` on the connection `via` names and calls `done` once
  // with their replies, a redirection being a reply like any other (see
  // KindOf), or with the failure; see Connection::Submit.
  void Submit(std::span<const Command> commands, Done done, Via via = {});
  // The same for commands already formatted; see
  // Connection::SubmitFormatted.
  void SubmitFormatted(std::span<const std::string_view> parts, uint32_t count, Done done,
                       Via via = {});
  // What kCallingThread stands for on this thread: a submission made later
  // on another thread's behalf (a redirection followed on an I/O thread)
  // passes it to stay on the connection the caller would use. On an I/O
  // thread it names the thread's own connection (its index in its set).
  static size_t CallingThread();

  // As Connection::SubmitJoinable, on the calling thread's connection.
  void SubmitJoinable(std::span<const Command> commands, Done done);
  size_t size() const { return connections_.size(); }

 private:
  // The connection `via` names, or null when there is none.
  Connection* pick(Via via, Done& done);

  const Options options_;
  std::shared_ptr<boost::asio::ssl::context> tls_;
  std::optional<base::Error> setupError_;
  // Declared first: ends after the connections, once their last handlers ran.
  std::shared_ptr<IoThreads> threads_;
  std::vector<std::shared_ptr<Connection>> connections_;
  // The connection of callers outside the I/O threads, or kNoHome: by the
  // calling thread.
  static constexpr size_t kNoHome = static_cast<size_t>(-1);
  size_t home_ = kNoHome;
};

// The commands of one write of a batch: [First, First + Count) of the
// batch's commands, all for the slot of `Key`.
struct Unit {
  std::string_view Key;
  size_t First = 0;
  size_t Count = 0;
};

// The replies of each write of a batch (or each one's failure), by unit.
using BatchDone = std::move_only_function<void(std::span<Outcome> perUnit)>;

class Sender {
 public:
  virtual ~Sender() = default;

  // Sends `commands`, all for the slot of `key` (any key for a command
  // without one), to go out together in order on the calling thread's
  // connection; `done` gets their replies, as Node::Submit. On a cluster the
  // replies are those of the node that last answered: a redirection is
  // followed, not handed on.
  virtual void Send(std::string_view key, std::span<const Command> commands, Done done) = 0;

  // Sends a batch: `commands` holds the commands of every unit; each unit
  // is answered with its own replies (or failure). A single node gets the
  // batch in one submission; a cluster sends each master its units
  // together, all masters at once, and follows the redirections of each
  // unit on its own.
  virtual void SendBatch(std::span<const Command> commands, std::span<const Unit> units,
                         BatchDone done) = 0;
};

// Sends everything to one node.
class NodeSender final : public Sender {
 public:
  explicit NodeSender(std::shared_ptr<Node> node) : node_(std::move(node)) {}

  void Send(std::string_view key, std::span<const Command> commands, Done done) override;
  void SendBatch(std::span<const Command> commands, std::span<const Unit> units,
                 BatchDone done) override;
  Node& Server() const { return *node_; }

 private:
  const std::shared_ptr<Node> node_;
};

}  // namespace veltra::storage::redis::internal

#endif  // VELTRA_STORAGE_REDIS_INTERNAL_NODE_H_
