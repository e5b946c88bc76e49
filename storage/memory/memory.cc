#include "storage/memory/memory.h"

#include <limits>
#include <shared_mutex>
#include <utility>

#include "storage/memory/glob.h"

namespace veltra::storage::memory {
namespace {

constexpr int64_t kNanosPerSecond = 1'000'000'000;

std::unexpected<base::Error> NotFound(std::string_view key) {
  std::string text = "key not found: ";
  text.append(key);
  return base::Fail(std::move(text));
}

std::unexpected<base::Error> KeyExpired(std::string_view key) {
  std::string text = "key expired: ";
  text.append(key);
  return base::Fail(std::move(text));
}

}  // namespace

Storage::Storage(const platform::env::Env& env, std::chrono::nanoseconds sweep_interval)
    : clock_(env.clock), sweep_interval_(sweep_interval) {
  if (clock_ == nullptr) throw base::Fault("memory store: no clock");
  if (sweep_interval_.count() <= 0)
    throw base::Fault("memory store: sweep interval must be positive");
  sweeper_ = std::thread([this] { RunSweeper(); });
}

Storage::~Storage() {
  {
    std::lock_guard lock(sweeper_mu_);
    stopping_ = true;
  }
  sweeper_cv_.notify_one();
  sweeper_.join();
}

int64_t Storage::ExpirationAfter(Duration d) const {
  if (d.count() <= 0) return 0;
  // floor((now + d) / 1s), computed from the parts so that no sum overflows:
  // both whole-second parts are below 2^63 / 1e9 and the fractions add up
  // to less than two seconds.
  const int64_t now = clock_->NowNanos();
  const int64_t now_s = platform::clock::Clock::FloorDiv(now, kNanosPerSecond);
  const int64_t now_frac = now - now_s * kNanosPerSecond;
  const int64_t d_s = d.count() / kNanosPerSecond;
  const int64_t d_frac = d.count() % kNanosPerSecond;
  return now_s + d_s + (now_frac + d_frac >= kNanosPerSecond ? 1 : 0);
}

base::Status Storage::Clear() {
  std::unique_lock lock(mu_);
  data_.clear();
  return base::Ok();
}

base::Status Storage::Delete(std::string_view key) {
  decltype(data_)::node_type removed;  // freed after unlocking
  std::unique_lock lock(mu_);
  if (auto it = data_.find(key); it != data_.end()) removed = data_.extract(it);
  return base::Ok();
}

bool Storage::Exists(std::string_view key) {
  std::shared_lock lock(mu_);
  auto it = data_.find(key);
  return it != data_.end() && !Expired(it->second);
}

base::Status Storage::Expire(std::string_view key, Duration expiration) {
  const int64_t second = ExpirationAfter(expiration);
  std::unique_lock lock(mu_);
  auto it = data_.find(key);
  if (it == data_.end()) return NotFound(key);
  it->second.expiration = second;
  return base::Ok();
}

base::Result<Storage::Value> Storage::Get(std::string_view key) {
  std::shared_lock lock(mu_);
  auto it = data_.find(key);
  if (it == data_.end()) return NotFound(key);
  if (Expired(it->second)) return KeyExpired(key);
  return it->second.value;
}

base::Result<std::vector<std::string>> Storage::Keys(std::string_view pattern) {
  std::vector<std::string> keys;
  std::shared_lock lock(mu_);
  const int64_t now_s = clock_->NowSeconds();
  for (const auto& [key, item] : data_) {
    if (!ExpiredAt(item, now_s) && GlobMatch(pattern, key)) keys.push_back(key);
  }
  return keys;
}

base::Status Storage::Set(std::string_view key, Value value, Duration expiration) {
  // The replaced value is swapped into `item` and freed after the lock is
  // released (`item` outlives `lock`).
  Item item{std::move(value), ExpirationAfter(expiration)};
  std::unique_lock lock(mu_);
  auto [it, inserted] = data_.try_emplace(key);
  std::swap(it->second, item);
  return base::Ok();
}

base::Result<Storage::Duration> Storage::TTL(std::string_view key) {
  std::shared_lock lock(mu_);
  auto it = data_.find(key);
  if (it == data_.end()) return NotFound(key);
  const int64_t expiration = it->second.expiration;
  if (expiration == 0) return kNoExpiry;
  const int64_t now = clock_->NowNanos();
  const int64_t now_s = platform::clock::Clock::FloorDiv(now, kNanosPerSecond);
  if (expiration < now_s) return NotFound(key);
  // The entry disappears at the start of second expiration + 1.
  const int64_t left_s = expiration - now_s + 1;  // >= 1, no overflow
  if (left_s > std::numeric_limits<int64_t>::max() / kNanosPerSecond) return Duration::max();
  return Duration(left_s * kNanosPerSecond - (now - now_s * kNanosPerSecond));
}

base::Result<bool> Storage::SetIfExists(std::string_view key, Value value, Duration expiration) {
  Item item{std::move(value), ExpirationAfter(expiration)};
  std::unique_lock lock(mu_);
  auto it = data_.find(key);
  if (it == data_.end() || Expired(it->second)) return false;
  std::swap(it->second, item);  // the old value is freed after unlocking
  return true;
}

void Storage::Sweep() {
  std::unique_lock lock(mu_);
  const int64_t now_s = clock_->NowSeconds();
  absl::erase_if(data_, [now_s](const auto& entry) { return ExpiredAt(entry.second, now_s); });
}

size_t Storage::HeldCount() const {
  std::shared_lock lock(mu_);
  return data_.size();
}

void Storage::RunSweeper() {
  using SteadyClock = std::chrono::steady_clock;
  std::unique_lock lock(sweeper_mu_);
  auto next = SteadyClock::now() + sweep_interval_;
  for (;;) {
    if (sweeper_cv_.wait_until(lock, next, [this] { return stopping_; })) return;
    lock.unlock();
    Sweep();
    lock.lock();
    // Keep to the fixed grid of ticks; a pass that overran skips the ticks
    // it missed instead of running again at once.
    const auto now = SteadyClock::now();
    do {
      next += sweep_interval_;
    } while (next <= now);
  }
}

std::shared_ptr<core::adapter::Storage> NewStorage() {
  return NewStorage(platform::env::Env::Default());
}

std::shared_ptr<core::adapter::Storage> NewStorage(const platform::env::Env& env) {
  return std::make_shared<Storage>(env);
}

}  // namespace veltra::storage::memory
