// HTTP text rules shared by the HTTP engine (platform/http) and the
// framework-neutral request adapter of the core: tokens, query escaping,
// Cookie and Set-Cookie texts, answer header values. Standard library only.
#ifndef VELTRA_PLATFORM_HTTPTEXT_HTTPTEXT_H_
#define VELTRA_PLATFORM_HTTPTEXT_HTTPTEXT_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace veltra::platform::httptext {

// The value of the hex digit `c`, or -1 when it is none.
int HexValue(char c);

// True when `s` is a non-empty token: letters, digits and
// "!#$%&'*+-.^_`|~" (a header or cookie name).
bool IsToken(std::string_view s);

// Appends `in` with each %XX escape replaced by its byte, and '+' by a space
// when `plusIsSpace`. Returns false at a malformed escape ('%' not followed
// by two hex digits); `out` then holds a partial result.
bool AppendUnescaped(std::string_view in, bool plusIsSpace, std::string& out);

// Appends `s` escaped as a query component: letters, digits and "-._~" as
// they are, a space as '+', every other byte as %XX.
void AppendQueryEscaped(std::string& out, std::string_view s);

// Looks in one Cookie header value ("a=1; b=2") for the first well-formed
// cookie named `name` (a pair with '=' and a non-empty name; spaces around a
// pair are ignored). On success sets `value` to its raw value, one pair of
// surrounding double quotes removed, and returns true.
bool FindCookie(std::string_view header, std::string_view name, std::string_view& value);

// Appends a cookie attribute value without the bytes that would end the
// attribute or the header (control bytes, DEL and ';').
void AppendCookieAttribute(std::string& out, std::string_view v);

// The Set-Cookie value "name=value[; Path=..][; Domain=..][; Max-Age=..]
// [; HttpOnly][; Secure]": the value query-escaped, the attributes cleaned
// by AppendCookieAttribute, Max-Age left out when `maxAge` is 0 and written
// as 0 when it is negative. Empty when `name` is not a token.
std::string SetCookieHeader(std::string_view name, std::string_view value, int64_t maxAge,
                            std::string_view path, std::string_view domain, bool secure,
                            bool httpOnly);

// Makes `value` safe to send as a header value in place: CR, LF and NUL
// (which would end the header or the message) become spaces.
void ScrubHeaderValue(char* value, size_t size);

}  // namespace veltra::platform::httptext

#endif  // VELTRA_PLATFORM_HTTPTEXT_HTTPTEXT_H_
