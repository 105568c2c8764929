/*
 * Runs requests through the dispatcher with a fake route, route factory and DAO factory that all
 * write their steps into one shared script. A script's settings decide whether the route refuses,
 * fails or answers, and its log then shows which steps ran, in what order, and when objects were
 * released. The first tests compare status codes and bodies, the next ones the order of steps and
 * of destruction. One test uses the service's real dispatcher for answers that need no database,
 * and the last checks that a document written in batches equals the one written whole.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/fakes.hpp"
#include "webapi.api.hpp"
#include "webapi.formatter.json.hpp"
#include "webapi.route.factory.hpp"
#include "webapi.route.hpp"
#include "webapi.service.api.hpp"

namespace webapi {
namespace {

using test::TFakeDaoFactory;
using test::TScript;
using TStrings = std::vector<std::string>;

// What the fake route does at each step.
struct TRouteScript : TScript {
  // When false the route sets 400 and stops, standing for a resource that finds its parameters
  // wrong.
  bool paramsValid = true;
  int processCode = 200;  // 0 leaves the code alone
  // Compared byte for byte with the body of a 200 answer.
  std::string content = "[{\"serial\":\"A\"}]";
  // Throws an int, which a handler for std::exception alone would let through.
  bool throwNonStd = false;
};

// Takes its DAO while being built, checks the keys through it and answers from the script.
class TFakeRoute final : public TRoute {
 public:
  // The script is shared with the test, which reads the log after the route is gone. No formatter
  // is passed, as the answer is ready-made text.
  TFakeRoute(TRequestInfo& Request, const TDaoFactory* DaoFactory, std::shared_ptr<TRouteScript> script)
      : TRoute(Request, nullptr, DaoFactory), FScript(std::move(script)) {
    FScript->log.push_back("+route");
  }
  // Reads the request on the way out: it must still be alive (caught by the sanitizer build otherwise).
  ~TFakeRoute() override { FScript->log.push_back("~route " + FRequest.Query()); }

 protected:
  // Runs after the constructor's own entry, as the logged order "+route", "CreateDao" shows. It
  // cannot be called from the base constructor, where a virtual call would not yet reach this
  // override.
  void CreateDao() override {
    // Call records the step; a case that names this step in failAt makes it fail at this point.
    // The other steps use it in the same way.
    FScript->Call("CreateDao");
    FDao = FDaoFactory->CreateInfoDao();
  }
  // Sets the code itself before returning false, since the return value only stops the sequence
  // and does not choose a status.
  bool ValidateParams() override {
    FScript->Call("ValidateParams");
    if (!FScript->paramsValid) Response.Code = 400;
    return FScript->paramsValid;
  }
  bool Authorize() override {
    FScript->Call("Authorize");
    // The base class does the checking and this route only supplies the DAO, so the log shows
    // "isValidApiKey" right after "Authorize".
    return CheckKeys(*FDao);
  }
  void AdjustDates() override {
    FScript->Call("AdjustDates");
    // The base version does the real work; for a date word it takes a second DAO, which the
    // sequence test sees come and go.
    TRoute::AdjustDates();
  }
  void Process() override {
    FScript->Call("Process");
    // Written once the dates were adjusted, so the log tells which window the route would query
    // and whether the master pair was recognised.
    FScript->log.push_back("window " + FRequest.StartTime().ToString() +
                           (FRequest.IsMasterAccess() ? " master" : ""));
    if (FScript->processCode != 0) Response.Fill(FScript->processCode, FScript->content, "application/json");
    // Thrown after the answer was filled in, so the 501 expected for it must also replace a
    // finished 200 and its content.
    if (FScript->throwNonStd) throw 42;
    // A last point of failure, after the answer is stored, to show that a late error still wins
    // over it.
    FScript->Call("Processed");
  }

 private:
  std::shared_ptr<TRouteScript> FScript;
  // Members go after the destructor body has run, hence "~route fake" before "~dao" in the
  // expected logs.
  std::shared_ptr<IInfoDao> FDao;
};

// Knows the word "fake"; every other word gets the base factory's not-found route.
class TFakeRouteFactory final : public TRouteFactory {
 public:
  // Keeps the DAO factory as a plain pointer without owning it, so that factory has to outlive
  // this one.
  TFakeRouteFactory(const TDaoFactory* DaoFactory, std::shared_ptr<TRouteScript> script)
      : TRouteFactory(nullptr, DaoFactory), FScript(std::move(script)) {}
  ~TFakeRouteFactory() override { FScript->log.push_back("~routeFactory"); }
  std::unique_ptr<TRoute> GetRoute(TRequestInfo& Request) const override {
    FScript->Call("GetRoute");
    // Matched by exact case, so "Fake" falls through to the base factory and ends as 404.
    if (Request.Query() == "fake") return TRoute::Make<TFakeRoute>(Request, FDaoFactory, FScript);
    return TRouteFactory::GetRoute(Request);
  }
  // Tells which requests have a route with work to do. The cases expect RunAtOnce to decline a
  // well-formed request for this word, and to answer one for another resource itself.
  bool Waits(const TRequestInfo& Request) const override { return Request.Query() == "fake"; }

 private:
  std::shared_ptr<TRouteScript> FScript;
};

// The only pair that counts as master in these tests; the ordinary requests use "uk" and "ak".
TApiSettings settingsWithMaster() {
  TApiSettings settings;
  settings.Master = {"mu", "ma"};
  return settings;
}

// Builds a complete dispatcher around one script. The route factory gets the DAO factory's address
// before ownership moves to the dispatcher; moving a unique_ptr does not move the object, so the
// address stays good.
std::unique_ptr<TAPI> makeApi(const std::shared_ptr<TRouteScript>& script) {
  auto daoFactory = std::make_unique<TFakeDaoFactory>(script);
  TAPI::TRouteFactories factories;
  // Only version 1 is registered, which is what makes versions 0 and 2 unknown.
  factories.emplace(1, std::make_unique<TFakeRouteFactory>(daoFactory.get(), script));
  // The clock stands at noon on 15 March 2024, so windows made from date words are the same on
  // each run.
  return std::make_unique<TAPI>(settingsWithMaster(), nullptr, std::move(daoFactory), std::move(factories),
                                std::make_shared<TFixedClock>(TDateTime::FromParts(2024, 3, 15, 12), 0));
}

THttpRequest get(const std::string& document, TStrings params = {}) {
  THttpRequest request;
  request.Command = "GET";
  request.Document = document;
  request.Params = std::move(params);
  return request;
}

THttpResponse run(const TAPI& api, const THttpRequest& request) {
  THttpResponse response;
  // No status code is -1, so a code that Run forgot to set would show.
  response.ResponseNo = -1;
  api.Run(request, response);
  return response;
}

// The defaults describe a request that succeeds, so a row names only what differs. Rows use
// designated initialisers, which must follow the order of the fields declared here.
struct TRunCase {
  const char* name;
  THttpRequest request;
  int code;
  bool atOnce = false;  // answered before any route runs, so also by RunAtOnce
  // The script's settings for this case.
  bool paramsValid = true;
  bool keysValid = true;
  int processCode = 200;
  std::string content = "[{\"serial\":\"A\"}]";
  std::string failAt{};
  bool throwNonStd = false;
};

// Any method but exactly "GET" must give 501, including "HEAD", lower-case "get" and an empty one.
// The path is a good one, so nothing else can cause the refusal.
TRunCase withMethod(const char* name, const char* method) {
  TRunCase c{.name = name, .request = get("/api/v1/uk/ak/fake"), .code = 501, .atOnce = true};
  c.request.Command = method;
  return c;
}

TEST(Dispatcher, StatusCodesAndOnlyTwoHundredCarriesABody) {
  const THttpRequest fake = get("/api/v1/uk/ak/fake");
  // Same path as the good request, so the flag alone must lead to the 400.
  THttpRequest unreadable = fake;
  unreadable.Unreadable = true;
  // The rows follow a request inward: method, path, dates, version, resource, then the route's own
  // steps. A trailing slash gives 400 because the path has neither form, while version 2 gives 404
  // because the path is well formed but has no routes. Whatever is thrown from the route factory
  // onwards ends as 501.
  std::vector<TRunCase> cases = {
      withMethod("POST", "POST"),
      withMethod("HEAD", "HEAD"),
      withMethod("lower-case get", "get"),
      withMethod("no method", ""),
      {.name = "path of neither form", .request = get("/api/v1/uk/ak/fake/"), .code = 400, .atOnce = true},
      {.name = "unreadable target", .request = unreadable, .code = 400, .atOnce = true},
      {.name = "unreadable date",
       .request = get("/api/v1/uk/ak/fake", {"start_time=2024-13-01", "end_time=2024-01-02"}),
       .code = 400,
       .atOnce = true},
      {.name = "version without routes", .request = get("/api/v2/uk/ak/fake"), .code = 404, .atOnce = true},
      {.name = "version 0", .request = get("/api/v0/uk/ak/fake"), .code = 404, .atOnce = true},
      {.name = "unknown resource", .request = get("/api/v1/uk/ak/other"), .code = 404, .atOnce = true},
      {.name = "upper-case resource", .request = get("/api/v1/uk/ak/Fake"), .code = 404, .atOnce = true},
      {.name = "route refuses parameters", .request = fake, .code = 400, .paramsValid = false},
      {.name = "route refuses keys", .request = fake, .code = 401, .keysValid = false},
      {.name = "answer", .request = fake, .code = 200},
      {.name = "empty answer", .request = fake, .code = 200, .content = ""},
      {.name = "non-ASCII answer",
       .request = fake,
       .code = 200,
       .content = "[\"Torno \xC3\x82mbar \xE2\x80\x94 5\xC2\xB0\"]"},
      {.name = "route sets no code", .request = fake, .code = 404, .processCode = 0},
      {.name = "route's own refusal drops its content",
       .request = fake,
       .code = 403,
       .processCode = 403,
       .content = "secret"},
      {.name = "route factory fails", .request = fake, .code = 501, .failAt = "GetRoute"},
      {.name = "route fails while built", .request = fake, .code = 501, .failAt = "CreateDao"},
      {.name = "DAO factory fails", .request = fake, .code = 501, .failAt = "CreateInfoDao"},
      {.name = "parameter check fails", .request = fake, .code = 501, .failAt = "ValidateParams"},
      {.name = "key check fails", .request = fake, .code = 501, .failAt = "isValidApiKey"},
      {.name = "zone lookup fails",
       .request = get("/api/v1/uk/ak/fake", {"lasthour"}),
       .code = 501,
       .failAt = "getUserKeyTimezone"},
      {.name = "processing fails", .request = fake, .code = 501, .failAt = "Process"},
      {.name = "fails after the answer was stored", .request = fake, .code = 501, .failAt = "Processed"},
      {.name = "throws what is no exception", .request = fake, .code = 501, .throwNonStd = true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Called twice for each case, so that Run and RunAtOnce each have a script of their own and
    // the entries of one cannot spoil the counts of the other.
    const auto scripted = [&c] {
      auto script = std::make_shared<TRouteScript>();
      script->paramsValid = c.paramsValid;
      script->keysValid = c.keysValid;
      script->processCode = c.processCode;
      script->content = c.content;
      script->failAt = c.failAt;
      script->throwNonStd = c.throwNonStd;
      return script;
    };
    const auto script = scripted();
    const auto api = makeApi(script);
    const THttpResponse response = run(*api, c.request);

    // The I/O thread's first try gives the same answer where no route has to run, and touches nothing
    // (no route, no DAO, no answer) where one does.
    const auto quickScript = scripted();
    THttpResponse quick;
    quick.ResponseNo = -1;
    EXPECT_EQ(makeApi(quickScript)->RunAtOnce(c.request, quick), c.atOnce);
    // Still -1 where the first try declined: it must leave the response untouched for the full run
    // that follows.
    EXPECT_EQ(quick.ResponseNo, c.atOnce ? c.code : -1);
    if (!c.atOnce) {
      EXPECT_EQ(quickScript->Count("+route"), 0);
      EXPECT_EQ(quickScript->Count("+dao"), 0);
    }

    EXPECT_EQ(response.ResponseNo, c.code);
    if (c.code == 200) {
      // An empty answer must still have a body of zero length, which differs from having none at
      // all.
      ASSERT_TRUE(response.ContentStream.has_value());
      EXPECT_EQ(*response.ContentStream, c.content);
      EXPECT_EQ(response.ContentType, "application/json");
      EXPECT_EQ(response.CharSet, "UTF-8");
    } else {
      // Holds for a route's own refusal as well: the 403 row stores "secret" and nothing of it may
      // get out.
      EXPECT_FALSE(response.ContentStream.has_value());
      EXPECT_EQ(response.ContentType, "");
      EXPECT_EQ(response.CharSet, "");
    }
    // Whatever happened, every route and DAO made for the request is gone when Run returns.
    EXPECT_EQ(script->Count("+route"), script->Count("~route fake"));
    EXPECT_EQ(script->Count("+dao"), script->Count("~dao"));
  }
}

TEST(Dispatcher, RefusalsBeforeTheRouteTouchNothing) {
  // Refused for the method, the path and the version in turn. The last carries a date word, which
  // must not cause a zone lookup for a request that has no route.
  for (const THttpRequest& request : {[] {
                                        THttpRequest r = get("/api/v1/uk/ak/fake");
                                        r.Command = "POST";
                                        return r;
                                      }(),
                                      get("/api/v1/uk/ak/fake/"), get("/api/v2/uk/ak/fake", {"today"})}) {
    SCOPED_TRACE(request.Command + " " + request.Document);
    auto script = std::make_shared<TRouteScript>();
    const auto api = makeApi(script);
    run(*api, request);
    // Not even "GetRoute" may appear. The dispatcher is still alive here, so the entries its
    // factories log when destroyed are not there yet.
    EXPECT_EQ(script->log, TStrings{});
  }
}

// The steps are the entire expected log, so an extra step fails the test just as a missing one
// does.
struct TSequenceCase {
  const char* name;
  std::string resource = "fake";
  TStrings params{};
  bool paramsValid = true;
  bool keysValid = true;
  int code;
  TStrings steps;
};

TEST(RouteSequence, StepsRunInOrderAndStopAtTheFirstRefusal) {
  // What precedes the first check whenever the fake route is built; each row adds only what
  // follows.
  const TStrings built{"GetRoute", "+route", "CreateDao", "CreateInfoDao", "+dao"};
  auto after = [&](TStrings more) {
    TStrings all = built;
    all.insert(all.end(), more.begin(), more.end());
    return all;
  };
  // Parameters are checked before keys, so a bad request costs no key lookup, and dates are
  // adjusted only for keys that were accepted. In the date word row, Process sees 08:00 against a
  // clock fixed at 12:00: the window has already been moved when it starts.
  const TSequenceCase cases[] = {
      {.name = "parameters refused: no key check",
       .paramsValid = false,
       .code = 400,
       .steps = after({"ValidateParams", "~route fake", "~dao"})},
      {.name = "keys refused",
       .keysValid = false,
       .code = 401,
       .steps = after({"ValidateParams", "Authorize", "isValidApiKey", "~route fake", "~dao"})},
      {.name = "all steps, no date word",
       .code = 200,
       .steps = after({"ValidateParams", "Authorize", "isValidApiKey", "AdjustDates", "Process",
                       "window (not set)", "Processed", "~route fake", "~dao"})},
      // One zone lookup, on a DAO of its own released before processing, and the window already moved.
      {.name = "date word",
       .params = {"lasthour"},
       .code = 200,
       .steps = after({"ValidateParams", "Authorize", "isValidApiKey", "AdjustDates", "CreateInfoDao", "+dao",
                       "getUserKeyTimezone", "~dao", "Process", "window 2024-03-15 08:00:00.000", "Processed",
                       "~route fake", "~dao"})},
      {.name = "not-found route with a date word",
       .resource = "other",
       .params = {"today"},
       .code = 404,
       .steps = {"GetRoute"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto script = std::make_shared<TRouteScript>();
    script->paramsValid = c.paramsValid;
    script->keysValid = c.keysValid;
    const auto api = makeApi(script);
    EXPECT_EQ(run(*api, get("/api/v1/uk/ak/" + c.resource, c.params)).ResponseNo, c.code);
    // Compared before the dispatcher goes out of scope, which would add the factories' own
    // entries.
    EXPECT_EQ(script->log, c.steps);
  }
}

TEST(RouteSequence, ARouteWithoutItsOwnKeyCheckRefusesEveryone) {
  // Overrides nothing, so what is tested is the base class's default, which is to refuse. A new
  // resource whose author forgets the key check is then closed and not open.
  class TBareRoute final : public TRoute {
   public:
    explicit TBareRoute(TRequestInfo& Request) : TRoute(Request, nullptr, nullptr) {}
  };
  // An ordinary pair, the master pair and a path with no keys: the default makes no exception for
  // master access.
  for (const char* document : {"/api/v1/uk/ak/x", "/api/v1/mu/ma/x", "/api/v1/x"}) {
    TRequestInfo request(get(document), "mu", "ma",
                         std::make_shared<TFixedClock>(TDateTime::FromParts(2024, 1, 1), 0));
    EXPECT_EQ(TRoute::Make<TBareRoute>(request)->Execute().Code, 401) << document;
  }
}

TEST(Dispatcher, HandsTheMasterPairToTheAnalysis) {
  auto script = std::make_shared<TRouteScript>();
  const auto api = makeApi(script);
  run(*api, get("/api/v1/mu/ma/fake"));
  // Only the first half matches, which must not be enough for master access.
  run(*api, get("/api/v1/mu/mb/fake"));
  // Count compares whole entries; if it matched beginnings, the plain text on the next line would
  // be counted twice.
  EXPECT_EQ(script->Count("window (not set) master"), 1);
  EXPECT_EQ(script->Count("window (not set)"), 1);
}

TEST(Dispatcher, ReleasesRouteFactoriesBeforeTheDaoFactory) {
  auto script = std::make_shared<TRouteScript>();
  // No request was run, so the log holds nothing but the two destructors. Route factories point to
  // the DAO factory without owning it; the other order would leave them with a dangling pointer
  // while they are torn down.
  makeApi(script).reset();
  EXPECT_EQ(script->log, (TStrings{"~routeFactory", "~daoFactory"}));
}

// The service's own dispatcher: the answers that are settled before any database access.
TEST(Dispatcher, ServiceDispatcherAnswersWithoutTheDatabase) {
  // Built from default settings apart from the master pair, since none of the requests below may
  // get as far as needing a connection.
  const auto apiOwner = NewServiceAPI(settingsWithMaster()).Api;
  const TAPI& api = *apiOwner;
  // Known resource, but no period is given, so its parameter check refuses before the keys are
  // looked at.
  EXPECT_EQ(run(api, get("/api/v1/uk/ak/summary")).ResponseNo, 400);
  // Here a date word is given and the refusal still comes from the parameters, not from the keys.
  EXPECT_EQ(run(api, get("/api/v1/uk/ak/consolidated", {"today"})).ResponseNo, 400);
  EXPECT_EQ(run(api, get("/api/v1/uk/ak/Summary", {"today"})).ResponseNo, 404);
  EXPECT_EQ(run(api, get("/api/v2/uk/ak")).ResponseNo, 404);
  EXPECT_EQ(run(api, get("/api/v1/uk/ak/summary/")).ResponseNo, 400);
}

}  // namespace
}  // namespace webapi

namespace webapi {
namespace {

// A document written in batches, to a sink or into the response, is byte for byte the formatter's document
// of the whole list, however the list was cut.
TEST(RouteDocument, BatchesJoinIntoTheDocumentOfTheWholeList) {
  // Formats each batch as a complete document of its own and leaves the joining to WriteDocument,
  // which is the part under test.
  class TBatchRoute final : public TRoute {
   public:
    TBatchRoute(TRequestInfo& Request, std::shared_ptr<const IFormatter> Formatter)
        : TRoute(Request, std::move(Formatter), nullptr) {}
    // Sizes of successive batches, taken from the front of the list. Their sum must not exceed the
    // number of items, as the iterators in Process are not checked. Both fields are filled in
    // after the route is made.
    std::vector<std::size_t> Cuts;
    TMessageAlarmList All;

   protected:
    // The default refuses everyone, so without this Process would never run.
    bool Authorize() override { return true; }
    void Process() override {
      WriteDocument([&](const TPartSink& out) {
        std::size_t at = 0;
        for (const std::size_t n : Cuts) {
          // An empty batch is still passed on as the document of an empty list, and must add
          // neither an item nor a separator.
          out(Formatter().FormatMessageAlarm(TMessageAlarmList(All.begin() + at, All.begin() + at + n)));
          at += n;
        }
      });
    }
  };
  // Collects the pieces in the order they arrive, so the body can be compared with the whole
  // document.
  struct TSink final : IAnswerSink {
    std::string Type, Body;
    void Open(const std::string& ContentType, bool) override { Type = ContentType; }
    void Write(std::string_view Piece) override { Body += Piece; }
  };
  TMessageAlarmList all;
  // The values contain a quote and letters outside ASCII, so joining is tried on text that needs
  // escaping and on multi-byte characters.
  for (int i = 0; i < 6; ++i)
    all.push_back({"S" + std::to_string(i), "Torno \"" + std::to_string(i), {}, "ção"});
  const auto formatter = std::make_shared<TJSONFormatter>();
  // The second field is the sum of the cuts, the part of the list the batches cover: {2, 0} writes
  // the first two of six items. No batch at all, one empty batch and two empty batches must each
  // equal the document of an empty list.
  const struct {
    std::vector<std::size_t> cuts;
    std::size_t elements;
  } cases[] = {
      {{}, 0}, {{0}, 0}, {{0, 0}, 0}, {{6}, 6}, {{1, 2, 3}, 6}, {{0, 3, 0, 3, 0}, 6}, {{2, 0}, 2},
  };
  for (const auto& c : cases) {
    const TMessageAlarmList list(all.begin(), all.begin() + c.elements);
    const std::string expected = formatter->FormatMessageAlarm(list);
    // Both ways out are compared with the same text: pieces handed to a sink, and content gathered
    // in the response.
    for (const bool sunk : {false, true}) {
      TRequestInfo request(get("/api/v1/uk/ak/alarm"), "mu", "ma",
                           std::make_shared<TFixedClock>(TDateTime::FromParts(2024, 1, 1), 0));
      auto route = TRoute::Make<TBatchRoute>(request, formatter);
      // Make returns the base type, so the cast is needed to reach the two fields set next.
      auto& batches = static_cast<TBatchRoute&>(*route);
      batches.Cuts = c.cuts;
      batches.All = all;
      TSink sink;
      const TResponse response = route->Execute(nullptr, {}, sunk ? &sink : nullptr);
      EXPECT_EQ(response.Code, 200);
      EXPECT_EQ(sunk ? sink.Body : response.Content, expected) << c.cuts.size() << " batches, sunk " << sunk;
      // Tells the caller where the body went, so that it does not look for one in the response
      // after a sink has taken it.
      EXPECT_EQ(response.Sunk, sunk);
      if (sunk) {
        EXPECT_EQ(sink.Type, "application/json");
      }
    }
  }
}

}  // namespace
}  // namespace webapi
