/*
 * Drives the mirel file logger against real files in a folder made for each test: lines get their
 * stamp from a hand-set clock, wait in memory, and reach the disk when the writer makes a pass.
 * The writer is started with an hour between passes, so tests bring a pass about with FlushAll or
 * Finalize and then compare files byte for byte. The registry of logs, the limits, the echo
 * settings and the error callback are static on TMirelLogFile, and the queue for deferred handlers
 * is shared as well, so each test has to leave them as it found them.
 */
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "mirel.log.fileLog.hpp"
#include "support/files.hpp"
#include "support/manual_clock.hpp"

namespace mirel {
namespace {

namespace fs = std::filesystem;
using webapi::TDateTime;

using webapi::test::readFile;
using webapi::test::TManualClock;

// Splits on CR LF alone, so a bare LF stays inside its line. Text after the last CR LF is kept
// with a mark that makes comparisons fail: "a\r\nb" gives "a" and "b<no CR LF>". Empty text gives
// no lines, and a closing CR LF adds no empty one.
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t end = text.find("\r\n", pos);
    if (end == std::string::npos) {
      lines.push_back(text.substr(pos) + "<no CR LF>");
      break;
    }
    lines.push_back(text.substr(pos, end - pos));
    pos = end + 2;
  }
  return lines;
}

// The date is day, month, year, zero-padded. Two rows show that the extension's text is taken out
// wherever it occurs in the name, not just at the end: "a.txtb.txt" becomes "ab" plus the date. A
// dot in a folder's name, as in "app.d", does not count as an extension.
TEST(DatedFileName, PutsTheDayBeforeTheExtension) {
  using namespace std::chrono;
  // The variable named day is already in scope within its own initializer and hides the chrono
  // type, hence the full std::chrono::day here and in the last check.
  const year_month_day day{year{2024}, month{3}, std::chrono::day{5}};
  const struct {
    const char* path;
    const char* dated;
  } cases[] = {
      {"log/access.txt", "log/access_05032024.txt"},
      {"/var/log/torvane/access.txt", "/var/log/torvane/access_05032024.txt"},
      {"a.txt.txt", "a_05032024.txt"},
      {"a.txtb.txt", "ab_05032024.txt"},
      {"/srv/app.d/access", "/srv/app.d/access_05032024"},
      {"access.log", "access_05032024.log"},
  };
  for (const auto& c : cases) EXPECT_EQ(DatedFileName(c.path, day), c.dated) << c.path;
  EXPECT_EQ(DatedFileName("x.txt", year_month_day{year{2031}, month{12}, std::chrono::day{31}}),
            "x_31122031.txt");
}

