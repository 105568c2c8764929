/*
 * Runs tables of raw inputs through the request parsers and compares the decoded text with what is
 * expected. The target parser and the Basic credentials parser are first tested alone: each
 * returns a verdict and fills two outputs, which are compared only when the verdict is true.
 * AnalyseRawRequest then gets both inputs at once, to show that a failure in one sets its own flag
 * and leaves the other clear.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "webapi.ds.http.hpp"

namespace webapi {
namespace {

struct TTargetCase {
  const char* target;
  bool ok;
  const char* document;
  std::vector<std::string> params;
};

TEST(HttpTarget, SplitsAndDecodesPathAndQuery) {
  // Empty pieces between separators are dropped, so "a&&b&" gives just "a" and "b". A parameter is
  // kept as one string and not cut at '=': "b=c=d" stays whole.
  const TTargetCase cases[] = {
      {"/api/v1/a/b/info?serial=A%2CB", true, "/api/v1/a/b/info", {"serial=A,B"}},
      {"/api/v1/a%20b", true, "/api/v1/a b", {}},
      {"/a?x=%2F", true, "/a", {"x=/"}},  // an encoded slash is refused in the path only
      {"/api/v1/U%2FK/info", false, "", {}},
      {"/api/v1/U/K%2finfo", false, "", {}},
      {"/p+q", true, "/p+q", {}},  // '+' is a space in the query only
      {"/api/v1?x=a+b%2Bc", true, "/api/v1", {"x=a b+c"}},
      {"/api/v1?a&&b&", true, "/api/v1", {"a", "b"}},
      {"/api/v1?", true, "/api/v1", {}},
      {"/a?b=c=d&%3D", true, "/a", {"b=c=d", "="}},
      {"/a?n=%C3%A9%f0%9f%98%80", true, "/a", {"n=\xC3\xA9\xF0\x9F\x98\x80"}},
      {"/a?n=%", false, "", {}},
      {"/a?n=%4", false, "", {}},
      {"/a?n=%G0", false, "", {}},
      {"/%2", false, "", {}},
      {"/a%zz", false, "", {}},
      {"/a?n=%00", false, "", {}},           // NUL
      {"/a?n=%FF", false, "", {}},           // not UTF-8
      {"/a?n=%C3", false, "", {}},           // cut sequence
      {"/a?n=%C0%AF", false, "", {}},        // overlong '/'
      {"/a%ED%A0%80", false, "", {}},        // surrogate
      {"/a?n=%F4%90%80%80", false, "", {}},  // beyond U+10FFFF
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    // Both outputs start dirty, so a success that forgets to overwrite or clear them fails:
    // "/api/v1?" must leave params empty, not holding "stale".
    std::string document = "stale";
    std::vector<std::string> params{"stale"};
    ASSERT_EQ(ParseRequestTarget(c.target, document, params), c.ok);
    if (c.ok) {
      EXPECT_EQ(document, c.document);
      EXPECT_EQ(params, c.params);
    }
  }
}

// A true verdict does not mean credentials were found: no header, another scheme and a bare
// "Basic" all give true with both strings empty.
struct TAuthCase {
  const char* header;
  bool ok;
  const char* user;
  const char* password;
};

TEST(HttpBasicAuth, DecodesCredentialsAndRefusesGarbage) {
  // The first colon splits: "dXNlcjpwYTpzcw==" is "user:pa:ss", so the password keeps its own
  // colon. Padding may be absent, but a partial one is refused. A lone "Y" carries 6 bits, too few
  // for a byte.
  const TAuthCase cases[] = {
      {"", true, "", ""},
      {"Basic dXNlcjpwYXNz", true, "user", "pass"},
      {"  basic \t dXNlcjpwYXNz  ", true, "user", "pass"},
      {"Bearer abc.def", true, "", ""},  // not ours to read
      {"Basic dXNlcjpwYTpzcw==", true, "user", "pa:ss"},
      {"Basic dXNlcg==", true, "user", ""},  // no colon: all of it is the user name
      {"Basic dXNlcg", true, "user", ""},    // padding left out
      {"Basic w6k6w6k=", true, "\xC3\xA9", "\xC3\xA9"},
      {"Basic", true, "", ""},
      {"Basic ###", false, "", ""},
      {"Basic dXNlcg=", false, "", ""},
      {"Basic dXN=lcg=", false, "", ""},
      {"Basic Y", false, "", ""},
      {"Basic /w==", false, "", ""},  // decodes to a byte that is not UTF-8
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    std::string user = "stale", password = "stale";
    ASSERT_EQ(ParseBasicAuth(c.header, user, password), c.ok);
    if (c.ok) {
      EXPECT_EQ(user, c.user);
      EXPECT_EQ(password, c.password);
    }
  }
}

TEST(HttpRawRequest, AnUndecodableTargetOrHeaderIsMarkedApart) {
  THttpRequest good;
  // "SzE6SzI=" decodes to "K1:K2".
  AnalyseRawRequest("/api/v1/summary?today", "Basic SzE6SzI=", good);
  EXPECT_FALSE(good.Unreadable);
  EXPECT_FALSE(good.AuthUnreadable);
  EXPECT_EQ(good.Document, "/api/v1/summary");
  EXPECT_EQ(good.Params, std::vector<std::string>{"today"});
  EXPECT_EQ(good.AuthUsername, "K1");
  EXPECT_EQ(good.AuthPassword, "K2");

  THttpRequest badTarget;
  // "%E" has one hex digit where two are needed.
  AnalyseRawRequest("/api/v1/summary?serial=%E", "Basic SzE6SzI=", badTarget);
  EXPECT_TRUE(badTarget.Unreadable);
  EXPECT_FALSE(badTarget.AuthUnreadable);

  THttpRequest badAuth;
  AnalyseRawRequest("/api/v1/summary", "Basic !!", badAuth);
  EXPECT_FALSE(badAuth.Unreadable);
  EXPECT_TRUE(badAuth.AuthUnreadable);
}

}  // namespace
}  // namespace webapi
