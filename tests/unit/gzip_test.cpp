/*
 * Checks when an Accept-Encoding header permits gzip and whether compressed data restores the
 * input. The first test runs a table of headers through AcceptsGzip; the second packs several
 * inputs with GzipCompress and inflates them again with the support helper.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "support/gunzip.hpp"
#include "webapi.service.gzip.hpp"

namespace webapi {
namespace {

TEST(AcceptEncoding, GzipOnlyWhenTheListAllowsIt) {
  // An explicit gzip entry outranks the wildcard in either order, and a weight counts as a refusal
  // when it is zero or malformed.
  const struct {
    const char* header;
    bool gzip;
  } cases[] = {
      {"", false},
      {"gzip", true},
      {"GZip", true},
      {"deflate, gzip, br", true},
      {"deflate,br", false},
      {"identity", false},
      {"gzip;q=0", false},
      {"gzip; q=0.000", false},
      {"gzip;Q=0", false},
      {"gzip;q=0.001", true},
      {"gzip ; q=1.0", true},
      {"gzip;q=1.5", false},  // malformed: refused
      {"gzip;q=0.1234", false},
      {"gzip;q=abc", false},
      {"gzip;level=3", true},  // other parameters do not matter
      {"*", true},
      {"*;q=0", false},
      {"*;q=0.5, gzip;q=0", false},  // named beats the wildcard
      {"gzip;q=0.5, *;q=0", true},
      {"gzip, gzip;q=0", false},  // named twice: the refusal wins
      {"x-gzip", false},
      {"gzipped", false},
      {" , ,gzip", true},
  };
  for (const auto& c : cases) EXPECT_EQ(AcceptsGzip(c.header), c.gzip) << "'" << c.header << "'";
}

TEST(Gzip, CompressesToOneMemberThatInflatesToTheInput) {
  std::mt19937 rng(7);
  std::string noise(100'000, '\0');
  // Random bytes hardly compress, so they cover output about as large as the input.
  for (char& c : noise) c = static_cast<char>(rng());
  std::string json;
  for (int i = 0; i < 5000; ++i)
    json += "{\"serial\":\"S" + std::to_string(i % 40) + "\",\"value\":\"" + std::to_string(i) + "\"},";
  for (const std::string& input : {std::string(), std::string("x"), noise, json}) {
    const std::string packed = GzipCompress(input);
    // The fixed gzip header takes 10 bytes and the trailer 8, even for empty input.
    ASSERT_GE(packed.size(), 18u);  // header and trailer at least
    EXPECT_EQ(static_cast<unsigned char>(packed[0]), 0x1F);
    EXPECT_EQ(static_cast<unsigned char>(packed[1]), 0x8B);
    EXPECT_EQ(test::gunzip(packed), input);
  }
  EXPECT_LT(GzipCompress(json).size(), json.size() / 5);
  EXPECT_LE(GzipCompress(json, 9).size(), GzipCompress(json, 1).size());
}

}  // namespace
}  // namespace webapi
