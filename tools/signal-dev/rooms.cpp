// Rooms: one per device id, with at most one host and any number of phones; the relay
// between them and the presence messages.
#include <algorithm>

#include "common/log.h"
#include "tools/signal-dev/internal.h"

namespace quor::signaldev::detail {

namespace {

// Close codes the agent acts on: another agent took this device's place; the room is gone.
constexpr uint16_t kCloseReplaced = 4000;
constexpr uint16_t kCloseRoomClosed = 4005;

// Malformed text and valid JSON that is not an object, such as a list or a number, both give an
// empty result; nothing is thrown for them.
std::optional<Json> parseObject(std::string_view text) {
  Json v = Json::parse(text, nullptr, false);
  if (v.is_discarded() || !v.is_object()) return std::nullopt;
  return v;
}

// Invalid UTF-8 inside a string is replaced, so relaying a peer's text cannot throw here.
std::string dump(const Json& v) { return v.dump(-1, ' ', false, Json::error_handler_t::replace); }

}  // namespace

// hostsUp mirrors which rooms have a host for threads that wait in waitHost. They must not read
// rooms_, which this class uses without a lock and the test hooks reach only through the I/O
// thread. The lock is taken here, so callers must not hold it already.
void Rooms::setHostUp(const std::string& device, bool up) {
  std::lock_guard lk(shared_.m);
  if (up) shared_.hostsUp.insert(device);
  else shared_.hostsUp.erase(device);
  shared_.cv.notify_all();
}

// Must be called after the room has changed, since the count and the host flag are read from its
// present state.
void Rooms::presence(Room& room) {
  int64_t n = static_cast<int64_t>(room.phones.size());
  if (room.host) room.host->sendText(dump(Json{{"type", "presence"}, {"clients", n}}));
  std::string toPhones = dump(Json{{"type", "presence"}, {"clients", n}, {"host", room.host != nullptr}});
  for (auto& p : room.phones) p.peer->sendText(toPhones);
}

// Erasing the room ends the life of any Room reference the caller still holds, so this has to be
// its last step.
void Rooms::dropIfEmpty(const std::string& device) {
  auto it = rooms_.find(device);
  if (it != rooms_.end() && !it->second.host && it->second.phones.empty()) rooms_.erase(it);
}

std::string Rooms::join(const Joiner& j, std::shared_ptr<Peer> peer) {
  // The lookup creates the room if it is missing, which is what lets a phone arrive before its
  // host.
  Room& room = rooms_[j.device];
  if (j.role == Role::Host) {
    if (room.host) {
      logPrintf("room %q: a new host takes the place of the old one", j.device);
      // The old host's own leave() comes later and finds another peer in its place, so it returns
      // without marking the new host as gone.
      room.host->closeWith(kCloseReplaced, "another host took this device's place");
    }
    room.host = std::move(peer);
    setHostUp(j.device, true);
    logPrintf("room %q: host %q joined", j.device, j.name);
    if (!room.phones.empty()) presence(room);
    return j.device;
  }
  // The counter is shared by all rooms and moves only for phones without an id of their own. An id
  // that was given is not checked for duplicates, so two phones of a room may share one.
  std::string id = j.id.empty() ? "phone-" + std::to_string(++phoneCounter_) : j.id;
  room.phones.push_back({id, std::move(peer)});
  logPrintf("room %q: phone %s joined%s (%d in the room)", j.device, id, j.view ? " (view only)" : "",
            room.phones.size());
  // The host hears who joined before it hears the new count.
  if (room.host) room.host->sendText(dump(Json{{"type", "peer"}, {"who", j.who}, {"view", j.view}}));
  presence(room);
  return id;
}

void Rooms::leave(Role role, const std::string& device, Peer* peer) {
  auto it = rooms_.find(device);
  if (it == rooms_.end()) return;
  Room& room = it->second;
  if (role == Role::Host) {
    if (room.host.get() != peer) return;  // replaced, or the room was closed
    // The host is cleared before the presence goes out, so the phones are told "host": false and
    // nothing is sent to the peer that left.
    room.host.reset();
    setHostUp(device, false);
    logPrintf("room %q: host left", device);
    presence(room);
  } else {
    // Phones are matched by connection, not by id, because two of them may carry the same id.
    auto p = std::find_if(room.phones.begin(), room.phones.end(),
                          [&](const PhoneRef& r) { return r.peer.get() == peer; });
    if (p == room.phones.end()) return;
    logPrintf("room %q: phone %s left", device, p->id);
    room.phones.erase(p);
    presence(room);
  }
  dropIfEmpty(device);
}

void Rooms::fromHost(const std::string& device, Peer* peer, std::string text) {
  {
    std::lock_guard lk(shared_.m);
    // Recorded before any filtering, so the tests also see pings, "lock-clients", text that is not
    // JSON and messages of a replaced host. The lock is released before anything is sent.
    shared_.fromHost[device].push_back(text);
    shared_.cv.notify_all();
  }
  if (text == "ping") {
    if (shared_.answerPings) peer->sendText("pong");
    return;
  }
  if (text == "lock-clients") {
    logPrintf("room %q: the host asks to lock its clients", device);
    return;
  }
  auto it = rooms_.find(device);
  if (it == rooms_.end() || it->second.host.get() != peer) return;  // no longer the room's host
  auto msg = parseObject(text);
  if (!msg) {
    logPrintf("room %q: dropped a host message that is not a JSON object (%d bytes)", device, text.size());
    return;
  }
  auto target = msg->find("device");
  // Only a string counts as an address: {"device":"phone-1"} reaches the phones with that id,
  // while {"device":5} goes to every phone in the room.
  bool addressed = target != msg->end() && target->is_string();
  for (auto& p : it->second.phones) {
    // The phones get the host's original text, not a fresh dump of the parsed message. Phones
    // sharing an id all receive it.
    if (!addressed || p.id == target->get_ref<const std::string&>()) p.peer->sendText(text);
  }
}

// Callers must already have set "device" to the phone's identity; the message goes out as it
// stands.
void Rooms::relayToHost(Room& room, const std::string& device, Json msg) {
  if (!room.host) {
    logPrintf("room %q: no host; dropped a phone message", device);
    return;
  }
  room.host->sendText(dump(msg));
}

void Rooms::fromPhone(const std::string& device, const std::string& phoneId, std::string_view text) {
  auto it = rooms_.find(device);
  if (it == rooms_.end()) return;
  auto msg = parseObject(text);
  if (!msg) {
    logPrintf("room %q: dropped a message of phone %s that is not a JSON object", device, phoneId);
    return;
  }
  (*msg)["device"] = phoneId;
  relayToHost(it->second, device, std::move(*msg));
}

bool Rooms::injectFromPhone(const std::string& device, Json msg, const std::string& phoneId) {
  auto it = rooms_.find(device);
  // The host is checked here, though relayToHost checks it too, so that the caller learns of a
  // missing one. Non-objects are refused because setting a key on a list or a number would throw.
  if (it == rooms_.end() || !it->second.host || !msg.is_object()) return false;
  msg["device"] = phoneId;
  relayToHost(it->second, device, std::move(msg));
  return true;
}

// The text is passed on without being parsed, so tests can send malformed messages. True means it
// was handed to the host's connection, not that it arrived.
bool Rooms::sendToHost(const std::string& device, std::string text, bool binary) {
  auto it = rooms_.find(device);
  if (it == rooms_.end() || !it->second.host) return false;
  if (binary) it->second.host->sendBinary(std::move(text));
  else it->second.host->sendText(std::move(text));
  return true;
}

bool Rooms::closeHost(const std::string& device, uint16_t code) {
  auto it = rooms_.find(device);
  if (it == rooms_.end() || !it->second.host) return false;
  // The host keeps its place in the room until its connection calls leave(), so for a while
  // waitHost may still see it as up.
  it->second.host->closeWith(code, "closed by the server");
  return true;
}

bool Rooms::closeRoom(const std::string& device) {
  auto it = rooms_.find(device);
  if (it == rooms_.end()) return false;
  // The room is gone at once; its peers leave it while their close handshakes run.
  Room room = std::move(it->second);
  // With the entry gone first, a late leave() of these peers finds no room, or a new one that does
  // not hold them, and changes nothing. A host that joins meanwhile gets a fresh room.
  rooms_.erase(it);
  if (room.host) setHostUp(device, false);
  logPrintf("room %q: closed", device);
  if (room.host) room.host->closeWith(kCloseRoomClosed, "room closed");
  for (auto& p : room.phones) p.peer->closeWith(kCloseRoomClosed, "room closed");
  return true;
}

}  // namespace quor::signaldev::detail