class FileLog : public ::testing::Test {
 protected:
  // The process id and the test's name keep runs side by side out of each other's folders.
  // Removing the folder first clears what a killed run with the same id may have left.
  void SetUp() override {
    FDir = fs::temp_directory_path() / ("mirel-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(FDir);
    fs::create_directories(FDir);
    // Set before Initialize, so that no report of the writer can be missed. The lock lets the
    // callback run on a different thread from the test that reads the reports.
    TMirelLogFile::SetOnWriterError([this](const std::string& text) {
      std::lock_guard lock(FReportsLock);
      FReports.push_back(text);
    });
    // Passes only when a test asks for one (FlushAll), or at Finalize.
    TMirelLogFile::Initialize(std::chrono::hours(1));
  }
  // Finalize goes first because it may still report, as it does for a log whose kept lines are
  // given up. After it the callback is cleared, since it holds a pointer to this fixture, which is
  // about to be destroyed.
  void TearDown() override {
    TMirelLogFile::Finalize();
    TMirelLogFile::SetOnWriterError(nullptr);
    // The limits are static, so a bound of 3 set by one test would otherwise cut lines in the
    // next.
    TMirelLogFile::SetMaxPendingLines(TMirelLogFile::kMaxPendingLines);
    TMirelLogFile::SetMaxAcceptedLines(TMirelLogFile::kMaxAcceptedLines);
    TMirelLogFile::SetMaxPendingBytes(TMirelLogFile::kMaxPendingBytes);
    TMirelLogFile::SetMaxAcceptedBytes(TMirelLogFile::kMaxAcceptedBytes);
    // Calls still queued would otherwise run in a later test that pumps the queue, and spoil its
    // counts.
    TMainThreadQueue::Instance().RunPending();
    fs::remove_all(FDir);
  }

  // Hands every log the fixture's clock, so that stamps and file dates follow FClock. A name that
  // is already registered gives back the existing log and ignores the other arguments.
  std::shared_ptr<IMirelLog> newLog(const std::string& name, const std::string& path, bool recycler = false) {
    return TMirelLogFile::NewLog(name, path, recycler, FClock);
  }
  std::string path(const std::string& relative) const { return (FDir / relative).string(); }
  // Returns a copy made under the lock, so a test can index it while further reports arrive.
  std::vector<std::string> reports() {
    std::lock_guard lock(FReportsLock);
    return FReports;
  }

  fs::path FDir;
  // The 500 milliseconds never show: stamps are cut to whole seconds, giving 14:07:09 in the
  // expected lines.
  std::shared_ptr<TManualClock> FClock =
      std::make_shared<TManualClock>(TDateTime::FromParts(2024, 3, 5, 14, 7, 9, 500));
  std::mutex FReportsLock;
  std::vector<std::string> FReports;
};

TEST_F(FileLog, WritesLevelledLinesToTheDaysFileInANewAbsoluteFolder) {
  const std::string given = path("new/deeper/access.txt");
  auto log = newLog("access", given);
  EXPECT_EQ(log->GetName(), "access");
  // The log keeps the path as it was given, without the date that the real file's name carries.
  EXPECT_EQ(log->GetLogPath(), given);
  const fs::path file = FDir / "new/deeper/access_05032024.txt";
  ASSERT_TRUE(fs::exists(file));  // at once, before any line
  // Kept from other users: the lines name clients and what they asked for.
  EXPECT_EQ(fs::status(file).permissions() & (fs::perms::others_all | fs::perms::group_write),
            fs::perms::none);

  log->Info("GET /api/v1 200");
  log->Notice("Configurando o endpoint HTTP");
  // A line feed inside a message is written as it is; CR LF marks just the end of the logged line.
  log->Warning("two\nlines");
  log->Error("ação");
  EXPECT_EQ(readFile(file), "");  // nothing before the writer's pass
  TMirelLogFile::FlushAll();
  // The accented letters are spelled out as UTF-8 bytes (C3 A7 and C3 A3), which shows that the
  // text reaches the file unconverted.
  EXPECT_EQ(readFile(file),
            "[2024-03-05 14:07:09][INFO] GET /api/v1 200\r\n"
            "[2024-03-05 14:07:09][NOTICE] Configurando o endpoint HTTP\r\n"
            "[2024-03-05 14:07:09][WARNING] two\nlines\r\n"
            "[2024-03-05 14:07:09][ERROR] a\xC3\xA7\xC3\xA3o\r\n");
}

TEST_F(FileLog, PathsThatCannotBeOpenedFailAndRegisterNothing) {
  // A folder under the dated name makes opening that name for writing fail with "Is a directory".
  fs::create_directory(FDir / "taken_05032024.txt");
  // A link planted in a log file's place is refused, whether it names a file or nothing yet.
  std::ofstream(path("victim"), std::ios::binary) << "precious";
  fs::create_symlink(path("victim"), path("linked_05032024.txt"));
  fs::create_symlink(path("nothing-yet"), path("dangling_05032024.txt"));
  fs::create_symlink(path("victim"), path("recycled.txt"));
  // A relative path, so the logger must not create its folder. The process id makes it unlikely
  // that the working directory already has one of that name.
  const std::string relative = "no-such-folder-" + std::to_string(::getpid()) + "/a.txt.txt";
  const struct {
    std::string path;
    bool recycler;
    std::string message;
    // True compares the whole message; false looks for a part, leaving out the words around the
    // path and the system's text.
    bool exact;
  } cases[] = {
      {"", false, "(TMirelLogFile.CreateFileStream(): FilePath está vazio", true},
      {"  \t ", true, "(TMirelLogFile.CreateFileStream(): FilePath está vazio", true},
      {relative, false,
       "(TMirelLogFile.CreateFileStream())  Arquivo no-such-folder-" + std::to_string(::getpid()) +
           "/a_05032024.txt não encontrado. Dica: use um caminho absoluto se quiser que o MirelLog crie o "
           "diretório por você.",
       true},
      {path("taken.txt"), false, "taken_05032024.txt\". Is a directory", false},
      // The recycler creates no folder.
      {path("missing/r.txt"), true, "missing/r.txt\". No such file", false},
      {path("linked.txt"), false, "linked_05032024.txt\". Too many levels of symbolic links", false},
      {path("dangling.txt"), false, "dangling_05032024.txt\". Too many levels of symbolic links", false},
      {path("recycled.txt"), true, "recycled.txt\". Too many levels of symbolic links", false},
  };
  for (const auto& c : cases) {
    try {
      // All rows use one name on purpose: had a failed attempt left "broken" registered, the next
      // call would return that log instead of throwing.
      newLog("broken", c.path, c.recycler);
      ADD_FAILURE() << "no error for '" << c.path << "'";
    } catch (const std::runtime_error& e) {
      if (c.exact) {
        EXPECT_EQ(e.what(), c.message);
      } else {
        EXPECT_THAT(e.what(), ::testing::HasSubstr(c.message));
      }
    }
    EXPECT_EQ(TMirelLogFile::GetLog("broken"), nullptr) << c.path;
  }
  // The loop catches the common base class; these two pin the precise types, one for an empty path
  // and one for a missing relative folder.
  EXPECT_THROW(newLog("broken", ""), EFilerError);
  EXPECT_THROW(newLog("broken", relative), EFileNotFoundException);
  EXPECT_FALSE(fs::exists(relative.substr(0, relative.find('/'))));
  // The recycler empties the file it opens, so following the link would have wiped this text.
  EXPECT_EQ(readFile(path("victim")), "precious");
  EXPECT_FALSE(fs::exists(path("nothing-yet")));
}

TEST_F(FileLog, SameDayRestartAppendsAndTheRecyclerEmptiesItsFile) {
  std::ofstream(path("access_05032024.txt"), std::ios::binary) << "earlier\r\n";
  std::ofstream(path("recycled.txt"), std::ios::binary) << "old run\r\n";
  // The returned pointer is dropped at once. The line still arrives, because the registry holds
  // the log until it is closed and written.
  newLog("daily", path("access.txt"))->Info("one");
  auto recycled = newLog("recycled", path("recycled.txt"), true);
  EXPECT_EQ(readFile(path("recycled.txt")), "");  // emptied when the log is made
  recycled->Info("new run");
  // Finalize followed by Initialize stands in for a restart of the process: the registry is
  // emptied, so the next NewLog for "daily" opens the file afresh and must append to it.
  TMirelLogFile::Finalize();
  TMirelLogFile::Initialize(std::chrono::hours(1));
  newLog("daily", path("access.txt"))->Info("two");
  TMirelLogFile::FlushAll();
  EXPECT_EQ(readFile(path("access_05032024.txt")),
            "earlier\r\n[2024-03-05 14:07:09][INFO] one\r\n[2024-03-05 14:07:09][INFO] two\r\n");
  EXPECT_EQ(readFile(path("recycled.txt")), "[2024-03-05 14:07:09][INFO] new run\r\n");
}

TEST_F(FileLog, ReopenAllFollowsARotationAndTheRecycledFileStays) {
  auto log = newLog("daily", path("access.txt"));
  auto recycled = newLog("recycled", path("recycled.txt"), true);
  log->Info("before");
  recycled->Info("one");
  TMirelLogFile::FlushAll();
  // Renaming does not disturb a file that is already open, so the line logged next still goes to
  // the renamed file until ReopenAll is called.
  fs::rename(path("access_05032024.txt"), path("access_05032024.txt.1"));
  log->Info("moved, not told");
  TMirelLogFile::FlushAll();
  // Opens the dated path again, which makes a new file there. Reopening the recycled log the same
  // way would empty it and lose "one", so it must be left alone.
  TMirelLogFile::ReopenAll();
  log->Info("after reopen");
  recycled->Info("two");
  TMirelLogFile::FlushAll();
  EXPECT_EQ(readFile(path("access_05032024.txt.1")),
            "[2024-03-05 14:07:09][INFO] before\r\n[2024-03-05 14:07:09][INFO] moved, not told\r\n");
  EXPECT_EQ(readFile(path("access_05032024.txt")), "[2024-03-05 14:07:09][INFO] after reopen\r\n");
  EXPECT_EQ(readFile(path("recycled.txt")),
            "[2024-03-05 14:07:09][INFO] one\r\n[2024-03-05 14:07:09][INFO] two\r\n");
}

TEST_F(FileLog, StderrEchoCopiesEachLineOnceAndLeavesTheFileAsItWas) {
  // Standard error is a file for the length of the test.
  const std::string err = path("stderr.txt");
  // Keeps a second descriptor to the real standard error, the one way back once dup2 has replaced
  // it.
  const int saved = ::dup(STDERR_FILENO);
  const int fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  ::dup2(fd, STDERR_FILENO);
  ::close(fd);
  // A destructor does the restoring, so it also happens when a failed ASSERT leaves the test
  // early. The echo is turned off before standard error is put back, which keeps later lines from
  // reaching the real one.
  struct TRestore {
    int saved;
    ~TRestore() {
      TMirelLogFile::SetStderrEcho(false, false);
      TMirelLogFile::SetEchoSkip(nullptr);
      ::dup2(saved, STDERR_FILENO);
      ::close(saved);
    }
  } restore{saved};
  auto log = newLog("access", path("access.txt"));
  // A log that repeats the other in another form stays out of the echo; its lines carry no stamp.
  auto records = newLog("records", path("records.txt"));
  // SetEcho is called on the concrete class, so the interface pointer that newLog returns has to
  // be cast first.
  const auto recordsFile = std::dynamic_pointer_cast<TMirelLogFile>(records);
  ASSERT_NE(recordsFile, nullptr);
  recordsFile->SetEcho(false);
  // The first flag turns the echo on, the second puts a syslog priority before each line: <3> for
  // errors, <4> for warnings, <5> for notices, and <6> for info and raw lines.
  TMirelLogFile::SetStderrEcho(true, true);
  records->Raw(R"({"status":200})");
  log->Raw("as given");
  log->Info("i");
  log->Notice("n");
  log->Warning("w");
  log->Error("e [x][ERROR]");
  // Writes out the first batch before the settings change, so that every line falls under exactly
  // one setting. The same holds for the two passes that follow.
  TMirelLogFile::FlushAll();
  TMirelLogFile::SetStderrEcho(true, false);
  // Lines the skip picks stay in the file alone; it sees each line whole, stamp and level included.
  TMirelLogFile::SetEchoSkip([](std::string_view line) { return line.ends_with("][NOTICE] quiet"); });
  log->Notice("quiet");
  log->Info("plain");
  TMirelLogFile::FlushAll();
  TMirelLogFile::SetStderrEcho(false, false);
  log->Info("file only");
  TMirelLogFile::FlushAll();
  const std::string stamp = "[2024-03-05 14:07:09]";
  // The echo ends its lines with a bare line feed, unlike the file. Neither the record, nor
  // "quiet", nor "file only" may appear here.
  EXPECT_EQ(readFile(err), "<6>as given\n<6>" + stamp + "[INFO] i\n<5>" + stamp + "[NOTICE] n\n<4>" + stamp +
                               "[WARNING] w\n<3>" + stamp + "[ERROR] e [x][ERROR]\n" + stamp +
                               "[INFO] plain\n");
  EXPECT_EQ(readFile(path("access_05032024.txt")),
            "as given\r\n" + stamp + "[INFO] i\r\n" + stamp + "[NOTICE] n\r\n" + stamp + "[WARNING] w\r\n" +
                stamp + "[ERROR] e [x][ERROR]\r\n" + stamp + "[NOTICE] quiet\r\n" + stamp +
                "[INFO] plain\r\n" + stamp + "[INFO] file only\r\n");
  EXPECT_EQ(readFile(path("records_05032024.txt")), "{\"status\":200}\r\n");
}

// The pass picks the day's file by the clock as it stands when it writes, while a line keeps the
// stamp of the moment it was logged. One pass at 00:00:01 therefore puts both lines into the file
// of the 6th.
TEST_F(FileLog, LinesLoggedBeforeMidnightLandInTheNewDaysFileWithTheirOwnStamp) {
  FClock->Set(TDateTime::FromParts(2024, 3, 5, 23, 59, 59, 900));
  auto log = newLog("access", path("access.txt"));
  // Gets no line at all, yet must have its new day's file after the pass.
  newLog("silent", path("silent.txt"));
  auto recycled = newLog("recycled", path("recycled.txt"), true);
  log->Info("late");
  recycled->Info("late");
  FClock->Set(TDateTime::FromParts(2024, 3, 6, 0, 0, 1));
  log->Info("early");
  TMirelLogFile::FlushAll();
  // The file was made along with the log, but no pass ran before midnight, so it stays empty.
  EXPECT_EQ(readFile(path("access_05032024.txt")), "");
  EXPECT_EQ(readFile(path("access_06032024.txt")),
            "[2024-03-05 23:59:59][INFO] late\r\n[2024-03-06 00:00:01][INFO] early\r\n");
  EXPECT_TRUE(fs::exists(path("silent_06032024.txt")));
  // A recycled file has no date in its name, so midnight does not move it.
  EXPECT_EQ(readFile(path("recycled.txt")), "[2024-03-05 23:59:59][INFO] late\r\n");
}

TEST_F(FileLog, ClosedLogsLeaveTheRegistryOnlyOnceTheirLinesAreWritten) {
  auto log = newLog("access", path("access.txt"));
  log->Info("before close");
  // Closing only marks the log: later lines are ignored, those already accepted wait for the next
  // pass, and the name stays taken until then. A name nobody registered is passed over quietly.
  TMirelLogFile::CloseLog("access");
  TMirelLogFile::CloseLog("unknown");
  log->Info("after close");
  EXPECT_EQ(TMirelLogFile::GetLog("access"), log);
  EXPECT_EQ(newLog("access", path("elsewhere.txt")), log);  // still the closed one
  TMirelLogFile::FlushAll();
  EXPECT_EQ(TMirelLogFile::GetLog("access"), nullptr);
  EXPECT_EQ(readFile(path("access_05032024.txt")), "[2024-03-05 14:07:09][INFO] before close\r\n");
  EXPECT_FALSE(fs::exists(path("elsewhere_05032024.txt")));

  auto again = newLog("access", path("access.txt"));
  // The test still holds the old log, so the new one cannot sit at the same address and the
  // comparison is sound.
  EXPECT_NE(again, log);
  again->Info("reopened");
  TMirelLogFile::FlushAll();
  // Checks the ending alone, because the new log appends to the file that already holds "before
  // close".
  EXPECT_THAT(readFile(path("access_05032024.txt")), ::testing::EndsWith("[INFO] reopened\r\n"));
}

TEST_F(FileLog, NamesAreCaseSensitiveAndASecondNewLogKeepsTheFirstPath) {
  auto lower = newLog("access", path("lower.txt"));
  auto upper = newLog("Access", path("upper.txt"));
  EXPECT_NE(lower, upper);
  // A second call for a known name returns the first log; neither the new path nor the recycler
  // flag takes effect, and no file is made for them.
  EXPECT_EQ(newLog("access", path("other.txt"), true), lower);
  EXPECT_EQ(TMirelLogFile::GetLog("ACCESS"), nullptr);
  EXPECT_EQ(lower->GetLogPath(), path("lower.txt"));
  EXPECT_FALSE(fs::exists(path("other.txt")));
}

TEST_F(FileLog, FinalizeWritesEveryAcceptedLineWithoutWaitingForThePass) {
  auto log = newLog("access", path("access.txt"));
  auto other = newLog("other", path("other.txt"));
  log->Info("last words");
  other->Info("mine too");
  // The writer waits an hour between passes: a Finalize that waited for the next pass would hang here.
  TMirelLogFile::Finalize();
  EXPECT_EQ(readFile(path("access_05032024.txt")), "[2024-03-05 14:07:09][INFO] last words\r\n");
  EXPECT_EQ(readFile(path("other_05032024.txt")), "[2024-03-05 14:07:09][INFO] mine too\r\n");
  // Finalize empties the registry, and a later Initialize must not bring the old logs back.
  EXPECT_EQ(TMirelLogFile::GetLog("access"), nullptr);
  log->Info("after the end");  // closed: ignored, no crash
  TMirelLogFile::Initialize(std::chrono::hours(1));
  EXPECT_EQ(TMirelLogFile::GetLog("access"), nullptr);
}

// Each line carries its thread and its number, which is enough to find one lost, doubled, torn or
// out of order. Order is checked within a thread; between threads any order will do.
TEST_F(FileLog, EightThreadsLoseAndInterleaveNoLine) {
  constexpr int kThreads = 8;
  constexpr int kLines = 5000;
  auto log = newLog("access", path("access.txt"));
  std::atomic<bool> done{false};
  std::thread passes([&] {
    while (!done) TMirelLogFile::FlushAll();  // buffers swap while the threads log
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&, t] {
      for (int n = 0; n < kLines; ++n)
        log->Info("thread " + std::to_string(t) + " line " + std::to_string(n));
    });
  }
  // The order matters: first the loggers finish, then the flushing thread is told to stop, and
  // Finalize last writes whatever its final pass left behind.
  for (auto& th : threads) th.join();
  done = true;
  passes.join();
  TMirelLogFile::Finalize();

