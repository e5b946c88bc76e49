// Property checks for the fuzz targets: a failed check prints what failed
// and aborts, which libFuzzer reports as a crash and saves the input.
#ifndef VELTRA_FUZZ_FUZZ_CHECK_H_
#define VELTRA_FUZZ_FUZZ_CHECK_H_

#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

namespace veltra::fuzz {

[[noreturn]] inline void CheckFailed(const char* file, int line, const char* what) {
  std::fprintf(stderr, "%s:%d: property violated: %s\n", file, line, what);
  std::abort();
}

// Prints `label` and `s` with non-printable bytes as \xNN (for the report
// that precedes a failed check).
inline void Dump(const char* label, std::string_view s) {
  std::fprintf(stderr, "%s (%zu bytes): \"", label, s.size());
  for (unsigned char c : s) {
    if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
      std::fputc(c, stderr);
    } else {
      std::fprintf(stderr, "\\x%02x", c);
    }
  }
  std::fputs("\"\n", stderr);
}

// Splits fuzz input into at most `max` pieces at NUL bytes.
inline std::vector<std::string_view> Pieces(std::string_view in, size_t max) {
  std::vector<std::string_view> out;
  while (out.size() + 1 < max) {
    const size_t nul = in.find('\0');
    if (nul == std::string_view::npos) break;
    out.push_back(in.substr(0, nul));
    in.remove_prefix(nul + 1);
  }
  out.push_back(in);
  return out;
}

}  // namespace veltra::fuzz

#define VELTRA_FUZZ_CHECK(cond)                                          \
  do {                                                                   \
    if (!(cond)) ::veltra::fuzz::CheckFailed(__FILE__, __LINE__, #cond); \
  } while (0)

#endif  // VELTRA_FUZZ_FUZZ_CHECK_H_
