#include "webapi.service.httpServer.hpp"

#include <limits.h>
#include <openssl/ssl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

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
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <iterator>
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
#include "webapi.service.answerStream.hpp"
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
  // No session tickets: their key would live as long as the process, and one leak would open every recorded
  // session; resumption goes through the server's session cache instead.
  SSL_CTX_set_options(ctx.native_handle(),
                      SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_TICKET);
  if (tls.Ciphers.empty()) {
    if (SSL_CTX_set_cipher_list(ctx.native_handle(), kTls12Ciphers) != 1)
      throw std::runtime_error("TLS: the TLS library offers none of the ECDHE AEAD ciphers");
  } else if (SSL_CTX_set_cipher_list(ctx.native_handle(), (tls.Ciphers + ":!aNULL:!eNULL").c_str()) != 1) {
    throw std::runtime_error("TLS: [http] tls_ciphers '" + tls.Ciphers +
                             "' names no cipher the TLS library offers for TLS 1.2");
  }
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
  // False when `peer` holds its cap of connections already; else one more is counted for it.
  bool TakePeerSlot(const std::string& peer) {
    std::lock_guard lock(PeersLock);
    std::size_t& open = PeerConnections[peer];
    if (open >= Settings.MaxConnectionsPerAddress) return false;
    ++open;
    return true;
  }
  void ReleasePeerSlot(const std::string& peer) {
    std::lock_guard lock(PeersLock);
    const auto found = PeerConnections.find(peer);
    if (found != PeerConnections.end() && --found->second == 0) PeerConnections.erase(found);
  }
  void Unregister(ISession* session, const std::string& countedPeer) {
    if (!countedPeer.empty()) ReleasePeerSlot(countedPeer);
    OpenConnections.fetch_sub(1, std::memory_order_relaxed);
    std::lock_guard lock(SessionsLock);
    Sessions.erase(session);
    if (Sessions.empty()) SessionsGone.notify_all();
  }
  void Warn(TWarningGate& gate, const std::function<std::string()>& text) {
    gate.Tell(Settings.OnWarning, text);
  }
  // A place among the MaxStreams answers that may stream at once, waited for up to StreamWait.
  bool TakeStream() {
    std::unique_lock lock(StreamsLock);
    const bool got = StreamFree.WaitUntil(lock, loop::TClock::now() + Settings.StreamWait, [this] {
      return Settings.MaxStreams == 0 || Streams < Settings.MaxStreams;
    });
    if (got) ++Streams;
    return got;
  }
  void GiveStream() {
    {
      std::lock_guard lock(StreamsLock);
      --Streams;
    }
    StreamFree.NotifyOne();
  }
  std::exception_ptr StreamsBusy() const {
    if (Settings.StreamsBusy) return Settings.StreamsBusy();
    return std::make_exception_ptr(std::runtime_error(
        "no answer may stream now: " + std::to_string(Settings.MaxStreams) + " are streaming (max_streams)"));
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
  std::atomic<std::uint64_t> RefusedPerAddress{0};
  std::atomic<std::uint64_t> FirstByteTimeouts{0};
  std::atomic<std::uint64_t> AcceptErrors{0};
  std::atomic<std::uint64_t> ShedRequests{0};
  std::atomic<std::uint64_t> StreamedAnswers{0};
  std::atomic<std::uint64_t> SpooledAnswers{0};
  std::atomic<std::uint64_t> CutAnswers{0};
  std::atomic<std::uint64_t> StalledWrites{0};
  mutable std::mutex StreamsLock;
  std::size_t Streams = 0;  // answers streaming now, live ones aside
  loop::TCondition StreamFree;
  TWarningGate RefusedGate;
  TWarningGate PeerGate;
  std::mutex PeersLock;
  std::unordered_map<std::string, std::size_t> PeerConnections;  // client address -> connections counted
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

// A producer's parts as the buffer sequence a write takes, read where they lie (no array of buffers per
// piece besides the producer's own).
class TViewBuffers {
 public:
  class const_iterator {
   public:
    using iterator_category = std::bidirectional_iterator_tag;
    using value_type = net::const_buffer;
    using difference_type = std::ptrdiff_t;
    using pointer = const net::const_buffer*;
    using reference = net::const_buffer;
    const_iterator() = default;
    explicit const_iterator(const std::string_view* at) : FAt(at) {}
    net::const_buffer operator*() const { return {FAt->data(), FAt->size()}; }
    const_iterator& operator++() {
      ++FAt;
      return *this;
    }
    const_iterator operator++(int) {
      const const_iterator was = *this;
      ++FAt;
      return was;
    }
    const_iterator& operator--() {
      --FAt;
      return *this;
    }
    const_iterator operator--(int) {
      const const_iterator was = *this;
      --FAt;
      return was;
    }
    bool operator==(const const_iterator&) const = default;

   private:
    const std::string_view* FAt = nullptr;
  };
  using value_type = net::const_buffer;
  explicit TViewBuffers(const std::vector<std::string_view>& parts)
      : FBegin(parts.data()), FEnd(FBegin + parts.size()) {}
  const_iterator begin() const { return const_iterator(FBegin); }
  const_iterator end() const { return const_iterator(FEnd); }

 private:
  const std::string_view* FBegin;
  const std::string_view* FEnd;
};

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
  ~TSession() override { FCore.Unregister(this, FCountedPeer); }

  // `countedPeer`: the address whose per-address count this connection holds (empty: none).
  void Run(std::string peer, std::string countedPeer) {
    FRemoteIP = std::move(peer);
    FCountedPeer = std::move(countedPeer);
    beast::error_code ec;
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
    StopStallWatch();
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
          Received(FParser->get(), ClientOf(FParser->get()));
          FAnswered.Path.clear();
          std::vector<std::string> params;
          if (!ParseRequestTarget(FParser->get().target(), FAnswered.Path, params)) FAnswered.Path.clear();
        } else {
          Received(http::request<http::string_body>{}, FRemoteIP);
        }
      }
      return Write(Answer(THttpRequest{}, refusal, 11, false, false, 0));
    }
    const auto& req = FParser->get();
    const std::string client = ClientOf(req);
    if (FCore.Settings.OnAnswered) Received(req, client);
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
    request.RemoteIP = client;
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
                        head]() mutable { self->HandleOnLoop(request, keepAlive, version, head); });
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

  // The handler's answer, through the answer hook.
  http::response<http::string_body> Handle(const THttpRequest& request, bool keepAlive, unsigned version,
                                           bool head) {
    THttpResponse response;
    try {
      FCore.Handler(request, response);
    } catch (...) {
      AnswerFailure(response);  // the handler logs its own failures
    }
    return Finish(request, response, keepAlive, version, head, nullptr);
  }

  // A handler's answer through the answer hook. With pieces (on a loop only): a 200 the handler writes in
  // pieces hands its producer over, and its head comes back without a length.
  http::response<http::string_body> Finish(const THttpRequest& request, THttpResponse& response,
                                           bool keepAlive, unsigned version, bool head,
                                           TPieceProducer* pieces) {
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

  // The writer a producer gets: the answer sink's live mode, where each piece goes to the socket as it is
  // written (no framing: the head has no length and the connection's end ends the body) and the producer
  // waits on its fiber until the socket took it, under the write limit of every answer in pieces.
  class TPieces final : public IPieceWriter {
   public:
    explicit TPieces(TSession& session) : FSession(session), FEnding(session.FCore.Closing()) {}
    bool Write(std::string_view piece) override { return WriteParts({piece}); }
    bool WriteParts(const std::vector<std::string_view>& parts) override { return FSession.LiveWrite(parts); }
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

   private:
    TSession& FSession;
    bool FEnding;
    std::function<void()> FWake;
  };

  // Runs on the handler's fiber: the head, then whatever the producer writes, then the end of the connection.
  // A read stays posted meanwhile, so a client that hangs up ends its answer at once.
  void WritePieces(const THttpRequest& request, http::response<http::string_body>&& res,
                   const TPieceProducer& producer) {
    FBusy = true;
    FResponse = std::move(res);
    TOut& out = FOut.emplace();
    out.Request = &request;
    out.Version = FResponse.version();
    out.KeepAlive = false;
    out.Opened = true;
    out.Live = true;
    out.Streaming = true;
    std::ostringstream head;
    head << FResponse.base();
    out.Pending = head.str();
    out.HeadBytes = out.Pending.size();
    TPieces writer(*this);
    FPieces = &writer;
    if (LiveFlush()) {
      // The request's read buffer is not needed again: the hang-up watch reads into a small one.
      FBuffer = beast::flat_buffer();
      WatchHangUp();
      // The handler's deep calls are over; the stream may stay open for hours.
      loop::TrimStack();
      try {
        producer(writer);
      } catch (...) {
        // A producer that fails ends its answer; what went out stays valid up to the last whole piece.
      }
    }
    FPieces = nullptr;
    // The posted read ends with the cancel and lets go of the session.
    beast::get_lowest_layer(FStream).cancel();
    // The body ends with the connection: never a cut answer, whatever ended it.
    StreamDone(true);
  }

  // A live piece made of these parts, written as they lie (the producer keeps them until the socket took
  // them): no copy of text that every stream shares.
  bool LiveWrite(const std::vector<std::string_view>& parts) {
    TOut& out = *FOut;
    if (out.Error) return false;
    out.Parts = &parts;
    return LiveFlush();
  }

  // Hands what waits to the socket and suspends the fiber until it took all of it; false once writing failed.
  bool LiveFlush() {
    TOut& out = *FOut;
    Pump();
    std::unique_lock lock(FOutLock);
    FOutMoved.WaitUntil(lock, std::nullopt, [&] {
      return out.Error || (!out.Pumping && out.Pending.empty() && out.Parts == nullptr);
    });
    return !out.Error;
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

  // The handler's run on this connection's loop, with an answer sink for its body.
  void HandleOnLoop(THttpRequest& request, bool keepAlive, unsigned version, bool head) {
    TSink sink(*this);
    FOut.emplace();
    FOut->Request = &request;
    FOut->Version = version;
    FOut->KeepAlive = keepAlive;
    // A HEAD answer names the length of the body it leaves out: never streamed.
    if (!head) request.Sink = &sink;
    THttpResponse response;
    try {
      FCore.Handler(request, response);
    } catch (...) {
      AnswerFailure(response);  // the handler logs its own failures
    }
    request.Sink = nullptr;
    FCore.InFlight.fetch_sub(1, std::memory_order_relaxed);
    if (FOut->Streaming) return EndStream(request, response);
    if (FOut->Opened && response.ResponseNo == 200) {
      response.ContentType = FOut->ContentType;
      response.CharSet = "UTF-8";
      response.ContentStream = std::move(FOut->Body);
    }
    FOut.reset();
    TPieceProducer pieces;
    auto answer = Finish(request, response, keepAlive, version, head, &pieces);
    // An answer that stays open (an event stream) is written by its producer, on this fiber.
    if (pieces) return WritePieces(request, std::move(answer), pieces);
    Write(std::move(answer));
  }

  // -- Answers written in pieces (IAnswerSink) --

  class TSink final : public IAnswerSink {
   public:
    explicit TSink(TSession& session) : FSession(session) {}
    void Open(const std::string& ContentType, bool Live) override { FSession.SinkOpen(ContentType, Live); }
    void Write(std::string_view Piece) override { FSession.SinkWrite(Piece); }

   private:
    TSession& FSession;
  };

  // Body bytes framed at a time: each piece a chunk (and a step of the compressor).
  static constexpr std::size_t kPieceBytes = 32 * 1024;
  // Framed bytes that may wait in memory besides the write in flight before the handler waits for the
  // socket (or, past SpoolAfter, puts them aside).
  static constexpr std::size_t kMemoryBound = 64 * 1024;
  // What a write from the spool file reads at a time.
  static constexpr std::size_t kSpoolRead = 256 * 1024;

  void SinkOpen(const std::string& contentType, bool live) {
    TOut& out = *FOut;
    if (out.Opened) throw std::logic_error("the answer sink was opened twice");
    out.Opened = true;
    out.ContentType = contentType;
    out.Live = live;
    if (live) StartStream();
  }

  void SinkWrite(std::string_view piece) {
    TOut& out = *FOut;
    if (!out.Opened) throw std::logic_error("the answer sink was written before it was opened");
    if (!out.Streaming) {
      out.Body += piece;
      const std::size_t above = FCore.Settings.StreamAboveBytes;
      if (above > 0 && out.Body.size() > above) StartStream();
      return;
    }
    if (out.Error) ThrowGone();
    out.Stage += piece;
    if (out.Live || out.Stage.size() >= kPieceBytes) Frame(false);
    WaitForRoom();
  }

  [[noreturn]] void ThrowGone() {
    throw std::runtime_error("the client stopped receiving the answer: " + FOut->Error.message());
  }

  // Sends the head (through the answer hook, like every answer) and what the body has so far.
  void StartStream() {
    TOut& out = *FOut;
    if (!out.Live) {
      if (!FCore.TakeStream()) std::rethrow_exception(FCore.StreamsBusy());
      out.HasSlot = true;
    }
    THttpResponse head;
    head.ContentType = out.ContentType;
    head.CharSet = "UTF-8";
    if (FCore.Hook) FCore.Hook(*out.Request, head);
    http::response<http::empty_body> res;
    res.version(out.Version);
    res.result(http::status::ok);
    res.set(http::field::content_type, head.ContentType + "; charset=" + head.CharSet);
    for (const auto& [name, value] : head.Headers) res.insert(name, value);
    if (!out.Live && FGzipMin > 0) {
      out.Gzip.emplace(1);  // the level of whole answers
      res.set(http::field::content_encoding, "gzip");
      res.set(http::field::vary, "Accept-Encoding");
    }
    // HTTP/1.0 knows no chunks: the body ends with the connection.
    out.Chunked = out.Version >= 11;
    out.KeepAlive = out.KeepAlive && out.Chunked && !FCore.Closing();
    res.keep_alive(out.KeepAlive);
    if (out.Chunked) res.chunked(true);
    std::ostringstream text;
    text << res.base();
    out.Pending = text.str();
    out.HeadBytes = out.Pending.size();
    out.Streaming = true;
    FCore.StreamedAnswers.fetch_add(1, std::memory_order_relaxed);
    out.Stage = std::move(out.Body);
    out.Body = std::string();
    Frame(false);
    WaitForRoom();
  }

  // The staged body bytes as they go on the wire: compressed, framed as a chunk; with the end when last.
  void Frame(bool last) {
    TOut& out = *FOut;
    std::string data;
    if (out.Gzip) {
      out.Gzip->Add(out.Stage, data);
      if (last) out.Gzip->Finish(data);
    } else {
      data = std::move(out.Stage);
    }
    out.Stage.clear();
    std::string framed;
    if (out.Chunked) {
      AppendChunk(framed, data);
      if (last) framed += kLastChunk;
    } else {
      framed = std::move(data);
    }
    if (out.Spool)
      out.Spool->Append(framed);
    else
      out.Pending += framed;
    if (last) out.Ended = true;
    Pump();
  }

  // Suspends the handler while more than kMemoryBound waits for the socket. A client that takes nothing for
  // SpoolAfter has the rest put aside, so the handler goes on (and lets go of its database session); the
  // spool file holds at most SpoolMaxBytes, beyond which the handler waits again. A live answer always
  // waits.
  void WaitForRoom() {
    TOut& out = *FOut;
    const auto& settings = FCore.Settings;
    const bool spoolable = !out.Live && settings.SpoolMaxBytes > 0 && settings.SpoolAfter.count() > 0;
    std::unique_lock lock(FOutLock);
    for (;;) {
      if (out.Error) ThrowGone();
      if (out.Spool) {
        if (out.Spool->Waiting() <= settings.SpoolMaxBytes) return;
        FOutMoved.WaitUntil(lock, std::nullopt,
                            [&] { return out.Error || out.Spool->Waiting() <= settings.SpoolMaxBytes; });
        continue;
      }
      if (out.Pending.size() <= kMemoryBound) return;
      loop::TDeadline until;
      if (spoolable) until = loop::TClock::now() + settings.SpoolAfter;
      if (FOutMoved.WaitUntil(lock, until, [&] { return out.Error || out.Pending.size() <= kMemoryBound; }))
        continue;
      try {
        out.Spool.emplace(settings.SpoolFolder);
      } catch (const std::exception&) {
        // No file to put it in: the client is waited for as a fast one would be.
        FOutMoved.WaitUntil(lock, std::nullopt,
                            [&] { return out.Error || out.Pending.size() <= kMemoryBound; });
        continue;
      }
      FCore.SpooledAnswers.fetch_add(1, std::memory_order_relaxed);
      return;
    }
  }

  // Hands the next bytes to the socket: those in memory first, then those in the spool file.
  void Pump() {
    TOut& out = *FOut;
    if (out.Pumping || out.Error) return;
    if (!out.Pending.empty()) {
      out.InFlight = std::move(out.Pending);
      out.Pending = std::string();
    } else if (out.Parts != nullptr) {
      const TViewBuffers parts(*out.Parts);
      out.Parts = nullptr;
      beast::buffers_suffix<TViewBuffers> rest(parts);
      if constexpr (!kTls) {
        const std::size_t taken = SendNow(parts);
        out.Sent += taken;
        FWrittenAll += taken;
        rest.consume(taken);
        if (beast::buffer_bytes(rest) == 0) return;
      }
      out.Pumping = true;
      StartWrite();
      net::async_write(FStream, rest, [self = this->shared_from_this()](beast::error_code ec, std::size_t n) {
        self->OnPumped(ec, n);
      });
      return;
    } else if (out.Spool && out.Spool->Waiting() > 0) {
      try {
        out.InFlight = out.Spool->Take(kSpoolRead);
      } catch (const std::exception&) {
        out.Error = net::error::make_error_code(net::error::broken_pipe);
        return Moved();
      }
    } else {
      if (out.Ended && out.HandlerDone) StreamDone(true);
      return;
    }
    out.Pumping = true;
    StartWrite();
    net::async_write(
        FStream, net::buffer(out.InFlight),
        [self = this->shared_from_this()](beast::error_code ec, std::size_t n) { self->OnPumped(ec, n); });
  }

  // What the socket takes of a live piece at once, in one call for up to IOV_MAX parts (a write through
  // Asio makes one per 64, and each call costs the loopback's sender its receiver's work too); the rest, and
  // any failure, is left to the asynchronous write. Plain TCP only.
  std::size_t SendNow(const TViewBuffers& parts) {
    thread_local std::vector<iovec> vectors;
    vectors.clear();
    for (auto it = parts.begin(); it != parts.end() && vectors.size() < IOV_MAX; ++it) {
      const net::const_buffer part = *it;
      if (part.size() > 0) vectors.push_back({const_cast<void*>(part.data()), part.size()});
    }
    if (vectors.empty()) return 0;
    msghdr message{};
    message.msg_iov = vectors.data();
    message.msg_iovlen = vectors.size();
    const ssize_t taken = ::sendmsg(beast::get_lowest_layer(FStream).socket().native_handle(), &message,
                                    MSG_DONTWAIT | MSG_NOSIGNAL);
    return taken > 0 ? static_cast<std::size_t>(taken) : 0;
  }

  void OnPumped(beast::error_code ec, std::size_t n) {
    EndWrite();
    FWrittenAll += n;
    if (!FOut) return;  // cut meanwhile
    TOut& out = *FOut;
    out.Pumping = false;
    out.Sent += n;
    // A live answer waits between pieces, often for long: it keeps no buffer meanwhile.
    if (out.Live)
      out.InFlight = std::string();
    else
      out.InFlight.clear();
    if (ec) {
      out.Error = ec;
      Moved();
      if (out.HandlerDone) StreamDone(false);
      return;
    }
    Moved();
    Pump();
  }

  // Wakes the handler waiting for room.
  void Moved() {
    std::lock_guard lock(FOutLock);
    FOutMoved.NotifyAll();
  }

  // The handler has returned with `response`: a 200 ends the body; anything else cuts it.
  void EndStream(const THttpRequest& request, THttpResponse& response) {
    TOut& out = *FOut;
    out.HandlerDone = true;
    const bool complete = response.ResponseNo == 200 && !out.Error;
    // Counted (and told to the hook) as what the handler made of it; the head is long gone.
    if (FCore.Hook) FCore.Hook(request, response);
    if (!complete) return StreamDone(false);
    try {
      Frame(true);
    } catch (const std::exception&) {
      return StreamDone(false);
    }
  }

  // Once: the stream is out (complete) or cut, and its handler has returned.
  void StreamDone(bool complete) {
    TOut& out = *FOut;
    if (out.Done) return;
    out.Done = true;
    if (out.HasSlot) FCore.GiveStream();
    if (!complete) FCore.CutAnswers.fetch_add(1, std::memory_order_relaxed);
    if (FCore.Settings.OnAnswered) {
      FAnswered.Status = 200;
      FAnswered.Duration = std::chrono::steady_clock::now() - FReceived;
      FAnswered.BodyBytes = out.Sent > out.HeadBytes ? out.Sent - out.HeadBytes : 0;
      FAnswered.Cut = !complete;
      try {
        FCore.Settings.OnAnswered(FAnswered);
      } catch (...) {
        // An access log that cannot take the line costs the line, never the connection.
      }
      FAnswered.Cut = false;
    }
    const bool keepAlive = out.KeepAlive;
    const bool failed = out.Error.failed();
    FOut.reset();
    FBusy = false;
    // Cut: closed without the body's end, so the client cannot take it for a whole answer.
    if (!complete || failed) return Drop();
    if (!keepAlive) return Close();
    ReadNext();
  }

  // -- The write limit: a stall, measured where it happens --

  // A write is under way: the stall watch looks at it every WriteTimeout.
  void StartWrite() {
    FWriting = true;
    beast::get_lowest_layer(FStream).expires_never();
    if (FStallWatched) return;
    FStallWatched = true;
    FStallWritten = FWrittenAll;
    FStallUnsent = UnsentBytes(beast::get_lowest_layer(FStream).socket().native_handle());
    FStall.expires_after(FCore.Settings.WriteTimeout);
    FStall.async_wait([self = this->shared_from_this(), generation = FStallGeneration](beast::error_code ec) {
      if (generation == self->FStallGeneration) self->OnStallLook(ec);
    });
  }

  void EndWrite() { FWriting = false; }

  // The answer is out (or given up): no look is left pending to hold the connection.
  void StopStallWatch() {
    FStallWatched = false;
    ++FStallGeneration;
    FStall.cancel();
  }

  // Progress since the last look (bytes handed to the socket, or taken by the client of those the kernel
  // holds) keeps the connection; none ends it.
  void OnStallLook(beast::error_code ec) {
    FStallWatched = false;
    if (ec || !FWriting) return;
    const auto unsent = UnsentBytes(beast::get_lowest_layer(FStream).socket().native_handle());
    const bool progress =
        FWrittenAll != FStallWritten || !unsent || !FStallUnsent || *unsent != *FStallUnsent;
    if (progress) {
      FShutLooks = 0;
      return StartWrite();
    }
    // A client whose buffer is full of what it was sent reads it at its own pace, and a slow reader with
    // megabytes of buffer reopens its window only now and then (a 20 KiB/s curl: less often than every
    // 30 s); it gets a few more looks before it counts as stalled. Not so the client of an answer that stays
    // open: there is no end it works towards (a slow one skips states instead), and taking nothing for the
    // write limit means it is gone.
    const bool live = FOut && FOut->Live;
    if (!live && PeerWindowShut(beast::get_lowest_layer(FStream).socket().native_handle()) &&
        ++FShutLooks < kShutWindowLooks)
      return StartWrite();
    FCore.StalledWrites.fetch_add(1, std::memory_order_relaxed);
    Drop();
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
          // Added to what the answer varies by already (Origin, with cors_origins), not in its place.
          const std::string vary(res[http::field::vary]);
          res.set(http::field::vary, vary.empty() ? "Accept-Encoding" : vary + ", Accept-Encoding");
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

  // The client a request is limited and logged for: behind a trusted proxy, the one it forwards for.
  std::string ClientOf(const http::request<http::string_body>& req) const {
    if (FCore.Settings.TrustedProxies.Empty()) return FRemoteIP;
    std::string forwarded;
    for (auto [it, end] = req.equal_range("X-Forwarded-For"); it != end; ++it) {
      if (!forwarded.empty()) forwarded += ',';
      forwarded += it->value();
    }
    return ForwardedClient(FRemoteIP, forwarded, FCore.Settings.TrustedProxies);
  }

  // What the answered log needs of a request, taken when it has been read.
  void Received(const http::request<http::string_body>& req, const std::string& client) {
    FAnswered.Received = std::chrono::system_clock::now();
    FReceived = std::chrono::steady_clock::now();
    FAnswered.RemoteIP = client;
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

  // Called once the answer is out, or its writing failed after `FWritten` bytes.
  void TellAnswered(bool complete) {
    if (!FCore.Settings.OnAnswered) return;
    FAnswered.Status = static_cast<int>(FResponse.result_int());
    FAnswered.Duration = std::chrono::steady_clock::now() - FReceived;
    const std::uint64_t body = FResponse.body().size();
    if (complete) {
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
    StartWrite();
    http::async_write_some(FStream, *FSerializer,
                           beast::bind_front_handler(&TSession::OnWriteSome, this->shared_from_this()));
  }

  void OnWriteSome(beast::error_code ec, std::size_t n) {
    EndWrite();
    FWritten += n;
    FWrittenAll += n;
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
    StopStallWatch();
    if constexpr (kTls) {
      beast::get_lowest_layer(FStream).expires_after(kTlsCloseTimeout);
      FStream.async_shutdown([self = this->shared_from_this()](beast::error_code) { self->Drop(); });
    } else {
      beast::error_code ec;
      FStream.socket().shutdown(tcp::socket::shutdown_send, ec);
    }
  }

  void Drop() {
    StopStallWatch();
    beast::get_lowest_layer(FStream).close();
  }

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
  std::string FCountedPeer;
  bool FBusy = false;  // a handler runs or an answer is being written
  // The request being handled: compress its 200 answer from this length on (0: not at all). Read by the
  // handler's thread, which the pool hands the request to.
  std::size_t FGzipMin = 0;
  // The request being answered, for Settings.OnAnswered (filled only when that is set).
  THttpAnswered FAnswered;
  std::chrono::steady_clock::time_point FReceived;
  std::uint64_t FWritten = 0;  // bytes of FResponse written so far

  // The answer of the handler running on the loop, as far as it goes through the sink.
  struct TOut {
    const THttpRequest* Request = nullptr;
    unsigned Version = 11;
    bool KeepAlive = true;
    bool Opened = false;  // the handler writes its body through the sink
    bool Live = false;
    std::string ContentType;
    std::string Body;        // the body while it stays within StreamAboveBytes
    bool Streaming = false;  // the head went out: the body follows in pieces
    bool Chunked = false;
    bool HasSlot = false;  // holds one of MaxStreams
    std::optional<TGzipStream> Gzip;
    std::string Stage;                                     // body bytes not framed yet
    std::string Pending;                                   // framed bytes waiting for the socket
    std::string InFlight;                                  // being written
    const std::vector<std::string_view>* Parts = nullptr;  // a live piece's, in the producer's memory
    std::optional<TSpoolFile> Spool;                       // the rest of a slow reader's body, once put aside
    bool Pumping = false;
    bool Ended = false;        // the last chunk is framed
    bool HandlerDone = false;  // the handler has returned
    bool Done = false;
    beast::error_code Error;  // writing failed: the client left or stalled
    std::uint64_t HeadBytes = 0;
    std::uint64_t Sent = 0;  // head included
  };
  std::optional<TOut> FOut;
  // The handler waits on it for the socket; the loop's one thread is the only one to touch either.
  std::mutex FOutLock;
  loop::TCondition FOutMoved;

  // The write limit: any write in flight, how much had been written and what the kernel held at the last
  // look.
  net::steady_timer FStall{FStream.get_executor()};
  bool FWriting = false;
  bool FStallWatched = false;
  std::uint64_t FStallGeneration = 0;
  std::uint64_t FWrittenAll = 0;
  std::uint64_t FStallWritten = 0;
  std::optional<std::uint64_t> FStallUnsent;
  int FShutLooks = 0;  // looks in a row without progress while the client's window was shut
  static constexpr int kShutWindowLooks = 4;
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
    beast::error_code remoteError;
    const auto remote = socket.remote_endpoint(remoteError);
    std::string peer = remoteError ? std::string() : remote.address().to_string();
    std::string counted;
    if (Settings.MaxConnectionsPerAddress > 0 && !peer.empty() && !Settings.TrustedProxies.Contains(peer)) {
      // IPv4 clients of an IPv6 listener count as themselves, however the socket spells them.
      counted = CanonicalAddress(peer);
      if (!TakePeerSlot(counted)) {
        RefusedConnections.fetch_add(1, std::memory_order_relaxed);
        RefusedPerAddress.fetch_add(1, std::memory_order_relaxed);
        Warn(PeerGate, [&] {
          return "Connection limit of " + std::to_string(Settings.MaxConnectionsPerAddress) +
                 " open connections per address reached by " + peer + ": its new connections are closed";
        });
        beast::error_code ignored;
        socket.close(ignored);
        return Accept();
      }
    }
    OpenConnections.fetch_add(1, std::memory_order_relaxed);
    if (auto tls = CurrentTls())
      std::make_shared<TSession<TTlsStream>>(*this, std::move(socket), std::move(tls))
          ->Run(std::move(peer), std::move(counted));
    else
      std::make_shared<TSession<TPlainStream>>(*this, std::move(socket))
          ->Run(std::move(peer), std::move(counted));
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
  stats.RefusedPerAddress = core.RefusedPerAddress.load(std::memory_order_relaxed);
  stats.FirstByteTimeouts = core.FirstByteTimeouts.load(std::memory_order_relaxed);
  stats.AcceptErrors = core.AcceptErrors.load(std::memory_order_relaxed);
  stats.ShedRequests = core.ShedRequests.load(std::memory_order_relaxed);
  stats.StreamedAnswers = core.StreamedAnswers.load(std::memory_order_relaxed);
  stats.SpooledAnswers = core.SpooledAnswers.load(std::memory_order_relaxed);
  stats.CutAnswers = core.CutAnswers.load(std::memory_order_relaxed);
  stats.StalledWrites = core.StalledWrites.load(std::memory_order_relaxed);
  {
    std::lock_guard lock(core.StreamsLock);
    stats.Streams = core.Streams;
  }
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
  // Four descriptors per running request (its database session, a broker connection, and room for sessions
  // being opened or closed beside it); 64 more for log files, listeners, the admin port, the I/O machinery
  // and standard streams.
  const std::uint64_t limit = std::min<std::uint64_t>(FileLimit, std::uint64_t{1} << 30);
  // A limit too small for that is split in halves.
  const std::uint64_t reserve = std::min<std::uint64_t>(std::uint64_t{HandlerThreads} * 4 + 64, limit / 2);
  return static_cast<std::size_t>(std::max<std::uint64_t>(limit - reserve, 1));
}

namespace {

bool inOwnGroups(gid_t Group) {
  if (Group == ::getegid()) return true;
  std::vector<gid_t> groups(static_cast<std::size_t>(std::max(0, ::getgroups(0, nullptr))));
  const int n = ::getgroups(static_cast<int>(groups.size()), groups.data());
  return n > 0 && std::find(groups.begin(), groups.begin() + n, Group) != groups.begin() + n;
}

}  // namespace

std::string KeyFileExposure(const std::string& KeyFile) {
  struct stat st {};
  if (KeyFile.empty() || ::stat(KeyFile.c_str(), &st) != 0) return {};
  const bool others = (st.st_mode & S_IROTH) != 0;
  // Readable by the service's own group is how it reads a key root keeps (root:torvane 0640).
  if (!others && ((st.st_mode & S_IRGRP) == 0 || inOwnGroups(st.st_gid))) return {};
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  return "The private key file " + KeyFile + " can be read by " +
         (others ? std::string("every user") : std::string("a group this service is not in")) + " (mode " +
         mode + "); make it 0640 with the service's group, or 0600 owned by the service's user";
}

}  // namespace webapi
