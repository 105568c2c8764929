/*
 * Runs a real server on loopback sockets and checks what a client sees on the wire, along with the
 * counters, warnings and callbacks kept beside it. Most tests pair a raw-byte client with a
 * recording handler that holds "/slow" requests at a gate: the test waits until the wanted number
 * is held, acts meanwhile, then opens the gate and reads the answers. Server and test threads
 * share the recorder, so its fields change under its lock. A held handler keeps a stop from
 * finishing, so the gate has to open first. The request pool, file limit, connection cap and
 * key-file checks are called directly, without a connection.
 */
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/gunzip.hpp"
#include "support/http_unit.hpp"
#include "webapi.loop.fiber.hpp"
#include "webapi.service.hpp"
#include "webapi.service.httpServer.hpp"
#include "webapi.service.requestPool.hpp"

namespace webapi {
namespace {

using namespace httptest;
using TAnswer = http::response<http::string_body>;

// A blocking client over raw bytes, so that malformed and oversized requests can be sent as they are.
class TClient {
 public:
  // `from`: the loopback address the connection comes from.
  explicit TClient(std::uint16_t port, const char* from = "127.0.0.1") {
    FSocket.open(tcp::v4());
    // Bound before connecting, with port 0 for any free port: the source address is what the
    // server sees as its peer, so one machine can play several clients.
    FSocket.bind({net::ip::make_address(from), 0});
    FSocket.connect({net::ip::make_address("127.0.0.1"), port});
  }

  // Returns once the kernel has taken the bytes, without waiting for an answer, so a test can send
  // half a request, or put requests on several connections before reading any of them.
  void Send(const std::string& raw) { net::write(FSocket, net::buffer(raw)); }

  // The next answer, or none when the server closed the connection.
  std::optional<TAnswer> Read(bool head = false) {
    http::response_parser<http::string_body> parser;
    // The answer to a HEAD may state a Content-Length with no body behind it; without the skip the
    // parser would wait for bytes that never come.
    parser.skip(head);
    // A body above 1 MiB makes the read fail, which the caller sees as no answer.
    parser.body_limit(1 << 20);
    std::optional<beast::error_code> result;
    // Bytes read beyond the end of this answer stay in FBuffer for the next Read, which is why the
    // buffer belongs to the client and not to this call.
    http::async_read(FSocket, FBuffer, parser, [&](beast::error_code ec, std::size_t) { result = ec; });
    Run(result);
    // Any read error ends up as an empty result; a time-out has also been recorded as a test
    // failure in Run.
    if (*result) return std::nullopt;
    return parser.release();
  }

  // True when the server ends the connection without sending anything more.
  bool ClosedByServer() {
    // Reads the socket itself and not FBuffer, so it sees only what arrives after the last Read. A
    // byte that arrives leaves no error and gives false. A reset counts as closed too: TCP may
    // send one instead of an orderly end when the closing side still has unread input.
    char byte;
    std::optional<beast::error_code> result;
    FSocket.async_read_some(net::buffer(&byte, 1), [&](beast::error_code ec, std::size_t) { result = ec; });
    Run(result);
    return *result == net::error::eof || *result == net::error::connection_reset;
  }

 private:
  // Runs the one pending operation to its end, or for kPatience at most. On a time-out the
  // operation is cancelled and the context run once more, so that the completion handler, which
  // refers to locals of the caller, has been called before those go away. The aborted result it
  // leaves is then replaced by timed_out.
  void Run(std::optional<beast::error_code>& result) {
    // A context that ran out of work counts as stopped, and would return at once from the next run
    // without this.
    FIoc.restart();
    FIoc.run_for(kPatience);
    if (!result) {
      FSocket.cancel();
      FIoc.restart();
      FIoc.run();
      ADD_FAILURE() << "no answer from the server";
      result = net::error::timed_out;
    }
  }

  // Declared before the socket, which is built on it and has to be destroyed first.
  net::io_context FIoc;
  tcp::socket FSocket{FIoc};
  beast::flat_buffer FBuffer;
};

// Each field in `extra` brings its own CRLF; the last CRLF here is the blank line that ends the
// head. Without extra, get("/x") gives "GET /x HTTP/1.1", "Host: x" and the blank line.
std::string get(const std::string& path, const std::string& extra = "") {
  return "GET " + path + " HTTP/1.1\r\nHost: x\r\n" + extra + "\r\n";
}

// Handler calls, and a gate that holds requests for "/slow" until opened (on a handler thread, or suspending
// the fiber of a handler on the event loop).
struct TRecorder {
  // Guards the fields below. Tests that read `last` without it do so after the answer has arrived,
  // when the handler is through with it.
  std::mutex lock;
  loop::TCondition changed;
  int calls = 0;
  // Requests held at the gate at this moment; it falls again as they leave. `finished`, by
  // contrast, only grows, and counts the request that throws as well, since it is raised before
  // the throw.
  int waiting = 0;
  int finished = 0;
  bool open = false;
  THttpRequest last;

