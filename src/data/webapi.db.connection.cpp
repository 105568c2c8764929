#include "webapi.db.connection.hpp"

#include "webapi.db.pool.hpp"
#include "webapi.ds.requestWatch.hpp"

#include <libpq-events.h>
#include <libpq-fe.h>

#include <poll.h>

#include <cerrno>
#include <chrono>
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
  if ((encoding == nullptr || std::string_view(encoding) != "UTF8") && PQsetClientEncoding(conn, "UTF8") != 0)
    throw TPgConnectionError("the database cannot deliver UTF-8 text: " + PgMessageText(PQerrorMessage(conn)),
                             "22021");
  const char* dateStyle = PQparameterStatus(conn, "DateStyle");
  if (dateStyle == nullptr || std::string_view(dateStyle).substr(0, 3) != "ISO") {
    std::unique_ptr<pg_result, void (*)(pg_result*)> set(PQexec(conn, "set datestyle to iso"), &PQclear);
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

// Sends the statement, prepared when the session keeps its statements (preparing it on its first run).
// Returns nullptr once sent; a failed preparation's result, to be answered as the statement's own failure;
// or nullptr with `sent` false when libpq could not send.
pg_result* sendStatement(pg_conn* conn, TPreparedStatements* prepared, const std::string& text,
                         const std::vector<const char*>& values, const std::vector<Oid>& types, bool& sent) {
  const int count = static_cast<int>(values.size());
  sent = false;
  std::string key = text;
  key.append(reinterpret_cast<const char*>(types.data()), types.size() * sizeof(Oid));
  const std::string* name = nullptr;
  if (prepared != nullptr) {
    auto found = prepared->Names.find(key);
    if (found == prepared->Names.end() && prepared->Names.size() < kMaxPrepared) {
      std::string made = "webapi_" + std::to_string(prepared->Names.size() + 1);
      pg_result* done = PQprepare(conn, made.c_str(), text.c_str(), count, types.data());
      if (done == nullptr || PQresultStatus(done) != PGRES_COMMAND_OK) return done;
      PQclear(done);
      found = prepared->Names.emplace(std::move(key), std::move(made)).first;
    }
    if (found != prepared->Names.end()) name = &found->second;
  }
  sent = name != nullptr
             ? PQsendQueryPrepared(conn, name->c_str(), count, values.data(), nullptr, nullptr, 0) == 1
             : PQsendQueryParams(conn, text.c_str(), count, types.data(), values.data(), nullptr, nullptr,
                                 0) == 1;
  return nullptr;
}

bool succeeded(const pg_result* result) {
  const ExecStatusType status = PQresultStatus(result);
  return status == PGRES_TUPLES_OK || status == PGRES_COMMAND_OK;
}

void cancelOnServer(pg_conn* conn) {
  if (PGcancel* cancel = PQgetCancel(conn)) {
    char error[256];
    PQcancel(cancel, error, sizeof error);
    PQfreeCancel(cancel);
  }
}

// How long a cancelled statement may take to end before its session is given up.
constexpr auto kCancelGrace = std::chrono::seconds(2);

struct TAwaited {
  pg_result* Result = nullptr;  // the first failed result, else the last one; nullptr when none came
  std::string Cancelled;        // why the statement was cancelled, empty when it was not
  bool ClientLeft = false;
  bool GaveUp = false;  // cancelled, and no answer within the grace: the session is unusable
};

// Waits for the answer of the statement just sent, reading it as it arrives. Cancels the statement on the
// server when `deadline` passes or the client's socket `peer` hangs up: a heavy statement nobody waits for
// would otherwise hold a backend and its memory to the end.
TAwaited awaitAnswer(pg_conn* conn, std::optional<std::chrono::steady_clock::time_point> deadline, int peer,
                     std::chrono::milliseconds timeout) {
  using Clock = std::chrono::steady_clock;
  TAwaited out;
  std::optional<Clock::time_point> graceEnd;
  while (PQisBusy(conn) == 1) {
    const auto now = Clock::now();
    if (graceEnd && now >= *graceEnd) {
      out.GaveUp = true;
      return out;
    }
    if (!graceEnd && deadline && now >= *deadline) {
      out.Cancelled = "the statement ran longer than " + std::to_string(timeout.count()) + " ms";
      cancelOnServer(conn);
      graceEnd = now + kCancelGrace;
      continue;
    }
    pollfd fds[2] = {{PQsocket(conn), POLLIN, 0}, {peer, POLLRDHUP, 0}};
    const nfds_t count = !graceEnd && peer >= 0 ? 2 : 1;
    const auto until = graceEnd ? graceEnd : deadline;
    const int wait =
        until ? static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(*until - now).count()) : -1;
    const int ready = ::poll(fds, count, wait);
    if (ready < 0 && errno != EINTR) break;
    if (count == 2 && PeerHungUp(fds[1].revents)) {
      out.Cancelled = "the client closed its connection";
      out.ClientLeft = true;
      cancelOnServer(conn);
      graceEnd = Clock::now() + kCancelGrace;
    }
    if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0 && PQconsumeInput(conn) != 1) break;
  }
  // Every result must be read before the session takes another statement; the first failure is the answer.
  while (pg_result* next = PQgetResult(conn)) {
    if (out.Result == nullptr || succeeded(out.Result)) {
      if (out.Result != nullptr) PQclear(out.Result);
      out.Result = next;
    } else {
      PQclear(next);
    }
  }
  return out;
}

