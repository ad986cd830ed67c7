// The checks of a request's head and body framing, and of who may call the
// API, on hand-made requests.
#include "serve/request_check.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zveserve {
namespace {

HeadLimits limits() {
  HeadLimits l;
  l.maxBody = 8u << 20;
  return l;
}

const std::string kHost = "Host: 127.0.0.1\r\n";

TEST(CheckHead, Table) {
  struct Case {
    const char* what;
    std::string bytes;
    HeadState state;
    int status;
  };
  const std::string big(9000, 'a');
  const std::vector<Case> cases = {
      {"a whole GET", "GET /api/health HTTP/1.1\r\n" + kHost + "\r\n", HeadState::kComplete, 0},
      {"headers still coming", "GET /api/health HTTP/1.1\r\n" + kHost, HeadState::kIncomplete, 0},
      {"request line still coming", "GET /api/hea", HeadState::kIncomplete, 0},
      {"nothing yet", "", HeadState::kIncomplete, 0},
      {"unknown method", "BREW / HTTP/1.1\r\n\r\n", HeadState::kRefused, 405},
      {"unknown method before its headers", "PATCH / HTTP/1.1\r\n", HeadState::kRefused, 405},
      {"lower-case method", "get / HTTP/1.1\r\n\r\n", HeadState::kRefused, 405},
      {"not HTTP", "hello\r\n\r\n", HeadState::kRefused, 400},
      {"HTTP/2 preface", "PRI * HTTP/2.0\r\n\r\n", HeadState::kRefused, 400},
      {"target not a path", "GET http://x/ HTTP/1.1\r\n\r\n", HeadState::kRefused, 400},
      {"9 KB header", "GET / HTTP/1.1\r\nX-Big: " + big + "\r\n\r\n", HeadState::kRefused, 431},
      {"9 KB header unfinished", "GET / HTTP/1.1\r\nX-Big: " + big, HeadState::kRefused, 431},
      {"9 KB request line", "GET /" + big + " HTTP/1.1\r\n\r\n", HeadState::kRefused, 414},
      {"negative Content-Length", "POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", HeadState::kRefused, 400},
      {"Content-Length not a number", "POST / HTTP/1.1\r\nContent-Length: 1e3\r\n\r\n", HeadState::kRefused, 400},
      {"Content-Length with Transfer-Encoding",
       "POST / HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n", HeadState::kRefused, 400},
      {"Transfer-Encoding before Content-Length",
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n", HeadState::kRefused, 400},
      {"two different Content-Lengths", "POST / HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\n",
       HeadState::kRefused, 400},
      {"the same Content-Length twice", "POST / HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 3\r\n\r\n",
       HeadState::kComplete, 0},
      {"gzip transfer coding", "POST / HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", HeadState::kRefused,
       501},
      {"Content-Length above the limit", "POST / HTTP/1.1\r\nContent-Length: 8388609\r\n\r\n", HeadState::kRefused,
       413},
      {"Content-Length at the limit", "POST / HTTP/1.1\r\nContent-Length: 8388608\r\n\r\n", HeadState::kComplete, 0},
      {"Content-Length of 30 digits", "POST / HTTP/1.1\r\nContent-Length: " + std::string(30, '9') + "\r\n\r\n",
       HeadState::kRefused, 413},
      {"leading zeros", "POST / HTTP/1.1\r\nContent-Length: 000000000000000000000012\r\n\r\n",
       HeadState::kComplete, 0},
      {"folded header", "GET / HTTP/1.1\r\nX-A: 1\r\n  more\r\n\r\n", HeadState::kRefused, 400},
      {"space before the colon", "GET / HTTP/1.1\r\nHost : x\r\n\r\n", HeadState::kRefused, 400},
      {"bare line feed in a header", "GET / HTTP/1.1\r\nX-A: 1\nX-B: 2\r\n\r\n", HeadState::kRefused, 400},
      {"control character in a value", std::string("GET / HTTP/1.1\r\nX-A: a\x01z\r\n\r\n"), HeadState::kRefused,
       400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const HeadVerdict v = checkHead(c.bytes, limits());
    EXPECT_EQ(v.state, c.state) << v.message;
    if (c.state == HeadState::kRefused) {
      EXPECT_EQ(v.status, c.status) << v.message;
      EXPECT_FALSE(v.message.empty());
    }
  }
}

TEST(CheckHead, ReadsTheFraming) {
  const std::string head = "POST /api/enrol?name=x HTTP/1.1\r\n" + kHost +
                           "content-LENGTH:  12 \r\nExpect: 100-Continue\r\nConnection: close\r\n\r\n";
  const HeadVerdict v = checkHead(head + "body follows", limits());
  ASSERT_EQ(v.state, HeadState::kComplete) << v.message;
  EXPECT_EQ(v.head.method, "POST");
  EXPECT_EQ(v.head.target, "/api/enrol?name=x");
  EXPECT_EQ(v.head.path, "/api/enrol");
  EXPECT_EQ(v.head.headBytes, head.size());
  EXPECT_EQ(v.head.contentLength, 12u);
  EXPECT_FALSE(v.head.chunked);
  EXPECT_TRUE(v.head.expectContinue);
  EXPECT_FALSE(v.head.keepAlive);
  EXPECT_EQ(v.head.header("host"), "127.0.0.1");

  const HeadVerdict chunked = checkHead("PUT / HTTP/1.1\r\nTransfer-Encoding: Chunked\r\n\r\n", limits());
  ASSERT_EQ(chunked.state, HeadState::kComplete);
  EXPECT_TRUE(chunked.head.chunked);
  EXPECT_TRUE(chunked.head.keepAlive);
  EXPECT_FALSE(checkHead("GET / HTTP/1.0\r\n\r\n", limits()).head.keepAlive);
  EXPECT_TRUE(checkHead("GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", limits()).head.keepAlive);
}

TEST(ChunkedBody, FindsTheEndByteByByte) {
  const std::string body = "4;ext=1\r\nWiki\r\nA\r\n0123456789\r\n0\r\nTrailer: x\r\n\r\n";
  ChunkedBody whole(100);
  EXPECT_EQ(whole.scan(body + "GET / HTTP/1.1\r\n"), ChunkedBody::Result::kDone);
  EXPECT_EQ(whole.end(), body.size());
  EXPECT_EQ(whole.data(), 14u);

  ChunkedBody fed(100);
  for (size_t n = 0; n < body.size(); ++n) {
    ASSERT_EQ(fed.scan(std::string_view(body).substr(0, n)), ChunkedBody::Result::kMore) << n;
  }
  EXPECT_EQ(fed.scan(body), ChunkedBody::Result::kDone);
  EXPECT_EQ(fed.end(), body.size());
}

TEST(ChunkedBody, StopsAtTheLimitAndOnBadFraming) {
  struct Case {
    const char* what;
    std::string body;
    ChunkedBody::Result result;
  };
  const std::vector<Case> cases = {
      {"at the limit", "a\r\n0123456789\r\n0\r\n\r\n", ChunkedBody::Result::kDone},
      {"one byte over, in two chunks", "a\r\n0123456789\r\n1\r\n", ChunkedBody::Result::kTooLarge},
      {"a huge chunk announced", "fffffffffffffff\r\n", ChunkedBody::Result::kTooLarge},
      {"size not hex", "zz\r\n", ChunkedBody::Result::kBad},
      {"size too long", "0000000000000000001\r\n", ChunkedBody::Result::kBad},
      {"no line end after data", "1\r\nxy\r\n", ChunkedBody::Result::kBad},
      {"endless size line", std::string(2000, '1'), ChunkedBody::Result::kBad},
      {"empty size", "\r\n", ChunkedBody::Result::kBad},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ChunkedBody b(10);
    EXPECT_EQ(b.scan(c.body), c.result);
  }
}

TEST(ScreenCaller, HostOriginAndToken) {
  const auto head = [](const std::string& path, const std::string& headers) {
    const HeadVerdict v = checkHead("GET " + path + " HTTP/1.1\r\n" + headers + "\r\n", limits());
    EXPECT_EQ(v.state, HeadState::kComplete);
    return v.head;
  };
  CallerPolicy loopback;
  struct Case {
    const char* what;
    std::string path, headers;
    int status;
  };
  const std::vector<Case> cases = {
      {"loopback Host", "/api/people", kHost, 0},
      {"localhost with a port", "/api/people", "Host: localhost:8080\r\n", 0},
      {"IPv6 loopback", "/api/people", "Host: [::1]:8080\r\n", 0},
      {"no Host", "/api/people", "", 0},
      {"another site's Host", "/api/people", "Host: elsewhere.example\r\n", 403},
      {"a name starting like loopback", "/api/people", "Host: 127.0.0.1.elsewhere.example\r\n", 403},
      {"another site's Host for the page", "/", "Host: elsewhere.example\r\n", 0},
      {"same origin", "/api/people", kHost + "Origin: http://127.0.0.1\r\n", 0},
      {"another origin", "/api/people", kHost + "Origin: http://elsewhere.example\r\n", 403},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(screenCaller(head(c.path, c.headers), loopback).status, c.status);
  }

  CallerPolicy exposed;
  exposed.loopbackOnly = false;
  exposed.token = "sesame-open-7";
  const std::string lan = "Host: 192.168.1.5:8080\r\n";
  EXPECT_EQ(screenCaller(head("/api/people", lan), exposed).status, 401);
  EXPECT_EQ(screenCaller(head("/api/people", lan + "Authorization: Bearer sesame-open-8\r\n"), exposed).status, 401);
  EXPECT_EQ(screenCaller(head("/api/people", lan + "Authorization: Bearer sesame-open\r\n"), exposed).status, 401);
  EXPECT_EQ(screenCaller(head("/api/people", lan + "Authorization: Bearer sesame-open-7\r\n"), exposed).status, 0);
  EXPECT_EQ(screenCaller(head("/", lan), exposed).status, 0);  // the page asks for the token itself
}

}  // namespace
}  // namespace zveserve
