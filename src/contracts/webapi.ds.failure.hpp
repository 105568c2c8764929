#pragma once
// The kinds of failure below the dispatcher: the one vocabulary the service's failure log, /metrics and the
// problem answers switch on, so nothing above the data layer inspects the data layer's exception types.
#include <array>
#include <cstddef>
#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>

namespace webapi {

enum class TFailureKind : std::size_t {
  DbConnection,        // the server unreachable, the login refused, the link broken
  DbPoolTimeout,       // no session came free within pool_wait_ms (pool_size or max_sessions)
  DbStatementTimeout,  // a statement outran statement_timeout_ms and was cancelled
  DbStatement,         // any other failure of a statement or of reading its answer
  ClientLeft,          // the client hung up and its statement was cancelled
  Internal,            // any other error
  Unknown,             // something that is not even an exception object
};

// Each kind's word in logs and metric labels, in the enum's order.
inline constexpr std::array<std::string_view, 7> kFailureKindWords = {
    "db_connection", "db_pool_timeout", "db_statement_timeout", "db_statement", "client_left",
    "internal",      "unknown",
};

static_assert(kFailureKindWords.size() == static_cast<std::size_t>(TFailureKind::Unknown) + 1);

constexpr std::string_view FailureKindWord(TFailureKind Kind) {
  return kFailureKindWords[static_cast<std::size_t>(Kind)];
}

// What the layers below the dispatcher throw: an error that says which kind it is.
class TFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
  virtual TFailureKind Kind() const noexcept = 0;
};

// The kind of anything thrown (Internal for another exception, Unknown for no exception object), with its
// message in Message.
TFailureKind FailureKindOf(const std::exception_ptr& Failure, std::string& Message);

}  // namespace webapi
