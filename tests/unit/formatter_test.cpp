/*
 * Checks the JSON text that a formatter and its writer produce, byte for byte against literals and
 * then by reading it back with RapidJSON. Small builders turn literals into the records the
 * formatter takes, and parsed() reads the result with encoding validation switched on. The
 * document tests share the constant kFormatter, while the number and timestamp tests call the
 * static Append functions of TJSONWriter on a string of their own. The literals pin field order
 * and left-out fields; the parser shows that the text is well-formed.
 */
#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <rapidjson/error/en.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "support/print.hpp"
#include "webapi.db.convert.hpp"
#include "webapi.formatter.json.hpp"

namespace webapi {
namespace {

// Every document must be read back by a real parser, including its escapes and UTF-8.
rapidjson::Document parsed(const std::string& text) {
  // The encoding flag turns malformed UTF-8 into a parse error. The check is an EXPECT because a
  // failing ASSERT returns without a value, which a function returning a document cannot do;
  // callers therefore test the type of the result before they index into it.
  rapidjson::Document document;
  document.Parse<rapidjson::kParseValidateEncodingFlag>(text.c_str(), text.size());
  EXPECT_FALSE(document.HasParseError()) << rapidjson::GetParseError_En(document.GetParseError()) << " at "
                                         << document.GetErrorOffset() << " in " << text;
  return document;
}

// Text that does not parse records a failure and yields a default TDateTime, so a mistyped stamp
// fails the test without reading an empty optional.
TDateTime at(const char* text) {
  const auto value = ParseTimestamp(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value.value_or(TDateTime{});
}

const TJSONFormatter kFormatter;

// A text with what a string must escape, next to accented letters and a DEL, which stay as they are.
const std::string kAwkward = "Torno \"5\" \\ linha\nfim\x01 \xC3\xA2ngulo \xC3\xA7\x7F";
// The raw literal spells the escapes as they must appear in the output. The accented bytes need an
// ordinary literal, because hex escapes are not interpreted in a raw one, and its last quote
// closes the JSON string.
const std::string kAwkwardJson = R"("Torno \"5\" \\ linha\nfim\u0001 )"
                                 "\xC3\xA2ngulo \xC3\xA7\x7F\"";

// The produced text is computed while the table is built, so the formatter calls have all run
// before the first comparison.
struct TDocumentCase {
  const char* name;
  std::string produced;
  std::string expected;
};

// The five texts left empty are area, manufacturer, line, model and command, in that order.
TMachineInfo machine(const char* serial, const char* name, const char* sector) {
  TMachineInfo m;
  m.Fill(serial, name, sector, "", "", "", "", "");
  return m;
}

// The old value comes before the new one, and both are strings, so swapping them would still
// compile. Inside the function the parameter at hides the helper of the same name.
TSummary summary(std::string serial, std::string name, TDateTime at, std::string tagId, std::string tag,
                 std::string oldValue, std::string newValue, bool changed, std::uint32_t elapsed) {
  return {std::move(serial),   std::move(name),     at,      std::move(tagId), std::move(tag),
          std::move(oldValue), std::move(newValue), changed, elapsed};
}

TTagMTConnect tag(const char* id, const char* name, const char* description, const char* unit) {
  TTagMTConnect t;
  t.Fill(id, name, description, unit);
  return t;
}

// The fixed figures mix floats that are exact in binary, such as 12.5, with ones that are not:
// 0.1f widened to double shows as 0.100000001490116 at 15 digits.
TOverallActiveStatus activity(const char* serial, float today, float yesterday) {
  return {serial, "M", today, yesterday, 0.0f, 100.0f, 12.5f, 100.0f / 3.0f, 0.1f, 50.0f};
}

// The counts sit on the edges of 32 bits, just past them and on the largest signed 64-bit value. A
// narrowing on the way out would show: 4294967296 cut to 32 bits becomes 0.
TTotalPulses pulses(const char* serial, const char* name, std::int64_t lastHour) {
  // Sums over days can pass 32 bits and are written as they are.
  return {serial, name, lastHour, -3, 0, 1, 2147483647, -2147483647 - 1, 4294967296, 8, 9223372036854775807,
          10};
}

TEST(JsonFormatter, DocumentsByteForByteAndParsedBack) {
  const TDateTime morning = at("2021-03-01 08:15:30.25");
  // Two stamps in the series lie either side of a rounding step: 59.9996 seconds rounds to 60.000
  // and carries through to 2022-01-01T00:00:00.000Z, while 59.9994 stays at 59.999 on the last day
  // of 2021. Identity fields such as serial, machine_name and tag disappear when empty, whereas
  // value and description are written as empty strings.
  const std::vector<TDocumentCase> cases = {
      {"empty machine list", kFormatter.FormatMachineInfo({}), "[]"},
      {"empty summary", kFormatter.FormatMachineResumo({}), "[]"},
      {"empty series", kFormatter.FormatConsolidated({}), "[]"},
      {"empty messages", kFormatter.FormatMessageAlarm({}), "[]"},
      {"empty tag list", kFormatter.FormatTagMTConnectList({}), "[]"},
      {"empty activity", kFormatter.FormatOverallActive({}), "[]"},
      {"empty pulses", kFormatter.FormatTotalPulses({}), "[]"},
      {"machines: empty texts kept, identity left out when empty",
       kFormatter.FormatMachineInfo(
           {machine("S100", "Lathe 4", "Milling"), machine("S100", "", "Milling"), machine("", "", "")}),
       R"([{"serial":"S100","machine_name":"Lathe 4","sector":"Milling","area":"","manufacturer":"","line":"",)"
       R"("model":"","command":""},{"serial":"S100","sector":"Milling","area":"","manufacturer":"","line":"",)"
       R"("model":"","command":""},{"sector":"","area":"","manufacturer":"","line":"","model":"","command":""}])"},
      {"machine with every field and escapes",
       [] {
         // Fill works on an existing object, so a lambda builds the machine inside the initializer
         // list. The eight arguments differ from one another, which exposes two fields written in
         // each other's place.
         TMachineInfo m;
         m.Fill("S\"1", kAwkward, "a", "b", "c", "d", "e", "f\tg");
         return kFormatter.FormatMachineInfo({m});
       }(),
       R"([{"serial":"S\"1","machine_name":)" + kAwkwardJson +
           R"(,"sector":"a","area":"b","manufacturer":"c","line":"d","model":"e","command":"f\tg"}])"},
      {"summary: new value under value, old under old_value, largest elapsed time",
       kFormatter.FormatMachineResumo(
           {summary("S100", "Lathe 4", morning, "12", "execution", "READY", "ACTIVE", true, 95),
            summary("", "", at("2021-03-02 00:00:00"), "", "", "", "", false, 4294967295u),
            summary("S2", "", morning, "", "tag", "a", "b", false, 0)}),
       R"([{"serial":"S100","machine_name":"Lathe 4","timestamp":"2021-03-01T08:15:30.250Z","tag_id":"12",)"
       R"("tag":"execution","value":"ACTIVE","old_value":"READY","changed":true,"old_value_elapsed_time":95},)"
       R"({"timestamp":"2021-03-02T00:00:00.000Z","value":"","old_value":"","changed":false,)"
       R"("old_value_elapsed_time":4294967295},)"
       R"({"serial":"S2","timestamp":"2021-03-01T08:15:30.250Z","tag":"tag","value":"b","old_value":"a",)"
       R"("changed":false,"old_value_elapsed_time":0}])"},
      {"series: rounding carries into the next day and year",
       kFormatter.FormatConsolidated(
           {{"S1", "M", at("2021-12-31 23:59:59.9996"), "7", "", "ACTIVE", 4294967295u},
            {"", "M", at("2021-12-31 23:59:59.9994"), "", "mode", "", 1}}),
       R"([{"serial":"S1","machine_name":"M","timestamp":"2022-01-01T00:00:00.000Z","tag_id":"7",)"
       R"("value":"ACTIVE","value_elapsed_time":4294967295},)"
       R"({"machine_name":"M","timestamp":"2021-12-31T23:59:59.999Z","tag":"mode","value":"",)"
       R"("value_elapsed_time":1}])"},
      {"messages: description kept when empty, escaped otherwise; an unset stamp is the zero date",
       kFormatter.FormatMessageAlarm({{"S1", "M", at("0999-01-02 03:04:05.006"), ""},
                                      {"", "", at("2024-02-29 00:00:00"), kAwkward},
                                      {"S2", "", TDateTime{}, "null stamp"}}),
       R"([{"serial":"S1","machine_name":"M","timestamp":"0999-01-02T03:04:05.006Z","description":""},)"
       R"({"timestamp":"2024-02-29T00:00:00.000Z","description":)" +
           kAwkwardJson +
           R"(},{"serial":"S2","timestamp":"1899-12-30T00:00:00.000Z","description":"null stamp"}])"},
      {"tags: the identifier is a string, left out when empty",
       kFormatter.FormatTagMTConnectList(
           {tag("12", "execution", "Execution state", ""), tag("", "x", "", "mm")}),
       R"([{"id":"12","name":"execution","description":"Execution state","unit":""},)"
       R"({"name":"x","description":"","unit":"mm"}])"},
      {"activity: reals widened, then 15 significant digits",
       kFormatter.FormatOverallActive({activity("S1", 0.0f, 100.0f), activity("", -0.0f, 99.99f)}),
       R"([{"serial":"S1","machine_name":"M","today":0,"yesterday":100,"last24hours":0,"past24hours":100,)"
       R"("last7days":12.5,"past7days":33.3333320617676,"last28days":0.100000001490116,"past28days":50},)"
       R"({"machine_name":"M","today":0,"yesterday":99.9899978637695,"last24hours":0,"past24hours":100,)"
       R"("last7days":12.5,"past7days":33.3333320617676,"last28days":0.100000001490116,"past28days":50}])"},
      {"pulses: signed counts, capital H only in the hour keys",
       kFormatter.FormatTotalPulses({pulses("S1", "M", 5), pulses("", "", -1)}),
       R"([{"serial":"S1","machine_name":"M","lastHour":5,"pastHour":-3,"today":0,"yesterday":1,)"
       R"("last24hours":2147483647,"past24hours":-2147483648,"last7days":4294967296,"past7days":8,)"
       R"("last28days":9223372036854775807,"past28days":10},{"lastHour":-1,"pastHour":-3,"today":0,)"
       R"("yesterday":1,"last24hours":2147483647,"past24hours":-2147483648,"last7days":4294967296,)"
       R"("past7days":8,"last28days":9223372036854775807,"past28days":10}])"},
  };
  // EXPECT rather than ASSERT lets the remaining cases run after a mismatch, and the trace names
  // the one that failed.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.produced, c.expected);
    EXPECT_TRUE(parsed(c.produced).IsArray());
  }
}

TEST(JsonFormatter, StampsEndInTheGivenOffset) {
  // The sign belongs to the whole offset, not to the hours: -570 minutes is 9 hours 30 before UTC,
  // and -30 must give -00:30 although its hour part is zero. Zero is written as +00:00, not as Z.
  const std::pair<int, std::string> offsets[] = {{330, "+05:30"},  {-180, "-03:00"}, {0, "+00:00"},
                                                 {-570, "-09:30"}, {840, "+14:00"},  {-30, "-00:30"}};
  for (const auto& [minutes, text] : offsets) EXPECT_EQ(UtcOffsetText(minutes), text) << minutes;

  const TMessageAlarmList entries = {{"S1", "M", at("2021-03-01 08:15:30.25"), "x"}};
  EXPECT_FALSE(kFormatter.StampsNameOffset());
  // A formatter whose stamps do not name an offset returns null here, so a caller has to check the
  // pointer before using it.
  EXPECT_EQ(kFormatter.ForUtcOffset(330), nullptr);
  const TJSONFormatter withOffsets(true);
  ASSERT_TRUE(withOffsets.StampsNameOffset());
  const auto zoned = withOffsets.ForUtcOffset(330);
  ASSERT_NE(zoned, nullptr);
  // The offset replaces the Z and the clock reading stays 08:15:30.250; the time is labelled, not
  // shifted by five and a half hours.
  EXPECT_EQ(
      zoned->FormatMessageAlarm(entries),
      R"([{"serial":"S1","machine_name":"M","timestamp":"2021-03-01T08:15:30.250+05:30","description":"x"}])");
  // Documents without stamps are the same either way.
  EXPECT_EQ(zoned->FormatTotalPulses({pulses("S1", "M", 5)}),
            kFormatter.FormatTotalPulses({pulses("S1", "M", 5)}));
}

TEST(JsonFormatter, EveryStringComesBackAsItWent) {
  std::string everyAwkwardByte;
  // The loop starts at zero, so the text begins with a NUL byte and anything that treats it as a C
  // string would see it as empty.
  for (int c = 0; c < 0x20; ++c) everyAwkwardByte += static_cast<char>(c);
  // After the quote, backslash, slash and DEL come UTF-8 sequences of two, three and four bytes.
  everyAwkwardByte += "\"\\/ \x7F\xC3\xA9\xE2\x82\xAC\xF0\x9F\x94\xA7";
  // A long text of escapes outgrows any size the writer expected.
  const std::string manyEscapes = std::string(100000, '\x01') + std::string(100000, '"');
  for (const std::string& text : {everyAwkwardByte, kAwkward, manyEscapes, std::string("plain")}) {
    TMessageAlarm entry{"S1", "M", TDateTime::FromMillis(0), text};
    const rapidjson::Document document = parsed(kFormatter.FormatMessageAlarm({entry}));
    // Stops here when parsing failed, because indexing a document that is not an array is an
    // assertion failure in RapidJSON.
    ASSERT_TRUE(document.IsArray());
    const auto& description = document[0]["description"];
    // The length has to be passed along: without it the comparison would end at the first NUL in
    // the text.
    EXPECT_EQ(std::string(description.GetString(), description.GetStringLength()), text);
  }
}

struct TRealCase {
  double value;
  const char* text;
};

TEST(JsonFormatter, RealsInPositionalNotation) {
  const double inf = std::numeric_limits<double>::infinity();
  // Positional notation runs from 0.00001 up to just below 1e15, and digits are rounded to 15
  // significant ones: 123456789012345.6 becomes 123456789012346, and 0.1 + 0.2, which is slightly
  // above 0.3 in binary, is written as 0.3. Negative zero loses its sign.
  const TRealCase cases[] = {
      {0, "0"},
      {-0.0, "0"},
      {100, "100"},
      {12.5, "12.5"},
      {-2.25, "-2.25"},
      {1.0 / 3, "0.333333333333333"},
      {0.00001, "0.00001"},
      {0.000012345678901234567, "0.0000123456789012346"},
      {999999999999999, "999999999999999"},
      {123456789012345.6, "123456789012346"},
      {0.1 + 0.2, "0.3"},
      {9.9999999999999999e-6, "0.00001"},
      // Outside the positional range the exponent form still is valid JSON.
      {0.000001, "1e-6"},
      {1e15, "1e15"},
      {-1.5e300, "-1.5e300"},
      // Non-finite figures have no JSON form: written as 0 so the document stays readable.
      {std::nan(""), "0"},
      {inf, "0"},
      {-inf, "0"},
  };
  for (const auto& c : cases) {
    // AppendReal adds to the end of the string, so a fresh one is needed for each value.
    std::string out;
    TJSONWriter::AppendReal(out, c.value);
    EXPECT_EQ(out, c.text) << c.value;
    EXPECT_TRUE(parsed(out).IsNumber()) << out;
  }
}

// Any float, widened, reads back as the value that 15 significant digits give.
TEST(JsonFormatter, RealsKeepFifteenSignificantDigits) {
  // The fixed seed makes a failure repeatable on the same standard library.
  std::mt19937 random(20240315);
  std::uniform_real_distribution<float> mantissa(-10.0f, 10.0f);
  std::uniform_int_distribution<int> exponent(-5, 14);
  for (int i = 0; i < 20000; ++i) {
    // The cast rounds the product to a float before it is widened, giving the kind of value that a
    // float field hands to the writer.
    const double value =
        static_cast<float>(mantissa(random) * std::pow(10.0f, static_cast<float>(exponent(random))));
    std::string out;
    TJSONWriter::AppendReal(out, value);
    char reference[40];
    std::snprintf(reference, sizeof reference, "%.15g", value);
    // The two texts are compared as numbers because their forms differ: for 0.00002 the reference
    // reads 2e-05, while the writer must stay positional.
    ASSERT_EQ(std::strtod(out.c_str(), nullptr), std::strtod(reference, nullptr))
        << out << " vs " << reference;
    // Smaller magnitudes may use an exponent, so the check for the letter e starts at this bound.
    if (std::fabs(value) >= 0.00001) {
      ASSERT_EQ(out.find('e'), std::string::npos) << out;
    }
  }
}

// Years beyond four digits never come from the database, but still give a valid string.
TEST(JsonFormatter, TimestampsOutsideFourDigitYears) {
  // The year takes as many digits as it needs and at least four after a minus sign, so both texts
  // come to 25 characters.
  const std::pair<TDateTime, std::string> cases[] = {
      {TDateTime::FromParts(10000, 1, 2, 3, 4, 5, 6), "10000-01-02T03:04:05.006Z"},
      {TDateTime::FromParts(-1, 12, 31, 23, 59, 59, 999), "-0001-12-31T23:59:59.999Z"},
  };
  for (const auto& [value, text] : cases) {
    std::string out;
    TJSONWriter::AppendTimestamp(out, value);
    EXPECT_EQ(out, text);
    // The constant must stay above the longest text here, which a five-digit year makes one longer
    // than usual.
    EXPECT_LT(out.size(), TJSONWriter::kMaxTimestampBytes);
    // AppendTimestamp writes no quotes, so they are added to make a JSON string for the parser.
    EXPECT_TRUE(parsed("\"" + out + "\"").IsString()) << out;
  }
}

TEST(JsonFormatter, LiveStatePassesThroughAndContentType) {
  // Broken JSON and an empty text come back unchanged, which shows that this method neither checks
  // nor repairs its input; whoever supplies the state answers for its validity.
  for (const std::string& text :
       {std::string("[]"), std::string("[{\"a\":1}]"), std::string("not json {"), std::string()}) {
    EXPECT_EQ(kFormatter.FormatCurrentState(text), text);
  }
  EXPECT_EQ(kFormatter.GetContentType(), "application/json");
}

}  // namespace
}  // namespace webapi
