/*
 * Drives Protocol without a socket: each test feeds bytes as a client would send them and compares
 * the text that collects in Output(). The fixture supplies an engine with a few small handlers,
 * while tests that need other limits build their own engine from Options. Split cuts the collected
 * output into answers and BodyOf takes the part behind the header, so most checks compare a count,
 * a status or a body. Output() keeps growing until OutputSent, and a closing connection reads
 * nothing more, which is why table-driven tests make a new Protocol for each case.
 */
#include "veltra/platform/http/internal/protocol.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "veltra/platform/http/engine.h"
#include "veltra/platform/log/log.h"

namespace veltra::platform::http::internal {
namespace {

// The answers in `out`, split; bodies are taken by Content-Length.
std::vector<std::string> Split(std::string_view out) {
  std::vector<std::string> answers;
  while (!out.empty()) {
    // Every answer, even one without a body, ends its header with an empty line. Output without
    // one is kept as a last entry, so a stray fragment shows up in the count the tests check.
    size_t end = out.find("\r\n\r\n");
    if (end == std::string_view::npos) {
      answers.emplace_back(out);
      break;
    }
    std::string_view head = out.substr(0, end + 4);
    size_t length = 0;
    // "Content-Length: " is 16 characters long, and stoul stops at the line end after the digits.
    // Without the field the length stays 0, so a 204 or an interim answer ends at its empty line.
    // An answer to HEAD must not be passed in: it states a length but has no body, and the start
    // of the next answer would be taken for it.
    if (size_t cl = head.find("Content-Length: "); cl != std::string_view::npos) {
      length = std::stoul(std::string(head.substr(cl + 16)));
    }
    answers.emplace_back(out.substr(0, end + 4 + length));
    // The min keeps remove_prefix within the view when the body is shorter than its stated length;
    // going past the end would be undefined.
    out.remove_prefix(std::min(out.size(), end + 4 + length));
  }
  return answers;
}

// Returns everything after the first empty line, so it expects a single answer; given several, it
// would return the later ones as well. Without an empty line the result is empty.
std::string BodyOf(std::string_view answer) {
  size_t end = answer.find("\r\n\r\n");
  return end == std::string_view::npos ? "" : std::string(answer.substr(end + 4));
}

// GoogleTest constructs the fixture anew for each test, so a route that one test adds to engine_
// is not there in the next.
class ProtocolTest : public testing::Test {
 protected:
  // The engine has default options. LimitsAndMalformedRequests relies on these being an 8 KiB
  // header limit and a 1 MiB body limit.
  ProtocolTest() : engine_(Engine::New()) {
    engine_->GET("/echo/:v",
                 [](Context& c) { c.Data(200, "text/plain", std::string(c.Param("v"))); });
    engine_->POST("/body", [](Context& c) { c.Data(200, "text/plain", std::string(c.Body())); });
    engine_->GET("/state", [](Context& c) {
      // Nothing of an earlier request on the connection shows through.
      std::string seen = c.Get("k") == nullptr ? "clean" : "dirty";
      // Set only after the lookup above, so a value that survived on the connection would make the
      // next request answer "dirty".
      c.Set("k", 1);
      c.SetHeader("X-Once", "1");
      c.Data(200, "text/plain", seen + "," + std::string(c.Header("X-Req")));
    });
    engine_->GET("/empty", [](Context& c) { c.Status(204); });
    engine_->GET("/throw", [](Context&) { throw std::runtime_error("boom"); });
    // The four bytes of "body" are not sent for HEAD but still count: AnswersWithoutBody looks for
    // "Content-Length: 4".
    engine_->HEAD("/echo/:v", [](Context& c) { c.Data(200, "text/plain", "body"); });
  }

