// The Redis store's asynchronous forms, its limits, TLS and ACL users.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <future>
#include <thread>

#include "veltra/core/adapter/testing/forwarding_store.h"
#include "veltra/core/adapter/testing/storage_contract.h"
#include "veltra/storage/redis/redis.h"
#include "veltra/storage/redis/testing/redis_server.h"

namespace veltra::storage::redis {
namespace {

using core::adapter::Duration;
using core::adapter::Value;
using core::adapter::Write;
using testing::RedisServer;
using namespace std::chrono_literals;

// Calls `start` with a callback and waits for the value it is called with.
template <typename T, typename Start>
T Await(Start start) {
  // The promise lives in this frame and the callback holds it by reference, so the frame must stay
  // until get() returns. The callback must come exactly once: a second set_value would throw, and
  // without any call the test hangs.
  std::promise<T> p;
  auto f = p.get_future();
  start([&p](T v) { p.set_value(std::move(v)); });
  return f.get();
}

// The contract through the asynchronous forms wherever there is one.
class AsyncPath final : public core::adapter::testing::ForwardingStore {
 public:
  // The base is built first and takes a copy of `s`; only then is `s` moved into s_. Both hold the
  // same store.
  explicit AsyncPath(std::shared_ptr<redis::Storage> s) : ForwardingStore(s), s_(std::move(s)) {}

  base::Status Delete(std::string_view key) override {
    // Capturing by reference is enough here and in the overrides below, since Await doesn't return
    // before the store has answered, and the arguments outlive that.
    return Await<base::Status>([&](auto cb) { s_->DeleteAsync(key, std::move(cb)); });
  }
  bool Exists(std::string_view key) override {
    return Await<bool>([&](auto cb) { s_->ExistsAsync(key, std::move(cb)); });
  }
  base::Status Expire(std::string_view key, Duration d) override {
    return Await<base::Status>([&](auto cb) { s_->ExpireAsync(key, d, std::move(cb)); });
  }
  base::Result<Value> Get(std::string_view key) override {
    return Await<base::Result<Value>>([&](auto cb) { s_->GetAsync(key, std::move(cb)); });
  }
  base::Status Set(std::string_view key, Value value, Duration d) override {
    return Await<base::Status>([&](auto cb) { s_->SetAsync(key, value, d, std::move(cb)); });
  }
  std::vector<base::Status> Apply(std::span<Write> writes) override {
    return Await<std::vector<base::Status>>(
        [&](auto cb) { s_->ApplyAsync(writes, std::move(cb)); });
  }
  base::Result<std::optional<Value>> Lookup(std::string_view key) override {
    return Await<base::Result<std::optional<Value>>>(
        [&](auto cb) { s_->LookupAsync(key, std::move(cb)); });
  }
  // The rest have no asynchronous form and are passed through.

 private:
  // Kept under its concrete type, because the asynchronous forms are called on it directly.
  std::shared_ptr<redis::Storage> s_;
};

// One server serves the whole contract suite. A failed start is remembered as null, so it is
// reported once and not tried again by later tests.
RedisServer* SharedServer() {
  // Destroyed at exit, which stops the server and removes its directory.
  static const std::unique_ptr<RedisServer> kServer = [] {
    auto s = RedisServer::Start();
    if (!s) ADD_FAILURE() << s.error().Text();
    return s ? std::move(*s) : nullptr;
  }();
  return kServer.get();
}

// Each call empties the shared server first, so no contract test sees keys of the one before. Null
// means that there is no server, that it refused the flush or that the store didn't open.
std::shared_ptr<core::adapter::Storage> AsyncContractStore() {
  RedisServer* server = SharedServer();
  if (server == nullptr || !server->Run({"FLUSHALL"})) return nullptr;
  Options o;
  o.Port = server->Port();
  o.Scope = "*";
  auto store = Open(o);
  if (!store) ADD_FAILURE() << store.error().Text();
  return store ? std::make_shared<AsyncPath>(*store) : nullptr;
}

using core::adapter::testing::ContractStores;
using core::adapter::testing::StorageContract;
INSTANTIATE_TEST_SUITE_P(RedisAsync, StorageContract,
                         ContractStores("redis_async", AsyncContractStore));

// Folds value, error and non-text value into one string, so that a test can compare any outcome
// with a single EXPECT_EQ and a failure prints the reason.
std::string Text(const base::Result<Value>& v) {
  if (!v) return "error: " + v.error().Text();
  return v->IsText() ? *v->Text() : "non-text";
}

// Each test gets a server of its own, because these tests pause it, stop it or kill its
// connections, which would disturb others on a shared one.
class RedisAsyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = RedisServer::Start();
    ASSERT_TRUE(s) << s.error().Text();
    server_ = std::move(*s);
    options_.Port = server_->Port();
  }

