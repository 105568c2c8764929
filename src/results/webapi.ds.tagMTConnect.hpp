/*
 * Holds one MTConnect tag as four text fields, copied in together by Fill, and a list type that
 * stores such records by value.
 */
#pragma once
#include <string>
#include <vector>

namespace webapi {

// One MTConnect tag known to the installation.
struct TTagMTConnect {
  std::string Id;
  std::string Name;
  std::string Description;
  std::string Unit;
  void Fill(const std::string& aId, const std::string& aName, const std::string& aDescription,
            const std::string& aUnit) {
    Id = aId;
    Name = aName;
    Description = aDescription;
    Unit = aUnit;
  }
};

using TTagMTConnectList = std::vector<TTagMTConnect>;

}  // namespace webapi