  const std::vector<std::string> lines = linesOf(readFile(path("access_05032024.txt")));
  // 8 threads with 5000 lines each make 40000.
  ASSERT_EQ(lines.size(), std::size_t{kThreads * kLines});
  // The number expected next from each thread. A gap or a repeat makes n differ from it.
  std::vector<int> next(kThreads, 0);
  for (const std::string& line : lines) {
    int t = -1;
    int n = -1;
    ASSERT_EQ(std::sscanf(line.c_str(), "[2024-03-05 14:07:09][INFO] thread %d line %d", &t, &n), 2) << line;
    // Guards the index into next below, as a garbled line could hold any number.
    ASSERT_TRUE(t >= 0 && t < kThreads) << line;
    // sscanf ignores whatever follows the last number, so the line is rebuilt and compared whole
    // to catch trailing text.
    ASSERT_EQ(line, "[2024-03-05 14:07:09][INFO] thread " + std::to_string(t) + " line " + std::to_string(n));
    EXPECT_EQ(n, next[t]++) << "out of order: " << line;
  }
}

TEST_F(FileLog, OnLogHandlersRunOnTheThreadThatPumpsTheQueue) {
  auto& queue = TMainThreadQueue::Instance();
  // Clears calls left from earlier, so that the counts returned below are exact.
  queue.RunPending();
  std::vector<std::string> seen;
  std::vector<std::thread::id> on;
  auto log = newLog("access", path("access.txt"));
  EXPECT_EQ(log->SetOnLog([&](const std::string& line) {
    seen.push_back(line);
    on.push_back(std::this_thread::get_id());
  }),
            log);
  // Logs from a second thread, which merely queues the handler calls: nothing is seen until this
  // thread pumps the queue.
  std::thread([&] {
    log->Info("first");
    log->Error("second");
  }).join();
  EXPECT_TRUE(seen.empty());
  EXPECT_EQ(queue.RunPending(), 2u);
  EXPECT_THAT(seen, ::testing::ElementsAre("[2024-03-05 14:07:09][INFO] first",
                                           "[2024-03-05 14:07:09][ERROR] second"));
  EXPECT_THAT(on, ::testing::Each(std::this_thread::get_id()));

  // Removed before the queue ran: the deferred call does nothing, and still keeps the log alive.
  log->Info("third");
  log->SetOnLog(nullptr);
  TMirelLogFile::CloseLog("access");
  TMirelLogFile::FlushAll();
  // The registry let go of the log in the pass above and this drops the test's own pointer, so the
  // queued call is what remains to hold it.
  log.reset();
  // The call still counts as run although its handler is gone.
  EXPECT_EQ(queue.RunPending(), 1u);
  EXPECT_EQ(seen.size(), 2u);
}