  // Reads options_ at the moment of the call, so a test must change them before it. A failure is
  // recorded here and answered as null, which the caller has to check before using the store.
  std::shared_ptr<Storage> make() {
    auto s = Open(options_);
    EXPECT_TRUE(s) << s.error().Text();
    return s ? *s : nullptr;
  }

  std::unique_ptr<RedisServer> server_;
  Options options_;
};

TEST_F(RedisAsyncTest, AnswersOnTheIoThreadWhichRefusesSynchronousCalls) {
  auto store = make();
  ASSERT_NE(store, nullptr);
  ASSERT_TRUE(store->Set("k", "v", 0ns));
  struct Seen {
    std::thread::id Thread;
    std::string Value;
    std::string Nested;
  };
  // The callback's results are carried out in a struct and checked on the test's thread, after
  // Await has returned.
  const Seen seen = Await<Seen>([&](auto cb) {
    store->GetAsync("k", [&, cb = std::move(cb)](base::Result<Value> v) mutable {
      // This runs inside the callback. A synchronous call that waited here could block the thread
      // that has to deliver its answer, so the store must return an error at once.
      auto nested = store->Get("k");
      cb(Seen{std::this_thread::get_id(), Text(v), Text(nested)});
    });
  });
  EXPECT_NE(seen.Thread, std::this_thread::get_id());
  EXPECT_EQ(seen.Value, "v");
  EXPECT_EQ(seen.Nested, "error: storage unavailable: synchronous call on a redis i/o thread");
  // The refused call must leave the store usable: both the synchronous and the asynchronous ping
  // still succeed from this thread.
  EXPECT_TRUE(store->Ping());
  EXPECT_TRUE(Await<base::Status>([&](auto cb) { store->PingAsync(std::move(cb)); }));
}

// Operations from one thread are answered in the order they were made, also
// when none waits for the one before.
TEST_F(RedisAsyncTest, OneThreadsOperationsKeepTheirOrder) {
  // With a single connection the order would come from the socket alone. Four of them make the
  // store itself responsible for keeping one thread's operations in order.
  options_.Connections = 4;
  auto store = make();
  ASSERT_NE(store, nullptr);
  constexpr int kRounds = 2000;
  // Sized before the loop and never resized: each callback writes only its own element, so the
  // strings need no lock. The promise makes those writes visible to the waiting thread.
  std::vector<std::string> got(kRounds);
  std::promise<void> all;
  std::atomic<int> left{kRounds};
  for (int i = 0; i < kRounds; ++i) {
    store->SetAsync("k", Value(std::to_string(i)), 0ns, [](base::Status) {});
    // Round i must read exactly i. A Get that overtook its Set would see i - 1, and one that fell
    // behind the next Set would see i + 1.
    store->GetAsync("k", [&, i](base::Result<Value> v) {
      got[i] = Text(v);
      // fetch_sub returns the count before the subtraction, so only the last callback to finish
      // sees 1 and releases the waiting thread.
      if (left.fetch_sub(1) == 1) all.set_value();
    });
  }
  all.get_future().wait();
  for (int i = 0; i < kRounds; ++i) ASSERT_EQ(got[i], std::to_string(i));
}

TEST_F(RedisAsyncTest, RefusesBeyondThePendingLimitAndFailsPendingOnDestruction) {
  // Two reads fill the limit on the one connection, so the third operation is over it. The long
  // timeout keeps the two pending reads from failing by themselves before the store is destroyed.
  options_.Connections = 1;
  options_.MaxPending = 2;
  options_.CommandTimeout = 10s;
  auto store = make();
  ASSERT_NE(store, nullptr);
  server_->Pause();
  std::promise<std::string> first, second;
  store->GetAsync("a", [&](base::Result<Value> v) { first.set_value(Text(v)); });
  store->GetAsync("b", [&](base::Result<Value> v) { second.set_value(Text(v)); });
  // The optional tells "not called yet" from "called with an error". It needs no lock, as the
  // refusal runs the callback on this thread, inside SetAsync.
  std::optional<base::Status> third;
  store->SetAsync("c", "v", 0ns, [&](base::Status st) { third = st; });
  ASSERT_TRUE(third.has_value());  // refused before the call returned
  ASSERT_FALSE(*third);
  EXPECT_EQ(third->error().Text(), "storage unavailable: too many pending operations");
  // Drops the only reference, so the destructor runs now and has to answer both pending reads. The
  // promises they write to are still alive.
  store.reset();
  EXPECT_EQ(first.get_future().get(), "error: storage unavailable: store closed");
  EXPECT_EQ(second.get_future().get(), "error: storage unavailable: store closed");
  // Resumed only after both answers were read, so these can't have come from the server.
  server_->Resume();
}

