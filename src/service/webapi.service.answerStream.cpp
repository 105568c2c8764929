/*
 * Frames body data as HTTP chunks, spools bytes through an unlinked file and asks the kernel about
 * a TCP socket's sending side. The spool is a queue kept by two offsets: Append writes at
 * FWritten, Take reads at FRead, and the span between them is what waits. The offsets have no
 * lock, so calls on one spool must not overlap.
 */
#include "webapi.service.answerStream.hpp"

#include <fcntl.h>
#include <linux/sockios.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace webapi {
namespace {

// O_TMPFILE where the file system has it, else a named file unlinked at once; owner-only either way.
int openUnlinked(const std::string& folder) {
  const std::string dir = folder.empty() ? "/tmp" : folder;
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
  std::string path = dir + "/webapi-spool-XXXXXX";
  // mkostemp overwrites the X's in place, so it needs a writable, null-terminated copy, which then
  // holds the name to unlink.
  std::vector<char> name(path.begin(), path.end());
  name.push_back('\0');
  fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return -1;
  ::unlink(name.data());
  return fd;
}

}  // namespace

void AppendChunk(std::string& Out, std::string_view Data) {
  if (Data.empty()) return;
  char size[24];
  // The size is hexadecimal and counts the data alone: 26 bytes go out as 1a, CRLF, the data,
  // CRLF.
  const int n = std::snprintf(size, sizeof size, "%zx\r\n", Data.size());
  Out.append(size, static_cast<std::size_t>(n));
  Out.append(Data);
  Out.append("\r\n");
}

TSpoolFile::TSpoolFile(const std::string& Folder) {
  FFd = openUnlinked(Folder);
  if (FFd < 0 && !Folder.empty()) FFd = openUnlinked({});
  if (FFd < 0) throw std::runtime_error(std::string("cannot make a spool file: ") + std::strerror(errno));
}

TSpoolFile::~TSpoolFile() {
  if (FFd >= 0) ::close(FFd);
}

void TSpoolFile::Append(std::string_view Data) {
  while (!Data.empty()) {
    const ssize_t n = ::pwrite(FFd, Data.data(), Data.size(), static_cast<off_t>(FWritten));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error(std::string("cannot write the spool file: ") + std::strerror(errno));
    // Advances by what was really written, so a short write carries on from there.
    FWritten += static_cast<std::uint64_t>(n);
    Data.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string TSpoolFile::Take(std::size_t Max) {
  std::string out(static_cast<std::size_t>(std::min<std::uint64_t>(Max, Waiting())), '\0');
  std::size_t got = 0;
  while (got < out.size()) {
    const ssize_t n = ::pread(FFd, out.data() + got, out.size() - got, static_cast<off_t>(FRead + got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error(std::string("cannot read the spool file: ") + std::strerror(errno));
    got += static_cast<std::size_t>(n);
  }
  // Moved only once the whole read succeeded: after a throw the same bytes are still waiting.
  FRead += got;
  if (FRead == FWritten) {  // all read: the space comes back
    FRead = FWritten = 0;
    if (::ftruncate(FFd, 0) != 0) {
      // Kept as it is: written over from the start all the same.
    }
  }
  return out;
}

std::optional<std::uint64_t> UnsentBytes(int Fd) {
  int unsent = 0;
  if (Fd < 0 || ::ioctl(Fd, SIOCOUTQ, &unsent) != 0 || unsent < 0) return std::nullopt;
  return static_cast<std::uint64_t>(unsent);
}

bool PeerWindowShut(int Fd) {
  tcp_info info{};
  socklen_t size = sizeof info;
  // A kernel may fill in less of tcp_info than the header declares; without the size check the
  // zeroed field would pass for a shut window.
  if (Fd < 0 || ::getsockopt(Fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0 ||
      size < offsetof(tcp_info, tcpi_snd_wnd) + sizeof info.tcpi_snd_wnd)
    return false;
  return info.tcpi_snd_wnd == 0;
}

}  // namespace webapi
