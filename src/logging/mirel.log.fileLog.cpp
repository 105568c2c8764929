#include "mirel.log.fileLog.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <map>
#include <thread>

namespace mirel {
namespace {

constexpr std::size_t kChunkBytes = 64 * 1024;

std::string trimBlanks(const std::string& s) {
  std::size_t begin = 0;
  std::size_t end = s.size();
  while (begin < end && static_cast<unsigned char>(s[begin]) <= ' ') ++begin;
  while (end > begin && static_cast<unsigned char>(s[end - 1]) <= ' ') --end;
  return s.substr(begin, end - begin);
}

std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// "[yyyy-mm-dd hh:nn:ss][LEVEL] message". The stamp is made once per second and thread: many lines share it.
std::string formatLine(webapi::TDateTime now, std::string_view level, const std::string& msg) {
  struct TStamp {
    std::int64_t second = INT64_MIN;
    char text[32] = {};
    std::size_t size = 0;
  };
  thread_local TStamp stamp;
  const std::int64_t second = floorDiv(now.Millis(), 1000);
  if (second != stamp.second) {
    const webapi::TDateParts p = now.Parts();
    const int n = std::snprintf(stamp.text, sizeof stamp.text, "%04d-%02d-%02d %02d:%02d:%02d", p.Year,
                                p.Month, p.Day, p.Hour, p.Minute, p.Second);
    stamp.size = n > 0 ? static_cast<std::size_t>(n) : 0;
    stamp.second = second;
  }
  std::string line;
  line.reserve(stamp.size + level.size() + msg.size() + 5);
  line += '[';
  line.append(stamp.text, stamp.size);
  line += "][";
  line += level;
  line += "] ";
  line += msg;
  return line;
}

std::string systemReason(int error) {
  return std::strerror(error);
}

bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Writes the lines, each ended by CR LF, in chunks appended at the end of the file (O_APPEND): another
// process writing to the same file never has its lines overwritten. On failure the lines not written stay in
// the list and the system's reason is returned.
std::string writeLines(int fd, std::vector<std::string>& lines) {
  thread_local std::string chunk;
  std::size_t written = 0;
  while (written < lines.size()) {
    chunk.clear();
    std::size_t next = written;
    while (next < lines.size() && (chunk.empty() || chunk.size() + lines[next].size() + 2 <= kChunkBytes)) {
      chunk += lines[next];
      chunk += "\r\n";
      ++next;
    }
    if (!writeAll(fd, chunk)) {
      const std::string reason = systemReason(errno);
      lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(written));
      return reason;
    }
    written = next;
  }
  if (chunk.capacity() > 4 * kChunkBytes) std::string().swap(chunk);  // after a huge line
  lines.clear();
  return {};
}

}  // namespace

// Runs a pass every PassInterval, counted from the end of one pass to the start of the next; a stop request
// ends the wait at once. Then a pass, CloseAll and a last pass: every accepted line is written.
class TMirelLogFile::TWriterThread {
 public:
  explicit TWriterThread(std::chrono::milliseconds PassInterval)
      : FInterval(PassInterval), FThread([this] { Execute(); }) {}
  ~TWriterThread() {
    Terminate();
    FThread.join();
  }
  TWriterThread(const TWriterThread&) = delete;
  TWriterThread& operator=(const TWriterThread&) = delete;

  void Terminate() {
    {
      std::lock_guard lock(FLock);
      StopSignal = true;
    }
    FSignal.notify_all();
  }

  void RunPassNow() {
    std::unique_lock lock(FLock);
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
      const std::uint64_t serving = FPassesAsked;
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
    FEnded = true;
    FSignal.notify_all();
  }

  const std::chrono::milliseconds FInterval;
  std::mutex FLock;
  std::condition_variable FSignal;
  bool StopSignal = false;
  bool FEnded = false;
  std::uint64_t FPassesAsked = 0;
  std::uint64_t FPassesServed = 0;
  std::thread FThread;  // last: it starts running once everything above exists
};

