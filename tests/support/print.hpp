#pragma once
// Readable values in test failure messages.
#include <ostream>

#include "webapi.ds.dateTime.hpp"

namespace webapi {

inline void PrintTo(const TDateTime& t, std::ostream* os) {
  *os << t.ToString();
}

}  // namespace webapi
