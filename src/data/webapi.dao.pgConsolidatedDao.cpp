#include "webapi.dao.pgConsolidatedDao.hpp"

// Stand-in until the consolidation queries land: every operation fails, which the dispatcher answers 501.
namespace webapi {
namespace {

[[noreturn]] void notYet() {
  throw TPgError("consolidated queries are not available in this build");
}

}  // namespace

TConsolidatedList TPgConsolidatedDao::GetHourlyConsolidated(const TRequestInfo&) {
  notYet();
}
TConsolidatedList TPgConsolidatedDao::GetDailyConsolidated(const TRequestInfo&) {
  notYet();
}
TConsolidatedList TPgConsolidatedDao::GetWeeklyConsolidated(const TRequestInfo&) {
  notYet();
}
TConsolidatedList TPgConsolidatedDao::GetMonthlyConsolidated(const TRequestInfo&) {
  notYet();
}
TOverallActiveStatusList TPgConsolidatedDao::GetOverralActive(const TRequestInfo&, const TMachineList&) {
  notYet();
}
TTotalPulsesList TPgConsolidatedDao::GetTotalPulses(const TRequestInfo&, const TMachineList&) {
  notYet();
}

}  // namespace webapi
