/*
 * Turns the settings table into two texts, a Markdown reference and a commented ini file. Both
 * functions walk the rows in table order and open a new heading when a row's section differs from
 * that of the row before, so the rows of one section must stand together or its heading would
 * appear twice. They keep no state and write no file: each call builds its text from the table and
 * returns it.
 */
#include "webapi.settingsDoc.hpp"
#include "webapi.settingsTable.hpp"

#include <string_view>

namespace webapi {
namespace {

// A table cell: a '|' would end it early.
std::string cell(std::string_view text) {
  std::string out;
  for (const char c : text) {
    // The bar stays in the text behind a backslash, so "a|b" becomes "a\|b". Only a row's Meaning
    // passes through here; keys and defaults go into the table as they stand and must hold no bar.
    if (c == '|') out += '\\';
    out += c;
  }
  return out;
}

// This prose is fixed text and does not follow the code: a change in how the file is found, read
// or reloaded has to be made here by hand as well.
const char* kMarkdownHead =
    "# Configuration: `conf.ini`\n"
    "\n"
    "<!-- Generated from the settings table in src/service/webapi.settingsTable.cpp: edit the table, then "
    "run\n"
    "     `cmake --build build --target settings-doc`. A unit test fails while this file differs. -->\n"
    "\n"
    "The service reads `conf.ini` beside its executable, found through the executable's own path\n"
    "(`/proc/self/exe`), never the working directory; the package links it to "
    "`/etc/torvane-restapi/conf.ini`.\n"
    "When the file is missing, the first start (or `--check-config`) writes it with the keys marked *yes* "
    "under\n"
    "\"New file\", at their defaults, readable by its owner only (mode 0600); an existing file is never "
    "written.\n"
    "A commented example of every key is [`conf.ini.example`](conf.ini.example).\n"
    "\n"
    "It is read once, at start. SIGHUP does not read it again: it reopens the log files and reloads the TLS\n"
    "certificate, key and root files from the paths read at start (a file that cannot be used leaves the "
    "ones\n"
    "in use). Any other change takes a restart. `--check-config` reads the file as a start does, prints the\n"
    "settings it would use (secrets as `********`), names every setting that reads other than it looks, and\n"
    "exits 1 when they cannot work.\n"
    "\n"
    "- `[section]` lines and `key=value` entries; names are matched without regard to case; blank lines and\n"
    "  lines starting with `;` or `#` are skipped; of a key given twice the first counts.\n"
    "- A missing section or key reads as empty, 0 or off, also for the keys a new file gets: the Default "
    "column\n"
    "  is what an absent key means, or, for those, what a new file holds.\n"
    "- Integers are decimal, or hexadecimal after `0x` or `$`. A Boolean is an integer: 0 is off, any other\n"
    "  is on. A value that is no number (`yes`, `on`, `30x0`) reads as the default, and the start and\n"
    "  `--check-config` warn of it.\n";

}  // namespace

std::string SettingsMarkdown() {
  std::string out = kMarkdownHead;
  std::string_view section;
  for (const TSettingRow& row : SettingsTable()) {
    // The view starts empty, so the first row opens a section too.
    if (row.Section != section) {
      section = row.Section;
      out.append("\n## `[").append(section).append("]`\n\n");
      out += "| Key | Type | Default | New file | Meaning |\n|---|---|---|---|---|\n";
    }
    out.append("| `").append(row.Key).append("` | ").append(TypeName(row.Type)).append(" | ");
    // An empty default shows as a word instead of an empty code span, with the row's Blank behind
    // it: sslmode gives "empty (libpq default)", while port gives its 5432 in backquotes.
    if (row.Default.empty())
      out.append("empty").append(row.Blank.empty() ? "" : " ").append(row.Blank);
    else
      out.append("`").append(row.Default).append("`");
    out.append(row.Written ? " | yes | " : " | no | ").append(cell(row.Meaning));
    // Still inside the Meaning cell, which the next line closes.
    if (row.Secret) out += "; a secret: `--check-config` shows only whether it is set";
    out += " |\n";
  }
  return out;
}

std::string SettingsExample() {
  std::string out =
      "; conf.ini of torvane-restapi: every key with its meaning. The keys a new conf.ini gets stand at "
      "their\n"
      "; defaults; every other key is commented out at what its absence means: remove the ';' to set it.\n"
      "; Generated from the service's settings table; configuration.md says how the file is found and "
      "read.\n";
  std::string_view section;
  for (const TSettingRow& row : SettingsTable()) {
    if (row.Section != section) {
      section = row.Section;
      out.append("\n[").append(section).append("]\n");
    }
    // Meaning has to be a single line: after a line break its rest would stand in the file without
    // the leading ';'.
    out.append("; ").append(row.Meaning).append("\n");
    // No space follows this ';', so removing the one character leaves a proper entry:
    // ";pool_size=0" becomes "pool_size=0".
    if (!row.Written) out += ';';
    // A secret's value stays empty here even if its row had a default.
    out.append(row.Key).append("=").append(row.Secret ? std::string_view() : row.Default).append("\n");
  }
  return out;
}

}  // namespace webapi
