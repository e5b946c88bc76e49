// In-process soak of the Manager over the in-memory store with a short
// Timeout on the real clock: several threads log in, check, read login ids,
// log out and kick out, as the HTTP soak does, while the main thread sweeps
// the store every second and prints one CSV line per second:
//
//   seconds,held_entries,rss_kb,logins,ops
//
// After the load stops it waits for every token to expire, sweeps, and
// prints what is left: the account sessions (which never expire), at most
// one per login id of the pool. This shows that the store shrinks back as
// tokens and account mappings expire, which the demo service (Timeout 7200,
// no settings) cannot show within a soak.
//
//   hardening_soak [--seconds N] [--timeout S] [--threads T] [--ids N]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "veltra/core/config/config.h"
#include "veltra/core/manager/manager.h"
#include "veltra/platform/env/env.h"
#include "veltra/storage/memory/internal/memory.h"

namespace {

long RssKb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

struct Options {
  int Seconds = 60;
  int64_t Timeout = 2;
  int Threads = 4;
  int Ids = 1000;
};

bool Parse(int argc, char** argv, Options& o) {
  for (int i = 1; i + 1 < argc; i += 2) {
    const long v = std::strtol(argv[i + 1], nullptr, 10);
    if (v <= 0) return false;
    if (std::strcmp(argv[i], "--seconds") == 0) {
      o.Seconds = static_cast<int>(v);
    } else if (std::strcmp(argv[i], "--timeout") == 0) {
      o.Timeout = v;
    } else if (std::strcmp(argv[i], "--threads") == 0) {
      o.Threads = static_cast<int>(v);
    } else if (std::strcmp(argv[i], "--ids") == 0) {
      o.Ids = static_cast<int>(v);
    } else {
      return false;
    }
  }
  return argc % 2 == 1;
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  if (!Parse(argc, argv, opt)) {
    std::fprintf(stderr, "usage: %s [--seconds N] [--timeout S] [--threads T] [--ids N]\n",
                 argv[0]);
    return 2;
  }
  namespace manager = veltra::core::manager;
  const veltra::platform::env::Env& env = veltra::platform::env::Env::Default();
  auto store = std::make_shared<veltra::storage::memory::internal::Storage>(env);
  auto config = veltra::core::config::DefaultConfig();
  config->Timeout = opt.Timeout;
  auto mgr = manager::NewManager(store, config, env);

  std::atomic<bool> stop{false};
  std::atomic<uint64_t> logins{0}, ops{0}, failures{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < opt.Threads; ++t) {
    workers.emplace_back([&, t] {
      std::mt19937 rng(static_cast<unsigned>(t) * 7919u + 1);
      std::vector<std::string> ring(256);
      size_t next = 0;
      auto id = [&] { return "soak-" + std::to_string(rng() % static_cast<unsigned>(opt.Ids)); };
      auto pick = [&]() -> const std::string& { return ring[rng() % ring.size()]; };
      for (uint64_t i = 0; !stop.load(std::memory_order_relaxed); ++i) {
        switch (i % 20) {
          case 0:
          case 7:
          case 13: {
            auto token = mgr->Login(id());
            if (!token) {
              failures.fetch_add(1);
              break;
            }
            ring[next++ % ring.size()] = std::move(*token);
            logins.fetch_add(1, std::memory_order_relaxed);
            break;
          }
          case 3:
          case 10:
          case 16:
            mgr->GetLoginID(pick()).IgnoreError();
            break;
          case 5:
          case 15:
            mgr->LogoutByToken(pick()).IgnoreError();
            break;
          case 9:
          case 18:
            if (!mgr->Kickout(id())) failures.fetch_add(1);
            break;
          default:
            (void)mgr->IsLogin(pick());
        }
        ops.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }

  std::printf("seconds,held_entries,rss_kb,logins,ops\n");
  size_t peak = 0;
  const auto start = std::chrono::steady_clock::now();
  for (int s = 1; s <= opt.Seconds; ++s) {
    std::this_thread::sleep_until(start + std::chrono::seconds(s));
    store->Sweep();
    const size_t held = store->HeldCount();
    peak = std::max(peak, held);
    std::printf("%d,%zu,%ld,%llu,%llu\n", s, held, RssKb(),
                static_cast<unsigned long long>(logins.load()),
                static_cast<unsigned long long>(ops.load()));
    std::fflush(stdout);
  }
  stop = true;
  for (std::thread& w : workers) w.join();
  mgr->WaitIdle();
  const size_t atStop = store->HeldCount();

  // Every token and account mapping expires within Timeout + 1 s.
  std::this_thread::sleep_for(std::chrono::seconds(opt.Timeout + 2));
  store->Sweep();
  const size_t after = store->HeldCount();
  auto sessions = store->Keys("veltra:session:*");
  const size_t sessionCount = sessions ? sessions->size() : 0;
  std::printf(
      "summary: logins=%llu ops=%llu failures=%llu peak_held=%zu held_at_stop=%zu "
      "held_after_expiry=%zu sessions=%zu rss_kb=%ld\n",
      static_cast<unsigned long long>(logins.load()), static_cast<unsigned long long>(ops.load()),
      static_cast<unsigned long long>(failures.load()), peak, atStop, after, sessionCount, RssKb());
  // What stays is exactly the sessions, bounded by the id pool.
  const bool ok =
      failures.load() == 0 && after == sessionCount && sessionCount <= static_cast<size_t>(opt.Ids);
  if (!ok) std::printf("summary: the store did not shrink back to the sessions\n");
  return ok ? 0 : 1;
}
