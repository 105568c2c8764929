#pragma once
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "webapi.ds.http.hpp"

namespace webapi {

// A route's result: status code, body text and the body's media type.
struct TResponse {
  std::int32_t Code = 0;
  std::string Content;
  std::string ContentType;
  int RetryAfterSeconds = 0;  // > 0 with 429 or 503: when the client may ask again
  // Why the code is no 200, in words fit for a client; never sent unless the service is asked to.
  std::string Reason;
  // The body went to the answer sink instead of Content.
  bool Sunk = false;
  // A 200 whose body is written in pieces after the head (see THttpResponse::Pieces), with its own header
  // fields.
  TPieceProducer Pieces;
  std::vector<std::pair<std::string, std::string>> Headers;
  void Fill(std::int32_t aCode, const std::string& aContent, const std::string& aContentType) {
    Code = aCode;
    Content = aContent;
    ContentType = aContentType;
  }
  void Fill(std::int32_t aCode, std::string&& aContent, const std::string& aContentType) {
    Code = aCode;
    Content = std::move(aContent);
    ContentType = aContentType;
  }
};

}  // namespace webapi