TEST_F(RedisAsyncTest, ApplyAnswersEveryWriteAlsoWhenSomeCannotBeSent) {
  auto store = make();
  ASSERT_NE(store, nullptr);
  // The third write deletes a key that holds a list, not a string, which DEL removes just the
  // same.
  ASSERT_TRUE(server_->Run({"LPUSH", "list", "x"}));
  // The second write holds an int, which the store can't send. It stands in the middle so that a
  // result shifted by one place would show: the answers must be ok, error, ok, ok in the order of
  // the writes.
  const std::vector<Write> writes = {
      {.Op = Write::Kind::kSet, .Key = "a", .Payload = Value("1"), .Expiration = 100s},
      {.Op = Write::Kind::kSet, .Key = "b", .Payload = Value::Other(7), .Expiration = 0ns},
      {.Op = Write::Kind::kDelete, .Key = "list", .Payload = {}, .Expiration = {}},
      {.Op = Write::Kind::kSet, .Key = "c", .Payload = Value("3"), .Expiration = 0ns},
  };
  auto results =
      Await<std::vector<base::Status>>([&](auto cb) { store->ApplyAsync(writes, std::move(cb)); });
  ASSERT_EQ(results.size(), writes.size());
  EXPECT_TRUE(results[0]);
  ASSERT_FALSE(results[1]);
  EXPECT_EQ(results[1].error().Text(), "unsupported value kind: int");
  EXPECT_TRUE(results[2]);
  EXPECT_TRUE(results[3]);
  // Asked of the server directly, so the check doesn't depend on the store's own reads.
  EXPECT_EQ(*server_->Run({"GET", "a"}), "1");
  EXPECT_EQ(*server_->Run({"EXISTS", "b"}), "0");
  EXPECT_EQ(*server_->Run({"EXISTS", "list"}), "0");
  EXPECT_EQ(*server_->Run({"GET", "c"}), "3");

  // With the server gone, a synchronous batch of the two writes that can be sent has to report
  // each of them as unavailable.
  server_->Stop();
  std::vector<Write> down = {writes[0], writes[3]};
  for (const base::Status& st : store->Apply(down)) {
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Text().starts_with("storage unavailable: ")) << st.error().Text();
  }
}

// A server that refuses the plain index group (here: one without MULTI,
// as a server before Redis 7 refuses the group's PEXPIREAT NX and GT) still
// gets every index write of an asynchronous batch, by the script, and the
// batches after it use the script from the start.
TEST(RedisAsyncIndexTest, IndexWritesGoByTheScriptWhereThePlainGroupIsRefused) {
  // Renaming a command to the empty string disables it in Redis, so MULTI is answered as an
  // unknown command.
  auto server = RedisServer::Start({.ExtraConfig = {"rename-command MULTI \"\""}});
  ASSERT_TRUE(server) << server.error().Text();
  Options options;
  options.Port = (*server)->Port();
  auto store = Open(options);
  ASSERT_TRUE(store) << store.error().Text();
  // Two batches through the same store: the first finds out that the group is refused, the second
  // must already know it.
  for (const std::string_view member : {"a", "b"}) {
    SCOPED_TRACE(member);
    const std::vector<Write> writes = {
        {.Op = Write::Kind::kSet, .Key = "rec", .Payload = Value("r"), .Expiration = 100s},
        {.Op = Write::Kind::kIndexAdd,
         .Key = "veltra:tokens:1",
         .Payload = Value(std::string(member)),
         .Expiration = 100s},
    };
    const auto results = Await<std::vector<base::Status>>(
        [&](auto cb) { (*store)->ApplyAsync(writes, std::move(cb)); });
    ASSERT_EQ(results.size(), 2u);
    for (const base::Status& st : results) EXPECT_TRUE(st) << st.error().Text();
    EXPECT_NE(*(*server)->Run({"ZSCORE", "veltra:tokens:1", member}), "");
  }
  // PTTL answers -1 for a key without an expiry and -2 for a missing key, so a positive number
  // proves that the index exists and will expire.
  auto ttl = (*server)->Run({"PTTL", "veltra:tokens:1"});
  ASSERT_TRUE(ttl);
  EXPECT_GT(std::stoll(*ttl), 0);
  const std::string stats = *(*server)->Run({"INFO", "commandstats"});
  // The first batch's index write went again by the script; the second's
  // went by it at once.
  EXPECT_NE(stats.find("cmdstat_eval:calls=2,"), std::string::npos) << stats;
  // Without MULTI nothing is queued, so the first batch's plain ZADD runs at once. The script then
  // repeats it, and the second batch's script adds one: 1 + 1 + 1 = 3. The comma in the pattern
  // keeps 3 from matching 30.
  EXPECT_NE(stats.find("cmdstat_zadd:calls=3,"), std::string::npos) << stats;
}