  // The returned handler keeps a pointer to this recorder, so the recorder has to outlive the
  // server that calls it.
  THttpHandler Handler() {
    return [this](const THttpRequest& request, THttpResponse& response) {
      // Held for the whole call except while waiting at the gate, so handlers pass one at a time
      // and `calls` and `last` belong to the same request.
      std::unique_lock l(lock);
      ++calls;
      last = request;
      if (request.Document == "/slow") {
        ++waiting;
        // Wakes WaitForWaiting, which waits on the same condition as the held handlers.
        changed.NotifyAll();
        // There is no deadline: only Open lets the request go on.
        changed.WaitUntil(l, std::nullopt, [this] { return open; });
        --waiting;
      }
      ++finished;
      // "/throws" also gets the full 200 answer before it throws, so that a test can tell whether
      // any of it leaks out.
      response.ResponseNo = request.Document == "/missing" ? 404 : 200;
      if (response.ResponseNo == 200) {
        response.ContentType = "application/json";
        response.CharSet = "UTF-8";
        // The three non-ASCII characters take 2, 2 and 3 bytes in UTF-8, so a length counted in
        // characters would come out four short.
        response.ContentStream = "[{\"nome\":\"Torno \xC3\xA7\xC3\xA3o \xE2\x82\xAC\"}]";
      }
      if (request.Document == "/throws") throw std::runtime_error("handler failed half-way");
    };
  }
  // Waits for exactly n held requests; a count that has gone past n does not satisfy it. False
  // when kPatience runs out first.
  bool WaitForWaiting(int n) {
    std::unique_lock l(lock);
    return changed.WaitUntil(l, std::chrono::steady_clock::now() + kPatience, [&] { return waiting == n; });
  }
  // The gate stays open: later "/slow" requests pass without being held until a test sets `open`
  // back to false.
  void Open() {
    std::lock_guard l(lock);
    open = true;
    changed.NotifyAll();
  }
  int Calls() {
    std::lock_guard l(lock);
    return calls;
  }
};

class HttpServer : public ::testing::Test {
 protected:
  // The port is asked for after Start, once the listener is bound. A second call replaces the
  // server, so a test that starts twice stops the first one itself.
  void Start(THttpServerSettings settings = {}, THttpQuickHandler quick = {}, THttpAnswerHook hook = {}) {
    server = std::make_unique<THttpServer>(settings, recorder.Handler(), std::move(quick), std::move(hook));
    server->Start();
    port = server->LocalPort();
  }
  void TearDown() override {
    // Before the stop, which waits for running handlers: a test that failed early may have left
    // one at the gate. Tests that stopped the server themselves pass here as well, so Stop has to
    // bear a second call.
    recorder.Open();
    if (server) server->Stop();
  }
  // Declared before the server, so it is destroyed after it and the handler's pointer stays good.
  TRecorder recorder;
  std::unique_ptr<THttpServer> server;
  std::uint16_t port = 0;
};

TEST_F(HttpServer, GetHeadAndPostReachTheHandlerOtherMethodsAre501) {
  Start();
  // Method names are matched without regard to case. Anything other than GET, HEAD and POST is
  // answered 501 without a handler call, and the connection stays usable for the next case.
  const struct {
    const char* method;
    bool reaches;
  } cases[] = {{"GET", true},  {"HEAD", true},    {"POST", true},   {"get", true},      {"Post", true},
               {"PUT", false}, {"DELETE", false}, {"PATCH", false}, {"OPTIONS", false}, {"BREW", false}};
  TClient client(port);  // one keep-alive connection for every case
  for (const auto& c : cases) {
    // The recorder counts across the cases, so each one looks at the difference.
    const int before = recorder.Calls();
    const std::string method = c.method;
    client.Send(method + " /api/v1/u/k/info?serial=A%2CB HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
    const auto answer = client.Read(method == "HEAD");
    ASSERT_TRUE(answer) << method;
    EXPECT_EQ(answer->result_int(), c.reaches ? 200 : 501) << method;
    EXPECT_EQ(recorder.Calls() - before, c.reaches ? 1 : 0) << method;
    if (c.reaches) {
      // The handler gets the method as the client spelled it, "get" included.
      EXPECT_EQ(recorder.last.Command, method);
    }
  }
  // Still the request of "Post", the last case to reach the handler. The query is cut from the
  // path, and %2C is decoded inside its parameter without splitting it in two.
  EXPECT_EQ(recorder.last.Document, "/api/v1/u/k/info");
  EXPECT_EQ(recorder.last.Params, std::vector<std::string>{"serial=A,B"});
}

TEST_F(HttpServer, AnswerCarriesTheUtf8BodyWithTypeAndCharset) {
  Start();
  TClient client(port);
  client.Send(get("/x", "Authorization: Basic dXNlcjpwYXNz\r\n"));
  const auto answer = client.Read();
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)[http::field::content_type], "application/json; charset=UTF-8");
  EXPECT_EQ(answer->body(), "[{\"nome\":\"Torno \xC3\xA7\xC3\xA3o \xE2\x82\xAC\"}]");
  EXPECT_EQ(recorder.last.AuthUsername, "user");
  EXPECT_EQ(recorder.last.AuthPassword, "pass");
  EXPECT_EQ(recorder.last.RemoteIP, "127.0.0.1");

  client.Send("HEAD /x HTTP/1.1\r\nHost: x\r\n\r\n");
  const auto head = client.Read(true);
  ASSERT_TRUE(head);
  // A HEAD answer states the length the GET body had, though no body follows.
  EXPECT_EQ((*head)[http::field::content_length], std::to_string(answer->body().size()));

  client.Send(get("/missing"));
  const auto missing = client.Read();
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->result_int(), 404);
  // An empty body still states its length, so a client on a kept connection knows where the answer
  // ends.
  EXPECT_EQ((*missing)[http::field::content_length], "0");
  EXPECT_EQ(missing->count(http::field::content_type), 0u);

  // A handler that fails after filling in a 200 must not pass for a success.
  client.Send(get("/throws"));
  const auto failed = client.Read();
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->result_int(), 500);
  EXPECT_EQ(failed->body(), "");
  EXPECT_EQ(failed->count(http::field::content_type), 0u);
}

TEST_F(HttpServer, LimitsAnswerAndCloseOrKeepTheStreamInStep) {
  Start();
  // The two fills lie on either side of the head limit: 60000 bytes pass, 70000 are refused,
  // whether they sit in a field or in the request target.
  const std::string big(70000, 'a');
  const std::string fits(60000, 'a');
  // Refused requests end the connection, since the server cannot tell where a next one would
  // begin. HTTP/1.1 stays open unless the client asks for close, HTTP/1.0 closes unless it asks
  // for keep-alive. The 413 comes from the announced length alone: that client sends no byte of
  // its body.
  const struct {
    std::string raw;
    int code;
    bool handler;
    bool keptOpen;
  } cases[] = {
      {get("/x", "X-Fill: " + fits + "\r\n"), 200, true, true},
      {get("/x", "X-Fill: " + big + "\r\n"), 431, false, false},
      {get("/" + big), 431, false, false},
      // A body is read and dropped: the next request on the connection is still understood.
      {"POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n" + std::string(1000, 'b'), 200, true,
       true},
      {"POST /x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", 200, true,
       true},
      {"POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 70000\r\n\r\n", 413, false, false},
      {"GARBAGE\r\n\r\n", 400, false, false},
      {"GET /x HTTP/1.1\r\nBad Header\r\n\r\n", 400, false, false},
      {"GET /x HTTP/1.0\r\n\r\n", 200, true, false},
      {"GET /x HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", 200, true, true},
      {get("/x", "Connection: close\r\n"), 200, true, false},
  };
  for (const auto& c : cases) {
    const int before = recorder.Calls();
    TClient client(port);
    client.Send(c.raw);
    const auto answer = client.Read();
    ASSERT_TRUE(answer) << c.raw.substr(0, 40);
    EXPECT_EQ(answer->result_int(), c.code) << c.raw.substr(0, 40);
    EXPECT_EQ(recorder.Calls() - before, c.handler ? 1 : 0) << c.raw.substr(0, 40);
    if (c.keptOpen) {
      // A second request on the same connection shows that no leftover body byte was taken for the
      // start of a request.
      client.Send(get("/x"));
      const auto next = client.Read();
      ASSERT_TRUE(next) << c.raw.substr(0, 40);
      EXPECT_EQ(next->result_int(), 200);
    } else {
      EXPECT_TRUE(client.ClosedByServer()) << c.raw.substr(0, 40);
    }
  }
}

