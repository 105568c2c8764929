#pragma once
// The service: opens the access log, reads conf.ini, runs the HTTP(S) endpoint over the one dispatcher, and
// stops in order on request.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "mirel.log.hpp"
#include "webapi.api.hpp"
#include "webapi.dao.mqttSession.hpp"
#include "webapi.db.connection.hpp"
#include "webapi.ds.http.hpp"
#include "webapi.service.admin.hpp"
#include "webapi.service.failureLog.hpp"
#include "webapi.service.httpServer.hpp"
#include "webapi.service.logText.hpp"
#include "webapi.service.metrics.hpp"
#include "webapi.service.paths.hpp"

namespace webapi {

// What the optional [http] keys add to every answer (problem documents, cross-origin headers); empty when
// neither is set, so every answer goes out as without them.
THttpAnswerHook AnswerHook(const THttpSettings& Settings);
// The endpoint's settings for answers written as they are read: [http] stream_above_bytes, max_streams (at
// most half of the database sessions, so cheap requests always find one) and spool_max_mb, the spool files in
// $TMPDIR or else the service's Folder; a request that finds no place answers as a pool time-out.
void StreamSettings(const TApiSettings& Settings, const std::string& Folder, THttpServerSettings& Http);
// Hook, then the request counted in Metrics with the status it leaves (requests the service marked with
// CountFrom only). Metrics must outlive the endpoint's answers.
THttpAnswerHook CountingHook(THttpAnswerHook Hook, TServiceMetrics& Metrics);
// Replaces File with Message as lines ended by CR LF. Never follows a symbolic link in File's place; a new
// file gets mode 0640.
void WriteErrorFile(const std::string& File, const std::string& Message);

// What one start builds, declared in build order: the compiler's reverse destruction is the one teardown
// order (the endpoints before the metrics that count their answers, the dispatcher before the failure log it
// reports into and the data layer it borrows from).
struct TServiceParts {
  std::optional<TServerTLSSettings> Tls;          // set when the endpoint speaks TLS
  std::shared_ptr<mirel::IMirelLog> AccessJson;   // only with [log] access_format=json
  std::unique_ptr<TFailureLog> Failures;          // one ERROR line per failed request
  std::shared_ptr<const TPgConnector> Connector;  // how DAOs get their sessions
  // The live-state exchange's process-wide part, shared by the DAO factory, readiness and metrics.
  std::shared_ptr<TMqttLiveState> LiveState;
  std::unique_ptr<TAPI> Api;  // the dispatcher, its DAO factory over Connector and LiveState
  // Reads the data layer, the failure log and the endpoint; rendered only by the admin endpoint.
  std::unique_ptr<TServiceMetrics> Metrics;
  std::unique_ptr<THttpServer> Http;      // counts its answers into Metrics
  std::unique_ptr<TAdminEndpoint> Admin;  // only when [admin] port is set
};

class TTorvaneRestAPISVC {
 public:
  static constexpr std::string_view kName = "TorvaneRestAPISVC";
  static constexpr std::string_view kDisplayName = "Torvane: RestAPI";
  static constexpr std::string_view kLogName = "RestAPI4Torvane";
  // In log/, as daily files access_<ddmmyyyy>.txt and access_json_<ddmmyyyy>.txt.
  static constexpr std::string_view kTextLogFile = "access.txt";
  static constexpr std::string_view kJsonLogFile = "access_json.txt";

  // Folder holds conf.ini, log/ and error.txt: the executable's own folder unless told otherwise (tests).
  explicit TTorvaneRestAPISVC(std::string Folder = ExecutableDir());
  ~TTorvaneRestAPISVC();
  TTorvaneRestAPISVC(const TTorvaneRestAPISVC&) = delete;
  TTorvaneRestAPISVC& operator=(const TTorvaneRestAPISVC&) = delete;

  // Opens the access log, reads the settings and activates the endpoint. On failure writes error.txt,
  // releases what it built and throws the error on.
  void ServiceStart(bool& Started);
  // Runs queued main-thread calls until Terminate, then stops, logs "Service stopped" and finalises the logs.
  void ServiceExecute();
  // With drain_seconds set, first lets requests in flight finish for up to that long; then deactivates the
  // endpoint (no handler runs afterwards) and releases the dispatcher.
  void ServiceStop(bool& Stopped);
  // The stop request; any thread (not a signal handler). Readiness turns 503 from here on.
  void Terminate();
  // SIGHUP, on the thread that runs ServiceExecute: reloads the TLS certificate and key for new connections
  // (a failure keeps the ones in use and logs why) and reopens the log files; nothing else is read again.
  void Reload();
  bool Terminated() const { return FTerminated; }
  // True from a stop request on while requests in flight are let finish: readiness then reports 503.
  bool Draining() const { return FDraining; }

  // Called for every GET, HEAD and POST request, several at once.
  void httpServerCommandGet(const THttpRequest& Request, THttpResponse& Response);
  // Called first, on an I/O thread: answers and logs the requests that need no waiting; false for the rest.
  bool httpServerCommandQuick(const THttpRequest& Request, THttpResponse& Response);
  // The port actually bound, 0 before a successful start.
  std::uint16_t ListeningPort() const;
  // The admin listener's bound port, 0 when it is off.
  std::uint16_t AdminPort() const;

 private:
  // The composition root: every part of a start, in order, with the endpoints listening. A failure throws
  // after what was built is released.
  TServiceParts BuildParts(const TApiSettings& Settings, const std::string& Folder, const TFileLimit& Limit);
  // Logs, answers and counts one request with Api; with atOnceOnly only one that needs no waiting (false
  // otherwise, nothing logged).
  bool Serve(TAPI& Api, TServiceMetrics& Metrics, const THttpRequest& Request, THttpResponse& Response,
             bool atOnceOnly);
  // With [log] keep_days set, once a day (the first call of a day): removes this service's daily log files
  // older than that and logs what it removed.
  void PruneOldLogs();

  const std::string FFolder;
  std::shared_ptr<mirel::IMirelLog> log;  // before and after the parts: it logs their start and stop
  std::optional<TServiceParts> FParts;    // from a successful start to the stop
  std::int32_t FKeepDays = 0;             // [log] keep_days of this start
  std::string FLogFolder;
  std::chrono::local_days FPrunedDay = std::chrono::local_days::min();
  std::atomic<bool> FTerminated{false};
  std::atomic<bool> FDraining{false};
  std::int32_t FDrainSeconds = 0;  // [http] drain_seconds of this start
};

}  // namespace webapi
