/*
 * Gives the signaling loop sessions whose behaviour a test scripts. The function from factory()
 * numbers each session, journals its creation and lets `prepare` adjust it before handing it over.
 * Calls that act on a session add an entry with its number, so the shared journal shows how calls
 * to several sessions interleave; the queries live(), identity() and viaTCP() add none. Sessions
 * write to the journal without holding their own mutex.
 */
#include "tests/fakes/fake_session.h"

#include <algorithm>

#include "common/gofmt.h"

namespace quor::fakes {

void SessionJournal::add(std::string entry) {
  {
    std::lock_guard lk(mu_);
    entries_.push_back(std::move(entry));
  }
  cv_.notify_all();
}

std::vector<std::string> SessionJournal::entries() const {
  std::lock_guard lk(mu_);
  return entries_;
}

bool SessionJournal::waitFor(const std::string& entry, std::chrono::milliseconds timeout, bool prefix) const {
  std::unique_lock lk(mu_);
  // The whole list is searched each time, so an entry added before the call counts too. With
  // prefix, "close 1" also matches "close 10 bye"; a trailing space, "close 1 ", avoids that.
  return cv_.wait_for(lk, timeout, [&] {
    return std::any_of(entries_.begin(), entries_.end(), [&](const std::string& e) {
      return prefix ? e.starts_with(entry) : e == entry;
    });
  });
}

int SessionJournal::indexOf(const std::string& entry) const {
  std::lock_guard lk(mu_);
  auto it = std::find(entries_.begin(), entries_.end(), entry);
  return it == entries_.end() ? -1 : static_cast<int>(it - entries_.begin());
}

std::string FakeSession::tag(std::string_view what) const { return gofmt("%s %d", what, n_); }

Result<std::string> FakeSession::answer(const std::string& offerSdp) {
  // Journaled before the error check, so a failing answer leaves an entry too. The error stays set
  // for later calls.
  journal_->add(tag("answer"));
  std::lock_guard lk(mu_);
  if (answerError_) return fail(*answerError_);
  return gofmt("answer %d to %s", n_, offerSdp);
}

Result<std::string> FakeSession::renegotiate(const std::string& offerSdp) {
  journal_->add(tag("renegotiate"));
  std::lock_guard lk(mu_);
  if (renegotiateError_) return fail(*renegotiateError_);
  return gofmt("renewed %d to %s", n_, offerSdp);
}

void FakeSession::addCandidate(const IceCandidateInit& c) { journal_->add(tag("candidate") + " " + c.candidate); }

void FakeSession::close(const std::string& reason) {
  {
    std::lock_guard lk(mu_);
    // Only the first close is journaled; repeats leave no trace.
    if (closed_) return;
    closed_ = true;
  }
  journal_->add(tag("close") + " " + reason);
}

bool FakeSession::live() const {
  std::lock_guard lk(mu_);
  return !closed_;
}

void FakeSession::lock(const std::string& reason) {
  // lock("idle") on session 2 gives "lock 2 idle" and then, if it was still open, "close 2
  // locked".
  journal_->add(tag("lock") + " " + reason);
  close("locked");
}

void FakeSession::setIdentity(const OfferIdentity& id) {
  {
    std::lock_guard lk(mu_);
    id_ = id;
  }
  journal_->add(gofmt("identity %d name=%s view=%d device=%s stamped=%d prompts=%d", n_, id.peerName, int(id.view),
                      id.device, int(id.stamped), int(id.prompts)));
}

OfferIdentity FakeSession::identity() const {
  std::lock_guard lk(mu_);
  return id_;
}

bool FakeSession::viaTCP() const {
  std::lock_guard lk(mu_);
  return viaTCP_;
}

void FakeSession::failAnswer(Error e) {
  std::lock_guard lk(mu_);
  answerError_ = std::move(e);
}

void FakeSession::failRenegotiate(Error e) {
  std::lock_guard lk(mu_);
  renegotiateError_ = std::move(e);
}

void FakeSession::setViaTCP(bool on) {
  std::lock_guard lk(mu_);
  viaTCP_ = on;
}

void FakeSession::setNotice(bool on) { journal_->add(tag("notice") + (on ? " on" : " off")); }

SessionFactory FakeSessionFactory::factory() {
  // The function keeps a plain pointer to this factory, which must outlive it.
  return [this](const SessionParams& p) -> Result<std::shared_ptr<SessionSeam>> {
    // A refused creation takes no number and leaves no journal entry.
    if (createError) return fail(*createError);
    std::shared_ptr<FakeSession> s;
    int n = 0;
    {
      std::lock_guard lk(mu_);
      // Number and position are fixed under one lock, so session n sits at index n - 1, as
      // session() expects.
      n = static_cast<int>(made_.size()) + 1;
      s = std::make_shared<FakeSession>(n, journal);
      made_.push_back(s);
    }
    std::string urls;
    for (const auto& server : p.iceServers) {
      for (const auto& u : server.urls) urls += (urls.empty() ? "" : ",") + u;
    }
    journal->add(gofmt("new %d q=%s codec=%s ice=%s", n, p.quality, p.codec, urls));
    // Called without the lock, so prepare may use session(); what it journals follows the "new"
    // entry.
    if (prepare) prepare(*s);
    return std::shared_ptr<SessionSeam>(s);
  };
}

std::shared_ptr<FakeSession> FakeSessionFactory::session(int number) const {
  std::lock_guard lk(mu_);
  if (number < 1 || number > static_cast<int>(made_.size())) return nullptr;
  return made_[static_cast<size_t>(number - 1)];
}

}  // namespace quor::fakes
