#include "webapi.service.hpp"
#include "webapi.text.hpp"

#include <malloc.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <utility>
#include <vector>

#include "mirel.log.fileLog.hpp"
#include "webapi.confManager.hpp"
#include "webapi.db.pool.hpp"
#include "webapi.service.accessLog.hpp"
#include "webapi.service.api.hpp"
#include "webapi.service.cors.hpp"
#include "webapi.service.metrics.hpp"
#include "webapi.service.notify.hpp"
#include "webapi.service.problem.hpp"

namespace webapi {
namespace {

// Length of "api/v<digits>/" at the start of text (letter case ignored, so no spelling leaks keys), or 0.
std::size_t apiPrefixAt(std::string_view text) {
  constexpr std::string_view kPrefix = "api/v";
  if (text.size() < kPrefix.size()) return 0;
  for (std::size_t i = 0; i < kPrefix.size(); ++i)
    if (lowerAscii(text[i]) != kPrefix[i]) return 0;
  std::size_t i = kPrefix.size();
  const std::size_t digits = i;
  while (i < text.size() && isAsciiDigit(text[i])) ++i;
  if (i == digits || i == text.size() || text[i] != '/') return 0;
  return i + 1;
}

constexpr std::string_view kMask = "***";
// Logged paths longer than this are cut (at a character boundary) and marked.
constexpr std::size_t kMaxLoggedPath = 1024;

}  // namespace

std::string MaskApiKeys(std::string_view Path) {
  // Wherever "api/v<n>/" appears (an absolute-form target, a doubled slash, a second prefix), the next two
  // non-empty segments are masked: whatever a client meant as keys never reaches the log.
  std::vector<bool> masked(Path.size(), false);
  for (std::size_t i = 0; i < Path.size(); ++i) {
    const std::size_t prefix = apiPrefixAt(Path.substr(i));
    if (prefix == 0) continue;
    std::size_t pos = i + prefix;
    for (int segment = 0; segment < 2 && pos < Path.size();) {
      if (Path[pos] == '/') {
        ++pos;
        continue;
      }
      while (pos < Path.size() && Path[pos] != '/') masked[pos++] = true;
      ++segment;
    }
  }
  std::string out;
  out.reserve(Path.size());
  for (std::size_t i = 0; i < Path.size(); ++i) {
    if (!masked[i]) {
      out += Path[i];
    } else if (i == 0 || !masked[i - 1]) {
      out += kMask;
    }
  }
  return out;
}

std::string EscapeControls(std::string_view Text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(Text.size());
  const auto escape = [&out](unsigned char c) {
    out += "\\x";
    out += kHex[c >> 4];
    out += kHex[c & 0x0F];
  };
  for (std::size_t i = 0; i < Text.size();) {
    const auto c = static_cast<unsigned char>(Text[i]);
    std::uint32_t cp = 0;
    const std::size_t len = Utf8Sequence(Text, i, cp);
    if (len == 0) {
      escape(c);  // not UTF-8: the log file stays valid UTF-8
      ++i;
    } else if (cp < 0x20 || cp == 0x7F || MisleadsReader(cp)) {
      for (std::size_t k = 0; k < len; ++k) escape(static_cast<unsigned char>(Text[i + k]));
      i += len;
    } else if (c == '\\') {
      out += "\\\\";
      ++i;
    } else {
      out.append(Text, i, len);
      i += len;
    }
  }
  return out;
}

std::string CutForLog(std::string_view Text, std::size_t MaxBytes) {
  if (Text.size() <= MaxBytes) return std::string(Text);
  std::size_t cut = MaxBytes;
  // Not inside a UTF-8 sequence: back to the byte that starts it.
  while (cut > 0 && (static_cast<unsigned char>(Text[cut]) & 0xC0) == 0x80 && MaxBytes - cut < 3) --cut;
  return std::string(Text.substr(0, cut)) + "...[cut: " + std::to_string(Text.size()) + " bytes]";
}

std::string RequestLogLine(const THttpRequest& Request) {
  return "New request from " + EscapeControls(Request.RemoteIP) + " to [" + EscapeControls(Request.Command) +
         "] " + EscapeControls(CutForLog(MaskApiKeys(Request.Document), kMaxLoggedPath));
}

void WriteErrorFile(const std::string& File, const std::string& Message) {
  std::string text;
  std::string_view rest = Message;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    text.append(line).append("\r\n");
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
  }
  // A link planted in its place would have the service overwrite whatever it points to. Only a folder that
  // root alone can write may hold one, since root put it there (the package links error.txt into the log
  // folder).
  int fd = ::open(File.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0640);
  if (fd < 0 && errno == ELOOP) {
    const std::size_t slash = File.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : File.substr(0, slash);
    struct stat st {};
    if (::stat(folder.c_str(), &st) == 0 && st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0)
      fd = ::open(File.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0640);
  }
  if (fd < 0) return;  // the start fails anyway and says why on standard error
  for (std::size_t done = 0; done < text.size();) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

TTorvaneRestAPISVC::TTorvaneRestAPISVC(std::string Folder) : FFolder(std::move(Folder)) {}

TTorvaneRestAPISVC::~TTorvaneRestAPISVC() {
  // A service object dropped while running (an error on the way out) still stops before the dispatcher goes.
  if (httpServer) httpServer->Stop();
  if (adminServer) adminServer->Stop();
}

namespace {

void TuneAllocator() {
  // Answers and query results of a few hundred KB would otherwise get fresh pages from mmap on every request,
  // and the page faults cost more than writing them (1.7x the rate on a 300 KB summary). Blocks up to 16 MiB
  // come from the heap and are reused; each arena keeps at most 32 MiB of free memory.
  mallopt(M_MMAP_THRESHOLD, 16 << 20);
  mallopt(M_TRIM_THRESHOLD, 32 << 20);
}

}  // namespace

void TTorvaneRestAPISVC::ServiceStart(bool& Started) {
  Started = false;
  TuneAllocator();
  // Before anything opens a file: the usual soft limit of 1,024 is run out by a thousand idle sockets.
  const TFileLimit fileLimit = RaiseFileLimit();
  mirel::TMirelLogFile::Initialize();
  try {
    const std::string folder = FFolder.empty() || FFolder.back() == '/' ? FFolder : FFolder + "/";
    log = mirel::TMirelLogFile::NewLog(std::string(kLogName), folder + "log/" + std::string(kTextLogFile),
                                       false);
    log->Info("===================");
    log->Info("RestAPI4Torvane - Win32SVC. v " + std::string(kServiceVersion));
    const TApiSettings settings = TConfManager(folder).getSettings();
    log->Info("Configurando o endpoint HTTP");
    THttpServerSettings http;
    // Only the low 16 bits make a port: 70000 listens on 4464.
    http.Port = static_cast<std::uint16_t>(settings.http.port);
    if (settings.http.useSSL)
      httpServerSSLHandler = TServerTLSSettings{settings.http.ssl.certPath, settings.http.ssl.keyPath,
                                                settings.http.ssl.rootPath};
    else
      httpServerSSLHandler.reset();
    http.TLS = httpServerSSLHandler;
    http.GzipMinBytes = static_cast<std::size_t>(settings.http.GzipMinBytes);
    http.FirstByteTimeout = std::chrono::seconds(settings.http.FirstByteSeconds);
    http.MaxQueuedRequests = static_cast<std::size_t>(settings.http.MaxQueuedRequests);
    StreamSettings(settings, FFolder, http);
    // Requests run on the event loops, one per core, and wait there without holding a thread.
    http.HandlersOnLoop = true;
    http.IoThreads = settings.http.IoThreads > 0 ? static_cast<std::size_t>(settings.http.IoThreads)
                                                 : std::max(2u, std::thread::hardware_concurrency());
    http.MaxConnections = settings.http.MaxConnections > 0
                              ? static_cast<std::size_t>(settings.http.MaxConnections)
                              : ConnectionCapFor(fileLimit.Now, http.MaxHandlerThreads);
    http.OnWarning = [log = log](const std::string& text) { log->Warning(EscapeControls(text)); };
    if (settings.Log.JsonAccess) {
      accessJson = mirel::TMirelLogFile::NewLog(std::string(kLogName) + ".json",
                                                folder + "log/" + std::string(kJsonLogFile), false);
      // The text log already goes to the service manager's log; this one only repeats it in another form.
      if (auto file = std::dynamic_pointer_cast<mirel::TMirelLogFile>(accessJson)) file->SetEcho(false);
      http.OnAnswered = [json = accessJson](const THttpAnswered& answer) {
        json->Raw(AccessJsonLine(answer, LocalOffsetAt(answer.Received)));
      };
      log->Notice("JSON access log: log/access_json_<ddmmyyyy>.txt");
    }
    FKeepDays = settings.Log.KeepDays;
    FLogFolder = folder + "log";
    PruneOldLogs();
    FDrainSeconds = settings.http.DrainSeconds;
    log->Notice("HTTP Endpoint will listen on port " + std::to_string(http.Port));
    if (httpServerSSLHandler) {
      log->Notice("Listening using SSL with cert file " + httpServerSSLHandler->CertFile);
      if (const std::string exposed = KeyFileExposure(httpServerSSLHandler->KeyFile); !exposed.empty())
        log->Warning(exposed);
    } else {
      log->Notice("Using no SSL");
    }
    FFailures = std::make_unique<TFailureLog>(
        [this](const std::string& Line) { log->Error(Line); },
        std::vector<std::string>{settings.Database.Password, settings.Mqtt.Password});
    TServiceAPI parts =
        NewServiceAPI(settings, SystemClock(), [log = log](const std::string& m) { log->Warning(m); });
    api = std::move(parts.Api);
    api->SetFailureHandler([failures = FFailures.get()](
                               std::exception_ptr Failure, const THttpRequest& Request,
                               std::string_view Resource) { failures->Report(Failure, Request, Resource); });
    liveState = parts.DaoFactory->LiveState();
    const std::shared_ptr<const TPgConnector> connector = parts.DaoFactory->Connector();
    metrics = std::make_unique<TServiceMetrics>(api->ResourceWords(), settings.http.ProblemDetails);
    metrics->Watch(connector.get(), liveState.get());
    metrics->Watch(api->Guard(), *FFailures);
    if (liveState->Session) {
      // A short wait, so the first requests after a start find the session standing.
      if (liveState->Session->WaitReady(std::chrono::seconds(2)))
        log->Notice("Live state over one shared broker session");
      else
        log->Warning("No session with the broker yet (" + liveState->Session->Ready() +
                     "): currentstate answers [] until it stands");
    }
    httpServer = std::make_unique<THttpServer>(
        http,
        [this](const THttpRequest& Request, THttpResponse& Response) {
          httpServerCommandGet(Request, Response);
        },
        [this](const THttpRequest& Request, THttpResponse& Response) {
          return httpServerCommandQuick(Request, Response);
        },
        CountingHook(AnswerHook(settings.http), *metrics));
    httpServer->Start();
    metrics->Watch(*httpServer);
    // Told only when there was something to raise, so an ordinary start logs its usual lines.
    if (!fileLimit.Error.empty())
      log->Warning("Open files: the soft limit of " + std::to_string(fileLimit.Before) +
                   " could not be raised: " + fileLimit.Error + "; up to " +
                   std::to_string(http.MaxConnections) + " client connections");
    else if (fileLimit.Now != fileLimit.Before)
      log->Notice("Open files: soft limit raised from " + std::to_string(fileLimit.Before) + " to " +
                  std::to_string(fileLimit.Now) + "; up to " + std::to_string(http.MaxConnections) +
                  " client connections");
    if (settings.Admin.Port != 0) {
      TAdminProbes probes = ServiceProbes(
          settings, [this] { return Draining(); }, [this] { return metrics->Registry.Render(); }, liveState,
          connector);
      probes.Log = [log = log](const std::string& text) { log->Warning(EscapeControls(text)); };
      adminServer = std::make_unique<TAdminEndpoint>(settings.Admin, std::move(probes));
      adminServer->Start();
      log->Notice("Admin endpoint listens on " + settings.Admin.Address + ":" +
                  std::to_string(adminServer->LocalPort()));
    }
    Started = true;
    // Only now does a Type=notify unit count as started.
    NotifyServiceManager("READY=1");
  } catch (const std::exception& e) {
    adminServer.reset();
    // The endpoint first: its answers are counted into the metrics until it has stopped.
    httpServer.reset();
    metrics.reset();
    api.reset();
    liveState.reset();
    WriteErrorFile(FFolder + (FFolder.empty() || FFolder.back() == '/' ? "" : "/") + "error.txt", e.what());
    throw;
  }
}

void TTorvaneRestAPISVC::ServiceExecute() {
  log->Info("Service started");
  auto& mainThread = mirel::TMainThreadQueue::Instance();
  while (!FTerminated) {
    PruneOldLogs();  // at the day's switch
    mainThread.WaitAndRun(std::chrono::milliseconds(1000));
  }
  NotifyServiceManager("STOPPING=1");
  bool stopped = false;
  ServiceStop(stopped);
  log->Info("Service stopped");
  mirel::TMirelLogFile::Finalize();
  mainThread.RunPending();
}

void TTorvaneRestAPISVC::PruneOldLogs() {
  if (FKeepDays <= 0) return;
  const auto today = std::chrono::floor<std::chrono::days>(mirel::LocalLogClock()->LocalNow());
  if (today == FPrunedDay) return;
  FPrunedDay = today;
  const std::string text = std::string(kTextLogFile), json = std::string(kJsonLogFile);
  const std::vector<std::string> stems = {text.substr(0, text.rfind('.')), json.substr(0, json.rfind('.'))};
  const TPruneResult pruned =
      PruneLogFiles(FLogFolder, stems, ".txt", std::chrono::year_month_day{today}, FKeepDays);
  if (!pruned.Removed.empty()) {
    // A first start with the key set may find years of files: the line names a few and counts the rest.
    constexpr std::size_t kNamed = 10;
    std::string names;
    for (std::size_t i = 0; i < pruned.Removed.size() && i < kNamed; ++i)
      names += (i == 0 ? "" : ", ") + pruned.Removed[i];
    if (pruned.Removed.size() > kNamed)
      names += " and " + std::to_string(pruned.Removed.size() - kNamed) + " more";
    log->Notice("Log files older than " + std::to_string(FKeepDays) +
                " day(s) removed: " + EscapeControls(names));
  }
  for (const std::string& failed : pruned.Failed)
    log->Warning("Old log file not removed: " + EscapeControls(failed));
}

void TTorvaneRestAPISVC::ServiceStop(bool& Stopped) {
  FDraining = true;
  if (httpServer && FDrainSeconds > 0) {
    log->Notice("Stop requested: requests in flight have up to " + std::to_string(FDrainSeconds) +
                " s to finish");
    const std::size_t open = httpServer->Drain(std::chrono::seconds(FDrainSeconds));
    if (open > 0) log->Notice("Drain time over with " + std::to_string(open) + " connection(s) still open");
  }
  if (httpServer) httpServer->Stop();
  // Stopped after the API endpoint, so readiness answers 503 for as long as requests are let finish; the
  // endpoint object goes after the metrics, which read its counters.
  adminServer.reset();
  metrics.reset();
  httpServer.reset();
  api.reset();
  liveState.reset();
  Stopped = true;
}

THttpAnswerHook AnswerHook(const THttpSettings& Settings) {
  const TCorsPolicy cors(Settings.CorsOrigins);
  if (!Settings.ProblemDetails && !cors.Enabled()) return {};
  return [problems = Settings.ProblemDetails, cors](const THttpRequest& Request, THttpResponse& Response) {
    if (problems) AddProblemDetails(Response);
    // After the problem document: a preflight's 501 becomes a 204 without one.
    cors.Apply(Request, Response);
  };
}

void StreamSettings(const TApiSettings& Settings, const std::string& Folder, THttpServerSettings& Http) {
  Http.StreamAboveBytes = static_cast<std::size_t>(std::max(0, Settings.http.StreamAboveBytes));
  Http.SpoolMaxBytes = static_cast<std::uint64_t>(std::max(0, Settings.http.SpoolMaxMb)) << 20;
  const char* tmp = std::getenv("TMPDIR");
  Http.SpoolFolder = tmp != nullptr && *tmp != '\0' ? std::string(tmp) : Folder;
  if (!Http.SpoolFolder.empty() && Http.SpoolFolder.size() > 1 && Http.SpoolFolder.back() == '/')
    Http.SpoolFolder.pop_back();
  const int sessions =
      Settings.Database.PoolSize > 0 ? Settings.Database.PoolSize : Settings.Database.MaxSessions;
  int streams = std::max(1, Settings.http.MaxStreams);
  if (sessions > 0) streams = std::min(streams, std::max(1, sessions / 2));
  Http.MaxStreams = static_cast<std::size_t>(streams);
  Http.StreamWait = std::chrono::milliseconds(Settings.Database.PoolWaitMs > 0 ? Settings.Database.PoolWaitMs
                                                                               : TDBSettings().PoolWaitMs);
  Http.StreamsBusy = [streams, wait = Http.StreamWait] {
    return std::make_exception_ptr(TPgPoolTimeout("no place for a streamed answer came free within " +
                                                  std::to_string(wait.count()) + " ms (max_streams " +
                                                  std::to_string(streams) + ")"));
  };
}

THttpAnswerHook CountingHook(THttpAnswerHook Hook, TServiceMetrics& Metrics) {
  return [hook = std::move(Hook), &Metrics](const THttpRequest& Request, THttpResponse& Response) {
    if (hook) hook(Request, Response);
    if (Response.CountFrom)
      Metrics.CountRequest(Response.Resource, Response.ResponseNo,
                           std::chrono::steady_clock::now() - *Response.CountFrom);
  };
}

void TTorvaneRestAPISVC::Terminate() {
  FDraining = true;
  FTerminated = true;
  mirel::TMainThreadQueue::Instance().Wake();
}

void TTorvaneRestAPISVC::Reload() {
  if (!log || !httpServer || FTerminated) return;
  // Rotated files are let go at the writer's next pass; this line goes into the new one.
  mirel::TMirelLogFile::ReopenAll();
  log->Notice("Reload requested: log files reopened");
  if (!httpServerSSLHandler) return;
  try {
    httpServer->ReloadTLS(*httpServerSSLHandler);
    log->Notice("TLS certificate reloaded from " + httpServerSSLHandler->CertFile);
  } catch (const std::exception& e) {
    log->Error("TLS reload failed, the certificate in use stays: " + EscapeControls(e.what()));
  }
}

void TTorvaneRestAPISVC::httpServerCommandGet(const THttpRequest& Request, THttpResponse& Response) {
  Serve(Request, Response, false);
}

bool TTorvaneRestAPISVC::httpServerCommandQuick(const THttpRequest& Request, THttpResponse& Response) {
  return Serve(Request, Response, true);
}

bool TTorvaneRestAPISVC::Serve(const THttpRequest& Request, THttpResponse& Response, bool atOnceOnly) {
  try {
    const auto started = std::chrono::steady_clock::now();
    if (atOnceOnly) {
      // Logged only once it is known to be answered here; otherwise the pool's run logs it.
      if (!api->RunAtOnce(Request, Response)) return false;
      log->Notice(RequestLogLine(Request));
    } else {
      // Logged before it runs, so a request that hangs is in the log.
      log->Notice(RequestLogLine(Request));
      api->Run(Request, Response);
    }
    Response.CountFrom = started;  // counted by CountingHook, once the answer is final
  } catch (const std::exception& e) {
    AnswerFailure(Response);
    log->Error("Erro on request: " + EscapeControls(e.what()));
  } catch (...) {
    AnswerFailure(Response);
    log->Error("Erro on request: unknown error");
  }
  return true;
}

std::uint16_t TTorvaneRestAPISVC::ListeningPort() const {
  return httpServer ? httpServer->LocalPort() : 0;
}

std::uint16_t TTorvaneRestAPISVC::AdminPort() const {
  return adminServer ? adminServer->LocalPort() : 0;
}

}  // namespace webapi
