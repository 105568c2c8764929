/*
 * Collects log lines in memory and lets one background thread write them to files. AddLine formats
 * a line into the log's current buffer under a short lock; each pass swaps that buffer with the
 * back one, opens the day's file if needed and writes. What the file does not take waits in a
 * third buffer and goes first next time, within limits. All logs sit in one registry by name,
 * shared with the writer thread, so Initialize must come before NewLog. Closing a log only stops
 * new lines; a later pass removes it from the registry once its buffers are empty.
 */
#include "mirel.log.fileLog.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <iterator>
#include <map>
#include <thread>

namespace mirel {
namespace {

// The usual size of a buffer block: many short lines share one allocation and normally one write
// call.
constexpr std::size_t kBlockBytes = 64 * 1024;
// A symbolic link planted in a log file's place is refused rather than followed (it could point the service's
// writes at any file it may write); new files are kept from other users.
constexpr int kCreateFlags = O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC | O_NOFOLLOW;
constexpr mode_t kCreateMode = 0640;

// Control characters count as blanks too. Text made of blanks alone becomes empty, which
// CreateFileStream refuses as a path.
std::string trimBlanks(const std::string& s) {
  std::size_t begin = 0;
  std::size_t end = s.size();
  while (begin < end && static_cast<unsigned char>(s[begin]) <= ' ') ++begin;
  while (end > begin && static_cast<unsigned char>(s[end - 1]) <= ' ') --end;
  return s.substr(begin, end - begin);
}

struct TStamp {
  // No real time equals this minimum, so a thread's first line always makes the text.
  std::chrono::local_seconds second = std::chrono::local_seconds::min();
  char text[32] = {};
  std::size_t size = 0;
};

// "yyyy-mm-dd hh:nn:ss", made once per second and thread: many lines share it.
const TStamp& stampOf(TLogTime now) {
  using namespace std::chrono;
  // The caller gets a reference to this object, so the text holds only until the same thread asks
  // for another second.
  thread_local TStamp stamp;
  const local_seconds second = floor<seconds>(now);
  if (second != stamp.second) {
    const local_days day = floor<days>(second);
    const year_month_day date{day};
    const hh_mm_ss time{second - day};
    const int n =
        std::snprintf(stamp.text, sizeof stamp.text, "%04d-%02u-%02u %02d:%02d:%02d",
                      static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                      static_cast<unsigned>(date.day()), static_cast<int>(time.hours().count()),
                      static_cast<int>(time.minutes().count()), static_cast<int>(time.seconds().count()));
    stamp.size = n > 0 ? static_cast<std::size_t>(n) : 0;
    stamp.second = second;
  }
  return stamp;
}

// The process's local time, as the system clock gives it, with localtime_r run once per second and thread:
// it takes a process-wide lock, and zone offsets change only on whole seconds.
class TLocalLogClock final : public ILogClock {
 public:
  TLogTime LocalNow() const override {
    using namespace std::chrono;
    const auto now = time_point_cast<milliseconds>(system_clock::now());
    const sys_seconds second = floor<seconds>(now);
    // Starts at a value no clock reading has, so the first call on each thread does the
    // conversion.
    thread_local sys_seconds cachedSecond = sys_seconds::min();
    thread_local local_seconds localSecond{};
    if (second != cachedSecond) {
      const std::time_t t = system_clock::to_time_t(second);
      std::tm tm{};
      localtime_r(&t, &tm);
      localSecond = local_days{year{tm.tm_year + 1900} / (tm.tm_mon + 1) / tm.tm_mday} + hours{tm.tm_hour} +
                    minutes{tm.tm_min} + seconds{tm.tm_sec};
      cachedSecond = second;
    }
    // Puts the part below the second back: 10:00:05.250 gives a cached local second for 10:00:05
    // plus 250 ms.
    return localSecond + (now - second);
  }
};

std::string systemReason(int error) {
  return std::strerror(error);
}

// Writes all of data, or as much as the file takes; returns the bytes written, with errno set when short.
std::size_t writeAll(int fd, std::string_view data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    // A signal stopped the call before any byte was written, so the same bytes are tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write that returns 0 sets no errno; without this the caller would report a stale reason.
      if (n == 0) errno = EIO;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  return done;
}

}  // namespace

// Answers the text the next line must be appended to, with room for Size bytes; LineAdded must
// follow to register the line. Used blocks come first in FBlocks, oldest lines first, and the ones
// behind them are empty spares.
std::string& TMirelLogFile::TLineBuffer::Room(std::size_t Size) {
  if (FUsed > 0) {
    std::string& last = FBlocks[FUsed - 1].Text;
    // With a capacity of 65536, a block holding 65500 bytes takes a line of 36 bytes but not one
    // of 100, which starts the next block. Lines are never split between blocks.
    if (last.size() + Size <= std::max(last.capacity(), kBlockBytes)) return last;
  }
  if (FUsed == FBlocks.size()) FBlocks.emplace_back();
  std::string& next = FBlocks[FUsed++].Text;
  next.reserve(std::max(kBlockBytes, Size));  // a longer line gets a block of its own size
  return next;
}

void TMirelLogFile::TLineBuffer::LineAdded() {
  TBlock& block = FBlocks[FUsed - 1];
  // Ends holds the offset just past each line, so the new line's size is the text size less the
  // last end: with a last end of 40 and 65 bytes of text, 25 are added.
  FBytes += block.Text.size() - (block.Ends.empty() ? 0 : block.Ends.back());
  block.Ends.push_back(static_cast<std::uint32_t>(block.Text.size()));
  ++FLines;
}

// Writes the used blocks in order. On success the buffer is empty and the answer too; on failure
// the answer is the reason and the buffer holds exactly the bytes not yet written.
std::string TMirelLogFile::TLineBuffer::WriteTo(int Fd) {
  std::size_t done = 0;
  for (; done < FUsed; ++done) {
    TBlock& block = FBlocks[done];
    const std::size_t written = writeAll(Fd, block.Text);
    if (written == block.Text.size()) continue;
    // Read at once, since later calls may change errno.
    const std::string reason = systemReason(errno);
    // Lines written in part go on from their first byte not written, so that none is doubled.
    const auto whole = std::upper_bound(block.Ends.begin(), block.Ends.end(), written);
    std::size_t lines = static_cast<std::size_t>(whole - block.Ends.begin());
    FBytes -= written;
    for (std::size_t i = 0; i < done; ++i) {
      lines += FBlocks[i].Ends.size();
      FBytes -= FBlocks[i].Text.size();
    }
    block.Text.erase(0, written);
    block.Ends.erase(block.Ends.begin(), whole);
    for (std::uint32_t& end : block.Ends) end -= static_cast<std::uint32_t>(written);
    FLines -= lines;
    // Only the blocks before this one were written whole; this one moves to the front with its
    // remainder.
    Recycle(done);
    return reason;
  }
  Clear();
  return {};
}

namespace {

// The journal's priority for a line "[time][LEVEL] ...": ERROR 3, WARNING 4, NOTICE 5, anything else 6.
char syslogPriority(std::string_view line) {
  // The first "][" decides: "[t][NOTICE] a][ERROR] b" is a notice and gives 5. A line without that
  // pair has an empty level and gives 6.
  const std::size_t open = line.find("][");
  const std::string_view level = open == std::string_view::npos ? std::string_view() : line.substr(open + 2);
  if (level.starts_with("ERROR]")) return '3';
  if (level.starts_with("WARNING]")) return '4';
  if (level.starts_with("NOTICE]")) return '5';
  return '6';
}

}  // namespace

// Reads the buffer without changing it, so the same lines can still go to the file. Each block
// goes out in one piece, with "\r\n" turned into "\n".
void TMirelLogFile::TLineBuffer::EchoTo(int Fd, bool SyslogPrefix, TEchoSkip Skip) const {
  std::string out;
  for (std::size_t b = 0; b < FUsed; ++b) {
    const TBlock& block = FBlocks[b];
    out.clear();
    std::size_t start = 0;
    for (const std::uint32_t end : block.Ends) {
      std::string_view line(block.Text.data() + start, end - start);
      start = end;
      if (line.ends_with("\r\n")) line.remove_suffix(2);
      if (Skip != nullptr && Skip(line)) continue;
      if (SyslogPrefix) out.append({'<', syslogPriority(line), '>'});
      out.append(line).push_back('\n');
    }
    // The echo is given up quietly for this pass; the lines still go to the file.
    if (writeAll(Fd, out) != out.size()) return;
  }
}

// Appends From's lines behind those already here by swapping blocks, so no text is copied and the
// order from oldest to newest holds.
void TMirelLogFile::TLineBuffer::TakeFrom(TLineBuffer& From) {
  for (std::size_t i = 0; i < From.FUsed; ++i) {
    if (FUsed == FBlocks.size()) FBlocks.emplace_back();
    std::swap(FBlocks[FUsed++], From.FBlocks[i]);  // From gets an empty spare back
  }
  FLines += From.FLines;
  FBytes += From.FBytes;
  From.FUsed = 0;
  From.FLines = 0;
  From.FBytes = 0;
}

// How many of the oldest lines must go to come down to MaxBytes. Three lines of 40 bytes against
// 100 are 20 over; the first line covers that, so the answer is 1.
std::size_t TMirelLogFile::TLineBuffer::LinesOver(std::size_t MaxBytes) const {
  std::size_t over = FBytes > MaxBytes ? FBytes - MaxBytes : 0;
  std::size_t lines = 0;
  for (std::size_t b = 0; b < FUsed && over > 0; ++b) {
    std::uint32_t start = 0;
    for (const std::uint32_t end : FBlocks[b].Ends) {
      if (over == 0) break;
      over -= std::min<std::size_t>(over, end - start);
      start = end;
      ++lines;
    }
  }
  return lines;
}

// Drops whole blocks first, then cuts into the next. With blocks of 3 and 4 lines and a Count of
// 5, the first block goes and the second loses 2 lines. A Count above the lines held empties the
// buffer.
void TMirelLogFile::TLineBuffer::DropOldest(std::size_t Count) {
  std::size_t whole = 0;
  while (Count > 0 && whole < FUsed) {
    TBlock& block = FBlocks[whole];
    if (block.Ends.size() <= Count) {
      Count -= block.Ends.size();
      FLines -= block.Ends.size();
      FBytes -= block.Text.size();
      ++whole;
      continue;
    }
    // The end of the last line to drop, hence the number of bytes to cut off the front.
    const std::uint32_t cut = block.Ends[Count - 1];
    FBytes -= cut;
    block.Text.erase(0, cut);
    block.Ends.erase(block.Ends.begin(), block.Ends.begin() + static_cast<std::ptrdiff_t>(Count));
    for (std::uint32_t& end : block.Ends) end -= cut;
    FLines -= Count;
    Count = 0;
  }
  Recycle(whole);
}

// Empties the first Count blocks and moves them behind the used ones as spares, keeping their
// memory. With A, B, C in use and a Count of 2 the order becomes C, A, B with one in use. FLines
// and FBytes are left to the caller.
void TMirelLogFile::TLineBuffer::Recycle(std::size_t Count) {
  for (std::size_t i = 0; i < Count; ++i) {
    FBlocks[i].Text.clear();
    FBlocks[i].Ends.clear();
  }
  std::rotate(FBlocks.begin(), FBlocks.begin() + static_cast<std::ptrdiff_t>(Count),
              FBlocks.begin() + static_cast<std::ptrdiff_t>(FUsed));
  FUsed -= Count;
}

void TMirelLogFile::TLineBuffer::Clear() {
  // The blocks of this pass are kept for the next; those beyond it go back, so a burst is not held forever.
  const std::size_t keep = std::max<std::size_t>(FUsed, 1);
  Recycle(FUsed);
  FLines = 0;
  FBytes = 0;
  if (FBlocks.size() > keep) FBlocks.resize(keep);
}

// Runs a pass every PassInterval, counted from the end of one pass to the start of the next; a stop request
// ends the wait at once. Then a pass, CloseAll and a last pass: every accepted line is written.
class TMirelLogFile::TWriterThread {
 public:
  explicit TWriterThread(std::chrono::milliseconds PassInterval)
      : FInterval(PassInterval), FThread([this] { Execute(); }) {}
  // Blocks until the thread has made its last passes, so destruction can take as long as writing
  // what is left.
  ~TWriterThread() {
    Terminate();
    FThread.join();
  }
  TWriterThread(const TWriterThread&) = delete;
  TWriterThread& operator=(const TWriterThread&) = delete;