TEST_F(FileLog, MainThreadQueueWaitsUntilACallOrAWake) {
  auto& queue = TMainThreadQueue::Instance();
  queue.RunPending();
  std::string order;
  std::thread poster([&] {
    queue.Post([&] { order += 'a'; });
    queue.Post([&] { order += 'b'; });
  });
  poster.join();
  // The poster has been joined, so both calls are waiting and this returns at once, having run
  // them in the order posted.
  EXPECT_EQ(queue.WaitAndRun(std::chrono::hours(1)), 2u);
  EXPECT_EQ(order, "ab");
  // The wake may come before or after the wait begins. An early one has to be remembered, or the
  // wait would last the full hour.
  std::thread waker([&] { queue.Wake(); });
  EXPECT_EQ(queue.WaitAndRun(std::chrono::hours(1)), 0u);
  waker.join();
}

TEST_F(FileLog, AFileThatCannotBeWrittenKeepsABoundedTailAndReportsOncePerStretch) {
  TMirelLogFile::SetMaxPendingLines(3);
  // Made as a recycler because its path is used unchanged; a dated name would be an ordinary file
  // in /dev, not the device.
  auto full = newLog("full", "/dev/full", true);  // every write fails with "No space left on device"
  auto healthy = newLog("healthy", path("healthy.txt"));
  for (int n = 0; n < 5; ++n) full->Info("line " + std::to_string(n));
  healthy->Info("still written");
  TMirelLogFile::FlushAll();
  full->Info("line 5");
  full->Info("line 6");
  TMirelLogFile::FlushAll();
  EXPECT_EQ(std::dynamic_pointer_cast<TMirelLogFile>(full)->GetDroppedLines(), 4u);
  EXPECT_EQ(readFile(path("healthy_05032024.txt")), "[2024-03-05 14:07:09][INFO] still written\r\n");
  // Two passes failed, but a stretch of failures is reported once, when it begins.
  ASSERT_EQ(reports().size(), 1u);
  EXPECT_THAT(reports()[0],
              ::testing::AllOf(::testing::HasSubstr("\"full\""), ::testing::HasSubstr("No space")));

  TMirelLogFile::Finalize();  // nothing hangs: the kept lines are given up
  // The 3 lines still held join the 4 dropped before.
  EXPECT_EQ(std::dynamic_pointer_cast<TMirelLogFile>(full)->GetDroppedLines(), 7u);
  ASSERT_EQ(reports().size(), 2u);
  EXPECT_THAT(reports()[1], ::testing::HasSubstr("7 lines were dropped"));
}

