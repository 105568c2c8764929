#include "webapi.db.pool.hpp"

#include <libpq-fe.h>
#include <poll.h>

#include <string>

namespace webapi {
namespace {

bool sameServer(const TDBSettings& a, const TDBSettings& b) {
  return a.Hostname == b.Hostname && a.Port == b.Port && a.Ports == b.Ports && a.Database == b.Database &&
         a.Username == b.Username && a.Password == b.Password &&
         a.TargetSessionAttrs == b.TargetSessionAttrs && a.SslMode == b.SslMode &&
         a.ConnectTimeout == b.ConnectTimeout;
}

// An idle session should have nothing to read: the server only speaks unasked when it ends the session
// (restart, pg_terminate_backend, idle time-out), so anything readable, or a hang-up, means broken. One
// poll without waiting, no round trip.
bool stillSound(pg_conn* conn) {
  if (PQstatus(conn) != CONNECTION_OK || PQtransactionStatus(conn) != PQTRANS_IDLE) return false;
  pollfd fd{PQsocket(conn), POLLIN, 0};
  return fd.fd >= 0 && ::poll(&fd, 1, 0) == 0;
}

}  // namespace

TPgConnectionPool::TPgConnectionPool(const TDBSettings& Settings, std::size_t Size,
                                     std::chrono::milliseconds Wait, bool KeepIdle)
    : FSettings(Settings), FSize(Size), FWait(Wait), FKeepIdle(KeepIdle) {
  if (FSize == 0) throw std::invalid_argument("a connection pool needs room for at least one session");
}

TPgConnectionPool::~TPgConnectionPool() = default;

std::shared_ptr<TPgConnection> TPgConnectionPool::Acquire(const TDBSettings& Settings) const {
  if (!sameServer(Settings, FSettings)) return std::make_shared<TPgConnection>(Settings, &FTimings);
  return std::make_shared<TPgConnection>(Settings, shared_from_this(), &FTimings);
}

TPgSession TPgConnectionPool::OpenInSlot() const {
  try {
    TPgSession session = OpenPgSession(FSettings, &FTimings);
    // A pooled session runs the same few statements again and again.
    if (FKeepIdle) KeepStatementsPrepared(session.get());
    ++FOpened;
    return session;
  } catch (...) {
    {
      std::lock_guard lock(FLock);
      --FOpen;
    }
    FReturned.notify_one();
    throw;
  }
}

TPgSession TPgConnectionPool::Borrow() const {
  std::unique_lock lock(FLock);
  const auto deadline = std::chrono::steady_clock::now() + FWait;
  for (;;) {
    if (!FIdle.empty()) {
      TPgSession session = std::move(FIdle.back());
      FIdle.pop_back();
      lock.unlock();
      if (stillSound(session.get())) {
        ++FReused;
        return session;
      }
      // Its slot stays counted: close it and open the replacement in its place.
      session.reset();
      ++FReplaced;
      return OpenInSlot();
    }
    if (FOpen < FSize) {
      ++FOpen;
      lock.unlock();
      return OpenInSlot();
    }
    if (!FReturned.wait_until(lock, deadline, [this] { return !FIdle.empty() || FOpen < FSize; })) {
      ++FTimedOut;
      throw TPgPoolTimeout("no database connection came free within " + std::to_string(FWait.count()) +
                           " ms (" + (FKeepIdle ? "pool_size " : "max_sessions ") + std::to_string(FSize) +
                           ")");
    }
  }
}

void TPgConnectionPool::GiveBack(TPgSession Session, bool reusable) const noexcept {
  if (Session == nullptr) return;
  if (FKeepIdle && reusable && PQstatus(Session.get()) == CONNECTION_OK &&
      PQtransactionStatus(Session.get()) == PQTRANS_IDLE) {
    {
      std::lock_guard lock(FLock);
      FIdle.push_back(std::move(Session));
    }
    FReturned.notify_one();
    return;
  }
  // Closed outside the lock: PQfinish says goodbye to the server and may take a moment.
  Session.reset();
  if (FKeepIdle) ++FDiscarded;
  {
    std::lock_guard lock(FLock);
    --FOpen;
  }
  FReturned.notify_one();
}

TPgConnectionPool::TStats TPgConnectionPool::Stats() const {
  TStats s;
  {
    std::lock_guard lock(FLock);
    s.Open = FOpen;
    s.Idle = FIdle.size();
  }
  s.Opened = FOpened;
  s.Reused = FReused;
  s.Replaced = FReplaced;
  s.Discarded = FDiscarded;
  s.TimedOut = FTimedOut;
  return s;
}

std::shared_ptr<const TPgConnector> NewConnector(const TDBSettings& Settings) {
  const int wait = Settings.PoolWaitMs > 0 ? Settings.PoolWaitMs : TDBSettings().PoolWaitMs;
  if (Settings.PoolSize > 0)
    return std::make_shared<TPgConnectionPool>(Settings, static_cast<std::size_t>(Settings.PoolSize),
                                               std::chrono::milliseconds(wait));
  if (Settings.MaxSessions > 0)
    return std::make_shared<TPgConnectionPool>(Settings, static_cast<std::size_t>(Settings.MaxSessions),
                                               std::chrono::milliseconds(wait), false);
  return NewConnectionPerDao();
}

}  // namespace webapi
