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
  }
};

}  // namespace webapi