// The registry and the writer, shared by every log of the process.
struct TLibrary {
  std::mutex LifeLock;  // Initialize, Finalize and FlushAll: the lifetime of Writer
  std::recursive_mutex LogsLock;
  std::unique_ptr<std::map<std::string, std::shared_ptr<TMirelLogFile>>> Logs;  // none before Initialize
  std::mutex ReportLock;
  TOnLogEvent OnWriterError;
  std::atomic<std::size_t> MaxPendingLines{TMirelLogFile::kMaxPendingLines};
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
  std::lock_guard lock(lib.ReportLock);
  if (lib.OnWriterError) {
    lib.OnWriterError(text);
  } else {
    std::fprintf(stderr, "%s\n", text.c_str());
    std::fflush(stderr);
  }
}

}  // namespace

std::string DatedFileName(const std::string& Path, webapi::TDateTime Day) {
  const std::size_t slash = Path.rfind('/');
  const std::string folder = slash == std::string::npos ? std::string() : Path.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? Path : Path.substr(slash + 1);
  const std::size_t dot = name.rfind('.');
  const std::string ext = dot == std::string::npos ? std::string() : name.substr(dot);
  std::string stem;
  if (ext.empty()) {
    stem = name;
  } else {
    for (std::size_t pos = 0; pos < name.size();) {
      const std::size_t hit = name.find(ext, pos);
      stem.append(name, pos, hit == std::string::npos ? std::string::npos : hit - pos);
      pos = hit == std::string::npos ? name.size() : hit + ext.size();
    }
  }
  const webapi::TDateParts p = Day.Parts();
  char date[32];
  std::snprintf(date, sizeof date, "%02d%02d%04d", p.Day, p.Month, p.Year);
  return folder + stem + "_" + date + ext;
}

void TSpinLock::lock() noexcept {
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
                             bool EnableRecycler, std::shared_ptr<const webapi::TClock> Clock)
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
  lib.Writer.reset();  // its last passes write every accepted line and empty the registry
  std::lock_guard lock(lib.LogsLock);
  lib.Logs.reset();
}

std::shared_ptr<IMirelLog> TMirelLogFile::NewLog(const std::string& Name, const std::string& FilePath,
                                                 bool EnableRecycler) {
  return NewLog(Name, FilePath, EnableRecycler, webapi::SystemClock());
}

std::shared_ptr<IMirelLog> TMirelLogFile::NewLog(const std::string& Name, const std::string& FilePath,
                                                 bool EnableRecycler,
                                                 std::shared_ptr<const webapi::TClock> Clock) {
  TLibrary& lib = library();
  // Held across lookup, opening and registration: two callers with one name get one log.
  std::lock_guard lock(lib.LogsLock);
  if (!lib.Logs) throw std::logic_error("TMirelLogFile.NewLog: the library is not initialised");
  if (const auto it = lib.Logs->find(Name); it != lib.Logs->end()) return it->second;
  auto log = std::make_shared<TMirelLogFile>(TToken{}, Name, FilePath, EnableRecycler, std::move(Clock));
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

std::shared_ptr<IMirelLog> TMirelLogFile::SetOnLog(TOnLogEvent Event) {
  auto handler = Event ? std::make_shared<const TOnLogEvent>(std::move(Event)) : nullptr;
  {
    std::lock_guard lock(OnLogLock);
    HasOnLog.store(handler != nullptr, std::memory_order_release);
    OnLog = std::move(handler);
  }
  return shared_from_this();
}

void TMirelLogFile::Close() {
  Closed.store(true);
}

void TMirelLogFile::AddLine(std::string_view Level, const std::string& Msg) {
  if (Closed.load(std::memory_order_relaxed)) return;
  std::string line = formatLine(FClock->Now(), Level, Msg);
  const bool notify = HasOnLog.load(std::memory_order_acquire);
  std::string copy = notify ? line : std::string();
  {
    std::lock_guard lock(CurrentLogLock);
    if (Closed.load(std::memory_order_relaxed)) return;
    CurrentLog->push_back(std::move(line));
  }
  if (notify) {
    // The deferred call keeps the log alive and asks for the handler only when it runs: a handler removed
    // meanwhile is not called.
    TMainThreadQueue::Instance().Post(
        [self = shared_from_this(), line = std::move(copy)] { self->RunOnLog(line); });
  }
}

void TMirelLogFile::RunOnLog(const std::string& Line) const {
  std::shared_ptr<const TOnLogEvent> handler;
  {
    std::lock_guard lock(OnLogLock);
    handler = OnLog;
  }
  if (handler) (*handler)(Line);
}

void TMirelLogFile::SwapLogs() {
  std::lock_guard lock(CurrentLogLock);
  std::swap(CurrentLog, BackLog);
}

void TMirelLogFile::CreateFileStream() {
  if (RecyclerOn && DestFile >= 0) return;
  const webapi::TDateTime today = FClock->Now().StartOfDay();
  if (LastCreatedFileDate == today) return;
  std::string path = trimBlanks(FilePath);
  if (path.empty()) throw EFilerError("(TMirelLogFile.CreateFileStream(): FilePath está vazio");

  int fd = -1;
  if (RecyclerOn) {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) throw EFCreateError("Cannot create file \"" + path + "\". " + systemReason(errno));
  } else {
    path = DatedFileName(path, today);
    namespace fs = std::filesystem;
    if (!fs::exists(path)) {
      const fs::path folder = fs::path(path).parent_path();
      if (!folder.empty() && !fs::is_directory(folder)) {
        if (path.front() != '/') {
          throw EFileNotFoundException(
              "(TMirelLogFile.CreateFileStream())  Arquivo " + path + " não encontrado." +
              " Dica: use um caminho absoluto se quiser que o MirelLog crie o diretório "
              "por você.");
        }
        fs::create_directories(folder);
      }
      fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
      if (fd < 0) throw EFCreateError("Cannot create file \"" + path + "\". " + systemReason(errno));
    } else {
      // A restart on the same day goes on with that day's file.
      fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
      if (fd < 0) throw EFOpenError("Cannot open file \"" + path + "\". " + systemReason(errno));
    }
  }
  if (DestFile >= 0) ::close(DestFile);
  DestFile = fd;
  LastCreatedFileDate = today;
}

