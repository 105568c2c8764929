// Answers written in pieces from the handler's fiber (event streams): head first, each piece once the socket
// took the last, the end of the connection as the end of the answer; stalls, hang-ups, stops and drains.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/http_unit.hpp"
#include "webapi.loop.fiber.hpp"
#include "webapi.service.httpServer.hpp"

namespace webapi {
namespace {

using namespace httptest;
using namespace std::chrono_literals;

// What a producer saw, and a gate it waits at until the answer should end.
struct TProducerLog {
  std::mutex lock;
  loop::TCondition changed;
  std::vector<bool> writes;  // each Write's outcome
  bool sawEnding = false;
  bool done = false;
  bool released = false;

  // Writes the pieces, then waits until the writer ends (or the test releases it) and writes `last`.
  TPieceProducer Producer(std::vector<std::string> pieces, std::string last) {
    return [this, pieces = std::move(pieces), last = std::move(last)](IPieceWriter& out) {
      out.OnEnding([this] {
        std::lock_guard guard(lock);
        changed.NotifyAll();
      });
      for (const std::string& piece : pieces) Record(out.Write(piece));
      // The parts of one piece go out in order, as one.
      Record(out.WriteParts({"data: ", "parts", "\n\n"}));
      {
        std::unique_lock guard(lock);
        changed.WaitUntil(guard, std::chrono::steady_clock::now() + kPatience,
                          [&] { return out.Ending() || released; });
        sawEnding = out.Ending();
      }
      if (!last.empty()) Record(out.Write(last));
      std::lock_guard guard(lock);
      done = true;
    };
  }
  void Record(bool ok) {
    std::lock_guard guard(lock);
    writes.push_back(ok);
  }
  void Release() {
    std::lock_guard guard(lock);
    released = true;
    changed.NotifyAll();
  }
  bool Done() {
    std::lock_guard guard(lock);
    return done;
  }
};

struct TPiecesServer {
  explicit TPiecesServer(THttpServerSettings settings = {}, bool onLoop = true) {
    settings.HandlersOnLoop = onLoop;
    settings.GzipMinBytes = 1;  // would compress any body: pieces never are
    settings.OnAnswered = [this](const THttpAnswered& a) {
      std::lock_guard guard(lock);
      answered.push_back(a);
    };
    server = std::make_unique<THttpServer>(
        settings,
        [this](const THttpRequest& request, THttpResponse& response) {
          response.ResponseNo = request.Document == "/refused" ? 401 : 200;
          response.ContentType = "text/event-stream";
          response.Headers.emplace_back("Cache-Control", "no-store");
          response.Pieces = log.Producer({"retry: 3000\n\n", "data: 1\n\n"}, "data: last\n\n");
        },
        THttpQuickHandler{},
        [](const THttpRequest&, THttpResponse& response) {
          response.Headers.emplace_back("X-Hook", "seen");
        });
    server->Start();
  }
  ~TPiecesServer() {
    log.Release();
    server->Stop();
  }
  std::vector<THttpAnswered> Answered() {
    std::lock_guard guard(lock);
    return answered;
  }
  TProducerLog log;
  std::mutex lock;
  std::vector<THttpAnswered> answered;
  std::unique_ptr<THttpServer> server;
};

// A raw client: sends the request, then reads what comes.
struct TRawClient {
  explicit TRawClient(std::uint16_t port, int receiveBuffer = 0) {
    socket.open(tcp::v4());
    if (receiveBuffer > 0) socket.set_option(net::socket_base::receive_buffer_size(receiveBuffer));
    socket.connect({net::ip::make_address("127.0.0.1"), port});
  }
  void Send(const std::string& method, const std::string& path) {
    net::write(
        socket,
        net::buffer(method + " " + path +
                    " HTTP/1.1\r\nHost: x\r\nAccept-Encoding: gzip\r\nAccept: text/event-stream\r\n\r\n"));
  }
  // Reads until the text holds `until` or the server closed; true when it holds it.
  bool ReadUntil(const std::string& until) {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    socket.non_blocking(true);
    char chunk[4096];
    while (received.find(until) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      boost::system::error_code ec;
      const std::size_t n = socket.read_some(net::buffer(chunk), ec);
      if (ec == net::error::would_block) {
        std::this_thread::sleep_for(2ms);
        continue;
      }
      if (ec) {
        closed = true;
        break;
      }
      received.append(chunk, n);
    }
    return received.find(until) != std::string::npos;
  }
  bool ReadToEnd() {
    ReadUntil("\x01never\x01");
    return closed;
  }
  net::io_context ioc;
  tcp::socket socket{ioc};
  std::string received;
  bool closed = false;
};

TEST(HttpPieces, HeadFirstThenEachPieceAndTheConnectionsEndEndsTheAnswer) {
  TPiecesServer s;
  TRawClient client(s.server->LocalPort());
  client.Send("GET", "/stream");
  ASSERT_TRUE(client.ReadUntil("data: parts\n\n")) << client.received;
  const std::string head = client.received.substr(0, client.received.find("\r\n\r\n") + 4);
  EXPECT_EQ(head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << head;
  for (const char* field : {"Content-Type: text/event-stream\r\n", "Cache-Control: no-store\r\n",
                            "X-Hook: seen\r\n", "Connection: close\r\n"})
    EXPECT_NE(head.find(field), std::string::npos) << field << " missing in\n" << head;
  // No length (the end of the connection ends it), no compression, no chunk framing.
  for (const char* field : {"Content-Length", "Content-Encoding", "Transfer-Encoding"})
    EXPECT_EQ(head.find(field), std::string::npos) << field << " in\n" << head;
  const std::string pieces = "retry: 3000\n\ndata: 1\n\ndata: parts\n\n";
  EXPECT_EQ(client.received.substr(head.size()), pieces);

  // The producer runs on: nothing ends the answer until it returns.
  s.log.Release();
  EXPECT_TRUE(client.ReadToEnd());
  EXPECT_EQ(client.received.substr(head.size()), pieces + "data: last\n\n");
  ASSERT_TRUE(eventually([&] { return s.Answered().size() == 1; }));
  const THttpAnswered answered = s.Answered().front();
  EXPECT_EQ(answered.Status, 200);
  EXPECT_EQ(answered.BodyBytes, pieces.size() + std::string("data: last\n\n").size());
  EXPECT_EQ(s.log.writes, (std::vector<bool>{true, true, true, true}));
}

// Where no pieces may go out, the producer never runs: a HEAD gets the head, a refusal made by the handler
// its own answer, and handlers on pool threads a 500 rather than half an answer.
TEST(HttpPieces, HeadRequestsRefusalsAndPoolThreadsGetWholeAnswersWithoutTheProducer) {
  const struct {
    const char* method;
    const char* path;
    bool onLoop;
    int status;
  } cases[] = {
      {"HEAD", "/stream", true, 200},
      {"GET", "/refused", true, 401},
      {"GET", "/stream", false, 500},
  };
  for (const auto& c : cases) {
    TPiecesServer s({}, c.onLoop);
    TRawClient client(s.server->LocalPort());
    client.Send(c.method, c.path);
    ASSERT_TRUE(client.ReadUntil("\r\n\r\n")) << c.method << " " << c.path;
    EXPECT_EQ(client.received.rfind("HTTP/1.1 " + std::to_string(c.status), 0), 0u) << client.received;
    EXPECT_NE(client.received.find("Content-Length: 0\r\n"), std::string::npos) << client.received;
    EXPECT_TRUE(s.log.writes.empty()) << c.method << " " << c.path;
  }
}

// Stop and drain end an open answer at once: its producer is told, writes its last piece, and the drain does
// not wait for it; a client that hangs up ends it too.
TEST(HttpPieces, AStopADrainOrTheClientsHangUpEndsAnOpenAnswerAtOnce) {
  enum class TEnd { Stop, Drain, HangUp };
  for (const TEnd end : {TEnd::Stop, TEnd::Drain, TEnd::HangUp}) {
    TPiecesServer s;
    TRawClient client(s.server->LocalPort());
    client.Send("GET", "/stream");
    ASSERT_TRUE(client.ReadUntil("data: parts\n\n"));
    switch (end) {
      case TEnd::Stop:
        s.server->Stop();
        break;
      case TEnd::Drain:
        EXPECT_EQ(s.server->Drain(kPatience), 0u);
        break;
      case TEnd::HangUp:
        client.socket.close();
        break;
    }
    ASSERT_TRUE(eventually([&] { return s.log.Done(); })) << static_cast<int>(end);
    EXPECT_TRUE(s.log.sawEnding) << static_cast<int>(end);
    if (end == TEnd::HangUp) continue;
    EXPECT_TRUE(client.ReadToEnd()) << static_cast<int>(end);
    EXPECT_TRUE(client.received.ends_with("data: parts\n\ndata: last\n\n")) << client.received;
  }
}

// A reader that stops holds its producer in Write, never memory; after the write time-out without progress
// the write fails and the answer is over.
TEST(HttpPieces, AReaderThatStopsIsDroppedAfterTheWriteTimeout) {
  THttpServerSettings settings;
  settings.WriteTimeout = 300ms;
  settings.HandlersOnLoop = true;
  std::atomic<std::uint64_t> written{0};
  std::atomic<bool> failed{false};
  THttpServer server(settings, [&](const THttpRequest&, THttpResponse& response) {
    response.ResponseNo = 200;
    response.ContentType = "text/event-stream";
    response.Pieces = [&](IPieceWriter& out) {
      const std::string piece(64 * 1024, 'x');
      while (out.Write(piece)) written += piece.size();
      failed = true;
    };
  });
  server.Start();
  TRawClient client(server.LocalPort(), 16 * 1024);
  client.Send("GET", "/stream");
  ASSERT_TRUE(eventually([&] { return failed.load(); }));
  // What the kernel buffers took, no more: the producer waited for each piece.
  EXPECT_LT(written.load(), 64u << 20);
  server.Stop();
}

}  // namespace
}  // namespace webapi