TEST_F(HttpServer, IdleAndHalfSentConnectionsAreClosedAfterTheTimeout) {
  THttpServerSettings settings;
  // One limit for three states: a client that never sends, one that goes quiet after its answer,
  // and one that stops in the middle of a head.
  settings.IdleTimeout = std::chrono::milliseconds(200);
  Start(settings);
  TClient idle(port);
  EXPECT_TRUE(idle.ClosedByServer());
  TClient afterAnswer(port);
  afterAnswer.Send(get("/x"));
  ASSERT_TRUE(afterAnswer.Read());
  EXPECT_TRUE(afterAnswer.ClosedByServer());
  TClient slowSender(port);
  slowSender.Send("GET /x HTTP/1.1\r\nHost:");
  EXPECT_TRUE(slowSender.ClosedByServer());
  // Only the complete request reached the handler; the half-sent one was dropped without a call.
  EXPECT_EQ(recorder.Calls(), 1);
}

// The write limit is on a stall, not on the whole answer: a reader slower than the limit gets every byte of
// an answer far larger than the loopback socket buffers hold, as long as it keeps reading; one that stops
// reading for longer than the limit is dropped.
TEST(HttpServerSlowReader, GetsTheWholeAnswerWhileItKeepsReadingAndIsDroppedWhenItStops) {
  // 16 MiB, so that most of the answer is still with the server while the reader pauses.
  const std::string body(16 << 20, 'x');
  THttpServerSettings settings;
  settings.WriteTimeout = std::chrono::milliseconds(1000);
  THttpServer server(settings, [&body](const THttpRequest&, THttpResponse& response) {
    response.ResponseNo = 200;
    response.ContentType = "text/plain";
    response.ContentStream = body;
  });
  server.Start();

  // Reads 1 MiB, then pauses for `pause` (at most `pauses` times), until the whole answer or the end of the
  // connection is there.
  // receiveBuffer 0: the system's own, which on loopback grows to megabytes, so that one write the kernel
  // took takes longer than the limit to drain.
  const auto fetch = [&](std::chrono::milliseconds pause, int pauses, int receiveBuffer = 64 * 1024) {
    net::io_context ioc;
    tcp::socket socket(ioc);
    socket.open(tcp::v4());
    // Set before connecting, because the TCP window scale is agreed in the handshake and follows
    // from the buffer size.
    if (receiveBuffer > 0) socket.set_option(net::socket_base::receive_buffer_size(receiveBuffer));
    socket.connect({net::ip::make_address("127.0.0.1"), server.LocalPort()});
    net::write(socket, net::buffer(get("/big")));
    std::string received;
    std::vector<char> chunk(64 * 1024);
    beast::error_code ec;
    // Counts the bytes after the blank line, whose own length is the 4, against the body size; the
    // head is not parsed.
    const auto complete = [&] {
      const std::size_t head = received.find("\r\n\r\n");
      return head != std::string::npos && received.size() - head - 4 >= body.size();
    };
    while (!ec && !complete()) {
      // One slice is 1 MiB, at least 16 reads of up to 64 KiB each; it ends early on an error or
      // once the answer is complete.
      for (std::size_t slice = 0; slice < (1u << 20) && !ec && !complete();) {
        const std::size_t n = socket.read_some(net::buffer(chunk), ec);
        received.append(chunk.data(), n);
        slice += n;
      }
      // The count goes on below zero, where no more pauses are made: with `pauses` at 1 the reader
      // sleeps after the first slice and then reads without stopping.
      if (pauses-- > 0) std::this_thread::sleep_for(pause);
    }
    return std::pair{complete(), received.size()};
  };

  // With about 16 slices the pauses add up to some 1.6 s and 4.8 s, both beyond the 1 s write
  // limit, while each single pause stays well below it.
  for (const auto& [pause, receiveBuffer] :
       {std::pair{std::chrono::milliseconds(100), 64 * 1024}, std::pair{std::chrono::milliseconds(300), 0}}) {
    SCOPED_TRACE(receiveBuffer);
    const auto started = std::chrono::steady_clock::now();
    const auto [whole, bytes] = fetch(pause, 1000, receiveBuffer);
    EXPECT_TRUE(whole) << bytes << " bytes arrived";
    // Only a reader slower than the limit shows anything.
    EXPECT_GT(std::chrono::steady_clock::now() - started, settings.WriteTimeout);
  }

  // A client that stops with its window shut gets four looks of the limit before it counts as stalled.
  const auto [stalledWhole, stalledBytes] = fetch(std::chrono::milliseconds(6500), 1);
  // The one pause of 6.5 s outlasts four waits of 1 s. Afterwards the client still gets what the
  // kernel had already taken, then the end of the connection, short of the whole body.
  EXPECT_FALSE(stalledWhole) << stalledBytes << " bytes arrived";
  server.Stop();
}

// The answer hook sees every answer, those the endpoint makes itself included, and may add header fields.
TEST(HttpServerHook, SeesEveryAnswerAndItsHeaderFieldsGoOut) {
  TRecorder recorder;
  // An empty Command marks a request whose head was never accepted, as in the 431 case; the hook
  // runs for it all the same and writes "-".
  THttpServer server({}, recorder.Handler(), {}, [](const THttpRequest& request, THttpResponse& response) {
    response.Headers.emplace_back("X-Seen",
                                  request.Command.empty() ? "-" : request.Command + " " + request.Origin);
  });
  server.Start();
  const struct {
    std::string raw;
    int code;
    std::string seen;
  } cases[] = {
      {get("/x", "Origin: https://a.example\r\n"), 200, "GET https://a.example"},
      {"OPTIONS /x HTTP/1.1\r\nHost: x\r\nOrigin: https://b.example\r\n\r\n", 501,
       "OPTIONS https://b.example"},
      {get("/x", "X-Fill: " + std::string(70000, 'a') + "\r\n"), 431, "-"},
  };
  for (const auto& c : cases) {
    TClient client(server.LocalPort());
    client.Send(c.raw);
    const auto answer = client.Read();
    ASSERT_TRUE(answer) << c.seen;
    EXPECT_EQ(answer->result_int(), c.code);
    EXPECT_EQ((*answer)["X-Seen"], c.seen);
  }
  recorder.Open();
  server.Stop();
}

