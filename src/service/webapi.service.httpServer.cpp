#include "webapi.service.httpServer.hpp"

#include <openssl/ssl.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "webapi.loop.fiber.hpp"
#include "webapi.service.gzip.hpp"
#include "webapi.service.requestPool.hpp"

namespace webapi {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using TPlainStream = beast::tcp_stream;
using TTlsStream = beast::ssl_stream<beast::tcp_stream>;

// Closing a TLS connection waits for the client's close_notify; a client that never sends it is not worth
// more.
constexpr std::chrono::milliseconds kTlsCloseTimeout{2000};
// Operator warnings of one kind are told at most this often.
constexpr std::chrono::seconds kWarningInterval{10};
// What a shed request is told to wait before it tries again.
constexpr int kRetryAfterSeconds = 1;
// Compressing a body this long takes a millisecond or more of a core: done off the event loop.
constexpr std::size_t kOffloadGzipBytes = 64 * 1024;
// ECDHE for forward secrecy, AEAD only (no CBC, no SHA-1 MACs, no static RSA key exchange); the server's
// order wins, AES-GCM first (hardware-accelerated), ChaCha20 for clients without AES instructions.
constexpr const char* kTls12Ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

// One kind of operator warning, told at most once per kWarningInterval; what falls in between is counted and
// named in the next one, so a flood costs a line every few seconds, not a line per event.
class TWarningGate {
 public:
  template <class MakeText>
  void Tell(const std::function<void(const std::string&)>& out, MakeText makeText) {
    if (!out) return;
    const auto now = std::chrono::steady_clock::now();
    std::uint64_t held = 0;
    {
      std::lock_guard lock(FLock);
      if (FTold && now - FLast < kWarningInterval) {
        ++FHeld;
        return;
      }
      FTold = true;
      FLast = now;
      held = std::exchange(FHeld, 0);
    }
    std::string text = makeText();
    if (held > 0) text += " (" + std::to_string(held) + " more since the last report)";
    out(text);
  }

 private:
  std::mutex FLock;
  bool FTold = false;
  std::chrono::steady_clock::time_point FLast;
  std::uint64_t FHeld = 0;
};

// Only these reach the handler (and the access log); the handler itself decides what a non-GET gets.
bool reachesHandler(std::string_view method) {
  return equalsNoCase(method, "GET") || equalsNoCase(method, "HEAD") || equalsNoCase(method, "POST");
}

// Every field of one name in the request, as one list.
std::string fieldList(const http::request<http::string_body>& req, http::field name) {
  std::string all;
  for (auto [it, end] = req.equal_range(name); it != end; ++it) {
    if (!all.empty()) all += ',';
    all += it->value();
  }
  return all;
}

class ISession {
 public:
  virtual ~ISession() = default;
  virtual void OnServerStop() = 0;
  virtual void OnServerDrain() = 0;
};

ssl::context makeTlsContext(const TServerTLSSettings& tls) {
  ssl::context ctx(ssl::context::tls_server);
  ctx.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                  ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 | ssl::context::no_tlsv1_3 |
                  ssl::context::single_dh_use);
  // Client-started renegotiation costs the server a handshake per request of an attacker's and buys nothing.
  SSL_CTX_set_options(ctx.native_handle(), SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_RENEGOTIATION);
  if (SSL_CTX_set_cipher_list(ctx.native_handle(), kTls12Ciphers) != 1)
    throw std::runtime_error("TLS: the TLS library offers none of the ECDHE AEAD ciphers");
  // The option bits alone leave the door open to versions added later; the bounds close it.
  if (SSL_CTX_set_min_proto_version(ctx.native_handle(), TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(ctx.native_handle(), TLS1_2_VERSION) != 1)
    throw std::runtime_error("TLS: the TLS library refuses TLS 1.2");
  ctx.set_verify_mode(ssl::verify_none);
  boost::system::error_code ec;
  ctx.use_certificate_chain_file(tls.CertFile, ec);
  if (ec)
    throw std::runtime_error("TLS: cannot use certificate file '" + tls.CertFile + "': " + ec.message());
  ctx.use_private_key_file(tls.KeyFile, ssl::context::pem, ec);
  if (ec) throw std::runtime_error("TLS: cannot use key file '" + tls.KeyFile + "': " + ec.message());
  if (SSL_CTX_check_private_key(ctx.native_handle()) != 1)
    throw std::runtime_error("TLS: key file '" + tls.KeyFile + "' does not match certificate '" +
                             tls.CertFile + "'");
  if (!tls.RootFile.empty()) {
    ctx.load_verify_file(tls.RootFile, ec);
    if (ec)
      throw std::runtime_error("TLS: cannot use root certificate file '" + tls.RootFile +
                               "': " + ec.message());
  }
  return ctx;
}

}  // namespace

