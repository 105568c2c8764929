#include <gtest/gtest.h>

#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "support/fakes.hpp"
#include "webapi.api.hpp"
#include "webapi.formatter.json.hpp"
#include "webapi.route.factory.v1.hpp"

namespace webapi {
namespace {

using test::TFakeDaoFactory;
using test::TScript;
using TStrings = std::vector<std::string>;

// Answers "<document>:<elements>" and logs the call, so a test sees which list reached which document.
class TFakeFormatter final : public IFormatter {
 public:
  explicit TFakeFormatter(std::shared_ptr<TScript> script) : FScript(std::move(script)) {}
  std::string GetContentType() const override { return "test/fake"; }
  std::string FormatMachineInfo(const TMachineList& l) const override { return Doc("FormatMachineInfo", l); }
  std::string FormatMachineResumo(const TSummaryList& l) const override {
    return Doc("FormatMachineResumo", l);
  }
  std::string FormatConsolidated(const TConsolidatedList& l) const override {
    return Doc("FormatConsolidated", l);
  }
  std::string FormatMessageAlarm(const TMessageAlarmList& l) const override {
    return Doc("FormatMessageAlarm", l);
  }
  std::string FormatTagMTConnectList(const TTagMTConnectList& l) const override {
    return Doc("FormatTagMTConnectList", l);
  }
  std::string FormatOverallActive(const TOverallActiveStatusList& l) const override {
    return Doc("FormatOverallActive", l);
  }
  std::string FormatCurrentState(const std::string& text) const override {
    FScript->Call("FormatCurrentState");
    return "state:" + text;
  }
  std::string FormatTotalPulses(const TTotalPulsesList& l) const override {
    return Doc("FormatTotalPulses", l);
  }