// A connection the server closes is made afresh, with its SELECT, and the
// operations after it work.
TEST_F(RedisAsyncTest, KilledConnectionsAreMadeAfresh) {
  // A new connection starts in database 0. A database other than that makes a forgotten SELECT
  // visible after a reconnect.
  options_.Db = 2;
  options_.Connections = 1;
  auto store = make();
  ASSERT_NE(store, nullptr);
  ASSERT_TRUE(store->Set("k", "before", 0ns));
  for (int round = 0; round < 3; ++round) {
    ASSERT_TRUE(server_->Run({"CLIENT", "KILL", "TYPE", "normal"}));
    // The kill may race with the next command: at most that one fails.
    auto first = store->Set("k", "after " + std::to_string(round), 0ns);
    // The failed command may have met the closed connection. The second attempt must succeed, so
    // the store may lose one command per kill but not two.
    if (!first) {
      EXPECT_TRUE(first.error().Text().starts_with("storage unavailable: "))
          << first.error().Text();
      ASSERT_TRUE(store->Set("k", "after " + std::to_string(round), 0ns));
    }
    // The last argument is the database: the value must be in 2, and 0 must stay empty, or the new
    // connection wrote without its SELECT.
    EXPECT_EQ(*server_->Run({"GET", "k"}, 2), "after " + std::to_string(round));
    EXPECT_EQ(*server_->Run({"EXISTS", "k"}, 0), "0");
  }
}

// Makes the server's user "svc", allowed every command on veltra:* keys
// only, and answers options that log in as it.
Options KeyLimitedUser(const RedisServer& server, const std::string& password) {
  // In the ACL rules ">" adds a password, "~" a key pattern and "+@all" every command, so a later
  // NOPERM can only be about the key. EXPECT is used because ASSERT can't leave a function that
  // returns a value.
  EXPECT_TRUE(server.Run({"ACL", "SETUSER", "svc", "on", ">" + password, "~veltra:*", "+@all"}));
  Options o;
  o.Port = server.Port();
  o.User = "svc";
  o.Password = password;
  return o;
}

TEST(RedisAclTest, LogsInAsAnAclUser) {
  const std::string admin = testing::RandomPassword();
  auto server = RedisServer::Start({.Password = admin});
  ASSERT_TRUE(server) << server.error().Text();
  const std::string password = testing::RandomPassword();
  Options o = KeyLimitedUser(**server, password);
  auto s = NewStorage(o);
  ASSERT_TRUE(s) << s.error().Text();
  ASSERT_TRUE((*s)->Set("veltra:k", "v", 0ns));
  EXPECT_EQ(Text((*s)->Get("veltra:k")), "v");
  auto outside = (*s)->Set("other", "v", 0ns);
  ASSERT_FALSE(outside);
  EXPECT_TRUE(outside.error().Text().starts_with("redis error: NOPERM")) << outside.error().Text();

  struct Case {
    std::optional<std::string> User;
    std::string Password;
  };
  // A known user with a wrong password, an unknown user with a valid one, and no user at all. The
  // last logs in as the default user, whose password is `admin`, so svc's password fails there
  // too.
  for (const Case& c :
       {Case{"svc", "wrong-" + password}, Case{"nobody", password}, Case{std::nullopt, password}}) {
    o.User = c.User;
    o.Password = c.Password;
    auto bad = NewStorage(o);
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().Text().starts_with("storage unavailable: authentication failed: "))
        << bad.error().Text();
    // The error must not repeat the password. The first case's "wrong-" form contains it as well,
    // so this search covers all three.
    EXPECT_EQ(bad.error().Text().find(password), std::string::npos) << bad.error().Text();
  }
  o.User = "svc";
  o.Password.reset();
  EXPECT_EQ(NewStorage(o).error().Text(), "invalid redis options: user without password");
}