struct THttpServer::TCore {
  TCore(const THttpServerSettings& settings, THttpHandler handler, THttpQuickHandler quick,
        THttpAnswerHook hook)
      : Settings(settings),
        Handler(std::move(handler)),
        Quick(std::move(quick)),
        Hook(std::move(hook)),
        Pool(settings.HandlersOnLoop
                 ? std::nullopt
                 : std::make_optional<TRequestPool>(settings.MaxHandlerThreads, settings.MaxQueuedRequests)) {
    if (Settings.TLS) Tls = std::make_shared<ssl::context>(makeTlsContext(*Settings.TLS));
  }

  // Each connection lives on one loop, taken in turn.
  net::io_context& NextLoop() {
    return *Loops[NextLoopIndex.fetch_add(1, std::memory_order_relaxed) % Loops.size()];
  }
  // Requests on the loops at most at once: as many as the handler threads and the queue would hold.
  bool RoomOnLoop() const {
    return Settings.MaxQueuedRequests == 0 ||
           InFlight.load(std::memory_order_relaxed) < Settings.MaxHandlerThreads + Settings.MaxQueuedRequests;
  }

  std::shared_ptr<ssl::context> CurrentTls() {
    std::lock_guard lock(TlsLock);
    return Tls;
  }

  void Accept();
  void Register(ISession* session, std::weak_ptr<ISession> weak) {
    std::lock_guard lock(SessionsLock);
    Sessions.emplace(session, std::move(weak));
  }
  void Unregister(ISession* session) {
    OpenConnections.fetch_sub(1, std::memory_order_relaxed);
    std::lock_guard lock(SessionsLock);
    Sessions.erase(session);
    if (Sessions.empty()) SessionsGone.notify_all();
  }
  void Warn(TWarningGate& gate, const std::function<std::string()>& text) {
    gate.Tell(Settings.OnWarning, text);
  }
  // Neither new connections nor further requests on open ones: answers go out with "Connection: close".
  bool Closing() const { return Stopping || Draining; }

  const THttpServerSettings Settings;
  const THttpHandler Handler;
  const THttpQuickHandler Quick;
  const THttpAnswerHook Hook;
  std::atomic<bool> Stopping{false};
  std::atomic<bool> Draining{false};
  std::atomic<std::uint16_t> BoundPort{0};
  // Counted from the accept to the session's end; the acceptor alone adds, so the cap needs no lock.
  std::atomic<std::uint64_t> OpenConnections{0};
  std::atomic<std::uint64_t> RefusedConnections{0};
  std::atomic<std::uint64_t> FirstByteTimeouts{0};
  std::atomic<std::uint64_t> AcceptErrors{0};
  std::atomic<std::uint64_t> ShedRequests{0};
  TWarningGate RefusedGate;
  TWarningGate ShedGate;
  TWarningGate AcceptGate;
  // Declared before the I/O context: sessions still queued in it unregister themselves when it is destroyed.
  std::mutex SessionsLock;
  std::unordered_map<ISession*, std::weak_ptr<ISession>> Sessions;
  std::condition_variable SessionsGone;
  // Replaced by a reload; each TLS session holds the one it was accepted with.
  std::mutex TlsLock;
  std::shared_ptr<ssl::context> Tls;
  // One loop per I/O thread: a request's fiber resumes on the thread that runs it.
  std::vector<std::unique_ptr<net::io_context>> Loops = [this] {
    std::vector<std::unique_ptr<net::io_context>> loops;
    for (std::size_t i = 0; i < std::max<std::size_t>(Settings.IoThreads, 1); ++i)
      loops.push_back(std::make_unique<net::io_context>(1));
    return loops;
  }();
  std::atomic<std::size_t> NextLoopIndex{0};
  std::atomic<std::size_t> InFlight{0};  // requests whose handler runs on a loop
  tcp::acceptor Acceptor{*Loops.front()};
  net::steady_timer AcceptRetry{Acceptor.get_executor()};
  std::optional<TRequestPool> Pool;  // none when the handlers run on the loops
  std::vector<net::executor_work_guard<net::io_context::executor_type>> Work;
  std::vector<std::thread> IoThreads;
  std::mutex StateLock;
  bool Started = false;
  bool Stopped = false;
};

namespace {

template <class Stream>
class TSession final : public ISession, public std::enable_shared_from_this<TSession<Stream>> {
  static constexpr bool kTls = std::is_same_v<Stream, TTlsStream>;

 public:
  TSession(THttpServer::TCore& core, tcp::socket&& socket) requires(!kTls)
      : FCore(core), FStream(std::move(socket)) {}
  TSession(THttpServer::TCore& core, tcp::socket&& socket, std::shared_ptr<ssl::context> tls) requires kTls
      : FCore(core),
        FTlsContext(std::move(tls)),
        FStream(std::move(socket), *FTlsContext) {}
  ~TSession() override { FCore.Unregister(this); }