// Runs Body with the process's file size limit at Limit bytes: writes beyond it stop short, then fail.
template <typename TBody>
void withFileSizeLimit(std::uintmax_t Limit, TBody Body) {
  // Going over the limit raises SIGXFSZ, which by default ends the process. While it is ignored,
  // the write fails with an error the logger can handle.
  struct sigaction ignore {};
  struct sigaction before {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &before), 0);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  rlimit limit = saved;
  // Lowers the soft limit alone: an unprivileged process may raise that again up to the hard
  // limit, but could not raise a lowered hard limit.
  limit.rlim_cur = Limit;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
  Body();
  // The restore follows Body directly, so Body has to return normally; an exception would leave
  // the limit on for the rest of the process.
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);
  ASSERT_EQ(::sigaction(SIGXFSZ, &before, nullptr), 0);
}

std::string numbered(int n) {
  return "line " + std::to_string(n) + " " + std::string(60, 'x');
}

TEST_F(FileLog, AShortWriteGoesOnFromTheFirstByteNotWrittenAndDoublesNothing) {
  const struct {
    int lines;
    std::uintmax_t stopAfter;              // bytes the short write gets through
  } cases[] = {{2, 10}, {4000, 150'000}};  // within the first line; several blocks of text later
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lines);
    const std::string name = "short" + std::to_string(c.lines);
    const std::string file = path(name + "_05032024.txt");
    auto log = newLog(name, path(name + ".txt"));
    log->Info("first");
    TMirelLogFile::FlushAll();
    // The limit applies to the file's total size, so it is set relative to what "first" already
    // takes: 35 bytes, which puts the stop at 45 in the first case.
    const std::uintmax_t size = fs::file_size(file);
    // Both cases share the fixture's list of reports, so each counts from where it began.
    const std::size_t reportsBefore = reports().size();
    withFileSizeLimit(size + c.stopAfter, [&] {
      for (int n = 0; n < c.lines; ++n) log->Info(numbered(n));
      TMirelLogFile::FlushAll();
    });
    EXPECT_EQ(fs::file_size(file), size + c.stopAfter);
    ASSERT_EQ(reports().size(), reportsBefore + 1);
    EXPECT_THAT(reports().back(), ::testing::HasSubstr("too large"));

    // The limit is off again, so the next pass must resume inside the line that was cut. Starting
    // that line over would double its first bytes, and skipping it would lose the rest.
    log->Info("last");
    TMirelLogFile::FlushAll();
    std::string expected = "[2024-03-05 14:07:09][INFO] first\r\n";
    for (int n = 0; n < c.lines; ++n) expected += "[2024-03-05 14:07:09][INFO] " + numbered(n) + "\r\n";
    expected += "[2024-03-05 14:07:09][INFO] last\r\n";
    EXPECT_EQ(readFile(file), expected);
    ASSERT_EQ(reports().size(), reportsBefore + 2);
    // Recovery gets its own report, even when nothing was lost.
    EXPECT_THAT(reports().back(), ::testing::HasSubstr("0 lines were dropped"));
  }
}

