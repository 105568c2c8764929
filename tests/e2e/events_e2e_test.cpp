// Event streams of the live state from the built executable, read by curl, against the test database, the
// test broker and the simulated fleet playing the installation's machines.
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/e2e.hpp"
#include "support/eventually.hpp"
#include "support/fleet_sim.hpp"

namespace webapi {
namespace {

using namespace e2e;

// Bounds every wait so that a fault fails instead of hanging; not a measure of speed.
constexpr auto kPatience = 30s;

std::string scalar(const std::string& database, const std::string& sql) {
  const test::TPgEnv env;
  return sh("psql -X -A -t -q -h " + env.host + " -p " + env.port + " -U " + env.user + " -d " + database +
            " -c \"" + sql + "\"");
}

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  return text;
}

template <class TPred>
bool eventually(TPred pred, std::chrono::seconds patience = kPatience) {
  return test::eventually(pred, patience, 20ms);
}

// One event of a stream, as a client reads it.
struct TEvent {
  std::string type;
  std::string id;
  std::string data;
};

// The head (status line and fields) and the events of a stream's text; comments are collected apart.
struct TStream {
  std::string head;
  std::vector<TEvent> events;
  std::vector<std::string> comments;
  std::string retry;
};

TStream parseStream(const std::string& text) {
  TStream stream;
  const std::size_t end = text.find("\r\n\r\n");
  if (end == std::string::npos) return stream;
  stream.head = text.substr(0, end + 2);
  std::istringstream body(text.substr(end + 4));
  TEvent event;
  for (std::string line; std::getline(body, line);) {
    if (line.empty()) {
      if (!event.type.empty() || !event.data.empty()) stream.events.push_back(event);
      event = {};
    } else if (line.starts_with(":")) {
      stream.comments.push_back(line);
    } else if (line.starts_with("event: ")) {
      event.type = line.substr(7);
    } else if (line.starts_with("id: ")) {
      event.id = line.substr(4);
    } else if (line.starts_with("data: ")) {
      event.data += line.substr(6);
    } else if (line.starts_with("retry: ")) {
      stream.retry = line.substr(7);
    }
  }
  return stream;
}

std::string serialOf(const std::string& json) {
  rapidjson::Document doc;
  doc.Parse(json.c_str(), json.size());
  if (doc.HasParseError() || !doc.IsObject() || !doc.HasMember("serial") || !doc["serial"].IsString())
    return "(invalid)";
  return doc["serial"].GetString();
}

// The demo installation, its first key pair's machines played by the simulated fleet, and the service with
// event streams on (or the extra settings given).
struct TStreamingDemo {
  explicit TStreamingDemo(const std::string& mqttExtra, const std::string& httpExtra) {
    db.Exec("set time zone 'UTC';\n" + readFile(std::string(WEBAPI_SOURCE_DIR) + "/db/demo.sql") +
            "\nselect pg_temp.demo_installation(4);\n");
    const std::string pair =
        trimmed(scalar(db.Name(),
                       "select tusuario_key || ':' || tapiintegra_codigo from tusuario join tapiintegra "
                       "using (tusuario_id) order by tapiintegra_id limit 1"));
    Keys = pair;
    std::istringstream serials(trimmed(
        scalar(db.Name(),
               "select e.tsensor_id from tequipamento e join tapiintegraitem ai using (tequipamento_id) "
               "join tapiintegra a using (tapiintegra_id) join tusuario u using (tusuario_id) where "
               "tusuario_key || ':' || tapiintegra_codigo = '" +
                   pair + "'")));
    std::string list;
    for (std::string serial; std::getline(serials, serial);) {
      Machines.insert(serial);
      list += (list.empty() ? "" : ",") + serial;
    }
    if (Machines.empty()) return;
    const test::TMqttEnv mqtt;
    Fleet =
        std::make_unique<test::TFleetSim>(mqtt.host, mqtt.port, std::vector<std::string>{"--serials", list});
    Svc.Conf("[database]\nhostname=" + env.host + "\nport=" + env.port + "\ndatabase=" + db.Name() +
             "\nusername=" + env.user + "\npassword=\n[mqtt]\nhostname=" + mqtt.host + "\nport=" + mqtt.port +
             "\n" + mqttExtra + "[http]\nlisten_port=" + std::to_string(ApiPort) + "\nonly_ssl=0\n" +
             httpExtra + "[admin]\nport=" + std::to_string(AdminPort) + "\n[log]\naccess_format=json\n");
    Started = Svc.Start(ApiPort, AdminPort);
  }

