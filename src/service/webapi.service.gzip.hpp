#pragma once
// gzip for large answers: whether a client takes it, and the compression itself (zlib).
#include <memory>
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

// One gzip member made piece by piece, for a body sent as it is written: what zlib gives out goes to the
// caller at once and nothing is flushed early, so the whole is as small as GzipCompress of all the pieces.
// Holds about 300 KiB of zlib state. Throws std::runtime_error when zlib fails.
class TGzipStream {
 public:
  explicit TGzipStream(int Level = 1);
  ~TGzipStream();
  TGzipStream(const TGzipStream&) = delete;
  TGzipStream& operator=(const TGzipStream&) = delete;
  // Takes Data in, appending to Out what zlib has ready.
  void Add(std::string_view Data, std::string& Out);
  // Ends the member: appends the rest and the trailer.
  void Finish(std::string& Out);

 private:
  void Run(std::string_view Data, int Flush, std::string& Out);
  struct TState;
  std::unique_ptr<TState> FState;
};

}  // namespace webapi
