#include "webapi.service.hpp"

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

std::string folderOf(const std::string& Path) {
  const std::size_t slash = Path.rfind('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : Path.substr(0, slash);
}

// Opens the file a link in a root-only folder names, when its own folder is writable by root alone, or by
// this process's user alone: a link or file planted there can then not turn this process's rights (root run
// by hand) against a file that the folder's owner could not write.
int openLinkTarget(const std::string& Link) {
  char buffer[4096];
  const ssize_t n = ::readlink(Link.c_str(), buffer, sizeof buffer);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buffer) return -1;
  std::string target(buffer, static_cast<std::size_t>(n));
  if (target.front() != '/') target = folderOf(Link) + "/" + target;
  const std::size_t slash = target.rfind('/');
  const std::string name = target.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return -1;
  // The folder is checked as opened, so it cannot be swapped between the check and the open.
  const int folder = ::open(folderOf(target).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) return -1;
  struct stat st {};
  int fd = -1;
  if (::fstat(folder, &st) == 0 && (st.st_uid == 0 || st.st_uid == ::geteuid()) &&
      (st.st_mode & (S_IWGRP | S_IWOTH)) == 0)
    fd = ::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0640);
  ::close(folder);
  return fd;
}

}  // namespace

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
  // folder), and its target is opened only in a folder no one else can write either.
  int fd = ::open(File.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0640);
  if (fd < 0 && errno == ELOOP) {
    struct stat st {};
    if (::stat(folderOf(File).c_str(), &st) == 0 && st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0)
      fd = openLinkTarget(File);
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

// A service object dropped while running (an error on the way out) stops its endpoints before the dispatcher
// goes: the parts' own order.
TTorvaneRestAPISVC::~TTorvaneRestAPISVC() = default;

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
    std::vector<std::string> warnings;
    const TApiSettings settings = TConfManager(folder).getSettings(&warnings);
    for (const std::string& warning : warnings) log->Warning(EscapeControls(warning));
    mirel::TMirelLogFile::SetEchoSkip(settings.Log.JournalAll ? nullptr : &IsRequestLogLine);
    FParts.emplace(BuildParts(settings, folder, fileLimit));
    Started = true;
    // Only now does a Type=notify unit count as started.
    NotifyServiceManager("READY=1");
  } catch (const std::exception& e) {
    WriteErrorFile(FFolder + (FFolder.empty() || FFolder.back() == '/' ? "" : "/") + "error.txt", e.what());
    throw;
  }
}

