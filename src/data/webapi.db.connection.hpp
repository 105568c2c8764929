#pragma once
// One database connection that connects at its first statement, and the seam through which DAOs get one.
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "webapi.db.error.hpp"
#include "webapi.ds.settings.hpp"
#include "webapi.metrics.hpp"

namespace webapi::loop {
class TFdWaiter;
}

struct pg_conn;    // libpq's PGconn
struct pg_result;  // libpq's PGresult

namespace webapi {

// One parameter as it travels to the server.
struct TPgWireValue {
  std::string Text;
  bool IsNull = false;
  std::uint32_t TypeOid = 0;  // 0: the server infers the type from where the value is used
};

// Every row of one statement's answer, as text.
class TPgResult {
 public:
  explicit TPgResult(pg_result* result);
  int RowCount() const;
  int ColumnCount() const;
  std::string_view ColumnName(int column) const;
  bool IsNull(int row, int column) const;
  std::string_view Text(int row, int column) const;

 private:
  std::unique_ptr<pg_result, void (*)(pg_result*)> FResult;
};

// One open libpq session; closing it disconnects.
using TPgSession = std::unique_ptr<pg_conn, void (*)(pg_conn*)>;

// How long sessions take to open and statements to run, kept by the connector whose connections they are.
struct TPgTimings {
  THistogram ConnectSeconds{kDbSecondsBounds};    // failed attempts included
  THistogram StatementSeconds{kDbSecondsBounds};  // rows fetched
};

// The libpq keywords and values that reach the database of the settings: host and port as written (comma
// lists name servers tried in turn), the optional session kind, TLS mode and connect time-out only when set.
class TPgConnectParams {
 public:
  explicit TPgConnectParams(const TDBSettings& Settings);
  // Sets a keyword, replacing the value it already has.
  void Set(const std::string& Key, const std::string& Value);
  // Null-terminated arrays for PQconnectdbParams, valid while this object lives unchanged.
  std::vector<const char*> Keywords() const;
  std::vector<const char*> Values() const;

 private:
  std::vector<std::pair<std::string, std::string>> FParams;
};

// Connects with the settings as keywords and values and readies the session for our statements (UTF-8 text,
// ISO time stamps); the time it took goes to Timings when given. Raises TPgConnectionError.
TPgSession OpenPgSession(const TDBSettings& Settings, TPgTimings* Timings = nullptr);

// Lets a session that runs many statements (a pooled one) keep each statement prepared after its first run,
// so that a repeat skips the server's parsing and planning. Returns false when libpq refuses; the session
// then simply runs every statement unprepared.
bool KeepStatementsPrepared(pg_conn* Session);

// Whether poll's events for a client's socket say that the client is gone: a reset, both directions closed,
// or the socket itself gone. A client that only shut its sending side may still be reading.
bool PeerHungUp(short Events);
struct TPeerState {
  bool Gone = false;        // as PeerHungUp
  bool HalfClosed = false;  // it sends no more, but may still read the answer
};
// A look at the client's socket `Peer` (-1: none) without waiting.
TPeerState LookAtPeer(int Peer);
// A look at the client's socket `Peer` (-1: none) without waiting: is the client gone?
bool PeerGone(int Peer);
// The failure of a statement not run because its client has gone.
[[noreturn]] void ThrowClientGone();

class TPgConnectionPool;

class TPgConnection {
 public:
  // Keeps the settings; nothing connects until the first statement. Timings, when given, outlives it.
  explicit TPgConnection(const TDBSettings& Settings, TPgTimings* Timings = nullptr);
  // Borrows a session from `Pool` at the first statement instead of connecting, and gives it back when
  // destroyed, unless a statement failed on it: such a session is closed.
  TPgConnection(const TDBSettings& Settings, std::shared_ptr<const TPgConnectionPool> Pool,
                TPgTimings* Timings = nullptr);
  ~TPgConnection();
  TPgConnection(const TPgConnection&) = delete;
  TPgConnection& operator=(const TPgConnection&) = delete;

