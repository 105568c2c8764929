#include "webapi.service.logText.hpp"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "webapi.text.hpp"

namespace webapi {
namespace {

// Length of "api/v<digits>/" at the start of text (letter case ignored, so no spelling leaks keys), or 0.
std::size_t apiPrefixAt(std::string_view text) {
  constexpr std::string_view kPrefix = "api/v";
  if (text.size() < kPrefix.size()) return 0;
  for (std::size_t i = 0; i < kPrefix.size(); ++i)
    if (lowerAscii(text[i]) != kPrefix[i]) return 0;
  std::size_t i = kPrefix.size();
  const std::size_t digits = i;
  while (i < text.size() && isAsciiDigit(text[i])) ++i;
  if (i == digits || i == text.size() || text[i] != '/') return 0;
  return i + 1;
}

constexpr std::string_view kMask = "***";

}  // namespace

bool MisleadsReader(std::uint32_t cp) {
  return (cp >= 0x80 && cp <= 0x9F) || cp == 0x061C || cp == 0x200E || cp == 0x200F || cp == 0x2028 ||
         cp == 0x2029 || (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
}

std::string MaskApiKeys(std::string_view Path) {
  // Wherever "api/v<n>/" appears (an absolute-form target, a doubled slash, a second prefix), the next two
  // non-empty segments are masked: whatever a client meant as keys never reaches the log.
  std::vector<bool> masked(Path.size(), false);
  for (std::size_t i = 0; i < Path.size(); ++i) {
    const std::size_t prefix = apiPrefixAt(Path.substr(i));
    if (prefix == 0) continue;
    std::size_t pos = i + prefix;
    for (int segment = 0; segment < 2 && pos < Path.size();) {
      if (Path[pos] == '/') {
        ++pos;
        continue;
      }
      while (pos < Path.size() && Path[pos] != '/') masked[pos++] = true;
      ++segment;
    }
  }
  std::string out;
  out.reserve(Path.size());
  for (std::size_t i = 0; i < Path.size(); ++i) {
    if (!masked[i]) {
      out += Path[i];
    } else if (i == 0 || !masked[i - 1]) {
      out += kMask;
    }
  }
  return out;
}

std::string EscapeControls(std::string_view Text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(Text.size());
  const auto escape = [&out](unsigned char c) {
    out += "\\x";
    out += kHex[c >> 4];
    out += kHex[c & 0x0F];
  };
  for (std::size_t i = 0; i < Text.size();) {
    const auto c = static_cast<unsigned char>(Text[i]);
    std::uint32_t cp = 0;
    const std::size_t len = Utf8Sequence(Text, i, cp);
    if (len == 0) {
      escape(c);  // not UTF-8: the log file stays valid UTF-8
      ++i;
    } else if (cp < 0x20 || cp == 0x7F || MisleadsReader(cp)) {
      for (std::size_t k = 0; k < len; ++k) escape(static_cast<unsigned char>(Text[i + k]));
      i += len;
    } else if (c == '\\') {
      out += "\\\\";
      ++i;
    } else {
      out.append(Text, i, len);
      i += len;
    }
  }
  return out;
}

std::string CutForLog(std::string_view Text, std::size_t MaxBytes) {
  if (Text.size() <= MaxBytes) return std::string(Text);
  // Whole units only: a character, or an escape (\xHH, \uHHHH, or a backslash and one character).
  std::size_t cut = 0;
  for (;;) {
    std::size_t unit = 1;
    if (Text[cut] == '\\' && cut + 1 < Text.size()) {
      unit = Text[cut + 1] == 'x' ? 4 : Text[cut + 1] == 'u' ? 6 : 2;
    } else {
      std::uint32_t cp = 0;
      unit = std::max<std::size_t>(1, Utf8Sequence(Text, cut, cp));
    }
    if (cut + unit > MaxBytes) break;
    cut += unit;
  }
  return std::string(Text.substr(0, cut)) + "...[cut: " + std::to_string(Text.size()) + " bytes]";
}

namespace {
constexpr std::string_view kRequestLineStart = "New request from ";
}  // namespace

std::string RequestLogLine(const THttpRequest& Request) {
  // Cut once escaped: an escape takes up to four bytes for one, and the cap is on what is written.
  return std::string(kRequestLineStart) + EscapeControls(Request.RemoteIP) + " to [" +
         EscapeControls(Request.Command) + "] " +
         CutForLog(EscapeControls(MaskApiKeys(Request.Document)), kMaxLoggedPath);
}

bool IsRequestLogLine(std::string_view Line) {
  constexpr std::string_view level = "][NOTICE] ";
  // The first "][" ends the stamp: a message quoting a request line (an error about a path) is not one.
  const std::size_t at = Line.find("][");
  return at != std::string_view::npos && Line.substr(at).starts_with(level) &&
         Line.substr(at + level.size()).starts_with(kRequestLineStart);
}

}  // namespace webapi