 private:
  template <class List>
  std::string Doc(const std::string& what, const List& list) const {
    FScript->Call(what);
    return what + ":" + std::to_string(list.size());
  }
  std::shared_ptr<TScript> FScript;
};

std::unique_ptr<TAPI> makeApi(const std::shared_ptr<TScript>& script,
                              std::shared_ptr<const IFormatter> formatter) {
  auto daoFactory = std::make_unique<TFakeDaoFactory>(script);
  TAPI::TRouteFactories factories;
  factories.emplace(1, std::make_unique<TRouteFactoryV1>(formatter, daoFactory.get()));
  TApiSettings settings;
  settings.Master = {"mu", "ma"};
  return std::make_unique<TAPI>(settings, formatter, std::move(daoFactory), std::move(factories),
                                std::make_shared<TFixedClock>(TDateTime::FromParts(2024, 3, 15, 12), 0));
}

THttpResponse run(const TAPI& api, const std::string& document, TStrings params) {
  THttpRequest request;
  request.Command = "GET";
  request.Document = document;
  request.Params = std::move(params);
  THttpResponse response;
  api.Run(request, response);
  return response;
}

std::string joined(const TStrings& log) {
  return std::accumulate(log.begin(), log.end(), std::string(), [](std::string all, const std::string& s) {
    return all.empty() ? s : all + " " + s;
  });
}

const TStrings kWindow = {"start_time=2024-03-01", "end_time=2024-03-02"};

TStrings with(TStrings params, const TStrings& more) {
  params.insert(params.end(), more.begin(), more.end());
  return params;
}

struct TRouteCase {
  const char* name;
  std::string resource;  // appended to the keyed path
  TStrings params;
  int code;
  std::string body;  // for 200
  std::string calls;
  bool keysValid = true;
  std::string failAt{};
};

// currentstate asked for as an event stream: the stream when the data layer opens one, a 503 when the most
// are open, today's answer when streams are off or the client did not ask for one.
TEST(RoutesV1, CurrentStateAsAnEventStream) {
  using TWatch = TScript::TWatch;
  const std::string keys = "CreateInfoDao +dao isValidApiKey ";
  const struct {
    const char* name;
    const char* accept;
    TWatch watch;
    bool keysValid;
    int code;
    std::string calls;
  } cases[] = {
      {"open", "text/html, Text/Event-Stream", TWatch::Open, true, 200, keys + "WatchCurrentState ~dao"},
      {"full", "text/event-stream", TWatch::Full, true, 503, keys + "WatchCurrentState ~dao"},
      {"off", "text/event-stream", TWatch::Off, true, 200,
       keys + "WatchCurrentState GetCurrentState FormatCurrentState ~dao"},
      {"not asked for", "application/json", TWatch::Open, true, 200,
       keys + "GetCurrentState FormatCurrentState ~dao"},
      {"refused", "text/event-stream", TWatch::Open, false, 401, "CreateInfoDao +dao isValidApiKey ~dao"},
  };
  for (const auto& c : cases) {
    auto script = std::make_shared<TScript>();
    script->watch = c.watch;
    script->keysValid = c.keysValid;
    const auto api = makeApi(script, std::make_shared<TFakeFormatter>(script));
    THttpRequest request;
    request.Command = "GET";
    request.Document = "/api/v1/userkey/apikey/currentstate";
    request.Accept = c.accept;
    THttpResponse response;
    api->Run(request, response);
    EXPECT_EQ(response.ResponseNo, c.code) << c.name;
    EXPECT_EQ(joined(script->log), c.calls) << c.name;
    const bool streamed = c.calls.ends_with("WatchCurrentState ~dao") && c.code == 200;
    EXPECT_EQ(response.Pieces != nullptr, streamed) << c.name;
    EXPECT_EQ(response.RetryAfterSeconds, c.code == 503 ? 5 : 0) << c.name;
    if (!response.Pieces) continue;
    EXPECT_EQ(response.ContentType, "text/event-stream") << c.name;
    EXPECT_EQ(response.Headers, (std::vector<std::pair<std::string, std::string>>{
                                    {"Cache-Control", "no-store"}, {"X-Accel-Buffering", "no"}}))
        << c.name;
    EXPECT_EQ(response.ContentStream.value_or(""), "") << c.name;
  }
}

// The steps each route takes, in order, with every data-access object made (+dao) and released (~dao).
TEST(RoutesV1, OutcomesAndCallsByResource) {
  const std::string zone = "CreateInfoDao +dao getUserKeyTimezone ~dao ";
  const std::vector<TRouteCase> cases = {
      {"no resource word lists the machines",
       "",
       {},
       200,
       "FormatMachineInfo:2",
       "CreateInfoDao +dao isValidApiKey GetMachineInfo FormatMachineInfo ~dao"},
      {"info",
       "/info",
       {},
       200,
       "FormatMachineInfo:2",
       "CreateInfoDao +dao isValidApiKey GetMachineInfo FormatMachineInfo ~dao"},
      {"info ignores a window", "/info", kWindow, 200, "FormatMachineInfo:2",
       "CreateInfoDao +dao isValidApiKey GetMachineInfo FormatMachineInfo ~dao"},
      {"info with a date word still looks up the zone",
       "/info",
       {"today"},
       200,
       "FormatMachineInfo:2",
       "CreateInfoDao +dao isValidApiKey " + zone + "GetMachineInfo FormatMachineInfo ~dao"},
      {"info refused", "/info", {"today"}, 401, "", "CreateInfoDao +dao isValidApiKey ~dao", false},
      {"currentstate",
       "/currentstate",
       {},
       200,
       "state:",
       "CreateInfoDao +dao isValidApiKey GetCurrentState FormatCurrentState ~dao"},
      {"taglist",
       "/taglist",
       {"lasthour"},
       200,
       "FormatTagMTConnectList:2",
       "CreateInfoDao +dao isValidApiKey " + zone + "GetTagMTConnectList FormatTagMTConnectList ~dao"},
      {"summary with a window", "/summary", kWindow, 200, "FormatMachineResumo:2",
       "CreateSummaryDao +dao isValidApiKey GetSummary FormatMachineResumo ~dao"},
      {"summary with a date word",
       "/summary",
       {"today"},
       200,
       "FormatMachineResumo:2",
       "CreateSummaryDao +dao isValidApiKey " + zone + "GetSummary FormatMachineResumo ~dao"},
      {"summary without window, before the keys",
       "/summary",
       {"changedonly"},
       400,
       "",
       "CreateSummaryDao +dao ~dao",
       false},
      {"summary refused", "/summary", kWindow, 401, "", "CreateSummaryDao +dao isValidApiKey ~dao", false},
      {"message",
       "/message",
       {"yesterday"},
       200,
       "FormatMessageAlarm:2",
       "CreateSummaryDao +dao isValidApiKey " + zone + "GetMessageOrAlarmEntries FormatMessageAlarm ~dao"},
      {"alarm", "/alarm", kWindow, 200, "FormatMessageAlarm:2",
       "CreateSummaryDao +dao isValidApiKey GetMessageOrAlarmEntries FormatMessageAlarm ~dao"},
      {"alarm without window", "/alarm", {}, 400, "", "CreateSummaryDao +dao ~dao", false},
      {"message refused", "/message", kWindow, 401, "", "CreateSummaryDao +dao isValidApiKey ~dao", false},
      {"daily today",
       "/consolidated",
       {"daily", "today"},
       200,
       "FormatConsolidated:2",
       "CreateConsolidatedDao +dao isValidApiKey " + zone + "GetDailyConsolidated FormatConsolidated ~dao"},
      {"hourly wins over monthly", "/consolidated", with(kWindow, {"monthly", "hourly"}), 200,
       "FormatConsolidated:2",
       "CreateConsolidatedDao +dao isValidApiKey GetHourlyConsolidated FormatConsolidated ~dao"},
      {"weekly", "/consolidated", with(kWindow, {"weekly"}), 200, "FormatConsolidated:2",
       "CreateConsolidatedDao +dao isValidApiKey GetWeeklyConsolidated FormatConsolidated ~dao"},
      {"monthly", "/consolidated", with(kWindow, {"monthly"}), 200, "FormatConsolidated:2",
       "CreateConsolidatedDao +dao isValidApiKey GetMonthlyConsolidated FormatConsolidated ~dao"},
      {"period without window",
       "/consolidated",
       {"daily"},
       400,
       "",
       "CreateConsolidatedDao +dao ~dao",
       false},
      {"window without period",
       "/consolidated",
       {"today"},
       400,
       "",
       "CreateConsolidatedDao +dao ~dao",
       false},
      {"consolidated refused", "/consolidated", with(kWindow, {"daily"}), 401, "",
       "CreateConsolidatedDao +dao isValidApiKey ~dao", false},
      {"overallactive over the info DAO's machines",
       "/overallactive",
       {},
       200,
       "FormatOverallActive:2",
       "CreateConsolidatedDao +dao isValidApiKey CreateInfoDao +dao GetMachineInfo ~dao GetOverralActive "
       "FormatOverallActive ~dao"},
      {"overallactive ignores period and window", "/overallactive", with(kWindow, {"daily"}), 200,
       "FormatOverallActive:2",
       "CreateConsolidatedDao +dao isValidApiKey CreateInfoDao +dao GetMachineInfo ~dao GetOverralActive "
       "FormatOverallActive ~dao"},
      {"totalpulses with a date word",
       "/totalpulses",
       {"last7days"},
       200,
       "FormatTotalPulses:2",
       "CreateConsolidatedDao +dao isValidApiKey " + zone +
           "CreateInfoDao +dao GetMachineInfo ~dao GetTotalPulses FormatTotalPulses ~dao"},
      {"totalpulses refused",
       "/totalpulses",
       {},
       401,
       "",
       "CreateConsolidatedDao +dao isValidApiKey ~dao",
       false},
      // Unknown words never reach the database, whatever the keys and the window.
      {"capitalised word", "/Info", {"today"}, 404, "", "", false},
      {"capitals", "/SUMMARY", kWindow, 404, "", ""},
      {"unknown word", "/infos", {}, 404, "", "", false},
      {"word of the path form's keys", "/currentState", {}, 404, "", ""},
      // Failures anywhere answer 501 and still release every data-access object.
      {"machine list fails",
       "/overallactive",
       {},
       501,
       "",
       "CreateConsolidatedDao +dao isValidApiKey CreateInfoDao +dao GetMachineInfo ~dao ~dao",
       true,
       "GetMachineInfo"},
      {"statistics fail",
       "/totalpulses",
       {},
       501,
       "",
       "CreateConsolidatedDao +dao isValidApiKey CreateInfoDao +dao GetMachineInfo ~dao GetTotalPulses ~dao",
       true,
       "GetTotalPulses"},
      {"formatter fails", "/summary", kWindow, 501, "",
       "CreateSummaryDao +dao isValidApiKey GetSummary FormatMachineResumo ~dao", true,
       "FormatMachineResumo"},
      {"DAO factory fails", "/message", kWindow, 501, "", "CreateSummaryDao", true, "CreateSummaryDao"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto script = std::make_shared<TScript>();
    script->keysValid = c.keysValid;
    script->failAt = c.failAt;
    script->rows = 2;
    const auto api = makeApi(script, std::make_shared<TFakeFormatter>(script));
    const THttpResponse response = run(*api, "/api/v1/uk/ak" + c.resource, c.params);

    EXPECT_EQ(response.ResponseNo, c.code);
    EXPECT_EQ(response.ContentStream.value_or(""), c.body);
    EXPECT_EQ(response.ContentType, c.code == 200 ? "test/fake" : "");
    EXPECT_EQ(joined(script->log), c.calls);
    // The statistics cover exactly the machines the info DAO listed.
    if (c.calls.find("GetMachineInfo ~dao Get") != std::string::npos) {
      EXPECT_EQ(script->lentMachines, 2u);
    }
  }
}

// With the service's formatter, an empty result is a 200 with an empty document, never 404 or 204.
TEST(RoutesV1, EmptyResultsAnswerEmptyDocuments) {
  const std::vector<std::pair<std::string, TStrings>> requests = {
      {"", {}},
      {"/taglist", {}},
      {"/summary", {"today"}},
      {"/message", kWindow},
      {"/alarm", kWindow},
      {"/consolidated", {"weekly", "yesterday"}},
      {"/overallactive", {}},
      {"/totalpulses", {}},
  };
  for (const auto& [resource, params] : requests) {
    SCOPED_TRACE(resource);
    auto script = std::make_shared<TScript>();
    const auto api = makeApi(script, std::make_shared<TJSONFormatter>());
    const THttpResponse response = run(*api, "/api/v1/uk/ak" + resource, params);
    EXPECT_EQ(response.ResponseNo, 200);
    EXPECT_EQ(response.ContentStream.value_or("(none)"), "[]");
    EXPECT_EQ(response.ContentType, "application/json");
  }
}

// [api] timestamp_offset: documents with stamps name the user's offset, asked once per request; without the
// key nothing extra is asked and stamps end in Z.
TEST(RoutesV1, StampsNameTheUsersOffsetOnlyWhenAsked) {
  struct {
    std::string resource;
    TStrings params;
    bool withOffset;
    std::string stampEnd;
    long zoneLookups;
  } const cases[] = {
      {"/summary", kWindow, false, R"(.000Z")", 0},
      {"/summary", kWindow, true, R"(.000-03:00")", 1},
      {"/summary", {"today"}, true, R"(.000-03:00")", 1},  // the date word's lookup serves both
      {"/message", kWindow, true, R"(.000-03:00")", 1},
      {"/consolidated", {"daily", "last7days"}, true, R"(.000-03:00")", 1},
      {"/taglist", {}, true, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.resource + (c.withOffset ? " with offsets" : ""));
    auto script = std::make_shared<TScript>();
    script->rows = 1;
    const auto api = makeApi(script, std::make_shared<TJSONFormatter>(c.withOffset));
    const THttpResponse response = run(*api, "/api/v1/uk/ak" + c.resource, c.params);
    EXPECT_EQ(response.ResponseNo, 200);
    // An unset stamp is the zero date.
    if (!c.stampEnd.empty()) {
      EXPECT_NE(response.ContentStream->find("1899-12-30T00:00:00" + c.stampEnd), std::string::npos)
          << *response.ContentStream;
    }
    EXPECT_EQ(script->Count("getUserKeyTimezone"), c.zoneLookups);
  }
}

// The reason behind each refusal, for a problem document: what the analysis or the route found, never a key.
TEST(RoutesV1, RefusalsSayWhy) {
  const struct {
    std::string document;
    TStrings params;
    bool keysValid;
    int code;
    std::string reason;
  } cases[] = {
      {"/api/v1/uk/ak/summary",
       {"start_time=yesterday", "end_time=2024-01-01"},
       true,
       400,
       R"(start_time is not an ISO 8601 date: "yesterday")"},
      // A long value is shown in part, never cut inside a character (the euro sign spans bytes 63 to 65).
      {"/api/v1/uk/ak/summary",
       {"start_time=" + std::string(62, '2') + "\xE2\x82\xAC" + "x", "end_time=2024-01-01"},
       true,
       400,
       "start_time is not an ISO 8601 date: \"" + std::string(62, '2') + "...\""},
      {"/api/v1/uk/ak/summary/x",
       {},
       true,
       400,
       "the path matches neither /api/v<digit>/<user key>/<API key>[/<resource>] nor "
       "/api/v<digit>[/<resource>]"},
      {"/api/v1/uk/ak/summary",
       {},
       true,
       400,
       "a window is needed: start_time and end_time, or one of today, yesterday, lasthour, last24hours, "
       "last7days, last28days"},
      {"/api/v1/uk/ak/consolidated",
       {"today"},
       true,
       400,
       "a period is needed: hourly, daily, weekly or monthly"},
      {"/api/v1/uk/ak/info", {}, false, 401, "the user key and API key are refused"},
      {"/api/v1/info", {}, false, 401, "no keys: give them in the path or as HTTP Basic credentials"},
      {"/api/v1/uk/ak/Info", {}, true, 404, R"(no resource "Info")"},
      {"/api/v2/uk/ak/info", {}, true, 404, "API version 2 is not served"},
      {"/api/v1/uk/ak/info", {}, true, 200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.document);
    auto script = std::make_shared<TScript>();
    script->keysValid = c.keysValid;
    const auto api = makeApi(script, std::make_shared<TJSONFormatter>());
    const THttpResponse response = run(*api, c.document, c.params);
    EXPECT_EQ(response.ResponseNo, c.code);
    EXPECT_EQ(response.Reason, c.reason);
    EXPECT_EQ(response.Reason.find("uk"), std::string::npos);
  }
}

TEST(RoutesV1, FactoryNeedsItsCollaborators) {
  auto script = std::make_shared<TScript>();
  const TFakeDaoFactory daoFactory(script);
  EXPECT_THROW(TRouteFactoryV1(nullptr, &daoFactory), std::invalid_argument);
  EXPECT_THROW(TRouteFactoryV1(std::make_shared<TJSONFormatter>(), nullptr), std::invalid_argument);
}

// What requests are counted under in /metrics: the word the dispatcher resolved, never a key.
TEST(RoutesV1, DispatcherReportsTheResourceWordOfEitherPathFormAndNothingElse) {
  const auto script = std::make_shared<TScript>();
  const auto api = makeApi(script, std::make_shared<TJSONFormatter>());
  const struct {
    const char* path;
    const char* word;
  } cases[] = {
      {"/api/v1/info", "info"},
      {"/api/v1/userkey/apikey/currentstate", "currentstate"},
      {"/api/v2/u/k/totalpulses", "totalpulses"},
      {"/api/v1", "info"},  // no word asks for info, in both forms
      {"/api/v1/", "info"},
      {"/api/v1/userkey/apikey", "info"},
      {"/api/v1/userkey/apikey/", "info"},
      {"/api/v1/SUMMARY", "other"},  // as the routes match words
      {"/api/v1/info/", "other"},
      {"/api/v1/u/k/secretword", "other"},
      {"/api/v1/u/k/info/x", "other"},
      {"/api/vx/info", "other"},
      {"/API/v1/info", "info"},  // answered as info, so counted as info
      {"/info", "other"},
      {"", "other"},
  };
  for (const auto& c : cases) {
    const THttpResponse r = run(*api, c.path, {});
    EXPECT_EQ(r.Resource.empty() ? std::string_view("other") : r.Resource, c.word) << c.path;
  }
}

}  // namespace
}  // namespace webapi