  bool Connected() const;
  // Runs one statement with $1..$n markers and fetches all of its rows, connecting first when needed.
  // Raises TPgConnectionError when the server cannot be reached or the connection breaks, TPgError for
  // every other failure.
  TPgResult Execute(const std::string& text, const std::vector<TPgWireValue>& values);
  // Runs one statement and hands each row over as the server sends it (a result of one row), reading the
  // next only once `onRow` has returned: memory stays at a row however long the answer. Returns the empty
  // closing result. A row sink that throws ends the statement with the session (never lent again).
  using TRowSink = std::function<void(const TPgResult& Row)>;
  TPgResult ExecuteEach(const std::string& text, const std::vector<TPgWireValue>& values,
                        const TRowSink& onRow);
  // One statement of several sent together, and what became of it: its rows, or why it failed.
  struct TPgCall {
    std::string Text;
    std::vector<TPgWireValue> Values;
  };
  struct TOutcome {
    std::optional<TPgResult> Result;
    std::exception_ptr Failure;
  };
  // Runs statements that do not depend on each other in one round trip (one pipeline, one Sync of its own)
  // and fetches all their rows. A statement's own failure is its outcome (those after it then fail too,
  // unrun); a cancel, a time-out or a broken connection raises as from Execute.
  std::vector<TOutcome> ExecuteTogether(const std::vector<TPgCall>& calls);
  // Runs one statement as Execute does and, in the same round trip, `ahead`: a statement the caller runs
  // next (one that does not depend on the first's answer). Its answer, or its failure, is kept for the next
  // Execute of exactly that statement and values, which then sends nothing; any other statement, a release,
  // or DropAhead (the first's answer makes the second moot) lets it go unread.
  TPgResult ExecuteSendingAhead(const std::string& text, const std::vector<TPgWireValue>& values,
                                TPgCall ahead);
  void DropAhead() { FAhead.reset(); }
  // Gives the session back to its pool now (or closes it): for a DAO that has run its last statement but
  // still has a long wait ahead. A later statement borrows or connects again.
  void Release();

 private:
  TPgResult Run(const std::string& text, const std::vector<TPgWireValue>& values, const TRowSink* onRow);
  // The session to run the next statements on, borrowed or opened when there is none (for the client behind
  // socket `peer`, -1: none).
  pg_conn* Session(int peer);
  loop::TFdWaiter& Waiter(pg_conn* conn);
  // The session, its watch and the time allowed for the statements of one round trip, for the request this
  // fiber serves; EndSend counts the time they took.
  struct TSend;
  TSend BeginSend();
  void EndSend(const TSend& send);
  // Raises TPgCancelled when `cancelled` says why a statement was cancelled, marking the session.
  void ThrowIfCancelled(const std::string& cancelled, bool clientLeft, bool gaveUp, int peer);
  // A statement's answer as rows, or its failure raised (the session marked failed).
  TPgResult Answer(pg_result* answer);

  TDBSettings FSettings;
  std::shared_ptr<const TPgConnectionPool> FPool;
  TPgSession FConn;
  TPgTimings* FTimings;
  std::unique_ptr<loop::TFdWaiter> FWaiter;  // for a session that cannot keep a watch of its own
  struct TAhead {
    TPgCall Call;
    TOutcome Outcome;
  };
  std::optional<TAhead> FAhead;  // answered in an earlier round trip, for the next Execute
  bool FFailed = false;          // a statement failed on FConn
  int FLeftPeer = -1;            // the client socket seen hung up: nothing more is sent for it
};

// How a DAO obtains its connection: a new one per DAO, or one that borrows from a pool (webapi.db.pool).
class TPgConnector {
 public:
  virtual ~TPgConnector() = default;
  // A connection for one DAO, which holds it until the DAO is released.
  virtual std::shared_ptr<TPgConnection> Acquire(const TDBSettings& Settings) const = 0;
  // The times of every session and statement of the connections it made.
  const TPgTimings& Timings() const { return FTimings; }
  // Empty when it is ready to serve; else why not yet (a pool still opening its first sessions).
  virtual std::string Warming() const { return {}; }

 protected:
  mutable TPgTimings FTimings;
};

// Today's connector: a new connection per DAO, connecting lazily and closed with the DAO.
std::shared_ptr<const TPgConnector> NewConnectionPerDao();

}  // namespace webapi