TEST_F(HttpServer, TwoHundredBlockedHandlersLeaveRoomForOthers) {
  Start();
  constexpr int kBlocked = 200;
  // Held by pointer because a client contains an io_context, which can be neither copied nor
  // moved.
  std::vector<std::unique_ptr<TClient>> slow;
  for (int i = 0; i < kBlocked; ++i) {
    slow.push_back(std::make_unique<TClient>(port));
    slow.back()->Send(get("/slow"));
  }
  // Each of them occupies a handler before the other clients come, so their answers prove that
  // there is room beyond the 200.
  ASSERT_TRUE(recorder.WaitForWaiting(kBlocked));
  for (int i = 0; i < 3; ++i) {
    TClient other(port);
    other.Send(get("/x"));
    const auto answer = other.Read();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->result_int(), 200);
  }
  EXPECT_TRUE(recorder.WaitForWaiting(kBlocked));  // still all held
  recorder.Open();
  for (auto& c : slow) {
    const auto answer = c->Read();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->result_int(), 200);
  }
}

TEST_F(HttpServer, QuickAnswersNeedNoFreePoolThreadAndTheRestReachTheHandler) {
  THttpServerSettings settings;
  settings.MaxHandlerThreads = 1;
  // The quick handler says by its result whether it answered: true sends the response as filled
  // in, false passes the request on to the pool.
  Start(settings, [](const THttpRequest& request, THttpResponse& response) {
    if (request.Document == "/quick-throws") throw std::runtime_error("quick handler failed");
    if (request.Document != "/quick") return false;
    response.ResponseNo = 404;
    return true;
  });
  TClient slow(port);
  slow.Send(get("/slow"));
  ASSERT_TRUE(recorder.WaitForWaiting(1));  // the pool's only thread is taken

  // Answered while the pool is full, on one keep-alive connection, HEAD without its body.
  TClient client(port);
  for (const char* method : {"GET", "HEAD", "GET"}) {
    client.Send(std::string(method) + " /quick HTTP/1.1\r\nHost: x\r\n\r\n");
    const auto answer = client.Read(std::string(method) == "HEAD");
    ASSERT_TRUE(answer) << method;
    EXPECT_EQ(answer->result_int(), 404) << method;
    EXPECT_EQ(answer->body(), "") << method;
  }
  // Only the held "/slow" request has reached the pool's handler; the three quick answers went
  // past it.
  EXPECT_EQ(recorder.Calls(), 1);

  // What the quick handler leaves, or fails on, goes to the pool's handler once the thread is free.
  client.Send(get("/x"));
  // Both requests go out while the only thread is still held, so neither can be served before the
  // gate opens.
  TClient failing(port);
  failing.Send(get("/quick-throws"));
  recorder.Open();
  for (TClient* c : {&slow, &client, &failing}) {
    const auto answer = c->Read();
    ASSERT_TRUE(answer);
    // "/quick-throws" gets the recorder's ordinary 200: the quick handler's exception counts as a
    // request left to the pool, not as a 500.
    EXPECT_EQ(answer->result_int(), 200);
  }
  EXPECT_EQ(recorder.Calls(), 3);
}

TEST_F(HttpServer, StopAnswersRunningHandlersThenEndsEveryConnection) {
  Start();
  std::vector<std::unique_ptr<TClient>> slow;
  for (int i = 0; i < 3; ++i) {
    slow.push_back(std::make_unique<TClient>(port));
    slow.back()->Send(get("/slow"));
  }
  TClient idle(port);
  idle.Send(get("/x"));
  ASSERT_TRUE(idle.Read());
  ASSERT_TRUE(recorder.WaitForWaiting(3));

  std::atomic<int> finishedWhenStopped{-1};
  // On a thread of its own, since Stop does not return while the three handlers are held.
  std::thread stopper([&] {
    server->Stop();
    std::lock_guard l(recorder.lock);
    // Taken right after Stop returns, to show that the handlers had ended by then and not merely
    // soon after.
    finishedWhenStopped = recorder.finished;
  });
  // The idle connection ends while the handlers are still held: Stop does not wait for them before
  // closing it.
  EXPECT_TRUE(idle.ClosedByServer());
  recorder.Open();
  for (auto& c : slow) {
    const auto answer = c->Read();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->result_int(), 200);
    // The clients asked for no close, so the announcement in the answer comes from the stop.
    EXPECT_FALSE(answer->keep_alive());
    EXPECT_TRUE(c->ClosedByServer());
  }
  stopper.join();
  // The three held requests and the one the idle client made before them.
  EXPECT_EQ(finishedWhenStopped, 4);                         // every handler had ended
  EXPECT_THROW(TClient{port}, boost::system::system_error);  // nothing listens any more
}

// The whole answer as sent: status line, every header in order, body.
std::string wire(const TAnswer& answer) {
  std::ostringstream out;
  out << answer;
  return out.str();
}

