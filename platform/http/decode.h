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

#include "veltra/platform/httptext/httptext.h"

namespace veltra::platform::http {

// Percent decoding, query escaping and cookie lookup, shared with the core's
// request adapter (documented in platform/httptext/httptext.h).
using httptext::AppendQueryEscaped;
using httptext::AppendUnescaped;
using httptext::FindCookie;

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