class TDirectConnector final : public TPgConnector {
 public:
  std::shared_ptr<TPgConnection> Acquire(const TDBSettings& Settings) const override {
    return std::make_shared<TPgConnection>(Settings, &FTimings);
  }
};

}  // namespace

bool PeerHungUp(short Events) {
  return (Events & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

bool PeerGone(int Peer) {
  if (Peer < 0) return false;
  pollfd hangup{Peer, POLLRDHUP, 0};
  return ::poll(&hangup, 1, 0) > 0 && PeerHungUp(hangup.revents);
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
  TPgSession conn(PQconnectdbParams(params.Keywords().data(), params.Values().data(), 0), &PQfinish);
  if (conn == nullptr) throw TPgConnectionError("out of memory while connecting to the database", "08001");
  if (PQstatus(conn.get()) != CONNECTION_OK)
    throw TPgConnectionError(PgMessageText(PQerrorMessage(conn.get())), "08001");
  prepareSession(conn.get());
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
  if (FConn == nullptr) return;
  if (FPool != nullptr) {
    FPool->GiveBack(std::move(FConn), !FFailed);
  } else {
    FConn.reset();
  }
  FFailed = false;
}

TPgResult TPgConnection::Execute(const std::string& text, const std::vector<TPgWireValue>& values) {
  if (values.size() > static_cast<std::size_t>(std::numeric_limits<std::uint16_t>::max()))
    throw TPgError("a statement takes at most 65535 parameters");
  std::vector<const char*> texts;
  std::vector<Oid> types;
  texts.reserve(values.size());
  types.reserve(values.size());
  for (const TPgWireValue& v : values) {
    // libpq sends C strings: a NUL would silently cut the value short and match something else.
    if (!v.IsNull && v.Text.find('\0') != std::string::npos)
      throw TPgError("a parameter value holds a NUL character, which the database cannot store", "22021");
    texts.push_back(v.IsNull ? nullptr : v.Text.c_str());
    types.push_back(static_cast<Oid>(v.TypeOid));
  }
  const TRequestWatch* watch = TRequestWatchScope::Current();
  const int peer = watch != nullptr ? watch->PeerSocket : -1;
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

  const auto started = std::chrono::steady_clock::now();
  auto* prepared = static_cast<TPreparedStatements*>(PQinstanceData(FConn.get(), &preparedEvents));
  bool sent = false;
  pg_result* failedPrepare = sendStatement(FConn.get(), prepared, text, texts, types, sent);
  TAwaited answer;
  if (failedPrepare != nullptr) {
    answer.Result = failedPrepare;
  } else if (sent) {
    const auto timeout = std::chrono::milliseconds(std::max(0, FSettings.StatementTimeoutMs));
    std::optional<std::chrono::steady_clock::time_point> deadline;
    if (timeout.count() > 0) deadline = started + timeout;
    answer = awaitAnswer(FConn.get(), deadline, peer, timeout);
  }
  std::unique_ptr<pg_result, void (*)(pg_result*)> result(answer.Result, &PQclear);
  if (FTimings != nullptr) FTimings->StatementSeconds.Observe(std::chrono::steady_clock::now() - started);
  if (!answer.Cancelled.empty()) {
    // A session with a cancelled statement is not lent again; one whose statement never ended is still busy
    // and is closed now.
    FFailed = true;
    if (answer.ClientLeft) FLeftPeer = peer;
    if (answer.GaveUp) Release();
    throw TPgCancelled("statement cancelled: " + answer.Cancelled, answer.ClientLeft);
  }
  const bool broken = PQstatus(FConn.get()) == CONNECTION_BAD;
  const ExecStatusType status = result != nullptr ? PQresultStatus(result.get()) : PGRES_FATAL_ERROR;
  // A session that saw an error may be left in a state we cannot see (an aborted transaction, a half-read
  // answer): it is closed with its DAO, never handed to another one.
  if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) FFailed = true;
  if (result == nullptr) {
    const std::string message = PgMessageText(PQerrorMessage(FConn.get()));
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

std::shared_ptr<const TPgConnector> NewConnectionPerDao() {
  static const std::shared_ptr<const TPgConnector> connector = std::make_shared<TDirectConnector>();
  return connector;
}

}  // namespace webapi
