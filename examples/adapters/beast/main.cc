// The core behind a plain Boost.Beast server: a CallbackRequest over a Beast
// request, the token lookup and the check. One connection at a time.
//
//   beast_adapter [port]    (0 or none: a free port; the port is printed)
//   POST /login?user_id=1000   -> the token
//   GET  /check  (header "token: <token>")   -> 200 with the login ID, or 401
//   POST /logout (header "token: <token>")   -> 200
#include <algorithm>
#include <boost/asio.hpp>
#include <boost/beast.hpp>
#include <charconv>
#include <iostream>
#include <memory>
#include <string>

#include "veltra/core/adapter/callback_request.h"
#include "veltra/core/config/config.h"
#include "veltra/core/context/context.h"
#include "veltra/core/manager/manager.h"
#include "veltra/storage/memory/memory.h"

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = boost::asio::ip::tcp;
using namespace veltra::core;

// The value of `name` in "a=1&b=2" (with '+' and %XX decoded), or "".
std::string FormValue(std::string_view text, std::string_view name) {
  // The step to end + 1 takes `at` past the size after the last pair, which ends the loop. An
  // empty text gets one pass with an empty pair that cannot match.
  for (size_t at = 0; at <= text.size();) {
    // The last pair has no "&" behind it; min turns the npos of find into the end of the text.
    size_t end = std::min(text.find('&', at), text.size());
    std::string_view pair = text.substr(at, end - at);
    // The size test rejects a bare "a" without "=", whose whole text equals the name. "a=" passes
    // and gives an empty value. The first matching pair wins.
    if (pair.substr(0, pair.find('=')) == name && pair.size() > name.size()) {
      std::string out;
      for (size_t i = name.size() + 1; i < pair.size(); ++i) {
        unsigned char byte = 0;
        const char* hex = pair.data() + i + 1;
        // Decodes when two characters follow the "%" and from_chars consumed both as hex digits:
        // "%41" appends the byte 0x41, "A", and skips two more characters. With "%4" at the end,
        // or "%zz", the "%" is copied as it stands.
        if (pair[i] == '%' && i + 2 < pair.size() &&
            std::from_chars(hex, hex + 2, byte, 16).ptr == hex + 2) {
          out += static_cast<char>(byte);
          i += 2;
        } else {
          out += pair[i] == '+' ? ' ' : pair[i];
        }
      }
      return out;
    }
    at = end + 1;
  }
  return "";
}

// Answers one request with the Manager.
void Handle(const std::shared_ptr<manager::Manager>& mgr,
            const http::request<http::string_body>& req, http::response<http::string_body>& res,
            const std::string& clientIP) {
  // The core's view of the request and its answer.
  adapter::CallbackRequest rc({
      .Header = [&](std::string_view n) { return std::string(req[n]); },
      .Query =
          [&](std::string_view n) {
            std::string_view t = req.target();
            const size_t q = t.find('?');
            return q == t.npos ? std::string() : FormValue(t.substr(q + 1), n);
          },
      .SetHeader = [&](std::string_view n, std::string_view v) { res.set(n, v); },
      .AddHeader = [&](std::string_view n, std::string_view v) { res.insert(n, v); },
      .Method = [&] { return std::string(req.method_string()); },
      .Path =
          [&] {
            std::string_view t = req.target();
            return std::string(t.substr(0, t.find('?')));
          },
      .ClientIP = [&] { return clientIP; },
  });
  context::VeltraContext ctx(rc, mgr);  // the token: header, cookie or query
  res.set(http::field::content_type, "text/plain");
  res.result(http::status::ok);
  const std::string path = rc.GetPath();
  if (path == "/login" && req.method() == http::verb::post) {
    auto token = mgr->Login(rc.GetQuery("user_id"));
    res.body() = token ? *token : token.error().Text();
    if (!token) res.result(http::status::bad_request);
  } else if (path == "/check") {
    auto id = ctx.GetLoginID();  // the check and the account behind it
    res.body() = id ? *id : "not logged in";
    if (!id) res.result(http::status::unauthorized);
  } else if (path == "/logout" && req.method() == http::verb::post) {
    mgr->LogoutByToken(ctx.GetTokenValue()).IgnoreError();
    res.body() = "logged out";
  } else {
    res.result(http::status::not_found);
  }
}

int main(int argc, char** argv) {
  auto cfg = config::DefaultConfig();
  cfg->TokenName = "token";
  cfg->IsReadCookie = true;
  // One Manager serves all requests, so a token given out by /login is known to a later /check.
  auto mgr = manager::NewManager(veltra::storage::memory::NewStorage(), cfg);

  boost::asio::io_context io;
  const auto port = static_cast<unsigned short>(argc > 1 ? std::stoi(argv[1]) : 0);
  tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), port});
  // Asks the socket for its port, because with port 0 the system chooses it at bind time. endl
  // flushes, so a program reading this output through a pipe sees the line at once.
  std::cout << "listening on port " << acceptor.local_endpoint().port() << std::endl;
  for (;;) {
    tcp::socket socket = acceptor.accept();
    const std::string ip = socket.remote_endpoint().address().to_string();
    // Lives as long as the connection: a read may take in bytes beyond the current request, and
    // they are the start of the next one.
    beast::flat_buffer buffer;
    beast::error_code ec;
    for (;;) {  // keep-alive: requests on this connection until it closes
      http::request<http::string_body> req;
      http::read(socket, buffer, req, ec);
      // Covers a client that closed the connection as well as a request that could not be parsed;
      // neither gets an answer.
      if (ec) break;
      http::response<http::string_body> res{http::status::ok, req.version()};
      Handle(mgr, req, res, ip);
      res.keep_alive(req.keep_alive());
      // Must follow Handle, as it derives Content-Length from the finished body. On a kept-alive
      // connection the client needs that length to find the end of the answer.
      res.prepare_payload();
      http::write(socket, res, ec);
      if (ec || !req.keep_alive()) break;
    }
    // The overload with `ec` does not throw when the peer has already gone, so the server goes on
    // to the next connection.
    socket.shutdown(tcp::socket::shutdown_both, ec);
  }
}
