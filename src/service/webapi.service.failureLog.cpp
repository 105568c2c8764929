#include "webapi.service.failureLog.hpp"

#include "webapi.service.logText.hpp"

namespace webapi {
namespace {

void maskAll(std::string& text, std::string_view secret) {
  // Short values would mask ordinary words; no key or password we know of is that short.
  if (secret.size() < 4) return;
  // The search resumes behind the three asterisks, so the mask itself is never searched again.
  for (std::size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 3))
    text.replace(at, secret.size(), "***");
}

// The path segments that hold keys in the keyed form: the two after "/api/v<n>/" (the short form's keys are
// the Basic credentials).
std::vector<std::string_view> pathKeys(std::string_view document) {
  std::vector<std::string_view> segments;
  // Empty segments are skipped: "/api/v1/U/K/x" yields api, v1, U, K and stops there, returning U
  // and K.
  while (!document.empty() && segments.size() < 4) {
    const std::size_t slash = document.find('/');
    if (slash != 0) segments.push_back(document.substr(0, slash));
    if (slash == std::string_view::npos) break;
    document.remove_prefix(slash + 1);
  }
  if (segments.size() < 4) return {};
  return {segments[2], segments[3]};
}

}  // namespace

TFailureLog::TFailureLog(TWrite Write, std::vector<std::string> Secrets, TNow Now)
    : FWrite(std::move(Write)), FSecrets(std::move(Secrets)), FNow(std::move(Now)) {}

void TFailureLog::Report(std::exception_ptr Failure, const THttpRequest& Request,
                         std::string_view Resource) noexcept {
  try {
    std::string message;
    const TFailureKind failure = FailureKindOf(Failure, message);
    const auto kind = static_cast<std::size_t>(failure);
    FCounts[kind].fetch_add(1, std::memory_order_relaxed);
    std::uint64_t suppressed = 0;
    {
      const auto now = FNow();
      std::lock_guard lock(FLock);
      TWindow& w = FWindows[kind];
      if (w.Written == 0 || now - w.Start >= kWindow) {
        suppressed = w.Suppressed;
        w = TWindow{now, 0, 0};
      }
      if (w.Written >= kLinesPerWindow) {
        ++w.Suppressed;
        return;
      }
      ++w.Written;
    }
    for (const std::string& secret : FSecrets) maskAll(message, secret);
    maskAll(message, Request.AuthUsername);
    maskAll(message, Request.AuthPassword);
    for (std::string_view key : pathKeys(Request.Document)) maskAll(message, key);
    std::string line = "Request failed (" + std::string(FailureKindWord(failure)) + ") on " +
                       std::string(Resource.empty() ? std::string_view("other") : Resource) + ": " +
                       EscapeControls(message);
    if (suppressed > 0)
      line += " [" + std::to_string(suppressed) + " more " + std::string(FailureKindWord(failure)) +
              " failure(s) not logged]";
    FWrite(line);
  } catch (...) {
    // Logging a failure must never fail the request a second time.
  }
}

}  // namespace webapi