  void Terminate() {
    {
      // Set under the lock, or the thread could test the flag, miss the change and then sleep
      // through the signal.
      std::lock_guard lock(FLock);
      StopSignal = true;
    }
    FSignal.notify_all();
  }

  void RunPassNow() {
    std::unique_lock lock(FLock);
    // A pass already running took its number earlier and does not count, as it may have swapped
    // the buffers already. With 4 asked and pass 4 running, this call gets 5 and waits for the
    // pass after it.
    const std::uint64_t ticket = ++FPassesAsked;
    FSignal.notify_all();
    FSignal.wait(lock, [&] { return FPassesServed >= ticket || FEnded; });
  }

 private:
  void Execute() {
    std::unique_lock lock(FLock);
    while (!StopSignal) {
      FSignal.wait_for(lock, FInterval, [this] { return StopSignal || FPassesAsked != FPassesServed; });
      if (StopSignal) break;
      // Read before the pass starts: requests made while it runs stay unserved and bring on
      // another pass.
      const std::uint64_t serving = FPassesAsked;
      // Passes do file I/O, so the lock is released for them; otherwise Terminate and RunPassNow
      // would wait for the disk just to leave their request.
      lock.unlock();
      RunPass(false);
      lock.lock();
      FPassesServed = serving;
      FSignal.notify_all();
    }
    lock.unlock();
    RunPass(false);
    CloseAll();
    RunPass(true);
    lock.lock();
    // Releases callers of RunPassNow whose ticket no pass will serve any more.
    FEnded = true;
    FSignal.notify_all();
  }

