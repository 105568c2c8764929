#pragma once
// Asks a list of machines for their live state over the MQTT broker and joins their answers.
#include <string>

#include "webapi.ds.machineInfo.hpp"
#include "webapi.ds.settings.hpp"

namespace webapi {

class TMQTTInfoDao {
 public:
  // Starts connecting to the broker; never throws when the broker is away.
  explicit TMQTTInfoDao(const TMQTTSettings& MQTTSettings);
  ~TMQTTInfoDao();
  TMQTTInfoDao(const TMQTTInfoDao&) = delete;
  TMQTTInfoDao& operator=(const TMQTTInfoDao&) = delete;

  // The answers of the machines as the text of one JSON array; "[]" when nothing was collected.
  std::string GetCurrentState(const TMachineList& Machines);
};

}  // namespace webapi
