// Joining the machines' live-state answers: whatever the machines publish, the joined text is one valid JSON
// array holding, in order, exactly the elements of the answers that were arrays. Input: answers separated by
// the byte 0xFF, which never occurs in UTF-8.
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.hpp"
#include "webapi.dao.mqttInfo.join.hpp"

namespace {

constexpr unsigned kFlags = rapidjson::kParseIterativeFlag | rapidjson::kParseNumbersAsStringsFlag |
                            rapidjson::kParseValidateEncodingFlag | rapidjson::kParseStopWhenDoneFlag;

// Compared as written text: the DOM's equality looks members up by name, so an object with a repeated name
// would not even equal itself.
std::string textOf(const rapidjson::Value& value) {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  value.Accept(writer);
  return std::string(buffer.GetString(), buffer.GetSize());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> payloads;
  for (std::size_t start = 0;;) {
    const std::size_t sep = input.find('\xFF', start);
    payloads.push_back(
        input.substr(start, sep == std::string_view::npos ? std::string_view::npos : sep - start));
    if (sep == std::string_view::npos) break;
    start = sep + 1;
  }

  const std::string joined = webapi::joinStateAnswers(payloads);
  FUZZ_CHECK(webapi::isJsonArrayText(joined));
  rapidjson::Document all;
  all.Parse<kFlags>(joined.data(), joined.size());
  FUZZ_CHECK(!all.HasParseError() && all.IsArray());

  rapidjson::SizeType next = 0;
  for (const std::string_view payload : payloads) {
    std::string collected;
    FUZZ_CHECK(webapi::appendStateAnswer(collected, payload) == !payload.empty());
    if (!webapi::isJsonArrayText(payload)) {
      FUZZ_CHECK(collected.empty());
      continue;
    }
    rapidjson::Document one;
    one.Parse<kFlags>(payload.data(), payload.size());
    FUZZ_CHECK(!one.HasParseError() && one.IsArray());
    for (const auto& element : one.GetArray()) {
      FUZZ_CHECK(next < all.Size());
      FUZZ_CHECK(textOf(all[next]) == textOf(element));
      ++next;
    }
  }
  FUZZ_CHECK(next == all.Size());
  return 0;
}
