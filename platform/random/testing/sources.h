// Random sources for tests: scripted bytes, a repeated pattern, or failure.
// Each counts its fills and fails with one error value, so that a test can
// check that the very error reached the caller (base::Error::SameAs / Is).
// All are safe for concurrent use.
#ifndef VELTRA_PLATFORM_RANDOM_TESTING_SOURCES_H_
#define VELTRA_PLATFORM_RANDOM_TESTING_SOURCES_H_

#include <cstdint>
#include <deque>
#include <span>
#include <string>
#include <vector>

#include "veltra/base/error.h"
#include "veltra/base/mutex.h"
#include "veltra/platform/random/random.h"

namespace veltra::platform::random::testing {

// Hands out `script` in order across fills; a fill that asks for more bytes
// than are left fails with Failure() and takes none.
class ScriptedSource final : public Source {
 public:
  explicit ScriptedSource(std::vector<uint8_t> script,
                          std::string failureText = "scripted source exhausted");

  base::Status Fill(std::span<uint8_t> out) override;

  // The number of Fill calls so far, failed ones included.
  int Fills() const;
  const base::Error& Failure() const { return failure_; }

 private:
  const base::Error failure_;
  mutable base::Mutex mu_;
  std::deque<uint8_t> script_ VELTRA_GUARDED_BY(mu_);
  int fills_ VELTRA_GUARDED_BY(mu_) = 0;
};

// Each fill writes `pattern` from its first byte, cycled to the length asked
// for. After `fills` successful fills (no limit when negative) every fill
// fails with Failure(). An empty pattern fails every fill.
class RepeatingSource final : public Source {
 public:
  explicit RepeatingSource(std::vector<uint8_t> pattern, int fills = -1,
                           std::string failureText = "repeating source exhausted");

  base::Status Fill(std::span<uint8_t> out) override;

  int Fills() const;
  const base::Error& Failure() const { return failure_; }

 private:
  const std::vector<uint8_t> pattern_;
  const base::Error failure_;
  mutable base::Mutex mu_;
  int left_ VELTRA_GUARDED_BY(mu_);
  int fills_ VELTRA_GUARDED_BY(mu_) = 0;
};

// Fails every fill with Failure().
class FailingSource final : public Source {
 public:
  explicit FailingSource(std::string failureText = "entropy exhausted");

  base::Status Fill(std::span<uint8_t> out) override;

  int Fills() const;
  const base::Error& Failure() const { return failure_; }

 private:
  const base::Error failure_;
  mutable base::Mutex mu_;
  int fills_ VELTRA_GUARDED_BY(mu_) = 0;
};

}  // namespace veltra::platform::random::testing

#endif  // VELTRA_PLATFORM_RANDOM_TESTING_SOURCES_H_
