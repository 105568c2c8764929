#pragma once
// Every failure of the database layer: connection, statement, or reading a field.
#include <stdexcept>
#include <string>

namespace webapi {

class TPgError : public std::runtime_error {
 public:
  // `message` is the server's (or client library's) own text; the SQLSTATE, when known, is appended.
  explicit TPgError(const std::string& message, std::string sqlState = {})
      : std::runtime_error(sqlState.empty() ? message : message + " (SQLSTATE " + sqlState + ")"),
        FSqlState(std::move(sqlState)) {}
  const std::string& SqlState() const { return FSqlState; }

 private:
  std::string FSqlState;
};

// The server could not be reached, refused the login, or the connection broke.
class TPgConnectionError : public TPgError {
 public:
  using TPgError::TPgError;
};

}  // namespace webapi
