#include "veltra/platform/random/random.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <pthread.h>

#include <atomic>
#include <bit>
#include <climits>
#include <cstring>
#include <mutex>
#include <string>

namespace veltra::platform::random {
namespace {

// RAND_bytes costs about the same for one byte as for a thousand, so each
// thread draws a block at a time and hands its bytes out in order:
//   - every byte comes from RAND_bytes, the same generator as before, and is
//     handed out once; a byte is overwritten with zero as soon as it is
//     handed out, so the block holds only bytes no caller has seen;
//   - a forked child discards the block it inherited (every byte of it) and
//     draws a fresh one, so parent and child never hand out the same bytes;
//     the child's RAND_bytes is reseeded by OpenSSL's own fork handling;
//   - a thread's block is wiped when the thread ends;
//   - requests of more than a quarter block go to RAND_bytes directly.
constexpr size_t kBlock = 1024;

// Bumped in every child a fork makes, before fork() returns there.
std::atomic<uint64_t> forkGeneration{0};

void OnForkChild() { forkGeneration.fetch_add(1, std::memory_order_relaxed); }

base::Status Draw(std::span<uint8_t> out) {
  // RAND_bytes takes an int length; fill in chunks for very large spans.
  while (!out.empty()) {
    size_t n = out.size() < size_t{INT_MAX} ? out.size() : size_t{INT_MAX};
    if (RAND_bytes(out.data(), static_cast<int>(n)) != 1) {
      char buf[256];
      ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
      return base::Fail(base::ErrorCode::kInternal, std::string("random source failed: ") + buf);
    }
    out = out.subspan(n);
  }
  return base::Ok();
}

struct Block {
  uint8_t Bytes[kBlock];
  size_t Next = kBlock;  // bytes[next, kBlock) are not handed out yet
  uint64_t Generation = 0;

  ~Block() { OPENSSL_cleanse(Bytes, sizeof Bytes); }

  // Makes `n` unused bytes available, drawing a new block when fewer are
  // left or when the block was inherited through a fork.
  base::Status Reserve(size_t n) {
    const uint64_t current = forkGeneration.load(std::memory_order_relaxed);
    if (Generation == current && kBlock - Next >= n) return base::Ok();
    OPENSSL_cleanse(Bytes, sizeof Bytes);
    Next = kBlock;
    if (base::Status st = Draw(Bytes); !st) return st;
    Next = 0;
    Generation = current;
    return base::Ok();
  }

  void Take(std::span<uint8_t> out) {
    std::memcpy(out.data(), Bytes + Next, out.size());
    OPENSSL_cleanse(Bytes + Next, out.size());
    Next += out.size();
  }
};

class OpenSslSource final : public Source {
 public:
  OpenSslSource() {
    static std::once_flag registered;
    std::call_once(registered, [] { pthread_atfork(nullptr, nullptr, OnForkChild); });
  }

  base::Status Fill(std::span<uint8_t> out) override {
    if (out.empty()) return base::Ok();
    if (out.size() > kBlock / 4) return Draw(out);
    thread_local Block block;
    if (base::Status st = block.Reserve(out.size()); !st) return st;
    block.Take(out);
    return base::Ok();
  }
};

}  // namespace

base::Result<uint32_t> Source::Uniform(uint32_t bound) {
  // One byte per draw can serve bounds up to 256 only; no number lies below 0.
  if (bound == 0 || bound > 256) {
    throw base::Fault("random: Uniform bound " + std::to_string(bound) + " is outside [1, 256]");
  }
  if (bound == 1) return 0u;
  const uint32_t mask = std::bit_ceil(bound) - 1;
  for (;;) {
    uint8_t b;
    if (auto st = Fill(std::span<uint8_t>(&b, 1)); !st) return base::Fail(st.error());
    uint32_t v = b & mask;
    if (v < bound) return v;
  }
}

std::shared_ptr<Source> SystemSource() {
  static const std::shared_ptr<Source> kSource = std::make_shared<OpenSslSource>();
  return kSource;
}

}  // namespace veltra::platform::random
