// Joining machines' answers: the result is always one valid JSON array; only elements of array answers enter
// it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "webapi.dao.mqttInfo.hpp"
#include "webapi.dao.mqttInfo.join.hpp"

namespace webapi {
namespace {

// Payload texts go through the join, append, cut and escape functions, and the results are
// compared byte for byte with the expected text; random client ids are checked by form alone.
// Joining runs as a parameterized suite, one test per row, while the other tests walk local tables
// or assert directly. A payload that is not wholly one valid JSON array adds nothing, so bad input
// shows as "[]" or an empty list, not as an error. No test changes anything another one reads, so
// their order is free.
struct TJoinCase {
  // Becomes the last part of the test's name, so it must be unique in the suite and hold only
  // letters, digits or underscores.
  const char* name;
  std::vector<std::string> payloads;
  std::string joined;
};

class JoinStateAnswers : public ::testing::TestWithParam<TJoinCase> {};

TEST_P(JoinStateAnswers, GivesTheArrayOfTheArrayAnswersElements) {
  const TJoinCase& c = GetParam();
  // The views point into the strings of the parameter, which outlives the test body; nothing is
  // copied.
  std::vector<std::string_view> views(c.payloads.begin(), c.payloads.end());
  EXPECT_EQ(joinStateAnswers(views), c.joined);
}

// A parser that recursed once per bracket would need 100000 frames for this one; the expected
// answer is still a plain "[]".
const std::string kDeep(100000, '[');
const std::string kDeepClosed = std::string(5000, '[').append(5000, ']');

// Elements keep their inner spacing and lose only what touches the outer brackets: "[1, 2]" gives
// "1, 2", "[ 3 ,4 ]" gives "3 ,4", and one comma joins them to "[1, 2,3 ,4]". The rows with a NUL
// pass an explicit length, since a literal would otherwise end at it.
INSTANTIATE_TEST_SUITE_P(
    Cases, JoinStateAnswers,
    ::testing::Values(
        TJoinCase{"NothingCollected", {}, "[]"},
        TJoinCase{"OneObjectEach", {R"([{"s":"S2"}])", R"([{"s":"S1"}])"}, R"([{"s":"S2"},{"s":"S1"}])"},
        TJoinCase{"SeveralElementsKeptAsTheyStand", {"[1, 2]", "[ 3 ,4 ]"}, "[1, 2,3 ,4]"},
        TJoinCase{"WhiteSpaceAround", {" \r\n\t[ {\"a\":1} ]\n "}, R"([{"a":1}])"},
        TJoinCase{"EmptyArraysAddNothing", {"[]", "[1]", " [ \n ] ", "[2]"}, "[1,2]"},
        TJoinCase{"OnlyEmptyArrays", {"[]", "[]"}, "[]"}, TJoinCase{"EmptyPayload", {"", "[1]"}, "[1]"},
        TJoinCase{"ObjectNotArray", {R"({"a":1})", "[2]"}, "[2]"},
        TJoinCase{"PlainText", {"not json", "[2]"}, "[2]"},
        TJoinCase{"ScalarJson", {"42", "\"[1]\"", "null"}, "[]"},
        TJoinCase{"UnclosedArray", {"[1,", "[", "[{\"a\":"}, "[]"},
        TJoinCase{"TrailingComma", {"[1,]", "[,1]"}, "[]"},
        TJoinCase{"TextAfterTheArray", {"[1]]", "[1] [2]", "[1]x", "[1],"}, "[]"},
        TJoinCase{"LoneClosingBracket", {"]", "[]]"}, "[]"},
        TJoinCase{"NotJsonNumbers", {"[NaN]", "[Infinity]", "[01]", "[+1]"}, "[]"},
        TJoinCase{"CommentsAreNotJson", {"[1 /* c */]", "[1] // c"}, "[]"},
        TJoinCase{"LongNumbersAreStillJson",
                  {"[123456789012345678901234567890, -0.5E-999]"},
                  "[123456789012345678901234567890, -0.5E-999]"},
        TJoinCase{"BracketsInsideStrings", {R"(["a,b]", "]["])"}, R"(["a,b]", "]["])"},
        TJoinCase{"EmbeddedNul", {std::string("[1]\0[2]", 7), std::string("[\"a\0\"]", 6)}, "[]"},
        TJoinCase{"ControlCharacterInString", {"[\"a\tb\"]"}, "[]"},
        TJoinCase{"InvalidUtf8", {"[\"\xff\"]", "[\"\xc3\"]", "[\"\xed\xa0\x80\"]"}, "[]"},
        TJoinCase{
            "ValidUtf8", {"[\"S\xc3\xa3o Paulo \xe2\x82\xac\"]"}, "[\"S\xc3\xa3o Paulo \xe2\x82\xac\"]"},
        TJoinCase{"DeepNestingUnclosed", {kDeep}, "[]"},
        // One answer of 5000 nested arrays is its own array of 4999: the same text. Built once, as
        // GCC 12 at -O3 misreads a literal prepended to a std::string as an overlapping copy (-Wrestrict).
        TJoinCase{"DeepNestingClosed", {kDeepClosed}, kDeepClosed}),
    [](const ::testing::TestParamInfo<TJoinCase>& info) { return std::string(info.param.name); });