  void Run() {
    beast::error_code ec;
    const auto remote = beast::get_lowest_layer(FStream).socket().remote_endpoint(ec);
    if (!ec) FRemoteIP = remote.address().to_string();
    beast::get_lowest_layer(FStream).socket().set_option(tcp::no_delay(true), ec);
    FCore.Register(this, this->weak_from_this());
    net::dispatch(FStream.get_executor(),
                  beast::bind_front_handler(&TSession::Begin, this->shared_from_this()));
  }

  void OnServerStop() override {
    net::post(FStream.get_executor(), [self = this->shared_from_this()] {
      // A connection waiting for a request (or a handshake) ends now; one whose handler runs is answered
      // first, with "Connection: close"; an answer written in pieces is told to end.
      if (self->FPieces != nullptr) return self->FPieces->End();
      if (!self->FBusy) beast::get_lowest_layer(self->FStream).cancel();
    });
  }

  void OnServerDrain() override {
    net::post(FStream.get_executor(), [self = this->shared_from_this()] {
      // Only a connection that waits for a request with nothing of it received yet ends here, and an answer
      // that would stay open: the drain does not wait for it.
      if (self->FPieces != nullptr) return self->FPieces->End();
      const bool receiving = self->FBuffer.size() > 0 || (self->FParser && self->FParser->got_some());
      if (!self->FBusy && !receiving) beast::get_lowest_layer(self->FStream).cancel();
    });
  }

 private:
  void Begin() {
    if (FCore.Closing()) return Drop();
    AwaitFirstBytes();
  }

  // A new connection's first bytes (over TLS: the ClientHello, and after the handshake the first request's)
  // must come soon; they stay in FBuffer for the handshake or the parser.
  void AwaitFirstBytes() {
    auto& tcp = beast::get_lowest_layer(FStream);
    tcp.expires_after(std::min(FCore.Settings.FirstByteTimeout, FCore.Settings.IdleTimeout));
    auto room = FBuffer.prepare(kFirstRead);
    auto next = beast::bind_front_handler(&TSession::OnFirstBytes, this->shared_from_this());
    if constexpr (kTls) {
      if (!FHandshaken) return tcp.async_read_some(room, std::move(next));
    }
    FStream.async_read_some(room, std::move(next));
  }

  void OnFirstBytes(beast::error_code ec, std::size_t n) {
    if (ec == beast::error::timeout) FCore.FirstByteTimeouts.fetch_add(1, std::memory_order_relaxed);
    if (ec) return Drop();
    FBuffer.commit(n);
    if constexpr (kTls) {
      if (!FHandshaken) {
        beast::get_lowest_layer(FStream).expires_after(FCore.Settings.HandshakeTimeout);
        FStream.async_handshake(ssl::stream_base::server, FBuffer.data(),
                                beast::bind_front_handler(&TSession::OnHandshake, this->shared_from_this()));
        return;
      }
    }
    ReadNext();
  }

  void OnHandshake(beast::error_code ec, std::size_t) {
    // Plain HTTP on a TLS port ends here, unanswered.
    if (ec) return Drop();
    // Whatever the handshake read is its own; nothing a TLS 1.2 client sends before the end of the handshake
    // is a request.
    FBuffer.consume(FBuffer.size());
    FHandshaken = true;
    AwaitFirstBytes();
  }

  void ReadNext() {
    if (FCore.Closing()) return Close();
    // A fresh parser per request: the limits and the parser state never leak from one request to the next.
    FParser.emplace();
    FParser->header_limit(static_cast<std::uint32_t>(FCore.Settings.HeadLimit));
    FParser->body_limit(FCore.Settings.BodyLimit);
    beast::get_lowest_layer(FStream).expires_after(FCore.Settings.IdleTimeout);
    http::async_read(FStream, FBuffer, *FParser,
                     beast::bind_front_handler(&TSession::OnRead, this->shared_from_this()));
  }

