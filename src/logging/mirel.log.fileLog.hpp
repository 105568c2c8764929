#pragma once
// File-backed named logs. Logging threads only format a line and append it to a memory list; one background
// writer moves the lists into daily files every two seconds, and writes everything left at Finalize.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "mirel.log.hpp"

namespace mirel {

struct TLibrary;

// A blank file path.
class EFilerError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A relative path whose folder does not exist (only absolute folders are created).
class EFileNotFoundException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The file system refused to create a new log file, or to open an existing one.
class EFCreateError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
class EFOpenError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Local wall-clock time at millisecond resolution, as lines are stamped and days' files are picked.
using TLogTime = std::chrono::local_time<std::chrono::milliseconds>;

// What stamps the lines and picks the day's file: the library's own, so that it stands without any
// application; tests move it by hand.
class ILogClock {
 public:
  virtual ~ILogClock() = default;
  virtual TLogTime LocalNow() const = 0;
};

// The process's local time (localtime_r, once per second and thread).
std::shared_ptr<const ILogClock> LocalLogClock();

// The day's file of a log: the folder, the file name with every occurrence of its extension removed, "_", the
// day as ddmmyyyy, and the extension. log/access.txt on 5 March 2024 is log/access_05032024.txt.
std::string DatedFileName(const std::string& Path, std::chrono::year_month_day Day);

// A busy-wait lock, held only for one list append or one swap of two pointers. Not re-entrant.
class TSpinLock {
 public:
  void lock() noexcept;
  void unlock() noexcept { FFlag.clear(std::memory_order_release); }

 private:
  std::atomic_flag FFlag;
};

class TMirelLogFile final : public IMirelLog, public std::enable_shared_from_this<TMirelLogFile> {
 public:
  static constexpr std::chrono::milliseconds kPassInterval{2000};
  static constexpr std::size_t kMaxPendingLines = 100'000;
  static constexpr std::size_t kMaxAcceptedLines = 250'000;
  // The same bounds in bytes: a few long lines must not hold what many short ones may.
  static constexpr std::size_t kMaxPendingBytes = std::size_t{32} << 20;
  static constexpr std::size_t kMaxAcceptedBytes = std::size_t{64} << 20;

  // Starts the library and its writer; does nothing when it runs already.
  static void Initialize();
  // The same with another pause between the writer's passes.
  static void Initialize(std::chrono::milliseconds PassInterval);
  // Closes every log, writes every accepted line, stops the writer and empties the registry. Initialize may
  // run again afterwards.
  static void Finalize();
  // The log registered under Name (case matters), or a new one writing to FilePath, whose file is opened at
  // once: daily files Path_ddmmyyyy.ext, or with the recycler one fixed file, emptied now. Throws
  // EFilerError, EFileNotFoundException, EFCreateError or EFOpenError when the file cannot be opened; nothing
  // is registered.
  static std::shared_ptr<IMirelLog> NewLog(const std::string& Name, const std::string& FilePath,
                                           bool EnableRecycler);
  // The same with the clock that stamps lines and picks the day's file.
  static std::shared_ptr<IMirelLog> NewLog(const std::string& Name, const std::string& FilePath,
                                           bool EnableRecycler, std::shared_ptr<const ILogClock> Clock);
  // The registered log of that name, or none.
  static std::shared_ptr<IMirelLog> GetLog(const std::string& Name);
  // Closes a log; it leaves the registry once the writer has written its lines. Unknown names are ignored.
  static void CloseLog(const std::string& Name);
  static void CloseAll();
  // Has the writer run a pass now and waits until it has ended. Does nothing when the library is not running.
  static void FlushAll();
  // Where the writer reports a log whose file cannot be written: standard error unless set (empty restores
  // it).
  static void SetOnWriterError(TOnLogEvent Event);
  // How many lines a failing log keeps for a later pass; older ones beyond it are dropped and counted.
  static void SetMaxPendingLines(std::size_t Count);
  // How many lines a log accepts between two passes; newer ones beyond it are refused and counted. The
  // default is far above what the service logs in a pass (one line a request) and bounds a runaway's memory.
  static void SetMaxAcceptedLines(std::size_t Count);
  // The same bounds in bytes of the lines as written.
  static void SetMaxPendingBytes(std::size_t Bytes);
  static void SetMaxAcceptedBytes(std::size_t Bytes);
  // Copies every line, as the writer takes it, to standard error too (a service manager's log), ended by LF
  // alone; with SyslogPrefix each starts with the level's priority ("<3>" for ERROR ... "<6>" for INFO) as
  // the systemd journal reads it. The files are written as before. Off unless set.
  static void SetStderrEcho(bool On, bool SyslogPrefix);
  // Lines, as written ("[time][LEVEL] message", no line end), that the copy to standard error leaves out
  // (the files keep them): a busy log would otherwise crowd a service manager's log past its rate limit.
  // Null: none is left out.
  using TEchoSkip = bool (*)(std::string_view Line);
  static void SetEchoSkip(TEchoSkip Skip);
  // Has each log with daily files open its file again at the writer's next pass (after an outside rotation
  // moved it away). A log with the recycler keeps its file.
  static void ReopenAll();

  struct TLineStats {
    std::uint64_t Pending = 0;     // accepted, not yet written (nor dropped)
    std::uint64_t Dropped = 0;     // lost because a file could not be written
    std::uint64_t Overflowed = 0;  // refused because more came between two passes than a log accepts
  };
  // Totals over the registered logs, for monitoring; cheap and lock-free but for the registry lock.
  static TLineStats LineStats();

