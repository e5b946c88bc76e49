/*
 * Byte sources whose output and failures a test sets in advance, so that what a caller draws is
 * repeatable. Each fill takes the source's lock and raises the count before it decides between
 * bytes and failure.
 */
#include "veltra/platform/random/testing/sources.h"

#include <utility>

namespace veltra::platform::random::testing {

ScriptedSource::ScriptedSource(std::vector<uint8_t> script, std::string failureText)
    : failure_(std::move(failureText)), script_(script.begin(), script.end()) {}

base::Status ScriptedSource::Fill(std::span<uint8_t> out) {
  base::MutexLock lock(&mu_);
  ++fills_;
  // Checked before a byte is popped: with 2 bytes left, a fill of 3 fails and a later fill of 2
  // still succeeds.
  if (out.size() > script_.size()) return base::Fail(failure_);
  for (uint8_t& b : out) {
    b = script_.front();
    script_.pop_front();
  }
  return base::Ok();
}

int ScriptedSource::Fills() const {
  base::MutexLock lock(&mu_);
  return fills_;
}

RepeatingSource::RepeatingSource(std::vector<uint8_t> pattern, int fills, std::string failureText)
    : pattern_(std::move(pattern)), failure_(std::move(failureText)), left_(fills) {}

base::Status RepeatingSource::Fill(std::span<uint8_t> out) {
  base::MutexLock lock(&mu_);
  ++fills_;
  if (left_ == 0 || pattern_.empty()) return base::Fail(failure_);
  // A negative count stays as it is and so never reaches the 0 that means exhausted.
  if (left_ > 0) --left_;
  // Pattern {1, 2} fills 5 bytes as 1, 2, 1, 2, 1.
  for (size_t i = 0; i < out.size(); ++i) out[i] = pattern_[i % pattern_.size()];
  return base::Ok();
}

int RepeatingSource::Fills() const {
  base::MutexLock lock(&mu_);
  return fills_;
}

FailingSource::FailingSource(std::string failureText) : failure_(std::move(failureText)) {}

base::Status FailingSource::Fill(std::span<uint8_t>) {
  base::MutexLock lock(&mu_);
  ++fills_;
  return base::Fail(failure_);
}

int FailingSource::Fills() const {
  base::MutexLock lock(&mu_);
  return fills_;
}

}  // namespace veltra::platform::random::testing