  std::shared_ptr<Engine> engine_;
};

TEST_F(ProtocolTest, PipelinedRequestsAnsweredInOrderInOneOutput) {
  Protocol p(*engine_, "127.0.0.1");
  std::string batch;
  for (int i = 0; i < 20; ++i) batch += "GET /echo/" + std::to_string(i) + " HTTP/1.1\r\n\r\n";
  p.Feed(batch);
  auto answers = Split(p.Output());
  // ASSERT rather than EXPECT, because the loop below indexes answers and must not run with fewer
  // than 20.
  ASSERT_EQ(answers.size(), 20u);
  for (int i = 0; i < 20; ++i) {
    const std::string& a = answers[static_cast<size_t>(i)];
    EXPECT_TRUE(a.starts_with("HTTP/1.1 200 OK\r\nDate: ")) << a;
    EXPECT_NE(a.find("\r\nContent-Type: text/plain\r\nContent-Length: "), std::string::npos) << a;
    EXPECT_EQ(BodyOf(a), std::to_string(i));
  }
  EXPECT_FALSE(p.Closing());
  EXPECT_FALSE(p.InRequest());
  EXPECT_EQ(p.RequestsBegun(), 20u);
  p.OutputSent();
  EXPECT_TRUE(p.Output().empty());
}

TEST_F(ProtocolTest, RequestsSplitAtEveryByte) {
  Protocol p(*engine_, "127.0.0.1");
  // The second body comes in chunks of 3 and 2 bytes, "abc" and "de". The extension ";x=y" and the
  // trailer field must leave no trace in the result "abcde".
  const std::string req =
      "POST /body HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello"
      "POST /body HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2;x=y\r\nde\r\n0\r\n"
      "Trailer-Field: t\r\n\r\n";
  for (char ch : req) {
    p.Feed(std::string_view(&ch, 1));
    if (&ch != &req.back()) {
      // Until the first request is complete there is no output, so InRequest must be true from the
      // very first byte. Afterwards the first answer, which is never marked as sent here,
      // satisfies the condition.
      EXPECT_TRUE(p.InRequest() || !p.Output().empty());
    }
  }
  auto answers = Split(p.Output());
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(BodyOf(answers[0]), "hello");
  EXPECT_EQ(BodyOf(answers[1]), "abcde");
  EXPECT_FALSE(p.InRequest());
}

TEST_F(ProtocolTest, ConnectionStateDoesNotLeakBetweenRequests) {
  Protocol p(*engine_, "127.0.0.1");
  // Only the first request carries X-Req. The second must therefore see an empty value, not the
  // "a" left in reused storage.
  p.Feed("GET /state HTTP/1.1\r\nX-Req: a\r\n\r\nGET /state HTTP/1.1\r\n\r\n");
  auto answers = Split(p.Output());
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(BodyOf(answers[0]), "clean,a");
  EXPECT_EQ(BodyOf(answers[1]), "clean,");
  // Had the response fields been carried over, the second answer would hold X-Once twice in a row.
  EXPECT_EQ(answers[1].find("X-Once: 1\r\nX-Once"), std::string::npos);
}

TEST_F(ProtocolTest, LimitsAndMalformedRequests) {
  const size_t kHeader = 8 * 1024, kBody = 1024 * 1024;
  const std::string line = "GET /echo/x HTTP/1.1\r\nX: ";
  struct Case {
    const char* Name;
    std::string Input;
    int Want;  // status of the first answer
    bool Closing;
  };
  // The prefix `line` is 25 bytes, so the first case has 8192 - 25 - 5 = 8162 letters and, with
  // the 4 bytes that end it, a header of 8191. In the chunked case the size is hexadecimal: 100001
  // is 1048577, one more than kBody. "body over the limit" sends no body at all, so the 413 has to
  // come from the stated length alone. Bytes refused in the path are accepted in the query.
  const Case cases[] = {
      {"header just under the limit",
       line + std::string(kHeader - line.size() - 5, 'a') + "\r\n\r\n", 200, false},
      {"header over the limit", line + std::string(kHeader, 'a') + "\r\n\r\n", 431, true},
      {"unterminated header over the limit", line + std::string(kHeader + 10, 'a'), 431, true},
      {"body at the limit",
       "POST /body HTTP/1.1\r\nContent-Length: " + std::to_string(kBody) + "\r\n\r\n" +
           std::string(kBody, 'b'),
       200, false},
      {"body over the limit",
       "POST /body HTTP/1.1\r\nContent-Length: " + std::to_string(kBody + 1) + "\r\n\r\n", 413,
       true},
      {"chunked body over the limit",
       "POST /body HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n100001\r\n" +
           std::string(kBody + 1, 'b'),
       413, true},
      {"garbage", "\x16\x03\x01 hello\r\n\r\n", 400, true},
      {"bad version", "GET / HTTP/x.1\r\n\r\n", 400, true},
      {"space in target", "GET /a b HTTP/1.1\r\n\r\n", 400, true},
      {"bad escape in path", "GET /echo/%G0 HTTP/1.1\r\n\r\n", 400, true},
      {"byte 0xff in path", "GET /echo/\xff HTTP/1.1\r\n\r\n", 400, true},
      {"byte 0x80 in path", "GET /echo/a\x80 HTTP/1.1\r\n\r\n", 400, true},
      {"control byte in path", "GET /echo/a\x01 HTTP/1.1\r\n\r\n", 400, true},
      {"bracket in path", "GET /echo/{a} HTTP/1.1\r\n\r\n", 400, true},
      {"raw bytes in the query", "GET /echo/a?q=\xff{|}^ HTTP/1.1\r\n\r\n", 200, false},
      {"asterisk target", "OPTIONS * HTTP/1.1\r\n\r\n", 400, true},
      {"length and chunked",
       "POST /body HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n", 400, true},
      {"two lengths", "POST /body HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd",
       400, true},
      {"coding other than chunked", "POST /body HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\nxx", 400,
       true},
      {"chunked not last", "POST /body HTTP/1.1\r\nTransfer-Encoding: chunked, gzip\r\n\r\n", 400,
       true},
      {"bad chunk size", "POST /body HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 400,
       true},
  };
  for (const Case& tc : cases) {
    Protocol p(*engine_, "127.0.0.1");
    p.Feed(tc.Input);
    auto answers = Split(p.Output());
    ASSERT_FALSE(answers.empty()) << tc.Name;
    // "HTTP/1.1 " takes 9 characters, so the three digits of the status start at offset 9.
    EXPECT_EQ(answers[0].substr(9, 3), std::to_string(tc.Want)) << tc.Name << ": " << answers[0];
    EXPECT_EQ(p.Closing(), tc.Closing) << tc.Name;
    if (tc.Closing) {
      EXPECT_NE(answers[0].find("Connection: close\r\n"), std::string::npos) << tc.Name;
      // What follows a refused request, such as the rest of its body, must not be parsed as
      // another request and answered.
      EXPECT_EQ(answers.size(), 1u) << tc.Name;
    }
  }
  Protocol p(*engine_, "127.0.0.1");
  p.Feed("GET /echo/x HTTP/1.1\r\nX: " + std::string(kHeader, 'a') + "\r\n\r\n");
  EXPECT_EQ(BodyOf(Split(p.Output())[0]), "431 Request Header Fields Too Large");
}

// A POST whose request line and fields take `header` bytes, with body
// "hello". With `longTarget` most of those bytes are in the request line.
std::string PostOfHeaderSize(size_t header, bool longTarget) {
  std::string line = "POST /body";
  // Half the size goes into the query, for example 512 of 1024 bytes, so the request line alone is
  // longer than all the fields.
  if (longTarget) line += "?q=" + std::string(header / 2, 'q');
  line += " HTTP/1.1\r\n";
  std::string fields = "Content-Length: 5\r\n";
  const std::string field = "X-Field: " + std::string(40, 'v') + "\r\n";
  const size_t pad = 8 + 2;  // "X-Pad: " and its line end, one value byte
  while (line.size() + fields.size() + field.size() + pad + 2 <= header) fields += field;
  // The 2 is the empty line that ends the header. With header = 1024 and a short target, the line
  // takes 21 bytes and the fields 19 + 19 * 51 = 988, so used is 1011.
  const size_t used = line.size() + fields.size() + 2;
  // The padding needs at least one value byte, since the unsigned subtraction below would wrap if
  // there were no room. EXPECT is used because ASSERT macros cannot stand in a function that
  // returns a value.
  EXPECT_GE(header, used + pad);
  // The 9 is "X-Pad: " plus the line end. In the example 1024 - 1011 - 9 = 4 letters remain, which
  // brings the request to exactly 1024 bytes.
  fields += "X-Pad: " + std::string(header - used - 9, 'p') + "\r\n";
  std::string request = line + fields + "\r\n";
  EXPECT_EQ(request.size(), header);
  return request + "hello";
}

// The limit holds for request line and fields together however they are
// cut into reads, and anew for each pipelined request.
TEST(ProtocolHeaderLimit, SameAnswerForEveryReadPattern) {
  struct Feeding {
    const char* Name;
    size_t Piece;
  };
  // With SIZE_MAX, substr takes the whole input and the loop's position jumps past its end, so
  // there is exactly one Feed.
  const Feeding feedings[] = {{"whole", SIZE_MAX}, {"1448-byte pieces", 1448}, {"bytes", 1}};
  for (size_t limit : {size_t{1024}, size_t{8 * 1024}}) {
    // Options are handed over when the engine is made, so each limit needs an engine of its own,
    // and cases sized to match.
    Options options;
    options.HeaderLimit = limit;
    auto engine = Engine::New(options);
    engine->POST("/body", [](Context& c) { c.Data(200, "text/plain", std::string(c.Body())); });
    struct Case {
      std::string Input;
      std::vector<int> Want;  // the status of each answer
    };
    std::vector<Case> cases;
    // The limit is inclusive: a header of exactly `limit` bytes passes and one more byte gives
    // 431. The two pipelined cases would fail if the count ran on from one request to the next.
    for (bool longTarget : {false, true}) {
      cases.push_back({PostOfHeaderSize(limit - 1, longTarget), {200}});
      cases.push_back({PostOfHeaderSize(limit, longTarget), {200}});
      cases.push_back({PostOfHeaderSize(limit + 1, longTarget), {431}});
      cases.push_back(
          {PostOfHeaderSize(limit, longTarget) + PostOfHeaderSize(limit, longTarget), {200, 200}});
      cases.push_back(
          {PostOfHeaderSize(limit, longTarget) + PostOfHeaderSize(limit + 1, longTarget),
           {200, 431}});
    }
    for (const Feeding& f : feedings) {
      for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(testing::Message() << "limit " << limit << ", " << f.Name << ", case " << i);
        const Case& tc = cases[i];
        Protocol p(*engine, "127.0.0.1");
        // "whole": reads as large as the engine takes.
        for (size_t at = 0; at < tc.Input.size() && !p.Closing(); at += f.Piece) {
          p.Feed(std::string_view(tc.Input).substr(at, f.Piece));
        }
        auto answers = Split(p.Output());
        ASSERT_EQ(answers.size(), tc.Want.size());
        for (size_t k = 0; k < answers.size(); ++k) {
          EXPECT_EQ(answers[k].substr(9, 3), std::to_string(tc.Want[k])) << answers[k];
          if (tc.Want[k] == 200) {
            EXPECT_EQ(BodyOf(answers[k]), "hello");
          }
        }
        // Only a 431 closes here, and nothing is answered after it, so the last expected status
        // decides.
        EXPECT_EQ(p.Closing(), tc.Want.back() == 431);
        EXPECT_FALSE(p.InRequest());
      }
    }
  }
}

TEST_F(ProtocolTest, AnswersWithoutBody) {
  Protocol p(*engine_, "127.0.0.1");
  // HEAD comes first so that a body sent by mistake would stand between its header and the 204.
  // The output is searched directly because Split would take four bytes of the 204 as the HEAD
  // answer's body.
  p.Feed("HEAD /echo/x HTTP/1.1\r\n\r\nGET /empty HTTP/1.1\r\n\r\nGET /echo/y HTTP/1.1\r\n\r\n");
  std::string_view out = p.Output();
  // HEAD: the length of the body it would have, but no body; 204: neither.
  EXPECT_NE(out.find("Content-Length: 4\r\n\r\nHTTP/1.1 204 No Content\r\n"), std::string::npos)
      << out;
  size_t noContent = out.find("HTTP/1.1 204");
  size_t next = out.find("HTTP/1.1 200", noContent);
  ASSERT_NE(next, std::string_view::npos);
  // The slice covers the 204 answer alone; its neighbours do carry a Content-Length.
  EXPECT_EQ(out.substr(noContent, next - noContent).find("Content-Length"), std::string_view::npos);
  EXPECT_TRUE(out.ends_with("\r\n\r\ny")) << out;
}

TEST_F(ProtocolTest, ClosingStopsReadingFurtherRequests) {
  struct Case {
    const char* Name;
    std::string First;
  };
  const Case cases[] = {
      {"client asks to close", "GET /echo/a HTTP/1.1\r\nConnection: close\r\n\r\n"},
      {"http/1.0 without keep-alive", "GET /echo/a HTTP/1.0\r\n\r\n"},
  };
  for (const Case& tc : cases) {
    Protocol p(*engine_, "127.0.0.1");
    // Both requests arrive together, so the second is already in the input when the first one
    // closes the connection, and must still go unanswered.
    p.Feed(tc.First + "GET /echo/b HTTP/1.1\r\n\r\n");
    auto answers = Split(p.Output());
    ASSERT_EQ(answers.size(), 1u) << tc.Name;
    EXPECT_EQ(BodyOf(answers[0]), "a") << tc.Name;
    EXPECT_NE(answers[0].find("Connection: close\r\n"), std::string::npos) << tc.Name;
    EXPECT_TRUE(p.Closing()) << tc.Name;
  }
}

TEST_F(ProtocolTest, EscapedExceptionClosesAfterEarlierAnswers) {
  Protocol p(*engine_, "127.0.0.1");
  testing::internal::CaptureStderr();
  p.Feed("GET /echo/a HTTP/1.1\r\n\r\nGET /throw HTTP/1.1\r\n\r\nGET /echo/b HTTP/1.1\r\n\r\n");
  // Flushing before the capture ends makes sure the logged report has reached stderr when it is
  // read.
  EXPECT_TRUE(log::Flush());
  std::string report = testing::internal::GetCapturedStderr();
  auto answers = Split(p.Output());
  // The request that threw gets no answer and the one behind it is not taken, but the answer
  // already in the output is kept.
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(BodyOf(answers[0]), "a");
  EXPECT_TRUE(p.Closing());
  EXPECT_NE(report.find("boom"), std::string::npos) << report;
}

TEST_F(ProtocolTest, ExpectContinue) {
  Protocol p(*engine_, "127.0.0.1");
  p.Feed("POST /body HTTP/1.1\r\nContent-Length: 2\r\nExpect: 100-continue\r\n\r\n");
  EXPECT_EQ(p.Output(), "HTTP/1.1 100 Continue\r\n\r\n");
  EXPECT_TRUE(p.InRequest());
  // Empties the output, so that the check after the next byte would notice a second interim
  // answer.
  p.OutputSent();
  p.Feed("o");
  EXPECT_TRUE(p.Output().empty());  // only once
  p.Feed("k");
  EXPECT_EQ(BodyOf(std::string(p.Output())), "ok");

  // With the body already there, no interim answer.
  Protocol q(*engine_, "127.0.0.1");
  q.Feed("POST /body HTTP/1.1\r\nContent-Length: 2\r\nExpect: 100-continue\r\n\r\nok");
  EXPECT_TRUE(q.Output().starts_with("HTTP/1.1 200 OK\r\n"));
}

// A chunked body's unparsed bytes stay bounded: a chunk-size line over
// kChunkLineLimit and a trailer section over the header limit are refused
// as soon as that much has arrived, while large chunk data is taken as it
// comes.
TEST_F(ProtocolTest, ChunkLinesAndTrailersAreBounded) {
  const std::string head = "POST /body HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Case {
    const char* Name;
    std::string Input;  // sent without an end: the bound must be met on its own
    int Want;
  };
  // The 9 KiB fillers exceed both bounds, 4 KiB for a chunk line and 8 KiB for the trailer. The
  // extension is tried on the first, a later and the last chunk, since each size line must be
  // bounded.
  const Case cases[] = {
      {"first chunk extension", head + "5;ext=" + std::string(9 * 1024, 'e'), 400},
      {"later chunk extension", head + "2\r\nab\r\n3;" + std::string(9 * 1024, 'e'), 400},
      {"last chunk extension", head + "2\r\nab\r\n0;" + std::string(9 * 1024, 'e'), 400},
      {"trailer", head + "2\r\nab\r\n0\r\nX-T: " + std::string(9 * 1024, 't'), 431},
      {"many trailer fields",
       [&] {
         // No single field is long here; only the 300 together pass the header limit, so the
         // trailer must be counted as a whole.
         std::string s = head + "0\r\n";
         for (int i = 0; i < 300; ++i)
           s += "X-T" + std::to_string(i) + ": vvvvvvvvvvvvvvvvvvvv\r\n";
         return s;
       }(),
       431},
  };
  for (const Case& tc : cases) {
    // The larger piece exceeds every input, so all of it goes into one Feed; the smaller one makes
    // the bound be reached across many calls.
    for (size_t piece : {size_t{1} << 20, size_t{100}}) {
      SCOPED_TRACE(std::string(tc.Name) + ", pieces of " + std::to_string(piece));
      Protocol p(*engine_, "127.0.0.1");
      for (size_t at = 0; at < tc.Input.size() && !p.Closing(); at += piece) {
        p.Feed(std::string_view(tc.Input).substr(at, piece));
      }
      ASSERT_TRUE(p.Closing());
      auto answers = Split(p.Output());
      ASSERT_EQ(answers.size(), 1u);
      EXPECT_TRUE(answers[0].starts_with("HTTP/1.1 " + std::to_string(tc.Want))) << answers[0];
    }
  }
  // Within the bounds: a 4000-byte extension, a 7 KiB trailer, 512 KiB of chunk data.
  Protocol p(*engine_, "127.0.0.1");
  const std::string big(512 * 1024, 'd');
  char size[16];
  // Chunk sizes are written in hexadecimal: 524288 becomes "80000".
  snprintf(size, sizeof size, "%zx", big.size());
  p.Feed(head + "2;" + std::string(4000, 'e') + "\r\nab\r\n" + size + "\r\n" + big +
         "\r\n0\r\nX-T: " + std::string(7 * 1024, 't') + "\r\n\r\n");
  auto answers = Split(p.Output());
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(BodyOf(answers[0]), "ab" + big);
  EXPECT_FALSE(p.Closing());
}

