#include "webapi.route.hpp"

namespace webapi {

TResponse TRoute::Execute() {
  Response.Code = 404;
  if (ValidateParams() && Authorize()) {
    AdjustDates();
    Process();
  }
  return Response;
}

bool TRoute::Authorize() {
  Response.Code = 401;
  return false;
}

void TRoute::AdjustDates() {
  if (FRequest.isDateModifierApplied() && FDaoFactory != nullptr) {
    FDaoFactory->CreateInfoDao()->getUserKeyTimezone(FRequest, true);
  }
}

void TRoute::Process() { Response.Code = 200; }

bool TRoute::CheckKeys(IDao& Dao) {
  const bool valid = Dao.isValidApiKey(FRequest);
  if (!valid) Response.Code = 401;
  return valid;
}

}  // namespace webapi
