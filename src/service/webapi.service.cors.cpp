/*
 * Splits the configured origins once into a flag for "*" and a list of exact strings, then adjusts
 * answers that are already built. Apply adds headers to an ordinary answer but replaces a
 * preflight's answer whole, so it must run after whatever else fills the response.
 */
#include "webapi.service.cors.hpp"

#include <algorithm>

namespace webapi {

TCorsPolicy::TCorsPolicy(std::string_view Origins) {
  while (!Origins.empty()) {
    const std::size_t end = Origins.find_first_of(", \t");
    std::string_view origin = Origins.substr(0, end);
    Origins.remove_prefix(end == std::string_view::npos ? Origins.size() : end + 1);
    while (!origin.empty() && origin.back() == '/') origin.remove_suffix(1);
    if (origin == "*")
      FAny = true;
    else if (!origin.empty())
      FOrigins.emplace_back(origin);
  }
}

bool TCorsPolicy::Allows(std::string_view Origin) const {
  // Holds even under "*": a request without an Origin gains Vary alone.
  if (Origin.empty()) return false;
  return FAny || std::find(FOrigins.begin(), FOrigins.end(), Origin) != FOrigins.end();
}

void TCorsPolicy::Apply(const THttpRequest& Request, THttpResponse& Response) const {
  if (!Enabled()) return;
  Response.Headers.emplace_back("Vary", "Origin");
  if (!Allows(Request.Origin)) return;
  Response.Headers.emplace_back("Access-Control-Allow-Origin", FAny ? "*" : Request.Origin);
  // A page's script may read when to ask again after a 429 or 503.
  Response.Headers.emplace_back("Access-Control-Expose-Headers", "Retry-After");
  if (Request.Command != "OPTIONS" || Request.PreflightMethod.empty()) return;
  // Only GET is served; the keys may come as Basic credentials.
  Response = THttpResponse{};
  Response.ResponseNo = 204;
  // Vary and the allowed origin are set again because the fresh response lost those added above.
  Response.Headers = {{"Vary", "Origin"},
                      {"Access-Control-Allow-Origin", FAny ? "*" : Request.Origin},
                      {"Access-Control-Allow-Methods", "GET"},
                      {"Access-Control-Allow-Headers", "Authorization"},
                      {"Access-Control-Max-Age", std::to_string(kMaxAgeSeconds)}};
}

}  // namespace webapi
