// Two of our data channels joined end to end in one process, over real DTLS and SCTP
// (the datagrams are handed from one side to the other on the event loop, no ICE). The
// agent's side is `ours`; the test plays the phone on `theirs`.
#pragma once

#include <memory>
#include <string>

#include "common/error.h"
#include "rtc/datachannel.h"

namespace quor::testing {

class DataChannelPair {
 public:
  // Both channels open, labelled `label`, on the same stream.
  static Result<std::unique_ptr<DataChannelPair>> connect(const std::string& label);
  ~DataChannelPair();

  std::shared_ptr<rtc::DataChannel> ours() const;
  std::shared_ptr<rtc::DataChannel> theirs() const;

  struct Impl;

 private:
  DataChannelPair() = default;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quor::testing