TEST(HttpServerGzip, LargeEnoughAnswersGoCompressedOnlyToClientsThatTakeGzip) {
  TRecorder recorder;
  recorder.Open();
  // Its answer to a client that names no encoding is the reference the later answers are compared
  // with.
  THttpServer plainServer({}, recorder.Handler());
  plainServer.Start();
  TClient plainClient(plainServer.LocalPort());
  plainClient.Send(get("/x"));
  const auto plain = plainClient.Read();
  ASSERT_TRUE(plain);
  const std::size_t bodySize = plain->body().size();

  // Lowest threshold, exactly the body size, and one byte more: the limit is inclusive, so a body
  // as long as the threshold is compressed and one a byte shorter is not.
  for (const std::size_t threshold : {std::size_t{1}, bodySize, bodySize + 1}) {
    THttpServerSettings settings;
    settings.GzipMinBytes = threshold;
    THttpServer server(settings, recorder.Handler());
    server.Start();
    TClient client(server.LocalPort());
    const bool large = bodySize >= threshold;

    // The encoding name is matched without regard to case, among others and with a weight.
    client.Send(get("/x", "Accept-Encoding: deflate, GZIP;q=0.8\r\n"));
    const auto packed = client.Read();
    ASSERT_TRUE(packed);
    EXPECT_EQ(packed->result_int(), 200);
    EXPECT_EQ((*packed)[http::field::content_type], "application/json; charset=UTF-8");
    if (large) {
      EXPECT_EQ((*packed)[http::field::content_encoding], "gzip");
      EXPECT_EQ((*packed)[http::field::vary], "Accept-Encoding");
      EXPECT_EQ(test::gunzip(packed->body()), plain->body());
      // A HEAD answer carries the head the GET would have, length of the compressed body included.
      client.Send("HEAD /x HTTP/1.1\r\nHost: x\r\nAccept-Encoding: gzip\r\n\r\n");
      const auto head = client.Read(true);
      ASSERT_TRUE(head);
      EXPECT_EQ((*head)[http::field::content_length], std::to_string(packed->body().size()));
      EXPECT_EQ((*head)[http::field::content_encoding], "gzip");
    } else {
      // Compared as sent, so an added Vary field or a changed order would show as well.
      EXPECT_EQ(wire(*packed), wire(*plain)) << threshold;
    }
    // Clients that do not take gzip, and answers other than 200, are sent as with compression off.
    for (const std::string extra :
         {"", "Accept-Encoding: gzip;q=0\r\n", "Accept-Encoding: br, identity\r\n"}) {
      client.Send(get("/x", extra));
      const auto same = client.Read();
      ASSERT_TRUE(same);
      // A weight of 0 refuses gzip just as leaving it out does, so these answers stay plain even
      // when the body is above the threshold.
      EXPECT_EQ(wire(*same), wire(*plain)) << threshold << " " << extra;
    }
    client.Send(get("/missing", "Accept-Encoding: gzip\r\n"));
    const auto missing = client.Read();
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->result_int(), 404);
    EXPECT_EQ(missing->count(http::field::content_encoding), 0u);
    EXPECT_EQ(missing->count(http::field::vary), 0u);
  }
}

// With problem documents, cross-origin headers and gzip all on, what each adds goes out beside the others:
// one Retry-After (the guard's own), Vary naming both Origin and Accept-Encoding, Retry-After readable by a
// page.
TEST(HttpServerHook, ProblemDocumentsCorsAndGzipAddToEachOther) {
  THttpSettings options;
  options.ProblemDetails = true;
  options.CorsOrigins = "https://dash.example.com";
  THttpServerSettings settings;
  // Low enough for any non-empty body, so that what keeps the 429 uncompressed is its status.
  settings.GzipMinBytes = 1;
  const THttpHandler handler = [](const THttpRequest& request, THttpResponse& response) {
    if (request.Document == "/limited") {
      response.ResponseNo = 429;
      response.RetryAfterSeconds = 7;
      response.Reason = "too many refused keys from this address: try again later";
      return;
    }
    response.ResponseNo = 200;
    response.ContentType = "application/json";
    response.ContentStream = "[" + std::string(200, ' ') + "]";
  };
  THttpServer server(settings, handler, {}, AnswerHook(options));
  server.Start();
  const std::string headers = "Origin: https://dash.example.com\r\nAccept-Encoding: gzip\r\n";
  // The 429 is not compressed, so its Vary names Origin alone; the 200 is, and names both in a
  // single field.
  const struct {
    std::string path;
    int code;
    std::size_t retryAfters;
    std::string vary;
  } cases[] = {
      {"/limited", 429, 1, "Origin"},
      {"/x", 200, 0, "Origin, Accept-Encoding"},
  };
  for (const auto& c : cases) {
    TClient client(server.LocalPort());
    client.Send(get(c.path, headers));
    const auto answer = client.Read();
    ASSERT_TRUE(answer) << c.path;
    EXPECT_EQ(answer->result_int(), c.code);
    // Counted as well as read, since reading a field by name gives only its first value and would
    // hide a duplicate.
    EXPECT_EQ(answer->count(http::field::retry_after), c.retryAfters) << c.path;
    EXPECT_EQ((*answer)[http::field::retry_after], c.retryAfters > 0 ? "7" : "") << c.path;
    EXPECT_EQ((*answer)[http::field::vary], c.vary) << c.path;
    EXPECT_EQ((*answer)[http::field::access_control_expose_headers], "Retry-After") << c.path;
  }
  server.Stop();
}

// Tells whether anything still listens: a refused connect throws from the client's constructor. A
// probe that gets through is itself a connection, closed again on return.
bool refused(std::uint16_t port) {
  try {
    TClient probe(port);
    return false;
  } catch (const boost::system::system_error&) {
    return true;
  }
}

// Four connections in different states when the drain begins: one in its handler, one halfway
// through its head, one idle after an answer and one that has sent nothing. The first two are owed
// an answer, the others are closed.
TEST_F(HttpServer, DrainAnswersWhatIsInFlightAndEndsIdleConnections) {
  Start();
  TClient handled(port);
  handled.Send(get("/slow"));
  ASSERT_TRUE(recorder.WaitForWaiting(1));
  TClient receiving(port);
  receiving.Send("GET /x HTTP/1.1\r\nHost:");
  TClient idle(port);
  idle.Send(get("/x"));
  ASSERT_TRUE(idle.Read());
  TClient silent(port);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the server has read what was sent

  // Starts at a value other than the 0 expected, so a result that was never stored cannot pass.
  std::atomic<std::size_t> left{99};
  std::thread drain([&] { left = server->Drain(kPatience); });
  EXPECT_TRUE(idle.ClosedByServer());
  EXPECT_TRUE(silent.ClosedByServer());
  // Gives the listener up to 100 tries 20 ms apart, about 2 s, to close, as the drain runs on
  // another thread.
  for (int i = 0; i < 100 && !refused(port); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(refused(port));

  // The rest of the head arrives during the drain, and the request is still served, with a close
  // announced.
  receiving.Send(" x\r\n\r\n");
  const auto late = receiving.Read();
  ASSERT_TRUE(late);
  EXPECT_EQ(late->result_int(), 200);
  EXPECT_FALSE(late->keep_alive());
  EXPECT_TRUE(receiving.ClosedByServer());
  recorder.Open();
  const auto slow = handled.Read();
  ASSERT_TRUE(slow);
  EXPECT_EQ(slow->result_int(), 200);
  EXPECT_FALSE(slow->keep_alive());
  drain.join();
  EXPECT_EQ(left, 0u);
  server->Stop();

  // Without a drain, a request still being received when the stop comes is not served.
  THttpServer plain({}, recorder.Handler());
  plain.Start();
  TClient cut(plain.LocalPort());
  cut.Send("GET /x HTTP/1.1\r\nHost:");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  plain.Stop();
  EXPECT_TRUE(cut.ClosedByServer());
}

TEST_F(HttpServer, DrainGivesUpAfterItsTimeAndTheStopStillAnswersTheHandler) {
  Start();
  TClient handled(port);
  handled.Send(get("/slow"));
  ASSERT_TRUE(recorder.WaitForWaiting(1));
  // The handler is held throughout, so the drain runs into its 200 ms and reports the one
  // connection left.
  EXPECT_EQ(server->Drain(std::chrono::milliseconds(200)), 1u);
  // The gate may open before or after the stop begins; the held request has to get its 200 either
  // way.
  std::thread stopper([&] { server->Stop(); });
  recorder.Open();
  const auto answer = handled.Read();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->result_int(), 200);
  stopper.join();
}

