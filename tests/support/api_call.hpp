#pragma once
// Calling the dispatcher the way the HTTP host does, for tests that go through TAPI.Run without a socket.
#include <string>

#include "webapi.api.hpp"
#include "webapi.ds.http.hpp"

namespace webapi::test {

// A master key pair of the accepted form (hex, 19 and 21 characters), and the path prefix it opens.
inline const std::string kMasterUser = "0123456789abcdef012";
inline const std::string kMasterApi = "fedcba9876543210fedcb";
inline const std::string kMaster = "/api/v1/" + kMasterUser + "/" + kMasterApi + "/";

// A GET of the raw target, with an optional Authorization header value.
inline THttpResponse callApi(const TAPI& api, const std::string& target,
                             const std::string& authorization = "") {
  THttpRequest request;
  request.Command = "GET";
  AnalyseRawRequest(target, authorization, request);
  THttpResponse response;
  api.Run(request, response);
  return response;
}

}  // namespace webapi::test
