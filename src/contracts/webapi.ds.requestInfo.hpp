#pragma once
// One HTTP request analysed into what the routes and data-access objects read.
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "webapi.ds.dateTime.hpp"
#include "webapi.ds.http.hpp"

namespace webapi {

class TQueryItems;

enum class TConsolidatedType : std::uint8_t { ctUnknown, ctHour, ctDay, ctWeek, ctMonth };

enum class TDateModifier : std::uint8_t {
  dmNone,
  dmToday,
  dmYesterday,
  dmLastHour,
  dmLast24Hours,
  dmLast7Days,
  dmLast28Days
};

class TRequestInfo {
 public:
  // A null clock throws std::invalid_argument, while an undecodable target, an unmatched path or a
  // bad date only leaves IsValid false.
  TRequestInfo(const THttpRequest& request, const std::string& masterUserKey, const std::string& masterApiKey,
               std::shared_ptr<const TClock> clock = SystemClock());

  std::uint8_t Version() const { return FVersion; }
  const std::string& UserKey() const { return FUserKey; }
  const std::string& ApiKey() const { return FApiKey; }
  const std::string& Query() const { return FQuery; }
  bool IsValid() const { return FIsValid; }
  // Why IsValid is false, in words fit for a client; empty while it is true.
  const std::string& InvalidReason() const { return FInvalidReason; }
  const std::vector<std::string>& FilterSerials() const { return FFilterSerials; }
  const std::vector<std::string>& FilterTag() const { return FFilterTagMTConnect; }
  bool SummaryChangedOnly() const { return FSummaryChangedOnly; }
  TDateTime StartTime() const { return FStartTime; }
  TDateTime EndTime() const { return FEndTime; }
  TConsolidatedType ConsolidatedType() const { return FConsolidatedType; }
  TDateModifier DateModifier() const { return dateModifier; }
  bool isDateModifierApplied() const { return dateModifier != TDateModifier::dmNone; }
  bool IsMasterAccess() const { return FIsMasterAccess; }
  // The client asked for an event stream (its Accept names text/event-stream, as a browser's EventSource).
  bool WantsEventStream() const { return FWantsEventStream; }
  const TClock& Clock() const { return *FClock; }

  // Moves a date-word window into the user's zone; offset = {whole hours, minutes} of the user's UTC offset.
  void fixDates(const std::array<int, 2>& offset);

 private:
  // Tried before ParseAuthPath and stores nothing unless the whole path matches: /api/v1/a/b
  // yields keys a and b, while /api/v1/info fails here and falls to the credentials.
  bool ParseKeyedPath(const THttpRequest& request);
  bool ParseAuthPath(const THttpRequest& request);
  void ReadQueryParams(const THttpRequest& request);
  void ReadDateRange(const TQueryItems& items);
  void ReadConsolidatedType(const TQueryItems& items);
  // Reads dateModifier, which must be set first: under dmYesterday a moment of 10 March 09:00
  // gives the whole of 9 March.
  void SetDayRange(TDateTime moment);

  std::uint8_t FVersion = 0;
  std::string FUserKey;
  std::string FApiKey;
  std::string FQuery;
  bool FIsValid = false;
  std::string FInvalidReason;
  std::vector<std::string> FFilterSerials;
  std::vector<std::string> FFilterTagMTConnect;
  bool FSummaryChangedOnly = false;
  TDateTime FStartTime;
  TDateTime FEndTime;
  TConsolidatedType FConsolidatedType = TConsolidatedType::ctUnknown;
  TDateModifier dateModifier = TDateModifier::dmNone;
  bool FIsMasterAccess = false;
  bool FWantsEventStream = false;
  std::shared_ptr<const TClock> FClock;
};

}  // namespace webapi
