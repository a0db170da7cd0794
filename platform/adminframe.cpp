// The admin pipe's framing and the client's exchange, the same on every system.
#include "common/gofmt.h"
#include "platform/adminpipe.h"

namespace quor::platform {
namespace {

// Turns payloads into length-prefixed frames and back, and runs one request and its answer over
// them. Writing builds the whole frame in memory and loops over partial writes; reading takes the
// 4-byte header first, checks its length against the limit, and only then allocates and fills the
// body. After a failure part way through a frame, the next read on that connection would not start
// at a header.
const char* hungUp(PipeSide s) { return s == PipeSide::Server ? "the other end hung up" : "the helper hung up"; }
const char* stoppedReading(PipeSide s) {
  return s == PipeSide::Server ? "the other end stopped reading" : "the helper stopped reading";
}

// The timeout bounds each read, not the whole buffer. An empty buffer succeeds without touching
// the pipe, which is how a zero-length body is read.
Result<void> readFull(PipeConn& c, std::span<char> buf, Duration timeout, PipeSide side) {
  size_t got = 0;
  while (got < buf.size()) {
    auto n = c.read(buf.subspan(got), timeout);
    if (!n) return fail(n.error());
    if (*n == 0) return fail(hungUp(side));
    got += *n;
  }
  return {};
}

}  // namespace

Result<std::string> adminFrame(std::string_view payload, size_t limit) {
  if (payload.size() > limit) return fail(gofmt("message of %d bytes is larger than the %d allowed", payload.size(), limit));
  std::string out(4, '\0');
  auto n = static_cast<uint32_t>(payload.size());
  // Most significant byte first: a payload of 300 bytes (0x12C) gets the header 00 00 01 2C.
  for (int i = 0; i < 4; ++i) out[static_cast<size_t>(i)] = static_cast<char>(n >> (24 - 8 * i));
  out.append(payload);
  return out;
}

Result<size_t> adminFrameLen(const uint8_t header[4], size_t limit) {
  uint32_t n = uint32_t(header[0]) << 24 | uint32_t(header[1]) << 16 | uint32_t(header[2]) << 8 | header[3];
  if (n > limit) return fail(gofmt("a message claiming %d bytes, larger than the %d allowed", n, limit));
  return static_cast<size_t>(n);
}

Result<std::string> readFrame(PipeConn& c, size_t limit, Duration timeout, PipeSide side) {
  char header[4];
  if (auto r = readFull(c, header, timeout, side); !r) return fail(r.error());
  // The bytes must be read as unsigned: where char is signed, a length byte of 0x80 or more would
  // sign-extend and spoil the sum.
  auto n = adminFrameLen(reinterpret_cast<const uint8_t*>(header), limit);
  if (!n) return fail(n.error());
  std::string body(*n, '\0');
  if (auto r = readFull(c, body, timeout, side); !r) return fail(r.error());
  return body;
}

Result<void> writeFrame(PipeConn& c, std::string_view payload, size_t limit, Duration timeout, PipeSide side) {
  auto frame = adminFrame(payload, limit);
  if (!frame) return fail(frame.error());
  std::string_view rest = *frame;
  while (!rest.empty()) {
    auto n = c.write(rest, timeout);
    if (!n) return fail(n.error());
    if (*n == 0) return fail(stoppedReading(side));
    // Only the view shrinks; frame keeps owning the bytes and must outlive the loop.
    rest.remove_prefix(*n);
  }
  return {};
}

Result<std::string> adminExchange(const std::string& name, std::string_view request, const std::string& serverAccount) {
  // An oversized request is refused before the helper is disturbed.
  if (auto f = adminFrame(request, kAdminRequestLimit); !f) return fail(f.error());
  auto conn = openAdminPipe(name, serverAccount);
  if (!conn) return fail(errorf("the privileged helper is not running on this machine: %w", conn.error()));
  // No time-out here: the helper bounds its own work.
  if (auto w = writeFrame(**conn, request, kAdminRequestLimit, Duration(0), PipeSide::Client); !w) return fail(w.error());
  // The connection is owned here and goes on return, so each exchange opens its own.
  return readFrame(**conn, kAdminAnswerLimit, Duration(0), PipeSide::Client);
}

}  // namespace quor::platform