TEST(HttpServerStart, ATakenPortFailsWithTheBindError) {
  TRecorder recorder;
  THttpServer first({}, recorder.Handler());
  first.Start();
  THttpServerSettings settings;
  settings.Port = first.LocalPort();
  // Built outside the try block: the port is bound in Start, so that is where the failure is
  // expected.
  THttpServer second(settings, recorder.Handler());
  try {
    second.Start();
    FAIL() << "a second server bound the same port";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("Address already in use"), std::string::npos) << e.what();
  }
}

TEST(HttpServerStart, UnusableTlsFilesAreNamed) {
  TRecorder recorder;
  THttpServerSettings settings;
  settings.TLS = TServerTLSSettings{"/nonexistent/cert.pem", "/nonexistent/key.pem", ""};
  try {
    // Here the constructor is what throws: the certificate is loaded before Start is ever called.
    THttpServer server(settings, recorder.Handler());
    FAIL() << "a server without its certificate was built";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("/nonexistent/cert.pem"), std::string::npos) << e.what();
  }
}

TEST(RequestPool, GrowsToItsCeilingAndRunsEveryQueuedTaskBeforeShutdownEnds) {
  TRequestPool pool(4);
  std::mutex lock;
  std::condition_variable cv;
  bool open = false;
  std::atomic<int> ran{0};
  // No task can end before the gate opens, so each Submit finds the earlier ones still there and
  // the pool grows to its ceiling of 4, leaving 16 queued.
  for (int i = 0; i < 20; ++i)
    ASSERT_EQ(pool.Submit([&] {
      std::unique_lock l(lock);
      cv.wait(l, [&] { return open; });
      ++ran;
    }),
              TRequestPool::TSubmit::Queued);
  EXPECT_EQ(pool.ThreadCount(), 4u);
  // On another thread, because Shutdown waits for tasks that the gate below still holds.
  std::thread shutdown([&] { pool.Shutdown(); });
  {
    std::lock_guard l(lock);
    // Changed under the mutex, so a task between its check and its wait cannot miss the
    // notification that follows.
    open = true;
  }
  cv.notify_all();
  shutdown.join();
  EXPECT_EQ(ran, 20);
  // After the shutdown a task is turned away, with a result other than the one for a full queue.
  EXPECT_EQ(pool.Submit([] {}), TRequestPool::TSubmit::Stopping);
}

TEST(RequestPool, RefusesTasksBeyondItsQueueOnceEveryThreadIsBusy) {
  // Two threads and three places in the queue: five tasks fit.
  TRequestPool pool(2, 3);
  std::mutex lock;
  std::condition_variable cv;
  bool open = false;
  std::atomic<int> ran{0};
  const auto task = [&] {
    std::unique_lock l(lock);
    cv.wait(l, [&] { return open; });
    ++ran;
  };
  // Two running (or about to), three waiting; the sixth is refused whatever the threads have picked up yet.
  for (int i = 0; i < 5; ++i) ASSERT_EQ(pool.Submit(task), TRequestPool::TSubmit::Queued) << i;
  EXPECT_EQ(pool.Submit(task), TRequestPool::TSubmit::Full);
  {
    std::lock_guard l(lock);
    open = true;
  }
  cv.notify_all();
  // Joined here and not left to the pool's destructor: the mutex and condition the tasks use are
  // declared after the pool and would be destroyed before it.
  pool.Shutdown();
  EXPECT_EQ(ran, 5);
}

// Operator warnings as the server reports them.
struct TWarnings {
  // The sink is called by the server while the test reads the lines, so both sides take the lock,
  // and Lines hands out a copy.
  std::mutex lock;
  std::vector<std::string> lines;
  std::function<void(const std::string&)> Sink() {
    return [this](const std::string& line) {
      std::lock_guard l(lock);
      lines.push_back(line);
    };
  }
  std::vector<std::string> Lines() {
    std::lock_guard l(lock);
    return lines;
  }
};

TEST_F(HttpServer, ConnectionsBeyondTheCapAreClosedAtOnceCountedAndToldOnce) {
  TWarnings warnings;
  THttpServerSettings settings;
  settings.MaxConnections = 2;
  settings.OnWarning = warnings.Sink();
  Start(settings);
  auto first = std::make_unique<TClient>(port);
  TClient second(port);
  for (TClient* c : {first.get(), &second}) {
    c->Send(get("/x"));
    // Reading the answer proves that the server has accepted and counted this connection before
    // the next one comes.
    ASSERT_TRUE(c->Read());
  }
  for (int i = 0; i < 3; ++i) {
    // The connect itself succeeds, as the kernel completes it for the listener; the refusal shows
    // only as a close right after.
    TClient over(port);
    EXPECT_TRUE(over.ClosedByServer());
  }
  EXPECT_EQ(server->Stats().RefusedConnections, 3u);
  EXPECT_EQ(server->Stats().OpenConnections, 2u);
  ASSERT_EQ(warnings.Lines().size(), 1u);  // a flood is told once, not per connection
  EXPECT_NE(warnings.Lines()[0].find("Connection limit of 2 open connections reached"), std::string::npos);

  // A connection that ends makes room for the next.
  first.reset();
  // The server learns of the client's close in its own time, so the count is polled.
  ASSERT_TRUE(eventually([&] { return server->Stats().OpenConnections == 1; }));
  TClient next(port);
  next.Send(get("/x"));
  const auto answer = next.Read();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->result_int(), 200);
}

