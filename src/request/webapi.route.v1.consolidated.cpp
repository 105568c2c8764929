/*
 * Answers a period series or one of two machine statistics with one DAO, which checks the keys and
 * then supplies the data. The series goes through WriteDocument batch by batch. The statistics
 * first read the request's machine list on the same session, hand it to the DAO and fill the
 * response in one piece.
 */
#include "webapi.route.v1.consolidated.hpp"

namespace webapi {

void TRouteConsolidatedV1::CreateDao() {
  TRoute::CreateDao();
  Dao = DaoFactory().CreateConsolidatedDao();
}

bool TRouteConsolidatedV1::ValidateParams() {
  // The statistics pass without a period or window; the series needs both.
  if (FRequest.Query() != "consolidated") return true;
  if (FRequest.ConsolidatedType() == TConsolidatedType::ctUnknown) {
    Response.Code = 400;
    Response.Reason = "a period is needed: hourly, daily, weekly or monthly";
    return false;
  }
  return RequireWindow();
}

bool TRouteConsolidatedV1::Authorize() {
  return CheckKeys(*Dao);
}

void TRouteConsolidatedV1::Process() {
  TRoute::Process();
  const std::string& query = FRequest.Query();
  if (query == "consolidated")
    ProcessConsolidated();
  else if (query == "overallactive")
    ProcessOverallActive();
  else if (query == "totalpulses")
    ProcessTotalPulses();
}

void TRouteConsolidatedV1::ProcessConsolidated() {
  // Obtained before WriteDocument opens the sink, so a failing offset lookup throws before any
  // output starts.
  const IFormatter& formatter = StampFormatter();
  // Batches formatted as [1] and [2] leave as [1,2]; no batch at all gives [].
  WriteDocument([&](const TPartSink& out) {
    Dao->GetConsolidatedBatches(
        FRequest, [&](const TConsolidatedList& batch) { out(formatter.FormatConsolidated(batch)); });
  });
}

// The keys were accepted in Authorize, so the machine list needs no second check. Its DAO shares the route's
// session and is released as soon as the list is read.
TMachineList TRouteConsolidatedV1::MachinesOfRequest() const {
  return DaoFactory().CreateInfoDaoBeside(*Dao)->GetMachineInfo(FRequest);
}

void TRouteConsolidatedV1::ProcessOverallActive() {
  const TMachineList machines = MachinesOfRequest();
  const TOverallActiveStatusList figures = Dao->GetOverralActive(FRequest, machines);
  Response.Fill(200, Formatter().FormatOverallActive(figures), Formatter().GetContentType());
}

void TRouteConsolidatedV1::ProcessTotalPulses() {
  const TMachineList machines = MachinesOfRequest();
  const TTotalPulsesList counts = Dao->GetTotalPulses(FRequest, machines);
  Response.Fill(200, Formatter().FormatTotalPulses(counts), Formatter().GetContentType());
}

}  // namespace webapi
