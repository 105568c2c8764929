#pragma once
// ASCII-only character tests and letter-case folding: keys, words, methods and SQL text are ASCII by rule, so
// a non-ASCII letter never folds into one of them, whatever the locale.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace webapi {

constexpr bool isAsciiDigit(char c) {
  return c >= '0' && c <= '9';
}
constexpr bool isAsciiLetter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
constexpr bool isAsciiLetterOrDigit(char c) {
  return isAsciiLetter(c) || isAsciiDigit(c);
}
constexpr bool isHexDigit(char c) {
  return isAsciiDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
constexpr char lowerAscii(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Without the blanks and tabs (HTTP's optional white space) at either end.
std::string_view trimBlanks(std::string_view s);
// The text with its ASCII capitals lowered.
std::string lowerAscii(std::string_view s);
// Equality and order without regard to ASCII letter case.
bool equalsNoCase(std::string_view a, std::string_view b);
int compareNoCase(std::string_view a, std::string_view b);

// Length of the well-formed UTF-8 sequence at Text[At] (no overlong form, surrogate or code point beyond
// U+10FFFF), with its code point; 0 when the bytes there are not one.
std::size_t Utf8Sequence(std::string_view Text, std::size_t At, std::uint32_t& CodePoint);
// The length of the longest start of Text within MaxBytes that does not end inside a UTF-8 sequence.
std::size_t Utf8CutLength(std::string_view Text, std::size_t MaxBytes);

}  // namespace webapi