// Pipelined requests are taken only while the unsent output is within
// Options::OutputLimit; the rest wait in the input until it is sent.
TEST_F(ProtocolTest, PipelinedAnswersWaitForTheOutputToBeSent) {
  Options o;
  // Two answers stay below 3400 bytes, so a third is still taken; three exceed 4500, so the fourth
  // request waits. Each round thus yields three answers, and 40 requests need 14 rounds.
  o.OutputLimit = 4096;
  auto engine = Engine::New(o);
  engine->GET("/big", [](Context& c) { c.Data(200, "text/plain", std::string(1500, 'b')); });
  Protocol p(*engine, "127.0.0.1");
  std::string batch;
  for (int i = 0; i < 40; ++i) batch += "GET /big HTTP/1.1\r\n\r\n";
  // The whole batch must fit into one read, so that Feed hands it over at once and the requests
  // held back are already in the input.
  ASSERT_LT(batch.size(), p.ReadSpace().size());
  p.Feed(batch);
  size_t answers = 0;
  while (!p.Output().empty()) {
    // The limit is checked before a request is taken, not after, so the output may exceed it by
    // one answer: 1500 bytes of body and fewer than 200 of header.
    EXPECT_LE(p.Output().size(), o.OutputLimit + 1700);
    EXPECT_FALSE(p.WantsInput());
    answers += Split(p.Output()).size();
    // Also answers the next requests held back, which refills Output(). The loop therefore ends
    // only when none are left.
    p.OutputSent();
  }
  EXPECT_EQ(answers, 40u);
  EXPECT_TRUE(p.WantsInput());
  EXPECT_TRUE(p.Idle());
}

