#include "webapi.ds.http.hpp"

#include <cstddef>
#include <cstdint>

namespace webapi {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Text must be well-formed UTF-8 without NUL: PostgreSQL refuses the first in a bound value and libpq would
// silently cut the second, so either would turn a bad request into a 501 or a wrong filter.
bool isReadableText(std::string_view s) {
  std::uint32_t cp = 0;
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t len = Utf8Sequence(s, i, cp);
    if (len == 0 || cp == 0) return false;
    i += len;
  }
  return true;
}

// Percent-decodes s, optionally reading '+' as a space (query items only). False on a malformed escape, on
// bytes that are not readable text, and with path set on an encoded slash: "%2F" inside a segment would
// otherwise split it after the fact (a key holding "%2F" read as two segments). Such a path is still decoded
// whole, so the log masks it like any other.
bool percentDecode(std::string_view s, bool plusIsSpace, std::string& out, bool path = false) {
  out.clear();
  out.reserve(s.size());
  bool encodedSlash = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '%') {
      if (s.size() - i < 3) return false;
      const int hi = hexValue(s[i + 1]);
      const int lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return false;
      out.push_back(static_cast<char>(hi * 16 + lo));
      encodedSlash = encodedSlash || out.back() == '/';
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return isReadableText(out) && !(path && encodedSlash);
}

bool base64Decode(std::string_view in, std::string& out) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  // Padding is optional, but when present it must close a group of four.
  std::size_t end = in.size();
  while (end > 0 && in[end - 1] == '=') --end;
  const std::size_t padding = in.size() - end;
  if (padding > 2 || (padding > 0 && in.size() % 4 != 0) || end % 4 == 1) return false;
  out.clear();
  out.reserve(end / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < end; ++i) {
    const int v = value(in[i]);
    if (v < 0) return false;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return true;
}

}  // namespace

bool ParseRequestTarget(std::string_view target, std::string& document, std::vector<std::string>& params) {
  document.clear();
  params.clear();
  const std::size_t q = target.find('?');
  if (!percentDecode(target.substr(0, q), false, document, true)) return false;
  if (q == std::string_view::npos) return true;
  std::string_view query = target.substr(q + 1);
  std::string item;
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    // Empty pieces ("a&&b", a trailing '&') carry no item.
    if (!piece.empty()) {
      if (!percentDecode(piece, true, item)) return false;
      params.push_back(std::move(item));
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return true;
}

bool ParseBasicAuth(std::string_view header, std::string& username, std::string& password) {
  username.clear();
  password.clear();
  header = trimBlanks(header);
  const std::size_t sp = header.find_first_of(" \t");
  const std::string_view scheme = header.substr(0, sp);
  if (!equalsNoCase(scheme, "Basic")) return true;
  const std::string_view token =
      sp == std::string_view::npos ? std::string_view() : trimBlanks(header.substr(sp));
  std::string decoded;
  if (!base64Decode(token, decoded) || !isReadableText(decoded)) return false;
  const std::size_t colon = decoded.find(':');
  username = decoded.substr(0, colon);
  if (colon != std::string::npos) password = decoded.substr(colon + 1);
  return true;
}

void AnalyseRawRequest(std::string_view target, std::string_view authorization, THttpRequest& request) {
  request.Unreadable = !ParseRequestTarget(target, request.Document, request.Params);
  request.AuthUnreadable = !ParseBasicAuth(authorization, request.AuthUsername, request.AuthPassword);
}

}  // namespace webapi
