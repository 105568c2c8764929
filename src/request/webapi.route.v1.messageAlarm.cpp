/*
 * Answers messages and alarms through the summary DAO, which also checks the keys; a request
 * without both window ends gets 400 before that check.
 */
#include "webapi.route.v1.messageAlarm.hpp"

namespace webapi {

void TRouteMessageAlarmV1::CreateDao() {
  TRoute::CreateDao();
  Dao = DaoFactory().CreateSummaryDao();
}

bool TRouteMessageAlarmV1::ValidateParams() {
  return RequireWindow();
}

bool TRouteMessageAlarmV1::Authorize() {
  return CheckKeys(*Dao);
}

void TRouteMessageAlarmV1::Process() {
  TRoute::Process();
  const TMessageAlarmList entries = Dao->GetMessageOrAlarmEntries(FRequest);
  Response.Fill(200, StampFormatter().FormatMessageAlarm(entries), Formatter().GetContentType());
}

}  // namespace webapi
