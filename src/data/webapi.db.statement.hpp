#pragma once
// Statement texts are written with :name parameters; libpq wants $1..$n. The rewrite is a pure function so
// that it can be tested and fuzzed on its own.
#include <string>
#include <string_view>
#include <vector>

namespace webapi {

struct TPgStatement {
  std::string Text;                // the statement with every :name replaced by its $n
  std::vector<std::string> Names;  // Names[i] is the name bound to $(i + 1), in order of first appearance
};

// Replaces each :name by $n, one n per distinct name (compared without regard to ASCII case). Casts (::),
// quoted strings, quoted identifiers, dollar-quoted texts and comments pass unchanged. Never throws on odd
// input: an unterminated quote or comment simply runs to the end of the text.
TPgStatement RewriteNamedParams(std::string_view sql);

// Parameter and column names compare without regard to ASCII case, as the server folds unquoted names.
bool SameName(std::string_view a, std::string_view b);

}  // namespace webapi
