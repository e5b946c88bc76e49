// The Redis store's connections: a fixed set, each with its I/O thread,
// sharing the options and the TLS context.
#ifndef VELTRA_STORAGE_REDIS_INTERNAL_CLIENT_H_
#define VELTRA_STORAGE_REDIS_INTERNAL_CLIENT_H_

#include <boost/asio/ssl/context.hpp>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "veltra/base/error.h"
#include "veltra/storage/redis/internal/connection.h"
#include "veltra/storage/redis/internal/reply.h"
#include "veltra/storage/redis/redis.h"

namespace veltra::storage::redis::internal {

// While one lives on a thread, every submission of that thread goes out
// behind an ASKING (whose reply is not handed on): the one retry a cluster
// node's ASK redirection asks for.
class AskingScope {
 public:
  AskingScope();
  ~AskingScope();
  AskingScope(const AskingScope&) = delete;
  AskingScope& operator=(const AskingScope&) = delete;
};

class Client {
 public:
  // Loads the TLS files when TLS is on; a file that cannot be used leaves
  // the client without connections and `SetupError` set.
  explicit Client(const Options& options);

  // "invalid redis options: <what>" when the TLS set-up failed.
  const std::optional<base::Error>& SetupError() const { return setupError_; }

  // Submits on the connection of the calling thread (one thread always
  // uses the same one), see Connection::Submit.
  void Submit(std::span<const Command> commands, Done done);
  // Submits on connection `index` (< size()).
  void SubmitTo(size_t index, std::span<const Command> commands, Done done);
  size_t size() const { return connections_.size(); }

 private:
  void submitAsking(size_t index, std::span<const Command> commands, Done done);

  const Options options_;
  std::optional<boost::asio::ssl::context> tls_;
  std::optional<base::Error> setupError_;
  std::vector<std::unique_ptr<Connection>> connections_;
};

}  // namespace veltra::storage::redis::internal

#endif  // VELTRA_STORAGE_REDIS_INTERNAL_CLIENT_H_
