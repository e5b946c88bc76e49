// Decoding of the parts of a request that arrive URL-encoded: percent
// escapes, query strings and urlencoded forms, cookies, multipart forms and
// media types. Everything here works on views and never throws; malformed
// input gives no value instead of an error.
#ifndef VELTRA_PLATFORM_HTTP_DECODE_H_
#define VELTRA_PLATFORM_HTTP_DECODE_H_

#include <cstddef>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

namespace veltra::platform::http {

// One decoded name/value pair. The views point into the decoded input or
// into the storage string handed to the parser.
struct KeyValue {
  std::string_view Key;
  std::string_view Value;
};

// The number of query or form pairs a request's Context parses; later pairs
// are ignored.
inline constexpr size_t kMaxPairs = 1000;

// True when `a` and `b` are equal ignoring ASCII letter case.
bool EqualsIgnoreCase(std::string_view a, std::string_view b);

// True when every '%' in `s` starts an escape of two hex digits.
bool ValidEscapes(std::string_view s);

// True when `path` is made of the bytes a request path may hold as they
// are: letters, digits, "-._~!$&'()*+,;=:@/" and %XX escapes of two hex
// digits. Control bytes, spaces, bytes from 0x80 up and the rest of ASCII
// ("\"#<>?[\\]^`{|}" and DEL) must arrive escaped.
bool ValidPath(std::string_view path);

// Appends `in` with each %XX escape replaced by its byte, and '+' by a space
// when `plus_is_space`. Returns false at a malformed escape ('%' not followed
// by two hex digits); `out` then holds a partial result.
bool AppendUnescaped(std::string_view in, bool plusIsSpace, std::string& out);

// The decoded form of one path segment (escapes decoded, '+' kept) compared
// with `literal`, without allocating. `raw` must have valid escapes.
bool SegmentEquals(std::string_view raw, std::string_view literal);

// Parses a query string or an application/x-www-form-urlencoded body: pairs
// split at '&', name and value at the first '=', both decoded with '+' as a
// space. Empty pairs and pairs with a malformed escape are skipped. Appends
// the pairs to `out` in their order, at most `maxPairs` of them (the rest of
// `raw` is ignored). `storage` is cleared and holds decoded texts; it must
// outlive the views and not be touched until they are dropped.
void ParseQuery(std::string_view raw, std::vector<KeyValue>& out, std::string& storage,
                size_t maxPairs = std::numeric_limits<size_t>::max());

// Looks in one Cookie header value ("a=1; b=2") for the first well-formed
// cookie named `name` (a pair with '=' and a non-empty name; spaces around a
// pair are ignored). On success sets `value` to its raw value, one pair of
// surrounding double quotes removed, and returns true.
bool FindCookie(std::string_view header, std::string_view name, std::string_view& value);

// Appends `s` escaped as a query component: letters, digits and "-._~" as
// they are, a space as '+', every other byte as %XX.
void AppendQueryEscaped(std::string& out, std::string_view s);

// The media type of a Content-Type value, without parameters and spaces,
// e.g. "multipart/form-data" (letter case as sent).
std::string_view MediaType(std::string_view contentType);

// The value of parameter `name` (matched ignoring case) of a Content-Type
// value, surrounding quotes removed; empty when absent.
std::string_view ContentTypeParam(std::string_view contentType, std::string_view name);

// Parses a multipart/form-data body with `boundary`: each part whose
// Content-Disposition is form-data with a non-empty name and no file name
// gives one pair (name, part body). A body that is not well formed (no
// opening or closing delimiter, a part without a header end) gives no pairs
// at all and returns false. At most `maxPairs` pairs are given; parts after
// the one that gives the last of them are not looked at. `storage` as for
// ParseQuery.
bool ParseMultipart(std::string_view body, std::string_view boundary, std::vector<KeyValue>& out,
                    std::string& storage, size_t maxPairs = std::numeric_limits<size_t>::max());

}  // namespace veltra::platform::http

#endif  // VELTRA_PLATFORM_HTTP_DECODE_H_