  void OnRead(beast::error_code ec, std::size_t) {
    if (ec == http::error::end_of_stream) return Close();
    if (ec) {
      if (ec.category() != http::make_error_code(http::error::header_limit).category() ||
          ec == http::error::partial_message)
        return Drop();  // time-out, reset, cancelled by a stop, or the client left half-way
      THttpResponse refusal;
      refusal.ResponseNo = ec == http::error::header_limit ? 431 : ec == http::error::body_limit ? 413 : 400;
      if (FCore.Settings.OnAnswered) {
        // A body over the limit comes after a complete head, which says what was asked.
        if (FParser->is_header_done()) {
          Received(FParser->get());
          FAnswered.Path.clear();
          std::vector<std::string> params;
          if (!ParseRequestTarget(FParser->get().target(), FAnswered.Path, params)) FAnswered.Path.clear();
        } else {
          Received(http::request<http::string_body>{});
        }
      }
      return Write(Answer(THttpRequest{}, refusal, 11, false, false, 0));
    }
    const auto& req = FParser->get();
    if (FCore.Settings.OnAnswered) Received(req);
    const bool keepAlive = req.keep_alive();
    const unsigned version = req.version();
    const std::string_view method = req.method_string();
    THttpRequest request;
    request.Command = std::string(method);
    request.Origin = std::string(req[http::field::origin]);
    request.PreflightMethod = std::string(req[http::field::access_control_request_method]);
    request.Accept = fieldList(req, http::field::accept);
    if (!reachesHandler(method)) {
      THttpResponse refusal;
      refusal.ResponseNo = 501;
      refusal.Reason = "only GET is served";
      if (FCore.Settings.OnAnswered) {
        std::vector<std::string> params;
        if (!ParseRequestTarget(req.target(), FAnswered.Path, params)) FAnswered.Path.clear();
      }
      return Write(Answer(request, refusal, version, keepAlive, false, 0));
    }
    request.RemoteIP = FRemoteIP;
    // Open until the answer is written (the session lives while its handler runs): the data layer watches it
    // for the client hanging up and then cancels the request's statement.
    request.PeerSocket = beast::get_lowest_layer(FStream).socket().native_handle();
    AnalyseRawRequest(req.target(), req[http::field::authorization], request);
    if (FCore.Settings.OnAnswered) FAnswered.Path = request.Document;
    const bool head = equalsNoCase(method, "HEAD");
    FGzipMin = FCore.Settings.GzipMinBytes > 0 && AcceptsGzip(fieldList(req, http::field::accept_encoding))
                   ? FCore.Settings.GzipMinBytes
                   : 0;
    FParser.reset();

    if (FCore.Quick) {
      // Answered here, it costs no hand-off to a pool thread and back.
      THttpResponse response;
      bool answered = false;
      try {
        answered = FCore.Quick(request, response);
      } catch (...) {
        answered = false;  // the handler on the pool answers it
      }
      if (answered) return Write(Answer(request, response, version, keepAlive, head, FGzipMin));
    }

    FBusy = true;
    if (FCore.Settings.HandlersOnLoop) {
      if (!FCore.RoomOnLoop()) return Shed(request, version, keepAlive, head);
      FCore.InFlight.fetch_add(1, std::memory_order_relaxed);
      // The handler runs here, on this connection's loop; where it waits its fiber suspends.
      // Every connection's executor is one of the loops' io_contexts (see Accept).
      auto& ioc = static_cast<net::io_context&>(FStream.get_executor().context());
      loop::Spawn(ioc, [self = this->shared_from_this(), request = std::move(request), keepAlive, version,
                        head]() mutable {
        TPieceProducer pieces;
        auto answer = self->Handle(request, keepAlive, version, head, &pieces);
        // An answer that stays open is no longer a request in flight: it counts against the connections.
        self->FCore.InFlight.fetch_sub(1, std::memory_order_relaxed);
        if (pieces) return self->WritePieces(std::move(answer), pieces);
        self->Write(std::move(answer));
      });
      return;
    }
    const auto queued = FCore.Pool->Submit(
        [self = this->shared_from_this(), request = std::move(request), keepAlive, version, head]() mutable {
          auto answer = self->Handle(request, keepAlive, version, head);
          net::post(self->FStream.get_executor(),
                    [self, answer = std::move(answer)]() mutable { self->Write(std::move(answer)); });
        });
    if (queued == TRequestPool::TSubmit::Full) return Shed(request, version, keepAlive, head);
    if (queued != TRequestPool::TSubmit::Queued) {  // the server is stopping
      FBusy = false;
      Drop();
    }
  }

  // The handler's answer, through the answer hook. With pieces (on a loop only): a 200 the handler writes
  // in pieces hands its producer over, and its head comes back without a length.
  http::response<http::string_body> Handle(const THttpRequest& request, bool keepAlive, unsigned version,
                                           bool head, TPieceProducer* pieces = nullptr) {
    THttpResponse response;
    try {
      FCore.Handler(request, response);
    } catch (...) {
      AnswerFailure(response);  // the handler logs its own failures
    }
    if (!response.Pieces) return Answer(request, response, version, keepAlive, head, FGzipMin);
    if (pieces == nullptr) {
      AnswerFailure(response);  // a pool thread cannot write pieces: no half answer
      return Answer(request, response, version, keepAlive, head, FGzipMin);
    }
    TPieceProducer producer = std::move(response.Pieces);
    response.Pieces = nullptr;
    auto answer = Answer(request, response, version, false, head, 0);
    // The hook may have turned it into a refusal; a HEAD gets the head alone.
    if (answer.result_int() == 200 && !head) {
      answer.erase(http::field::content_length);
      *pieces = std::move(producer);
    }
    return answer;
  }

