#pragma once
// Calls from browser pages of other origins ([http] cors_origins): which origins may read the answers, and
// the answer to a browser's preflight.
#include <string>
#include <string_view>
#include <vector>

#include "webapi.ds.http.hpp"

namespace webapi {

class TCorsPolicy {
 public:
  // Origins as conf.ini gives them: "*" for any, or origins ("https://dash.example.com") separated by commas
  // or spaces, compared exactly (a trailing slash dropped); empty: off, and nothing changes.
  explicit TCorsPolicy(std::string_view Origins = {});
  bool Enabled() const { return FAny || !FOrigins.empty(); }
  // For an allowed Origin: a preflight (OPTIONS with Access-Control-Request-Method) becomes 204 with the
  // allowed method, headers and Max-Age; any other answer gains Access-Control-Allow-Origin. Every answer
  // gains Vary: Origin, since what it carries depends on the Origin. Off, it leaves the answer alone.
  void Apply(const THttpRequest& Request, THttpResponse& Response) const;

  static constexpr int kMaxAgeSeconds = 600;

 private:
  bool Allows(std::string_view Origin) const;
  bool FAny = false;
  std::vector<std::string> FOrigins;
};

}  // namespace webapi
