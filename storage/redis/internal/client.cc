/*
 * Spreads submissions over a fixed set of connections and sets up the TLS context they share.
 * Submit picks a connection from a per-thread number and goes through SubmitTo, which hands the
 * commands over as they are or, while an AskingScope lives on the thread, behind an ASKING whose
 * reply is cut off again. After a failed TLS set-up there are no connections, and Submit answers
 * with the stored error.
 */
#include "veltra/storage/redis/internal/client.h"

#include <atomic>
#include <string>
#include <utility>

namespace veltra::storage::redis::internal {
namespace {

namespace ssl = boost::asio::ssl;

// A small number per thread, fixed for the thread's life.
size_t ThreadOrdinal() {
  // Numbers are given in order of first use and never returned. Submit takes them modulo the
  // connection count, so with 4 connections the threads numbered 1 and 5 share one.
  static std::atomic<size_t> next{0};
  thread_local const size_t kMine = next.fetch_add(1, std::memory_order_relaxed);
  return kMine;
}

base::Status LoadTls(ssl::context& ctx, const TlsOptions& o) {
  auto fail = [](std::string what, const boost::system::error_code& ec) {
    return base::Fail(base::ErrorCode::kInvalidArgument,
                      "invalid redis options: " + what + ": " + ec.message());
  };
  boost::system::error_code ec;
  ctx.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                      ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1,
                  ec);
  if (o.CaFile.empty()) {
    ctx.set_default_verify_paths(ec);
    if (ec) return fail("cannot load the default trust store", ec);
  } else if (ctx.load_verify_file(o.CaFile, ec); ec) {
    return fail("cannot load the tls CA file " + o.CaFile, ec);
  }
  if (o.CertFile.empty() != o.KeyFile.empty()) {
    return base::Fail(base::ErrorCode::kInvalidArgument,
                      "invalid redis options: tls certificate and key go together");
  }
  if (!o.CertFile.empty()) {
    if (ctx.use_certificate_chain_file(o.CertFile, ec); ec) {
      return fail("cannot load the tls certificate " + o.CertFile, ec);
    }
    if (ctx.use_private_key_file(o.KeyFile, ssl::context::pem, ec); ec) {
      return fail("cannot load the tls key " + o.KeyFile, ec);
    }
  }
  return base::Ok();
}

thread_local bool tAsking = false;

}  // namespace

AskingScope::AskingScope() { tAsking = true; }
AskingScope::~AskingScope() { tAsking = false; }

Client::Client(const Options& options) : options_(options) {
  if (options_.Tls.Enable) {
    tls_.emplace(ssl::context::tls_client);
    if (auto st = LoadTls(*tls_, options_.Tls); !st) {
      setupError_ = st.error();
      return;
    }
  }
  connections_.reserve(options_.Connections);
  for (size_t i = 0; i < options_.Connections; ++i) {
    connections_.push_back(std::make_unique<Connection>(options_, tls_ ? &*tls_ : nullptr));
  }
}

void Client::Submit(std::span<const Command> commands, Done done) {
  // This check also keeps the modulo below from dividing by zero.
  if (connections_.empty()) {
    done(base::Fail(setupError_ ? *setupError_ : Unavailable("no connection")));
    return;
  }
  SubmitTo(ThreadOrdinal() % connections_.size(), commands, std::move(done));
}

void Client::SubmitTo(size_t index, std::span<const Command> commands, Done done) {
  if (tAsking) {
    submitAsking(index, commands, std::move(done));
    return;
  }
  connections_[index]->Submit(commands, std::move(done));
}

void Client::submitAsking(size_t index, std::span<const Command> commands, Done done) {
  static constexpr std::string_view kAsking[] = {"ASKING"};
  std::vector<Command> all;
  all.reserve(commands.size() + 1);
  all.push_back(Command(kAsking));
  all.insert(all.end(), commands.begin(), commands.end());
  // Submit encodes the commands before it returns, so the local list need not outlive the call.
  connections_[index]->Submit(all, [done = std::move(done)](Outcome o) mutable {
    // A failed outcome carries no replies, so there is nothing to cut.
    if (!o) {
      done(std::move(o));
      return;
    }
    // Two commands come back as three replies; without the first, the caller sees the two it asked
    // for.
    done(Outcome(o->subspan(1)));
  });
}

}  // namespace veltra::storage::redis::internal