  // The writer a producer gets: each piece on the fiber, suspended until the socket took it, each write with
  // its own deadline (a stall ends the answer, a slow reader does not).
  class TPieces final : public IPieceWriter {
   public:
    explicit TPieces(TSession& session) : FSession(session), FEnding(session.FCore.Closing()) {}
    bool Write(std::string_view piece) override { return WriteParts({piece}); }
    bool WriteParts(const std::vector<std::string_view>& parts) override {
      std::vector<net::const_buffer> buffers;
      buffers.reserve(parts.size());
      for (const std::string_view part : parts) buffers.emplace_back(part.data(), part.size());
      const std::uint64_t before = Written;
      if (!WriteRaw(buffers)) return false;
      Body += Written - before;
      return true;
    }
    bool WriteRaw(const std::vector<net::const_buffer>& buffers) {
      beast::buffers_suffix<std::vector<net::const_buffer>> rest(buffers);
      while (!Failed && beast::buffer_bytes(rest) > 0) {
        beast::error_code ec;
        std::size_t n = 0;
        loop::SuspendUntilResumed([&](loop::TResumer resume) {
          beast::get_lowest_layer(FSession.FStream).expires_after(FSession.FCore.Settings.WriteTimeout);
          FSession.FStream.async_write_some(rest, [&ec, &n, resume](beast::error_code e, std::size_t k) {
            ec = e;
            n = k;
            resume();
          });
        });
        if (ec) {
          Failed = true;
          End();
        }
        rest.consume(n);
        Written += n;
      }
      return !Failed;
    }
    bool Ending() const override { return FEnding; }
    void OnEnding(std::function<void()> wake) override {
      FWake = std::move(wake);
      if (FEnding && FWake) FWake();
    }
    // On the session's loop: a stop, a drain, the client's hang-up.
    void End() {
      if (FEnding) return;
      FEnding = true;
      if (FWake) FWake();
    }
    bool Failed = false;
    std::uint64_t Body = 0;     // of the producer's pieces, the head left out
    std::uint64_t Written = 0;  // all bytes taken by the socket

   private:
    TSession& FSession;
    bool FEnding;
    std::function<void()> FWake;
  };

  // Runs on the handler's fiber: the head, then whatever the producer writes, then the end of the connection.
  // A read stays posted meanwhile, so a client that hangs up ends its answer at once.
  void WritePieces(http::response<http::string_body>&& res, const TPieceProducer& producer) {
    FBusy = true;
    FResponse = std::move(res);
    TPieces out(*this);
    FPieces = &out;
    std::ostringstream head;
    head << FResponse.base();
    const std::string headText = head.str();
    if (out.WriteRaw({net::const_buffer(headText.data(), headText.size())})) {
      beast::get_lowest_layer(FStream).expires_never();
      WatchHangUp();
      // The handler's deep calls are over; the stream may stay open for hours.
      loop::TrimStack();
      try {
        producer(out);
      } catch (...) {
        // A producer that fails ends its answer; what went out stays valid up to the last whole piece.
      }
    }
    FPieces = nullptr;
    FWritten = out.Body;
    TellAnswered(!out.Failed, true);
    FBusy = false;
    // The posted read ends with the cancel and lets go of the session.
    beast::get_lowest_layer(FStream).cancel();
    if (out.Failed) return Drop();
    Close();
  }

  void WatchHangUp() {
    FStream.async_read_some(FBuffer.prepare(512),
                            [self = this->shared_from_this()](beast::error_code ec, std::size_t n) {
                              if (self->FPieces == nullptr) return;
                              if (ec) return self->FPieces->End();
                              // Whatever a client sends on an open stream is not read as a request.
                              self->FBuffer.commit(n);
                              self->FBuffer.consume(self->FBuffer.size());
                              self->WatchHangUp();
                            });
  }

  // Overload: told at once, so the client can come back instead of waiting behind the queue; answered
  // through the hook like every other answer (CORS, problem document).
  void Shed(const THttpRequest& request, unsigned version, bool keepAlive, bool head) {
    FCore.ShedRequests.fetch_add(1, std::memory_order_relaxed);
    FCore.Warn(FCore.ShedGate, [&] {
      return "Request queue full (" + std::to_string(FCore.Settings.MaxQueuedRequests) +
             " requests waiting for a handler): answered 503";
    });
    THttpResponse shed;
    shed.ResponseNo = 503;
    shed.RetryAfterSeconds = kRetryAfterSeconds;
    shed.Reason = "the service is overloaded; try again shortly";
    Write(Answer(request, shed, version, keepAlive, head, 0));
  }

  // The answer hook's turn, then the answer as it goes on the wire.
  http::response<http::string_body> Answer(const THttpRequest& request, THttpResponse& response,
                                           unsigned version, bool keepAlive, bool head, std::size_t gzipMin) {
    if (FCore.Hook) FCore.Hook(request, response);
    return MakeAnswer(response, version, keepAlive, head, gzipMin);
  }

