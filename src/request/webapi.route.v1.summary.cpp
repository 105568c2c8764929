/*
 * Passes each batch from the DAO through the formatter straight to the document's sink, so the
 * history of the whole window is not gathered into one list here.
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
  const IFormatter& formatter = StampFormatter();
  WriteDocument([&](const TPartSink& out) {
    SummaryDao->GetSummaryBatches(
        FRequest, [&](const TSummaryList& batch) { out(formatter.FormatMachineResumo(batch)); });
  });
}

}  // namespace webapi
