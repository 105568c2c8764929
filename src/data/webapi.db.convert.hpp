#pragma once
// Text forms of values on their way to and from the server. Pure functions: no server, no exceptions.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "webapi.ds.dateTime.hpp"

namespace webapi {

// "yyyy-mm-dd hh:mm:ss.zzz", the input form of a timestamp without time zone.
std::string FormatTimestamp(TDateTime value);

// Reads the ISO output of a timestamp or date column ("2022-03-10 15:00:00.123456", optionally with a zone
// suffix, which is ignored, or " BC"), rounded to the nearest millisecond. Nothing for any other text.
std::optional<TDateTime> ParseTimestamp(std::string_view text);

// A text[] literal that holds every value exactly: each element quoted, backslashes and quotes escaped.
std::string FormatTextArray(const std::vector<std::string>& values);

// Whole text as a number ("5.75", "-3", "NaN"); nothing otherwise.
std::optional<double> ParseNumber(std::string_view text);

// Whole text as an integer; a number with a fraction is rounded to the nearest integer; nothing when the
// text is no number or does not fit.
std::optional<std::int64_t> ParseInteger(std::string_view text);

}  // namespace webapi
