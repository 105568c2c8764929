#pragma once
// A bounded set of open sessions that DAOs borrow for their whole life: opt-in connection reuse, or, keeping
// no idle session, just a cap on the sessions open at once.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "webapi.db.connection.hpp"

namespace webapi {

// No session came free within the pool's wait bound; the request fails rather than queue without end.
class TPgPoolTimeout : public TPgError {
 public:
  using TPgError::TPgError;
};

class TPgConnectionPool final : public TPgConnector, public std::enable_shared_from_this<TPgConnectionPool> {
 public:
  // At most `Size` sessions open at once (lent and idle together); a borrow waits at most `Wait`. Without
  // `KeepIdle` every session is closed when given back: a new session per DAO, as without a pool, but
  // never more than `Size` of them.
  TPgConnectionPool(const TDBSettings& Settings, std::size_t Size, std::chrono::milliseconds Wait,
                    bool KeepIdle = true);
  ~TPgConnectionPool() override;
  TPgConnectionPool(const TPgConnectionPool&) = delete;
  TPgConnectionPool& operator=(const TPgConnectionPool&) = delete;

  // A connection that borrows at its first statement, so a DAO that runs none takes nothing from the pool.
  // Settings other than the pool's get a connection of their own.
  std::shared_ptr<TPgConnection> Acquire(const TDBSettings& Settings) const override;

  // An idle session that is still sound, or a new one while fewer than Size are open; waits for one to come
  // back up to the bound, then raises TPgPoolTimeout. Connection failures raise as from OpenPgSession.
  TPgSession Borrow() const;
  // Keeps the session for the next borrower when `reusable` and it is open and outside a transaction;
  // closes it otherwise.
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
  bool KeepsIdle() const { return FKeepIdle; }

 private:
  TPgSession OpenInSlot() const;

  const TDBSettings FSettings;
  const std::size_t FSize;
  const std::chrono::milliseconds FWait;
  const bool FKeepIdle;

  mutable std::mutex FLock;
  mutable std::condition_variable FReturned;
  mutable std::vector<TPgSession> FIdle;  // most recently returned last: the warmest session goes out first
  mutable std::size_t FOpen = 0;
  mutable std::atomic<std::size_t> FOpened{0}, FReused{0}, FReplaced{0}, FDiscarded{0}, FTimedOut{0};
};

// The connector the settings ask for: a pool of PoolSize sessions when it is positive, else a new
// connection per DAO, at most MaxSessions of them open at once when that is positive.
std::shared_ptr<const TPgConnector> NewConnector(const TDBSettings& Settings);

}  // namespace webapi
