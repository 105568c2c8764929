#pragma once
// gzip for large answers: whether a client takes it, and the compression itself (zlib).
#include <string>
#include <string_view>

namespace webapi {

// True when an Accept-Encoding value lets the answer go out as gzip: "gzip" with a q-value above 0, or "*"
// above 0 while gzip is not named. Codings and parameter names ignore letter case; a malformed q-value
// refuses.
bool AcceptsGzip(std::string_view AcceptEncoding);

// Data as one gzip member. Level as zlib's (-1 its default, 1 fastest, 9 smallest). Throws std::runtime_error
// when zlib fails.
std::string GzipCompress(std::string_view Data, int Level = -1);

}  // namespace webapi
