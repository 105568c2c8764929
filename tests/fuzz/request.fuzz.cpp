// Request analysis from what a client controls: the raw request target and the Authorization header.
// Input: the target, a newline, the header value. The analysis must never fail and must keep its promises.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "webapi.ds.http.hpp"
#include "webapi.ds.requestInfo.hpp"

namespace {

using webapi::TDateTime;

bool lettersOnly(const std::string& s) {
  for (char c : s)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
  return true;
}

bool readableText(const std::string& s) {
  return s.find('\0') == std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t nl = input.find('\n');
  const std::string_view target = input.substr(0, nl);
  const std::string_view header = nl == std::string_view::npos ? std::string_view() : input.substr(nl + 1);

  webapi::THttpRequest request;
  request.Command = "GET";
  webapi::AnalyseRawRequest(target, header, request);
  if (!request.Unreadable) {
    FUZZ_CHECK(readableText(request.Document));
    FUZZ_CHECK(readableText(request.AuthUsername) && readableText(request.AuthPassword));
    for (const std::string& p : request.Params) FUZZ_CHECK(!p.empty() && readableText(p));
  }

  static const auto clock =
      std::make_shared<webapi::TFixedClock>(TDateTime::FromParts(2024, 2, 29, 0, 30, 0, 500), -180);
  webapi::TRequestInfo info(request, "0123456789abcdef012", "0123456789abcdef01234", clock);
  if (request.Unreadable) FUZZ_CHECK(!info.IsValid() && !info.IsMasterAccess());
  if (!info.IsValid()) return 0;

  FUZZ_CHECK(info.Version() <= 9);
  FUZZ_CHECK(!info.Query().empty() && lettersOnly(info.Query()));
  FUZZ_CHECK(info.StartTime().IsSet() == info.EndTime().IsSet());
  if (info.isDateModifierApplied()) FUZZ_CHECK(info.StartTime() <= info.EndTime());
  if (info.Query() != "consolidated")
    FUZZ_CHECK(info.ConsolidatedType() == webapi::TConsolidatedType::ctUnknown);

  // Any offset a database could report, taken from the input so the fuzzer steers it too.
  const int hours = static_cast<int>(size % 29) - 14;
  const int minutes = (hours < 0 ? -1 : 1) * static_cast<int>(size % 60);
  const TDateTime start = info.StartTime(), end = info.EndTime();
  info.fixDates({hours, minutes});
  // An explicit window is the client's to get wrong; it is never moved.
  if (!info.isDateModifierApplied())
    FUZZ_CHECK(info.StartTime() == start && info.EndTime() == end);
  else
    FUZZ_CHECK(info.StartTime() <= info.EndTime());
  return 0;
}
