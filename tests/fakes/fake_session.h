// A stand-in for the remote session that the signaling loop creates: it records every
// call in one journal shared by all sessions of its factory, so tests can check what
// the loop did and in which order.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "host/signaling/session_seam.h"

namespace quor::fakes {

// Entries read "new 1 q=hi codec=h264 ice=stun:...", "identity 1 name=Ann view=0
// device=phone-0 stamped=1 prompts=0", "notice 1 on", "answer 1", "renegotiate 1",
// "candidate 1 <text>", "close 1 <reason>", "lock 1 <reason>".
class SessionJournal {
 public:
  void add(std::string entry);
  std::vector<std::string> entries() const;
  // Waits until an entry equal to `entry` (or starting with it, when prefix) is there.
  bool waitFor(const std::string& entry, std::chrono::milliseconds timeout, bool prefix = false) const;
  // Index of the first entry equal to `entry`, or -1.
  int indexOf(const std::string& entry) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::string> entries_;
};

class FakeSession : public SessionSeam {
 public:
  FakeSession(int number, std::shared_ptr<SessionJournal> journal) : n_(number), journal_(std::move(journal)) {}

  Result<std::string> answer(const std::string& offerSdp) override;
  Result<std::string> renegotiate(const std::string& offerSdp) override;
  void addCandidate(const IceCandidateInit& c) override;
  void close(const std::string& reason) override;
  bool live() const override;
  void lock(const std::string& reason) override;
  void setIdentity(const OfferIdentity& id) override;
  OfferIdentity identity() const override;
  void setNotice(bool on) override;
  bool viaTCP() const override;

  // What answer() and renegotiate() give: "answer <n> to <offer sdp>" and "renewed <n>
  // to <offer sdp>" unless an error is set.
  void failAnswer(Error e);
  void failRenegotiate(Error e);
  void setViaTCP(bool on);

 private:
  std::string tag(std::string_view what) const;

  const int n_;
  std::shared_ptr<SessionJournal> journal_;
  mutable std::mutex mu_;
  OfferIdentity id_;
  bool closed_ = false;
  bool viaTCP_ = false;
  std::optional<Error> answerError_, renegotiateError_;
};

// Makes numbered FakeSessions (from 1) and keeps them for the test.
class FakeSessionFactory {
 public:
  std::shared_ptr<SessionJournal> journal = std::make_shared<SessionJournal>();
  // Applied to each new session before the loop sees it.
  std::function<void(FakeSession&)> prepare;
  // When set, creating a session fails with this error.
  std::optional<Error> createError;

  SessionFactory factory();
  std::shared_ptr<FakeSession> session(int number) const;  // nullptr when not made

 private:
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<FakeSession>> made_;
};

}  // namespace quor::fakes
