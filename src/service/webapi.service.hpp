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
#include "webapi.ds.http.hpp"
#include "webapi.service.admin.hpp"
#include "webapi.service.failureLog.hpp"
#include "webapi.service.httpServer.hpp"
#include "webapi.service.metrics.hpp"
#include "webapi.service.paths.hpp"

namespace webapi {

// The request path with the two non-empty segments after every "api/v<n>/" in it (user key and API key)
// masked.
std::string MaskApiKeys(std::string_view Path);
// Control characters (C0, DEL, C1), line and paragraph separators, bidirectional controls and bytes that are
// not UTF-8 as \xHH, and the backslash doubled, so outside text can neither start a log line, nor disguise
// one, nor make the file invalid UTF-8.
std::string EscapeControls(std::string_view Text);
// Text cut after at most MaxBytes (never inside a UTF-8 sequence), marked with its full length.
std::string CutForLog(std::string_view Text, std::size_t MaxBytes);
// "New request from <ip> to [<method>] <path>", keys masked, the path cut at 1 KiB, controls escaped.
std::string RequestLogLine(const THttpRequest& Request);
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
  // Logs, answers and counts one request; with atOnceOnly only one that needs no waiting (false otherwise,
  // nothing logged).
  bool Serve(const THttpRequest& Request, THttpResponse& Response, bool atOnceOnly);
  // With [log] keep_days set, once a day (the first call of a day): removes this service's daily log files
  // older than that and logs what it removed.
  void PruneOldLogs();

  const std::string FFolder;
  std::unique_ptr<THttpServer> httpServer;
  std::optional<TServerTLSSettings> httpServerSSLHandler;  // set when the endpoint speaks TLS
  // The live-state exchange's process-wide part, shared by the DAO factory, readiness and metrics.
  std::shared_ptr<TMqttLiveState> liveState;
  std::unique_ptr<TFailureLog> FFailures;  // outlives the dispatcher, which reports into it
  std::unique_ptr<TAPI> api;
  std::unique_ptr<TServiceMetrics> metrics;     // reads the data layer that api owns: dropped with it
  std::unique_ptr<TAdminEndpoint> adminServer;  // only when [admin] port is set
  std::shared_ptr<mirel::IMirelLog> log;
  std::shared_ptr<mirel::IMirelLog> accessJson;  // only with [log] access_format=json
  std::int32_t FKeepDays = 0;                    // [log] keep_days of this start
  std::string FLogFolder;
  std::chrono::local_days FPrunedDay = std::chrono::local_days::min();
  std::atomic<bool> FTerminated{false};
  std::atomic<bool> FDraining{false};
  std::int32_t FDrainSeconds = 0;  // [http] drain_seconds of this start
};

}  // namespace webapi