  const std::chrono::milliseconds FInterval;
  std::mutex FLock;
  std::condition_variable FSignal;
  // FLock guards this and the three fields below.
  bool StopSignal = false;
  bool FEnded = false;
  std::uint64_t FPassesAsked = 0;
  std::uint64_t FPassesServed = 0;
  std::thread FThread;  // last: it starts running once everything above exists
};

// The registry and the writer, shared by every log of the process.
struct TLibrary {
  // Where both are needed, LifeLock is taken before LogsLock.
  std::mutex LifeLock;  // Initialize, Finalize and FlushAll: the lifetime of Writer
  std::recursive_mutex LogsLock;
  std::unique_ptr<std::map<std::string, std::shared_ptr<TMirelLogFile>>> Logs;  // none before Initialize
  std::mutex ReportLock;
  TOnLogEvent OnWriterError;
  // The pending limits bound what is kept of lines a failing file did not take, where the oldest
  // are dropped. The accepted limits bound what AddLine gathers between two passes, where the
  // newest are refused.
  std::atomic<std::size_t> MaxPendingLines{TMirelLogFile::kMaxPendingLines};
  std::atomic<std::size_t> MaxAcceptedLines{TMirelLogFile::kMaxAcceptedLines};
  std::atomic<std::size_t> MaxPendingBytes{TMirelLogFile::kMaxPendingBytes};
  std::atomic<std::size_t> MaxAcceptedBytes{TMirelLogFile::kMaxAcceptedBytes};
  std::atomic<bool> EchoToStderr{false};
  std::atomic<bool> EchoSyslogPrefix{false};
  std::atomic<TMirelLogFile::TEchoSkip> EchoSkip{nullptr};
  // Last, so that at exit without Finalize the writer ends (writing what is left) while Logs still exists.
  std::unique_ptr<TMirelLogFile::TWriterThread> Writer;
};

namespace {

TLibrary& library() {
  static TLibrary lib;
  return lib;
}

void reportWriterError(const std::string& text) {
  TLibrary& lib = library();
  // The handler runs on the writer thread with this lock held. It must not call SetOnWriterError,
  // which takes the same lock, nor FlushAll, which would wait for the pass the handler is part of.
  std::lock_guard lock(lib.ReportLock);
  if (lib.OnWriterError) {
    lib.OnWriterError(text);
  } else {
    std::fprintf(stderr, "%s\n", text.c_str());
    std::fflush(stderr);
  }
}

}  // namespace

std::shared_ptr<const ILogClock> LocalLogClock() {
  static const auto clock = std::make_shared<const TLocalLogClock>();
  return clock;
}

// Puts the day, month and year before the extension: "logs/app.log" becomes
// "logs/app_DDMMYYYY.log". The day comes first, so names do not sort by age.
std::string DatedFileName(const std::string& Path, std::chrono::year_month_day Day) {
  const std::size_t slash = Path.rfind('/');
  const std::string folder = slash == std::string::npos ? std::string() : Path.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? Path : Path.substr(slash + 1);
  const std::size_t dot = name.rfind('.');
  const std::string ext = dot == std::string::npos ? std::string() : name.substr(dot);
  std::string stem;
  // Without an extension the loop below would search for empty text, find it at every position and
  // never move on.
  if (ext.empty()) {
    stem = name;
  } else {
    // Every occurrence of the extension is taken out of the name, not just the last: "a.log.log"
    // gives the stem "a", and "a.logs.log" gives "as".
    for (std::size_t pos = 0; pos < name.size();) {
      const std::size_t hit = name.find(ext, pos);
      stem.append(name, pos, hit == std::string::npos ? std::string::npos : hit - pos);
      pos = hit == std::string::npos ? name.size() : hit + ext.size();
    }
  }
  char date[32];
  std::snprintf(date, sizeof date, "%02u%02u%04d", static_cast<unsigned>(Day.day()),
                static_cast<unsigned>(Day.month()), static_cast<int>(Day.year()));
  return folder + stem + "_" + date + ext;
}

void TSpinLock::lock() noexcept {
  // The exchange is tried again only after the inner loop has read the flag as free; waiting by
  // plain reads keeps the cache line from bouncing between cores. The count runs on across failed
  // attempts: 63 short turns, then a yield on every turn.
  for (int spins = 0; FFlag.test_and_set(std::memory_order_acquire);) {
    // Few cores and many threads: a holder that lost its core must get it back, so yield soon.
    while (FFlag.test(std::memory_order_relaxed)) {
      if (++spins < 64) {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
      } else {
        std::this_thread::yield();
      }
    }
  }
}

TMirelLogFile::TMirelLogFile(TToken, const std::string& Name, const std::string& FilePath,
                             bool EnableRecycler, std::shared_ptr<const ILogClock> Clock)
    : Name(Name), FilePath(FilePath), RecyclerOn(EnableRecycler), FClock(std::move(Clock)) {}

TMirelLogFile::~TMirelLogFile() {
  if (DestFile >= 0) ::close(DestFile);
}

void TMirelLogFile::Initialize() {
  Initialize(kPassInterval);
}

void TMirelLogFile::Initialize(std::chrono::milliseconds PassInterval) {
  TLibrary& lib = library();
  std::lock_guard life(lib.LifeLock);
  {
    std::lock_guard lock(lib.LogsLock);
    // A repeated call changes nothing, and the writer keeps its first interval. After Finalize a
    // new start is possible.
    if (lib.Logs) return;
    lib.Logs = std::make_unique<std::map<std::string, std::shared_ptr<TMirelLogFile>>>();
  }
  lib.Writer = std::make_unique<TWriterThread>(PassInterval);
}

void TMirelLogFile::Finalize() {
  TLibrary& lib = library();
  std::lock_guard life(lib.LifeLock);
  if (!lib.Writer) return;
  CloseAll();
  // LogsLock must be free here: the destructor joins the writer thread, whose passes take that
  // lock.
  lib.Writer.reset();  // its last passes write every accepted line and empty the registry
  std::lock_guard lock(lib.LogsLock);
  lib.Logs.reset();
}

std::shared_ptr<IMirelLog> TMirelLogFile::NewLog(const std::string& Name, const std::string& FilePath,
                                                 bool EnableRecycler) {
  return NewLog(Name, FilePath, EnableRecycler, LocalLogClock());
}

std::shared_ptr<IMirelLog> TMirelLogFile::NewLog(const std::string& Name, const std::string& FilePath,
                                                 bool EnableRecycler,
                                                 std::shared_ptr<const ILogClock> Clock) {
  TLibrary& lib = library();
  // Held across lookup, opening and registration: two callers with one name get one log.
  std::lock_guard lock(lib.LogsLock);
  if (!lib.Logs) throw std::logic_error("TMirelLogFile.NewLog: the library is not initialised");
  // A known name answers the existing log, and this call's path, recycler and clock are ignored.
  // That includes a closed log until a pass has removed it.
  if (const auto it = lib.Logs->find(Name); it != lib.Logs->end()) return it->second;
  auto log = std::make_shared<TMirelLogFile>(TToken{}, Name, FilePath, EnableRecycler, std::move(Clock));
  // Opened before it is registered, so a file that cannot be opened raises to the caller and
  // leaves no entry behind.
  log->CreateFileStream();
  lib.Logs->emplace(Name, log);
  return log;
}

std::shared_ptr<IMirelLog> TMirelLogFile::GetLog(const std::string& Name) {
  TLibrary& lib = library();
  std::lock_guard lock(lib.LogsLock);
  if (!lib.Logs) return nullptr;
  const auto it = lib.Logs->find(Name);
  return it == lib.Logs->end() ? nullptr : it->second;
}

void TMirelLogFile::CloseLog(const std::string& Name) {
  TLibrary& lib = library();
  std::lock_guard lock(lib.LogsLock);
  if (!lib.Logs) return;
  if (const auto it = lib.Logs->find(Name); it != lib.Logs->end()) it->second->Close();
}

void TMirelLogFile::CloseAll() {
  TLibrary& lib = library();
  std::lock_guard lock(lib.LogsLock);
  if (!lib.Logs) return;
  for (auto& entry : *lib.Logs) entry.second->Close();
}

void TMirelLogFile::FlushAll() {
  TLibrary& lib = library();
  // Held during the whole wait, so Finalize cannot destroy the writer under it.
  std::lock_guard life(lib.LifeLock);
  if (lib.Writer) lib.Writer->RunPassNow();
}

void TMirelLogFile::SetOnWriterError(TOnLogEvent Event) {
  TLibrary& lib = library();
  std::lock_guard lock(lib.ReportLock);
  lib.OnWriterError = std::move(Event);
}

void TMirelLogFile::SetMaxPendingLines(std::size_t Count) {
  library().MaxPendingLines.store(Count);
}

void TMirelLogFile::SetMaxAcceptedLines(std::size_t Count) {
  library().MaxAcceptedLines.store(Count);
}

void TMirelLogFile::SetMaxPendingBytes(std::size_t Bytes) {
  library().MaxPendingBytes.store(Bytes);
}

void TMirelLogFile::SetMaxAcceptedBytes(std::size_t Bytes) {
  library().MaxAcceptedBytes.store(Bytes);
}

void TMirelLogFile::SetStderrEcho(bool On, bool SyslogPrefix) {
  // Stored before the switch, so a pass that sees the echo turned on also sees this prefix
  // setting.
  library().EchoSyslogPrefix.store(SyslogPrefix);
  library().EchoToStderr.store(On);
}

void TMirelLogFile::SetEchoSkip(TEchoSkip Skip) {
  library().EchoSkip.store(Skip);
}

void TMirelLogFile::ReopenAll() {
  // Only leaves a mark: the writer thread reopens the file at the log's next pass, so no
  // descriptor changes during a write. A log with the recycler on keeps its file.
  for (const auto& log : GetAllLogs()) log->FReopen.store(true);
}

TMirelLogFile::TLineStats TMirelLogFile::LineStats() {
  TLineStats stats;
  for (const auto& log : GetAllLogs()) {
    const std::uint64_t done = log->FDoneLines.load(std::memory_order_relaxed);
    const std::uint64_t accepted = log->FAcceptedLines.load(std::memory_order_relaxed);
    // The counters are read one after the other without a lock; should done appear ahead, 0 is
    // counted instead of a huge wrapped number.
    stats.Pending += accepted > done ? accepted - done : 0;
    stats.Dropped += log->GetDroppedLines();
    stats.Overflowed += log->FOverflowedLines.load(std::memory_order_relaxed);
  }
  return stats;
}

std::shared_ptr<IMirelLog> TMirelLogFile::SetOnLog(TOnLogEvent Event) {
  auto handler = Event ? std::make_shared<const TOnLogEvent>(std::move(Event)) : nullptr;
  {
    std::lock_guard lock(OnLogLock);
    // Lets AddLine skip building the handler's text, and OnLogLock, while no handler is set.
    HasOnLog.store(handler != nullptr, std::memory_order_release);
    OnLog = std::move(handler);
  }
  return shared_from_this();
}

void TMirelLogFile::Close() {
  // The descriptor stays open for lines already accepted; the destructor closes it when the last
  // holder lets go of the log.
  Closed.store(true);
}

void TMirelLogFile::AddLine(std::string_view Level, const std::string& Msg) {
  if (Closed.load(std::memory_order_relaxed)) return;
  // An empty level marks a raw line, written without time stamp or brackets.
  const bool raw = Level.empty();
  std::string_view time;
  if (!raw) {
    const TStamp& stamp = stampOf(FClock->LocalNow());
    time = std::string_view(stamp.text, stamp.size);
  }
  {
    std::lock_guard lock(CurrentLogLock);
    // Checked again under the lock that IsDrained takes: once that has seen the log closed and
    // empty, no line can slip in and be lost with the log.
    if (Closed.load(std::memory_order_relaxed)) return;
    // A burst faster than the writer empties the list is cut here rather than growing memory without end.
    const std::size_t size = time.size() + Level.size() + Msg.size() + 7;
    const std::size_t maxBytes = library().MaxAcceptedBytes.load(std::memory_order_relaxed);
    // The room left is computed so that it cannot wrap below zero: with a limit of 100 and 70
    // bytes held, 30 remain and a line of 41 is refused. Refused lines are counted and not passed
    // to the handler either.
    if (CurrentLog->Lines() >= library().MaxAcceptedLines.load(std::memory_order_relaxed) ||
        size > maxBytes - std::min(maxBytes, CurrentLog->Bytes())) {
      FOverflowedLines.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    std::string& text = CurrentLog->Room(size);
    if (!raw) {
      text += '[';
      text += time;
      text += "][";
      text += Level;
      text += "] ";
    }
    text += Msg;
    text += "\r\n";
    CurrentLog->LineAdded();
    FAcceptedLines.fetch_add(1, std::memory_order_relaxed);
  }
  // Done after CurrentLogLock is released, so other threads can log while this text is copied and
  // posted.
  if (HasOnLog.load(std::memory_order_acquire)) {
    std::string line;
    line.reserve(time.size() + Level.size() + Msg.size() + 5);
    if (!raw) line.append("[").append(time).append("][").append(Level).append("] ");
    line.append(Msg);
    // The deferred call keeps the log alive and asks for the handler only when it runs: a handler removed
    // meanwhile is not called.
    TMainThreadQueue::Instance().Post(
        [self = shared_from_this(), line = std::move(line)] { self->RunOnLog(line); });
  }
}

void TMirelLogFile::RunOnLog(const std::string& Line) const {
  // The pointer is copied under the lock and called outside it, so the handler may call SetOnLog
  // itself and stays alive even if it is replaced during the call.
  std::shared_ptr<const TOnLogEvent> handler;
  {
    std::lock_guard lock(OnLogLock);
    handler = OnLog;
  }
  if (handler) (*handler)(Line);
}

void TMirelLogFile::SwapLogs() {
  // Loggers are held up only for this exchange, not for the writing. BackLog is empty here,
  // because each FlushLog either writes its lines or moves them to FUnwritten.
  std::lock_guard lock(CurrentLogLock);
  std::swap(CurrentLog, BackLog);
}

void TMirelLogFile::CreateFileStream() {
  // With the recycler on, the file is opened once, emptied at that moment, and kept whatever the
  // day.
  if (RecyclerOn && DestFile >= 0) return;
  const std::chrono::local_days today = std::chrono::floor<std::chrono::days>(FClock->LocalNow());
  if (LastCreatedFileDate == today) return;
  std::string path = trimBlanks(FilePath);
  if (path.empty()) throw EFilerError("(TMirelLogFile.CreateFileStream(): FilePath está vazio");

  int fd = -1;
  if (RecyclerOn) {
    fd = ::open(path.c_str(), kCreateFlags, kCreateMode);
    if (fd < 0) throw EFCreateError("Cannot create file \"" + path + "\". " + systemReason(errno));
  } else {
    path = DatedFileName(path, std::chrono::year_month_day{today});
    namespace fs = std::filesystem;
    if (!fs::exists(path)) {
      const fs::path folder = fs::path(path).parent_path();
      if (!folder.empty() && !fs::is_directory(folder)) {
        // Folders are created for absolute paths only; a relative one would depend on the
        // directory the process was started in.
        if (path.front() != '/') {
          throw EFileNotFoundException(
              "(TMirelLogFile.CreateFileStream())  Arquivo " + path + " não encontrado." +
              " Dica: use um caminho absoluto se quiser que o MirelLog crie o diretório "
              "por você.");
        }
        fs::create_directories(folder);
      }
      fd = ::open(path.c_str(), kCreateFlags, kCreateMode);
      if (fd < 0) throw EFCreateError("Cannot create file \"" + path + "\". " + systemReason(errno));
    } else {
      // A restart on the same day goes on with that day's file.
      fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
      if (fd < 0) throw EFOpenError("Cannot open file \"" + path + "\". " + systemReason(errno));
    }
  }
  // The old file is given up only once the new one is open. If opening raises, the descriptor and
  // the date stay as they were and the next pass tries again.
  if (DestFile >= 0) ::close(DestFile);
  DestFile = fd;
  LastCreatedFileDate = today;
}

void TMirelLogFile::FlushLog(bool LastPass) {
  SwapLogs();
  // Echoed before the file is touched, so lines reach stderr even while the file fails. Lines
  // waiting in FUnwritten were echoed in their own pass and are not repeated.
  if (library().EchoToStderr.load() && FEcho.load(std::memory_order_relaxed))
    BackLog->EchoTo(STDERR_FILENO, library().EchoSyslogPrefix.load(), library().EchoSkip.load());
  // Forgetting the day's file makes the step below open it again, by name.
  if (FReopen.exchange(false) && !RecyclerOn) LastCreatedFileDate = std::chrono::local_days::min();
  std::string error;
  try {
    // At the first pass of a new day: lines logged before midnight go into the new day's file.
    CreateFileStream();
  } catch (const std::exception& e) {
    error = e.what();
  }
  const std::size_t before = FUnwritten.Lines() + BackLog->Lines();
  // Counted on every way out of this pass, drops included.
  struct TDone {
    TMirelLogFile& Log;
    std::size_t Before;
    // Lines that were here and no longer wait are done: 3 waiting and 5 new make 8, and if 2 are
    // left, 6 are added.
    ~TDone() { Log.FDoneLines.fetch_add(Before - Log.FUnwritten.Lines(), std::memory_order_relaxed); }
  } done{*this, before};
  // Older lines go first. If they fail, BackLog is not tried but moved behind them below, so the
  // file keeps the order of logging.
  if (error.empty() && !FUnwritten.Empty()) error = FUnwritten.WriteTo(DestFile);
  if (error.empty()) error = BackLog->WriteTo(DestFile);
  if (!BackLog->Empty()) FUnwritten.TakeFrom(*BackLog);

  if (error.empty()) {
    if (FFailing) {
      reportWriterError("mirel: log \"" + Name + "\" writes its file again; " +
                        std::to_string(FDroppedInStretch) + " lines were dropped meanwhile");
      FFailing = false;
      FDroppedInStretch = 0;
    }
    return;
  }
  // Reported once per stretch of failures, not at every pass.
  if (!FFailing) {
    FFailing = true;
    reportWriterError("mirel: log \"" + Name + "\" cannot write its file: " + error +
                      " (lines are kept and written once it works again)");
  }
  // Keep the newest lines; at the last pass nothing can wait any longer.
  const std::size_t keep = LastPass ? 0 : library().MaxPendingLines.load();
  const std::size_t pending = FUnwritten.Lines();
  const std::size_t overBytes = FUnwritten.LinesOver(library().MaxPendingBytes.load());
  if (pending > keep || overBytes > 0) {
    // Both limits cut from the oldest end, so the larger demand covers the other: 1200 lines with
    // 1000 to keep are 200 over, and if the bytes need 350 gone, 350 are dropped. At the last pass
    // all of them go.
    const std::size_t drop = std::max(pending - std::min(pending, keep), overBytes);
    FUnwritten.DropOldest(drop);
    FDroppedInStretch += drop;
    FDroppedLines.fetch_add(drop, std::memory_order_relaxed);
  }
  if (LastPass) {
    reportWriterError("mirel: log \"" + Name + "\" ends with its file failing; " +
                      std::to_string(FDroppedInStretch) + " lines were dropped");
    FFailing = false;
    FDroppedInStretch = 0;
  }
}

bool TMirelLogFile::IsDrained() {
  // These two are used by the writer thread's passes alone and need no lock; CurrentLog is shared
  // with the logging threads.
  if (!FUnwritten.Empty() || !BackLog->Empty()) return false;
  std::lock_guard lock(CurrentLogLock);
  return Closed.load(std::memory_order_relaxed) && CurrentLog->Empty();
}

TMirelLogFile::TLogList TMirelLogFile::GetAllLogs() {
  TLibrary& lib = library();
  std::lock_guard lock(lib.LogsLock);
  TLogList all;
  if (!lib.Logs) return all;
  all.reserve(lib.Logs->size());
  // Copies the pointers, so a pass writes without holding LogsLock, NewLog and GetLog do not wait
  // for the disk, and a log stays alive while it is being written.
  for (const auto& entry : *lib.Logs) all.push_back(entry.second);
  return all;
}

void TMirelLogFile::RemoveClosedLogs(const TLogList& Snapshot) {
  // Decided before LogsLock is taken: a closed log accepts nothing more, so drained stays drained.
  TLogList drained;
  for (const auto& log : Snapshot)
    if (log->IsDrained()) drained.push_back(log);
  if (drained.empty()) return;
  TLibrary& lib = library();
  std::lock_guard lock(lib.LogsLock);
  if (!lib.Logs) return;
  for (const auto& log : drained) {
    const auto it = lib.Logs->find(log->GetName());
    // The pointer is compared as well as the name, so no log but the one found drained is erased.
    if (it != lib.Logs->end() && it->second == log) lib.Logs->erase(it);
  }
}

void TMirelLogFile::RunPass(bool LastPass) {
  const TLogList snapshot = GetAllLogs();
  // FlushLog reports a failing file instead of raising, so the logs after it still get their turn.
  for (const auto& log : snapshot) log->FlushLog(LastPass);
  RemoveClosedLogs(snapshot);
}

}  // namespace mirel
