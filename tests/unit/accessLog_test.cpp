// The JSON access log's lines and the pruning of old daily log files.
#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <rapidjson/error/en.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "webapi.service.accessLog.hpp"

namespace webapi {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

// The line parsed as JSON that must be valid UTF-8; fails the test when it is not.
rapidjson::Document parse(const std::string& line) {
  // GetParseError_En and the offset-free message below need the document itself, so parsing is
  // done in place and the document is returned by move.
  rapidjson::Document doc;
  // By default the parser copies string bytes through unchecked; the flag makes broken UTF-8 an
  // error. The length is passed so that a NUL inside the line cannot end the parse early.
  doc.Parse<rapidjson::kParseValidateEncodingFlag>(line.c_str(), line.size());
  // EXPECT and not ASSERT, because ASSERT cannot be used in a function that returns a value. A
  // caller therefore gets a document even after a failure and must check IsObject before indexing
  // it.
  EXPECT_FALSE(doc.HasParseError()) << rapidjson::GetParseError_En(doc.GetParseError()) << " in " << line;
  return doc;
}

// Answers a marker instead of indexing blindly, since operator[] on an absent member trips an
// assertion in the parser and would end the whole run. Copying by length keeps a NUL inside the
// value.
std::string member(const rapidjson::Document& doc, const char* name) {
  if (!doc.IsObject() || !doc.HasMember(name) || !doc[name].IsString()) return "<missing>";
  return std::string(doc[name].GetString(), doc[name].GetStringLength());
}

TEST(AccessJsonLine, AnyBytesMakeOneValidJsonLineWithTheKeysMasked) {
  const std::string longPath = "/api/v1/u/k/info/" + std::string(5000, 'a');
  // The want columns hold what a parser reads back, not the bytes in the line. In the row of 3000
  // control characters, the masked prefix takes 16 bytes and each escape six: 16 + 18000 = 18016
  // before the cut, and (1024 - 16) / 6 = 168 characters kept after it.
  const struct {
    const char* name;
    std::string path, method, agent;
    std::string wantPath, wantAgent;
  } cases[] = {
      {"keys masked", "/abj/p0/nWmJkOj/tQgXhX/cuog", "GET", "curl/8", "/api/v1/***/***/info", "curl/8"},
      {"controls that would end or forge a line", "/x\r\n{\"status\":200}\t\x01\x7F", "GET", "a\nb",
       "/x\r\n{\"status\":200}\t\x01\x7F", "a\nb"},
      {"quotes and backslashes", R"(/a"b\c\")", "GET", R"(\"}{)", R"(/a"b\c\")", R"(\"}{)"},
      {"bytes that are not UTF-8 named as text", "/\xFF\xC3(\xE2\x82", "GET", "\xC0\xAF",
       "/\\xff\\xc3(\\xe2\\x82", "\\xc0\\xaf"},
      {"characters that mislead a reader kept, escaped in the file",
       "/\xE2\x80\xAE"
       "abc\xC2\x85",
       "GET", "\xE2\x80\xA8",
       "/\xE2\x80\xAE"
       "abc\xC2\x85",
       "\xE2\x80\xA8"},
      {"text outside ASCII as it is", "/m\xC3\xA1quina", "GET", "\xF0\x9F\x98\x80", "/m\xC3\xA1quina",
       "\xF0\x9F\x98\x80"},
      {"long path cut like the text log's", longPath, "GET", std::string(600, 'u'),
       "/api/v1/***/***/info/" + std::string(1024 - 21, 'a') + "...[cut: 5021 bytes]",
       std::string(512, 'u') + "...[cut: 600 bytes]"},
      // Six bytes a control character in the file: the cap is on them, and no escape is split.
      {"controls cut once escaped", "/api/v1/u/k/" + std::string(3000, '\x01'), "GET", "u",
       "/api/v1/***/***/" + std::string((1024 - 16) / 6, '\x01') + "...[cut: 18016 bytes]", "u"},
  };
  for (const auto& c : cases) {
    THttpAnswered a;
    // 17:02:11.123 in UTC; with the offset of minus three hours passed below it must be written as
    // 14:02:11.123-03:00.
    a.Received = sys_days{2024y / March / 5} + 17h + 2min + 11s + 123ms;
    // 12345 microseconds must come out as 12.345, so the fraction of a millisecond may not be
    // dropped.
    a.Duration = microseconds(12345);
    a.RemoteIP = "10.0.0.7";
    a.Method = c.method;
    a.Path = c.path;
    a.UserAgent = c.agent;
    a.Status = 404;
    a.BodyBytes = 77;
    const std::string line = AccessJsonLine(a, hours(-3));
    // Nothing in the file can break the line: no control byte at all.
    EXPECT_EQ(std::count_if(line.begin(), line.end(),
                            [](char ch) { return static_cast<unsigned char>(ch) < 0x20; }),
              0)
        << c.name;
    const rapidjson::Document doc = parse(line);
    // ASSERT, because the numeric checks further down index the document directly and need an
    // object.
    ASSERT_TRUE(doc.IsObject()) << c.name;
    EXPECT_EQ(member(doc, "path"), c.wantPath) << c.name;
    EXPECT_EQ(member(doc, "user_agent"), c.wantAgent) << c.name;
    EXPECT_EQ(member(doc, "method"), "GET") << c.name;
    EXPECT_EQ(member(doc, "client"), "10.0.0.7") << c.name;
    EXPECT_EQ(member(doc, "time"), "2024-03-05T14:02:11.123-03:00") << c.name;
    EXPECT_EQ(doc["status"].GetInt(), 404) << c.name;
    EXPECT_EQ(doc["bytes"].GetUint64(), 77u) << c.name;
    EXPECT_DOUBLE_EQ(doc["duration_ms"].GetDouble(), 12.345) << c.name;
  }
  // Escaped in the file itself, not only in what a parser reads back.
  THttpAnswered a;
  // The three bytes are U+202E, the override that makes following text display from right to left.
  a.Path = "/\xE2\x80\xAE";
  // Longer than the method's cap of 32 bytes, which is separate from the 1024 of the path and the
  // 512 of the agent.
  a.Method = std::string(100, 'X');
  const std::string line = AccessJsonLine(a, seconds(0));
  // The raw string looks for the six characters of the escape as they stand in the line; the next
  // check makes sure the character's own bytes are not there as well.
  EXPECT_NE(line.find(R"("path":"/\u202e")"), std::string::npos) << line;
  EXPECT_EQ(line.find("\xE2\x80\xAE"), std::string::npos) << line;
  EXPECT_EQ(member(parse(line), "method"), std::string(32, 'X') + "...[cut: 100 bytes]");
  // The time is the first member of each line, so the raw text is compared; a parsed document
  // would not show this as plainly.
  EXPECT_EQ(line.substr(0, 9), R"({"time":")");
  // The member is left out for a complete answer and not written as false.
  EXPECT_FALSE(parse(line).HasMember("cut"));
  // A streamed answer cut short says so.
  a.Cut = true;
  EXPECT_TRUE(parse(AccessJsonLine(a, seconds(0)))["cut"].GetBool());
}

TEST(AccessJsonLine, TimesNameTheirOffset) {
  // Just after one in the morning on the first of March, so that a negative offset crosses both a
  // day and a month.
  const sys_time<milliseconds> at = sys_days{2024y / March / 1} + 1h + 2min + 3s + 4ms;
  const struct {
    // Added to UTC to get local time. With minus nine and a half hours the sign belongs to hours
    // and minutes together: 01:02 becomes 15:32 the day before, written -09:30 and not -10:30.
    seconds offset;
    const char* text;
  } cases[] = {
      {hours(0), "2024-03-01T01:02:03.004+00:00"},
      {hours(-3), "2024-02-29T22:02:03.004-03:00"},  // the day before, in a leap year
      {hours(5) + minutes(30), "2024-03-01T06:32:03.004+05:30"},
      {-(hours(9) + minutes(30)), "2024-02-29T15:32:03.004-09:30"},
  };
  for (const auto& c : cases) EXPECT_EQ(IsoTimeWithOffset(at, c.offset), c.text) << c.text;
}

// Names are day, month, year in eight digits after the stem. Near misses with seven or nine
// digits, a letter, another ending or another prefix must be left alone, as must a date that does
// not exist.
TEST(LogPruning, OnlyThisServicesDailyFilesOlderThanTheDaysKeptGo) {
  const std::vector<std::string> names = {
      "access_05032024.txt",      "access_04032024.txt",  "access_28022024.txt",  "access_27022024.txt",
      "access_json_27022024.txt", "access_01011999.txt",  "access_31022024.txt",  // no such day
      "access_2702202.txt",       "access_270220240.txt", "access_2702202a.txt",  "access_27022024.txt.1",
      "access_27022024.log",      "other_27022024.txt",   "xaccess_27022024.txt", "error.txt",
      "access_json_05032024.txt",
  };
  // One stem begins with the other, so a name must match stem, underscore and date exactly to be
  // counted.
  const std::vector<std::string> stems = {"access", "access_json"};
  // The days kept include today. With 7 they run from 5 March back to 28 February, as 2024 has a
  // 29th, and 27 February is the first to go. With 1 only today's file stays. Zero or less turns
  // pruning off.
  const year_month_day today = 2024y / March / 5;
  const struct {
    int keep;
    std::vector<std::string> expired;
  } cases[] = {
      {0, {}},
      {-1, {}},
      {7, {"access_27022024.txt", "access_json_27022024.txt", "access_01011999.txt"}},
      {1,
       {"access_04032024.txt", "access_28022024.txt", "access_27022024.txt", "access_json_27022024.txt",
        "access_01011999.txt"}},
      {100000, {}},
  };
  // The vectors are compared whole, so the result must also keep the order of the names given.
  for (const auto& c : cases)
    EXPECT_EQ(ExpiredLogFiles(names, stems, ".txt", today, c.keep), c.expired) << c.keep;
  // A file dated after today says the clock stands wrong (a day's file is written for the day the clock
  // says): nothing is removed on its word.
  std::vector<std::string> withAhead = names;
  // One day ahead of today. With one day kept, five of the other names would be returned if this
  // one were absent.
  withAhead.push_back("access_json_06032024.txt");
  std::string ahead;
  EXPECT_EQ(ExpiredLogFiles(withAhead, stems, ".txt", today, 1, &ahead), std::vector<std::string>{});
  EXPECT_EQ(ahead, "access_json_06032024.txt");
}

TEST(LogPruning, RemovesExpiredFilesButNeverALinkNorWhatItPointsTo) {
  // A writable array and not a string constant, because mkdtemp puts the chosen name over the X
  // characters.
  char templ[] = "/tmp/webapi-prune-XXXXXX";
  ASSERT_NE(mkdtemp(templ), nullptr);
  const fs::path dir = templ;
  // Its destructor also runs when an ASSERT leaves the test early, so the temporary folder does
  // not stay behind. Removing the tree deletes the link itself, not its target.
  struct TCleanup {
    fs::path dir;
    ~TCleanup() { fs::remove_all(dir); }
  } cleanup{dir};
  fs::create_directories(dir / "log" / "access_01012024.txt");  // a folder of that name stays
  for (const char* name : {"access_01012024.txt.keep", "access_02012024.txt", "access_json_02012024.txt",
                           "access_05032024.txt", "other_02012024.txt"})
    std::ofstream(dir / "log" / name) << "x";
  std::ofstream(dir / "elsewhere.txt") << "precious";
  // The link has the name of an expired daily file, so only a look at what kind of entry it is can
  // spare it.
  fs::create_symlink(dir / "elsewhere.txt", dir / "log" / "access_03012024.txt");

  // Thirty days back from 5 March, today included, reach 5 February, so every January date here is
  // expired.
  const TPruneResult r =
      PruneLogFiles((dir / "log").string(), {"access", "access_json"}, ".txt", 2024y / March / 5, 30);
  std::vector<std::string> removed = r.Removed;
  // Entries come in whatever order the folder lists them, so both lists are sorted before
  // comparing.
  std::sort(removed.begin(), removed.end());
  EXPECT_EQ(removed, (std::vector<std::string>{"access_02012024.txt", "access_json_02012024.txt"}));
  // The folder and the link are passed over quietly; neither counts as a file that could not be
  // removed.
  EXPECT_TRUE(r.Failed.empty());
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir / "log")) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left,
            (std::vector<std::string>{"access_01012024.txt", "access_01012024.txt.keep",
                                      "access_03012024.txt", "access_05032024.txt", "other_02012024.txt"}));
  std::ifstream target(dir / "elsewhere.txt");
  std::string text;
  target >> text;
  EXPECT_EQ(text, "precious");

  // A folder that cannot be listed is reported as one failure naming it, and does not throw.
  const TPruneResult missing =
      PruneLogFiles((dir / "nofolder").string(), {"access"}, ".txt", 2024y / March / 5, 30);
  EXPECT_TRUE(missing.Removed.empty());
  ASSERT_EQ(missing.Failed.size(), 1u);
  EXPECT_NE(missing.Failed[0].find("nofolder"), std::string::npos);
}

}  // namespace
}  // namespace webapi
