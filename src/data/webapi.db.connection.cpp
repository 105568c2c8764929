#include "webapi.db.connection.hpp"

#include "webapi.db.pool.hpp"
#include "webapi.ds.requestWatch.hpp"
#include "webapi.loop.fiber.hpp"

#include <libpq-events.h>
#include <libpq-fe.h>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <optional>
#include <string_view>
#include <unordered_map>

namespace webapi {
namespace {

// Fields are read as UTF-8 text and time stamps in ISO form. A database or role set up with another
// encoding or date style would hand us mangled text or unreadable time stamps, so such a session is switched
// over; the usual session already matches and costs nothing extra.
void prepareSession(pg_conn* conn) {
  const char* encoding = PQparameterStatus(conn, "client_encoding");
  if ((encoding == nullptr || std::string_view(encoding) != "UTF8") &&
      loop::Offload(loop::TWork::Blocking, [conn] { return PQsetClientEncoding(conn, "UTF8"); }) != 0)
    throw TPgConnectionError("the database cannot deliver UTF-8 text: " + PgMessageText(PQerrorMessage(conn)),
                             "22021");
  const char* dateStyle = PQparameterStatus(conn, "DateStyle");
  if (dateStyle == nullptr || std::string_view(dateStyle).substr(0, 3) != "ISO") {
    std::unique_ptr<pg_result, void (*)(pg_result*)> set(
        loop::Offload(loop::TWork::Blocking, [conn] { return PQexec(conn, "set datestyle to iso"); }),
        &PQclear);
    if (PQresultStatus(set.get()) != PGRES_COMMAND_OK)
      throw TPgConnectionError("cannot set the date style: " + PgMessageText(PQerrorMessage(conn)), "08001");
  }
}

// The statements one session has prepared, by text and parameter types. It lives and dies with the session
// (libpq instance data), so a replaced or reset session never names a statement it does not have.
struct TPreparedStatements {
  std::unordered_map<std::string, std::string> Names;
};

// Statement texts come from a fixed set (each with or without its filter), so this bound is never reached in
// practice; it keeps a session's server memory bounded should that ever change.
constexpr std::size_t kMaxPrepared = 64;

int preparedEvents(PGEventId id, void* info, void*) {
  if (id == PGEVT_CONNDESTROY) {
    const auto* e = static_cast<PGEventConnDestroy*>(info);
    delete static_cast<TPreparedStatements*>(PQinstanceData(e->conn, &preparedEvents));
  } else if (id == PGEVT_CONNRESET) {  // a reset session has lost them on the server
    const auto* e = static_cast<PGEventConnReset*>(info);
    if (auto* prepared = static_cast<TPreparedStatements*>(PQinstanceData(e->conn, &preparedEvents)))
      prepared->Names.clear();
  }
  return 1;
}

// The watch on a session's socket lives with the session (libpq instance data), so that it stays registered
// with the loop that last used it while the session waits idle in a pool for the next request there.
int watchEvents(PGEventId id, void* info, void*) {
  if (id == PGEVT_CONNDESTROY) {
    const auto* e = static_cast<PGEventConnDestroy*>(info);
    delete static_cast<loop::TFdWaiter*>(PQinstanceData(e->conn, &watchEvents));
  } else if (id == PGEVT_CONNRESET) {  // a reset session has a new socket, maybe under the old number
    const auto* e = static_cast<PGEventConnReset*>(info);
    if (auto* watch = static_cast<loop::TFdWaiter*>(PQinstanceData(e->conn, &watchEvents))) watch->Forget();
  }
  return 1;
}

// The session's own watch, nullptr when libpq cannot keep one.
loop::TFdWaiter* sessionWatch(pg_conn* conn) {
  if (auto* watch = static_cast<loop::TFdWaiter*>(PQinstanceData(conn, &watchEvents))) return watch;
  if (PQregisterEventProc(conn, &watchEvents, "webapi socket watch", nullptr) == 0) return nullptr;
  auto watch = std::make_unique<loop::TFdWaiter>();
  if (PQsetInstanceData(conn, &watchEvents, watch.get()) == 0) return nullptr;
  return watch.release();  // the session's now: freed when it closes
}

bool succeeded(const pg_result* result) {
  const ExecStatusType status = PQresultStatus(result);
  return status == PGRES_TUPLES_OK || status == PGRES_COMMAND_OK;
}

// PQcancel opens a connection of its own and waits for the server: off the event loop.
void cancelOnServer(pg_conn* conn) {
  if (PGcancel* cancel = PQgetCancel(conn)) {
    loop::Offload(loop::TWork::Blocking, [cancel] {
      char error[256];
      PQcancel(cancel, error, sizeof error);
    });
    PQfreeCancel(cancel);
  }
}

// How long a cancelled statement may take to end before its session is given up.
constexpr auto kCancelGrace = std::chrono::seconds(2);
// How often a waiting statement looks at its client's socket.
constexpr auto kPeerCheck = std::chrono::milliseconds(200);
// A client that has shut its sending side may still read the answer (nc -N, socat): its statements run on,
// unless the statement has already run this long, when a client that closed altogether is the likelier
// story and the work is worth saving.
constexpr auto kHalfClosedPatience = std::chrono::seconds(1);

struct TAwaited {
  pg_result* Result = nullptr;  // the first failed result, else the last one; nullptr when none came
  std::string Cancelled;        // why the statement was cancelled, empty when it was not
  bool ClientLeft = false;
  bool GaveUp = false;  // cancelled, and no answer within the grace: the session is unusable
};

// Hands what is queued in libpq's output buffer to the kernel, waiting for room while it is full.
void flushAll(pg_conn* conn, loop::TFdWaiter& waiter, const loop::TDeadline& deadline) {
  while (PQflush(conn) == 1) {
    if (!waiter.Wait(PQsocket(conn), true, deadline) && deadline &&
        std::chrono::steady_clock::now() >= *deadline)
      return;  // the answer's wait cancels it
  }
}

// Waits, for the statement just sent, until libpq holds its next result, reading the answer as it arrives.
// Cancels the statement on the server when the deadline passes or the client behind socket `peer` is gone:
// a heavy statement nobody waits for would otherwise hold a backend and its memory to the end. Its state
// lasts for the whole statement, whose rows may be taken one at a time.
class TAnswerWait {
 public:
  using Clock = std::chrono::steady_clock;
  TAnswerWait(pg_conn* conn, loop::TFdWaiter& waiter, const loop::TDeadline& deadline, int peer,
              std::chrono::milliseconds timeout)
      : FConn(conn), FWaiter(waiter), FDeadline(deadline), FPeer(peer), FTimeout(timeout) {
    if (peer >= 0) FNextLook = FStarted + kPeerCheck;
  }