  // gzipMin: compress a 200 body at least this long (0: the client does not take gzip, or it is off).
  static http::response<http::string_body> MakeAnswer(THttpResponse& response, unsigned version,
                                                      bool keepAlive, bool head, std::size_t gzipMin) {
    http::response<http::string_body> res;
    res.version(version);
    const bool validCode = response.ResponseNo >= 100 && response.ResponseNo <= 999;
    res.result(static_cast<unsigned>(validCode ? response.ResponseNo : 500));
    if (validCode) {
      std::string contentType = response.ContentType;
      if (!response.CharSet.empty()) contentType += "; charset=" + response.CharSet;
      if (!contentType.empty()) res.set(http::field::content_type, contentType);
      if (response.RetryAfterSeconds > 0)
        res.set(http::field::retry_after, std::to_string(response.RetryAfterSeconds));
      if (response.ContentStream) res.body() = std::move(*response.ContentStream);
      for (const auto& [name, value] : response.Headers) res.insert(name, value);
      if (gzipMin > 0 && response.ResponseNo == 200 && res.body().size() >= gzipMin) {
        try {
          // zlib's fastest level (nginx's default too): most of the saving for less than half the CPU of
          // level 6.
          // A large body is compressed off the loop (where the handler ran on one).
          res.body() = res.body().size() >= kOffloadGzipBytes
                           ? loop::Offload(loop::TWork::Cpu, [&] { return GzipCompress(res.body(), 1); })
                           : GzipCompress(res.body(), 1);
          res.set(http::field::content_encoding, "gzip");
          res.set(http::field::vary, "Accept-Encoding");
        } catch (const std::exception&) {
          // Not compressed is still a correct answer.
        }
      }
    }
    res.keep_alive(keepAlive);
    try {
      res.prepare_payload();
    } catch (const std::exception&) {  // a body on a status that may not carry one
      res.body().clear();
      res.result(http::status::internal_server_error);
      res.prepare_payload();
    }
    // A HEAD answer names the length of the body it leaves out.
    if (head) res.body().clear();
    return res;
  }

  // What the answered log needs of a request, taken when it has been read.
  void Received(const http::request<http::string_body>& req) {
    FAnswered.Received = std::chrono::system_clock::now();
    FReceived = std::chrono::steady_clock::now();
    FAnswered.RemoteIP = FRemoteIP;
    FAnswered.Method = std::string(req.method_string());
    FAnswered.Path.clear();
    FAnswered.UserAgent = std::string(req[http::field::user_agent]);
  }

  void Write(http::response<http::string_body>&& res) {
    FBusy = true;
    if (FCore.Closing()) res.keep_alive(false);
    FResponse = std::move(res);
    FSerializer.emplace(FResponse);
    FWritten = 0;
    WriteSome();
  }

  // Called once the answer is out, or its writing failed after `FWritten` bytes. An answer written in pieces
  // (`pieces`) counts as body all that followed its head.
  void TellAnswered(bool complete, bool pieces = false) {
    if (!FCore.Settings.OnAnswered) return;
    FAnswered.Status = static_cast<int>(FResponse.result_int());
    FAnswered.Duration = std::chrono::steady_clock::now() - FReceived;
    const std::uint64_t body = FResponse.body().size();
    if (pieces) {
      FAnswered.BodyBytes = FWritten;
    } else if (complete) {
      FAnswered.BodyBytes = body;
    } else {
      // Only on this rare path is the head's length worth working out: the serializer wrote it first.
      std::ostringstream head;
      head << FResponse.base();
      const std::uint64_t headBytes = head.str().size();
      FAnswered.BodyBytes = FWritten > headBytes ? std::min<std::uint64_t>(FWritten - headBytes, body) : 0;
    }
    try {
      FCore.Settings.OnAnswered(FAnswered);
    } catch (...) {
      // An access log that cannot take the line costs the line, never the connection.
    }
  }

  // Piece by piece, each with its own deadline: the limit is on a stall, not on the whole answer.
  void WriteSome() {
    beast::get_lowest_layer(FStream).expires_after(FCore.Settings.WriteTimeout);
    http::async_write_some(FStream, *FSerializer,
                           beast::bind_front_handler(&TSession::OnWriteSome, this->shared_from_this()));
  }

  void OnWriteSome(beast::error_code ec, std::size_t n) {
    FWritten += n;
    if (!ec && !FSerializer->is_done()) return WriteSome();
    FSerializer.reset();
    TellAnswered(!ec);
    OnWrite(ec);
  }

  void OnWrite(beast::error_code ec) {
    FBusy = false;
    if (ec) return Drop();
    if (!FResponse.keep_alive()) return Close();
    ReadNext();
  }

  // Orderly end: TLS close_notify, or a TCP FIN after the last answer.
  void Close() {
    if constexpr (kTls) {
      beast::get_lowest_layer(FStream).expires_after(kTlsCloseTimeout);
      FStream.async_shutdown([self = this->shared_from_this()](beast::error_code) { self->Drop(); });
    } else {
      beast::error_code ec;
      FStream.socket().shutdown(tcp::socket::shutdown_send, ec);
    }
  }

