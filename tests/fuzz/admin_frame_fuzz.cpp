// libFuzzer target for the admin pipe's frame reader: any bytes, delivered in pieces of
// the sizes the input chooses, give one frame within the limit or an error, never a read
// past the data or a body larger than the limit.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/adminpipe.h"

namespace quor::platform {
// The frame reader needs no real pipe here.
Result<std::unique_ptr<PipeConn>> openAdminPipe(const std::string&, const std::string&) { return fail("no pipe"); }
}  // namespace quor::platform

namespace {

class BytesConn final : public quor::platform::PipeConn {
 public:
  BytesConn(std::string_view data, uint8_t piece) : data_(data), piece_(piece ? piece : 1) {}
  quor::Result<size_t> read(std::span<char> buf, quor::Duration) override {
    size_t n = std::min({buf.size(), data_.size(), size_t{piece_}});
    std::copy_n(data_.data(), n, buf.data());
    data_.remove_prefix(n);
    return n;
  }
  quor::Result<size_t> write(std::string_view b, quor::Duration) override { return b.size(); }
  uint32_t peerPid() const override { return 0; }
  void cancel() override {}

 private:
  std::string_view data_;
  uint8_t piece_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quor::platform;
  if (size < 1) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  BytesConn conn(rest, data[0]);
  auto frame = readFrame(conn, kAdminRequestLimit, quor::Duration(0), PipeSide::Server);
  if (frame) {
    if (frame->size() > kAdminRequestLimit || frame->size() + 4 > rest.size()) __builtin_trap();
    if (frame->compare(0, frame->size(), rest.substr(4, frame->size())) != 0) __builtin_trap();
    auto again = adminFrame(*frame, kAdminRequestLimit);
    if (!again || again->compare(0, again->size(), rest.substr(0, again->size())) != 0) __builtin_trap();
  }
  return 0;
}
