#include "veltra/platform/random/random.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <bit>
#include <climits>
#include <string>

namespace veltra::platform::random {
namespace {

class OpenSslSource final : public Source {
 public:
  base::Status Fill(std::span<uint8_t> out) override {
    // RAND_bytes takes an int length; fill in chunks for very large spans.
    while (!out.empty()) {
      size_t n = out.size() < size_t{INT_MAX} ? out.size() : size_t{INT_MAX};
      if (RAND_bytes(out.data(), static_cast<int>(n)) != 1) {
        char buf[256];
        ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
        return base::Fail(std::string("random source failed: ") + buf);
      }
      out = out.subspan(n);
    }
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
  static const std::shared_ptr<Source> source = std::make_shared<OpenSslSource>();
  return source;
}

}  // namespace veltra::platform::random
