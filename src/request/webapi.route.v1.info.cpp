/*
 * Answers three resource words from one info DAO, obtained in CreateDao and used for both the key
 * check and the data. It does not override ValidateParams, so no time window is demanded.
 */
#include "webapi.route.v1.info.hpp"

namespace webapi {

void TRouteInfoV1::CreateDao() {
  TRoute::CreateDao();
  InfoDao = DaoFactory().CreateInfoDao();
}

bool TRouteInfoV1::Authorize() {
  return CheckKeys(*InfoDao);
}

// Does not call the base: a word without a branch keeps the 404 set by Execute.
void TRouteInfoV1::Process() {
  const std::string& query = FRequest.Query();
  if (query == "info")
    ProcessInfo();
  else if (query == "currentstate")
    ProcessCurrentState();
  else if (query == "taglist")
    ProcessTagList();
}

void TRouteInfoV1::ProcessInfo() {
  const TMachineList machines = InfoDao->GetMachineInfo(FRequest);
  Response.Fill(200, Formatter().FormatMachineInfo(machines), Formatter().GetContentType());
}

void TRouteInfoV1::ProcessCurrentState() {
  const std::string state = InfoDao->GetCurrentState(FRequest);
  Response.Fill(200, Formatter().FormatCurrentState(state), Formatter().GetContentType());
}

void TRouteInfoV1::ProcessTagList() {
  const TTagMTConnectList tags = InfoDao->GetTagMTConnectList(FRequest);
  Response.Fill(200, Formatter().FormatTagMTConnectList(tags), Formatter().GetContentType());
}

}  // namespace webapi
