// The STUN responder: a Binding Request of at least 20 bytes with the magic cookie gets
// a Binding Success Response carrying the sender's address as XOR-MAPPED-ADDRESS.
#include <cstring>

#include "common/log.h"
#include "tools/signal-dev/internal.h"

namespace quor::signaldev::detail {
namespace {

constexpr size_t kHeader = 20;
constexpr uint8_t kCookie[4] = {0x21, 0x12, 0xA4, 0x42};
constexpr uint16_t kXorMappedAddress = 0x0020;

}  // namespace

Result<uint16_t> StunResponder::open(const std::string& bindAddress, uint16_t port) {
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(bindAddress, ec);
  if (!ec) sock_.open(addr.is_v6() ? asio::ip::udp::v6() : asio::ip::udp::v4(), ec);
  if (!ec) sock_.bind(asio::ip::udp::endpoint(addr, port), ec);
  if (ec) return fail(gofmt("stun on %s:%d: %v", bindAddress, port, ec.message()));
  uint16_t bound = sock_.local_endpoint().port();
  receive();
  return bound;
}

void StunResponder::close() {
  boost::system::error_code ignored;
  sock_.close(ignored);
}

void StunResponder::receive() {
  sock_.async_receive_from(asio::buffer(buf_), from_, [this](boost::system::error_code ec, size_t n) {
    if (ec == asio::error::operation_aborted || !sock_.is_open()) return;
    if (!ec && n >= kHeader && buf_[0] == 0x00 && buf_[1] == 0x01 && std::memcmp(buf_.data() + 4, kCookie, 4) == 0 &&
        from_.address().is_v4() && shared_.answerStun) {
      std::array<uint8_t, kHeader + 12> out{};
      out[0] = 0x01;
      out[1] = 0x01;
      out[3] = 12;  // one attribute: 4 bytes of header, 8 of IPv4 address
      std::memcpy(out.data() + 4, buf_.data() + 4, 16);  // cookie and transaction id
      uint8_t* a = out.data() + kHeader;
      a[0] = kXorMappedAddress >> 8;
      a[1] = kXorMappedAddress & 0xff;
      a[3] = 8;
      a[5] = 0x01;  // IPv4
      uint16_t xport = from_.port() ^ 0x2112;
      a[6] = xport >> 8;
      a[7] = xport & 0xff;
      auto ip = from_.address().to_v4().to_bytes();
      for (int i = 0; i < 4; i++) a[8 + i] = ip[i] ^ kCookie[i];
      boost::system::error_code ignored;
      sock_.send_to(asio::buffer(out), from_, 0, ignored);
    }
    receive();
  });
}

}  // namespace quor::signaldev::detail
