#pragma once
// A bounded set of open sessions that DAOs borrow for their whole life: opt-in connection reuse, or, keeping
// no idle session, just a cap on the sessions open at once.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "webapi.db.connection.hpp"
#include "webapi.loop.fiber.hpp"

namespace webapi {

// No session came free within the pool's wait bound; the request fails rather than queue without end.
class TPgPoolTimeout : public TPgError {
 public:
  using TPgError::TPgError;
  TFailureKind Kind() const noexcept override { return TFailureKind::DbPoolTimeout; }
};

class TPgConnectionPool final : public TPgConnector, public std::enable_shared_from_this<TPgConnectionPool> {
 public:
  // At most `Size` sessions open at once (lent and idle together); a borrow waits at most `Wait`. Without
  // `KeepIdle` every session is closed when given back: a new session per DAO, as without a pool, but
  // never more than `Size` of them. With `KeepIdle`, sessions are opened by background threads: `Min` of
  // them from the start and kept open (retried with back-off while the server cannot be reached), more on
  // demand.
  TPgConnectionPool(const TDBSettings& Settings, std::size_t Size, std::chrono::milliseconds Wait,
                    bool KeepIdle = true, std::size_t Min = 0);
  ~TPgConnectionPool() override;  // waits for opens under way
  TPgConnectionPool(const TPgConnectionPool&) = delete;
  TPgConnectionPool& operator=(const TPgConnectionPool&) = delete;

  // A connection that borrows at its first statement, so a DAO that runs none takes nothing from the pool.
  // Settings other than the pool's get a connection of their own.
  std::shared_ptr<TPgConnection> Acquire(const TDBSettings& Settings) const override;

  // An idle session that is still sound, or a new one while fewer than Size are open; waits for one to come
  // back up to the bound, then raises TPgPoolTimeout. Connection failures raise as from OpenPgSession.
  // With KeepIdle a borrow that asks for a new session takes whichever comes first, that one or one given
  // back meanwhile, within the same bound (the session still being opened then goes idle). `Peer`, the
  // client's socket when there is one: a client that has hung up gets TPgCancelled instead of a session
  // (checked in the same poll as the idle session's soundness).
  TPgSession Borrow(int Peer = -1) const;
  // Keeps the session for the next borrower when `reusable` and it is open and outside a transaction;
  // closes it otherwise (a null session just frees its slot).
  void GiveBack(TPgSession Session, bool reusable) const noexcept;

  struct TStats {
    std::size_t Open = 0;       // sessions open now, lent or idle
    std::size_t Idle = 0;       // of which idle
    std::size_t Opened = 0;     // sessions ever opened
    std::size_t Reused = 0;     // borrows served by an idle session
    std::size_t Replaced = 0;   // idle sessions found broken and replaced before use
    std::size_t Discarded = 0;  // sessions closed on return (an error, a broken link, an open transaction)
    std::size_t TimedOut = 0;   // borrows that gave up waiting
  };
  TStats Stats() const;

  std::size_t Size() const { return FSize; }
  std::size_t Min() const { return FMin; }
  bool KeepsIdle() const { return FKeepIdle; }
  // Empty once the first Min sessions have been open (at once, at some time); until then why not: how many
  // are open, and the last failure.
  std::string Warming() const override;

 private:
  // A session being opened in the background for one borrow. Under FLock.
  struct TOpenTicket {
    TPgSession Session{nullptr, nullptr};
    std::exception_ptr Failure;
    bool Done = false;
    bool Abandoned = false;  // the borrow took a session given back meanwhile: this one goes idle
  };

  TPgSession OpenInSlot() const;
  TPgSession Open() const;
  // With FLock held: a session to be opened in the background for a borrow, its slot counted now; nullptr
  // when no opener thread can be had.
  std::shared_ptr<TOpenTicket> RequestOpen() const;
  void Opener() const;

  const TDBSettings FSettings;
  const std::size_t FSize;
  const std::chrono::milliseconds FWait;
  const bool FKeepIdle;
  const std::size_t FMin;

  mutable std::mutex FLock;
  mutable loop::TCondition FReturned;  // borrows wait on it, on a fiber without holding its loop
  struct TIdleSession {
    TPgSession Session;
    bool Fresh = false;          // opened ahead of its first borrow: lending it is no reuse
    const void* Loop = nullptr;  // the event loop its socket is registered with, if any
  };
  // With FLock held, FIdle not empty: the idle session to lend to a borrow on the loop `Here`.
  std::vector<TIdleSession>::iterator PickIdle(const void* Here) const;
  // Most recently returned last: the warmest session goes out first, the warmest of the borrow's own loop
  // before any other (its socket stays registered there).
  mutable std::vector<TIdleSession> FIdle;
  mutable std::size_t FOpen = 0;
  mutable std::atomic<std::size_t> FOpened{0}, FReused{0}, FReplaced{0}, FDiscarded{0}, FTimedOut{0};

  // Background opens (KeepIdle only), all under FLock.
  mutable std::condition_variable FOpenWork;
  mutable std::vector<std::thread> FOpeners;
  mutable std::size_t FIdleOpeners = 0;
  mutable std::deque<std::shared_ptr<TOpenTicket>> FAsked;  // not yet taken up by an opener
  mutable std::size_t FOpening = 0;                         // opens under way
  mutable std::chrono::steady_clock::time_point FWarmRetry{};
  mutable std::chrono::milliseconds FWarmBackoff{0};
  mutable std::string FWarmError;
  mutable bool FWarm = false;
  mutable bool FStopping = false;
};

// The connector the settings ask for: a pool of PoolSize sessions when it is positive, else a new
// connection per DAO, at most MaxSessions of them open at once when that is positive.
std::shared_ptr<const TPgConnector> NewConnector(const TDBSettings& Settings);

}  // namespace webapi
