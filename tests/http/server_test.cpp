/*
 * Runs the HTTP server on real sockets and compares what a client receives, often byte for byte:
 * routing, framing, time-outs, cancellation and listening. A typical test fills a Router with
 * coroutine handlers, moves it into a TestServer, sends raw request text through a RawClient and
 * checks the parsed answer. Where a handler and the test must wait for each other or pass results,
 * they share atomics, promises or a mutex, because both can run at the same time. The tests of
 * listening and accepting build a Server on an io_context of their own, so that they decide when
 * its loop runs.
 */
#include "http/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "test_client.h"

namespace tarnwick::http {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace std::string_view_literals;
using testing::MakeRequest;
using testing::RawClient;
using testing::TestServer;

// Suspends only the calling coroutine, on a timer of its own executor. The loop goes on serving
// other work meanwhile, which a blocking sleep in a handler would prevent.
asio::awaitable<void> sleepFor(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  t.expires_after(d);
  co_await t.async_wait(asio::use_awaitable);
}

// Polls `ready` every few milliseconds; false when it stays false for 10 s.
asio::awaitable<bool> waitUntil(std::function<bool()> ready) {
  // 2000 rounds of 5 ms make the 10 s. The condition is tried before the first sleep, so one that
  // already holds costs no wait.
  for (int i = 0; i < 2000; ++i) {
    if (ready()) co_return true;
    co_await sleepFor(5ms);
  }
  co_return false;
}

// Reads the whole body; the error text when reading fails.
asio::awaitable<std::string> readBody(Request& r) {
  std::string body;
  for (;;) {
    auto chunk = co_await r.ReadSome();
    // The error text replaces what was read so far: with abc received before a time-out, the
    // result holds the error alone and no abc.
    if (!chunk) co_return "read failed: " + chunk.error();
    // An empty chunk marks the end of the body, not a pause in it.
    if (chunk->empty()) co_return body;
    body += *chunk;
  }
}

Handler writes(std::string text) {
  // The text is captured by value because the handler is kept in the router long after this
  // function has returned. The coroutine reaches it through the lambda object, so the stored
  // handler must live until the coroutine ends.
  return [text](ResponseWriter& w, Request&) -> asio::awaitable<void> { co_await w.Write(text); };
}

Handler echoBody() {
  return [](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
    // The body stays in a local of the coroutine, so it is still there while the Write below is
    // suspended.
    std::string body = co_await readBody(r);
    co_await w.Write(body);
  };
}

// Sends `request` on `c` and reads its answer (`head`: to a HEAD request, without a body).
std::optional<testing::Response> RoundTrip(RawClient& c, std::string_view request,
                                           bool head = false) {
  // Nothing is read before sending. If an earlier answer is still waiting on the connection, that
  // one is returned and not the answer to this request.
  c.Send(request);
  return c.ReadResponse(head);
}

// Holds the head alone; the 15 counts the body "400 Bad Request", which the tests compare
// separately.
const std::string kBadRequest =
    "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nDate: "
    "<date>\r\nContent-Length: 15\r\nConnection: close\r\n\r\n";

TEST(HttpServer, DateIsAnImfFixdate) {
  Router router;
  router.Handle("/", writes("x"));
  TestServer server(std::move(router));
  RawClient c(server.Port());
  auto r = RoundTrip(c, MakeRequest("GET", "/"));
  ASSERT_TRUE(r);
  // The other tests mask the date, so this is where its form on the wire is checked. A missing
  // field turns into an empty text and fails the match.
  EXPECT_TRUE(std::regex_match(
      r->Header("Date").value_or(""),
      std::regex(
          R"((Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d{4} \d\d:\d\d:\d\d GMT)")))
      << r->head;
}

TEST(HttpServer, RoutesExactPathsOnly) {
  Router router;
  router.Handle("/api/run", [](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
    std::string text = std::string(r.Method()) + " " + std::string(r.Path()) +
                       " q=" + std::string(r.Query()) + " target=" + std::string(r.Target());
    co_await w.Write(text);
  });
  TestServer server(std::move(router));
  RawClient c(server.Port());

  // The lower-case method reaches the handler unchanged: the route was registered without a
  // method, and the server does not fold its case.
  auto ok = RoundTrip(c, MakeRequest("post", "/api/run?x=1"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->body, "post /api/run q=x=1 target=/api/run?x=1");

  // The path is decoded before the lookup, so %2F counts as a slash and finds the route, while
  // Target keeps the escape as the client sent it.
  ok = RoundTrip(c, MakeRequest("GET", "/api%2Frun"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->body, "GET /api/run q= target=/api%2Frun");

  // A route matches neither as a prefix, nor with a slash added, nor in another case. The five
  // requests share one connection, so a 404 must also leave it usable.
  for (std::string_view path : {"/api/run/", "/API/RUN", "/api/run/x", "/", "/api"}) {
    auto r = RoundTrip(c, MakeRequest("GET", path));
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(r->HeadWithoutDate(),
              "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\n"
              "X-Content-Type-Options: nosniff\r\nDate: <date>\r\nContent-Length: 19\r\n\r\n")
        << path;
    EXPECT_EQ(r->body, "404 page not found\n") << path;
  }
}

TEST(HttpServer, UncleanPathsAreRedirected) {
  std::atomic<int> calls = 0;
  Router router;
  router.Handle("/api/run", [&calls](ResponseWriter&, Request&) -> asio::awaitable<void> {
    ++calls;
    co_return;
  });
  TestServer server(std::move(router));
  RawClient c(server.Port());
  // The query is carried over, but a question mark with nothing behind it is dropped. A trailing
  // slash survives the cleaning, and escapes such as %20 stay escaped in Location.
  struct Case {
    std::string_view method, target, location;
  } cases[] = {
      {"POST", "/api//run?x=1&y=2", "/api/run?x=1&y=2"},
      {"POST", "/api/./run", "/api/run"},
      {"POST", "/x/../api/run?", "/api/run"},
      {"POST", "/api//run/", "/api/run/"},
      {"POST", "/a%20b//c", "/a%20b/c"},
  };
  // The redirect is decided by the form of the path and not by what is registered: /a%20b//c is
  // redirected too, although no route exists for its clean form.
  for (const Case& k : cases) {
    auto r = RoundTrip(c, MakeRequest(k.method, k.target));
    ASSERT_TRUE(r) << k.target;
    EXPECT_EQ(r->HeadWithoutDate(),
              "HTTP/1.1 301 Moved Permanently\r\nLocation: " + std::string(k.location) +
                  "\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n")
        << k.target;
  }
  // GET also gets a small HTML body, HEAD its headers.
  auto get = RoundTrip(c, MakeRequest("GET", "/api//run?x=1&y=2"));
  ASSERT_TRUE(get);
  EXPECT_EQ(get->HeadWithoutDate(),
            "HTTP/1.1 301 Moved Permanently\r\nContent-Type: text/html; charset=utf-8\r\n"
            "Location: /api/run?x=1&y=2\r\nDate: <date>\r\nContent-Length: 55\r\n\r\n");
  // The ampersand of the query is escaped in the HTML but not in Location. Its five characters are
  // part of the 55 bytes announced above.
  EXPECT_EQ(get->body, "<a href=\"/api/run?x=1&amp;y=2\">Moved Permanently</a>.\n\n");
  auto head = RoundTrip(c, MakeRequest("HEAD", "/api//run"), /*headRequest=*/true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->HeadWithoutDate(),
            "HTTP/1.1 301 Moved Permanently\r\nContent-Type: text/html; charset=utf-8\r\n"
            "Location: /api/run\r\nDate: <date>\r\n\r\n");
  c.Send(MakeRequest("GET", "/api/run"));
  ASSERT_TRUE(c.ReadResponse());
  // Of all these requests only the last, with a clean path, may reach the handler. It counts
  // before its answer is sent, so the value is settled once that answer has been read.
  EXPECT_EQ(calls.load(), 1);
}

// Every refusal of the head parser is in its own table (request_head_test.cpp); these
// few, one per kind of refusal plus the two made while routing, show that a refused
// request is answered once and its connection closed.
TEST(HttpServer, MalformedRequestsGet400AndClose) {
  Router router;
  router.Handle("/", writes("x"));
  TestServer server(std::move(router));
  struct Case {
    std::string_view name;
    // A std::string can carry the zero byte of the "nul in value" case. That literal has the sv
    // suffix because a plain C string would be cut off at the zero.
    std::string request;
  } cases[] = {
      {"method token", "G@T / HTTP/1.1\r\nHost: a\r\n\r\n"},
      {"version", "GET / HTTP/2.0\r\nHost: a\r\n\r\n"},
      {"relative target", "GET a HTTP/1.1\r\nHost: a\r\n\r\n"},
      {"bad escape", "GET /a%zz HTTP/1.1\r\nHost: a\r\n\r\n"},
      {"nul in value", std::string("GET / HTTP/1.1\r\nHost: a\r\nX: a\0b\r\n\r\n"sv)},
      {"obs-fold", "GET / HTTP/1.1\r\nHost: a\r\nX: a\r\n b\r\n\r\n"},
      {"missing host", "GET / HTTP/1.1\r\n\r\n"},
      {"length and chunked",
       "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n"
       "0\r\n\r\n"},
      {"signed length", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: +3\r\n\r\nabc"},
      {"chunked on 1.0", "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"},
  };
  for (const Case& k : cases) {
    // A refusal ends the connection, so each case needs a new one.
    RawClient c(server.Port());
    auto r = RoundTrip(c, k.request);
    ASSERT_TRUE(r) << k.name;
    EXPECT_EQ(r->HeadWithoutDate(), kBadRequest) << k.name;
    EXPECT_EQ(r->body, "400 Bad Request") << k.name;
    EXPECT_TRUE(c.WaitClosed()) << k.name;
  }
}

TEST(HttpServer, BareLineFeedsAreAccepted) {
  Router router;
  router.Handle("/", echoBody());
  TestServer server(std::move(router));
  RawClient c(server.Port());
  // The empty line that ends the head is a bare line feed as well, and the two bytes right behind
  // it must still be taken as the body.
  auto r = RoundTrip(c, "POST / HTTP/1.1\nHost: a\nContent-Length: 2\n\nhi");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "hi");
}

TEST(HttpServer, OversizedHeaderGets431) {
  Router router;
  router.Handle("/", writes("x"));
  TestServer server(std::move(router));

  // Just inside the limit (1 MiB + 4096 for line and header together): served.
  {
    RawClient c(server.Port());
    std::string head = "GET / HTTP/1.1\r\nHost: a\r\nX-Big: ";
    // The head so far is 32 bytes long and the closing CRLF CRLF takes 4. The fill is therefore
    // 1052672 - 32 - 4 = 1052636 bytes, which makes the whole head exactly as long as the limit.
    const std::size_t fill = (1u << 20) + 4096 - head.size() - 4;
    auto r = RoundTrip(c, head + std::string(fill, 'a') + "\r\n\r\n");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
  }
  {
    RawClient c(server.Port());
    // The value alone is 1056768 bytes, 4096 more than the limit for the whole head, so the
    // refusal does not hinge on how the other bytes are counted.
    c.Send("GET / HTTP/1.1\r\nHost: a\r\nX-Big: " + std::string((1u << 20) + 8192, 'a') +
           "\r\n\r\n");
    auto r = c.ReadResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->HeadWithoutDate(),
              "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; "
              "charset=utf-8\r\nDate: <date>\r\nContent-Length: 35\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(r->body, "431 Request Header Fields Too Large");
    EXPECT_TRUE(c.WaitClosed());
  }
}

TEST(HttpServer, BodyFraming) {
  Router router;
  router.Handle("/empty", [](ResponseWriter&, Request&) -> asio::awaitable<void> { co_return; });
  router.Handle("/two", [](ResponseWriter& w, Request&) -> asio::awaitable<void> {
    co_await w.Write("hello ");
    co_await w.Write("world");
  });
  router.Handle("/json", [](ResponseWriter& w, Request&) -> asio::awaitable<void> {
    // The type has to be set before anything is written, since afterwards the head may be gone.
    // Being set by the handler, it also switches off the guess made from the first bytes.
    w.SetHeader("Content-Type", "application/json");
    w.WriteHeader(429);
    co_await w.Write("{\"error\":\"Too many request\"}");
  });
  // The writes add up to 80003 bytes, more than the server holds back. The head must leave before
  // the total is known, so it can state no length.
  router.Handle("/big", [](ResponseWriter& w, Request&) -> asio::awaitable<void> {
    std::string block(40000, 'b');
    co_await w.Write(block);
    co_await w.Write(block);
    co_await w.Write("end");
  });
  // The leading spaces and the capital letters are deliberate: neither may keep the body from
  // being recognised as HTML.
  router.Handle("/html", writes("  <HTML><body>x</body>"));
  TestServer server(std::move(router));
  RawClient c(server.Port());

  auto r = RoundTrip(c, MakeRequest("GET", "/empty"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->HeadWithoutDate(), "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n");

  r = RoundTrip(c, MakeRequest("GET", "/two"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->HeadWithoutDate(),
            "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 11\r\nContent-Type: text/plain; "
            "charset=utf-8\r\n\r\n");
  EXPECT_EQ(r->body, "hello world");

  r = RoundTrip(c, MakeRequest("POST", "/json"));
  ASSERT_TRUE(r);
  // A type set by the handler stands before Date, among the sorted fields, whereas a guessed one
  // comes after Content-Length, as in the answer of /two above.
  EXPECT_EQ(r->HeadWithoutDate(),
            "HTTP/1.1 429 Too Many Requests\r\nContent-Type: application/json\r\nDate: "
            "<date>\r\nContent-Length: 28\r\n\r\n");
  EXPECT_EQ(r->body, "{\"error\":\"Too many request\"}");

  r = RoundTrip(c, MakeRequest("GET", "/html"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Header("Content-Type"), "text/html; charset=utf-8");

  // Beyond the buffer the answer is chunked; the bytes arrive unchanged.
  r = RoundTrip(c, MakeRequest("GET", "/big"));
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->chunked);
  EXPECT_FALSE(r->Header("Content-Length"));
  EXPECT_EQ(r->Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r->body, std::string(80000, 'b') + "end");
  EXPECT_TRUE(r->complete);
}

TEST(HttpServer, FlushSendsEachChunkWhileTheHandlerRuns) {
  // The test sets the flag while the handler polls it, hence the atomic. The handler's captured
  // pointer keeps it alive even if the test ends first.
  auto release = std::make_shared<std::atomic<bool>>(false);
  Router router;
  router.Handle("/stream", [release](ResponseWriter& w, Request&) -> asio::awaitable<void> {
    co_await w.Write("line1\n");
    co_await w.Flush();
    // The handler stays here until the client has the first chunk in hand. That shows Flush sends
    // at once, and not only when the handler returns.
    co_await waitUntil([&] { return release->load(); });
    co_await w.Write("\n[ERROR] Command executed with error: exit status 2 \n");
    co_await w.Flush();
    co_await w.Flush();  // nothing new: no empty chunk
  });
  TestServer server(std::move(router));
  RawClient c(server.Port());
  c.Send(MakeRequest("POST", "/stream"));
  const std::string first =
      "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Type: text/plain; "
      "charset=utf-8\r\nTransfer-Encoding: chunked\r\n\r\n6\r\nline1\n\r\n";
  // The date is 29 bytes where `first` has "<date>".
  std::string got = c.ReadBytes(first.size() - 6 + 29);
  // The status line takes 17 bytes, "Date: " 6, the date 29 and its CRLF 2, together 54. With
  // fewer bytes the replacement below could not be relied on.
  ASSERT_GE(got.size(), 54u);
  got.replace(got.find("Date: ") + 6, 29, "<date>");
  EXPECT_EQ(got, first);
  release->store(true);
  // The chunk's size 35 is hexadecimal for 53 bytes. With 4 bytes of size line, 2 of CRLF and 5
  // for the closing chunk that makes the 64 read here.
  EXPECT_EQ(c.ReadBytes(64),
            "35\r\n\n[ERROR] Command executed with error: exit status 2 \n\r\n0\r\n\r\n");
  // The connection stays open for the next request.
  auto r = RoundTrip(c, MakeRequest("GET", "/none"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
}

// FlushEach puts on the wire exactly what Write and Flush for each piece would: the same
// header, one chunk per piece (the first joined by what was buffered), empty pieces none.
TEST(HttpServer, FlushEachSendsWhatWriteAndFlushWould) {
  Router router;
  router.Handle("/each", [](ResponseWriter& w, Request&) -> asio::awaitable<void> {
    co_await w.Write("x");
    std::string_view first[] = {"a\n", "", "b\n"};
    // The array and the texts it refers to live in the coroutine's frame, so they remain valid
    // while the call is suspended.
    co_await w.FlushEach(first);
    std::string_view second[] = {"c\n"};
    co_await w.FlushEach(second);
  });
  router.Handle("/one-by-one", [](ResponseWriter& w, Request&) -> asio::awaitable<void> {
    co_await w.Write("x");
    for (std::string_view piece : {"a\n", "", "b\n", "c\n"}) {
      co_await w.Write(piece);
      co_await w.Flush();
    }
  });
  TestServer server(std::move(router));
  for (std::string_view version : {"HTTP/1.1", "HTTP/1.0"}) {
    for (std::string_view method : {"GET", "HEAD"}) {
      std::string wire[2];
      int i = 0;
      for (std::string_view path : {"/each", "/one-by-one"}) {
        RawClient c(server.Port());
        // Asking for the close in all four combinations lets both versions end alike, so the heads
        // of the two paths can be compared without regard to keep-alive.
        c.Send(std::string(method) + " " + std::string(path) + " " + std::string(version) +
               "\r\nHost: a\r\nConnection: close\r\n\r\n");
        auto r = c.ReadResponse(method == "HEAD");
        ASSERT_TRUE(r) << path;
        if (version == "HTTP/1.1" && method == "GET") {
          // Chunk borders must be checked here, because the comparison of the two paths further
          // down sees only the head and the joined body.
          EXPECT_EQ(r->chunks, (std::vector<std::string>{"xa\n", "b\n", "c\n"})) << path;
        }
        if (method == "GET") {
          EXPECT_EQ(r->body, "xa\nb\nc\n") << version << path;
        }
        wire[i++] = r->HeadWithoutDate() + r->body;
      }
      EXPECT_EQ(wire[0], wire[1]) << version << " " << method;
    }
  }
}

TEST(HttpServer, HeadGetsHeadersWithoutBody) {
  Router router;
  router.Handle("/small", writes("hello"));
  router.Handle("/stream", [](ResponseWriter& w, Request&) -> asio::awaitable<void> {
    co_await w.Write("line\n");
    co_await w.Flush();
    co_await w.Write("more\n");
  });
  TestServer server(std::move(router));
  RawClient c(server.Port());
  auto r = RoundTrip(c, MakeRequest("HEAD", "/small"), true);
  ASSERT_TRUE(r);
  // The handler ended before anything was sent, so the length of its body is known and stated even
  // though the body itself stays away.
  EXPECT_EQ(r->HeadWithoutDate(),
            "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 5\r\nContent-Type: text/plain; "
            "charset=utf-8\r\n\r\n");
  r = RoundTrip(c, MakeRequest("HEAD", "/stream"), true);
  ASSERT_TRUE(r);
  // The flush forces the head out before the end of the body is known. It names no length, and no
  // chunked coding either, as no body follows.
  EXPECT_EQ(r->HeadWithoutDate(),
            "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n");
  // No body byte was sent: the next answer starts right after the headers.
  r = RoundTrip(c, MakeRequest("GET", "/small"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "hello");
}

TEST(HttpServer, Http10) {
  Router router;
  router.Handle("/small", writes("hello"));
  router.Handle("/stream", [](ResponseWriter& w, Request&) -> asio::awaitable<void> {
    co_await w.Write("a\n");
    co_await w.Flush();
    co_await w.Write("b\n");
    co_await w.Flush();
  });
  TestServer server(std::move(router));
  {
    RawClient c(server.Port());
    // Without a keep-alive request, HTTP/1.0 means one answer for each connection.
    auto r = RoundTrip(c, "GET /small HTTP/1.0\r\n\r\n");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->HeadWithoutDate(),
              "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 5\r\nContent-Type: text/plain; "
              "charset=utf-8\r\n\r\n");
    EXPECT_TRUE(c.WaitClosed());
  }
  {
    RawClient c(server.Port());
    auto r = RoundTrip(c, "GET /small HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Header("Connection"), "keep-alive");
    // The second request on the same connection proves that the keep-alive announced in the first
    // answer is also kept.
    r = RoundTrip(c, "GET /small HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "hello");
  }
  {
    // A streamed answer cannot be chunked for HTTP/1.0: its end is the connection's end.
    RawClient c(server.Port());
    // The client asks for keep-alive here too, but the answer does not confirm it: the close is
    // needed to mark the end of the body.
    auto r = RoundTrip(c, "GET /stream HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->HeadWithoutDate(),
              "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n");
    EXPECT_EQ(r->body, "a\nb\n");
    EXPECT_TRUE(r->complete);
  }
}

TEST(HttpServer, KeepAliveAndPipelining) {
  Router router;
  router.Handle("/echo", echoBody());
  TestServer server(std::move(router));
  RawClient c(server.Port());
  for (int i = 0; i < 3; ++i) {
    auto r = RoundTrip(c, MakeRequest("POST", "/echo", "", "n" + std::to_string(i)));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "n" + std::to_string(i));
  }
  // Three requests in one send, one of them chunked, and one with Connection: close.
  c.Send(MakeRequest("POST", "/echo", "", "first") +
         MakeRequest("POST", "/echo", "Transfer-Encoding: chunked\r\n") +
         "4\r\nWiki\r\n5;name=value\r\npedia\r\n0\r\nTrailer: x\r\n\r\n" +
         MakeRequest("POST", "/echo", "Connection: close\r\n", "last"));
  // Answers must come in the order of the requests. The chunked body is put together from 4 and 5
  // bytes to Wikipedia, with the chunk extension and the trailer left out, and the next request
  // has to be found right behind that trailer.
  for (std::string_view want : {"first", "Wikipedia", "last"}) {
    auto r = c.ReadResponse();
    ASSERT_TRUE(r) << want;
    EXPECT_EQ(r->body, want);
    if (want == "last") {
      EXPECT_EQ(r->Header("Connection"), "close");
    }
  }
  EXPECT_TRUE(c.WaitClosed());
}

TEST(HttpServer, UnreadBodiesAreDiscardedOrTheConnectionCloses) {
  Router router;
  router.Handle("/ignore", writes("ok"));
  TestServer server(std::move(router));
  RawClient c(server.Port());
  // The unread body looks like a request on purpose. The server has to skip it by its length
  // before it looks for the next head.
  c.Send(MakeRequest("POST", "/ignore", "", "GET /smuggled HTTP/1.1\r\nHost: a\r\n\r\n"));
  // The call sends the second request but reads the answer to the first, hence "ok" here and the
  // 404 only from the next read.
  auto r = RoundTrip(c, MakeRequest("GET", "/nothing"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "ok");
  r = c.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(r->body, "404 page not found\n");

  // Too much to discard: the answer comes and then the connection closes.
  RawClient big(server.Port());
  // 10000000 bytes are announced and 300000 sent. The rest never comes, so a server that insisted
  // on reading the body to its end would not get to the next request.
  big.Send("POST /ignore HTTP/1.1\r\nHost: a\r\nContent-Length: 10000000\r\n\r\n" +
           std::string(300000, 'x'));
  r = big.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "ok");
  EXPECT_TRUE(big.WaitClosed());
}

TEST(HttpServer, MalformedChunkFailsTheReadAndClosesTheConnection) {
  Router router;
  router.Handle("/echo", echoBody());
  TestServer server(std::move(router));
  // The three bodies break different rules: a size that is not hexadecimal, 3 bytes of data
  // without a line end behind them, and a size of 17 hex digits, which is 68 bits and does not fit
  // into 64.
  for (std::string_view chunks :
       {"zz\r\nabc\r\n0\r\n\r\n", "3\r\nabcX\r\n0\r\n\r\n", "fffffffffffffffff\r\n"}) {
    RawClient c(server.Port());
    // After a broken chunk nobody can tell where the body ends. The bytes of the next request are
    // therefore not to be read as one, and the connection has to close.
    c.Send(MakeRequest("POST", "/echo", "Transfer-Encoding: chunked\r\n") + std::string(chunks) +
           MakeRequest("GET", "/smuggled"));
    auto r = c.ReadResponse();
    ASSERT_TRUE(r) << chunks;
    EXPECT_EQ(r->body.substr(r->body.find("read failed")),
              "read failed: malformed chunked encoding")
        << chunks;
    EXPECT_TRUE(c.WaitClosed()) << chunks;
  }
}

TEST(HttpServer, ExpectContinueOnlyWhenTheBodyIsRead) {
  Router router;
  router.Handle("/echo", echoBody());
  router.Handle("/ignore", writes("ok"));
  TestServer server(std::move(router));
  {
    RawClient c(server.Port());
    c.Send("POST /echo HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n");
    // The 25 bytes are the whole interim answer. The client sends its body only after them, so
    // they must come from the handler's first read and not wait for data.
    EXPECT_EQ(c.ReadBytes(25), "HTTP/1.1 100 Continue\r\n\r\n");
    auto r = RoundTrip(c, "body");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "body");
  }
  {
    RawClient c(server.Port());
    auto r = RoundTrip(
        c, "POST /ignore HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n");
    ASSERT_TRUE(r);
    // The answer comes without an interim 100 before it, because this handler never reads the
    // body.
    EXPECT_EQ(r->HeadWithoutDate(),
              "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 2\r\nContent-Type: text/plain; "
              "charset=utf-8\r\n\r\n");
    EXPECT_EQ(r->body, "ok");
    // The body was never asked for, so the connection cannot be reused.
    EXPECT_TRUE(c.WaitClosed());
  }
}

TEST(HttpServer, ReadTimeoutClosesWithoutAnswerOrFailsTheBodyRead) {
  ServerOptions options;
  // Short enough to run out within the test, while the handler of /slow sleeps three times as long
  // after reading its body.
  options.readTimeout = 300ms;
  Router router;
  router.Handle("/echo", echoBody());
  router.Handle("/slow", [](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
    std::string body = co_await readBody(r);
    // Well past the read deadline: the request was read to its end, so no limit applies.
    co_await sleepFor(900ms);
    co_await w.Write(body);
  });
  TestServer server(std::move(router), options);
  {
    RawClient c(server.Port());
    c.Send("GET /echo HTTP/1.1\r\nHost:");
    EXPECT_TRUE(c.WaitClosed());
    // The head was never finished, so there is no request to answer and the connection ends
    // without a byte.
    EXPECT_EQ(c.ReadToEnd(), "");
  }
  {
    RawClient c(server.Port());
    auto r = RoundTrip(c, "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 10\r\n\r\nabc");
    ASSERT_TRUE(r);
    // Only 3 of the 10 bytes arrive. The time-out fails the handler's read, but the answer can
    // still be written before the connection closes.
    EXPECT_EQ(r->body, "read failed: i/o timeout");
    EXPECT_TRUE(c.WaitClosed());
  }
  {
    RawClient c(server.Port());
    auto r = RoundTrip(c, MakeRequest("POST", "/slow", "", "late"));
    ASSERT_TRUE(r);
    // The body was complete before the deadline, and the 900 ms the handler spends afterwards do
    // not count against it.
    EXPECT_EQ(r->body, "late");
  }
}

TEST(HttpServer, IdleTimeoutIsSeparateFromTheReadTimeout) {
  ServerOptions options;
  options.readTimeout = 200ms;
  options.idleTimeout = 5s;
  Router router;
  router.Handle("/", writes("x"));
  {
    TestServer server(std::move(router), options);
    RawClient c(server.Port());
    c.Send(MakeRequest("GET", "/"));
    ASSERT_TRUE(c.ReadResponse());
    // Longer than the read time-out, shorter than the idle one: still open.
    EXPECT_FALSE(c.WaitReadable(600ms));
    auto r = RoundTrip(c, MakeRequest("GET", "/"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "x");
  }
  options.idleTimeout = 200ms;
  // The first router has been moved into the first server, so the second server needs one of its
  // own.
  Router again;
  again.Handle("/", writes("x"));
  TestServer server(std::move(again), options);
  RawClient c(server.Port());
  c.Send(MakeRequest("GET", "/"));
  ASSERT_TRUE(c.ReadResponse());
  EXPECT_TRUE(c.WaitClosed());
}

// Counts the connections the server holds open.
struct OpenConnections : ServerObserver {
  // Changed from the server's side and read by the test while the server runs, hence atomic.
  std::atomic<int> open{0};
  void ConnectionOpened() override { ++open; }
  void ConnectionClosed() override { --open; }
  void RequestAnswered(int, int) override {}
};

// An idle keep-alive connection either waits warm or parks (at once when no warm place is
// left, or after warmIdleTime): either way it serves its next requests, pipelined ones
// included, is closed by the idle time-out, and its close is counted once.
TEST(HttpServer, IdleConnectionsWarmOrParkedServeTheNextRequestAndTimeOut) {
  struct Case {
    const char* name;
    int warm;
    std::chrono::milliseconds warmTime, pause;
  };
  // The pause decides which state a connection is in when its next request comes: 100 ms is well
  // within a warm time of 2 s, while 300 ms is beyond one of 100 ms. With a limit of 0 no place is
  // warm, so the pause does not matter.
  for (const Case& c : {Case{"parked at once", 0, 2s, 0ms}, Case{"warm", 64, 2s, 100ms},
                        Case{"parked after the warm time", 64, 100ms, 300ms}}) {
    SCOPED_TRACE(c.name);
    // The options hold only a pointer to the observer. It is declared before the server so that it
    // is destroyed after it.
    OpenConnections observer;
    ServerOptions options;
    options.warmIdleLimit = c.warm;
    options.warmIdleTime = c.warmTime;
    options.idleTimeout = 1s;
    options.observer = &observer;
    Router router;
    router.Handle("/echo", echoBody());
    TestServer server(std::move(router), options);
    std::vector<std::unique_ptr<RawClient>> clients;
    for (int i = 0; i < 3; ++i) clients.push_back(std::make_unique<RawClient>(server.Port()));
    for (int round = 0; round < 3; ++round) {
      for (auto& client : clients) {
        const std::string a = "a" + std::to_string(round), b = "b" + std::to_string(round);
        // Both requests go out in one send. The bytes of the second are likely to have arrived
        // already when the first is answered, and going idle must not lose them.
        client->Send(MakeRequest("POST", "/echo", "", a) + MakeRequest("POST", "/echo", "", b));
        for (const std::string& want : {a, b}) {
          auto r = client->ReadResponse();
          ASSERT_TRUE(r) << want;
          EXPECT_EQ(r->body, want);
        }
      }
      std::this_thread::sleep_for(c.pause);
    }
    // Three clients and three rounds must still mean three connections: parking is not a close,
    // and waking is not an open.
    EXPECT_EQ(observer.open, 3);
    for (auto& client : clients) EXPECT_TRUE(client->WaitClosed());
    // A client can see its connection end before the observer has been told, so the count gets up
    // to 5 s to fall.
    for (int i = 0; i < 500 && observer.open != 0; ++i) std::this_thread::sleep_for(10ms);
    // A close counted twice would take the count below zero and fail here as well.
    EXPECT_EQ(observer.open, 0);
  }
}

// Carries results from a handler to its test; each test uses only the members it needs. A
// shared_ptr holds it, so the handler can still write to it if the test has given up waiting.
struct Observed {
  std::mutex mu;
  std::optional<cancel::Context> context;
  std::promise<bool> writeResult;
  std::promise<bool> cancelledAfterWrite;
  std::promise<bool> cancelled;
};

TEST(HttpServer, ContextCancelledWhenTheHandlerReturns) {
  auto seen = std::make_shared<Observed>();
  Router router;
  router.Handle("/", [seen](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
    // The lock is held in a coroutine, which works because there is no co_await before the end:
    // the thread that took it also releases it.
    std::lock_guard lock(seen->mu);
    seen->context = r.Context();
    EXPECT_FALSE(r.Context().Cancelled());
    co_return;
  });
  TestServer server(std::move(router));
  RawClient c(server.Port());
  c.Send(MakeRequest("GET", "/"));
  ASSERT_TRUE(c.ReadResponse());
  std::lock_guard lock(seen->mu);
  ASSERT_TRUE(seen->context);
  // The copy was kept beyond the request and must still show the cancellation. This matters for
  // work that a handler started and left running with its context.
  EXPECT_TRUE(seen->context->Cancelled());
}

TEST(HttpServer, ContextCancelledWhenTheClientGoesAway) {
  auto seen = std::make_shared<Observed>();
  Router router;
  router.Handle("/", [seen](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
    // The body is read to its end first, so the server has to notice the client's departure by
    // itself, with no read of the handler pending.
    std::string body = co_await readBody(r);
    cancel::Context ctx = r.Context();
    seen->cancelled.set_value(co_await waitUntil([&] { return ctx.Cancelled(); }));
  });
  TestServer server(std::move(router));
  for (bool reset : {false, true}) {
    // A promise can be fulfilled only once, so each round gets a new one. It is put in place
    // before the request is sent, when no handler is using it.
    seen->cancelled = std::promise<bool>();
    auto done = seen->cancelled.get_future();
    RawClient c(server.Port());
    c.Send(MakeRequest("POST", "/", "", "body"));
    c.Close(reset);
    ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(done.get()) << reset;
  }
}

TEST(HttpServer, PipelinedBytesSeenWhileWatchingForCloseAreKept) {
  auto second = std::make_shared<std::atomic<bool>>(false);
  auto started = std::make_shared<std::promise<void>>();
  Router router;
  router.Handle("/first", [=](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
    started->set_value();
    co_await waitUntil([&] { return second->load(); });
    // Bytes of a second request are a sign of life: while watching for the close, the server must
    // not mistake them for the client's departure.
    EXPECT_FALSE(r.Context().Cancelled());
    co_await w.Write("one");
  });
  router.Handle("/second", writes("two"));
  TestServer server(std::move(router));
  RawClient c(server.Port());
  c.Send(MakeRequest("GET", "/first"));
  // The second request must go out only once the first handler is running; otherwise it could
  // arrive together with the first and never meet the watching read.
  started->get_future().wait();
  c.Send(MakeRequest("GET", "/second"));
  std::this_thread::sleep_for(100ms);  // let the watching read take its byte
  second->store(true);
  auto r = c.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "one");
  r = c.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "two");
}

TEST(HttpServer, FailedWriteCancelsTheContextAtOnce) {
  auto seen = std::make_shared<Observed>();
  Router router;
  router.Handle("/", [seen](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
    co_await w.Write("start\n");
    co_await w.Flush();
    // The client resets the connection; keep writing until a write fails.
    std::string block(65536, 'x');
    bool ok = true;
    // Writes may still succeed for a while after the client has gone, as the kernel accepts the
    // bytes first. The loop goes on until one fails, with a bound so that it ends in any case.
    for (int i = 0; i < 100000 && ok; ++i) {
      ok = co_await w.Write(block) && co_await w.Flush();
    }
    // Read directly after the failed write, with no wait between, so the write itself must have
    // cancelled the context. Both values are set in this order, so once writeResult is ready the
    // other one is too.
    seen->cancelledAfterWrite.set_value(r.Context().Cancelled());
    seen->writeResult.set_value(ok);
  });
  TestServer server(std::move(router));
  auto result = seen->writeResult.get_future();
  auto cancelled = seen->cancelledAfterWrite.get_future();
  RawClient c(server.Port());
  c.Send(MakeRequest("GET", "/"));
  // The first bytes show that the answer has begun, so the reset meets a handler that is already
  // writing.
  c.ReadBytes(10);
  c.Close(/*reset=*/true);
  ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(result.get());
  EXPECT_TRUE(cancelled.get());
}

TEST(HttpServer, WriteTimeoutEndsTheAnswer) {
  ServerOptions options;
  options.writeTimeout = 300ms;
  auto seen = std::make_shared<Observed>();
  Router router;
  router.Handle("/", [seen](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
    co_await w.Write("early\n");
    co_await w.Flush();
    // 700 ms takes the handler past the write deadline of 300 ms while it has nothing to send, so
    // the deadline strikes at the next write.
    co_await sleepFor(700ms);
    bool ok = co_await w.Write("late\n") && co_await w.Flush();
    seen->cancelledAfterWrite.set_value(r.Context().Cancelled());
    seen->writeResult.set_value(ok);
  });
  TestServer server(std::move(router), options);
  RawClient c(server.Port());
  auto r = RoundTrip(c, MakeRequest("GET", "/"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->chunks, std::vector<std::string>{"early\n"});
  // The head and the first chunk are out and cannot be taken back. The missing closing chunk tells
  // the client that the answer was cut off.
  EXPECT_FALSE(r->complete);
  EXPECT_FALSE(seen->writeResult.get_future().get());
  EXPECT_TRUE(seen->cancelledAfterWrite.get_future().get());
}

// Block i of WritesLargerThanTheSendBufferArriveWhole: its own letter, marked at both ends.
std::string LargeBlock(int i, std::size_t size) {
  // The 16 blocks run from a to p. Swapped blocks show by their letter, and a lost or repeated
  // byte shifts the marks at the ends.
  std::string block(size, static_cast<char>('a' + i));
  block.front() = '<';
  block.back() = '>';
  return block;
}

// 4 MiB in writes far larger than the socket's send buffer: each is partly taken by the
// kernel at once and the rest waits for the reader, who starts late. Every byte must arrive
// once and in order.
TEST(HttpServer, WritesLargerThanTheSendBufferArriveWhole) {
  constexpr int kBlocks = 16;
  constexpr std::size_t kBlock = 256 * 1024;
  Router router;
  router.Handle("/", [](ResponseWriter& w, Request&) -> asio::awaitable<void> {
    for (int i = 0; i < kBlocks; ++i) {
      // The block is a temporary of this expression and lives across the co_await, so a write
      // waiting for the reader still finds its bytes.
      if (!co_await w.Write(LargeBlock(i, kBlock)) || !co_await w.Flush()) co_return;
    }
  });
  TestServer server(std::move(router));
  RawClient c(server.Port());
  c.Send(MakeRequest("GET", "/"));
  std::this_thread::sleep_for(200ms);  // let the send buffer fill before reading
  auto r = c.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->complete);
  ASSERT_EQ(r->body.size(), kBlocks * kBlock);
  for (int i = 0; i < kBlocks; ++i) {
    // Compared inside EXPECT_TRUE so that a failure names the block and does not print 256 KiB of
    // text.
    EXPECT_TRUE(r->body.compare(i * kBlock, kBlock, LargeBlock(i, kBlock)) == 0) << "block " << i;
  }
}

// A client that stops reading: the write that no longer fits waits, and the write deadline
// ends it while it waits, failing the write and cancelling the request.
TEST(HttpServer, WriteDeadlineEndsAWriteThatWaitsForTheClient) {
  ServerOptions options;
  options.writeTimeout = 300ms;
  auto seen = std::make_shared<Observed>();
  Router router;
  router.Handle("/", [seen](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
    const std::string block(65536, 'x');
    bool ok = true;
    // The client never reads, so once the buffers between the two are full a write can only wait.
    // Without the deadline the loop would hang in it.
    for (int i = 0; i < 100000 && ok; ++i) ok = co_await w.Write(block) && co_await w.Flush();
    seen->cancelledAfterWrite.set_value(r.Context().Cancelled());
    seen->writeResult.set_value(ok);
  });
  TestServer server(std::move(router), options);
  RawClient c(server.Port());
  c.Send(MakeRequest("GET", "/"));
  auto result = seen->writeResult.get_future();
  ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(result.get());
  EXPECT_TRUE(seen->cancelledAfterWrite.get_future().get());
  EXPECT_TRUE(c.WaitClosed(10s));
}

TEST(HttpServer, SecondStatusIsIgnoredWithAWarning) {
  Router router;
  router.Handle("/twice", [](ResponseWriter& w, Request&) -> asio::awaitable<void> {
    w.WriteHeader(201);
    w.WriteHeader(500);
    co_return;
  });
  router.Handle("/late", [](ResponseWriter& w, Request&) -> asio::awaitable<void> {
    co_await w.Write("x");
    // The write before it has already settled the status as 200, though the byte may still be in
    // the buffer.
    w.WriteHeader(404);
  });
  TestServer server(std::move(router));
  RawClient c(server.Port());
  ::testing::internal::CaptureStderr();
  auto twice = RoundTrip(c, MakeRequest("GET", "/twice"));
  auto late = RoundTrip(c, MakeRequest("GET", "/late"));
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(twice && late);
  EXPECT_EQ(twice->status, 201);
  EXPECT_EQ(late->status, 200);
  // The match covers the whole log, so there must be exactly these two warnings, in the order of
  // the requests, and each names the status that was ignored.
  EXPECT_TRUE(std::regex_match(
      log,
      std::regex(
          R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d http: superfluous WriteHeader call \(status 500 ignored\)
\d{4}/\d\d/\d\d \d\d:\d\d:\d\d http: superfluous WriteHeader call \(status 404 ignored\)
)"))) << log;
}

TEST(HttpServer, HandlerFailureEndsOnlyItsConnection) {
  Router router;
  router.Handle("/throw", [](ResponseWriter& w, Request&) -> asio::awaitable<void> {
    co_await w.Write("partial\n");
    co_await w.Flush();
    throw std::runtime_error("boom");
  });
  router.Handle("/ok", writes("fine"));
  TestServer server(std::move(router));
  // Opened before the failure and used after it, so it shows that a connection already in place
  // outlives the failed handler of another.
  RawClient other(server.Port());
  ::testing::internal::CaptureStderr();
  RawClient c(server.Port());
  auto r = RoundTrip(c, MakeRequest("GET", "/throw"));
  // Waits for the close before the capture ends, so that the log covers the whole life of the
  // failed connection.
  EXPECT_TRUE(c.WaitClosed());
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->chunks, std::vector<std::string>{"partial\n"});
  // The flush had sent status 200 before the handler threw, so no error status is possible any
  // more. Leaving out the closing chunk is what marks the answer as failed.
  EXPECT_FALSE(r->complete);
  EXPECT_TRUE(
      std::regex_match(log, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d http: handler failed: boom
)"))) << log;
  auto ok = RoundTrip(other, MakeRequest("GET", "/ok"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->body, "fine");
}

TEST(HttpServer, ListenAddresses) {
  asio::io_context ioc;
  struct Case {
    std::string addr;
    std::string error;  // empty: listening works
  } cases[] = {
      {":0", ""},
      {"127.0.0.1:0", ""},
      {"[::1]:0", ""},
      {"localhost:0", ""},
      {"::1:0", "listen tcp ::1:0: address ::1:0: too many colons in address"},
      {"127.0.0.1:9000:0",
       "listen tcp 127.0.0.1:9000:0: address 127.0.0.1:9000:0: too many colons in address"},
      {"127.0.0.1", "listen tcp 127.0.0.1: address 127.0.0.1: missing port in address"},
      {"[::1]", "listen tcp [::1]: address [::1]: missing port in address"},
      {"127.0.0.1:http", "listen tcp 127.0.0.1:http: lookup tcp/http: unknown port"},
      {"192.0.2.10:0", "listen tcp 192.0.2.10:0: bind: Cannot assign requested address"},
  };
  for (const Case& k : cases) {
    Server server(ioc.get_executor(), Router{});
    auto r = server.Listen(k.addr);
    if (k.error.empty()) {
      EXPECT_TRUE(r) << k.addr << ": " << r.error();
      // Port 0 leaves the choice to the system, and Port() has to report the number chosen.
      EXPECT_NE(server.Port(), 0) << k.addr;
    } else {
      ASSERT_FALSE(r) << k.addr;
      EXPECT_EQ(r.error(), k.error);
    }
  }

  // All addresses: reachable over IPv4 and IPv6 loopback.
  Router router;
  router.Handle("/", writes("x"));
  Server any(ioc.get_executor(), std::move(router));
  ASSERT_TRUE(any.Listen(":0"));
  for (const char* host : {"127.0.0.1", "::1"}) {
    asio::ip::tcp::socket s(ioc);
    boost::system::error_code ec;
    // The loop is not running and nothing accepts, yet the connect succeeds: the kernel completes
    // it for a listening socket by itself.
    s.connect({asio::ip::make_address(host), any.Port()}, ec);
    EXPECT_FALSE(ec) << host << ": " << ec.message();
  }

  // A port in use.
  Server first(ioc.get_executor(), Router{});
  // This server stays alive to the end of the test and so keeps its port taken while the second
  // one tries it.
  ASSERT_TRUE(first.Listen("127.0.0.1:0"));
  const std::string taken = "127.0.0.1:" + std::to_string(first.Port());
  Server second(ioc.get_executor(), Router{});
  auto r = second.Listen(taken);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "listen tcp " + taken + ": bind: Address already in use");
}

// The peer address a handler sees, and the caller name a guard in front of it records,
// which lasts for that request only.
TEST(HttpServer, RemoteAndCaller) {
  Router router;
  router.Handle("/", [](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
    // Both requests use one connection. The caller's name set in the first must not be there at
    // the start of the second, which is why the value before any change goes into the answer.
    std::string before(r.Caller());
    if (r.Query() == "who=ann") r.SetCaller("ann");
    co_await w.Write(std::string(r.Remote()) + " before=" + before +
                     " after=" + std::string(r.Caller()));
  });
  TestServer server(std::move(router));
  RawClient c(server.Port());
  sockaddr_in local{};
  socklen_t len = sizeof local;
  // The client's own local address is what the server sees as its peer, so the expected text can
  // be built from it.
  ASSERT_EQ(getsockname(c.Fd(), reinterpret_cast<sockaddr*>(&local), &len), 0);
  const std::string peer = "127.0.0.1:" + std::to_string(ntohs(local.sin_port));
  auto r = RoundTrip(c, MakeRequest("GET", "/?who=ann"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, peer + " before= after=ann");
  r = RoundTrip(c, MakeRequest("GET", "/"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, peer + " before= after=");

  // On a socket listening on every address: IPv4 clients show as IPv4, IPv6 in brackets.
  asio::io_context ioc;
  Router any;
  any.Handle("/", [](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
    co_await w.Write(r.Remote());
  });
  Server dual(ioc.get_executor(), std::move(any));
  ASSERT_TRUE(dual.Listen(":0"));
  asio::co_spawn(ioc, dual.Serve(), asio::detached);
  // The client calls below block, so the loop needs a thread of its own to answer them.
  std::thread runner([&ioc] { ioc.run(); });
  for (const char* host : {"127.0.0.1", "::1"}) {
    asio::io_context cio;
    asio::ip::tcp::socket s(cio);
    boost::system::error_code ec;
    s.connect({asio::ip::make_address(host), dual.Port()}, ec);
    ASSERT_FALSE(ec) << host << ": " << ec.message();
    const std::string want = (std::string_view(host) == "::1" ? "[::1]:" : "127.0.0.1:") +
                             std::to_string(s.local_endpoint().port());
    asio::write(s, asio::buffer(MakeRequest("GET", "/", "Connection: close\r\n")));
    std::string got;
    // Reads until the server closes, as the request asked. The end of the stream is reported
    // through ec, which keeps the read from throwing.
    asio::read(s, asio::dynamic_buffer(got), ec);
    // The body is the last thing received, so a comparison with the end, including the blank line
    // before it, checks it without parsing the head.
    EXPECT_TRUE(got.ends_with("\r\n\r\n" + want)) << host << ": " << got;
  }
  ioc.stop();
  runner.join();
}

TEST(HttpServer, ListeningSocketIsCloseOnExec) {
  asio::io_context ioc;
  Server server(ioc.get_executor(), Router{});
  ASSERT_TRUE(server.Listen("127.0.0.1:0"));
  // Find the listening descriptor by its port.
  bool found = false;
  for (int fd = 3; fd < 1024; ++fd) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    // Descriptors that are closed or are not sockets fail here and are passed over.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) continue;
    if (ss.ss_family != AF_INET) continue;
    auto* in = reinterpret_cast<sockaddr_in*>(&ss);
    if (ntohs(in->sin_port) != server.Port()) continue;
    found = true;
    // Without the flag, a program started by this process would inherit the socket and could keep
    // the port taken after the server is gone.
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
  }
  EXPECT_TRUE(found);
}

// Runs out of descriptors in a child process: accepting fails with EMFILE, the server logs
// each failure with a doubling pause, and serves the waiting client once a descriptor is free.
TEST(HttpServer, AcceptBacksOffWhileOutOfDescriptors) {
  char logPath[] = "/tmp/tarnwick_accept_XXXXXX";
  int logFd = ::mkstemp(logPath);
  ASSERT_GE(logFd, 0);
  // The limit and the used-up descriptors belong to the child alone, so the other tests keep
  // theirs. The child leaves through _exit in each branch and never returns into the test runner;
  // its exit code tells which step failed.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(logFd, 2);
    asio::io_context ioc;
    Router router;
    router.Handle("/", writes("served"));
    ServerOptions options;
    // The low cap lets the pauses reach it quickly: 5, 10, 20, 40 and 40 ms are 115 ms in all.
    options.acceptBackoffMax = 40ms;
    Server server(ioc.get_executor(), std::move(router), options);
    if (!server.Listen("127.0.0.1:0")) ::_exit(10);
    asio::co_spawn(ioc, server.Serve(), asio::detached);
    // Connected before the descriptors run out and before the loop runs. The connection waits in
    // the listen queue, and accepting it is what fails later.
    RawClient client(server.Port());
    if (!client.Connected()) ::_exit(11);
    // Use up every descriptor below a tight limit, so the accept has none.
    rlimit lim{};
    ::getrlimit(RLIMIT_NOFILE, &lim);
    int highest = 0;
    for (int fd = 0; fd < 1024; ++fd) {
      // Only the highest open number matters, since the limit applies to the numbers of
      // descriptors and not to how many are open.
      if (::fcntl(fd, F_GETFD) >= 0) highest = fd;
    }
    // A few slots above the highest open descriptor, so there is something to fill and
    // later free even when the table has no holes (as under a runner that leaves nothing
    // open beyond the standard three).
    lim.rlim_cur = std::min(static_cast<rlim_t>(highest + 1 + 8), lim.rlim_max);
    if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) ::_exit(13);
    // The log file is the one descriptor sure to be open here, whatever the runner left on
    // the standard ones.
    std::vector<int> fillers;
    // Duplicates the log's descriptor until no number below the limit is left, including any holes
    // in the table.
    for (int fd; (fd = ::dup(logFd)) >= 0;) fillers.push_back(fd);
    if (fillers.empty()) ::_exit(14);
    client.Send(MakeRequest("GET", "/"));
    // Serve until five failures are logged, however slowly a loaded machine gets there.
    const auto logLines = [&] {
      char buf[4096];
      // The descriptor shares its file position with the child's standard error. Reading at a
      // fixed offset leaves that position alone, where an ordinary read would move the place of
      // the next log line.
      ssize_t n = ::pread(logFd, buf, sizeof buf, 0);
      return n > 0 ? std::count(buf, buf + n, '\n') : 0;
    };
    for (const auto until = std::chrono::steady_clock::now() + 30s;
         logLines() < 5 && std::chrono::steady_clock::now() < until;) {
      // Short turns of the loop let the server accept, fail and wait, with a look at the log in
      // between.
      ioc.run_for(10ms);
    }
    for (int fd : fillers) ::close(fd);
    // Runs the loop aside because ReadResponse blocks. The next accept attempt now finds free
    // descriptors and serves the client that has been waiting.
    std::thread t([&] { ioc.run_for(5s); });
    auto r = client.ReadResponse();
    ioc.stop();
    t.join();
    ::_exit(r && r->body == "served" ? 0 : 12);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  std::string log(4096, '\0');
  log.resize(static_cast<std::size_t>(::pread(logFd, log.data(), log.size(), 0)));
  ::close(logFd);
  ::unlink(logPath);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << log;
  const std::string prefix =
      R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d http: Accept error: Too many open files; retrying in )";
  // The pattern is tied to the start of the log but not to its end: the first five pauses must be
  // exactly these, and further failures at the cap may follow before the descriptors are freed.
  EXPECT_TRUE(
      std::regex_search(log, std::regex("^" + prefix + "5ms\n" + prefix + "10ms\n" + prefix +
                                        "20ms\n" + prefix + "40ms\n" + prefix + "40ms\n")))
      << log;
}

}  // namespace
}  // namespace tarnwick::http
