#include "webapi.db.pool.hpp"

#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <string>
#include <system_error>

#include "webapi.db.error.hpp"

namespace webapi {
namespace {

bool sameServer(const TDBSettings& a, const TDBSettings& b) {
  return a.Hostname == b.Hostname && a.Port == b.Port && a.Ports == b.Ports && a.Database == b.Database &&
         a.Username == b.Username && a.Password == b.Password &&
         a.TargetSessionAttrs == b.TargetSessionAttrs && a.SslMode == b.SslMode &&
         a.ConnectTimeout == b.ConnectTimeout;
}

// Sessions being opened in the background at once, at most: enough for a burst to grow the pool quickly,
// few enough not to start a crowd of backends on the server at the same moment.
constexpr std::size_t kMaxOpeners = 4;

// Opening the first sessions is retried this often while the server cannot be reached, doubling from the
// first to the last.
constexpr std::chrono::milliseconds kFirstRetry{250}, kLastRetry{10000};

// An idle session should have nothing to read: the server only speaks unasked when it ends the session
// (restart, pg_terminate_backend, idle time-out), so anything readable, or a hang-up, means broken. One
// poll without waiting, no round trip; the client's socket is looked at in the same call.
struct TSoundness {
  bool Sound = false;
  bool ClientLeft = false;
};
TSoundness stillSound(pg_conn* conn, int peer) {
  TSoundness out;
  if (PQstatus(conn) != CONNECTION_OK || PQtransactionStatus(conn) != PQTRANS_IDLE) return out;
  pollfd fds[2] = {{PQsocket(conn), POLLIN, 0}, {peer, POLLRDHUP, 0}};
  if (fds[0].fd < 0) return out;
  const int ready = ::poll(fds, peer >= 0 ? 2 : 1, 0);
  out.Sound = ready == 0 || (ready > 0 && fds[0].revents == 0);
  out.ClientLeft = peer >= 0 && ready > 0 && PeerHungUp(fds[1].revents);
  return out;
}

}  // namespace

TPgConnectionPool::TPgConnectionPool(const TDBSettings& Settings, std::size_t Size,
                                     std::chrono::milliseconds Wait, bool KeepIdle, std::size_t Min)
    : FSettings(Settings),
      FSize(Size),
      FWait(Wait),
      FKeepIdle(KeepIdle),
      FMin(KeepIdle ? std::min(Min, Size) : 0) {
  if (FSize == 0) throw std::invalid_argument("a connection pool needs room for at least one session");
  std::lock_guard lock(FLock);
  FWarm = FMin == 0;
  try {
    for (std::size_t i = 0; i < std::min(FMin, kMaxOpeners); ++i) FOpeners.emplace_back([this] { Opener(); });
  } catch (const std::system_error&) {
    // Out of threads: with none to open them ahead, sessions open on demand only.
    if (FOpeners.empty()) FWarm = true;
  }
}

TPgConnectionPool::~TPgConnectionPool() {
  std::vector<std::thread> openers;
  {
    std::lock_guard lock(FLock);
    FStopping = true;
    openers.swap(FOpeners);
  }
  FOpenWork.notify_all();
  for (std::thread& t : openers) t.join();
}

std::shared_ptr<TPgConnection> TPgConnectionPool::Acquire(const TDBSettings& Settings) const {
  if (!sameServer(Settings, FSettings)) return std::make_shared<TPgConnection>(Settings, &FTimings);
  return std::make_shared<TPgConnection>(Settings, shared_from_this(), &FTimings);
}

TPgSession TPgConnectionPool::Open() const {
  TPgSession session = OpenPgSession(FSettings, &FTimings);
  // A pooled session runs the same few statements again and again.
  if (FKeepIdle) KeepStatementsPrepared(session.get());
  ++FOpened;
  return session;
}

TPgSession TPgConnectionPool::OpenInSlot() const {
  try {
    return Open();
  } catch (...) {
    GiveBack(TPgSession(nullptr, &PQfinish), false);  // only frees the slot
    throw;
  }
}

std::shared_ptr<TPgConnectionPool::TOpenTicket> TPgConnectionPool::RequestOpen() const {
  auto ticket = std::make_shared<TOpenTicket>();
  if (FIdleOpeners <= FAsked.size() && FOpeners.size() < kMaxOpeners) {
    try {
      FOpeners.emplace_back([this] { Opener(); });
    } catch (const std::system_error&) {
      // Out of threads: the openers there are take it up in turn, or, with none, the borrow opens it.
      if (FOpeners.empty()) return nullptr;
    }
  }
  ++FOpen;
  FAsked.push_back(ticket);
  FOpenWork.notify_one();
  return ticket;
}

void TPgConnectionPool::Opener() const {
  std::unique_lock lock(FLock);
  for (;;) {
    if (FStopping) return;
    std::shared_ptr<TOpenTicket> ticket;
    if (!FAsked.empty()) {
      // Opened even when its borrow has been served meanwhile by a session given back: a borrow found none
      // idle, so the demand is there, and a pool left smaller than it would make requests queue for returns.
      ticket = std::move(FAsked.front());
      FAsked.pop_front();
    } else if (FOpen < FMin && std::chrono::steady_clock::now() >= FWarmRetry) {
      ++FOpen;  // a session opened ahead of demand takes its slot here
    } else {
      ++FIdleOpeners;
      if (FOpen < FMin)
        FOpenWork.wait_until(lock, FWarmRetry);
      else
        FOpenWork.wait(lock);
      --FIdleOpeners;
      continue;
    }
    ++FOpening;
    lock.unlock();
    TPgSession session(nullptr, &PQfinish);
    std::exception_ptr failure;
    std::string reason;
    try {
      session = Open();
    } catch (const std::exception& e) {
      failure = std::current_exception();
      reason = e.what();
    } catch (...) {
      failure = std::current_exception();
      reason = "unknown error";
    }
    lock.lock();
    --FOpening;
    if (session == nullptr || FStopping) {
      --FOpen;
      if (session == nullptr) FWarmError = reason;
      if (ticket != nullptr && !ticket->Abandoned) {
        ticket->Failure =
            failure != nullptr ? failure : std::make_exception_ptr(TPgError("the pool is closing"));
        ticket->Done = true;
        FReturned.NotifyAll();
      } else if (ticket == nullptr && session == nullptr) {
        FWarmBackoff = std::clamp(FWarmBackoff * 2, kFirstRetry, kLastRetry);
        FWarmRetry = std::chrono::steady_clock::now() + FWarmBackoff;
      } else {
        FReturned.NotifyOne();  // a slot came free
      }
      if (session != nullptr) {  // closed outside the lock
        lock.unlock();
        session.reset();
        lock.lock();
      }
      continue;
    }
    FWarmBackoff = std::chrono::milliseconds(0);
    FWarmError.clear();
    if (ticket != nullptr && !ticket->Abandoned) {
      ticket->Session = std::move(session);
      ticket->Done = true;
      FReturned.NotifyAll();  // the one borrow it is for is among the waiters
    } else {
      FIdle.push_back({std::move(session), true, nullptr});
      FReturned.NotifyOne();
    }
    if (FOpen - FOpening - FAsked.size() >= FMin) FWarm = true;
  }
}

std::string TPgConnectionPool::Warming() const {
  std::lock_guard lock(FLock);
  if (FWarm) return {};
  std::string out = std::to_string(FOpen - FOpening - FAsked.size()) + " of the first " +
                    std::to_string(FMin) + " database sessions open";
  if (!FWarmError.empty()) out += "; last failure: " + FWarmError;
  return out;
}

std::vector<TPgConnectionPool::TIdleSession>::iterator TPgConnectionPool::PickIdle(const void* Here) const {
  if (Here != nullptr)
    for (auto it = FIdle.end(); it != FIdle.begin();)
      if ((--it)->Loop == Here) return it;
  return FIdle.end() - 1;
}

TPgSession TPgConnectionPool::Borrow(int Peer) const {
  std::unique_lock lock(FLock);
  const auto deadline = std::chrono::steady_clock::now() + FWait;
  // The session being opened for this borrow, if one is: it waits for that one or one given back, whichever
  // comes first, without the pool's bound (the connection time-out bounds the open).
  std::shared_ptr<TOpenTicket> ticket;
  for (;;) {
    if (ticket != nullptr && ticket->Done) {
      if (ticket->Failure != nullptr) std::rethrow_exception(ticket->Failure);
      return std::move(ticket->Session);
    }
    if (!FIdle.empty()) {
      if (ticket != nullptr) ticket->Abandoned = true;
      const auto picked = PickIdle(loop::CurrentLoop());
      TPgSession session = std::move(picked->Session);
      const bool fresh = picked->Fresh;
      FIdle.erase(picked);
      lock.unlock();
      const TSoundness check = stillSound(session.get(), Peer);
      if (check.ClientLeft) {
        GiveBack(std::move(session), check.Sound);
        ThrowClientGone();
      }
      if (check.Sound) {
        if (!fresh) ++FReused;
        return session;
      }
      // Its slot stays counted: close it and open the replacement in its place.
      session.reset();
      ++FReplaced;
      return OpenInSlot();
    }
    if (FOpen < FSize && ticket == nullptr) {
      // Nothing is opened for a client that has already gone (a poll without waiting).
      if (PeerGone(Peer)) ThrowClientGone();
      if (FKeepIdle) ticket = RequestOpen();
      if (ticket == nullptr) {
        ++FOpen;
        lock.unlock();
        return OpenInSlot();
      }
    }
    const bool came =
        ticket != nullptr
            ? FReturned.WaitUntil(lock, deadline, [&] { return ticket->Done || !FIdle.empty(); })
            : FReturned.WaitUntil(lock, deadline, [&] { return !FIdle.empty() || FOpen < FSize; });
    if (!came) {
      // The session being opened for it goes idle when it comes, for the next borrow.
      if (ticket != nullptr) ticket->Abandoned = true;
      ++FTimedOut;
      throw TPgPoolTimeout("no database connection came free within " + std::to_string(FWait.count()) +
                           " ms (" + (FKeepIdle ? "pool_size " : "max_sessions ") + std::to_string(FSize) +
                           ")");
    }
  }
}

void TPgConnectionPool::GiveBack(TPgSession Session, bool reusable) const noexcept {
  if (Session != nullptr && FKeepIdle && reusable && PQstatus(Session.get()) == CONNECTION_OK &&
      PQtransactionStatus(Session.get()) == PQTRANS_IDLE) {
    {
      std::lock_guard lock(FLock);
      FIdle.push_back({std::move(Session), false, loop::CurrentLoop()});
    }
    FReturned.NotifyOne();
    return;
  }
  // Closed outside the lock: PQfinish says goodbye to the server and may take a moment.
  const bool closing = Session != nullptr;
  Session.reset();
  if (FKeepIdle && closing) ++FDiscarded;
  bool belowMin = false;
  {
    std::lock_guard lock(FLock);
    --FOpen;
    belowMin = FOpen < FMin;
  }
  FReturned.NotifyOne();
  if (belowMin) FOpenWork.notify_one();  // an opener tops the pool up again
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
                                               std::chrono::milliseconds(wait), true,
                                               static_cast<std::size_t>(std::max(0, Settings.PoolMin)));
  if (Settings.MaxSessions > 0)
    return std::make_shared<TPgConnectionPool>(Settings, static_cast<std::size_t>(Settings.MaxSessions),
                                               std::chrono::milliseconds(wait), false);
  return NewConnectionPerDao();
}

}  // namespace webapi
