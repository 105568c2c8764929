#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/gunzip.hpp"
#include "support/http_unit.hpp"
#include "webapi.loop.fiber.hpp"
#include "webapi.service.answerStream.hpp"
#include "webapi.service.gzip.hpp"
#include "webapi.service.httpServer.hpp"

namespace webapi {
namespace {

using namespace httptest;

// A body of many different lines, so that compression has work to do and a piece out of place shows.
std::string makeBody(std::size_t bytes) {
  std::string body;
  for (std::uint64_t i = 0; body.size() < bytes; ++i)
    body += "{\"row\":" + std::to_string(i * 7919 % 100003) + "},";
  body.resize(bytes);
  return body;
}

// A handler that writes `Body` through the answer sink in pieces, as a route does with its batches; a
// target of "/fail" throws after the whole body, "/gate" waits half-way for the test.
struct TStreamingHandler {
  std::string Body;
  std::size_t Piece = 10 * 1024;
  std::mutex Lock;
  loop::TCondition Changed;
  bool Halfway = false;
  bool Open = false;
  bool Returned = false;
  std::string Failure;  // what the sink threw at the handler

  THttpHandler Handler() {
    return [this](const THttpRequest& request, THttpResponse& response) {
      if (request.Sink == nullptr) {  // HEAD: the body in the response
        response.ResponseNo = 200;
        response.ContentType = "application/json";
        response.ContentStream = Body;
        return;
      }
      try {
        request.Sink->Open("application/json");
        for (std::size_t at = 0; at < Body.size(); at += Piece) {
          if (request.Document == "/gate" && at >= Body.size() / 2) {
            std::unique_lock l(Lock);
            Halfway = true;
            Changed.NotifyAll();
            Changed.WaitUntil(l, std::nullopt, [this] { return Open; });
          }
          request.Sink->Write(std::string_view(Body).substr(at, Piece));
        }
      } catch (const std::exception& e) {
        std::lock_guard l(Lock);
        Failure = e.what();
        Returned = true;
        Changed.NotifyAll();
        throw;
      }
      if (request.Document == "/fail") throw std::runtime_error("the statement failed after the head");
      response.ResponseNo = 200;
      std::lock_guard l(Lock);
      Returned = true;
      Changed.NotifyAll();
    };
  }
  bool WaitFor(bool& flag) {
    std::unique_lock l(Lock);
    return Changed.WaitUntil(l, std::chrono::steady_clock::now() + kPatience, [&] { return flag; });
  }
  void Release() {
    std::lock_guard l(Lock);
    Open = true;
    Changed.NotifyAll();
  }
};

// The endpoint's answered lines, as an access log gets them.
struct TAnsweredLog {
  std::mutex Lock;
  std::vector<THttpAnswered> Lines;  // read once the server has stopped
  void Attach(THttpServerSettings& settings) {
    settings.OnAnswered = [this](const THttpAnswered& a) {
      std::lock_guard l(Lock);
      Lines.push_back(a);
    };
  }
};

THttpServerSettings onLoop() {
  THttpServerSettings settings;
  settings.HandlersOnLoop = true;
  settings.GzipMinBytes = 1024;
  settings.StreamAboveBytes = 256 * 1024;
  return settings;
}

struct TReceived {
  bool Complete = false;  // the parser saw the message end
  beast::error_code Error;
  http::response<http::string_body> Answer;
};

// One request on a fresh connection, read with Beast's parser (chunks and close-delimited bodies alike).
TReceived fetch(std::uint16_t port, const std::string& raw) {
  net::io_context ioc;
  tcp::socket socket(ioc);
  socket.connect({net::ip::make_address("127.0.0.1"), port});
  net::write(socket, net::buffer(raw));
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(64 << 20);
  TReceived out;
  http::read(socket, buffer, parser, out.Error);
  out.Complete = !out.Error && parser.is_done();
  out.Answer = parser.release();
  return out;
}

std::string request(const std::string& version, const std::string& extra = "",
                    const std::string& path = "/x") {
  return "GET " + path + " HTTP/" + version + "\r\nHost: x\r\n" + extra + "\r\n";
}

// What a client receives is the same document whether it went out whole or in pieces: HTTP/1.1 chunks,
// HTTP/1.0 up to the connection's end, gzip on the fly as small as compressing the whole.
TEST(HttpStream, AnswersAboveTheBoundStreamAndMatchTheWholeAnswer) {
  TStreamingHandler handler;
  handler.Body = makeBody(3 << 20);
  const struct {
    const char* name;
    std::string version;
    bool gzip;
    std::size_t above;  // 0: always whole
  } cases[] = {
      {"1.1 whole", "1.1", false, 0},
      {"1.1 streamed", "1.1", false, 256 * 1024},
      {"1.1 gzip whole", "1.1", true, 0},
      {"1.1 gzip streamed", "1.1", true, 256 * 1024},
      {"1.0 streamed", "1.0", false, 1024},
      {"1.0 gzip streamed", "1.0", true, 1024},
      {"1.1 below the bound", "1.1", false, 4 << 20},
  };
  std::size_t wholeGzip = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    THttpServerSettings settings = onLoop();
    settings.StreamAboveBytes = c.above;
    TAnsweredLog log;
    log.Attach(settings);
    const auto& answered = log.Lines;
    THttpServer server(settings, handler.Handler());
    server.Start();
    const TReceived got =
        fetch(server.LocalPort(), request(c.version, c.gzip ? "Accept-Encoding: gzip\r\n" : ""));
    ASSERT_TRUE(got.Complete) << got.Error.message();
    const auto& answer = got.Answer;
    EXPECT_EQ(answer.result_int(), 200u);
    EXPECT_EQ(answer[http::field::content_type], "application/json; charset=UTF-8");
    const bool streamed = c.above > 0 && handler.Body.size() > c.above;
    EXPECT_EQ(answer.has_content_length(), !streamed);
    EXPECT_EQ(answer.chunked(), streamed && c.version == "1.1");
    EXPECT_EQ(answer[http::field::content_encoding], c.gzip ? "gzip" : "");
    const std::string body = c.gzip ? test::gunzip(answer.body()) : answer.body();
    EXPECT_TRUE(body == handler.Body) << body.size() << " bytes, not " << handler.Body.size();
    if (c.gzip && !streamed) wholeGzip = answer.body().size();
    if (c.gzip && streamed && wholeGzip > 0) {
      EXPECT_LT(answer.body().size(), wholeGzip * 11 / 10);
    }
    server.Stop();
    ASSERT_EQ(answered.size(), 1u);
    EXPECT_FALSE(answered[0].Cut);
    EXPECT_EQ(server.Stats().StreamedAnswers, streamed ? 1u : 0u);
  }
}

// A streamed answer leaves the connection ready for the next request; a HEAD names the whole length.
TEST(HttpStream, AStreamedAnswerKeepsTheConnectionAndHeadIsAnsweredWhole) {
  TStreamingHandler handler;
  handler.Body = makeBody(1 << 20);
  THttpServer server(onLoop(), handler.Handler());
  server.Start();
  net::io_context ioc;
  tcp::socket socket(ioc);
  socket.connect({net::ip::make_address("127.0.0.1"), server.LocalPort()});
  beast::flat_buffer buffer;
  for (const char* method : {"GET", "GET", "HEAD"}) {
    SCOPED_TRACE(method);
    const std::string raw = std::string(method) + " /x HTTP/1.1\r\nHost: x\r\n\r\n";
    net::write(socket, net::buffer(raw));
    http::response_parser<http::string_body> parser;
    parser.body_limit(64 << 20);
    parser.skip(std::string_view(method) == "HEAD");
    beast::error_code ec;
    http::read(socket, buffer, parser, ec);
    ASSERT_FALSE(ec) << ec.message();
    const auto answer = parser.release();
    if (std::string_view(method) == "HEAD") {
      EXPECT_EQ(answer[http::field::content_length], std::to_string(handler.Body.size()));
    } else {
      EXPECT_TRUE(answer.chunked());
      EXPECT_TRUE(answer.body() == handler.Body);
    }
  }
  server.Stop();
}

// A failure after the head cannot change the status: the connection ends without the body's end, so the
// client sees an incomplete transfer, and the access log's line says it was cut. Before the bound the
// failure is an ordinary 500.
TEST(HttpStream, AFailureAfterTheHeadCutsTheTransfer) {
  TStreamingHandler handler;
  handler.Body = makeBody(1 << 20);
  for (const std::size_t above : {std::size_t{256 * 1024}, std::size_t{0}}) {
    SCOPED_TRACE(above);
    THttpServerSettings settings = onLoop();
    settings.StreamAboveBytes = above;
    TAnsweredLog log;
    log.Attach(settings);
    const auto& answered = log.Lines;
    THttpServer server(settings, handler.Handler());
    server.Start();
    for (const std::string version : {"1.1", "1.0"}) {
      const TReceived got = fetch(server.LocalPort(), request(version, "", "/fail"));
      if (above > 0) {
        // HTTP/1.0 has no end of its own: there only the log tells a cut answer from a whole one.
        if (version == "1.1") {
          EXPECT_FALSE(got.Complete);
          EXPECT_EQ(got.Error, http::error::partial_message);
        }
      } else {
        EXPECT_TRUE(got.Complete);
        EXPECT_EQ(got.Answer.result_int(), 500u);
      }
    }
    server.Stop();
    ASSERT_EQ(answered.size(), 2u);
    for (const auto& a : answered) {
      EXPECT_EQ(a.Cut, above > 0);
      if (above > 0) {
        EXPECT_GT(a.BodyBytes, 0u);
      }
    }
    EXPECT_EQ(server.Stats().CutAnswers, above > 0 ? 2u : 0u);
  }
}

// A reader that takes nothing: with a spool file the handler finishes (and lets go of what it holds) while
// the client has not read a byte, and the client still gets every byte afterwards; without one, the handler
// is told the client stalled once the write limit has passed, and the connection ends.
TEST(HttpStream, ASlowReaderIsServedFromTheSpoolOrDroppedAfterTheLimit) {
  for (const bool spool : {true, false}) {
    SCOPED_TRACE(spool ? "spool" : "no spool");
    TStreamingHandler handler;
    handler.Body = makeBody(24 << 20);
    THttpServerSettings settings = onLoop();
    settings.SpoolMaxBytes = spool ? std::uint64_t{64} << 20 : 0;
    settings.SpoolAfter = std::chrono::milliseconds(200);
    settings.WriteTimeout = std::chrono::milliseconds(1000);
    THttpServer server(settings, handler.Handler());
    server.Start();
    net::io_context ioc;
    tcp::socket socket(ioc);
    socket.open(tcp::v4());
    socket.set_option(net::socket_base::receive_buffer_size(64 * 1024));
    socket.connect({net::ip::make_address("127.0.0.1"), server.LocalPort()});
    net::write(socket, net::buffer(request("1.1")));
    ASSERT_TRUE(handler.WaitFor(handler.Returned));
    {
      std::lock_guard l(handler.Lock);
      EXPECT_EQ(handler.Failure.empty(), spool) << handler.Failure;
    }
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    parser.body_limit(64 << 20);
    beast::error_code ec;
    http::read(socket, buffer, parser, ec);
    EXPECT_EQ(!ec && parser.is_done(), spool) << ec.message();
    if (spool) {
      EXPECT_TRUE(parser.get().body() == handler.Body);
    }
    const auto stats = server.Stats();
    EXPECT_EQ(stats.SpooledAnswers, spool ? 1u : 0u);
    EXPECT_EQ(stats.StalledWrites, spool ? 0u : 1u);
    server.Stop();
  }
}

// At most MaxStreams answers stream at once: one more waits StreamWait for a place and then fails as its
// handler's failure (here a 500 before any byte went out); answers within the bound go on meanwhile.
TEST(HttpStream, StreamsBeyondTheCapFailAfterTheirWaitSmallAnswersGoOn) {
  TStreamingHandler handler;
  handler.Body = makeBody(1 << 20);
  THttpServerSettings settings = onLoop();
  settings.MaxStreams = 1;
  settings.StreamWait = std::chrono::milliseconds(100);
  settings.IoThreads = 2;
  THttpServer server(settings, handler.Handler());
  server.Start();
  std::thread first([&] {
    const TReceived got = fetch(server.LocalPort(), request("1.1", "", "/gate"));
    EXPECT_TRUE(got.Complete);
  });
  ASSERT_TRUE(handler.WaitFor(handler.Halfway));
  EXPECT_EQ(server.Stats().Streams, 1u);
  const TReceived refused = fetch(server.LocalPort(), request("1.1"));
  EXPECT_EQ(refused.Answer.result_int(), 500u);
  {
    std::lock_guard l(handler.Lock);
    EXPECT_NE(handler.Failure.find("max_streams"), std::string::npos) << handler.Failure;
  }
  handler.Release();
  first.join();
  const TReceived after = fetch(server.LocalPort(), request("1.1"));
  EXPECT_TRUE(after.Complete);
  EXPECT_EQ(after.Answer.result_int(), 200u);
  EXPECT_EQ(server.Stats().Streams, 0u);
  server.Stop();
}

TEST(AnswerStream, GzipStreamIsOneMemberOfThePiecesAndChunksFrameThem) {
  const std::string body = makeBody(1 << 20);
  TGzipStream gzip;
  std::string packed;
  for (std::size_t at = 0; at < body.size(); at += 7000)
    gzip.Add(std::string_view(body).substr(at, 7000), packed);
  gzip.Finish(packed);
  EXPECT_TRUE(test::gunzip(packed) == body);
  EXPECT_LT(packed.size(), GzipCompress(body, 1).size() * 11 / 10);

  std::string framed;
  AppendChunk(framed, "");
  EXPECT_EQ(framed, "");
  AppendChunk(framed, std::string(26, 'a'));
  EXPECT_EQ(framed, "1a\r\n" + std::string(26, 'a') + "\r\n");
}

TEST(AnswerStream, SpoolFileGivesBackInOrderAndStartsOverOnceRead) {
  TSpoolFile spool("");
  spool.Append("abc");
  spool.Append("defgh");
  EXPECT_EQ(spool.Waiting(), 8u);
  EXPECT_EQ(spool.Take(5), "abcde");
  spool.Append("ij");
  EXPECT_EQ(spool.Take(100), "fghij");
  EXPECT_EQ(spool.Waiting(), 0u);
  spool.Append("k");
  EXPECT_EQ(spool.Take(100), "k");
  EXPECT_EQ(spool.Take(100), "");
}

}  // namespace
}  // namespace webapi
