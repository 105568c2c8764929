/*
 * Turns INI text into a map from section and key to text, and answers typed lookups from it. Load
 * gathers the whole file before handing it to Parse, while CreateNew writes entries out in a form
 * Parse can read back. Values stay text until a numeric read converts them, so a bad number is
 * noticed only when it is asked for, and is then noted in FMisread. Numeric reads can change that
 * list even on a const object, so threads sharing one need a lock.
 */
#include "webapi.iniFile.hpp"
#include "webapi.text.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

namespace webapi {
namespace {

// Also drops the '\r' of a CRLF line. The result is a view into the caller's text. isspace is
// undefined for negative values, hence the casts.
std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Returns -1 for a character that is no digit in this base: 'f' is 15 in base 16 but -1 in base
// 10.
int digitValue(char c, int base) {
  int v = -1;
  if (c >= '0' && c <= '9')
    v = c - '0';
  else if (c >= 'a' && c <= 'f')
    v = c - 'a' + 10;
  else if (c >= 'A' && c <= 'F')
    v = c - 'A' + 10;
  return v < base ? v : -1;
}

std::string systemReason() {
  return std::strerror(errno);
}

// The sign comes before the prefix: "-0x10" is -16, while "$-10" fails because '-' is no digit. On
// failure value is left untouched.
bool parseInteger(std::string_view text, std::int32_t& value) {
  std::string_view s = trim(text);
  bool negative = false;
  if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  if (s.starts_with('$')) {
    base = 16;
    s.remove_prefix(1);
  } else if (s.starts_with("0x") || s.starts_with("0X")) {
    base = 16;
    s.remove_prefix(2);
  }
  if (s.empty()) return false;
  std::int64_t magnitude = 0;
  for (char c : s) {
    const int d = digitValue(c, base);
    if (d < 0) return false;
    magnitude = magnitude * base + d;
    // Checked after each digit, so the 64-bit magnitude cannot overflow however long the text.
    // 2^31 itself passes here because -2147483648 needs it; the signed check below turns away
    // +2147483648.
    if (magnitude > std::int64_t{1} << 31) return false;
  }
  const std::int64_t signedValue = negative ? -magnitude : magnitude;
  if (signedValue > INT32_MAX || signedValue < INT32_MIN) return false;
  value = static_cast<std::int32_t>(signedValue);
  return true;
}

}  // namespace

TIniFile TIniFile::Parse(std::string_view text) {
  TIniFile ini;
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);  // editors on other systems add a BOM
  std::string section;
  bool inSection = false;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = trim(text.substr(0, end));
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.empty() || line.front() == ';' || line.front() == '#') continue;
    if (line.front() == '[') {
      const std::size_t close = line.find(']');
      // A header without ']' closes the current section too, so the entries after it are dropped
      // rather than filed under the previous section.
      inSection = close != std::string_view::npos;
      if (inSection) section = lowerAscii(trim(line.substr(1, close - 1)));
      continue;
    }
    const std::size_t eq = line.find('=');
    if (!inSection || eq == std::string_view::npos) continue;
    // The first '=' splits, so "a=b=c" stores "b=c" under "a". A ';' after a value is part of the
    // value. try_emplace leaves an earlier entry as it is.
    ini.FValues.try_emplace({section, lowerAscii(trim(line.substr(0, eq)))}, trim(line.substr(eq + 1)));
  }
  return ini;
}

TIniFile TIniFile::Load(const std::string& FileName) {
  const int fd = ::open(FileName.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return TIniFile();
    throw EIniFileException("Unable to read " + FileName + ": " + systemReason());
  }
  std::string text;
  char buf[4096];
  ssize_t n = 0;
  // Zero means end of file. An interrupted read is tried again; any other error leaves the loop
  // with n negative.
  while ((n = ::read(fd, buf, sizeof buf)) != 0) {
    if (n > 0)
      text.append(buf, static_cast<std::size_t>(n));
    else if (errno != EINTR)
      break;
  }
  // Taken before close, which may overwrite errno.
  const std::string reason = n < 0 ? systemReason() : std::string();
  ::close(fd);
  if (n < 0) throw EIniFileException("Unable to read " + FileName + ": " + reason);
  return Parse(text);
}

bool TIniFile::CreateNew(const std::string& FileName, const std::vector<TIniEntry>& Entries) {
  std::string text;
  const std::string* section = nullptr;
  for (const TIniEntry& e : Entries) {
    // Only neighbours are compared: entries of one section that are not adjacent get a second
    // header, which Parse merges again.
    if (section == nullptr || *section != e.Section) {
      if (section != nullptr) text += '\n';
      text += '[' + e.Section + "]\n";
      section = &e.Section;
    }
    text += e.Key + '=' + e.Value + '\n';
  }
  // O_EXCL: never replace or follow what is already at the path; 0600 because the file holds passwords.
  const int fd = ::open(FileName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == EEXIST) return false;
    throw EIniFileException("Unable to write to " + FileName + ": " + systemReason());
  }
  std::string_view rest = text;
  bool ok = true;
  // write may take only part of the text, so the rest is offered again until nothing is left.
  while (ok && !rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) rest.remove_prefix(static_cast<std::size_t>(n));
  }
  // fsync brings out errors that write alone may not report, while the new file can still be
  // removed.
  ok = ok && ::fsync(fd) == 0;
  const std::string reason = ok ? std::string() : systemReason();
  ok = (::close(fd) == 0) && ok;
  if (!ok) {
    // A half-written file would be taken for the operator's own at the next start.
    ::unlink(FileName.c_str());
    throw EIniFileException("Unable to write to " + FileName + ": " +
                            (reason.empty() ? systemReason() : reason));
  }
  return true;
}

std::string TIniFile::ReadString(std::string_view Section, std::string_view Key,
                                 const std::string& Default) const {
  const auto it = FValues.find({lowerAscii(Section), lowerAscii(Key)});
  return it == FValues.end() ? Default : it->second;
}

// Flag changes only the wording of the warning, not the value. Reading the same bad entry twice
// adds its line twice.
std::int32_t TIniFile::readNumber(std::string_view Section, std::string_view Key, std::int32_t Default,
                                  bool Flag) const {
  const std::string text = ReadString(Section, Key, "");
  std::int32_t value = 0;
  if (parseInteger(text, value)) return value;
  if (!trim(text).empty()) {
    // Appended, not "[" + ...: GCC 12 at -O3 takes that for an overlapping copy (-Wrestrict).
    std::string line;
    line.append("[").append(Section).append("] ").append(Key).append("=").append(text);
    line.append(" is not a number: read as ").append(std::to_string(Default));
    if (Flag) line.append(Default != 0 ? " (on); write 1 or 0" : " (off); write 1 or 0");
    FMisread.push_back(std::move(line));
  }
  return Default;
}

std::int32_t TIniFile::ReadInteger(std::string_view Section, std::string_view Key,
                                   std::int32_t Default) const {
  return readNumber(Section, Key, Default, false);
}

bool TIniFile::ReadBool(std::string_view Section, std::string_view Key, bool Default) const {
  return readNumber(Section, Key, Default ? 1 : 0, true) != 0;
}

}  // namespace webapi