TEST_F(HttpServer, OneAddressHoldsAtMostItsCapTrustedProxiesNameTheirClientsAndAreExempt) {
  TWarnings warnings;
  std::mutex answeredLock;
  std::vector<std::string> answeredFor;
  THttpServerSettings settings;
  settings.MaxConnectionsPerAddress = 2;
  settings.TrustedProxies = TAddressRanges::Parse("127.0.0.3");
  settings.OnWarning = warnings.Sink();
  settings.OnAnswered = [&](const THttpAnswered& answered) {
    std::lock_guard l(answeredLock);
    answeredFor.push_back(answered.RemoteIP);
  };
  Start(settings);
  // Makes one request and returns the address the handler was given for it.
  const auto clientOf = [&](TClient& c, const std::string& forwardedFor) {
    c.Send(get("/x", forwardedFor.empty() ? "" : "X-Forwarded-For: " + forwardedFor + "\r\n"));
    const auto answer = c.Read();
    EXPECT_TRUE(answer);
    std::lock_guard l(recorder.lock);
    return recorder.last.RemoteIP;
  };
  auto first = std::make_unique<TClient>(port);
  TClient second(port);
  EXPECT_EQ(clientOf(*first, "203.0.113.9"), "127.0.0.1");  // not a trusted proxy: its header is ignored
  EXPECT_EQ(clientOf(second, ""), "127.0.0.1");
  TClient third(port);
  EXPECT_TRUE(third.ClosedByServer());
  TClient neighbour(port, "127.0.0.2");
  EXPECT_EQ(clientOf(neighbour, ""), "127.0.0.2");
  std::vector<std::unique_ptr<TClient>> proxied;
  // Three connections from the trusted proxy, one more than the cap allows any other address.
  for (int i = 0; i < 3; ++i) proxied.push_back(std::make_unique<TClient>(port, "127.0.0.3"));
  // The list is read from the right, where the nearest proxy adds its peer: the first address that
  // is not trusted is the client, and what stands further left is only that client's claim.
  EXPECT_EQ(clientOf(*proxied[0], "198.51.100.1, 203.0.113.9"), "203.0.113.9");
  EXPECT_EQ(clientOf(*proxied[1], "203.0.113.9, 127.0.0.3"), "203.0.113.9");  // a chain of trusted hops
  // An entry that is no address ends the reading, and the connection's own address is used.
  EXPECT_EQ(clientOf(*proxied[2], "203.0.113.9, garbage"), "127.0.0.3");
  EXPECT_EQ(server->Stats().RefusedPerAddress, 1u);
  EXPECT_EQ(server->Stats().RefusedConnections, 1u);
  ASSERT_EQ(warnings.Lines().size(), 1u);
  EXPECT_NE(warnings.Lines()[0].find("per address reached by 127.0.0.1"), std::string::npos);
  // Told once each answer is out, which may come after the client read it.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard l(answeredLock);
    return answeredFor.size() == 6;
  }));
  {
    std::lock_guard l(answeredLock);
    EXPECT_EQ(answeredFor, (std::vector<std::string>{"127.0.0.1", "127.0.0.1", "127.0.0.2", "203.0.113.9",
                                                     "203.0.113.9", "127.0.0.3"}));
  }
  // A connection that ends gives its address room again.
  proxied.clear();
  first.reset();
  ASSERT_TRUE(eventually([&] { return server->Stats().OpenConnections == 2; }));
  TClient again(port);
  EXPECT_EQ(clientOf(again, ""), "127.0.0.1");
  server->Stop();  // no more answers told to what this test owns
}

TEST_F(HttpServer, ANewConnectionMustSendItsFirstBytesSoonAKeptOneHasTheIdleTime) {
  THttpServerSettings settings;
  settings.FirstByteTimeout = std::chrono::milliseconds(200);
  Start(settings);
  TClient silent(port);
  EXPECT_TRUE(silent.ClosedByServer());
  // Counted once the server's read gives up, which comes a moment after the time-out closed the socket.
  EXPECT_TRUE(eventually([&] { return server->Stats().FirstByteTimeouts == 1; }));

  TClient talker(port);
  talker.Send(get("/x"));
  ASSERT_TRUE(talker.Read());
  std::this_thread::sleep_for(std::chrono::milliseconds(600));  // well past the first-byte time
  talker.Send(get("/x"));
  const auto again = talker.Read();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->result_int(), 200);
  // The pause on the kept connection was three times the first-byte time and did not count: that
  // limit ends with a connection's first bytes.
  EXPECT_EQ(server->Stats().FirstByteTimeouts, 1u);
}

TEST_F(HttpServer, AFullRequestQueueAnswers503WithRetryAfterAndServesOnAfterwards) {
  // With handler threads, and with handlers on the loop (where the bound is on the requests in flight); the
  // 503 goes through the answer hook like every other answer.
  for (const bool onLoop : {false, true}) {
    SCOPED_TRACE(onLoop ? "on the loop" : "on handler threads");
    {
      std::lock_guard l(recorder.lock);
      // The recorder serves both rounds: the first one left the gate open and three calls counted,
      // which would spoil the second.
      recorder.open = false;
      recorder.calls = 0;
    }
    TWarnings warnings;
    THttpServerSettings settings;
    settings.HandlersOnLoop = onLoop;
    settings.MaxHandlerThreads = 1;
    // One request running and one waiting make two; on the loop both are in flight in their
    // handlers. The third is over the bound in either mode.
    settings.MaxQueuedRequests = 1;
    settings.OnWarning = warnings.Sink();
    Start(settings, {}, [](const THttpRequest&, THttpResponse& response) {
      response.Headers.emplace_back("X-Hooked", std::to_string(response.ResponseNo));
    });
    TClient running(port);
    running.Send(get("/slow"));
    ASSERT_TRUE(recorder.WaitForWaiting(1));
    TClient queued(port);
    queued.Send(get("/slow"));
    // On the loop the second request enters its handler and can be waited for. With one handler
    // thread it stays in the queue, where the recorder cannot see it, so only time can be given.
    if (onLoop)
      ASSERT_TRUE(recorder.WaitForWaiting(2));  // both in flight: the bound is reached
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(200));  // it has reached the queue

    TClient shed(port);
    shed.Send(get("/x"));
    const auto refused = shed.Read();
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->result_int(), 503);
    EXPECT_EQ((*refused)[http::field::retry_after], "1");
    EXPECT_EQ((*refused)["X-Hooked"], "503");
    EXPECT_EQ(refused->body(), "");
    // Shedding refuses the request and not the connection, which is used again below.
    EXPECT_TRUE(refused->keep_alive());
    EXPECT_EQ(server->Stats().ShedRequests, 1u);
    ASSERT_EQ(warnings.Lines().size(), 1u);
    EXPECT_NE(warnings.Lines()[0].find("Request queue full"), std::string::npos);

    recorder.Open();
    for (TClient* c : {&running, &queued}) {
      const auto answer = c->Read();
      ASSERT_TRUE(answer);
      EXPECT_EQ(answer->result_int(), 200);
      EXPECT_EQ((*answer)["X-Hooked"], "200");
    }
    shed.Send(get("/x"));  // the same connection, once there is room
    const auto served = shed.Read();
    ASSERT_TRUE(served);
    EXPECT_EQ(served->result_int(), 200);
    // The two held requests and the repeated one; the shed request never reached the handler.
    EXPECT_EQ(recorder.Calls(), 3);
    // Before the round ends, since the server's sink points at `warnings`, which is local to the
    // round.
    server->Stop();
  }
}

