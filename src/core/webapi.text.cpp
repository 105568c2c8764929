/*
 * Works on single bytes, independent of the locale. Trimming returns a view into the caller's
 * text, so that text must outlive the result, while the comparisons fold both sides byte by byte
 * without building a copy. Of the UTF-8 helpers, one decodes and validates a sequence; the other
 * only steps back over continuation bytes and does not validate.
 */
#include "webapi.text.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace webapi {

std::string_view trimBlanks(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

std::string lowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lowerAscii(c);
  return out;
}

bool equalsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
  return true;
}

int compareNoCase(std::string_view a, std::string_view b) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    // Compared as unsigned, so bytes from 0x80 up sort after ASCII whether or not char is signed.
    const auto x = static_cast<unsigned char>(lowerAscii(a[i]));
    const auto y = static_cast<unsigned char>(lowerAscii(b[i]));
    if (x != y) return x < y ? -1 : 1;
  }
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

std::size_t Utf8CutLength(std::string_view Text, std::size_t MaxBytes) {
  if (Text.size() <= MaxBytes) return Text.size();
  // Text[cut] is the first byte left out. For the bytes 61 C3 A9 and a limit of 2 it is A9, a
  // continuation, so the cut moves back to 1 and drops the whole letter.
  std::size_t cut = MaxBytes;
  // Back over at most three continuation bytes to the byte that starts their sequence.
  while (cut > 0 && (static_cast<unsigned char>(Text[cut]) & 0xC0) == 0x80 && MaxBytes - cut < 3) --cut;
  return cut;
}

std::size_t Utf8Sequence(std::string_view Text, std::size_t At, std::uint32_t& CodePoint) {
  // At must lie inside Text; it is not checked here.
  const auto c = static_cast<unsigned char>(Text[At]);
  std::size_t len;
  if (c < 0x80) {
    CodePoint = c;
    return 1;
  } else if (c >= 0xC2 && c <= 0xDF) {
    // Leads C0 and C1 are excluded above because they could only start overlong forms, so the
    // final check needs no case for two bytes.
    len = 2;
    CodePoint = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    CodePoint = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    CodePoint = c & 0x07;
  } else {
    return 0;
  }
  if (Text.size() - At < len) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const auto cc = static_cast<unsigned char>(Text[At + k]);
    if ((cc & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: E2 82 AC goes from 0x2 through 0x82 to 0x20AC.
    CodePoint = (CodePoint << 6) | (cc & 0x3F);
  }
  // Overlong forms, surrogates and code points beyond U+10FFFF.
  if ((len == 3 && CodePoint < 0x800) || (len == 4 && CodePoint < 0x10000) || CodePoint > 0x10FFFF ||
      (CodePoint >= 0xD800 && CodePoint <= 0xDFFF))
    return 0;
  return len;
}

}  // namespace webapi
