#pragma once
// Answers a client can act on ([http] problem_details): every refusal and failure carries an RFC 9457
// problem document with the reason, a refused key pair names the Basic scheme, and an outage of the database
// answers 503 with Retry-After instead of 501.
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "webapi.ds.http.hpp"

namespace webapi {

// Seconds a client is asked to wait after a 503.
inline constexpr int kRetryAfterSeconds = 5;

// 503 when the failure is an outage the client may retry (the database unreachable, no pooled connection
// free in time), else 501; detail says which in words fit for a client (never the error's own text, which
// may quote a statement).
int ClassifyFailure(const std::exception_ptr& Failure, std::string& Detail);

// Where the problem types live: a type is this and the kind's name.
inline constexpr std::string_view kProblemTypeBase = "https://torvane.com/problems/";
// The type of a problem of Status whose detail is Detail: the URI of its kind, or about:blank for a status
// no kind covers.
std::string ProblemType(int Status, std::string_view Detail);
// Every type ProblemType can give but about:blank, in the catalogue's order.
std::vector<std::string> ProblemTypes();

// {"type":...,"title":...,"status":...,"detail":...}
std::string ProblemDocument(int Status, std::string_view Detail);

// Turns a refused or failed answer (any code from 400 on) into a problem answer: status (501 becomes 503 for
// an outage), an application/problem+json body whose detail is Response.Reason or, without one, what the
// code means; WWW-Authenticate on 401, Retry-After on 503 and 429. Other answers are left as they are.
void AddProblemDetails(THttpResponse& Response);

}  // namespace webapi
