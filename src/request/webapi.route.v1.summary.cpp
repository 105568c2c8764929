/*
 * Answers the summary with one DAO for key check and data, after demanding a complete window.
 */
#include "webapi.route.v1.summary.hpp"

namespace webapi {

void TRouteSummaryV1::CreateDao() {
  TRoute::CreateDao();
  SummaryDao = DaoFactory().CreateSummaryDao();
}

bool TRouteSummaryV1::ValidateParams() {
  return RequireWindow();
}

bool TRouteSummaryV1::Authorize() {
  return CheckKeys(*SummaryDao);
}

void TRouteSummaryV1::Process() {
  TRoute::Process();
  const TSummaryList entries = SummaryDao->GetSummary(FRequest);
  // The body may carry the user's offset; the content type comes from the plain formatter.
  Response.Fill(200, StampFormatter().FormatMachineResumo(entries), Formatter().GetContentType());
}

}  // namespace webapi
