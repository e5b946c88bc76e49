/*
 * Turns the raw text of a request into views of names and values. A text that needs no decoding is
 * returned as a view of the input; other texts are decoded into a storage string the caller owns,
 * so both must outlive the pairs. ParseQuery and ParseMultipart reserve storage up front, because
 * a reallocation would leave views already handed out dangling. SegmentEquals needs no storage,
 * but reads the two characters after a '%' unchecked, so its text has to pass an escape check
 * first.
 */
#include "veltra/platform/http/decode.h"

#include <array>
#include <cstdint>

namespace veltra::platform::http {
namespace {

using httptext::HexValue;

// Maps ASCII capitals by arithmetic, so the result does not depend on the locale and bytes from
// 0x80 up pass through unchanged.
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool IsSpace(char c) { return c == ' ' || c == '\t'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Decodes `raw` for a query component. Texts without escapes or '+' are
// returned as they are; others are decoded into `storage`, whose capacity
// the caller reserved so that earlier views stay valid. Returns false for a
// malformed escape.
bool DecodeComponent(std::string_view raw, std::string& storage, std::string_view& out) {
  if (raw.find('%') == std::string_view::npos && raw.find('+') == std::string_view::npos) {
    out = raw;
    return true;
  }
  size_t start = storage.size();
  if (!AppendUnescaped(raw, /*plus_is_space=*/true, storage)) {
    // Cuts off whatever was decoded before the bad escape; shrinking does not move the buffer, so
    // earlier views hold.
    storage.resize(start);
    return false;
  }
  out = std::string_view(storage).substr(start);
  return true;
}

const std::string_view kCrlf = "\r\n";

// Parses "form-data; name=\"a\"; filename=\"b\"" into the disposition type
// and the two parameters the form needs. Quoted values may hold
// backslash-escaped characters; those are decoded into `storage`.
struct Disposition {
  std::string_view Type;
  std::string_view Name;
  bool HasName = false;
  bool HasFilename = false;
};

bool ParseDisposition(std::string_view v, std::string& storage, Disposition& d) {
  size_t semi = v.find(';');
  d.Type = Trim(v.substr(0, semi));
  if (semi == std::string_view::npos) return true;
  v.remove_prefix(semi + 1);
  for (;;) {
    v = Trim(v);
    if (v.empty()) return true;
    if (v.front() == ';') {
      v.remove_prefix(1);
      continue;
    }
    size_t eq = v.find('=');
    if (eq == std::string_view::npos) return false;
    std::string_view attr = Trim(v.substr(0, eq));
    v.remove_prefix(eq + 1);
    v = Trim(v);
    std::string_view value;
    if (!v.empty() && v.front() == '"') {
      size_t i = 1;
      bool escaped = false;
      // A backslash steps over the character after it, so an escaped quote does not end the value:
      // for "a\"b" the loop stops at i = 5 and the raw value is the four characters a\"b. A
      // backslash at the very end pushes i past the size, which counts as unterminated.
      for (; i < v.size() && v[i] != '"'; ++i) {
        if (v[i] == '\\') {
          escaped = true;
          ++i;
        }
      }
      if (i >= v.size()) return false;  // unterminated quoted string
      value = v.substr(1, i - 1);
      v.remove_prefix(i + 1);
      if (escaped) {
        size_t start = storage.size();
        for (size_t j = 0; j < value.size(); ++j) {
          if (value[j] == '\\' && j + 1 < value.size()) ++j;
          storage.push_back(value[j]);
        }
        value = std::string_view(storage).substr(start);
      }
    } else {
      size_t end = v.find(';');
      value = Trim(v.substr(0, end));
      v.remove_prefix(end == std::string_view::npos ? v.size() : end);
    }
    if (EqualsIgnoreCase(attr, "name")) {
      d.Name = value;
      d.HasName = true;
    } else if (EqualsIgnoreCase(attr, "filename") || EqualsIgnoreCase(attr, "filename*")) {
      // The value is not kept: its mere presence, even as filename="", marks the part as a file,
      // which ParseMultipart leaves out.
      d.HasFilename = true;
    }
  }
}

}  // namespace

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

bool ValidEscapes(std::string_view s) {
  // Resumes three characters on, past the digits just checked; "%4" fails because i + 2 reaches
  // the size.
  for (size_t i = s.find('%'); i != std::string_view::npos; i = s.find('%', i + 3)) {
    if (i + 2 >= s.size()) return false;
    if (HexValue(s[i + 1]) < 0 || HexValue(s[i + 2]) < 0) return false;
  }
  return true;
}

bool ValidPath(std::string_view path) {
  // unreserved, sub-delims, ':', '@' and the '/' between segments.
  static constexpr auto kAllowed = [] {
    // Starts out false throughout, so a byte not named below is refused; '%' is left out because
    // the loop handles escapes itself.
    std::array<bool, 256> t{};
    for (int c = 'a'; c <= 'z'; ++c) t[static_cast<size_t>(c)] = true;
    for (int c = 'A'; c <= 'Z'; ++c) t[static_cast<size_t>(c)] = true;
    for (int c = '0'; c <= '9'; ++c) t[static_cast<size_t>(c)] = true;
    for (char c : std::string_view("-._~!$&'()*+,;=:@/")) t[static_cast<unsigned char>(c)] = true;
    return t;
  }();
  for (size_t i = 0; i < path.size(); ++i) {
    const char c = path[i];
    if (c == '%') {
      if (i + 2 >= path.size() || HexValue(path[i + 1]) < 0 || HexValue(path[i + 2]) < 0) {
        return false;
      }
      i += 2;
    } else if (!kAllowed[static_cast<unsigned char>(c)]) {
      return false;
    }
  }
  return true;
}

bool SegmentEquals(std::string_view raw, std::string_view literal) {
  if (raw.find('%') == std::string_view::npos) return raw == literal;
  size_t j = 0;
  // i walks the raw text and j the literal, so an escape moves i by three and j by one. "a%2Fb"
  // matches "a/b": 2 * 16 + 15 = 47, which is '/'.
  for (size_t i = 0; i < raw.size(); ++i, ++j) {
    char c = raw[i];
    if (c == '%') {
      c = static_cast<char>(HexValue(raw[i + 1]) * 16 + HexValue(raw[i + 2]));
      i += 2;
    }
    if (j >= literal.size() || literal[j] != c) return false;
  }
  return j == literal.size();
}

void ParseQuery(std::string_view raw, std::vector<KeyValue>& out, std::string& storage,
                size_t maxPairs) {
  storage.clear();
  storage.reserve(raw.size());  // decoding never lengthens a text
  // Counts accepted pairs, so skipped ones do not use up maxPairs. "a=1&&b=%zz&c" gives two: a
  // with "1", and c with an empty value.
  for (size_t pairs = 0; !raw.empty() && pairs < maxPairs;) {
    size_t amp = raw.find('&');
    std::string_view pair = raw.substr(0, amp);
    raw.remove_prefix(amp == std::string_view::npos ? raw.size() : amp + 1);
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    std::string_view key = pair.substr(0, eq);
    std::string_view value =
        eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    // Taken before the key is decoded, so that a bad value also removes the text of its key.
    size_t mark = storage.size();
    KeyValue kv;
    if (!DecodeComponent(key, storage, kv.Key) || !DecodeComponent(value, storage, kv.Value)) {
      storage.resize(mark);
      continue;
    }
    out.push_back(kv);
    ++pairs;
  }
}

std::string_view MediaType(std::string_view contentType) {
  return Trim(contentType.substr(0, contentType.find(';')));
}

std::string_view ContentTypeParam(std::string_view contentType, std::string_view name) {
  size_t semi = contentType.find(';');
  if (semi == std::string_view::npos) return {};
  std::string_view rest = contentType.substr(semi + 1);
  while (!rest.empty()) {
    size_t eq = rest.find('=');
    size_t next = rest.find(';');
    if (eq == std::string_view::npos) return {};
    // In " a; b=1" the ';' at 2 comes before the '=' at 5, so a is dropped; without this check the
    // name would be read as "a; b".
    if (next < eq) {  // a parameter without a value
      rest.remove_prefix(next + 1);
      continue;
    }
    std::string_view attr = Trim(rest.substr(0, eq));
    rest = Trim(rest.substr(eq + 1));
    std::string_view value;
    if (!rest.empty() && rest.front() == '"') {
      size_t close = rest.find('"', 1);
      if (close == std::string_view::npos) return {};
      value = rest.substr(1, close - 1);
      rest.remove_prefix(close + 1);
      // Searched again behind the closing quote, because the ';' found earlier may lie inside the
      // quoted value, as in charset="a;b".
      next = rest.find(';');
    } else {
      next = rest.find(';');
      value = Trim(rest.substr(0, next));
    }
    if (EqualsIgnoreCase(attr, name)) return value;
    rest = next == std::string_view::npos ? std::string_view() : rest.substr(next + 1);
  }
  return {};
}

bool ParseMultipart(std::string_view body, std::string_view boundary, std::vector<KeyValue>& out,
                    std::string& storage, size_t maxPairs) {
  storage.clear();
  storage.reserve(body.size());
  const size_t first = out.size();
  auto fail = [&] {
    // Removes the pairs this call added and keeps those already in out. They go before storage is
    // cleared, because their names may point into it.
    out.resize(first);
    storage.clear();
    return false;
  };
  if (boundary.empty()) return fail();

  // Each delimiter is "--" + boundary at the start of a line; the first one
  // opens the body or follows a preamble.
  std::string delimiter = "\r\n--";
  delimiter.append(boundary);
  // A view into delimiter without its line break, so delimiter must stay unchanged from here on.
  const std::string_view dashBoundary = std::string_view(delimiter).substr(2);
  size_t pos = 0;
  if (body.substr(0, dashBoundary.size()) != dashBoundary) {
    pos = body.find(delimiter);
    if (pos == std::string_view::npos) return fail();
    // Skips the line break so that pos is at the dashes in both cases: in "pre\r\n--b" the match
    // is at 3, pos becomes 5, and adding the 3 of "--b" gives 8, just behind the boundary.
    pos += 2;
  }
  pos += dashBoundary.size();

  for (;;) {
    // After a delimiter: "--" closes the body, otherwise a line break
    // (after optional padding) opens the next part.
    std::string_view rest = body.substr(pos);
    if (rest.substr(0, 2) == "--") return true;
    while (!rest.empty() && IsSpace(rest.front())) rest.remove_prefix(1);
    if (rest.substr(0, 2) != kCrlf) return fail();
    rest.remove_prefix(2);

    Disposition disposition;
    bool dispositionOk = false;
    for (;;) {
      size_t eol = rest.find(kCrlf);
      if (eol == std::string_view::npos) return fail();
      std::string_view line = rest.substr(0, eol);
      rest.remove_prefix(eol + 2);
      if (line.empty()) break;
      size_t colon = line.find(':');
      if (colon == std::string_view::npos) return fail();
      if (EqualsIgnoreCase(Trim(line.substr(0, colon)), "Content-Disposition")) {
        // A second Content-Disposition line replaces the first, along with its success flag.
        disposition = Disposition();
        dispositionOk = ParseDisposition(Trim(line.substr(colon + 1)), storage, disposition);
      }
    }

    // The part's content runs up to the line break before the next delimiter.
    size_t end = rest.find(delimiter);
    if (end == std::string_view::npos) return fail();
    std::string_view content = rest.substr(0, end);
    if (dispositionOk && EqualsIgnoreCase(disposition.Type, "form-data") && disposition.HasName &&
        !disposition.Name.empty() && !disposition.HasFilename) {
      // The content is an undecoded view of body, so body must outlive out.
      out.push_back({disposition.Name, content});
      if (out.size() - first >= maxPairs) return true;
    }
    // rest has been shortened from the front, so the pointer difference turns its position back
    // into an offset in body. The sum is just behind the boundary, where the loop starts.
    pos = static_cast<size_t>(rest.data() - body.data()) + end + delimiter.size();
  }
}

}  // namespace veltra::platform::http
