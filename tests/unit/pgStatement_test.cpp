// The :name rewrite and the value texts of the database layer, without a server.
#include <gtest/gtest.h>

#include <cmath>

#include "webapi.db.convert.hpp"
#include "webapi.db.statement.hpp"

namespace webapi {
namespace {

// Statements and values are turned into the texts PostgreSQL takes, and its texts back into
// values, by plain function calls without a connection. The rewrite yields a statement with
// numbered markers and the list of names to bind to them; the parsers return an optional that
// stays empty for unreadable text. Each test feeds literal input and compares the whole result, so
// a row can be added without touching the others.
struct TRewriteCase {
  const char* label;
  const char* sql;
  const char* text;
  // In marker order: the first name belongs to $1, the second to $2. A repeated name is listed
  // once, in the spelling met first.
  std::vector<std::string> names;
};

TEST(PgStatement, RewritesNamesAndLeavesQuotedTextsAlone) {
  const TRewriteCase cases[] = {
      {"repeated name takes one marker", "select :a, :b, :a", "select $1, $2, $1", {"a", "b"}},
      {"names ignore case", "x = :sensorId or y = :SENSORID", "x = $1 or y = $1", {"sensorId"}},
      {"digits and underscores", ":user_key1 :user_key", "$1 $2", {"user_key1", "user_key"}},
      {"cast after a name", "any(:in_s_tsensor_id::text[])", "any($1::text[])", {"in_s_tsensor_id"}},
      {"cast alone", "ttagmtconnect_id::integer", "ttagmtconnect_id::integer", {}},
      {"quoted strings", "select ':a', 'it''s :b', :c", "select ':a', 'it''s :b', $1", {"c"}},
      {"E-string escapes its quote", R"(select E'\' :a', :b)", R"(select E'\' :a', $1)", {"b"}},
      {"plain string ends at a backslash quote", R"(select '\', :a)", R"(select '\', $1)", {"a"}},
      {"quoted identifier", R"(select "col:a""x", :b)", R"(select "col:a""x", $1)", {"b"}},
      {"dollar quotes",
       "select $$ :a $$, $t$ :b $$ :c $t$, :d",
       "select $$ :a $$, $t$ :b $$ :c $t$, $1",
       {"d"}},
      {"dollar inside an identifier", "select abc$t$ :a", "select abc$t$ $1", {"a"}},
      {"comments", "-- :a\n:b /* :c /* :d */ :e */ :f", "-- :a\n$1 /* :c /* :d */ :e */ $2", {"b", "f"}},
      {"colons that are no names", "a := 1, x[1:2], y:", "a := 1, x[1:2], y:", {}},
      {"unterminated string", "select ':a", "select ':a", {}},
      {"unterminated dollar quote", "select $$ :a", "select $$ :a", {}},
      {"unterminated comment", "select /* :a", "select /* :a", {}},
      {"window statement",
       "datahora between :start_time and :end_time and talarme_tipo = :tipo",
       "datahora between $1 and $2 and talarme_tipo = $3",
       {"start_time", "end_time", "tipo"}},
      {"literal with dollar quotes and a cast",
       "tagmtconnectid = $$99$$ and data - $$1 day$$::interval < :d",
       "tagmtconnectid = $$99$$ and data - $$1 day$$::interval < $1",
       {"d"}},
  };
  for (const TRewriteCase& c : cases) {
    const TPgStatement s = RewriteNamedParams(c.sql);
    EXPECT_EQ(s.Text, c.text) << c.label;
    // Checked besides the text, because right markers with names in a wrong order would bind
    // values to the wrong places.
    EXPECT_EQ(s.Names, c.names) << c.label;
  }
}

struct TTimestampCase {
  const char* text;
  TDateTime expected;  // unset: unreadable
};

// Rounding carries through all fields: .9996 s is 1000 ms, which turns 2021-12-31 23:59:59 into
// 2022-01-01. A zone suffix is accepted but not applied, so 15:00:00.25-03:30 stays 15:00. Year 44
// BC is -43, as 1 BC counts as year 0.
TEST(PgConvert, ReadsTimestampsRoundedToTheMillisecond) {
  const TTimestampCase cases[] = {
      {"2022-03-10 15:00:00", TDateTime::FromParts(2022, 3, 10, 15)},
      {"2022-03-10 15:00:00.5", TDateTime::FromParts(2022, 3, 10, 15, 0, 0, 500)},
      {"2022-03-10 15:00:00.123456", TDateTime::FromParts(2022, 3, 10, 15, 0, 0, 123)},
      {"2022-03-10 15:00:00.1235", TDateTime::FromParts(2022, 3, 10, 15, 0, 0, 124)},
      {"2021-12-31 23:59:59.9996", TDateTime::FromParts(2022, 1, 1)},
      {"2022-03-10", TDateTime::FromParts(2022, 3, 10)},
      {"2022-03-10 15:00:00+00", TDateTime::FromParts(2022, 3, 10, 15)},
      {"2022-03-10 15:00:00.25-03:30", TDateTime::FromParts(2022, 3, 10, 15, 0, 0, 250)},
      {"0044-03-15 12:00:00 BC", TDateTime::FromParts(-43, 3, 15, 12)},
      {"", {}},
      {"infinity", {}},
      {"2022-13-01 00:00:00", {}},
      {"2022-02-30 00:00:00", {}},
      {"2022-03-10 24:00:00", {}},
      {"2022-03-10 15:00", {}},
      {"2022-03-10 15:00:00.", {}},
      {"2022-03-10 15:00:00 x", {}},
      {"10/03/2022 15:00:00", {}},
  };
  for (const TTimestampCase& c : cases) {
    const auto parsed = ParseTimestamp(c.text);
    if (c.expected.IsSet()) {
      // ASSERT and not EXPECT: the next line dereferences the optional.
      ASSERT_TRUE(parsed.has_value()) << c.text;
      EXPECT_EQ(parsed->ToString(), c.expected.ToString()) << c.text;
    } else {
      // The streamed text is evaluated only when the check fails, that is, when there is a value
      // to dereference.
      EXPECT_FALSE(parsed.has_value()) << c.text << " read as " << parsed->ToString();
    }
  }
}

TEST(PgConvert, WritesTimestampsAndArraysExactly) {
  EXPECT_EQ(FormatTimestamp(TDateTime::FromParts(2022, 3, 10, 9, 5, 7, 42)), "2022-03-10 09:05:07.042");
  EXPECT_EQ(FormatTextArray({}), "{}");
  // Each element is quoted, whatever it holds: unquoted, NULL would be read as a null, the blanks
  // around x would be dropped, and the comma and braces would be taken as array syntax.
  EXPECT_EQ(FormatTextArray({"a", R"(b"c)", R"(d\e)", "", "NULL", " x ", "{,}"}),
            R"({"a","b\"c","d\\e","","NULL"," x ","{,}"})");
}

TEST(PgConvert, ReadsNumbersAndIntegers) {
  EXPECT_EQ(ParseNumber("5.75"), 5.75);
  EXPECT_EQ(ParseNumber("-3"), -3.0);
  EXPECT_EQ(ParseNumber("1e3"), 1000.0);
  // NaN equals nothing, itself included, so it needs isnan; value_or(0) makes a missing value fail
  // as well.
  EXPECT_TRUE(std::isnan(ParseNumber("NaN").value_or(0)));
  EXPECT_FALSE(ParseNumber("").has_value());
  EXPECT_FALSE(ParseNumber("12abc").has_value());
  // 2^32 + 5, which would come back as 5 if cut to 32 bits.
  EXPECT_EQ(ParseInteger("4294967301"), 4294967301LL);
  EXPECT_EQ(ParseInteger("-7"), -7);
  EXPECT_EQ(ParseInteger("12.6"), 13);  // a numeric column with a fraction
  // Beyond the range of a 64-bit integer, so it is refused instead of converted to some wrong
  // number.
  EXPECT_FALSE(ParseInteger("1e30").has_value());
  EXPECT_FALSE(ParseInteger("NaN").has_value());
  EXPECT_FALSE(ParseInteger("t").has_value());
}

}  // namespace
}  // namespace webapi
