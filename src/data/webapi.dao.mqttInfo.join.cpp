/*
 * Checks, splits and joins JSON array texts without building a document tree. The validity check
 * runs first, and both joining and splitting rely on it to cut the brackets off by position.
 * Joining gathers elements in one string, each group behind a comma, and a closing step makes that
 * string an array. Views returned here point into the caller's payload, which must outlive them.
 */
#include "webapi.dao.mqttInfo.join.hpp"

#include <rapidjson/encodings.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include <cstdio>

namespace webapi {
namespace {

constexpr std::string_view kJsonSpace = " \t\r\n";

// Iterative, so deep nesting cannot exhaust the stack; numbers stay text (long ones are no error); every
// string is checked to be UTF-8, so the joined body is UTF-8 too.
constexpr unsigned kValidateFlags = rapidjson::kParseIterativeFlag | rapidjson::kParseNumbersAsStringsFlag |
                                    rapidjson::kParseValidateEncodingFlag;

std::string_view trimJsonSpace(std::string_view text) {
  const auto first = text.find_first_not_of(kJsonSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kJsonSpace) - first + 1);
}

}  // namespace

bool isJsonArrayText(std::string_view text) {
  const std::string_view trimmed = trimJsonSpace(text);
  // The reader takes a NUL byte for the end of input; a raw NUL is never valid JSON anyway.
  if (trimmed.empty() || trimmed.front() != '[' || text.find('\0') != std::string_view::npos) return false;
  rapidjson::MemoryStream stream(trimmed.data(), trimmed.size());
  rapidjson::EncodedInputStream<rapidjson::UTF8<>, rapidjson::MemoryStream> input(stream);
  rapidjson::BaseReaderHandler<rapidjson::UTF8<>> ignore;
  // The handler ignores every event, so only the parse result matters. Without a stop-when-done
  // flag, text after the closing bracket is an error: "[1] 2" fails.
  rapidjson::Reader reader;
  return !reader.Parse<kValidateFlags>(input, ignore).IsError();
}

bool appendStateAnswer(std::string& collected, std::string_view payload) {
  if (payload.empty()) return false;
  if (isJsonArrayText(payload)) {
    const std::string_view trimmed = trimJsonSpace(payload);
    // The check above proves that the first and last characters are the brackets: "[1, 2]" has six
    // characters, and the four from index 1 give "1, 2".
    const std::string_view elements = trimJsonSpace(trimmed.substr(1, trimmed.size() - 2));
    // A comma added for an empty array would leave two in a row, or one before the closing
    // bracket, and break the result.
    if (!elements.empty()) {
      collected += ',';
      collected += elements;
    }
  }
  return true;
}

std::vector<std::string_view> stateAnswerElements(std::string_view payload) {
  std::vector<std::string_view> elements;
  if (!isJsonArrayText(payload)) return elements;
  const std::string_view trimmed = trimJsonSpace(payload);
  const std::string_view inner = trimmed.substr(1, trimmed.size() - 2);
  // Valid JSON: a comma outside strings at the outer level ends an element.
  int depth = 0;
  bool inString = false;
  std::size_t start = 0;
  for (std::size_t i = 0; i < inner.size(); ++i) {
    const char c = inner[i];
    if (inString) {
      // Skips the escaped character, so that \" does not end the string.
      if (c == '\\')
        ++i;
      else if (c == '"')
        inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      ++depth;
    } else if (c == ']' || c == '}') {
      --depth;
    } else if (c == ',' && depth == 0) {
      // For [1,{"a":[2,3]},"x,y"] this cuts after 1 and after the object; the comma in [2,3] is at
      // depth 2, the one in "x,y" inside a string.
      elements.push_back(trimJsonSpace(inner.substr(start, i - start)));
      start = i + 1;
    }
  }
  // No comma follows the last element; it is blank only for an empty array.
  if (const std::string_view last = trimJsonSpace(inner.substr(start)); !last.empty())
    elements.push_back(last);
  return elements;
}

std::string jsonStringText(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(static_cast<unsigned char>(c)));
      out += escaped;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

void closeStateAnswers(std::string& collected) {
  if (collected.empty()) {
    collected = "[]";
    return;
  }
  // ",1,2" becomes "[1,2" here, then "[1,2]".
  collected.front() = '[';
  collected += ']';
}

std::string joinStateAnswers(const std::vector<std::string_view>& payloads) {
  std::string collected;
  for (const std::string_view payload : payloads) appendStateAnswer(collected, payload);
  closeStateAnswers(collected);
  return collected;
}

}  // namespace webapi
