// A video track for capture tests: it keeps every packet the capture writes.
#pragma once

#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "host/video/capture.h"

namespace quor::testing {

class RecordingTrack : public video::VideoTrack {
 public:
  using Bytes = std::vector<uint8_t>;
  std::string mimeType() const override { return "video/H264"; }
  void writeRtp(std::span<const uint8_t> p) override {
    std::lock_guard lk(mu_);
    packets_.emplace_back(p.begin(), p.end());
  }
  std::vector<Bytes> packets() const {
    std::lock_guard lk(mu_);
    return packets_;
  }
  size_t count() const {
    std::lock_guard lk(mu_);
    return packets_.size();
  }

 private:
  mutable std::mutex mu_;
  std::vector<Bytes> packets_;
};

}  // namespace quor::testing