TEST_F(FileLog, ANewDaysFileThatCannotBeOpenedHoldsTheNewestLinesUntilItCan) {
  TMirelLogFile::SetMaxPendingLines(1000);
  auto log = newLog("access", path("access.txt"));
  log->Info("day one");
  TMirelLogFile::FlushAll();
  fs::create_directory(path("access_06032024.txt"));  // in the way of the next day's file
  FClock->Set(TDateTime::FromParts(2024, 3, 6, 0, 0, 5));
  for (int n = 0; n < 3000; ++n) log->Info(numbered(n));  // several blocks of text
  TMirelLogFile::FlushAll();
  log->Info("still day two");
  TMirelLogFile::FlushAll();
  ASSERT_EQ(reports().size(), 1u);
  EXPECT_THAT(reports()[0], ::testing::HasSubstr("access_06032024.txt"));

  fs::remove(path("access_06032024.txt"));
  TMirelLogFile::FlushAll();
  EXPECT_EQ(readFile(path("access_05032024.txt")), "[2024-03-05 14:07:09][INFO] day one\r\n");
  std::string expected;
  for (int n = 2001; n < 3000; ++n) expected += "[2024-03-06 00:00:05][INFO] " + numbered(n) + "\r\n";
  expected += "[2024-03-06 00:00:05][INFO] still day two\r\n";
  EXPECT_EQ(readFile(path("access_06032024.txt")), expected);
  EXPECT_EQ(std::dynamic_pointer_cast<TMirelLogFile>(log)->GetDroppedLines(), 2001u);
  ASSERT_EQ(reports().size(), 2u);
  EXPECT_THAT(reports()[1], ::testing::HasSubstr("2001 lines were dropped"));
}

