#pragma once
// The pieces of an answer sent as it is written: chunk framing, the file a slow reader's rest waits in, and
// what the kernel still holds of a socket's sent bytes.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace webapi {

// Appends Data to Out as one chunk of a chunked body (nothing for empty Data: that would end the body).
void AppendChunk(std::string& Out, std::string_view Data);
// The chunk that ends a chunked body, without trailers.
inline constexpr std::string_view kLastChunk = "0\r\n\r\n";

// Bytes put aside in a private temporary file: unlinked from the start (nothing to clean up after a crash),
// in Folder (or the system's temporary folder when Folder is empty or cannot hold one). Read back in the
// order written; once read to its end it starts over, so its size is what waits, not what passed.
class TSpoolFile {
 public:
  // Throws std::runtime_error when no file can be made.
  explicit TSpoolFile(const std::string& Folder);
  ~TSpoolFile();
  TSpoolFile(const TSpoolFile&) = delete;
  TSpoolFile& operator=(const TSpoolFile&) = delete;

  // Throws std::runtime_error when the file cannot take it (disk full).
  void Append(std::string_view Data);
  // Up to Max of the bytes not read yet.
  std::string Take(std::size_t Max);
  std::uint64_t Waiting() const { return FWritten - FRead; }

 private:
  int FFd = -1;
  std::uint64_t FWritten = 0;
  std::uint64_t FRead = 0;
};

// Bytes sent on socket Fd that the kernel still holds, because the peer has not acknowledged them (or they
// have not gone out yet); none when it cannot tell.
std::optional<std::uint64_t> UnsentBytes(int Fd);
// Whether the peer of socket Fd advertises a shut receive window (its buffer is full of what it was sent);
// false when it cannot tell.
bool PeerWindowShut(int Fd);

}  // namespace webapi