// The result tells whether an answer arrived, not whether it was usable: "garbage" returns true
// and appends nothing. What is appended brings its own leading comma, so the collected text is not
// yet an array.
TEST(AppendStateAnswer, EveryNonEmptyAnswerCountsEvenWhenItAddsNothing) {
  struct {
    std::string payload;
    bool counts;
    std::string collected;
  } const cases[] = {
      {"", false, ""}, {"[1]", true, ",1"}, {"[]", true, ""}, {"garbage", true, ""}, {" ", true, ""},
  };
  for (const auto& c : cases) {
    std::string collected;
    EXPECT_EQ(appendStateAnswer(collected, c.payload), c.counts) << "payload '" << c.payload << "'";
    EXPECT_EQ(collected, c.collected) << "payload '" << c.payload << "'";
  }
}

TEST(RandomMqttClientId, TwentyThreeDigitsOrAsciiLettersAndFreshEachTime) {
  const std::string a = randomMqttClientId(), b = randomMqttClientId();
  for (const std::string& id : {a, b}) {
    EXPECT_EQ(id.size(), 23u);
    // The unsigned char parameter matters: std::isalnum is undefined for a negative char.
    EXPECT_TRUE(std::all_of(id.begin(), id.end(), [](unsigned char c) { return std::isalnum(c) != 0; }))
        << id;
  }
  // Two random ids could in theory be equal, but with 23 characters each a match practically means
  // a generator that repeats itself.
  EXPECT_NE(a, b);
}

// An event stream sends each element of a machine's answer on its own: commas and brackets inside strings and
// nested values do not cut it.
TEST(StateAnswerElements, CutsAnArrayAnswerAtItsOuterCommasOnly) {
  const struct {
    std::string_view payload;
    std::vector<std::string_view> elements;
  } cases[] = {
      {R"([{"serial":"S1","v":1}])", {R"({"serial":"S1","v":1})"}},
      {" [ {\"a\":[1,2]} ,\n {\"b\":\"x,]}\\\"\"} ] ", {R"({"a":[1,2]})", R"({"b":"x,]}\""})"}},
      {"[1,[2,3],\"4\"]", {"1", "[2,3]", "\"4\""}},
      {"[]", {}},
      {" [ ] ", {}},
      {R"({"serial":"S1"})", {}},
      {"[{\"a\":1}", {}},
      {"", {}},
  };
  // An empty list does not tell an empty array from a broken or non-array answer; both rows expect
  // the same.
  for (const auto& c : cases) EXPECT_EQ(stateAnswerElements(c.payload), c.elements) << c.payload;
}

// A silent machine's event names its serial in JSON, whatever the serial holds.
TEST(JsonStringText, EscapesQuotesBackslashesAndControlsOnly) {
  EXPECT_EQ(jsonStringText(""), "\"\"");
  EXPECT_EQ(jsonStringText("S1 \xC3\xA7/+#"), "\"S1 \xC3\xA7/+#\"");
  EXPECT_EQ(jsonStringText("a\"b\\c\n\x01"), R"("a\"b\\c\u000a\u0001")");
}

}  // namespace
}  // namespace webapi
