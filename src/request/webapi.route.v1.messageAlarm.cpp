/*
 * Answers messages or alarms of a complete time window batch by batch, with one DAO for key check
 * and rows.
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
  // May query the user's offset, so it precedes the opening of the sink.
  const IFormatter& formatter = StampFormatter();
  WriteDocument([&](const TPartSink& out) {
    Dao->GetMessageOrAlarmBatches(
        FRequest, [&](const TMessageAlarmList& batch) { out(formatter.FormatMessageAlarm(batch)); });
  });
}

}  // namespace webapi
