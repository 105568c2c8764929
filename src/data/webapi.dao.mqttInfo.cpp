#include "webapi.dao.mqttInfo.hpp"

// Stand-in until the MQTT exchange lands: answers as a broker that cannot be reached would.
namespace webapi {

TMQTTInfoDao::TMQTTInfoDao(const TMQTTSettings&) {}
TMQTTInfoDao::~TMQTTInfoDao() = default;
std::string TMQTTInfoDao::GetCurrentState(const TMachineList&) { return "[]"; }

}  // namespace webapi
