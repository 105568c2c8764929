/*
 * Builds HTTP requests by hand, has them analysed against a clock that stands still, and compares
 * the path, keys, filters, dates and master flag read back. Most tests are tables: each row goes
 * through the same helpers to a fresh analysis, and a trace names the row that fails. The analysis
 * happens in the constructor, so the accessors only report its result; the shift to a user's time
 * zone is a separate call made afterwards, which reads the clock again. No state passes from one
 * test to another.
 */
#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "support/print.hpp"
#include "webapi.ds.requestInfo.hpp"

namespace webapi {
namespace {

using TStrings = std::vector<std::string>;
using DM = TDateModifier;
using CT = TConsolidatedType;

// Parts left out are zero, so at(2024, 3, 15) is midnight, the first millisecond of that day. The
// expected day windows rely on this for their start.
TDateTime at(int y, int mo, int d, int h = 0, int mi = 0, int s = 0, int ms = 0) {
  return TDateTime::FromParts(y, mo, d, h, mi, s, ms);
}

// The offset is in minutes, positive to the east: 60 is UTC+1 and -180 is UTC-3. The clock is
// shared and returned as non-const, so a test that keeps the pointer can move the time after a
// request was analysed.
std::shared_ptr<TFixedClock> clockAt(TDateTime now, int utcOffsetMinutes = 0) {
  return std::make_shared<TFixedClock>(now, utcOffsetMinutes);
}

// The default path matches and carries both keys, so a test of query items needs to fill in
// nothing but params. Tests also fill this struct by position, so the order of the members must
// stay as it is.
struct TInput {
  std::string document = "/api/v1/uk/ak";
  TStrings params;
  std::string authUser;
  std::string authPassword;
};

// Without further arguments the time is 2024-03-15 10:20:30.400 on a UTC server and no master pair
// is configured. The default clock is made anew for each call, so no two analyses share one by
// accident.
TRequestInfo analyse(const TInput& in,
                     std::shared_ptr<const TClock> clock = clockAt(at(2024, 3, 15, 10, 20, 30, 400)),
                     const std::string& masterUser = "", const std::string& masterApi = "") {
  THttpRequest request;
  request.Command = "GET";
  request.Document = in.document;
  request.Params = in.params;
  request.AuthUsername = in.authUser;
  request.AuthPassword = in.authPassword;
  return TRequestInfo(request, masterUser, masterApi, std::move(clock));
}

// A null clock is not passed on: it selects the default clock of analyse().
TRequestInfo analyseParams(const TStrings& params, std::shared_ptr<const TClock> clock = nullptr) {
  TInput in;
  in.params = params;
  return clock ? analyse(in, std::move(clock)) : analyse(in);
}

// --- path forms --------------------------------------------------------------------------------------------

struct TPathCase {
  // In rows with valid set to false the members after it are mere fillers, since the loop stops
  // before it compares them.
  std::string document;
  std::string authUser, authPassword;
  bool valid;
  int version;
  std::string userKey, apiKey, query;
};

// The rows cover the form with keys, /api/vN/user/key with an optional resource, and the form
// without, /api/vN with an optional resource. The version is a single digit, so v12 matches
// neither form. A closing slash is accepted after the key pair or the bare version but not after a
// resource. The prefix may be in any letter case, while keys and resource come back as they were
// sent. Left out, the resource reads as "info".
TEST(RequestInfoPath, BothFormsAndWhatTheyRefuse) {
  const TPathCase cases[] = {
      {"/api/v1/uk1/ak2", "", "", true, 1, "uk1", "ak2", "info"},
      {"/api/v1/uk1/ak2/", "", "", true, 1, "uk1", "ak2", "info"},
      {"/api/v1/uk1/ak2/summary", "", "", true, 1, "uk1", "ak2", "summary"},
      {"/API/V3/UkA/AkB/Summary", "", "", true, 3, "UkA", "AkB", "Summary"},
      {"/api/v0/uk/ak", "", "", true, 0, "uk", "ak", "info"},
      // Key path wins over Basic credentials.
      {"/api/v1/uk/ak/tags", "bu", "bp", true, 1, "uk", "ak", "tags"},
      {"/api/v1/summary", "K1", "K2", true, 1, "K1", "K2", "summary"},
      {"/api/v1/summary", "", "", true, 1, "", "", "summary"},
      {"/api/v1", "K1", "K2", true, 1, "K1", "K2", "info"},
      {"/api/v1/", "", "", true, 1, "", "", "info"},
      {"/api/v1/abc", "", "", true, 1, "", "", "abc"},  // one segment is a resource word, not a key
      {"/api/v12/uk/ak", "", "", false, 0, "", "", ""},
      {"/api/v12", "", "", false, 0, "", "", ""},
      {"/api/v/uk/ak", "", "", false, 0, "", "", ""},
      {"/api/v1/uk/ak/summary/", "", "", false, 0, "", "", ""},
      {"/api/v1/uk/ak/summary/x", "", "", false, 0, "", "", ""},
      {"/api/v1/uk/ak/sum1", "", "", false, 0, "", "", ""},
      {"/api/v1/summary/", "", "", false, 0, "", "", ""},
      {"/api/v1/u-k/ak", "", "", false, 0, "", "", ""},
      {"/api/v1/uk//ak", "", "", false, 0, "", "", ""},
      {"/api/v1/uk/ak\n", "", "", false, 0, "", "", ""},
      {"/api/v1/\xC3\xA9/ak", "", "", false, 0, "", "", ""},
      {"/api/v1/uk/ak/\xC3\xA9t\xC3\xA9", "", "", false, 0, "", "", ""},
      {"api/v1/uk/ak", "", "", false, 0, "", "", ""},
      {"/x/api/v1", "", "", false, 0, "", "", ""},
      {"/", "", "", false, 0, "", "", ""},
      {"", "", "", false, 0, "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.document);
    const TRequestInfo info = analyse({c.document, {}, c.authUser, c.authPassword});
    // The assertion is fatal: a wrong verdict ends the whole test here, so the rows after it are
    // not run.
    ASSERT_EQ(info.IsValid(), c.valid);
    if (!c.valid) continue;
    EXPECT_EQ(info.Version(), c.version);
    EXPECT_EQ(info.UserKey(), c.userKey);
    EXPECT_EQ(info.ApiKey(), c.apiKey);
    EXPECT_EQ(info.Query(), c.query);
  }
}

// One request is changed step by step and analysed anew after each change, so every step depends
// on the flags and the path left by the one before.
TEST(RequestInfoPath, UnreadableOrUnmatchedRequestsReadNothingElse) {
  THttpRequest request;
  request.Document = "/api/v1/uk/ak";
  request.Params = {"serial=A", "today"};
  request.Unreadable = true;
  // The keys in the path equal the configured master pair, so nothing but the Unreadable flag can
  // make both answers below false.
  const TRequestInfo unreadable(request, "uk", "ak", clockAt(at(2024, 3, 15)));
  EXPECT_FALSE(unreadable.IsValid());
  EXPECT_FALSE(unreadable.IsMasterAccess());

  request.Unreadable = false;
  // An undecodable Authorization header refuses only the form that reads its keys from it.
  request.AuthUnreadable = true;
  // Valid although the header could not be decoded, because this path brings its own keys.
  EXPECT_TRUE(TRequestInfo(request, "uk", "ak", clockAt(at(2024, 3, 15))).IsValid());
  // This path has no keys, so they would have to come from the header, and the same flag now
  // refuses the request.
  request.Document = "/api/v1/summary";
  EXPECT_FALSE(TRequestInfo(request, "uk", "ak", clockAt(at(2024, 3, 15))).IsValid());
  request.AuthUnreadable = false;

  request.Document = "/api/v1/uk/ak/summary/";
  // The params still hold a serial and a date word. Empty filters and no applied modifier
  // therefore show that the query is not read once the path has failed to match.
  const TRequestInfo unmatched(request, "uk", "ak", clockAt(at(2024, 3, 15)));
  EXPECT_FALSE(unmatched.IsValid());
  EXPECT_TRUE(unmatched.FilterSerials().empty());
  EXPECT_FALSE(unmatched.isDateModifierApplied());
  EXPECT_FALSE(unmatched.IsMasterAccess());
}

// --- query items -------------------------------------------------------------------------------------------

struct TItemsCase {
  // Each element is one query item, already split and decoded; the analysis receives them as a
  // list and not as a query string.
  TStrings params;
  TStrings serials, tags;
  bool changedOnly;
};

// Lists split at commas, and a single empty element at the end is dropped: "A," gives A, while
// "A,," gives A and an empty one. Empty elements elsewhere and blanks are kept. A name ends at the
// first equals sign, so "serial=A=B" holds the value A=B. Of several items with one name, the one
// that sorts first wins and the others are not merged: "serial=A,B" with "serial=A" gives just A.
TEST(RequestInfoQuery, ListsNamedItemsAndWords) {
  const TItemsCase cases[] = {
      {{"serial=A,B"}, {"A", "B"}, {}, false},
      {{"serial="}, {}, {}, false},
      {{"serial=A,"}, {"A"}, {}, false},
      {{"serial=,A"}, {"", "A"}, {}, false},
      {{"serial=A,,B"}, {"A", "", "B"}, {}, false},
      {{"serial=A,,"}, {"A", ""}, {}, false},
      {{"serial= A , B"}, {" A ", " B"}, {}, false},
      {{"serial=A=B"}, {"A=B"}, {}, false},
      {{"serial"}, {}, {}, false},  // a bare word is no named item
      {{"Serial=C", "TAGID=t1,t2"}, {"C"}, {"t1", "t2"}, false},
      {{"serial=B", "serial=A"}, {"A"}, {}, false},
      {{"serial=B", "serial=a"}, {"a"}, {}, false},  // sorted without regard to case
      {{"serial=A,B", "serial=A"}, {"A"}, {}, false},
      {{"changedonly"}, {}, {}, true},
      {{"ChangedOnly"}, {}, {}, true},
      {{"changedonly=1"}, {}, {}, false},
      {{"changedonlyx"}, {}, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.params));
    const TRequestInfo info = analyseParams(c.params);
    // No row may invalidate the request: items that are malformed or unknown are passed over, not
    // refused.
    ASSERT_TRUE(info.IsValid());
    EXPECT_EQ(info.FilterSerials(), c.serials);
    EXPECT_EQ(info.FilterTag(), c.tags);
    EXPECT_EQ(info.SummaryChangedOnly(), c.changedOnly);
  }
}

TEST(RequestInfoQuery, NoItemsMeansNoFiltersNoWindowNoPeriod) {
  TInput in;
  // Period words are read for this resource, so the unknown type expected below comes from the
  // missing word and not from the resource.
  in.document = "/api/v1/uk/ak/consolidated";
  const TRequestInfo info = analyse(in);
  ASSERT_TRUE(info.IsValid());
  EXPECT_TRUE(info.FilterSerials().empty());
  EXPECT_TRUE(info.FilterTag().empty());
  EXPECT_FALSE(info.SummaryChangedOnly());
  EXPECT_FALSE(info.StartTime().IsSet());
  EXPECT_FALSE(info.EndTime().IsSet());
  EXPECT_FALSE(info.isDateModifierApplied());
  EXPECT_EQ(info.ConsolidatedType(), CT::ctUnknown);
}

// --- date words --------------------------------------------------------------------------------------------

struct TWordCase {
  // The time the clock shows during the analysis; start and end are the window expected from it.
  TDateTime now;
  TStrings params;
  TDateModifier modifier;
  TDateTime start, end;
};

// The hour words count back from the present moment and end on it, milliseconds included. The day
// words cover whole days up to 23:59:59.999. last7days runs from the eighth day back through
// yesterday: on March 15 that is March 7 to 14, eight calendar days. When two words are sent,
// their order does not decide: today wins from second place, yesterday from first.
TEST(RequestInfoDates, DateWordsOnTheInjectedClock) {
  const TDateTime mid = at(2024, 3, 15, 10, 20, 30, 400);
  const TWordCase cases[] = {
      {mid, {"today"}, DM::dmToday, at(2024, 3, 15), at(2024, 3, 15, 23, 59, 59, 999)},
      {mid, {"TODAY"}, DM::dmToday, at(2024, 3, 15), at(2024, 3, 15, 23, 59, 59, 999)},
      {mid, {"yesterday"}, DM::dmYesterday, at(2024, 3, 14), at(2024, 3, 14, 23, 59, 59, 999)},
      {mid, {"lasthour"}, DM::dmLastHour, at(2024, 3, 15, 9, 20, 30, 400), mid},
      {mid, {"last24hours"}, DM::dmLast24Hours, at(2024, 3, 14, 10, 20, 30, 400), mid},
      {mid, {"last7days"}, DM::dmLast7Days, at(2024, 3, 7), at(2024, 3, 14, 23, 59, 59, 999)},
      {mid, {"lasthour", "today"}, DM::dmToday, at(2024, 3, 15), at(2024, 3, 15, 23, 59, 59, 999)},
      {mid, {"yesterday", "last7days"}, DM::dmYesterday, at(2024, 3, 14), at(2024, 3, 14, 23, 59, 59, 999)},
      {mid, {"today=1"}, DM::dmNone, TDateTime(), TDateTime()},
      {mid, {"serial=A"}, DM::dmNone, TDateTime(), TDateTime()},
      // 29 days ending yesterday, back into a 31-day month.
      {at(2024, 8, 15, 9),
       {"last28days"},
       DM::dmLast28Days,
       at(2024, 7, 17),
       at(2024, 8, 14, 23, 59, 59, 999)},
      // Across a leap February and a year end.
      {at(2024, 3, 1, 0, 30),
       {"yesterday"},
       DM::dmYesterday,
       at(2024, 2, 29),
       at(2024, 2, 29, 23, 59, 59, 999)},
      {at(2023, 3, 1, 0, 30),
       {"yesterday"},
       DM::dmYesterday,
       at(2023, 2, 28),
       at(2023, 2, 28, 23, 59, 59, 999)},
      {at(2024, 1, 3, 8), {"last7days"}, DM::dmLast7Days, at(2023, 12, 26), at(2024, 1, 2, 23, 59, 59, 999)},
      {at(2024, 3, 10, 8),
       {"last28days"},
       DM::dmLast28Days,
       at(2024, 2, 10),
       at(2024, 3, 9, 23, 59, 59, 999)},
      {at(2024, 1, 1, 0, 30), {"lasthour"}, DM::dmLastHour, at(2023, 12, 31, 23, 30), at(2024, 1, 1, 0, 30)},
      // The first and the last millisecond of a day still belong to it.
      {at(2024, 3, 15), {"today"}, DM::dmToday, at(2024, 3, 15), at(2024, 3, 15, 23, 59, 59, 999)},
      {at(2024, 3, 15, 23, 59, 59, 999),
       {"yesterday"},
       DM::dmYesterday,
       at(2024, 3, 14),
       at(2024, 3, 14, 23, 59, 59, 999)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.now.ToString() + " " + ::testing::PrintToString(c.params));
    const TRequestInfo info = analyseParams(c.params, clockAt(c.now));
    ASSERT_TRUE(info.IsValid());
    EXPECT_EQ(info.DateModifier(), c.modifier);
    EXPECT_EQ(info.isDateModifierApplied(), c.modifier != DM::dmNone);
    // Rows without a date word expect default values here, so they also check that no window is
    // set.
    EXPECT_EQ(info.StartTime(), c.start);
    EXPECT_EQ(info.EndTime(), c.end);
  }
}

struct TWindowCase {
  // Both texts are sent as written; the expected values below are those after any offset has been
  // taken off.
  std::string start;
  std::string end;  // "-" leaves end_time out
  bool valid;
  TDateTime expectedStart, expectedEnd;
};

TEST(RequestInfoDates, ExplicitWindowsWithAndWithoutOffsets) {
  const std::string end = "2022-01-02T00:00:00";
  const TDateTime endValue = at(2022, 1, 2);
  const TWindowCase cases[] = {
      {"2022-01-01T10:00:00-03:00", end, true, at(2022, 1, 1, 13), endValue},
      {"2022-01-01T10:00:00", end, true, at(2022, 1, 1, 10), endValue},
      {"2022-01-01T10:00:00Z", end, true, at(2022, 1, 1, 10), endValue},
      {"2022-01-01T10:00:00+03:00", end, true, at(2022, 1, 1, 7), endValue},
      {"2022-01-01T10:00:00 03:00", end, true, at(2022, 1, 1, 7), endValue},  // '+' sent unencoded
      {"20220101T100000+0530", end, true, at(2022, 1, 1, 4, 30), endValue},
      {"2022-01-01T10:00:00-03", end, true, at(2022, 1, 1, 13), endValue},
      {"2022-01-01", end, true, at(2022, 1, 1), endValue},
      {"2022-01-01T10:00", end, true, at(2022, 1, 1, 10), endValue},
      {"2022-01-01T10:00:00.123456", end, true, at(2022, 1, 1, 10, 0, 0, 123), endValue},
      {"2022-01-01T10:00:00,5", end, true, at(2022, 1, 1, 10, 0, 0, 500), endValue},
      {"2022-01-01T01:00:00+03:00", "2022-01-01T23:30:00-01:00", true, at(2021, 12, 31, 22),
       at(2022, 1, 2, 0, 30)},
      {"2024-02-29T12:00:00", end, true, at(2024, 2, 29, 12), endValue},
      {"2022-01-01T10:00:00", "-", false, {}, {}},  // start_time without end_time
      {"2022-01-01T10:00:00", "", false, {}, {}},
      {"2022-01-01T10:00:00", "tomorrow", false, {}, {}},
      {"", end, false, {}, {}},
      {"yesterday", end, false, {}, {}},
      {"2023-02-29", end, false, {}, {}},
      {"2022-13-01", end, false, {}, {}},
      {"2022-01-32", end, false, {}, {}},
      {"2022-01-01T24:00:00", end, false, {}, {}},
      {"2022-01-01T10:60", end, false, {}, {}},
      {"2022-01-01T10:00:61", end, false, {}, {}},
      {"2022-01-01T10:00:00+3", end, false, {}, {}},
      {"2022-01-01T10:00:00+03:", end, false, {}, {}},
      {"2022-01-01T10:00:00+24:00", end, false, {}, {}},
      {"2022-01-01T10:00:00.", end, false, {}, {}},
      {"2022-01-01X", end, false, {}, {}},
      {"2022/01/01", end, false, {}, {}},
      {"22-01-01", end, false, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.start + " / " + c.end);
    // The date word goes along in every row. It must lose to a readable window, and it must not
    // rescue a request whose window cannot be read.
    TStrings params{"start_time=" + c.start, "today"};
    // An empty end still sends "end_time=", which is a different input from leaving the item out,
    // though both are refused.
    if (c.end != "-") params.push_back("end_time=" + c.end);
    const TRequestInfo info = analyseParams(params);
    ASSERT_EQ(info.IsValid(), c.valid);
    if (!c.valid) continue;
    EXPECT_FALSE(info.isDateModifierApplied());  // the explicit window beats the word
    EXPECT_EQ(info.StartTime(), c.expectedStart);
    EXPECT_EQ(info.EndTime(), c.expectedEnd);
  }
}

// The two ends are not treated alike: start_time without end_time refuses the request, while
// end_time by itself leaves it valid and without a window.
TEST(RequestInfoDates, EndTimeAloneIsIgnored) {
  const TRequestInfo info = analyseParams({"end_time=2022-01-01T10:00:00"});
  ASSERT_TRUE(info.IsValid());
  EXPECT_FALSE(info.StartTime().IsSet());
  EXPECT_FALSE(info.EndTime().IsSet());
}

// --- period words ------------------------------------------------------------------------------------------

struct TPeriodCase {
  // Put into the path as it is, so its letter case reaches the analysis.
  std::string resource;
  TStrings params;
  TConsolidatedType type;
};

// The words match in any letter case but the resource does not: "Consolidated" reads no period.
// Where two words are sent, the shorter period wins whatever their order, as daily with hourly
// gives the hour. With a value, as in "hourly=1", the word no longer counts.
TEST(RequestInfoPeriod, OnlyTheConsolidatedResourceReadsPeriodWords) {
  const TPeriodCase cases[] = {
      {"consolidated", {"hourly"}, CT::ctHour},
      {"consolidated", {"daily"}, CT::ctDay},
      {"consolidated", {"weekly"}, CT::ctWeek},
      {"consolidated", {"monthly"}, CT::ctMonth},
      {"consolidated", {"Monthly"}, CT::ctMonth},
      {"consolidated", {"daily", "hourly"}, CT::ctHour},
      {"consolidated", {"monthly", "weekly"}, CT::ctWeek},
      {"consolidated", {"hourly=1"}, CT::ctUnknown},
      {"consolidated", {"today"}, CT::ctUnknown},
      {"Consolidated", {"hourly"}, CT::ctUnknown},
      {"summary", {"hourly"}, CT::ctUnknown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.resource + " " + ::testing::PrintToString(c.params));
    const TRequestInfo info = analyse({"/api/v1/uk/ak/" + c.resource, c.params, "", ""});
    ASSERT_TRUE(info.IsValid());
    EXPECT_EQ(info.ConsolidatedType(), c.type);
  }
}

// --- master access -----------------------------------------------------------------------------------------

struct TMasterCase {
  // The configured pair comes first, then the request that tries to match it.
  std::string masterUser, masterApi;
  std::string document, authUser, authPassword;
  bool expected;
};

// Both halves must be equal to the configured ones, whether they come from the path or from Basic
// credentials. An unset half never matches, even when the request leaves the same half empty;
// otherwise a server without a master pair would grant master access to requests without keys.
TEST(RequestInfoMaster, OnlyTheExactConfiguredPair) {
  const std::string mu = "0123456789abcdef012";
  const std::string ma = "0123456789abcdef01234";
  const TMasterCase cases[] = {
      {mu, ma, "/api/v1/" + mu + "/" + ma, "", "", true},
      {mu, ma, "/api/v1/summary", mu, ma, true},
      {mu, ma, "/api/v1/0123456789ABCDEF012/" + ma, "", "", false},  // letter case counts
      {mu, ma, "/api/v1/" + mu + "/" + ma + "5", "", "", false},
      {mu, ma, "/api/v1/" + mu + "/x", "", "", false},
      {mu, "", "/api/v1/summary", mu, "", false},  // a master key left unset matches nobody
      {"", ma, "/api/v1/summary", "", ma, false},
      {"", "", "/api/v1/summary", "", "", false},
      {mu, ma, "/api/v1/summary/", mu, ma, false},  // no analysis without a path form
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.document + " " + c.authUser + ":" + c.authPassword);
    const TRequestInfo info = analyse({c.document, {}, c.authUser, c.authPassword}, clockAt(at(2024, 3, 15)),
                                      c.masterUser, c.masterApi);
    // Validity is not asserted, because the last row has a path that matches no form.
    EXPECT_EQ(info.IsMasterAccess(), c.expected);
  }
}

// The pair is compared even when the dates fail, so master access does not imply a valid request:
// callers have to ask for both.
TEST(RequestInfoMaster, AnUnreadableDateDoesNotHideTheMasterPair) {
  const TRequestInfo info =
      analyse({"/api/v1/mu/ma", {"start_time=x"}, "", ""}, clockAt(at(2024, 3, 15)), "mu", "ma");
  EXPECT_FALSE(info.IsValid());
  EXPECT_TRUE(info.IsMasterAccess());
}

// --- fixDates ----------------------------------------------------------------------------------------------

struct TFixCase {
  // The server's offset is one number of minutes, the user's a pair of hours and minutes. West of
  // UTC both parts of the pair are negative: {-3, -30} is the same zone as -210.
  const char* name;
  int serverOffsetMinutes;
  TDateTime now;
  TStrings params;
  std::array<int, 2> userOffset;
  TDateTime start, end;
};

// The windows of lasthour, last24hours, last7days and last28days move by the user's offset minus
// the server's: from UTC+1 to UTC-3 that is four hours back, so 11:00 to 12:00 becomes 07:00 to
// 08:00. today and yesterday are whole days of the user instead: 02:30 at UTC+1 is 22:30 of the
// day before at UTC-3, so today is that earlier day. Explicit windows and requests without a
// window stay unchanged.
TEST(RequestInfoFixDates, MovesDateWordWindowsOntoTheUsersWallClock) {
  const TFixCase cases[] = {
      {"utc server, lasthour",
       0,
       at(2024, 3, 15, 12),
       {"lasthour"},
       {-3, 0},
       at(2024, 3, 15, 8),
       at(2024, 3, 15, 9)},
      {"utc server, today just after midnight",
       0,
       at(2024, 3, 15, 1),
       {"today"},
       {-3, 0},
       at(2024, 3, 14),
       at(2024, 3, 14, 23, 59, 59, 999)},
      {"utc server, yesterday just after midnight",
       0,
       at(2024, 3, 15, 1),
       {"yesterday"},
       {-3, 0},
       at(2024, 3, 13),
       at(2024, 3, 13, 23, 59, 59, 999)},
      {"utc server, half-hour zone",
       0,
       at(2024, 3, 15, 12),
       {"last24hours"},
       {-3, -30},
       at(2024, 3, 14, 8, 30),
       at(2024, 3, 15, 8, 30)},
      {"utc server, last7days east",
       0,
       at(2024, 3, 15, 12),
       {"last7days"},
       {2, 0},
       at(2024, 3, 7, 2),
       at(2024, 3, 15, 1, 59, 59, 999)},
      {"same zone",
       -180,
       at(2024, 3, 15, 12),
       {"lasthour"},
       {-3, 0},
       at(2024, 3, 15, 11),
       at(2024, 3, 15, 12)},
      {"same half-hour zone",
       -210,
       at(2024, 3, 15, 12),
       {"today"},
       {-3, -30},
       at(2024, 3, 15),
       at(2024, 3, 15, 23, 59, 59, 999)},
      {"explicit window",
       0,
       at(2024, 3, 15, 12),
       {"start_time=2024-03-01", "end_time=2024-03-02"},
       {-3, 0},
       at(2024, 3, 1),
       at(2024, 3, 2)},
      {"no window", 0, at(2024, 3, 15, 12), {"serial=A"}, {-3, 0}, TDateTime(), TDateTime()},
      // Server neither on UTC nor in the user's zone: 12:00 at UTC+1 is 08:00 at UTC-3.
      {"server +1, lasthour",
       60,
       at(2024, 3, 15, 12),
       {"lasthour"},
       {-3, 0},
       at(2024, 3, 15, 7),
       at(2024, 3, 15, 8)},
      {"server +1, today at 02:30",
       60,
       at(2024, 3, 15, 2, 30),
       {"today"},
       {-3, 0},
       at(2024, 3, 14),
       at(2024, 3, 14, 23, 59, 59, 999)},
      {"server +1, today at 03:30",
       60,
       at(2024, 3, 15, 3, 30),
       {"today"},
       {-3, 0},
       at(2024, 3, 14),
       at(2024, 3, 14, 23, 59, 59, 999)},
      {"server +1, today at 04:30",
       60,
       at(2024, 3, 15, 4, 30),
       {"today"},
       {-3, 0},
       at(2024, 3, 15),
       at(2024, 3, 15, 23, 59, 59, 999)},
      {"server +1, yesterday late at night east",
       60,
       at(2024, 3, 15, 23, 30),
       {"yesterday"},
       {5, 30},
       at(2024, 3, 15),
       at(2024, 3, 15, 23, 59, 59, 999)},
      {"server -5, last28days",
       -300,
       at(2024, 3, 15, 12),
       {"last28days"},
       {1, 0},
       at(2024, 2, 15, 6),
       at(2024, 3, 15, 5, 59, 59, 999)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Not const, because fixDates changes the window inside the object.
    TRequestInfo info = analyseParams(c.params, clockAt(c.now, c.serverOffsetMinutes));
    ASSERT_TRUE(info.IsValid());
    info.fixDates(c.userOffset);
    EXPECT_EQ(info.StartTime(), c.start);
    EXPECT_EQ(info.EndTime(), c.end);
  }
}

TEST(RequestInfoFixDates, DayWindowsAreRecomputedFromTheClockAtTheTimeOfTheShift) {
  // Analysed just before midnight, shifted just after it: the user's day follows the clock as it is now.
  const auto clock = clockAt(at(2024, 3, 15, 23, 58, 30));
  // The analysis keeps the shared clock, so the time set next is what fixDates will see.
  TRequestInfo info = analyseParams({"today"}, clock);
  clock->Set(at(2024, 3, 16, 0, 0, 30));
  // The user is one minute ahead, which makes it 00:01:30 on March 16. Had the time of the
  // analysis been used, 23:58:30 plus a minute would still fall on March 15 and the window would
  // be a day early.
  info.fixDates({0, 1});
  EXPECT_EQ(info.StartTime(), at(2024, 3, 16));
  EXPECT_EQ(info.EndTime(), at(2024, 3, 16, 23, 59, 59, 999));
}

}  // namespace
}  // namespace webapi
