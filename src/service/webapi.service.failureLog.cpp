/*
 * Turns a failed request's exception into a counted and, within a rate limit, written log line.
 * Report has Classify pick the class and extract the message, then raises that class's counter and
 * consults its time window. The class number indexes the counters, the windows and the class names
 * alike. Only a line that will be written has its secrets masked and its control characters
 * escaped. Counters are atomic, while the windows share one mutex.
 */
#include "webapi.service.failureLog.hpp"

#include "webapi.db.error.hpp"
#include "webapi.db.pool.hpp"
#include "webapi.service.hpp"

namespace webapi {
namespace {

// The order must match kClasses, since these values are used directly as indexes.
enum TClass : std::size_t {
  kConnection,
  kPoolTimeout,
  kStatementTimeout,
  kStatement,
  kClientLeft,
  kInternal,
  kUnknown
};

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

std::size_t TFailureLog::Classify(std::exception_ptr Failure, std::string& Message) {
  // Rethrowing recovers the concrete type. Handlers are tried from the top, so one for a base
  // class must stay below those for its derived types.
  try {
    if (Failure) std::rethrow_exception(Failure);
    Message = "no error object";
    return kUnknown;
  } catch (const TPgPoolTimeout& e) {
    Message = e.what();
    return kPoolTimeout;
  } catch (const TPgCancelled& e) {
    Message = e.what();
    return e.ClientLeft() ? kClientLeft : kStatementTimeout;
  } catch (const TPgConnectionError& e) {
    Message = e.what();
    return kConnection;
  } catch (const TPgError& e) {
    Message = e.what();
    return kStatement;
  } catch (const std::exception& e) {
    Message = e.what();
    return kInternal;
  } catch (...) {
    Message = "an error that is not an exception object";
    return kUnknown;
  }
}

void TFailureLog::Report(std::exception_ptr Failure, const THttpRequest& Request,
                         std::string_view Resource) noexcept {
  try {
    std::string message;
    const std::size_t kind = Classify(Failure, message);
    // Counted before the rate limit, so suppressed failures are included.
    FCounts[kind].fetch_add(1, std::memory_order_relaxed);
    std::uint64_t suppressed = 0;
    {
      const auto now = FNow();
      std::lock_guard lock(FLock);
      TWindow& w = FWindows[kind];
      // A window starts with a failure, not at fixed times. With five lines written, a sixth
      // failure at 30 s is only counted; the next at 60 s or later opens a new window and reports
      // "1 more".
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
    // Masking precedes escaping, which could alter a secret's characters so that it no longer
    // matched.
    for (const std::string& secret : FSecrets) maskAll(message, secret);
    maskAll(message, Request.AuthUsername);
    maskAll(message, Request.AuthPassword);
    for (std::string_view key : pathKeys(Request.Document)) maskAll(message, key);
    std::string line = "Request failed (" + std::string(kClasses[kind]) + ") on " +
                       std::string(Resource.empty() ? std::string_view("other") : Resource) + ": " +
                       EscapeControls(message);
    if (suppressed > 0)
      line += " [" + std::to_string(suppressed) + " more " + std::string(kClasses[kind]) +
              " failure(s) not logged]";
    // Runs outside the lock, so several threads may call FWrite at once.
    FWrite(line);
  } catch (...) {
    // Logging a failure must never fail the request a second time.
  }
}

}  // namespace webapi
