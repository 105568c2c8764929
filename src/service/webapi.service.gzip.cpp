/*
 * Reads an Accept-Encoding value to tell whether gzip may be sent, and makes the gzip bytes with
 * zlib, at once or in pieces. AcceptsGzip cuts the value at commas and has elementWeight, through
 * qValue, turn each element into an integer weight. GzipCompress runs one deflate into a buffer
 * sized by zlib's bound. TGzipStream keeps one zlib stream across calls: Add and Finish both go
 * through Run, and Finish comes last, since it ends the member.
 */
#include "webapi.service.gzip.hpp"

#include <zlib.h>

#include <algorithm>
#include <limits>
#include <stdexcept>

#include "webapi.ds.http.hpp"

namespace webapi {
namespace {

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A q-value in thousandths: "0", "0.5", "1", "1.000"; -1 when malformed.
int qValue(std::string_view v) {
  if (v.empty() || (v[0] != '0' && v[0] != '1')) return -1;
  const int whole = v[0] - '0';
  if (v.size() == 1) return whole * 1000;
  if (v[1] != '.' || v.size() > 5) return -1;
  int fraction = 0;
  // Missing digits count as zeros, so a fraction of any length comes out in thousandths: "0.5"
  // builds 5, 50, 500.
  for (std::size_t i = 2; i < 5; ++i) {
    const char c = i < v.size() ? v[i] : '0';
    if (c < '0' || c > '9') return -1;
    fraction = fraction * 10 + (c - '0');
  }
  if (whole == 1 && fraction != 0) return -1;
  return whole * 1000 + fraction;
}

// The weight of one list element ("gzip;q=0.5"), its coding returned through coding.
int elementWeight(std::string_view element, std::string_view& coding) {
  std::size_t semi = element.find(';');
  coding = trimmed(element.substr(0, semi));
  int weight = 1000;
  while (semi != std::string_view::npos) {
    element.remove_prefix(semi + 1);
    semi = element.find(';');
    const std::string_view param = trimmed(element.substr(0, semi));
    const std::size_t eq = param.find('=');
    // semi has already moved on, so a parameter without "=" is skipped and the loop still ends.
    if (eq == std::string_view::npos) continue;
    if (equalsNoCase(trimmed(param.substr(0, eq)), "q")) weight = qValue(trimmed(param.substr(eq + 1)));
  }
  return weight;
}

}  // namespace

bool AcceptsGzip(std::string_view AcceptEncoding) {
  // Below qValue's -1, so a malformed weight still counts as named.
  int gzip = -2;  // -2: not named
  int star = -2;
  while (!AcceptEncoding.empty()) {
    const std::size_t comma = AcceptEncoding.find(',');
    const std::string_view element = AcceptEncoding.substr(0, comma);
    // Without the npos case, comma + 1 would wrap to 0 and the last element would be read forever.
    AcceptEncoding.remove_prefix(comma == std::string_view::npos ? AcceptEncoding.size() : comma + 1);
    std::string_view coding;
    const int weight = elementWeight(element, coding);
    // Named twice with different weights: the refusal wins.
    if (equalsNoCase(coding, "gzip"))
      gzip = gzip == -2 ? weight : std::min(gzip, weight);
    else if (coding == "*")
      star = star == -2 ? weight : std::min(star, weight);
  }
  // A named gzip decides alone: "gzip;q=0, *" leaves gzip at 0 and star at 1000, and the answer is
  // false.
  return gzip != -2 ? gzip > 0 : star > 0;
}

std::string GzipCompress(std::string_view Data, int Level) {
  // One deflate call takes at most a 32-bit count in and out.
  if (Data.size() > std::numeric_limits<uInt>::max() / 2) throw std::runtime_error("gzip: input too large");
  z_stream z{};
  // windowBits 15 + 16: a gzip header and trailer around the deflate stream.
  if (deflateInit2(&z, Level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("gzip: cannot initialise zlib");
  std::string out(deflateBound(&z, static_cast<uLong>(Data.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(Data.data()));
  z.avail_in = static_cast<uInt>(Data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  // The bound holds the whole stream, so one call ends it.
  const int rc = deflate(&z, Z_FINISH);
  const std::size_t written = z.total_out;
  // Comes before the check of rc, so the throw below does not leave zlib's state allocated.
  deflateEnd(&z);
  if (rc != Z_STREAM_END) throw std::runtime_error("gzip: compression failed");
  out.resize(written);
  return out;
}

struct TGzipStream::TState {
  z_stream Z{};
};

TGzipStream::TGzipStream(int Level) : FState(std::make_unique<TState>()) {
  if (deflateInit2(&FState->Z, Level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("gzip: zlib cannot start a stream");
}

TGzipStream::~TGzipStream() {
  deflateEnd(&FState->Z);
}

void TGzipStream::Add(std::string_view Data, std::string& Out) {
  Run(Data, Z_NO_FLUSH, Out);
}

void TGzipStream::Finish(std::string& Out) {
  Run({}, Z_FINISH, Out);
}

void TGzipStream::Run(std::string_view Data, int Flush, std::string& Out) {
  z_stream& z = FState->Z;
  constexpr std::size_t kStep = 1 << 30;  // one deflate call takes at most a 32-bit count
  std::size_t fed = 0;
  for (;;) {
    const std::size_t in = std::min(Data.size() - fed, kStep);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(Data.data() + fed));
    z.avail_in = static_cast<uInt>(in);
    // Only the last step gets the caller's flush. Empty Data makes one step of 0 bytes that is
    // also the last, which is how Finish reaches deflate.
    const bool last = fed + in == Data.size();
    const int flush = last ? Flush : Z_NO_FLUSH;
    int rc = Z_OK;
    // A full buffer may mean zlib holds more, so it is asked again; Z_FINISH goes on until
    // Z_STREAM_END.
    do {
      const std::size_t used = Out.size();
      const std::size_t room = std::max<std::size_t>(16 * 1024, in / 2);
      Out.resize(used + room);
      z.next_out = reinterpret_cast<Bytef*>(Out.data() + used);
      z.avail_out = static_cast<uInt>(room);
      rc = deflate(&z, flush);
      Out.resize(used + room - z.avail_out);
      // Z_BUF_ERROR passes: it only says a call had nothing to do, as after output that filled the
      // buffer exactly.
      if (rc == Z_STREAM_ERROR) throw std::runtime_error("gzip: zlib failed to compress");
    } while (z.avail_out == 0 || (flush == Z_FINISH && rc != Z_STREAM_END));
    fed += in;
    if (last) return;
  }
}

}  // namespace webapi
