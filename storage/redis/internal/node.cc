/*
 * Spreads submissions over a node's Redis connections, one on each I/O thread. The constructor
 * sets up TLS if asked, then the threads, then the connections; a TLS failure ends it early and
 * becomes the answer to later submissions. Each submission goes through `pick`, which either finds
 * the connection that takes over the callback or answers the callback itself. `NodeSender` builds
 * on this and cuts a batch's replies back into units.
 */
#include "veltra/storage/redis/internal/node.h"

#include <atomic>
#include <string>
#include <utility>

namespace veltra::storage::redis::internal {
namespace {

namespace ssl = boost::asio::ssl;

// Marks a CallingThread value of a thread that is no store I/O thread.
constexpr size_t kOutside = size_t{1} << (sizeof(size_t) * 8 - 2);

// A small number per thread, fixed for the thread's life.
size_t ThreadOrdinal() {
  static std::atomic<size_t> next{0};
  // Runs once per thread, on its first call. Relaxed order is enough, since the numbers need only
  // differ and guard no other data.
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
  // Unequal when exactly one of the two is set, which ends the set-up before either file is read.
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

}  // namespace

Node::Node(const Options& options) : Node(options, nullptr, kNoHome) {}

Node::Node(const Options& options, std::shared_ptr<IoThreads> threads, size_t home)
    : options_(options), home_(home) {
  if (options_.Tls.Enable) {
    tls_ = std::make_shared<ssl::context>(ssl::context::tls_client);
    // Returning here leaves `threads_` null and `connections_` empty, the state `pick` recognises.
    if (auto st = LoadTls(*tls_, options_.Tls); !st) {
      setupError_ = st.error();
      return;
    }
  }
  threads_ = threads ? std::move(threads) : std::make_shared<IoThreads>(options_.Connections);
  connections_.reserve(threads_->size());
  for (size_t i = 0; i < threads_->size(); ++i) {
    connections_.push_back(std::make_shared<Connection>(options_, tls_, threads_->At(i)));
  }
}

Node::~Node() {
  for (const auto& c : connections_) c->Close();
  connections_.clear();
}

size_t Node::CallingThread() {
  const size_t io = IoThreads::CurrentIndex();
  // The modulo keeps the ordinal below the marker bit, so `pick` can mask the bit off and get the
  // ordinal back.
  return io != IoThreads::kNone ? io : kOutside | (ThreadOrdinal() % kOutside);
}

// A null return means `done` has already been called with the failure, so the caller must not use
// it again.
Connection* Node::pick(Via via, Done& done) {
  if (connections_.empty()) {
    done(base::Fail(setupError_ ? *setupError_ : Unavailable("no connection")));
    return nullptr;
  }
  size_t index = via.Connection == Via::kCallingThread ? CallingThread() : via.Connection;
  // Tested on passed-in values too, as `via` may carry another thread's CallingThread result. With
  // 4 connections and no home, ordinal 6 goes to 6 % 4 = 2; with home 5, outside threads go to 5 %
  // 4 = 1.
  if ((index & kOutside) != 0) index = home_ != kNoHome ? home_ : index & ~kOutside;
  return connections_[index % connections_.size()].get();
}

void Node::Submit(std::span<const Command> commands, Done done, Via via) {
  if (Connection* c = pick(via, done)) c->Submit(commands, std::move(done), via.Asking);
}

void Node::SubmitFormatted(std::span<const std::string_view> parts, uint32_t count, Done done,
                           Via via) {
  if (Connection* c = pick(via, done))
    c->SubmitFormatted(parts, count, std::move(done), via.Asking);
}

void Node::SubmitJoinable(std::span<const Command> commands, Done done) {
  if (Connection* c = pick(Via{}, done)) c->SubmitJoinable(commands, std::move(done));
}

void NodeSender::Send(std::string_view, std::span<const Command> commands, Done done) {
  node_->Submit(commands, std::move(done));
}

void NodeSender::SendBatch(std::span<const Command> commands, std::span<const Unit> units,
                           BatchDone done) {
  // Copied because the caller's span may be gone when the replies arrive. The callback reads First
  // and Count but not the Key views, which may dangle by then.
  std::vector<Unit> spans(units.begin(), units.end());
  node_->Submit(commands, [spans = std::move(spans), done = std::move(done)](Outcome o) mutable {
    std::vector<Outcome> perUnit;
    perUnit.reserve(spans.size());
    for (const Unit& u : spans) {
      // Units {0, 2} and {2, 1} get replies 0 to 1 and reply 2, as views into the submission's
      // replies. On failure each unit gets the same error.
      perUnit.push_back(o ? Outcome(o->subspan(u.First, u.Count)) : Outcome(base::Fail(o.error())));
    }
    done(perUnit);
  });
}

}  // namespace veltra::storage::redis::internal

#if defined(__SANITIZE_THREAD__)
// OpenSSL is not built for ThreadSanitizer, which cannot see how it orders
// the certificate data its handshakes share between the connections of one
// TLS context (written under its own lock, read in another handshake), and
// reports a race inside libcrypto. Only that report is hidden, in every
// program that links the store.
extern "C" const char* __tsan_default_suppressions() { return "race:ASN1_STRING_cmp\n"; }
#endif
