/*
 * Tests the HTTP/1 code on strings in memory, with no connection involved. Response bytes go into
 * an Http1ResponseReader through feed, the end of the connection is reported with finish, and
 * whole responses come out of take in the order they arrived. Failure is lasting: after an error
 * the reader accepts no more bytes. The last tests cover http1_request_head, which writes a
 * request's head and refuses parts that would alter the framing.
 */
#include "core/net/http1_wire.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net_test_support.h"

namespace ravik::net {
namespace http1_wire_test {

using testing::text_of;

// Feeds `wire` in pieces of `piece` bytes (all at once for 0), then the end of the connection
// when `closed`; the responses read, or the error the reader stopped at.
struct Outcome {
  std::vector<HttpResponse> responses;
  // Can be set alongside responses: those completed before the failure are still handed out.
  std::optional<std::string> error;
};

Outcome read_all(const std::string& wire, std::size_t piece, bool closed, Http1Limits limits = {}) {
  Http1ResponseReader reader(limits);
  Outcome out;
  // The lower bound of 1 keeps the step above zero even when the wire is empty.
  const std::size_t step = piece == 0 ? std::max<std::size_t>(wire.size(), 1) : piece;
  for (std::size_t at = 0; at < wire.size() && !out.error; at += step) {
    // substr shortens the last piece by itself: 20 bytes in pieces of 17 are fed as 17 and then 3.
    auto fed = reader.feed(as_bytes(std::string_view(wire).substr(at, step)));
    if (!fed) out.error = fed.error().text();
  }
  // The end is reported before the responses are taken, because a body without a length is
  // complete only once the connection closes. After a failed feed the end is not reported, so the
  // first error is the one kept.
  if (!out.error && closed) {
    auto ended = reader.finish();
    if (!ended) out.error = ended.error().text();
  }
  while (auto r = reader.take()) out.responses.push_back(std::move(*r));
  return out;
}

// Interim responses are not listed, as the reader is expected to skip them.
struct Expected {
  int status;
  std::string body;
};

struct ResponseCase {
  const char* name;
  std::string wire;
  bool closed;  // the connection ends after the bytes
  std::vector<Expected> expected;
  bool fails;  // the reader stops with an error (after the responses expected)
};

// Every case is read whole and again in pieces of every size from one byte to 17, so that no
// split point (inside the status line, a header, a chunk size or a body) changes the outcome.
TEST(Http1ResponseReader, ReadsResponsesInOrderHoweverTheBytesAreSplit) {
  // The filler value alone is 70000 bytes, so this head breaks the default limit although it is
  // otherwise well formed.
  const std::string big_head = "HTTP/1.1 200 OK\r\nX-Filler: " + std::string(70'000, 'a') + "\r\nContent-Length: 0\r\n\r\n";
  // Chunk sizes are hexadecimal: A announces the ten bytes 0123456789, and extensions and trailers
  // leave no trace in the body. A 204 has no body whatever its length says; honouring the 9 would
  // swallow "HTTP/1.1 " from the next response. Equal repeated lengths are accepted, conflicting
  // ones are not. In failing rows that stay open, the error must come from the bytes alone. The
  // chunked overflow adds 0x8000 and 0x8001 to 65537 bytes and must fail at the second size line,
  // before that chunk's data.
  const ResponseCase cases[] = {
      {"two pipelined with lengths",
       "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhelloHTTP/1.1 409 Conflict\r\ncontent-length: 27\r\n\r\n"
       "{\"error\":\"blob_part_order\"}",
       false, {{200, "hello"}, {409, "{\"error\":\"blob_part_order\"}"}}, false},
      {"chunked with extension and trailer, then another",
       "HTTP/1.1 201 Created\r\nTransfer-Encoding: chunked\r\n\r\n3;x=y\r\nabc\r\nA\r\n0123456789\r\n0\r\nX-T: 1\r\n\r\n"
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
       false, {{201, "abc0123456789"}, {200, "ok"}}, false},
      {"interim response skipped, bare line feeds",
       "HTTP/1.1 100 Continue\n\nHTTP/1.0 204 No Content\nContent-Length: 9\n\nHTTP/1.1 200 OK\nContent-Length: 1\n\nz",
       false, {{204, ""}, {200, "z"}}, false},
      {"the same length twice", "HTTP/1.1 200 OK\r\nContent-Length: 2, 2\r\nContent-Length: 2\r\n\r\nab", false,
       {{200, "ab"}}, false},
      {"a body that runs to the close", "HTTP/1.1 200 OK\r\n\r\nuntil the end", true, {{200, "until the end"}}, false},
      {"nothing yet at the close", "", true, {}, false},
      {"closed inside a body", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nshort", true, {}, true},
      {"closed inside a head after a whole response",
       "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\nHTTP/1.1 200 OK\r\nContent-Le", true, {{200, ""}}, true},
      {"closed inside a chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab", true, {}, true},
      {"conflicting lengths", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\nabc", false, {}, true},
      {"a signed length", "HTTP/1.1 200 OK\r\nContent-Length: +2\r\n\r\nab", false, {}, true},
      {"an unknown transfer coding", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", false, {}, true},
      {"a folded header", "HTTP/1.1 200 OK\r\nX-A: 1\r\n  2\r\nContent-Length: 0\r\n\r\n", false, {}, true},
      {"a space before the colon", "HTTP/1.1 200 OK\r\nContent-Length : 0\r\n\r\n", false, {}, true},
      {"not HTTP/1", "HTTP/2 200\r\n\r\n", false, {}, true},
      {"a short status code", "HTTP/1.1 20 OK\r\n\r\n", false, {}, true},
      {"a switch of protocols", "HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\n\r\n", false, {}, true},
      {"a bad chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", false, {}, true},
      {"a chunk without its line end", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\naX0\r\n\r\n", false,
       {}, true},
      {"an oversized head", big_head, false, {}, true},
      {"a declared body past the bound", "HTTP/1.1 200 OK\r\nContent-Length: 70000\r\n\r\n", false, {}, true},
      {"a chunked body past the bound",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n8000\r\n" + std::string(0x8000, 'b') + "\r\n8001\r\n", false,
       {}, true},
      {"a body to the close past the bound", "HTTP/1.1 200 OK\r\n\r\n" + std::string(70'000, 'c'), true, {}, true},
  };
  for (const auto& c : cases) {
    // A piece of 0 means the whole wire at once, so a small case is read 18 times.
    for (std::size_t piece = 0; piece <= 17; ++piece) {
      if (piece > 0 && c.wire.size() > 5000 && piece > 1) continue;  // the large cases: whole and by single bytes
      SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
      const Outcome got = read_all(c.wire, piece, c.closed);
      // Failing cases are held to their response count too, so nothing half-read may come out.
      // Stopping on a mismatch also keeps the indexing below in range.
      ASSERT_EQ(got.responses.size(), c.expected.size()) << got.error.value_or("");
      for (std::size_t i = 0; i < c.expected.size(); ++i) {
        EXPECT_EQ(got.responses[i].status, c.expected[i].status);
        EXPECT_EQ(text_of(got.responses[i].body), c.expected[i].body);
      }
      EXPECT_EQ(got.error.has_value(), c.fails) << got.error.value_or("");
    }
  }
}

TEST(Http1ResponseReader, KeepsHeadersInOrderAndReadsNothingAfterAFailure) {
  Http1ResponseReader reader;
  // The head arrives without its one body byte, which tests that a finished head alone does not
  // yield a response.
  ASSERT_TRUE(reader.feed(as_bytes("HTTP/1.1 200 OK\r\nX-One:  a b \r\nx-two:\r\nContent-Length: 1\r\n\r\n")));
  EXPECT_FALSE(reader.take());  // its body has not come yet
  ASSERT_TRUE(reader.feed(as_bytes("!")));
  auto r = reader.take();
  ASSERT_TRUE(r);
  // The version is held as a number, with 11 for HTTP/1.1.
  EXPECT_EQ(r->http_version, 11);
  ASSERT_EQ(r->headers.size(), 3u);
  EXPECT_EQ(r->headers[0].name, "X-One");
  // Spaces around the value are trimmed and the one inside is kept; a header with nothing after
  // the colon stays in the list with an empty value.
  EXPECT_EQ(r->headers[0].value, "a b");
  EXPECT_EQ(r->headers[1].value, "");
  // The lookup ignores case: the header was sent as Content-Length.
  EXPECT_EQ(r->header("content-length"), "1");
  // Once it has failed, it reads nothing more.
  EXPECT_FALSE(reader.feed(as_bytes("garbage\r\n\r\n")));
  // This response is valid on its own. It is refused because the reader cannot know where a
  // message starts once the framing is lost.
  EXPECT_FALSE(reader.feed(as_bytes("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n")));
  EXPECT_FALSE(reader.take());
}

// Pins the exact bytes: Host comes first, the given headers follow in their order and spelling,
// and Content-Length closes the head from the last argument. The extra true on the Authorization
// header does not change how its line is written.
TEST(Http1RequestHead, WritesTheRequestLineHostHeadersAndLength) {
  auto head = http1_request_head("PUT", "/v1/blobs/b/parts/3?x=1", "127.0.0.1:8080",
                                 {{"Authorization", "Bearer t", true}, {"accept", "*/*"}}, 1048592);
  ASSERT_TRUE(head) << head.error().text();
  EXPECT_EQ(*head,
            "PUT /v1/blobs/b/parts/3?x=1 HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nAuthorization: Bearer t\r\n"
            "accept: */*\r\nContent-Length: 1048592\r\n\r\n");
}

// Guards against header injection: a line break in any part would let its text be read as further
// header lines.
TEST(Http1RequestHead, RefusesWhatWouldChangeTheMessagesFraming) {
  struct Case {
    const char* name;
    std::string method;
    std::string target;
    std::string host;
    std::vector<HttpHeader> headers;
  };
  // Each row spoils one argument and leaves the others plain, so the refusal can be traced to it.
  // The NUL value is built with an explicit length of 2, since a plain C string would end before
  // the NUL. Host and Content-Length are refused among the headers because the function writes
  // them itself, and a lower-case content-length shows that the name check ignores case.
  const Case cases[] = {
      {"a method with a space", "PU T", "/", "h", {}},
      {"an empty method", "", "/", "h", {}},
      {"a target with a line break", "PUT", "/a\r\nX: 1", "h", {}},
      {"a target with a space", "PUT", "/a b", "h", {}},
      {"a target not a path", "PUT", "http://h/", "h", {}},
      {"a host with a line break", "PUT", "/", "h\r\nX: 1", {}},
      {"a value with a line break", "PUT", "/", "h", {{"X-A", "1\r\nX-B: 2"}}},
      {"a value with a NUL", "PUT", "/", "h", {{"X-A", std::string("1\0", 2)}}},
      {"a name with a colon", "PUT", "/", "h", {{"X:A", "1"}}},
      {"a length of its own", "PUT", "/", "h", {{"content-length", "1"}}},
      {"a transfer coding", "PUT", "/", "h", {{"Transfer-Encoding", "chunked"}}},
      {"a host of its own", "PUT", "/", "h", {{"Host", "other"}}},
      {"a connection header", "PUT", "/", "h", {{"Connection", "close"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(http1_request_head(c.method, c.target, c.host, c.headers, 0));
  }
}

}  // namespace http1_wire_test
}  // namespace ravik::net
