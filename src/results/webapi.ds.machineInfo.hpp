#pragma once
#include <string>
#include <vector>

namespace webapi {

// One machine a caller may see.
struct TMachineInfo {
  std::string Serial;
  std::string Name;
  std::string Sector;
  std::string Area;
  std::string Manufacturer;
  std::string Line;
  std::string Model;
  std::string Command;
  void Fill(const std::string& aSerial, const std::string& aName, const std::string& aSector,
            const std::string& aArea, const std::string& aManufacturer, const std::string& aLine,
            const std::string& aModel, const std::string& aCommand) {
    Serial = aSerial;
    Name = aName;
    Sector = aSector;
    Area = aArea;
    Manufacturer = aManufacturer;
    Line = aLine;
    Model = aModel;
    Command = aCommand;
  }
};

// Lists own their records by value: destroying the list releases them.
using TMachineList = std::vector<TMachineInfo>;

}  // namespace webapi
