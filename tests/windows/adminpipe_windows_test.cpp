// The admin pipe's Windows backend on a real named pipe: a framed request reaches the
// server and its answer comes back; the limits, a silent client and a cancelled wait.
#include <windows.h>
#include <sddl.h>

#include <cstdio>
#include <thread>

#include "platform/adminpipe.h"
#include "platform/windows/wide.h"
#include "tests/windows/checks.h"

using namespace quor;
using namespace quor::platform;
using namespace std::chrono_literals;

namespace {

// This process's own account, admitted as the console user would be.
std::string ownSid() {
  HANDLE token = nullptr;
  OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token);
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::string buf(size, '\0');
  GetTokenInformation(token, TokenUser, buf.data(), size, &size);
  CloseHandle(token);
  LPWSTR sid = nullptr;
  ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid, &sid);
  std::string out = win::toUtf8(sid);
  LocalFree(sid);
  return out;
}


std::string pipeName() { return gofmt("\\\\.\\pipe\\halvoran-admin-test-%d", GetCurrentProcessId()); }

void roundTrip() {
  auto server = newAdminPipe(pipeName(), ownSid(), true);
  CHECK(server.has_value());
  if (!server) {
    std::printf("%s\n", server.error().text().c_str());
    return;
  }
  // A second first instance of the same name is refused (Windows enforces the flag; Wine
  // does not, which the run says rather than hide).
  if (wintest::underWine()) {
    std::printf("note: Wine does not enforce the first-instance flag; that check runs on Windows only\n");
  } else {
    CHECK(!newAdminPipe(pipeName(), ownSid(), true).has_value());
  }
  std::string got;
  uint32_t pid = 0;
  std::thread serve([&] {
    auto c = (*server)->accept(10s);
    if (!c || !*c) return;
    pid = (*c)->peerPid();
    auto req = readFrame(*c.value(), kAdminRequestLimit, 5s, PipeSide::Server);
    got = req.value_or("<" + (req ? std::string() : req.error().text()) + ">");
    (void)writeFrame(*c.value(), "{\"what\":\"echo\",\"output\":" + got + "}", kAdminAnswerLimit, 5s, PipeSide::Server);
    (*c)->flush();
  });
  CHECK(adminPipeReady(pipeName(), 2s));
  auto answer = adminExchange(pipeName(), "\"hello\"", ownSid());
  serve.join();
  CHECK_EQ(got, std::string("\"hello\""));
  CHECK_EQ(answer.value_or("?"), std::string("{\"what\":\"echo\",\"output\":\"hello\"}"));
  CHECK_EQ(pid, static_cast<uint32_t>(GetCurrentProcessId()));
}

void limitsAndSilence() {
  auto server = newAdminPipe(pipeName(), ownSid(), true);
  CHECK(server.has_value());
  if (!server) return;
  // The client refuses an oversized request before it opens the pipe.
  auto big = adminExchange(pipeName(), std::string(kAdminRequestLimit + 1, ' '));
  CHECK_EQ(big ? std::string() : big.error().text(), std::string("message of 16385 bytes is larger than the 16384 allowed"));
  auto nobody = (*server)->accept(500ms);
  CHECK(nobody.has_value() && !*nobody);
  // A client that opens the pipe and goes away is a hang-up to the server.
  std::string serverSaw;
  std::thread serve([&] {
    auto c = (*server)->accept(10s);
    if (!c || !*c) return;
    auto r = readFrame(*c.value(), kAdminRequestLimit, 5s, PipeSide::Server);
    serverSaw = r ? "a frame" : r.error().text();
  });
  {
    auto gone = openAdminPipe(pipeName(), ownSid());
    CHECK(gone.has_value());
  }
  serve.join();
  CHECK_EQ(serverSaw, std::string("the other end hung up"));

  // A second instance (as the next round makes) and a client that says nothing.
  auto next = newAdminPipe(pipeName(), ownSid(), false);
  CHECK(next.has_value());
  if (!next) return;
  server->reset();
  std::thread quiet([&] {
    auto c = (*next)->accept(10s);
    if (!c || !*c) return;
    auto r = readFrame(*c.value(), kAdminRequestLimit, 300ms, PipeSide::Server);
    serverSaw = r ? "a frame" : r.error().text();
  });
  auto conn = openAdminPipe(pipeName(), ownSid());
  CHECK(conn.has_value());
  quiet.join();
  CHECK_EQ(serverSaw, std::string("the other end went quiet for 300ms"));
}

void cancelEndsTheWait() {
  auto server = newAdminPipe(pipeName(), "", true);
  CHECK(server.has_value());
  if (!server) return;
  std::thread stopper([&] {
    std::this_thread::sleep_for(200ms);
    (*server)->cancel();
  });
  ULONGLONG start = GetTickCount64();
  auto c = (*server)->accept(20s);
  stopper.join();
  CHECK(c.has_value() && !*c);
  CHECK(GetTickCount64() - start < 10000);
  uint8_t header[4] = {0, 0, 0x40, 0x01};
  auto n = adminFrameLen(header, kAdminRequestLimit);
  CHECK_EQ(n ? std::string() : n.error().text(), std::string("a message claiming 16385 bytes, larger than the 16384 allowed"));
}

// A pipe of the helper's name made by a process that is not the system account (this
// test, as a squatter would) gets nothing: the client checks its server first and answers
// that the helper is not running.
void squatterRefused() {
  auto server = newAdminPipe(pipeName(), "", true);
  CHECK(server.has_value());
  if (!server) return;
  std::string serverSaw = "no client";
  std::thread serve([&] {
    auto c = (*server)->accept(10s);
    if (!c || !*c) return;
    auto r = readFrame(*c.value(), kAdminRequestLimit, 3s, PipeSide::Server);
    serverSaw = r ? "the request" : r.error().text();
  });
  auto answer = adminExchange(pipeName(), "{\"action\":\"dns-flush\"}");
  serve.join();
  CHECK(!answer.has_value());
  std::string want = gofmt("the privileged helper is not running on this machine: the pipe is served by pid %d as %s, not as S-1-5-18",
                           GetCurrentProcessId(), ownSid());
  CHECK_EQ(answer ? std::string("an answer") : answer.error().text(), want);
  CHECK_EQ(serverSaw, std::string("the other end hung up"));
  CHECK_EQ(helperAccountId(), std::string("S-1-5-18"));
}

}  // namespace

int wmain() {
  roundTrip();
  limitsAndSilence();
  cancelEndsTheWait();
  squatterRefused();
  std::printf("%d passed, %d failed\n", wintest::passed, wintest::failed);
  return wintest::failed == 0 ? 0 : 1;
}