  // False when the statement was cancelled and gave no answer within the grace: the session is unusable.
  bool Ready(TAwaited& out) {
    while (PQisBusy(FConn) == 1) {
      const auto now = Clock::now();
      if (FGraceEnd && now >= *FGraceEnd) {
        out.GaveUp = true;
        return false;
      }
      if (!FGraceEnd && FDeadline && now >= *FDeadline) {
        Cancel(out, "the statement ran longer than " + std::to_string(FTimeout.count()) + " ms");
        continue;
      }
      if (!FGraceEnd && FNextLook && now >= *FNextLook) {
        const TPeerState state = LookAtPeer(FPeer);
        const bool longEnough = now - FStarted >= kHalfClosedPatience;
        if (state.Gone || (state.HalfClosed && longEnough)) {
          out.ClientLeft = true;
          Cancel(out, "the client closed its connection");
          continue;
        }
        FNextLook = now + kPeerCheck;
        // A half-closed client's statement is looked at again the moment it has run long enough.
        if (state.HalfClosed) FNextLook = std::min(*FNextLook, FStarted + kHalfClosedPatience);
      }
      std::optional<Clock::time_point> until = FGraceEnd ? FGraceEnd : FDeadline;
      if (!FGraceEnd && FNextLook && (!until || *FNextLook < *until)) until = FNextLook;
      if (FWaiter.Wait(PQsocket(FConn), false, until) && PQconsumeInput(FConn) != 1) break;
    }
    return true;
  }

  // Time the caller spent on rows already taken is not the statement's: the deadline moves by it.
  void Exclude(Clock::duration spent) {
    if (FDeadline) *FDeadline += spent;
    FStarted += spent;
  }

 private:
  void Cancel(TAwaited& out, std::string why) {
    out.Cancelled = std::move(why);
    cancelOnServer(FConn);
    FGraceEnd = Clock::now() + kCancelGrace;
  }

