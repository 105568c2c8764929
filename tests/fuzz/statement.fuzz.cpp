// The :name to $n rewriting of statement texts: total on any text, names well formed, numbering dense.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "webapi.db.statement.hpp"

namespace {

bool nameChar(char c, bool first) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || (!first && c >= '0' && c <= '9');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view sql(reinterpret_cast<const char*>(data), size);
  const webapi::TPgStatement statement = webapi::RewriteNamedParams(sql);

  for (std::size_t i = 0; i < statement.Names.size(); ++i) {
    const std::string& name = statement.Names[i];
    FUZZ_CHECK(!name.empty());
    for (std::size_t k = 0; k < name.size(); ++k) FUZZ_CHECK(nameChar(name[k], k == 0));
    for (std::size_t j = 0; j < i; ++j) FUZZ_CHECK(!webapi::SameName(name, statement.Names[j]));
    // Every number handed out is used in the text, and each name came from the text.
    FUZZ_CHECK(statement.Text.find('$' + std::to_string(i + 1)) != std::string::npos);
    FUZZ_CHECK(sql.find(name) != std::string_view::npos);
  }
  // Without a colon there is nothing to rewrite: the text passes byte for byte.
  if (sql.find(':') == std::string_view::npos) FUZZ_CHECK(statement.Names.empty() && statement.Text == sql);
  return 0;
}
