#pragma once
// A small INI reader/writer: "[section]" lines and "key=value" entries, names matched without regard to case.
#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace webapi {

// A file that cannot be read or written; the message names the file and the system's reason.
class EIniFileException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct TIniEntry {
  std::string Section;
  std::string Key;
  std::string Value;
};

class TIniFile {
 public:
  // Reads the text of an INI file. Blank lines and lines starting with ';' or '#' are skipped; an entry
  // before any section, or a line without '=', is ignored; of repeated names the first one counts.
  static TIniFile Parse(std::string_view text);
  // Parse of the file's contents; throws EIniFileException when it exists but cannot be read, and reads as
  // empty when it does not exist.
  static TIniFile Load(const std::string& FileName);
  // Writes a new file holding the entries in order, readable and writable by its owner only. Never replaces
  // an existing file: returns false when one is already there. Throws EIniFileException when it cannot write.
  static bool CreateNew(const std::string& FileName, const std::vector<TIniEntry>& Entries);

  std::string ReadString(std::string_view Section, std::string_view Key, const std::string& Default) const;
  // Decimal, or hexadecimal after "0x" or "$"; anything else, or a value beyond 32 bits, reads as Default.
  std::int32_t ReadInteger(std::string_view Section, std::string_view Key, std::int32_t Default) const;
  // An integer: 0 is false, any other is true.
  bool ReadBool(std::string_view Section, std::string_view Key, bool Default) const;
  // One line for each value read so far as a number that is none (yes, on, 30x0): it took the default,
  // which is not what it looks like. Empty values are unset, not misread.
  const std::vector<std::string>& Misread() const { return FMisread; }

 private:
  std::int32_t readNumber(std::string_view Section, std::string_view Key, std::int32_t Default,
                          bool Flag) const;
  std::map<std::pair<std::string, std::string>, std::string> FValues;  // (section, key) in lower case
  mutable std::vector<std::string> FMisread;
};

}  // namespace webapi
