#pragma once
// The parts of an HTTP request and answer that the dispatcher and the request analysis read and write.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "webapi.text.hpp"

namespace webapi {

// An answer's body written in pieces from the request's fiber (only there: a write suspends it while the
// client catches up). The handler declares the answer with Open, writes its body, and returns: an answer that
// stays within the endpoint's size bound goes out whole, as any other; a longer one goes out as it is written
// (head first, then the body in pieces). A handler that fails after the head went out gets its connection
// closed without the body's end, so the client sees an incomplete transfer, never a shorter document.
class IAnswerSink {
 public:
  virtual ~IAnswerSink() = default;
  // Declares a 200 answer of this media type (UTF-8 text). Live: the head goes out now and every Write as
  // its own piece at once, never compressed or put aside (an event stream); otherwise the endpoint decides.
  virtual void Open(const std::string& ContentType, bool Live = false) = 0;
  // Appends to the body. Throws when the client has gone or received nothing within the write limit, or
  // when no further answer may stream now; the handler's failure then ends the answer.
  virtual void Write(std::string_view Piece) = 0;
};

struct THttpRequest {
  std::string Command;              // the method as received ("GET")
  std::string Document;             // the path, percent-decoded, without the query
  std::vector<std::string> Params;  // the query cut at '&', '+' as space, each piece percent-decoded
  std::string AuthUsername;         // HTTP Basic user name, empty without credentials
  std::string AuthPassword;         // HTTP Basic password
  std::string RemoteIP;
  // The client's socket while the request is handled (-1: unknown); a hang-up on it cancels the request's
  // running statement.
  int PeerSocket = -1;
  // Where the handler may write its answer's body in pieces; none: the body goes in the response.
  IAnswerSink* Sink = nullptr;
  bool Unreadable = false;  // the target could not be decoded: answered 400
  // The Authorization header could not be decoded: only the form that reads the keys from it answers 400.
  bool AuthUnreadable = false;
  // What a browser sends with a cross-origin call: its Origin header, and on a preflight the method it asks
  // for (Access-Control-Request-Method).
  std::string Origin;
  std::string PreflightMethod;
  // Every Accept field of the request, as one list ("text/event-stream" from a browser's EventSource).
  std::string Accept;
};

// Writes the body of an answer that stays open (an event stream) piece by piece, after its head went out.
// Used on the fiber that made the answer; every call may suspend it.
class IPieceWriter {
 public:
  virtual ~IPieceWriter() = default;
  // Returns once the client's socket took the whole piece: a slow reader holds its writer here, never the
  // memory of pieces queued for it. False when the client is gone, took nothing within the write time-out,
  // or the piece could not go out otherwise: the answer is over then.
  virtual bool Write(std::string_view Piece) = 0;
  // One piece made of these parts, written as they lie (shared text need not be copied into each answer).
  virtual bool WriteParts(const std::vector<std::string_view>& Parts) = 0;
  // True once the answer should end: the server stops or drains, or the client hung up. Write the last piece
  // (if any) and return.
  virtual bool Ending() const = 0;
  // Wake is called on the writer's own loop when Ending becomes true (at once when it is already), so that a
  // producer waiting for something else notices. Set it before the first wait.
  virtual void OnEnding(std::function<void()> Wake) = 0;
};
using TPieceProducer = std::function<void(IPieceWriter& Out)>;

struct THttpResponse {
  int ResponseNo = 200;
  std::string ContentType;                   // written for 200 only
  std::optional<std::string> ContentStream;  // the UTF-8 body, written for 200 only
  std::string CharSet;                       // "UTF-8" for 200 only
  // The resource word the dispatcher resolved, as its route factory declares it; empty when none. Never
  // sent: the service counts requests under it.
  std::string_view Resource;
  int RetryAfterSeconds = 0;  // > 0: sent as Retry-After (429)
  // Why the answer is no 200, in words fit for a client (never a key, a password or a statement); empty when
  // the code says all. Sent only in a problem document ([http] problem_details).
  std::string Reason;
  // The error that made the answer 501, so that an outage can be told from a fault. Never sent.
  std::exception_ptr Failure;
  // Further header fields of the answer.
  std::vector<std::pair<std::string, std::string>> Headers;
  // Set when the service counts the request: when the dispatcher got it. Counted once the answer is final
  // (the optional keys may still turn a 501 into a 503), so the count names what the client receives.
  // Never sent.
  std::optional<std::chrono::steady_clock::time_point> CountFrom;
  // Set on a 200: the head goes out without a length, never compressed, then the producer writes the body
  // in pieces until it returns, and the connection closes. Only where handlers run on the event loops.
  TPieceProducer Pieces;
};

// Turns whatever was filled in before a failure into a bare 500: a 200 left from the start would report the
// failure as a success.
inline void AnswerFailure(THttpResponse& Response) {
  Response = THttpResponse{};
  Response.ResponseNo = 500;
}

// Splits a raw request target ("/api/v1/a/b/info?serial=A%2CB") into Document and Params.
// Returns false on a malformed percent escape, text that is not UTF-8, or an encoded slash in the path.
bool ParseRequestTarget(std::string_view target, std::string& document, std::vector<std::string>& params);

// Reads an "Authorization" header value. A header that is not Basic leaves both empty and returns true;
// a Basic header whose credentials cannot be decoded returns false.
bool ParseBasicAuth(std::string_view header, std::string& username, std::string& password);

// Fills Document, Params and the credentials of a request from its raw target and Authorization header;
// sets Unreadable or AuthUnreadable when the one or the other cannot be decoded.
void AnalyseRawRequest(std::string_view target, std::string_view authorization, THttpRequest& request);

}  // namespace webapi