TEST(FileLimit, RaisedToTheHardLimitAndTheConnectionCapLeavesRoomForTheRest) {
  rlimit original{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &original), 0);
  rlimit lowered = original;
  // At most half the hard limit, so there is something left to raise.
  lowered.rlim_cur = std::min<rlim_t>(original.rlim_max / 2, 1024);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
  const TFileLimit raised = RaiseFileLimit();
  EXPECT_EQ(raised.Error, "");
  EXPECT_EQ(raised.Before, lowered.rlim_cur);
  EXPECT_EQ(raised.Now, original.rlim_max);
  const TFileLimit again = RaiseFileLimit();  // nothing left to raise
  EXPECT_EQ(again.Before, again.Now);
  // The limit belongs to the whole process, so it is put back for the tests that follow.
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &original), 0);

  // Expected is the larger of two values: the files less 4 per thread and 64, or half the files,
  // and at least 1. For 20000 and 256 that is 20000 - 1088 = 18912; for 100 and 8 only 4 would be
  // left after 96, so half, 50, applies.
  const struct {
    std::uint64_t files;
    std::size_t threads;
    std::size_t cap;
  } cases[] = {
      {1024, 256, 512},                  // systemd's soft limit, when the hard one cannot be had: halves
      {20000, 256, 18912},               // 256 x 4 + 64 kept for requests, logs and listeners
      {524288, 256, 523200},             // systemd's hard limit
      {100, 8, 50},          {1, 8, 1},  // never none at all
  };
  for (const auto& c : cases) EXPECT_EQ(ConnectionCapFor(c.files, c.threads), c.cap) << c.files;
}

// A key root keeps for the service's group (root:torvane 0640, as the package advises) is no exposure; one
// that others, or a group the service is not in, may read is.
TEST(KeyFileExposure, WarnsOfReadersBeyondTheOwnerAndTheServicesGroup) {
  // A writable array, because mkstemp puts the name it chose in place of the X's.
  char templ[] = "/tmp/webapi-key-XXXXXX";
  const int fd = ::mkstemp(templ);
  ASSERT_GE(fd, 0);
  ::close(fd);
  const std::string key = templ;
  const gid_t own = ::getegid();
  // Group access counts only when the service is not in that group; access for others counts even
  // where the group has none, as with 0604.
  const struct {
    mode_t mode;
    bool foreignGroup;
    const char* warning;  // nullptr: none
  } cases[] = {
      {0600, false, nullptr},
      {0400, false, nullptr},
      {0640, false, nullptr},
      {0640, true, "can be read by a group this service is not in (mode 0640)"},
      {0644, false, "can be read by every user (mode 0644)"},
      {0604, false, "can be read by every user"},
  };
  for (const auto& c : cases) {
    if (c.foreignGroup && ::geteuid() != 0) continue;  // only root may give the file another group
    // An owner of -1 leaves the owner as it is, so only the group changes, which the file's owner
    // may do for a group of its own.
    ASSERT_EQ(::chown(key.c_str(), static_cast<uid_t>(-1), c.foreignGroup ? own + 1 : own), 0);
    ASSERT_EQ(::chmod(key.c_str(), c.mode), 0);
    const std::string warning = KeyFileExposure(key);
    if (c.warning == nullptr)
      EXPECT_EQ(warning, "") << std::oct << c.mode;
    else
      EXPECT_NE(warning.find(c.warning), std::string::npos) << std::oct << c.mode << ": " << warning;
  }
  // A file that cannot be looked at gives no warning here.
  EXPECT_EQ(KeyFileExposure("/nonexistent/key.pem"), "");
  ::unlink(key.c_str());
}

TEST_F(HttpServer, AHandlerOnTheLoopThatWaitsHoldsNoOtherConnection) {
  THttpServerSettings settings;
  settings.HandlersOnLoop = true;
  settings.IoThreads = 1;  // one loop: a handler blocking it would hold every connection
  Start(settings);
  TClient slow(port), quick(port);
  slow.Send(get("/slow"));
  ASSERT_TRUE(recorder.WaitForWaiting(1));
  quick.Send(get("/x"));
  // Answered while "/slow" is still held: on a single loop this works only if the waiting handler
  // gives the thread back.
  const auto served = quick.Read();
  ASSERT_TRUE(served);
  EXPECT_EQ(served->result_int(), 200);
  recorder.Open();
  const auto waited = slow.Read();
  ASSERT_TRUE(waited);
  EXPECT_EQ(waited->result_int(), 200);
  EXPECT_EQ(waited->body(), served->body());
}

TEST_F(HttpServer, StopOnTheLoopLetsAWaitingHandlerFinishAndAnswersWithClose) {
  THttpServerSettings settings;
  settings.HandlersOnLoop = true;
  Start(settings);
  TClient slow(port);
  slow.Send(get("/slow"));
  ASSERT_TRUE(recorder.WaitForWaiting(1));
  std::thread stopper([this] { server->Stop(); });
  // Gives Stop time to begin, so that the handler finishes while the stop is already under way.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  recorder.Open();
  const auto answer = slow.Read();
  // Joined before the assertions: a failing ASSERT returns from the test, and destroying a thread
  // that is still joinable ends the process.
  stopper.join();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->result_int(), 200);
  EXPECT_FALSE(answer->keep_alive());
  // Once Stop has returned, no handler's fiber is left running.
  EXPECT_EQ(loop::FiberStats().Running, 0u);
}

}  // namespace
}  // namespace webapi
