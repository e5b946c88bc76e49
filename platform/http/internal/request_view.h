// A parsed request as the engine binds it to a Context: views of text that
// whoever parsed the request keeps until the request's answer is taken.
#ifndef VELTRA_PLATFORM_HTTP_INTERNAL_REQUEST_VIEW_H_
#define VELTRA_PLATFORM_HTTP_INTERNAL_REQUEST_VIEW_H_

#include <span>
#include <string_view>

namespace veltra::platform::http::internal {

// One request header field as received.
struct HeaderField {
  std::string_view Name;
  std::string_view Value;
};

struct RequestView {
  std::string_view Method;               // as sent, e.g. "GET"
  std::string_view Target;               // path and query as sent, e.g. "/check?x=1"
  std::span<const HeaderField> Headers;  // in the order received
  std::string_view Body;                 // without transfer coding
  std::string_view RemoteIp;             // the peer's address, without port
};

}  // namespace veltra::platform::http::internal

#endif  // VELTRA_PLATFORM_HTTP_INTERNAL_REQUEST_VIEW_H_
