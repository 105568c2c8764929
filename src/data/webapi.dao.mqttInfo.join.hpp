#pragma once
// Joining the machines' live-state answers into one JSON array: pure functions, no I/O, no locks.
#include <string>
#include <string_view>
#include <vector>

namespace webapi {

// Adds one machine's answer to `collected` (the elements so far, each group led by a comma) and tells whether
// the answer counts. An empty payload does not count. A payload that is a JSON array (white space around it
// allowed) adds its elements as they stand, an empty array adds nothing; anything else adds nothing. Both
// count.
bool appendStateAnswer(std::string& collected, std::string_view payload);

// Turns the collected elements into the text of one JSON array, "[]" when nothing was collected. In place:
// the leading comma becomes the opening bracket, so the text is not copied.
void closeStateAnswers(std::string& collected);

// Both steps over answers in order of arrival: always the text of one valid JSON array.
std::string joinStateAnswers(const std::vector<std::string_view>& payloads);

// The elements of an answer that is a JSON array (white space around them left out), each as it stands; none
// for an empty array or anything else.
std::vector<std::string_view> stateAnswerElements(std::string_view payload);

// The text as a JSON string, quotes included: quotes, backslashes and control characters escaped.
std::string jsonStringText(std::string_view text);

// True when the text is exactly one well-formed JSON array in UTF-8, white space around it allowed.
bool isJsonArrayText(std::string_view text);

}  // namespace webapi