  pg_conn* FConn;
  loop::TFdWaiter& FWaiter;
  loop::TDeadline FDeadline;
  int FPeer;
  std::chrono::milliseconds FTimeout;
  Clock::time_point FStarted = Clock::now();
  std::optional<Clock::time_point> FGraceEnd;
  std::optional<Clock::time_point> FNextLook;
};

// Keeps the first failed result, else the last one.
void keepResult(pg_result*& kept, pg_result* next) {
  if (kept == nullptr || succeeded(kept)) {
    if (kept != nullptr) PQclear(kept);
    kept = next;
  } else {
    PQclear(next);
  }
}

// Waits for the whole answer of the statement just sent. With `onRow` (single-row mode set on the
// statement), each row is handed over as it arrives, the next read only once the caller returns.
TAwaited awaitAnswer(pg_conn* conn, loop::TFdWaiter& waiter, const loop::TDeadline& deadline, int peer,
                     std::chrono::milliseconds timeout, const TPgConnection::TRowSink* onRow = nullptr) {
  TAwaited out;
  TAnswerWait wait(conn, waiter, deadline, peer, timeout);
  // Every result must be read before the session takes another statement; the first failure is the answer.
  while (wait.Ready(out)) {
    pg_result* next = PQgetResult(conn);
    if (next == nullptr) break;
    if (onRow != nullptr && PQresultStatus(next) == PGRES_SINGLE_TUPLE) {
      TPgResult row(next);
      if (!out.Cancelled.empty()) continue;
      const auto before = std::chrono::steady_clock::now();
      (*onRow)(row);
      wait.Exclude(std::chrono::steady_clock::now() - before);
      continue;
    }
    keepResult(out.Result, next);
  }
  return out;
}

// Whether libpq would look the host up by name (neither an IP address nor a socket folder).
bool needsLookUp(const std::string& host) {
  if (host.empty() || host.front() == '/') return false;
  in6_addr address{};
  return ::inet_pton(AF_INET, host.c_str(), &address) != 1 &&
         ::inet_pton(AF_INET6, host.c_str(), &address) != 1;
}

// Whether the next message waiting on a connecting session's socket is the server's SCRAM challenge
// (AuthenticationSASLContinue), looked at without taking it. Over TLS the bytes are encrypted and this says
// no: the step then runs where the others do.
bool passwordChallengeWaiting(int socket) {
  unsigned char head[9];
  if (::recv(socket, head, sizeof head, MSG_PEEK | MSG_DONTWAIT) != static_cast<ssize_t>(sizeof head) ||
      head[0] != 'R')
    return false;
  std::uint32_t code = 0;
  std::memcpy(&code, head + 5, sizeof code);
  return ntohl(code) == 11;
}

// Connects from a fiber without holding its loop: the first step (which looks the host name up) on a worker,
// the start-up exchange on the loop, each address given connect_timeout as libpq gives it. A list of several
// hosts connects on a worker, where libpq moves on from a silent host and looks up the next name itself.
TPgSession connectOnLoop(const TDBSettings& settings, const TPgConnectParams& params) {
  const auto keywords = params.Keywords();
  const auto values = params.Values();
  if (settings.Hostname.find(',') != std::string::npos)
    return loop::Offload(loop::TWork::Blocking, [&] {
      return TPgSession(PQconnectdbParams(keywords.data(), values.data(), 0), &PQfinish);
    });
  const auto start = [&] {
    return TPgSession(PQconnectStartParams(keywords.data(), values.data(), 0), &PQfinish);
  };
  // An address (or a socket folder) needs no look-up: started right here, without the hop to a worker.
  TPgSession conn = needsLookUp(settings.Hostname) ? loop::Offload(loop::TWork::Blocking, start) : start();
  if (conn == nullptr || PQstatus(conn.get()) == CONNECTION_BAD) return conn;
  // libpq counts anything below 2 s as 2 s.
  const auto timeout = std::chrono::seconds(std::max(2, settings.ConnectTimeout));
  loop::TFdWaiter waiter;  // declared after the session: it lets go of the socket before the session closes
  int socket = -1;
  loop::TDeadline deadline;
  PostgresPollingStatusType status = PGRES_POLLING_WRITING;
  while (status != PGRES_POLLING_OK && status != PGRES_POLLING_FAILED) {
    if (PQsocket(conn.get()) != socket) {  // the next address: its own time
      socket = PQsocket(conn.get());
      if (settings.ConnectTimeout > 0) deadline = std::chrono::steady_clock::now() + timeout;
    }
    if (socket < 0) {  // between addresses: libpq moves on by itself
      status = PQconnectPoll(conn.get());
      continue;
    }
    if (!waiter.Wait(socket, status == PGRES_POLLING_WRITING, deadline) && deadline &&
        std::chrono::steady_clock::now() >= *deadline) {
      waiter.Forget();
      throw TPgConnectionError("timeout expired", "08001");
    }
    // libpq may close the socket and open the next address's under the same number: watched afresh.
    waiter.Forget();
    // Answering the server's password challenge derives the password's key (thousands of hash rounds,
    // milliseconds of CPU): that one step runs off the loop, so its other requests go on meanwhile. One
    // derivation at a time: each hash round takes a process-wide lock in OpenSSL 3.0, and two side by side
    // cost more than twice one (about 3 ms of CPU alone, 7 ms each with two, 18 ms with six).
    if (status == PGRES_POLLING_READING && passwordChallengeWaiting(socket))
      status = loop::Offload(loop::TWork::Serial, [&] { return PQconnectPoll(conn.get()); });
    else
      status = PQconnectPoll(conn.get());
  }
  return conn;
}

class TDirectConnector final : public TPgConnector {
 public:
  std::shared_ptr<TPgConnection> Acquire(const TDBSettings& Settings) const override {
    return std::make_shared<TPgConnection>(Settings, &FTimings);
  }
};

}  // namespace

bool PeerHungUp(short Events) {
  return (Events & (POLLHUP | POLLERR | POLLNVAL)) != 0;
}

TPeerState LookAtPeer(int Peer) {
  TPeerState state;
  if (Peer < 0) return state;
  pollfd look{Peer, POLLRDHUP, 0};
  if (::poll(&look, 1, 0) <= 0) return state;
  state.Gone = PeerHungUp(look.revents);
  state.HalfClosed = !state.Gone && (look.revents & POLLRDHUP) != 0;
  return state;
}

bool PeerGone(int Peer) {
  return LookAtPeer(Peer).Gone;
}

void ThrowClientGone() {
  throw TPgCancelled("statement not run: the client closed its connection", true);
}

TPgResult::TPgResult(pg_result* result) : FResult(result, &PQclear) {}

int TPgResult::RowCount() const {
  return PQntuples(FResult.get());
}

int TPgResult::ColumnCount() const {
  return PQnfields(FResult.get());
}

std::string_view TPgResult::ColumnName(int column) const {
  const char* name = PQfname(FResult.get(), column);
  return name != nullptr ? std::string_view(name) : std::string_view();
}

bool TPgResult::IsNull(int row, int column) const {
  return PQgetisnull(FResult.get(), row, column) != 0;
}

std::string_view TPgResult::Text(int row, int column) const {
  return {PQgetvalue(FResult.get(), row, column),
          static_cast<std::size_t>(PQgetlength(FResult.get(), row, column))};
}

TPgConnectParams::TPgConnectParams(const TDBSettings& Settings)
    : FParams{{"host", Settings.Hostname},
              {"dbname", Settings.Database},
              {"port", Settings.Ports.empty() ? std::to_string(Settings.Port) : Settings.Ports},
              {"user", Settings.Username},
              {"password", Settings.Password}} {
  // Unset optional keys stay out, so libpq's defaults (and its PG* environment variables) apply.
  if (!Settings.TargetSessionAttrs.empty()) Set("target_session_attrs", Settings.TargetSessionAttrs);
  if (!Settings.SslMode.empty()) Set("sslmode", Settings.SslMode);
  if (Settings.ConnectTimeout > 0) Set("connect_timeout", std::to_string(Settings.ConnectTimeout));
}

void TPgConnectParams::Set(const std::string& Key, const std::string& Value) {
  for (auto& [key, value] : FParams)
    if (key == Key) {
      value = Value;
      return;
    }
  FParams.emplace_back(Key, Value);
}

std::vector<const char*> TPgConnectParams::Keywords() const {
  std::vector<const char*> out;
  for (const auto& param : FParams) out.push_back(param.first.c_str());
  out.push_back(nullptr);
  return out;
}

std::vector<const char*> TPgConnectParams::Values() const {
  std::vector<const char*> out;
  for (const auto& param : FParams) out.push_back(param.second.c_str());
  out.push_back(nullptr);
  return out;
}

TPgSession OpenPgSession(const TDBSettings& Settings, TPgTimings* Timings) {
  // Keywords and values, never a pasted connection string: expand_dbname = 0 keeps a database name that
  // looks like "host=... password=..." a plain name.
  const auto started = std::chrono::steady_clock::now();
  struct TTimed {  // observed on every way out, failures included
    TPgTimings* timings;
    std::chrono::steady_clock::time_point started;
    ~TTimed() {
      if (timings != nullptr) timings->ConnectSeconds.Observe(std::chrono::steady_clock::now() - started);
    }
  } timed{Timings, started};
  const TPgConnectParams params(Settings);
  TPgSession conn =
      loop::OnLoop()
          ? connectOnLoop(Settings, params)
          : TPgSession(PQconnectdbParams(params.Keywords().data(), params.Values().data(), 0), &PQfinish);
  if (conn == nullptr) throw TPgConnectionError("out of memory while connecting to the database", "08001");
  if (PQstatus(conn.get()) != CONNECTION_OK)
    throw TPgConnectionError(PgMessageText(PQerrorMessage(conn.get())), "08001");
  prepareSession(conn.get());
  // Statements are sent without blocking and their answers awaited by the caller.
  PQsetnonblocking(conn.get(), 1);
  return conn;
}

bool KeepStatementsPrepared(pg_conn* Session) {
  if (PQinstanceData(Session, &preparedEvents) != nullptr) return true;
  if (PQregisterEventProc(Session, &preparedEvents, "webapi prepared statements", nullptr) == 0) return false;
  auto prepared = std::make_unique<TPreparedStatements>();
  if (PQsetInstanceData(Session, &preparedEvents, prepared.get()) == 0) return false;
  prepared.release();  // the session's now: freed when it closes
  return true;
}

TPgConnection::TPgConnection(const TDBSettings& Settings, TPgTimings* Timings)
    : FSettings(Settings), FConn(nullptr, &PQfinish), FTimings(Timings) {}

TPgConnection::TPgConnection(const TDBSettings& Settings, std::shared_ptr<const TPgConnectionPool> Pool,
                             TPgTimings* Timings)
    : FSettings(Settings), FPool(std::move(Pool)), FConn(nullptr, &PQfinish), FTimings(Timings) {}

TPgConnection::~TPgConnection() {
  Release();
}

bool TPgConnection::Connected() const {
  return FConn != nullptr && PQstatus(FConn.get()) == CONNECTION_OK;
}

void TPgConnection::Release() {
  FAhead.reset();
  if (FWaiter) FWaiter->Forget();  // a session's own watch goes with it
  if (FConn == nullptr) return;
  if (FPool != nullptr) {
    FPool->GiveBack(std::move(FConn), !FFailed);
  } else {
    FConn.reset();
  }
  FFailed = false;
}

TPgResult TPgConnection::Execute(const std::string& text, const std::vector<TPgWireValue>& values) {
  if (FAhead) {
    TAhead ahead = std::move(*FAhead);
    FAhead.reset();
    const auto same = [](const TPgWireValue& a, const TPgWireValue& b) {
      return a.IsNull == b.IsNull && a.TypeOid == b.TypeOid && a.Text == b.Text;
    };
    if (ahead.Call.Text == text &&
        std::equal(values.begin(), values.end(), ahead.Call.Values.begin(), ahead.Call.Values.end(), same)) {
      if (ahead.Outcome.Failure) std::rethrow_exception(ahead.Outcome.Failure);
      return std::move(*ahead.Outcome.Result);
    }
  }
  return Run(text, values, nullptr);
}

TPgResult TPgConnection::ExecuteSendingAhead(const std::string& text, const std::vector<TPgWireValue>& values,
                                             TPgCall ahead) {
  FAhead.reset();
  std::vector<TOutcome> outcomes = ExecuteTogether({{text, values}, ahead});
  if (outcomes[0].Failure) std::rethrow_exception(outcomes[0].Failure);
  FAhead.emplace(TAhead{std::move(ahead), std::move(outcomes[1])});
  return std::move(*outcomes[0].Result);
}

TPgResult TPgConnection::ExecuteEach(const std::string& text, const std::vector<TPgWireValue>& values,
                                     const TRowSink& onRow) {
  FAhead.reset();
  try {
    return Run(text, values, &onRow);
  } catch (...) {
    // Rows may still be on their way (the sink gave up half-way): the session cannot take another statement.
    FFailed = true;
    if (FConn != nullptr && PQtransactionStatus(FConn.get()) == PQTRANS_ACTIVE) Release();
    throw;
  }
}

namespace {

// A statement's parameters as libpq takes them, valid while the values they point into live.
struct TWireArrays {
  std::vector<const char*> Texts;
  std::vector<Oid> Types;
  int Count() const { return static_cast<int>(Texts.size()); }
};

TWireArrays wireArrays(const std::vector<TPgWireValue>& values) {
  if (values.size() > static_cast<std::size_t>(std::numeric_limits<std::uint16_t>::max()))
    throw TPgError("a statement takes at most 65535 parameters");
  TWireArrays out;
  out.Texts.reserve(values.size());
  out.Types.reserve(values.size());
  for (const TPgWireValue& v : values) {
    // libpq sends C strings: a NUL would silently cut the value short and match something else.
    if (!v.IsNull && v.Text.find('\0') != std::string::npos)
      throw TPgError("a parameter value holds a NUL character, which the database cannot store", "22021");
    out.Texts.push_back(v.IsNull ? nullptr : v.Text.c_str());
    out.Types.push_back(static_cast<Oid>(v.TypeOid));
  }
  return out;
}

// The name a session that keeps its statements prepared has for a statement, by text and parameter types;
// `made` receives a new name (to prepare first) when it has none yet and there is room. nullptr without
// one: the statement runs unprepared.
const std::string* preparedName(TPreparedStatements* prepared, const std::string& text,
                                const TWireArrays& wire, std::string& key, std::string& made,
                                std::size_t pending = 0) {
  if (prepared == nullptr) return nullptr;
  key = text;
  key.append(reinterpret_cast<const char*>(wire.Types.data()), wire.Types.size() * sizeof(Oid));
  const auto found = prepared->Names.find(key);
  if (found != prepared->Names.end()) return &found->second;
  // `pending`: names handed out already for preparations not yet answered.
  if (prepared->Names.size() + pending < kMaxPrepared)
    made = "webapi_" + std::to_string(prepared->Names.size() + pending + 1);
  return nullptr;
}

// Adds the one row of `row` (a single-row result, freed here) to `into`, made from its columns when empty.
void gatherRow(pg_result*& into, pg_result* row) {
  if (into == nullptr) into = PQcopyResult(row, PG_COPYRES_ATTRS);
  if (into != nullptr) {
    const int at = PQntuples(into);
    for (int f = 0; f < PQnfields(row); ++f) {
      const bool null = PQgetisnull(row, 0, f) != 0;
      PQsetvalue(into, at, f, null ? nullptr : PQgetvalue(row, 0, f), null ? -1 : PQgetlength(row, 0, f));
    }
  }
  PQclear(row);
}

}  // namespace

pg_conn* TPgConnection::Session(int peer) {
  if (peer >= 0 && peer == FLeftPeer) ThrowClientGone();
  // A connection that broke during an earlier statement is replaced rather than used again.
  if (FConn != nullptr && PQstatus(FConn.get()) == CONNECTION_BAD) Release();
  if (FConn == nullptr) {
    // Nothing is started for a client that has already gone: the pool looks at its socket when lending, a
    // new connection is not opened for it. Later statements of the request learn it while they wait.
    if (FPool != nullptr) {
      FConn = FPool->Borrow(peer);
    } else {
      if (PeerGone(peer)) ThrowClientGone();
      FConn = OpenPgSession(FSettings, FTimings);
    }
  }
  pg_conn* const conn = FConn.get();
  if (PQisnonblocking(conn) == 0) PQsetnonblocking(conn, 1);
  return conn;
}

loop::TFdWaiter& TPgConnection::Waiter(pg_conn* conn) {
  if (loop::TFdWaiter* own = sessionWatch(conn)) return *own;
  if (!FWaiter) FWaiter = std::make_unique<loop::TFdWaiter>();
  return *FWaiter;
}

void TPgConnection::ThrowIfCancelled(const std::string& cancelled, bool clientLeft, bool gaveUp, int peer) {
  if (cancelled.empty()) return;
  // A session with a cancelled statement is not lent again; one whose statement never ended is still busy
  // and is closed now.
  FFailed = true;
  if (clientLeft) FLeftPeer = peer;
  if (gaveUp) Release();
  throw TPgCancelled("statement cancelled: " + cancelled, clientLeft);
}

TPgResult TPgConnection::Answer(pg_result* answer) {
  std::unique_ptr<pg_result, void (*)(pg_result*)> result(answer, &PQclear);
  const bool broken = FConn == nullptr || PQstatus(FConn.get()) == CONNECTION_BAD;
  const ExecStatusType status = result != nullptr ? PQresultStatus(result.get()) : PGRES_FATAL_ERROR;
  // A session that saw an error may be left in a state we cannot see (an aborted transaction, a half-read
  // answer): it is closed with its DAO, never handed to another one.
  if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) FFailed = true;
  if (result == nullptr) {
    const std::string message =
        FConn != nullptr ? PgMessageText(PQerrorMessage(FConn.get())) : "the database session is gone";
    if (broken) throw TPgConnectionError(message, "08006");
    throw TPgError(message);
  }
  if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) {
    const char* primary = PQresultErrorField(result.get(), PG_DIAG_MESSAGE_PRIMARY);
    const char* state = PQresultErrorField(result.get(), PG_DIAG_SQLSTATE);
    std::string message =
        primary != nullptr ? std::string(primary) : PgMessageText(PQresultErrorMessage(result.get()));
    if (status == PGRES_EMPTY_QUERY) message = "the statement is empty";
    if (broken) throw TPgConnectionError(message, state != nullptr ? state : "08006");
    throw TPgError(message, state != nullptr ? state : "");
  }
  return TPgResult(result.release());
}

