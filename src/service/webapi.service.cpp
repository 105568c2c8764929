#include "webapi.service.hpp"
#include "webapi.text.hpp"

#include <malloc.h>

#include <chrono>
#include <fstream>
#include <stdexcept>
#include <utility>

#include "mirel.log.fileLog.hpp"
#include "webapi.confManager.hpp"
#include "webapi.service.api.hpp"
#include "webapi.service.cors.hpp"
#include "webapi.service.metrics.hpp"
#include "webapi.service.notify.hpp"
#include "webapi.service.problem.hpp"

namespace webapi {
namespace {

// Length of a leading "/api/v<digits>/" (letter case ignored, so no spelling leaks keys), or 0.
std::size_t apiPrefixLength(std::string_view path) {
  constexpr std::string_view kPrefix = "/api/v";
  if (path.size() < kPrefix.size()) return 0;
  for (std::size_t i = 0; i < kPrefix.size(); ++i)
    if (lowerAscii(path[i]) != kPrefix[i]) return 0;
  std::size_t i = kPrefix.size();
  const std::size_t digits = i;
  while (i < path.size() && isAsciiDigit(path[i])) ++i;
  if (i == digits || i == path.size() || path[i] != '/') return 0;
  return i + 1;
}

constexpr std::string_view kMask = "***";

}  // namespace

std::string MaskApiKeys(std::string_view Path) {
  const std::size_t prefix = apiPrefixLength(Path);
  if (prefix == 0) return std::string(Path);
  std::string out(Path.substr(0, prefix));
  std::string_view rest = Path.substr(prefix);
  for (int segment = 0; segment < 2 && !rest.empty(); ++segment) {
    const std::size_t slash = rest.find('/');
    if (slash != 0) out += kMask;
    if (slash == std::string_view::npos) return out;
    out += '/';
    rest.remove_prefix(slash + 1);
  }
  out += rest;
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
  for (std::size_t i = 0; i < Text.size(); ++i) {
    const auto c = static_cast<unsigned char>(Text[i]);
    if (c < 0x20 || c == 0x7F) {
      escape(c);
    } else if (c == '\\') {
      out += "\\\\";
    } else if (c == 0xC2 && i + 1 < Text.size() && static_cast<unsigned char>(Text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(Text[i + 1]) <= 0x9F) {
      // U+0080..U+009F (NEL among them) end lines in some viewers.
      escape(c);
      escape(static_cast<unsigned char>(Text[++i]));
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string RequestLogLine(const THttpRequest& Request) {
  return "New request from " + EscapeControls(Request.RemoteIP) + " to [" + EscapeControls(Request.Command) +
         "] " + EscapeControls(MaskApiKeys(Request.Document));
}

void WriteErrorFile(const std::string& File, const std::string& Message) {
  std::ofstream out(File, std::ios::binary | std::ios::trunc);
  std::string_view rest = Message;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out << line << "\r\n";
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
  }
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
  mirel::TMirelLogFile::Initialize();
  try {
    const std::string folder = FFolder.empty() || FFolder.back() == '/' ? FFolder : FFolder + "/";
    log = mirel::TMirelLogFile::NewLog(std::string(kLogName), folder + "log/access.txt", false);
    log->Info("===================");
    log->Info("RestAPI4Torvane - Win32SVC. v beta");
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
    FDrainSeconds = settings.http.DrainSeconds;
    log->Notice("HTTP Endpoint will listen on port " + std::to_string(http.Port));
    if (httpServerSSLHandler)
      log->Notice("Listening using SSL with cert file " + httpServerSSLHandler->CertFile);
    else
      log->Notice("Using no SSL");
    TServiceAPI parts =
        NewServiceAPI(settings, SystemClock(), [log = log](const std::string& m) { log->Warning(m); });
    api = std::move(parts.Api);
    metrics = std::make_unique<TServiceMetrics>(api->ResourceWords());
    metrics->Watch(&parts.DaoFactory->Connector(), &parts.DaoFactory->LiveStateStats());
    httpServer = std::make_unique<THttpServer>(
        http,
        [this](const THttpRequest& Request, THttpResponse& Response) {
          httpServerCommandGet(Request, Response);
        },
        [this](const THttpRequest& Request, THttpResponse& Response) {
          return httpServerCommandQuick(Request, Response);
        },
        AnswerHook(settings.http));
    httpServer->Start();
    if (settings.Admin.Port != 0) {
      adminServer = std::make_unique<TAdminEndpoint>(
          settings.Admin,
          ServiceProbes(
              settings, [this] { return Draining(); }, [this] { return metrics->Registry.Render(); }));
      adminServer->Start();
      log->Notice("Admin endpoint listens on " + settings.Admin.Address + ":" +
                  std::to_string(adminServer->LocalPort()));
    }
    Started = true;
    // Only now does a Type=notify unit count as started.
    NotifyServiceManager("READY=1");
  } catch (const std::exception& e) {
    httpServer.reset();
    adminServer.reset();
    api.reset();
    metrics.reset();
    WriteErrorFile(FFolder + (FFolder.empty() || FFolder.back() == '/' ? "" : "/") + "error.txt", e.what());
    throw;
  }
}

void TTorvaneRestAPISVC::ServiceExecute() {
  log->Info("Service started");
  auto& mainThread = mirel::TMainThreadQueue::Instance();
  while (!FTerminated) mainThread.WaitAndRun(std::chrono::milliseconds(1000));
  NotifyServiceManager("STOPPING=1");
  bool stopped = false;
  ServiceStop(stopped);
  log->Info("Service stopped");
  mirel::TMirelLogFile::Finalize();
  mainThread.RunPending();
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
  httpServer.reset();
  // Stopped after the API endpoint, so readiness answers 503 for as long as requests are let finish.
  adminServer.reset();
  api.reset();
  metrics.reset();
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

void TTorvaneRestAPISVC::Terminate() {
  FDraining = true;
  FTerminated = true;
  mirel::TMainThreadQueue::Instance().Wake();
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
    metrics->CountRequest(Response.Resource, Response.ResponseNo, std::chrono::steady_clock::now() - started);
  } catch (const std::exception& e) {
    log->Error("Erro on request: " + EscapeControls(e.what()));
  } catch (...) {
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