TEST_F(FileLog, LineStatsCountLinesUntilWrittenAndWhatAFailingFileDrops) {
  TMirelLogFile::SetMaxPendingLines(3);
  auto healthy = newLog("healthy", path("healthy.txt"));
  auto full = newLog("full", "/dev/full", true);  // every write fails
  // Appended, not "h" + std::to_string(n): GCC 12 at -O3 takes that for an overlapping copy (-Wrestrict).
  for (int n = 0; n < 4; ++n) healthy->Info(std::string("h").append(std::to_string(n)));
  for (int n = 0; n < 5; ++n) full->Info(std::string("f").append(std::to_string(n)));
  // 4 healthy lines and 5 failing ones: Pending sums over all logs.
  EXPECT_EQ(TMirelLogFile::LineStats().Pending, 9u);
  EXPECT_EQ(TMirelLogFile::LineStats().Dropped, 0u);
  TMirelLogFile::FlushAll();
  // The healthy log is written; the failing one keeps its newest three and drops the rest.
  EXPECT_EQ(TMirelLogFile::LineStats().Pending, 3u);
  EXPECT_EQ(TMirelLogFile::LineStats().Dropped, 2u);
  healthy->Info("h4");
  // The 3 lines held for the failing log plus the new one.
  EXPECT_EQ(TMirelLogFile::LineStats().Pending, 4u);
}