// What the statements of one round trip are sent and awaited with.
struct TPgConnection::TSend {
  int Peer;  // the client's socket, watched for a hang-up; -1: none
  pg_conn* Conn;
  loop::TFdWaiter& Waiter;
  std::chrono::steady_clock::time_point Started;
  std::chrono::milliseconds Timeout;
  loop::TDeadline Deadline;
};

TPgConnection::TSend TPgConnection::BeginSend() {
  const TRequestWatch* watch = FSettings.CancelOnHangup ? TRequestWatchScope::Current() : nullptr;
  const int peer = watch != nullptr ? watch->PeerSocket : -1;
  pg_conn* const conn = Session(peer);
  const auto started = std::chrono::steady_clock::now();
  const auto timeout = std::chrono::milliseconds(std::max(0, FSettings.StatementTimeoutMs));
  loop::TDeadline deadline;
  if (timeout.count() > 0) deadline = started + timeout;
  return {peer, conn, Waiter(conn), started, timeout, deadline};
}

void TPgConnection::EndSend(const TSend& send) {
  if (FTimings != nullptr)
    FTimings->StatementSeconds.Observe(std::chrono::steady_clock::now() - send.Started);
}

TPgResult TPgConnection::Run(const std::string& text, const std::vector<TPgWireValue>& values,
                             const TRowSink* onRow) {
  const TWireArrays wire = wireArrays(values);
  const TSend send = BeginSend();
  pg_conn* const conn = send.Conn;
  // Sent, flushed, and its answer awaited; an answer without a result when libpq could not send.
  const auto run = [&](bool sent, const TRowSink* rows = nullptr) {
    if (!sent) return TAwaited{};
    // Set at once after the send, before libpq reads anything of the answer.
    if (rows != nullptr && PQsetSingleRowMode(conn) != 1) rows = nullptr;
    flushAll(conn, send.Waiter, send.Deadline);
    return awaitAnswer(conn, send.Waiter, send.Deadline, send.Peer, send.Timeout, rows);
  };
  // A session that keeps its statements prepared prepares each on its first run, the repeats skip parsing and
  // planning; a failed preparation is answered as the statement's own failure.
  auto* prepared = static_cast<TPreparedStatements*>(PQinstanceData(conn, &preparedEvents));
  std::string key, made;
  const std::string* name = preparedName(prepared, text, wire, key, made);
  TAwaited answer;
  if (name == nullptr && !made.empty()) {
    answer = run(PQsendPrepare(conn, made.c_str(), text.c_str(), wire.Count(), wire.Types.data()) == 1);
    if (answer.Cancelled.empty() && answer.Result != nullptr && succeeded(answer.Result)) {
      PQclear(std::exchange(answer.Result, nullptr));
      name = &prepared->Names.emplace(std::move(key), std::move(made)).first->second;
    }
  }
  if (name != nullptr) {
    answer = run(
        PQsendQueryPrepared(conn, name->c_str(), wire.Count(), wire.Texts.data(), nullptr, nullptr, 0) == 1,
        onRow);
  } else if (made.empty()) {
    answer = run(PQsendQueryParams(conn, text.c_str(), wire.Count(), wire.Types.data(), wire.Texts.data(),
                                   nullptr, nullptr, 0) == 1,
                 onRow);
  }
  EndSend(send);
  if (!answer.Cancelled.empty()) PQclear(std::exchange(answer.Result, nullptr));
  ThrowIfCancelled(answer.Cancelled, answer.ClientLeft, answer.GaveUp, send.Peer);
  return Answer(answer.Result);
}