void TMirelLogFile::FlushLog(bool LastPass) {
  SwapLogs();
  std::string error;
  try {
    // At the first pass of a new day: lines logged before midnight go into the new day's file.
    CreateFileStream();
  } catch (const std::exception& e) {
    error = e.what();
  }
  if (error.empty() && !FUnwritten.empty()) error = writeLines(DestFile, FUnwritten);
  if (error.empty()) error = writeLines(DestFile, *BackLog);
  if (!BackLog->empty()) {
    FUnwritten.insert(FUnwritten.end(), std::make_move_iterator(BackLog->begin()),
                      std::make_move_iterator(BackLog->end()));
    BackLog->clear();
  }

  if (error.empty()) {
    if (FFailing) {
      reportWriterError("mirel: log \"" + Name + "\" writes its file again; " +
                        std::to_string(FDroppedInStretch) + " lines were dropped meanwhile");
      FFailing = false;
      FDroppedInStretch = 0;
    }
    return;
  }
  if (!FFailing) {
    FFailing = true;
    reportWriterError("mirel: log \"" + Name + "\" cannot write its file: " + error +
                      " (lines are kept and written once it works again)");
  }
  // Keep the newest lines; at the last pass nothing can wait any longer.
  const std::size_t keep = LastPass ? 0 : library().MaxPendingLines.load();
  if (FUnwritten.size() > keep) {
    const std::size_t drop = FUnwritten.size() - keep;
    FUnwritten.erase(FUnwritten.begin(), FUnwritten.begin() + static_cast<std::ptrdiff_t>(drop));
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
  if (!FUnwritten.empty() || !BackLog->empty()) return false;
  std::lock_guard lock(CurrentLogLock);
  return Closed.load(std::memory_order_relaxed) && CurrentLog->empty();
}

TMirelLogFile::TLogList TMirelLogFile::GetAllLogs() {
  TLibrary& lib = library();
  std::lock_guard lock(lib.LogsLock);
  TLogList all;
  if (!lib.Logs) return all;
  all.reserve(lib.Logs->size());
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
    if (it != lib.Logs->end() && it->second == log) lib.Logs->erase(it);
  }
}

void TMirelLogFile::RunPass(bool LastPass) {
  const TLogList snapshot = GetAllLogs();
  for (const auto& log : snapshot) log->FlushLog(LastPass);
  RemoveClosedLogs(snapshot);
}

}  // namespace mirel
