#pragma once
// The HTTP(S) endpoint: Boost.Beast over Asio, one session object per connection, plain or TLS 1.2 chosen
// once. Bounded everywhere a client could make it grow: open connections, time to the first bytes, queued
// requests. Requests are parsed on a few I/O threads, one event loop each, and either handled there as
// fibers that suspend where they wait (HandlersOnLoop) or handed to a request pool, so that blocking
// handlers never stall other connections; an optional quick handler answers the ones that need no waiting
// right there.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "webapi.clientAddress.hpp"
#include "webapi.ds.http.hpp"

namespace webapi {

// The TLS side of the endpoint: server certificate (PEM, may carry its chain), its private key and the root
// certificate. Clients are not asked for certificates.
struct TServerTLSSettings {
  std::string CertFile;
  std::string KeyFile;
  std::string RootFile;
  // An OpenSSL cipher list for TLS 1.2 in place of the ECDHE AEAD default (sites with older clients); never
  // unauthenticated or unencrypted ones, whatever it names.
  std::string Ciphers = {};  // = {}: a brace list of the three files alone stays complete
};

// One answer as it went out, for an access log.
struct THttpAnswered {
  std::chrono::system_clock::time_point Received;  // when the request had been read
  std::chrono::nanoseconds Duration{0};            // from then to the answer's last byte written
  std::string RemoteIP;  // the client: behind a trusted proxy, the one it forwarded for
  // Empty where the request head could not be read (400, 431).
  std::string Method;
  std::string Path;  // percent-decoded, without the query, keys not masked
  std::string UserAgent;
  int Status = 0;  // as sent, after the answer hook
  // Body bytes written: the whole body when the answer went out in full (0 for HEAD), fewer when writing it
  // failed (the client left, or stalled past the write time-out).
  std::uint64_t BodyBytes = 0;
  // The body was sent in pieces and cut short: the handler failed after the head went out (the client sees
  // an incomplete transfer).
  bool Cut = false;
};

struct THttpServerSettings {
  std::uint16_t Port = 0;  // 0: the system picks one (see LocalPort)
  std::string Address;     // an IPv4 or IPv6 address to bind; empty: every local IPv4 address
  std::optional<TServerTLSSettings> TLS;
  std::size_t IoThreads = 2;
  // Enough for a few hundred requests that wait seconds on silent machines, with room for the others.
  std::size_t MaxHandlerThreads = 256;
  // Room for a serial list of a few hundred machines in the target; beyond: 431.
  std::size_t HeadLimit = 64 * 1024;
  std::size_t BodyLimit = 64 * 1024;  // bodies are read and dropped; beyond: 413
  // A connection must deliver its next complete request within this time, or it is closed (idle keep-alive
  // connections, slow senders).
  std::chrono::milliseconds IdleTimeout{15'000};
  // A new connection must send its first bytes (for TLS: the ClientHello, then the first request) within this
  // time; capped by IdleTimeout. Idle sockets opened to hold descriptors go soon.
  std::chrono::milliseconds FirstByteTimeout{5'000};
  std::chrono::milliseconds HandshakeTimeout{10'000};  // TLS handshake
  // Writing an answer may make no progress for this long, progress being bytes handed to the socket or bytes
  // the client acknowledged of those the kernel holds (a slow reader that keeps reading gets all of it); a
  // client with its receive window shut gets four such spans. Also bounds the TLS close.
  std::chrono::milliseconds WriteTimeout{30'000};
  // 200 answers with a body at least this long go out gzip-compressed to clients that accept it; 0: never.
  std::size_t GzipMinBytes = 0;
  // With HandlersOnLoop, a handler may write its body through the request's answer sink: up to this length
  // it goes out whole (with Content-Length, gzip as above); beyond it the head goes out and the body follows
  // as it is written (chunked; to an HTTP/1.0 client ending with the connection), compressed on the fly for
  // a client that takes gzip. 0: always whole.
  std::size_t StreamAboveBytes = 1 << 20;
  // Answers streaming at once (live ones aside); one more waits up to StreamWait for a place, then its
  // handler fails with what StreamsBusy makes (none: a std::runtime_error). 0: no cap.
  std::size_t MaxStreams = 64;
  std::chrono::milliseconds StreamWait{2000};
  std::function<std::exception_ptr()> StreamsBusy;
  // A stream whose client has not taken the last pieces within SpoolAfter puts the rest of its body into an
  // unlinked file in SpoolFolder (empty: the system's temporary folder), so that its handler ends and lets go
  // of what it holds; at most SpoolMaxBytes wait there (beyond, the handler waits for the client). 0: never.
  std::uint64_t SpoolMaxBytes = std::uint64_t{256} << 20;
  std::string SpoolFolder;
  std::chrono::milliseconds SpoolAfter{1000};
  // Open client connections; a new one beyond them is closed at once (0: no cap).
  std::size_t MaxConnections = 0;
  // Open connections from one client address; a new one beyond them is closed at once (0: no cap). Trusted
  // proxies are exempt: their connections carry many clients.
  std::size_t MaxConnectionsPerAddress = 0;
  // Peers whose X-Forwarded-For names the client (see ForwardedClient); empty: every peer is the client.
  TAddressRanges TrustedProxies;
  // Requests that may wait for a handler thread while every one is busy; beyond them 503 with Retry-After
  // (0: no bound). With HandlersOnLoop: requests handled at once beyond MaxHandlerThreads.
  std::size_t MaxQueuedRequests = 256;
  // Handlers run as fibers on the I/O thread that read their request, waiting (through webapi.loop) without
  // blocking it; for handlers that never block a thread otherwise. Off: on the pool's threads.
  bool HandlersOnLoop = false;
  // Where the server tells an operator about refused connections, shed requests and accept failures, at most
  // once per kind every few seconds with a count of what it held back; none: not told.
  std::function<void(const std::string&)> OnWarning;
  // Told on an I/O thread about every answer once it is written, or its writing failed: the handler's, the
  // endpoint's own (400, 413, 431, 501 for other methods, 503 when the queue is full). Requests dropped
  // unanswered (a stop, a time-out while reading) are not told. Must never block; none: nothing is kept.
  std::function<void(const THttpAnswered&)> OnAnswered;
};

// What the server has counted since it was built, for monitoring.
struct THttpServerStats {
  std::uint64_t OpenConnections = 0;
  std::uint64_t RefusedConnections = 0;  // closed at once: over MaxConnections or MaxConnectionsPerAddress
  std::uint64_t RefusedPerAddress = 0;   // of those, over MaxConnectionsPerAddress
  std::uint64_t FirstByteTimeouts = 0;   // closed: nothing sent within FirstByteTimeout
  std::uint64_t AcceptErrors = 0;        // failed accepts (out of descriptors and the like)
  std::uint64_t ShedRequests = 0;        // answered 503: the request queue was full
  std::uint64_t Streams = 0;             // answers streaming now
  std::uint64_t StreamedAnswers = 0;     // answers that went out in pieces
  std::uint64_t SpooledAnswers = 0;      // of those, answers put aside in a spool file for a slow reader
  std::uint64_t CutAnswers = 0;          // streamed answers cut short by a failure after the head
  std::uint64_t StalledWrites = 0;       // connections dropped: no progress within WriteTimeout
};

// The soft limit on open files before and after RaiseFileLimit; Error names why it could not be raised.
struct TFileLimit {
  std::uint64_t Before = 0;
  std::uint64_t Now = 0;
  std::string Error;
};
// Raises the process's soft limit on open files to its hard limit.
TFileLimit RaiseFileLimit();
// The client connections a file limit leaves room for, after what HandlerThreads requests may open at once
// (database sessions, a broker connection) and the logs, listeners and the process's own need; a limit too
// small for that is split in halves.
std::size_t ConnectionCapFor(std::uint64_t FileLimit, std::size_t HandlerThreads);
// A warning when the private key file can be read by others, or by a group this process is not in; empty when
// not (or unknown): root:<service group> 0640 is how a package hands the service its key.
std::string KeyFileExposure(const std::string& KeyFile);

// Called on a pool thread (or a fiber on an I/O thread, with HandlersOnLoop) for every GET, HEAD and POST
// request (method letter case ignored), several at once.
using THttpHandler = std::function<void(const THttpRequest& Request, THttpResponse& Response)>;
// Called first, on an I/O thread: answers a request that needs no waiting and returns true, or returns false
// to have the request handed to THttpHandler on a pool thread. Must never block.
using THttpQuickHandler = std::function<bool(const THttpRequest& Request, THttpResponse& Response)>;
// Called on every answer just before it is written, those the endpoint makes itself included (400, 413, 431,
// 501 for other methods, 500; their request holds the method, Origin and preflight method at most); may
// change the status, the body and the header fields. Must never block.
using THttpAnswerHook = std::function<void(const THttpRequest& Request, THttpResponse& Response)>;

class THttpServer {
 public:
  // Loads the TLS files when TLS is set; throws std::runtime_error naming the file that cannot be used.
  THttpServer(const THttpServerSettings& Settings, THttpHandler Handler, THttpQuickHandler Quick = {},
              THttpAnswerHook Hook = {});
  ~THttpServer();  // stops
  THttpServer(const THttpServer&) = delete;
  THttpServer& operator=(const THttpServer&) = delete;

  // Binds the address (all local IPv4 addresses when empty) at the port and starts serving; throws
  // std::runtime_error with the bind error when the address or port cannot be had.
  void Start();
  // Stops accepting, ends idle connections, lets running handlers finish and answers them with
  // "Connection: close", then joins every thread. Once it returns no handler runs. Idempotent.
  void Stop();
  // The gentle first half of a stop: stops accepting, ends idle connections at once, and lets every request
  // being received, handled or answered finish (answered with "Connection: close"), for up to Timeout.
  // Returns how many connections were still open when it gave up (0: all done). Stop must follow.
  std::size_t Drain(std::chrono::milliseconds Timeout);
  // Loads the TLS files again for the connections accepted from now on; open ones keep theirs. Throws
  // std::runtime_error naming the file that cannot be used, and then changes nothing. Only for a TLS server.
  void ReloadTLS(const TServerTLSSettings& TLS);
  // The bound port (differs from the setting only for port 0).
  std::uint16_t LocalPort() const;
  THttpServerStats Stats() const;

  struct TCore;

 private:
  std::unique_ptr<TCore> FCore;
};

}  // namespace webapi
