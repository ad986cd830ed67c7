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
  // A head of exactly the limit with no blank line yet can never be
  // completed within it; one byte less still can.
  const std::string start = "GET / HTTP/1.1\r\nX-Big: ";
  const std::string atLimit = start + std::string(limits().maxHeadBytes - start.size(), 'a');
  const std::vector<Case> cases = {
      {"a head of exactly the limit, unfinished", atLimit, HeadState::kRefused, 431},
      {"a head one byte under the limit, unfinished", atLimit.substr(0, atLimit.size() - 1), HeadState::kIncomplete, 0},
      {"a finished head of exactly the limit",
       start + std::string(limits().maxHeadBytes - start.size() - 4, 'a') + "\r\n\r\n", HeadState::kComplete, 0},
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
      {"gzip transfer coding", "POST / HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", HeadState::kRefused, 501},
      {"Content-Length above the limit", "POST / HTTP/1.1\r\nContent-Length: 8388609\r\n\r\n", HeadState::kRefused,
       413},
      {"Content-Length at the limit", "POST / HTTP/1.1\r\nContent-Length: 8388608\r\n\r\n", HeadState::kComplete, 0},
      {"Content-Length of 30 digits", "POST / HTTP/1.1\r\nContent-Length: " + std::string(30, '9') + "\r\n\r\n",
       HeadState::kRefused, 413},
      {"leading zeros", "POST / HTTP/1.1\r\nContent-Length: 000000000000000000000012\r\n\r\n", HeadState::kComplete, 0},
      {"folded header", "GET / HTTP/1.1\r\nX-A: 1\r\n  more\r\n\r\n", HeadState::kRefused, 400},
      {"space before the colon", "GET / HTTP/1.1\r\nHost : x\r\n\r\n", HeadState::kRefused, 400},
      {"bare line feed in a header", "GET / HTTP/1.1\r\nX-A: 1\nX-B: 2\r\n\r\n", HeadState::kRefused, 400},
      {"control character in a value", std::string("GET / HTTP/1.1\r\nX-A: a\x01z\r\n\r\n"), HeadState::kRefused, 400},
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

// The HTTP library routes on the percent-decoded path: every path that
// decodes to something else, or that names a route in another spelling, is
// refused before the screen could judge a path the router would not take.
TEST(CheckHead, OnlyPlainPaths) {
  struct Case {
    const char* target;
    bool taken;
  };
  const std::vector<Case> cases = {
      {"/api/people", true},
      {"/api/people/12?name=Ann%20Lee&x=%2F..", true},  // the query is decoded as parameters, once
      {"/app.js", true},
      {"/api%2Fpeople", false},
      {"/api%2fpeople%2F0", false},
      {"/%61pi/people/export", false},
      {"/api/people%2F1", false},
      {"/api/%70eople", false},
      {"/api/people/%31", false},
      {"/%2e%2e/api/people", false},
      {"/x/../api/people", false},
      {"/./api/people", false},
      {"/api/people/.", false},
      {"/api/people/..", false},
      {"//api/people", false},
      {"/api//people", false},
      {"/api/people%00", false},
      {"/api/people;x=1", false},
      {"/api\\people", false},
      {"/api/people%u0031", false},
      {"/api/pe\xc3\xa9ple", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const HeadVerdict v = checkHead(std::string("GET ") + c.target + " HTTP/1.1\r\n" + kHost + "\r\n", limits());
    if (c.taken) {
      EXPECT_EQ(v.state, HeadState::kComplete) << v.message;
    } else {
      EXPECT_EQ(v.state, HeadState::kRefused);
      EXPECT_EQ(v.status, 400);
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

TEST(CheckHead, RebuiltHeadSaysWhatWasJudged) {
  // HTTP/1.0 keep-alive in any case reaches the library in the one spelling
  // it reads; close stays close; Expect, which the front answered, goes;
  // every other header is kept.
  const HeadVerdict ten = checkHead("GET /api/health HTTP/1.0\r\nconnection: KEEP-alive\r\nX-A: 1\r\n\r\n", limits());
  ASSERT_EQ(ten.state, HeadState::kComplete);
  EXPECT_EQ(ten.head.rebuilt(), "GET /api/health HTTP/1.0\r\nx-a: 1\r\nconnection: Keep-Alive\r\n\r\n");
  const HeadVerdict closing =
      checkHead("PUT /api/people/1 HTTP/1.1\r\nConnection: close\r\nExpect: 100-continue\r\n\r\n", limits());
  ASSERT_EQ(closing.state, HeadState::kComplete);
  EXPECT_EQ(closing.head.rebuilt(), "PUT /api/people/1 HTTP/1.1\r\nconnection: close\r\n\r\n");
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
  loopback.openPaths = {"/", "/app.js"};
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
      {"another port of this host", "/api/people", kHost + "Origin: http://127.0.0.1:9\r\n", 403},
      {"an opaque origin", "/api/people", kHost + "Origin: null\r\n", 403},
      {"a page of the same site, another origin", "/api/people", kHost + "Sec-Fetch-Site: same-site\r\n", 403},
      {"a cross-site page without Origin", "/api/people", kHost + "Sec-Fetch-Site: cross-site\r\n", 403},
      {"the page itself", "/api/people", kHost + "Sec-Fetch-Site: same-origin\r\n", 0},
      {"typed in the address bar", "/api/people", kHost + "Sec-Fetch-Site: none\r\n", 0},
      {"a path outside /api/ that is not the page's", "/nothing", "Host: elsewhere.example\r\n", 403},
      {"the page's script for any Host", "/app.js", "Host: elsewhere.example\r\n", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(screenCaller(head(c.path, c.headers), loopback).status, c.status);
  }

  CallerPolicy exposed;
  exposed.openPaths = {"/"};
  exposed.loopbackOnly = false;
  exposed.token = "sesame-open-7";
  const std::string lan = "Host: 192.168.1.5:8080\r\n";
  EXPECT_EQ(screenCaller(head("/api/people", lan), exposed).status, 401);
  EXPECT_EQ(screenCaller(head("/api/people", lan + "Authorization: Bearer sesame-open-8\r\n"), exposed).status, 401);
  EXPECT_EQ(screenCaller(head("/api/people", lan + "Authorization: Bearer sesame-open\r\n"), exposed).status, 401);
  EXPECT_EQ(screenCaller(head("/api/people", lan + "Authorization: Bearer sesame-open-7\r\n"), exposed).status, 0);
  EXPECT_EQ(screenCaller(head("/", lan), exposed).status, 0);  // the page asks for the token itself
  EXPECT_EQ(screenCaller(head("/nothing", lan), exposed).status, 401);
}

// A body only to the calls that take one, of a type a page of another site
// cannot send without a preflight.
TEST(ScreenCaller, BodiesAndTheirTypes) {
  CallerPolicy policy;
  policy.openPaths = {"/"};
  struct Case {
    const char* what;
    std::string head;
    int status;
  };
  const std::string body = "Content-Length: 10\r\n";
  const std::string key = "Idempotency-Key: 4f1c\r\n";
  const std::vector<Case> cases = {
      {"a picture", "POST /api/identify HTTP/1.1\r\nContent-Type: image/jpeg\r\n" + body, 0},
      {"a PNG, the type's case and parameters aside",
       "POST /api/identify HTTP/1.1\r\nContent-Type: Image/PNG; x=1\r\n" + body, 0},
      {"a picture as text", "POST /api/identify HTTP/1.1\r\nContent-Type: text/plain\r\n" + body, 415},
      {"a picture as a form",
       "POST /api/identify HTTP/1.1\r\nContent-Type: application/x-www-form-urlencoded\r\n" + body, 415},
      {"a picture without a type", "POST /api/identify HTTP/1.1\r\n" + body, 415},
      {"a bundle as JSON", "POST /api/people/import?replace=1 HTTP/1.1\r\nContent-Type: application/json\r\n" + body,
       0},
      {"a bundle as text", "POST /api/people/import?replace=1 HTTP/1.1\r\nContent-Type: text/plain\r\n" + body, 415},
      {"a bundle without a body or type", "POST /api/people/import?replace=1 HTTP/1.1\r\n", 415},
      {"a rename as JSON", "PUT /api/people/0 HTTP/1.1\r\nContent-Type: application/json\r\n" + body, 0},
      {"a rename as a form", "PUT /api/people/0 HTTP/1.1\r\nContent-Type: multipart/form-data; boundary=b\r\n" + body,
       415},
      {"pictures to enrol with a key",
       "POST /api/enrol?name=A HTTP/1.1\r\nContent-Type: multipart/form-data; boundary=b\r\n" + key + body, 0},
      {"pictures to enrol without a key",
       "POST /api/enrol?name=A HTTP/1.1\r\nContent-Type: multipart/form-data; boundary=b\r\n" + body, 428},
      {"pictures to enrol as text, with a key",
       "POST /api/enrol?name=A HTTP/1.1\r\nContent-Type: text/plain\r\n" + key + body, 415},
      {"a body to the page", "POST / HTTP/1.1\r\nContent-Type: image/jpeg\r\n" + body, 413},
      {"a chunked body to a listing", "GET /api/people HTTP/1.1\r\nTransfer-Encoding: chunked\r\n", 413},
      {"a body to a removal", "DELETE /api/people/1 HTTP/1.1\r\n" + body, 413},
      {"a removal", "DELETE /api/people/1 HTTP/1.1\r\nContent-Length: 0\r\n", 0},
      {"a rename of two segments", "PUT /api/people/0/x HTTP/1.1\r\nContent-Type: application/json\r\n" + body, 413},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const HeadVerdict v = checkHead(c.head + kHost + "\r\n", limits());
    ASSERT_EQ(v.state, HeadState::kComplete) << v.message;
    const Refusal r = screenCaller(v.head, policy);
    EXPECT_EQ(r.status, c.status) << r.message;
    if (c.status != 0) {
      EXPECT_FALSE(r.message.empty());
    }
  }
}

}  // namespace
}  // namespace zveserve