TEST_F(ProtocolTest, FormAndQueryPairsAreCappedAtOneThousand) {
  engine_->POST("/pairs", [](Context& c) {
    c.Data(200, "text/plain",
           std::string(c.PostForm("k999")) + "," + std::string(c.PostForm("k1000")) + "," +
               std::string(c.Query("q999")) + "," + std::string(c.Query("q1000")));
  });
  std::string form, query;
  // Runs to 1000 inclusive, which makes 1001 pairs: k999 is the thousandth and still kept, k1000
  // is one too many. The query comes to 6898 bytes, so the header stays under its 8 KiB limit.
  for (int i = 0; i <= 1000; ++i) {
    form += "k" + std::to_string(i) + "=v&";
    query += "q" + std::to_string(i) + "=w&";
  }
  Protocol p(*engine_, "127.0.0.1");
  p.Feed("POST /pairs?" + query +
         " HTTP/1.1\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
         std::to_string(form.size()) + "\r\n\r\n" + form);
  auto answers = Split(p.Output());
  ASSERT_EQ(answers.size(), 1u);
  // The pairs beyond the cap read as empty, and the request is still answered: "v" and nothing
  // from the form, "w" and nothing from the query.
  EXPECT_EQ(BodyOf(answers[0]), "v,,w,") << answers[0].substr(0, 200);
}

