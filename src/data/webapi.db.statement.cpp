#include "webapi.db.statement.hpp"
#include "webapi.text.hpp"

#include <string>

namespace webapi {
namespace {

constexpr std::size_t npos = std::string_view::npos;

bool isHigh(char c) {
  return static_cast<unsigned char>(c) >= 0x80;
}

// What the server takes for part of an unquoted identifier or keyword.
bool isIdentChar(char c) {
  return isAsciiLetter(c) || isAsciiDigit(c) || c == '_' || c == '$' || isHigh(c);
}
bool isTagStart(char c) {
  return isAsciiLetter(c) || c == '_' || isHigh(c);
}
bool isTagChar(char c) {
  return isTagStart(c) || isAsciiDigit(c);
}
bool isNameStart(char c) {
  return isAsciiLetter(c) || c == '_';
}
bool isNameChar(char c) {
  return isNameStart(c) || isAsciiDigit(c);
}

// End (one past the closing quote) of a quoted text or identifier that starts at `start`.
std::size_t endOfQuoted(std::string_view s, std::size_t start, char quote, bool backslashEscapes) {
  std::size_t i = start + 1;
  while (i < s.size()) {
    if (backslashEscapes && s[i] == '\\') {
      i += 2;
      continue;
    }
    if (s[i] == quote) {
      if (i + 1 < s.size() && s[i + 1] == quote) {
        i += 2;
        continue;
      }
      return i + 1;
    }
    ++i;
  }
  return s.size();
}

std::size_t endOfLineComment(std::string_view s, std::size_t start) {
  const std::size_t nl = s.find('\n', start);
  return nl == npos ? s.size() : nl + 1;
}

// Block comments nest on this server.
std::size_t endOfBlockComment(std::string_view s, std::size_t start) {
  std::size_t depth = 1;
  std::size_t i = start + 2;
  while (i + 1 < s.size()) {
    if (s[i] == '/' && s[i + 1] == '*') {
      ++depth;
      i += 2;
    } else if (s[i] == '*' && s[i + 1] == '/') {
      i += 2;
      if (--depth == 0) return i;
    } else {
      ++i;
    }
  }
  return s.size();
}

// End of a dollar-quoted text ($$...$$ or $tag$...$tag$) opened at `start`, or npos when the dollar sign
// opens none (a positional marker such as $1).
std::size_t endOfDollarQuoted(std::string_view s, std::size_t start) {
  std::size_t j = start + 1;
  if (j < s.size() && isTagStart(s[j])) {
    while (j < s.size() && isTagChar(s[j])) ++j;
  }
  if (j >= s.size() || s[j] != '$') return npos;
  const std::string_view delimiter = s.substr(start, j + 1 - start);
  const std::size_t close = s.find(delimiter, j + 1);
  return close == npos ? s.size() : close + delimiter.size();
}

}  // namespace

bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
  }
  return true;
}

TPgStatement RewriteNamedParams(std::string_view sql) {
  TPgStatement out;
  out.Text.reserve(sql.size() + 16);
  const std::size_t n = sql.size();
  std::size_t i = 0;
  const auto copyTo = [&](std::size_t end) {
    out.Text.append(sql.substr(i, end - i));
    i = end;
  };
  while (i < n) {
    const std::size_t special = sql.find_first_of("'\"-/$:", i);
    if (special == npos) {
      copyTo(n);
      break;
    }
    copyTo(special);
    const char c = sql[i];
    const char next = i + 1 < n ? sql[i + 1] : '\0';
    const bool afterIdent = i > 0 && isIdentChar(sql[i - 1]);
    if (c == '\'') {
      // E'...' strings take backslash escapes; a plain string does not.
      const bool escaped =
          i > 0 && (sql[i - 1] == 'E' || sql[i - 1] == 'e') && !(i > 1 && isIdentChar(sql[i - 2]));
      copyTo(endOfQuoted(sql, i, '\'', escaped));
    } else if (c == '"') {
      copyTo(endOfQuoted(sql, i, '"', false));
    } else if (c == '-' && next == '-') {
      copyTo(endOfLineComment(sql, i));
    } else if (c == '/' && next == '*') {
      copyTo(endOfBlockComment(sql, i));
    } else if (c == '$') {
      // Inside an identifier (abc$1) a dollar sign is just a letter.
      const std::size_t end = afterIdent ? npos : endOfDollarQuoted(sql, i);
      copyTo(end == npos ? i + 1 : end);
    } else if (c == ':' && next == ':') {
      copyTo(i + 2);
    } else if (c == ':' && isNameStart(next)) {
      std::size_t j = i + 2;
      while (j < n && isNameChar(sql[j])) ++j;
      const std::string_view name = sql.substr(i + 1, j - i - 1);
      std::size_t index = 0;
      while (index < out.Names.size() && !SameName(out.Names[index], name)) ++index;
      if (index == out.Names.size()) out.Names.emplace_back(name);
      out.Text += '$';
      out.Text += std::to_string(index + 1);
      i = j;
    } else {
      copyTo(i + 1);
    }
  }
  return out;
}

}  // namespace webapi