TServiceParts TTorvaneRestAPISVC::BuildParts(const TApiSettings& settings, const std::string& folder,
                                             const TFileLimit& fileLimit) {
  TServiceParts p;
  log->Info("Configurando o endpoint HTTP");
  THttpServerSettings http;
  // Only the low 16 bits make a port: 70000 listens on 4464.
  http.Port = static_cast<std::uint16_t>(settings.http.port);
  http.Address = settings.http.Address;
  if (settings.http.useSSL)
    p.Tls = TServerTLSSettings{settings.http.ssl.certPath, settings.http.ssl.keyPath,
                               settings.http.ssl.rootPath, settings.http.TlsCiphers};
  http.TLS = p.Tls;
  http.GzipMinBytes = static_cast<std::size_t>(settings.http.GzipMinBytes);
  http.FirstByteTimeout = std::chrono::seconds(settings.http.FirstByteSeconds);
  http.MaxQueuedRequests = static_cast<std::size_t>(settings.http.MaxQueuedRequests);
  StreamSettings(settings, FFolder, http);
  // Requests run on the event loops and wait there without holding a thread. A quarter of the cores (at
  // least two): the loops then serve several connections per wake-up, and the database and the clients
  // keep the other cores (bench/README.md).
  http.HandlersOnLoop = true;
  http.IoThreads = settings.http.IoThreads > 0 ? static_cast<std::size_t>(settings.http.IoThreads)
                                               : std::max(2u, (std::thread::hardware_concurrency() + 3) / 4);
  http.MaxConnections = settings.http.MaxConnections > 0
                            ? static_cast<std::size_t>(settings.http.MaxConnections)
                            : ConnectionCapFor(fileLimit.Now, http.MaxHandlerThreads);
  http.MaxConnectionsPerAddress = static_cast<std::size_t>(settings.http.MaxConnectionsPerAddress);
  try {
    http.TrustedProxies = TAddressRanges::Parse(settings.http.TrustedProxies);
  } catch (const std::invalid_argument& e) {
    throw std::runtime_error(std::string("[http] trusted_proxies: ") + e.what());
  }
  http.OnWarning = [log = log](const std::string& text) { log->Warning(EscapeControls(text)); };
  if (settings.Log.JsonAccess) {
    p.AccessJson = mirel::TMirelLogFile::NewLog(std::string(kLogName) + ".json",
                                                folder + "log/" + std::string(kJsonLogFile), false);
    // The text log already goes to the service manager's log; this one only repeats it in another form.
    if (auto file = std::dynamic_pointer_cast<mirel::TMirelLogFile>(p.AccessJson)) file->SetEcho(false);
    http.OnAnswered = [json = p.AccessJson](const THttpAnswered& answer) {
      json->Raw(AccessJsonLine(answer, LocalOffsetAt(answer.Received)));
    };
    log->Notice("JSON access log: log/access_json_<ddmmyyyy>.txt");
  }
  FKeepDays = settings.Log.KeepDays;
  FLogFolder = folder + "log";
  PruneOldLogs();
  FDrainSeconds = settings.http.DrainSeconds;
  log->Notice("HTTP Endpoint will listen on port " + std::to_string(http.Port));
  if (!http.Address.empty()) log->Notice("HTTP Endpoint binds the address " + http.Address + " alone");
  if (p.Tls) {
    log->Notice("Listening using SSL with cert file " + p.Tls->CertFile);
    if (const std::string exposed = KeyFileExposure(p.Tls->KeyFile); !exposed.empty()) log->Warning(exposed);
  } else {
    log->Notice("Using no SSL");
  }
  p.Failures = std::make_unique<TFailureLog>(
      [log = log](const std::string& Line) { log->Error(Line); },
      std::vector<std::string>{settings.Database.Password, settings.Mqtt.Password});
  p.Connector = NewConnector(settings.Database);
  p.LiveState = std::make_shared<TMqttLiveState>(
      settings.Mqtt, static_cast<std::size_t>(std::max(0, settings.http.EventStreams)));
  p.Api = NewServiceAPI(settings, p.Connector, p.LiveState, SystemClock(), [log = log](const std::string& m) {
            log->Warning(m);
          }).Api;
  p.Api->SetFailureHandler([failures = p.Failures.get()](
                               std::exception_ptr Failure, const THttpRequest& Request,
                               std::string_view Resource) { failures->Report(Failure, Request, Resource); });
  p.Metrics = std::make_unique<TServiceMetrics>(p.Api->ResourceWords(), settings.http.ProblemDetails);
  p.Metrics->Watch(p.Connector.get(), p.LiveState.get());
  p.Metrics->Watch(p.Api->Guard(), *p.Failures);
  if (p.LiveState->Session) {
    // A short wait, so the first requests after a start find the session standing.
    if (p.LiveState->Session->WaitReady(std::chrono::seconds(2)))
      log->Notice("Live state over one shared broker session");
    else
      log->Warning("No session with the broker yet (" + p.LiveState->Session->Ready() +
                   "): currentstate answers [] until it stands");
  }
  // The handlers reach the dispatcher directly, not through the parts, which are handed over only when built.
  p.Http = std::make_unique<THttpServer>(
      http,
      [this, api = p.Api.get(), metrics = p.Metrics.get()](const THttpRequest& Request,
                                                           THttpResponse& Response) {
        Serve(*api, *metrics, Request, Response, false);
      },
      [this, api = p.Api.get(), metrics = p.Metrics.get()](const THttpRequest& Request,
                                                           THttpResponse& Response) {
        return Serve(*api, *metrics, Request, Response, true);
      },
      CountingHook(AnswerHook(settings.http), *p.Metrics));
  p.Http->Start();
  p.Metrics->Watch(*p.Http);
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
        settings, [this] { return Draining(); },
        [metrics = p.Metrics.get()] { return metrics->Registry.Render(); }, p.LiveState, p.Connector);
    probes.Log = [log = log](const std::string& text) { log->Warning(EscapeControls(text)); };
    p.Admin = std::make_unique<TAdminEndpoint>(settings.Admin, std::move(probes));
    p.Admin->Start();
    log->Notice("Admin endpoint listens on " + settings.Admin.Address + ":" +
                std::to_string(p.Admin->LocalPort()));
  }
  return p;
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
  if (!pruned.DatedAhead.empty())
    log->Warning("Old log files not removed: " + EscapeControls(pruned.DatedAhead) +
                 " is dated after today; is the clock right?");
}