  void Drop() { beast::get_lowest_layer(FStream).close(); }

  static constexpr std::size_t kFirstRead = 4096;

  THttpServer::TCore& FCore;
  const std::shared_ptr<ssl::context> FTlsContext;  // before the stream that uses it
  Stream FStream;
  bool FHandshaken = false;  // TLS: the handshake is done
  beast::flat_buffer FBuffer;
  std::optional<http::request_parser<http::string_body>> FParser;
  http::response<http::string_body> FResponse;
  std::optional<http::response_serializer<http::string_body>>
      FSerializer;  // of FResponse, while it is written
  std::string FRemoteIP;
  bool FBusy = false;  // a handler runs or an answer is being written
  // The request being handled: compress its 200 answer from this length on (0: not at all). Read by the
  // handler's thread, which the pool hands the request to.
  std::size_t FGzipMin = 0;
  // The request being answered, for Settings.OnAnswered (filled only when that is set).
  THttpAnswered FAnswered;
  std::chrono::steady_clock::time_point FReceived;
  std::uint64_t FWritten = 0;  // bytes of FResponse written so far
  // The writer of an answer written in pieces, while its producer runs (on the fiber's stack).
  TPieces* FPieces = nullptr;
};

}  // namespace

void THttpServer::TCore::Accept() {
  Acceptor.async_accept(NextLoop(), [this](beast::error_code ec, tcp::socket socket) {
    if (ec == net::error::operation_aborted || !Acceptor.is_open()) return;
    if (ec) {
      // Out of descriptors and the like: wait a little instead of spinning on the error.
      AcceptErrors.fetch_add(1, std::memory_order_relaxed);
      Warn(AcceptGate, [&] { return "Accepting a connection failed: " + ec.message() + "; retrying"; });
      AcceptRetry.expires_after(std::chrono::milliseconds(100));
      AcceptRetry.async_wait([this](beast::error_code e) {
        if (!e && Acceptor.is_open()) Accept();
      });
      return;
    }
    if (Settings.MaxConnections > 0 &&
        OpenConnections.load(std::memory_order_relaxed) >= Settings.MaxConnections) {
      // Closed before a byte is read: the descriptor comes back at once and the open ones keep being served.
      // Counted first, so that whoever sees the close sees the count.
      RefusedConnections.fetch_add(1, std::memory_order_relaxed);
      Warn(RefusedGate, [&] {
        return "Connection limit of " + std::to_string(Settings.MaxConnections) +
               " open connections reached: new connections are closed";
      });
      beast::error_code ignored;
      socket.close(ignored);
      return Accept();
    }
    OpenConnections.fetch_add(1, std::memory_order_relaxed);
    if (auto tls = CurrentTls())
      std::make_shared<TSession<TTlsStream>>(*this, std::move(socket), std::move(tls))->Run();
    else
      std::make_shared<TSession<TPlainStream>>(*this, std::move(socket))->Run();
    Accept();
  });
}

THttpServer::THttpServer(const THttpServerSettings& Settings, THttpHandler Handler, THttpQuickHandler Quick,
                         THttpAnswerHook Hook)
    : FCore(std::make_unique<TCore>(Settings, std::move(Handler), std::move(Quick), std::move(Hook))) {
  if (!FCore->Handler) throw std::invalid_argument("THttpServer needs a request handler");
  if (FCore->Settings.IoThreads == 0) throw std::invalid_argument("THttpServer needs an I/O thread");
}

THttpServer::~THttpServer() {
  Stop();
}

void THttpServer::Start() {
  TCore& core = *FCore;
  std::lock_guard state(core.StateLock);
  if (core.Started) throw std::logic_error("THttpServer started twice");
  beast::error_code ec;
  const net::ip::address address = core.Settings.Address.empty()
                                       ? net::ip::address(net::ip::address_v4::any())
                                       : net::ip::make_address(core.Settings.Address, ec);
  if (ec) throw std::runtime_error("Could not bind address '" + core.Settings.Address + "': " + ec.message());
  const tcp::endpoint endpoint(address, core.Settings.Port);
  core.Acceptor.open(endpoint.protocol(), ec);
  if (!ec) core.Acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) core.Acceptor.bind(endpoint, ec);
  if (!ec) core.Acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) {
    beast::error_code ignored;
    core.Acceptor.close(ignored);
    throw std::runtime_error("Could not bind port " + std::to_string(core.Settings.Port) + ": " +
                             ec.message());
  }
  core.BoundPort = core.Acceptor.local_endpoint(ec).port();
  core.Started = true;
  for (const auto& loop : core.Loops) core.Work.push_back(net::make_work_guard(*loop));
  core.Accept();
  for (const auto& loop : core.Loops)
    core.IoThreads.emplace_back([&ioc = *loop] {
      for (;;) {
        try {
          ioc.run();
          return;
        } catch (const std::exception&) {
          // A handler that throws ends only its own connection; the thread serves on.
        }
      }
    });
}

