#pragma once
#include "webapi.route.hpp"

namespace webapi {

// Answers 404 for a resource word no route knows, without any key check or database access.
class TRouteNotFound : public TRoute {
 public:
  explicit TRouteNotFound(TRequestInfo& Analyzer) : TRoute(Analyzer, nullptr, nullptr) {}

 protected:
  bool Authorize() override { return true; }
  void Process() override {
    TRoute::Process();
    Response.Code = 404;
    // The word is letters only (the path forms allow no other), so it is safe to show.
    Response.Reason = "no resource \"" + FRequest.Query() + "\"";
  }
};

}  // namespace webapi