// Reads go as MGETs: the server's refusal of one fails the reads it held,
// and only those, in a short batch and in one long enough for the
// connection of long reads.
TEST(RedisAclTest, AReadTheServerRefusesFailsItsMultiGetAndNoOtherRead) {
  auto server = RedisServer::Start();
  ASSERT_TRUE(server) << server.error().Text();
  const std::string password = testing::RandomPassword();
  Options o = KeyLimitedUser(**server, password);
  auto s = Open(o);
  ASSERT_TRUE(s) << s.error().Text();
  Storage& store = **s;
  constexpr size_t kChunk = 128;  // the most keys of one MGET
  // 3 reads fit in one MGET. 3 * 128 + 5 = 389 reads need four, of 128, 128, 128 and 5 keys.
  for (const size_t reads : {size_t{3}, 3 * kChunk + 5}) {
    SCOPED_TRACE(reads);
    // For 3 reads the refused key is at 1, so all three fail. For 389 it is at 128 + 7 = 135, so
    // reads 128 to 255 fail while 0 to 127 and 256 to 388 must succeed.
    const size_t refusedAt = reads < kChunk ? 1 : kChunk + 7;  // in the second MGET
    std::vector<std::string> keys;
    for (size_t i = 0; i < reads; ++i) {
      keys.push_back(i == refusedAt ? "other:k" : "veltra:k" + std::to_string(i));
      // Only even positions are stored. The odd ones stay missing, to show that a missing key is a
      // successful read without a value, unlike a refused one.
      if (i != refusedAt && i % 2 == 0) {
        ASSERT_TRUE(store.Set(keys[i], "v" + keys[i], 60s));
      }
    }
    // Filled beforehand so that a read which reports success but never writes its target is
    // noticed. The vector keeps its size, since the writes point into it.
    std::vector<Value> got(reads, Value("stale"));
    std::vector<Write> writes;
    for (size_t i = 0; i < reads; ++i) {
      Write& read = writes.emplace_back();  // in place: GCC 12 warns of a temporary's Payload
      read.Op = Write::Kind::kGet;
      read.Key = keys[i];
      read.Into = &got[i];
    }
    const std::vector<base::Status> results = store.Apply(writes);
    ASSERT_EQ(results.size(), reads);
    const size_t chunk = refusedAt / kChunk;
    for (size_t i = 0; i < reads; ++i) {
      // Integer division gives the MGET a read belongs to: 135 / 128 = 1, the same as for every
      // read from 128 to 255.
      if (i / kChunk == chunk) {
        ASSERT_FALSE(results[i]) << i;
        EXPECT_TRUE(results[i].error().Text().starts_with("redis error: NOPERM"))
            << results[i].error().Text();
        continue;
      }
      ASSERT_TRUE(results[i]) << i << ": " << results[i].error().Text();
      if (i % 2 == 0) {
        ASSERT_TRUE(got[i].IsText()) << i;
        EXPECT_EQ(*got[i].Text(), "v" + keys[i]);
      } else {
        EXPECT_FALSE(got[i].HasValue()) << i;  // missing
      }
    }
  }
}

class RedisTlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "veltra-pki-XXXXXX").string();
    // mkdtemp replaces the X's in the string itself, so `tmpl` must be writable and holds the real
    // directory name afterwards.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    auto pki = testing::MakeTestPki(dir_);
    ASSERT_TRUE(pki) << pki.error().Text();
    pki_ = *pki;
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code form doesn't throw, so a failed cleanup can't fail the test. The server is a
    // local of the test body and is already destroyed by now.
    std::filesystem::remove_all(dir_, ec);
  }

  std::unique_ptr<RedisServer> start(bool authClients) {
    auto s = RedisServer::Start({.Tls = testing::ServerTls{.CertFile = pki_.ServerCert,
                                                           .KeyFile = pki_.ServerKey,
                                                           .CaFile = pki_.CaFile,
                                                           .AuthClients = authClients}});
    EXPECT_TRUE(s) << s.error().Text();
    return s ? std::move(*s) : nullptr;
  }

  // The client trusts the test CA but presents no certificate of its own; a test that needs one
  // adds it to the returned options.
  Options tlsTo(const RedisServer& s) const {
    Options o;
    o.Port = s.TlsPort();
    o.Tls.Enable = true;
    o.Tls.CaFile = pki_.CaFile;
    // Bounds against a hang only: a handshake, or a long value over TLS,
    // takes far longer than usual on a loaded machine under a sanitizer.
    o.ConnectTimeout = 10s;
    o.CommandTimeout = 10s;
    return o;
  }

  std::string dir_;
  testing::TestPki pki_;
};

