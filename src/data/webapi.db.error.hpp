#pragma once
// Every failure of the database layer: connection, statement, or reading a field.
#include <stdexcept>
#include <string>

#include "webapi.ds.failure.hpp"

namespace webapi {

// libpq's message text without its trailing line break; a stock text when libpq gave none.
inline std::string PgMessageText(const char* text) {
  std::string s = text != nullptr ? text : "";
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s.empty() ? "unknown database client error" : s;
}

class TPgError : public TFailure {
 public:
  // `message` is the server's (or client library's) own text; the SQLSTATE, when known, is appended.
  explicit TPgError(const std::string& message, std::string sqlState = {})
      : TFailure(sqlState.empty() ? message : message + " (SQLSTATE " + sqlState + ")"),
        FSqlState(std::move(sqlState)) {}
  const std::string& SqlState() const { return FSqlState; }
  TFailureKind Kind() const noexcept override { return TFailureKind::DbStatement; }

 private:
  std::string FSqlState;
};

// The server could not be reached, refused the login, or the connection broke.
class TPgConnectionError : public TPgError {
 public:
  using TPgError::TPgError;
  TFailureKind Kind() const noexcept override { return TFailureKind::DbConnection; }
};

// The statement was cancelled on the server: it outran the statement time-out, or its client left.
class TPgCancelled : public TPgError {
 public:
  TPgCancelled(const std::string& message, bool clientLeft)
      : TPgError(message, "57014"), FClientLeft(clientLeft) {}
  bool ClientLeft() const { return FClientLeft; }
  TFailureKind Kind() const noexcept override {
    return FClientLeft ? TFailureKind::ClientLeft : TFailureKind::DbStatementTimeout;
  }

 private:
  bool FClientLeft;
};

}  // namespace webapi