std::vector<TPgConnection::TOutcome> TPgConnection::ExecuteTogether(const std::vector<TPgCall>& calls) {
  std::vector<TWireArrays> wires;
  wires.reserve(calls.size());
  for (const TPgCall& call : calls) wires.push_back(wireArrays(call.Values));
  const TSend send = BeginSend();
  pg_conn* const conn = send.Conn;
  std::vector<TOutcome> out(calls.size());
  // Without a pipeline each runs on its own; a failure of the session itself still raises.
  const auto oneByOne = [&] {
    for (std::size_t i = 0; i < calls.size(); ++i) {
      try {
        out[i].Result.emplace(Execute(calls[i].Text, calls[i].Values));
      } catch (const TPgCancelled&) {
        throw;
      } catch (const TPgConnectionError&) {
        throw;
      } catch (...) {
        out[i].Failure = std::current_exception();
      }
    }
  };
  if (calls.size() < 2 || PQenterPipelineMode(conn) != 1) {
    oneByOne();
    return out;
  }

  // Every command sent, in order: a statement's preparation (its name to keep once it succeeds) or the
  // statement itself (the call it answers).
  struct TCommand {
    std::size_t Call;
    std::string PreparedKey, PreparedName;  // set for a preparation
  };
  std::vector<TCommand> commands;
  auto* prepared = static_cast<TPreparedStatements*>(PQinstanceData(conn, &preparedEvents));
  bool sent = true;
  std::size_t preparing = 0;
  for (std::size_t i = 0; i < calls.size() && sent; ++i) {
    const TWireArrays& wire = wires[i];
    std::string key, made;
    const std::string* known = preparedName(prepared, calls[i].Text, wire, key, made, preparing);
    std::string name = known != nullptr ? *known : made;
    if (known == nullptr && !made.empty()) {
      sent = PQsendPrepare(conn, made.c_str(), calls[i].Text.c_str(), wire.Count(), wire.Types.data()) == 1;
      commands.push_back({i, std::move(key), std::move(made)});
      ++preparing;
      if (!sent) break;
    }
    sent = !name.empty() ? PQsendQueryPrepared(conn, name.c_str(), wire.Count(), wire.Texts.data(), nullptr,
                                               nullptr, 0) == 1
                         : PQsendQueryParams(conn, calls[i].Text.c_str(), wire.Count(), wire.Types.data(),
                                             wire.Texts.data(), nullptr, nullptr, 0) == 1;
    commands.push_back({i, {}, {}});
  }
  // One Sync for this request's statements alone: an error in one aborts only the ones after it.
  if (sent) sent = PQpipelineSync(conn) == 1;
  TAwaited state;
  std::vector<pg_result*> results(commands.size(), nullptr), gathered(commands.size(), nullptr);
  if (sent) {
    flushAll(conn, send.Waiter, send.Deadline);
    TAnswerWait wait(conn, send.Waiter, send.Deadline, send.Peer, send.Timeout);
    std::size_t at = 0;
    while (wait.Ready(state)) {
      pg_result* next = PQgetResult(conn);
      if (next == nullptr) {  // the end of one command's results
        if (++at > commands.size()) break;
        continue;
      }
      if (PQresultStatus(next) == PGRES_PIPELINE_SYNC) {
        PQclear(next);
        break;
      }
      if (at >= commands.size() || !state.Cancelled.empty()) {
        PQclear(next);
        continue;
      }
      if (PQresultStatus(next) == PGRES_SINGLE_TUPLE) {
        // libpq 15 carries an earlier statement's row-by-row mode over to the first statement of a pipeline
        // on an idle session: its rows are gathered into one result.
        gatherRow(gathered[at], next);
        continue;
      }
      if (gathered[at] != nullptr && PQresultStatus(next) == PGRES_TUPLES_OK) std::swap(gathered[at], next);
      PQclear(gathered[at]);
      gathered[at] = nullptr;
      keepResult(results[at], next);
    }
  }
  for (pg_result* r : gathered) PQclear(r);  // rows of a statement whose end never came
  // A session whose pipeline could not be read to its end is not lent again.
  if (PQexitPipelineMode(conn) != 1) FFailed = true;
  EndSend(send);
  if (!state.Cancelled.empty() || !sent) {
    for (pg_result* r : results) PQclear(r);
    ThrowIfCancelled(state.Cancelled, state.ClientLeft, state.GaveUp, send.Peer);
    FFailed = true;
    Answer(nullptr);  // libpq could not send: raises its error
  }
  for (std::size_t c = 0; c < commands.size(); ++c) {
    TOutcome& outcome = out[commands[c].Call];
    if (outcome.Result || outcome.Failure) {  // its preparation failed already: the rest was not run
      PQclear(results[c]);
      continue;
    }
    try {
      TPgResult result = Answer(results[c]);
      if (!commands[c].PreparedName.empty()) {
        prepared->Names.emplace(std::move(commands[c].PreparedKey), std::move(commands[c].PreparedName));
        continue;
      }
      outcome.Result.emplace(std::move(result));
    } catch (const TPgConnectionError&) {
      for (std::size_t rest = c + 1; rest < commands.size(); ++rest) PQclear(results[rest]);
      throw;
    } catch (...) {
      outcome.Failure = std::current_exception();
    }
  }
  return out;
}

std::shared_ptr<const TPgConnector> NewConnectionPerDao() {
  static const std::shared_ptr<const TPgConnector> connector = std::make_shared<TDirectConnector>();
  return connector;
}

}  // namespace webapi