TEST_F(RedisTlsTest, VerifiesTheServerAgainstTheCa) {
  auto server = start(false);
  ASSERT_NE(server, nullptr);
  const Options good = tlsTo(*server);
  auto s = NewStorage(good);
  ASSERT_TRUE(s) << s.error().Text();
  // A TLS record carries at most 16384 bytes, so 100000 bytes need at least seven of them, and the
  // store has to join them again on reading.
  ASSERT_TRUE((*s)->Set("k", std::string(100000, 'x'), 0ns));
  EXPECT_EQ(Text((*s)->Get("k")), std::string(100000, 'x'));
  // The server's certificate has to match the name localhost as well as the address used so far.
  Options byName = good;
  byName.Host = "localhost";
  EXPECT_TRUE(NewStorage(byName));

  struct Case {
    // A plain function pointer: the lambdas below capture nothing and get the certificate files as
    // an argument instead.
    void (*Change)(Options&, const testing::TestPki&);
    std::string Start;
  };
  // The first two cases fail while connecting, the other two on the options themselves. Only the
  // start of the text is compared, because the detail after it can vary.
  const std::string handshake =
      "storage unavailable: tls handshake with 127.0.0.1:" + std::to_string(good.Port) + ": ";
  const Case cases[] = {
      {[](Options& o, const testing::TestPki& p) { o.Tls.CaFile = p.OtherCaFile; }, handshake},
      {[](Options& o, const testing::TestPki&) { o.Tls.ServerName = "wrong.example"; }, handshake},
      {[](Options& o, const testing::TestPki&) { o.Tls.CaFile = "/nonexistent/ca.crt"; },
       "invalid redis options: cannot load the tls CA file /nonexistent/ca.crt: "},
      {[](Options& o, const testing::TestPki& p) { o.Tls.CertFile = p.ClientCert; },
       "invalid redis options: tls certificate and key go together"},
  };
  for (const Case& c : cases) {
    Options o = good;
    c.Change(o, pki_);
    auto bad = NewStorage(o);
    ASSERT_FALSE(bad) << c.Start;
    EXPECT_TRUE(bad.error().Text().starts_with(c.Start)) << bad.error().Text();
  }
  // Without verification the other CA's trust does not matter.
  Options unverified = good;
  unverified.Tls.CaFile = pki_.OtherCaFile;
  unverified.Tls.Verify = false;
  EXPECT_TRUE(NewStorage(unverified));
  // A plain connection to the TLS port gets no answer it can use.
  Options plain = good;
  plain.Tls = {};
  // The server may just wait for a TLS greeting that never comes, so the 10 seconds from tlsTo are
  // cut to keep this expected failure short.
  plain.ConnectTimeout = 300ms;
  EXPECT_FALSE(NewStorage(plain));
}

TEST_F(RedisTlsTest, PresentsAClientCertificateWhenAskedFor) {
  auto server = start(true);
  ASSERT_NE(server, nullptr);
  Options o = tlsTo(*server);
  auto without = NewStorage(o);
  ASSERT_FALSE(without);
  // Only the general prefix is checked. In TLS 1.3 a client can finish its handshake before the
  // server rejects the missing certificate, so the failure may show at either point.
  EXPECT_TRUE(without.error().Text().starts_with("storage unavailable: "))
      << without.error().Text();
  // Certificate and key are set together, as the options are refused with only one of them.
  // Nothing else changes, so the success below is due to the certificate.
  o.Tls.CertFile = pki_.ClientCert;
  o.Tls.KeyFile = pki_.ClientKey;
  auto with = NewStorage(o);
  ASSERT_TRUE(with) << with.error().Text();
  ASSERT_TRUE((*with)->Set("k", "v", 0ns));
  EXPECT_EQ(Text((*with)->Get("k")), "v");
}

}  // namespace
}  // namespace veltra::storage::redis