  struct TToken {  // logs are made only through NewLog
    explicit TToken() = default;
  };
  TMirelLogFile(TToken, const std::string& Name, const std::string& FilePath, bool EnableRecycler,
                std::shared_ptr<const ILogClock> Clock);
  ~TMirelLogFile() override;
  TMirelLogFile(const TMirelLogFile&) = delete;
  TMirelLogFile& operator=(const TMirelLogFile&) = delete;

  std::string GetName() const override { return Name; }
  std::string GetLogPath() const override { return FilePath; }
  std::shared_ptr<IMirelLog> SetOnLog(TOnLogEvent Event) override;
  void Close() override;
  void Info(const std::string& Msg) override { AddLine("INFO", Msg); }
  void Notice(const std::string& Msg) override { AddLine("NOTICE", Msg); }
  void Warning(const std::string& Msg) override { AddLine("WARNING", Msg); }
  void Error(const std::string& Msg) override { AddLine("ERROR", Msg); }
  void Raw(const std::string& Line) override { AddLine({}, Line); }
  // Whether this log's lines are copied to standard error when SetStderrEcho is on (the default); off for a
  // log that only repeats another one in another form.
  void SetEcho(bool On) { FEcho.store(On, std::memory_order_relaxed); }

  // Lines this log lost because its file could not be written.
  std::uint64_t GetDroppedLines() const { return FDroppedLines.load(std::memory_order_relaxed); }

 private:
  class TWriterThread;
  friend struct TLibrary;
  using TLogList = std::vector<std::shared_ptr<TMirelLogFile>>;
  // Lines as they go to the file, each ended by CR LF, in blocks of text that are reused from pass to pass:
  // one append per line, no allocation and no copying of earlier lines once a pass's worth of blocks exists.
  class TLineBuffer {
   public:
    // The block that receives the next line of Size bytes; the caller appends it and calls LineAdded.
    std::string& Room(std::size_t Size);
    void LineAdded();
    bool Empty() const { return FLines == 0; }
    std::size_t Lines() const { return FLines; }
    std::size_t Bytes() const { return FBytes; }
    // How many of the oldest lines must go so that at most MaxBytes are left.
    std::size_t LinesOver(std::size_t MaxBytes) const;
    // Writes everything at the end of the file; on failure keeps what was not written, from the first byte
    // not written, and returns the system's reason.
    std::string WriteTo(int Fd);
    // Moves the lines of From behind the lines of this buffer.
    void TakeFrom(TLineBuffer& From);
    // Drops the oldest Count lines.
    void DropOldest(std::size_t Count);
    // Writes every line to Fd ended by LF alone, each after its priority prefix when asked; best effort.
    void EchoTo(int Fd, bool SyslogPrefix, TEchoSkip Skip) const;
    // Empties the buffer, keeping as many blocks for reuse as were used since the last Clear.
    void Clear();

   private:
    struct TBlock {
      std::string Text;
      std::vector<std::uint32_t> Ends;  // where each line of Text ends
    };
    void Recycle(std::size_t Count);  // the first Count blocks, emptied, go behind the spare ones
    std::vector<TBlock> FBlocks;      // [0, FUsed) hold lines, the rest are empty spares
    std::size_t FUsed = 0;
    std::size_t FLines = 0;
    std::size_t FBytes = 0;
  };

  // An empty Level: the message alone, with no stamp either (Raw).
  void AddLine(std::string_view Level, const std::string& Msg);
  void RunOnLog(const std::string& Line) const;
  void SwapLogs();
  void CreateFileStream();
  void FlushLog(bool LastPass);
  bool IsDrained();
  static TLogList GetAllLogs();
  static void RemoveClosedLogs(const TLogList& Snapshot);
  static void RunPass(bool LastPass);

  TSpinLock CurrentLogLock;
  TLineBuffer Log1;
  TLineBuffer Log2;
  TLineBuffer* CurrentLog = &Log1;
  TLineBuffer* BackLog = &Log2;
  mutable std::mutex OnLogLock;
  std::shared_ptr<const TOnLogEvent> OnLog;
  std::atomic<bool> HasOnLog{false};
  const std::string Name;
  const std::string FilePath;
  // Checked again under CurrentLogLock before an append, so that once the writer has seen a closed log with
  // empty lists, no line can slip in behind it.
  std::atomic<bool> Closed{false};
  std::atomic<bool> FReopen{false};  // asked by ReopenAll, done by the writer
  std::atomic<bool> FEcho{true};
  int DestFile = -1;
  std::chrono::local_days LastCreatedFileDate = std::chrono::local_days::min();
  const bool RecyclerOn;
  const std::shared_ptr<const ILogClock> FClock;

  // The writer's alone: lines kept from failed writes, and the state of the current failing stretch.
  TLineBuffer FUnwritten;
  bool FFailing = false;
  std::uint64_t FDroppedInStretch = 0;
  std::atomic<std::uint64_t> FDroppedLines{0};
  // Lines accepted, and lines the writer is done with (written or dropped): their difference is pending.
  std::atomic<std::uint64_t> FAcceptedLines{0};
  std::atomic<std::uint64_t> FDoneLines{0};
  std::atomic<std::uint64_t> FOverflowedLines{0};
};

}  // namespace mirel