void TTorvaneRestAPISVC::ServiceStop(bool& Stopped) {
  FDraining = true;
  THttpServer* const httpServer = FParts ? FParts->Http.get() : nullptr;
  if (httpServer && FDrainSeconds > 0) {
    log->Notice("Stop requested: requests in flight have up to " + std::to_string(FDrainSeconds) +
                " s to finish");
    const std::size_t open = httpServer->Drain(std::chrono::seconds(FDrainSeconds));
    if (open > 0) log->Notice("Drain time over with " + std::to_string(open) + " connection(s) still open");
  }
  if (httpServer) httpServer->Stop();
  // The admin endpoint goes after the API endpoint has stopped, so readiness answers 503 for as long as
  // requests are let finish; then the rest in the parts' order.
  FParts.reset();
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
  if (!log || !FParts || FTerminated) return;
  // Rotated files are let go at the writer's next pass; this line goes into the new one.
  mirel::TMirelLogFile::ReopenAll();
  log->Notice("Reload requested: log files reopened");
  if (!FParts->Tls) return;
  try {
    FParts->Http->ReloadTLS(*FParts->Tls);
    log->Notice("TLS certificate reloaded from " + FParts->Tls->CertFile);
  } catch (const std::exception& e) {
    log->Error("TLS reload failed, the certificate in use stays: " + EscapeControls(e.what()));
  }
}

void TTorvaneRestAPISVC::httpServerCommandGet(const THttpRequest& Request, THttpResponse& Response) {
  Serve(*FParts->Api, *FParts->Metrics, Request, Response, false);
}

bool TTorvaneRestAPISVC::httpServerCommandQuick(const THttpRequest& Request, THttpResponse& Response) {
  return Serve(*FParts->Api, *FParts->Metrics, Request, Response, true);
}

bool TTorvaneRestAPISVC::Serve(TAPI& Api, TServiceMetrics& Metrics, const THttpRequest& Request,
                               THttpResponse& Response, bool atOnceOnly) {
  try {
    const auto started = std::chrono::steady_clock::now();
    if (atOnceOnly) {
      // Logged only once it is known to be answered here; otherwise the pool's run logs it.
      if (!Api.RunAtOnce(Request, Response)) return false;
      log->Notice(RequestLogLine(Request));
    } else {
      // Logged before it runs, so a request that hangs is in the log.
      log->Notice(RequestLogLine(Request));
      const auto running = Metrics.Running();
      Api.Run(Request, Response);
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
  return FParts ? FParts->Http->LocalPort() : 0;
}

std::uint16_t TTorvaneRestAPISVC::AdminPort() const {
  return FParts && FParts->Admin ? FParts->Admin->LocalPort() : 0;
}

}  // namespace webapi