  std::string Url(const std::string& query = "") const {
    return "http://127.0.0.1:" + std::to_string(ApiPort) + "/api/v1/currentstate" + query;
  }
  // curl reading a stream for at most `seconds`, its output (head included) into `out`; `extra` options.
  std::string StreamCommand(const fs::path& out, int seconds, const std::string& extra = "") const {
    return "curl -s -N -i --compressed --max-time " + std::to_string(seconds) +
           " -H 'Accept: text/event-stream' -u " + Keys + " " + extra + " '" + Url() + "' > " + out.string();
  }
  double Metric(const std::string& series) const {
    const std::string text =
        sh("curl -s --max-time 10 http://127.0.0.1:" + std::to_string(AdminPort) + "/metrics");
    const std::size_t at = text.find("\n" + series + " ");
    return at == std::string::npos ? -1 : std::stod(text.substr(at + series.size() + 2));
  }

  const test::TPgTestDatabase db;
  const test::TPgEnv env;
  std::string Keys;
  std::set<std::string> Machines;
  std::unique_ptr<test::TFleetSim> Fleet;
  const std::uint16_t ApiPort = freePort();
  const std::uint16_t AdminPort = [this] {
    std::uint16_t port = freePort();
    while (port == ApiPort) port = freePort();
    return port;
  }();
  TServiceProcess Svc;
  bool Started = false;
};

// Streams on, rounds short enough for a test to see several.
const std::string kStreams = "shared_session=1\npush_interval_ms=200\nsilent_after_ms=1500\n";

TEST(EventsE2E, AStreamPushesEachMachinesStateAndItsChangesAndReconnectsGetASnapshot) {
  WEBAPI_REQUIRE_PG();
  WEBAPI_REQUIRE_MQTT();
  TStreamingDemo demo(kStreams, "event_streams=2\ncors_origins=https://dash.example\n");
  ASSERT_FALSE(demo.Machines.empty());
  ASSERT_TRUE(demo.Started) << demo.Svc.Output();
  const fs::path out = demo.Svc.Dir / "stream.txt";

  // A browser's request, from a page of an allowed origin; curl asks for gzip too.
  sh(demo.StreamCommand(out, 3, "-H 'Origin: https://dash.example'"));
  const TStream first = parseStream(readFile(out));
  EXPECT_EQ(first.head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << first.head;
  for (const char* field :
       {"Content-Type: text/event-stream; charset=UTF-8\r\n", "Cache-Control: no-store\r\n",
        "X-Accel-Buffering: no\r\n", "Access-Control-Allow-Origin: https://dash.example\r\n"})
    EXPECT_NE(first.head.find(field), std::string::npos) << field << " missing in\n" << first.head;
  for (const char* field : {"Content-Length", "Content-Encoding"})
    EXPECT_EQ(first.head.find(field), std::string::npos) << field << " in\n" << first.head;
  EXPECT_EQ(first.retry, "3000");
  // Every machine's state, then its changes (the fleet's answers differ each time), each event its own id
  // and one line of JSON naming one of the key pair's machines.
  std::map<std::string, int> states;
  for (std::size_t i = 0; i < first.events.size(); ++i) {
    const TEvent& e = first.events[i];
    EXPECT_EQ(e.type, "state") << e.data;
    EXPECT_EQ(e.id, std::to_string(i + 1));
    const std::string serial = serialOf(e.data);
    EXPECT_TRUE(demo.Machines.contains(serial)) << e.data;
    ++states[serial];
  }
  EXPECT_EQ(states.size(), demo.Machines.size());
  for (const auto& [serial, count] : states) EXPECT_GE(count, 2) << serial;

  // A reconnect names the last id it saw: it gets a fresh snapshot, numbered anew.
  sh(demo.StreamCommand(out, 2, "-H 'Last-Event-ID: " + first.events.back().id + "'"));
  const TStream again = parseStream(readFile(out));
  ASSERT_GE(again.events.size(), demo.Machines.size());
  EXPECT_EQ(again.events.front().id, "1");
  std::set<std::string> snapshot;
  for (std::size_t i = 0; i < demo.Machines.size(); ++i) snapshot.insert(serialOf(again.events[i].data));
  EXPECT_EQ(snapshot, demo.Machines);

  // The serial filter holds as for any currentstate.
  const std::string one = *demo.Machines.begin();
  sh("curl -s -N --max-time 2 -H 'Accept: text/event-stream' -u " + demo.Keys + " '" +
     demo.Url("?serial=" + one) + "' > " + out.string());
  const TStream filtered = parseStream("\r\n\r\n" + readFile(out));
  ASSERT_FALSE(filtered.events.empty());
  for (const TEvent& e : filtered.events) EXPECT_EQ(serialOf(e.data), one);

  // A plain currentstate in between is answered from the streams' round, as ever a JSON array.
  const std::string plain = sh("curl -s --max-time 10 -u " + demo.Keys + " '" + demo.Url() + "'");
  rapidjson::Document array;
  array.Parse(plain.c_str());
  ASSERT_TRUE(array.IsArray()) << plain;
  EXPECT_EQ(array.Size(), demo.Machines.size());

  // Beyond event_streams: 503 with Retry-After, while the two open ones go on.
  const fs::path a = demo.Svc.Dir / "a.txt", b = demo.Svc.Dir / "b.txt";
  sh("(" + demo.StreamCommand(a, 4) + " & " + demo.StreamCommand(b, 4) + " &)");
  ASSERT_TRUE(eventually([&] { return demo.Metric("torvane_event_streams_open") == 2; }));
  const std::string refused =
      sh("curl -s -i --max-time 10 -H 'Accept: text/event-stream' -u " + demo.Keys + " '" + demo.Url() + "'");
  EXPECT_EQ(refused.rfind("HTTP/1.1 503", 0), 0u) << refused;
  EXPECT_NE(refused.find("Retry-After: 5\r\n"), std::string::npos) << refused;
  ASSERT_TRUE(eventually([&] { return demo.Metric("torvane_event_streams_open") == 0; }));
  EXPECT_EQ(demo.Metric("torvane_event_streams_refused_total"), 1);
  EXPECT_GT(demo.Metric("torvane_event_stream_events_total"), 0);
  EXPECT_GT(demo.Metric("torvane_event_stream_asks_total"), 0);

  // The text log names each stream when it opens; the JSON log has its length and bytes once it closed.
  std::size_t opened = 0;
  for (const std::string& line : demo.Svc.LogLines())
    if (line.find("New request from 127.0.0.1 to [GET] /api/v1/") != std::string::npos) ++opened;
  EXPECT_GE(opened, 6u);
  std::string json;
  for (const auto& f : fs::directory_iterator(demo.Svc.Dir / "log"))
    if (f.path().filename().string().starts_with("access_json_")) json += readFile(f.path());
  EXPECT_TRUE(std::regex_search(
      json, std::regex(R"("status":200,"bytes":[1-9][0-9]{3,},"duration_ms":[1-9][0-9]{2,})")))
      << json;

  // A stop ends open streams at once, each with a last comment; the drain does not wait for them.
  const fs::path last = demo.Svc.Dir / "last.txt";
  sh("(" + demo.StreamCommand(last, 60) + " &)");
  ASSERT_TRUE(eventually([&] { return demo.Metric("torvane_event_streams_open") == 1; }));
  EXPECT_EQ(demo.Svc.Stop(), 0);
  ASSERT_TRUE(eventually([&] { return readFile(last).ends_with(": the stream ends; reconnect\n\n"); }))
      << readFile(last);
  for (const std::string& line : demo.Svc.LogLines())
    EXPECT_EQ(line.find("Drain time over"), std::string::npos);
}

TEST(EventsE2E, WithoutTheSettingsAStreamRequestIsAnsweredAsToday) {
  WEBAPI_REQUIRE_PG();
  WEBAPI_REQUIRE_MQTT();
  for (const auto& [mqtt, http] : std::vector<std::pair<std::string, std::string>>{
           {"shared_session=1\n", ""}, {"", "event_streams=10\n"}}) {
    TStreamingDemo demo(mqtt, http);
    ASSERT_TRUE(demo.Started) << demo.Svc.Output();
    const std::string answer = sh("curl -s -i --max-time 20 -H 'Accept: text/event-stream' -u " + demo.Keys +
                                  " '" + demo.Url() + "'");
    EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK", 0), 0u) << answer;
    EXPECT_NE(answer.find("Content-Type: application/json"), std::string::npos) << answer;
    EXPECT_NE(answer.find("Content-Length: "), std::string::npos) << answer;
    EXPECT_EQ(demo.Svc.Stop(), 0);
  }
}

// The Python client of docs/clients.md, run as a reader would paste it: it reads every machine's state, and
// after a restart of the service it reconnects and reads on.
TEST(EventsE2E, ThePythonClientOfTheDocsReadsTheStream) {
  WEBAPI_REQUIRE_PG();
  WEBAPI_REQUIRE_MQTT();
  TStreamingDemo demo(kStreams, "event_streams=4\n");
  ASSERT_TRUE(demo.Started) << demo.Svc.Output();
  const std::string doc = readFile(std::string(WEBAPI_SOURCE_DIR) + "/docs/clients.md");
  const std::string fence = "```python events\n";
  const std::size_t start = doc.find(fence);
  ASSERT_NE(start, std::string::npos);
  const std::size_t end = doc.find("```\n", start + fence.size());
  const fs::path file = demo.Svc.Dir / "events.py";
  std::ofstream(file) << doc.substr(start + fence.size(), end - start - fence.size());
  const std::string user = demo.Keys.substr(0, demo.Keys.find(':'));
  const std::string key = demo.Keys.substr(demo.Keys.find(':') + 1);
  const std::string environment = "TORVANE_URL=http://127.0.0.1:" + std::to_string(demo.ApiPort) +
                                  " TORVANE_USER=" + user + " TORVANE_KEY=" + key + " ";

  int rc = -1;
  const std::string wanted = std::to_string(demo.Machines.size() * 3);
  const std::string out =
      sh(environment + "TORVANE_EVENTS=" + wanted + " timeout 60 python3 " + file.string() + " 2>&1", &rc);
  EXPECT_EQ(rc, 0) << out;
  std::set<std::string> serials;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    ASSERT_TRUE(line.starts_with("state ")) << out;
    serials.insert(line.substr(6, line.find(' ', 6) - 6));
  }
  EXPECT_EQ(serials, demo.Machines) << out;

  // Across a restart of the service: the stream ends, the client waits the retry and reads on.
  const fs::path log = demo.Svc.Dir / "events.txt";
  const fs::path pid = demo.Svc.Dir / "events.pid";
  sh("(" + environment + "TORVANE_EVENTS=1000 timeout 60 python3 " + file.string() + " > " + log.string() +
     " 2>&1 & echo $! > " + pid.string() + ")");
  ASSERT_TRUE(eventually([&] { return demo.Metric("torvane_event_streams_open") == 1; }));
  ASSERT_EQ(demo.Svc.Stop(), 0);
  const std::size_t before = readFile(log).size();
  ASSERT_TRUE(demo.Svc.Start(demo.ApiPort, demo.AdminPort)) << demo.Svc.Output();
  EXPECT_TRUE(eventually([&] { return readFile(log).size() > before + 100; })) << readFile(log);
  sh("kill " + trimmed(readFile(pid)) + " 2>/dev/null || true");
  EXPECT_EQ(demo.Svc.Stop(), 0);
}

// Keys are checked again every minute: a pair removed meanwhile ends its stream, with a comment saying why.
TEST(EventsE2E, AStreamEndsWithinAMinuteOfItsKeyPairsRemoval) {
  WEBAPI_REQUIRE_PG();
  WEBAPI_REQUIRE_MQTT();
  TStreamingDemo demo(kStreams, "event_streams=2\n");
  ASSERT_TRUE(demo.Started) << demo.Svc.Output();
  const fs::path out = demo.Svc.Dir / "stream.txt";
  sh("(" + demo.StreamCommand(out, 120) + " &)");
  ASSERT_TRUE(eventually([&] { return demo.Metric("torvane_event_streams_open") == 1; }));
  const std::string api = demo.Keys.substr(demo.Keys.find(':') + 1);
  demo.db.Exec(
      "delete from tapiintegraitem where tapiintegra_id in (select tapiintegra_id from tapiintegra "
      "where tapiintegra_codigo = '" +
      api + "');\ndelete from tapiintegra where tapiintegra_codigo = '" + api + "';");
  EXPECT_TRUE(eventually([&] { return demo.Metric("torvane_event_streams_open") == 0; }, 75s));
  EXPECT_TRUE(readFile(out).ends_with(": the key pair is no longer valid\n\n")) << readFile(out);
  EXPECT_EQ(demo.Svc.Stop(), 0);
}

}  // namespace
}  // namespace webapi
