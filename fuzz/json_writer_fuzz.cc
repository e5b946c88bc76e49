// Any bytes written as a JSON string must give valid JSON that decodes to
// the input with each byte outside a valid UTF-8 sequence replaced by
// U+FFFD, and must never carry a raw <, >, &, U+2028, U+2029 or control
// byte. The same holds for keys and values written through Writer and
// EncodeSortedObject, whose keys come out in ascending byte order.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "veltra/fuzz/fuzz_check.h"
#include "veltra/platform/json/json.h"

namespace {

using veltra::platform::json::AppendString;
using veltra::platform::json::EncodeSortedObject;
using veltra::platform::json::Member;
using veltra::platform::json::Writer;

// Reference replacement, written from the definition of UTF-8 rather than
// from byte-range tables: collect the code point a lead byte announces,
// then refuse sequences that are truncated, overlong, a surrogate or above
// U+10FFFF. A refused lead byte becomes U+FFFD and decoding goes on at the
// very next byte.
std::string ReferenceReplace(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    const unsigned b = static_cast<unsigned char>(s[i]);
    int extra = -1;
    uint32_t cp = 0;
    if (b < 0x80) {
      extra = 0, cp = b;
    } else if ((b & 0xE0) == 0xC0) {
      extra = 1, cp = b & 0x1F;
    } else if ((b & 0xF0) == 0xE0) {
      extra = 2, cp = b & 0x0F;
    } else if ((b & 0xF8) == 0xF0) {
      extra = 3, cp = b & 0x07;
    }
    bool ok = extra >= 0 && i + static_cast<size_t>(extra) < s.size();
    for (int k = 1; ok && k <= extra; ++k) {
      const unsigned c = static_cast<unsigned char>(s[i + k]);
      ok = c >= 0x80 && c <= 0xBF;
      cp = cp << 6 | (c & 0x3F);
    }
    if (ok) {
      const uint32_t smallest = extra == 1 ? 0x80 : extra == 2 ? 0x800 : extra == 3 ? 0x10000 : 0;
      ok = cp >= smallest && (cp < 0xD800 || cp > 0xDFFF) && cp <= 0x10FFFF;
    }
    if (ok) {
      out.append(s.substr(i, extra + 1));
      i += extra + 1;
    } else {
      out.append("\xEF\xBF\xBD");
      ++i;
    }
  }
  return out;
}

// The bytes of written JSON text that must never appear raw.
void CheckNoRawSpecials(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    VELTRA_FUZZ_CHECK(c >= 0x20);
    VELTRA_FUZZ_CHECK(c != '<' && c != '>' && c != '&');
    if (c == 0xE2 && i + 2 < text.size()) {
      VELTRA_FUZZ_CHECK(
          !(text[i + 1] == '\x80' && (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')));
    }
  }
  // Everything written is valid UTF-8.
  VELTRA_FUZZ_CHECK(ReferenceReplace(text) == text);
}

void CheckString(std::string_view in) {
  std::string out = "x";  // appends after what is there
  AppendString(out, in);
  VELTRA_FUZZ_CHECK(out.front() == 'x');
  const std::string_view text = std::string_view(out).substr(1);
  CheckNoRawSpecials(text);
  const std::string expected = ReferenceReplace(in);
  nlohmann::json parsed = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!parsed.is_string() || parsed.get_ref<const std::string&>() != expected) {
    veltra::fuzz::Dump("input", in);
    veltra::fuzz::Dump("written", text);
    veltra::fuzz::Dump("expected", expected);
    VELTRA_FUZZ_CHECK(parsed.is_string() && parsed.get_ref<const std::string&>() == expected);
  }
}

// Splits the input at its NUL bytes into up to four texts and writes them as
// an object through Writer, and as a sorted flat object.
void CheckObjects(std::string_view in) {
  const std::vector<std::string_view> parts = veltra::fuzz::Pieces(in, 4);

  std::string out;
  Writer w(out);
  w.BeginObject();
  for (size_t i = 0; i < parts.size(); ++i) {
    w.Key(parts[i]);
    if (i % 2 == 0) {
      w.String(parts[i]);
    } else {
      w.BeginArray().Int(static_cast<int64_t>(parts[i].size()) * -7).String(parts[i]).EndArray();
    }
  }
  w.EndObject();
  CheckNoRawSpecials(out);
  nlohmann::json doc = nlohmann::json::parse(out, nullptr, false);
  VELTRA_FUZZ_CHECK(doc.is_object());
  VELTRA_FUZZ_CHECK(doc.size() <= parts.size());
  for (std::string_view p : parts) VELTRA_FUZZ_CHECK(doc.contains(ReferenceReplace(p)));

  // Keys that collide after replacement would merge: keep distinct ones.
  std::vector<std::string> replaced;
  std::vector<Member> members;
  for (std::string_view p : parts) {
    std::string r = ReferenceReplace(p);
    bool seen = false;
    for (const std::string& q : replaced) seen = seen || q == r;
    if (seen) continue;
    replaced.push_back(std::move(r));
    if (members.size() % 2 == 0) {
      members.emplace_back(p, p);
    } else {
      members.emplace_back(p, static_cast<int64_t>(p.size()));
    }
  }
  // Members come out ordered by the bytes of the keys as given (which
  // replacement may reorder), each with its value.
  std::vector<Member> given = members;
  std::sort(given.begin(), given.end(),
            [](const Member& a, const Member& b) { return a.first < b.first; });
  const std::string sorted = EncodeSortedObject(members);
  CheckNoRawSpecials(sorted);
  nlohmann::ordered_json obj = nlohmann::ordered_json::parse(sorted, nullptr, false);
  VELTRA_FUZZ_CHECK(obj.is_object());
  VELTRA_FUZZ_CHECK(obj.size() == given.size());
  size_t i = 0;
  for (auto it = obj.begin(); it != obj.end(); ++it, ++i) {
    VELTRA_FUZZ_CHECK(it.key() == ReferenceReplace(given[i].first));
    if (const auto* s = std::get_if<std::string_view>(&given[i].second)) {
      VELTRA_FUZZ_CHECK(it.value().is_string() &&
                        it.value().get<std::string>() == ReferenceReplace(*s));
    } else {
      VELTRA_FUZZ_CHECK(it.value().is_number_integer() &&
                        it.value().get<int64_t>() == std::get<int64_t>(given[i].second));
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  CheckString(in);
  CheckObjects(in);
  return 0;
}