// A deferred request holds the ones pipelined behind it; Resume sends its
// answer and goes on.
TEST_F(ProtocolTest, DeferredRequestHoldsThePipeline) {
  std::optional<Completion> held;
  // The handler returns without an answer; the Completion moved into `held` keeps the request open
  // until the test completes it.
  engine_->GET("/later", [&](Context& c) { held.emplace(c.Defer()); });
  Protocol p(*engine_, "127.0.0.1");
  p.Feed("GET /later HTTP/1.1\r\n\r\nGET /echo/after HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(p.Deferred());
  EXPECT_TRUE(p.Output().empty());
  EXPECT_FALSE(p.WantsInput());
  EXPECT_FALSE(p.Resume());  // not completed yet
  // The answer is written through the Completion's context, long after the handler has returned,
  // and must be set before Complete.
  held->GetContext().Data(201, "text/plain", "done");
  std::move(*held).Complete();
  // Complete is called on an rvalue and uses the Completion up, but the optional still holds the
  // spent object until reset.
  held.reset();
  // No Attach was called, so the test has to call Resume itself. That one call delivers the
  // deferred answer and then the request waiting behind it, hence two answers.
  ASSERT_TRUE(p.Resume());
  auto answers = Split(p.Output());
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_TRUE(answers[0].starts_with("HTTP/1.1 201 ")) << answers[0];
  EXPECT_EQ(BodyOf(answers[0]), "done");
  EXPECT_EQ(BodyOf(answers[1]), "after");
}

}  // namespace
}  // namespace veltra::platform::http::internal