// A burst faster than the writer is cut at the bound and counted; the next pass makes room again.
TEST_F(FileLog, LinesBeyondTheAcceptedBoundAreRefusedAndCounted) {
  TMirelLogFile::SetMaxAcceptedLines(3);
  auto log = newLog("burst", path("burst.txt"));
  for (int n = 0; n < 5; ++n) log->Info(std::string("b").append(std::to_string(n)));
  EXPECT_EQ(TMirelLogFile::LineStats().Pending, 3u);
  // b0 to b2 fill the bound; b3 and b4 are refused as they arrive. Overflowed counts such lines
  // apart from Dropped, which counts lines a failing file gives up.
  EXPECT_EQ(TMirelLogFile::LineStats().Overflowed, 2u);
  TMirelLogFile::FlushAll();
  log->Info("b5");
  TMirelLogFile::FlushAll();
  EXPECT_EQ(readFile(path("burst_05032024.txt")),
            "[2024-03-05 14:07:09][INFO] b0\r\n[2024-03-05 14:07:09][INFO] b1\r\n"
            "[2024-03-05 14:07:09][INFO] b2\r\n[2024-03-05 14:07:09][INFO] b5\r\n");
  EXPECT_EQ(TMirelLogFile::LineStats().Overflowed, 2u);
}

// The same bounds in bytes: a line that would take a pass's lines beyond them is refused, and a failing file
// keeps only the newest lines that fit.
TEST_F(FileLog, LinesBeyondTheByteBoundsAreRefusedOrDropped) {
  TMirelLogFile::SetMaxAcceptedBytes(110);
  auto log = newLog("bytes", path("bytes.txt"));
  const std::string wide(40, 'w');
  log->Info(wide);  // 70 bytes as written
  log->Info(wide);  // would make 140
  // 70 bytes plus 31 fit within 110. The refused line added nothing to the total, so a shorter one
  // after it can still get in.
  log->Info("s");   // 101
  EXPECT_EQ(TMirelLogFile::LineStats().Overflowed, 1u);
  TMirelLogFile::FlushAll();
  EXPECT_EQ(readFile(path("bytes_05032024.txt")),
            "[2024-03-05 14:07:09][INFO] " + wide + "\r\n[2024-03-05 14:07:09][INFO] s\r\n");

  // Put back first: the five lines below come to 160 bytes, and the old bound of 110 would refuse
  // some on arrival instead of letting the failing file drop them.
  TMirelLogFile::SetMaxAcceptedBytes(TMirelLogFile::kMaxAcceptedBytes);
  TMirelLogFile::SetMaxPendingBytes(100);
  auto full = newLog("full", "/dev/full", true);
  for (int n = 0; n < 5; ++n) full->Info(std::string("f").append(std::to_string(n)));  // 32 bytes each
  TMirelLogFile::FlushAll();
  // Three lines of 32 bytes make 96 and fit within 100; a fourth would make 128. The oldest two
  // go.
  EXPECT_EQ(std::dynamic_pointer_cast<TMirelLogFile>(full)->GetDroppedLines(), 2u);
  EXPECT_EQ(TMirelLogFile::LineStats().Pending, 3u);
}

}  // namespace
}  // namespace mirel