// Closes the listening socket and tells every open session. The sessions are called outside the table's lock,
// and each ends, and leaves the table, only once nobody holds it any more.
static void stopAccepting(THttpServer::TCore& core, void (ISession::*tell)()) {
  net::post(core.Acceptor.get_executor(), [&core] {
    beast::error_code ignored;
    core.Acceptor.close(ignored);
    core.AcceptRetry.cancel();
  });
  std::vector<std::shared_ptr<ISession>> sessions;
  {
    std::lock_guard lock(core.SessionsLock);
    for (const auto& [raw, weak] : core.Sessions)
      if (auto s = weak.lock()) sessions.push_back(std::move(s));
  }
  for (const auto& s : sessions) (s.get()->*tell)();
}

void THttpServer::Stop() {
  TCore& core = *FCore;
  std::lock_guard state(core.StateLock);
  if (!core.Started || core.Stopped) return;
  core.Stopped = true;
  core.Stopping = true;
  stopAccepting(core, &ISession::OnServerStop);
  // Running handlers finish and post their answers; the I/O threads then write them and end every connection.
  if (core.Pool) core.Pool->Shutdown();
  core.Work.clear();  // each loop ends once its connections and request fibers have
  for (std::thread& t : core.IoThreads) t.join();
  core.IoThreads.clear();
}

std::size_t THttpServer::Drain(std::chrono::milliseconds Timeout) {
  TCore& core = *FCore;
  {
    std::lock_guard state(core.StateLock);
    if (!core.Started || core.Stopped) return 0;
    core.Draining = true;
  }
  stopAccepting(core, &ISession::OnServerDrain);
  std::unique_lock lock(core.SessionsLock);
  core.SessionsGone.wait_for(lock, Timeout, [&core] { return core.Sessions.empty(); });
  return core.Sessions.size();
}

void THttpServer::ReloadTLS(const TServerTLSSettings& TLS) {
  TCore& core = *FCore;
  if (!core.CurrentTls()) throw std::logic_error("THttpServer::ReloadTLS on a plain HTTP server");
  // Built in full before the swap: a file that cannot be used leaves the context in use alone.
  auto fresh = std::make_shared<ssl::context>(makeTlsContext(TLS));
  std::lock_guard lock(core.TlsLock);
  core.Tls = std::move(fresh);
}

std::uint16_t THttpServer::LocalPort() const {
  return FCore->BoundPort;
}

THttpServerStats THttpServer::Stats() const {
  const TCore& core = *FCore;
  THttpServerStats stats;
  stats.OpenConnections = core.OpenConnections.load(std::memory_order_relaxed);
  stats.RefusedConnections = core.RefusedConnections.load(std::memory_order_relaxed);
  stats.FirstByteTimeouts = core.FirstByteTimeouts.load(std::memory_order_relaxed);
  stats.AcceptErrors = core.AcceptErrors.load(std::memory_order_relaxed);
  stats.ShedRequests = core.ShedRequests.load(std::memory_order_relaxed);
  return stats;
}

TFileLimit RaiseFileLimit() {
  TFileLimit limit;
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) {
    limit.Error = std::strerror(errno);
    return limit;
  }
  limit.Before = limit.Now = rl.rlim_cur;
  if (rl.rlim_cur >= rl.rlim_max) return limit;
  rl.rlim_cur = rl.rlim_max;
  if (setrlimit(RLIMIT_NOFILE, &rl) != 0) {
    limit.Error = std::strerror(errno);
    return limit;
  }
  limit.Now = rl.rlim_cur;
  return limit;
}

std::size_t ConnectionCapFor(std::uint64_t FileLimit, std::size_t HandlerThreads) {
  // Each running request may hold three database sessions and a broker connection; 64 more for log files,
  // listeners, the admin port, the I/O machinery and standard streams.
  const std::uint64_t limit = std::min<std::uint64_t>(FileLimit, std::uint64_t{1} << 30);
  // A limit too small for that is split in halves.
  const std::uint64_t reserve = std::min<std::uint64_t>(std::uint64_t{HandlerThreads} * 4 + 64, limit / 2);
  return static_cast<std::size_t>(std::max<std::uint64_t>(limit - reserve, 1));
}

std::string KeyFileExposure(const std::string& KeyFile) {
  struct stat st {};
  if (KeyFile.empty() || ::stat(KeyFile.c_str(), &st) != 0) return {};
  if ((st.st_mode & (S_IRGRP | S_IROTH)) == 0) return {};
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  return "The private key file " + KeyFile + " can be read by " +
         ((st.st_mode & S_IROTH) ? std::string("every user") : std::string("its group")) + " (mode " + mode +
         "); chmod 600 it";
}

}  // namespace webapi
