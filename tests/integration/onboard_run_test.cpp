// One onboarding run against the dev server playing the company's account server: the
// claim of a one-time code (busy answers, refusals), the release and the package with
// its checksum, staging (only the known entries), and the install step with the
// credential that exists only while the installer runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "common/crypto.h"
#include "host/onboard/onboard.h"
#include "host/onboard/release_check.h"
#include "platform/fs.h"
#include "tests/fakes/onboard_package.h"
#include "tests/fakes/release_sign.h"
#include "tests/fakes/temp_dir.h"
#include "tools/signal-dev/server.h"

namespace quor::onboard {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::ZipEntries;

// Order matters here: two tests reach the install script by its index, 2, so a new entry belongs
// at the end. The script's `[switch]$FFmpegLater` text is what makes a run set FFmpegLater; the
// test that replaces the script without it sees the flag stay false.
const ZipEntries kGoodEntries = {
    {"host/quor-host", "AGENT"},
    {"host/quor-host-console", "CONSOLE"},
    {"scripts/install-quor.sh", "#!/bin/sh\n# [switch]$FFmpegLater\n"},
    {"THIRD-PARTY-NOTICES.txt", "N"},
};

// Each test gets its own folder, server and recorders. Runs made by newRun within one test all
// append to the same said_, checked_ and waits_, so a test that makes several runs must clear a
// recorder or expect the earlier entries in it.
class OnboardRun : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dl_);
    signaldev::ServerOptions o;
    o.dlDir = dl_;
    auto s = signaldev::Server::start(o);
    ASSERT_TRUE(s) << s.error().text();
    server_ = std::move(*s);
    fs::create_directories(stage_);
  }

  // Serves the package and a description of it, signed with the test release key after
  // `edit`; `forge` changes it after the signature was made.
  json publish(const ZipEntries& entries, const std::function<void(json&)>& edit = nullptr,
               const std::function<void(json&)>& forge = nullptr) {
    // The order is the point: the description is computed from these zip bytes, `edit` changes it,
    // the signature covers the edited form, and `forge` then breaks the match. A fault passed as
    // `edit` is therefore properly signed, while the same fault passed as `forge` is not. The
    // returned json is what agent.json holds, forgery included.
    std::string zip = testing::makeZip(entries);
    EXPECT_TRUE(writeFile(dl_ / "quor-agent.zip", zip, 0644));
    json d = testing::releaseFor(zip);
    if (edit) edit(d);
    try {
      testing::signRelease(d);
    } catch (const std::runtime_error&) {
      // A description the agent cannot read goes out unsigned: it is refused as damaged.
    }
    if (forge) forge(d);
    EXPECT_TRUE(writeFile(dl_ / "agent.json", d.dump(), 0644));
    return d;
  }

  // The callbacks capture the fixture, so a run must not outlive its test. Tests change single
  // fields of the returned run before calling claim() or execute().
  onboardRun newRun(const std::string& code) {
    onboardRun r;
    r.Origin = server_->httpBase();
    r.Code = onboardCode(code);
    r.Name = "Front desk";
    r.Stage = stage_;
    r.Say = [this](const std::string& line) { said_.push_back(line); };
    // The release check setup makes, under the test release key.
    r.CheckRelease = [this, check = releaseCheckWith(testing::releaseTestKeys())](const json& d) -> Result<void> {
      // Recorded before the check, so a refused description is counted as well.
      checked_.push_back(d);
      return check(d);
    };
    // Only notes the time asked for, so the 5 and 15 second waits cost the test nothing.
    r.Wait = [this](std::chrono::seconds s) { waits_.push_back(s); };
    return r;
  }

  // Must stay the first member: dl_ and stage_ are initialised from it, and since members are
  // destroyed in reverse order, the server is gone before its folder is.
  testing::TempDir dir_;
  fs::path dl_ = dir_ / "dl";
  fs::path stage_ = dir_ / "stage";
  std::unique_ptr<signaldev::Server> server_;
  std::vector<std::string> said_;
  std::vector<json> checked_;
  std::vector<std::chrono::seconds> waits_;
};

TEST_F(OnboardRun, ClaimUsesTheCodeUpOnce) {
  std::string code = server_->mintSetupCode();
  onboardRun first = newRun(code);
  auto token = first.claim();
  ASSERT_TRUE(token) << token.error().text();
  EXPECT_EQ(token->size(), 64u);
  EXPECT_EQ(server_->claimedNames(), std::vector<std::string>{"Front desk"});

  // A separate run with the same code, so the refusal comes from the server and not from state
  // kept in the first run. A code that was never minted gets the same words as a used one.
  onboardRun again = newRun(code);
  auto used = again.claim();
  ASSERT_FALSE(used);
  EXPECT_EQ(used.error().text(), "The setup code was refused.");
  EXPECT_EQ(newRun("ABCDE-FGHJK").claim().error().text(), "The setup code was refused.");
}

TEST_F(OnboardRun, BusyServerIsAskedTwiceMoreThenGivenUp) {
  // Queues answers for the next claims: the first gets 503, the second 429, and the third goes
  // through. That makes one wait of 5 seconds and one of 15.
  server_->busyClaims({503, 429});
  onboardRun r = newRun(server_->mintSetupCode());
  ASSERT_TRUE(r.claim());
  EXPECT_EQ(waits_, (std::vector<std::chrono::seconds>{std::chrono::seconds(5), std::chrono::seconds(15)}));
  EXPECT_EQ(said_, (std::vector<std::string>{"Halvoran's server is busy; trying again in 5 seconds...",
                                             "Halvoran's server is busy; trying again in 15 seconds..."}));

  // Three busy answers use up all three attempts, so this run ends in the error without reaching a
  // normal answer.
  server_->busyClaims({503, 503, 503});
  std::string code = server_->mintSetupCode();
  onboardRun busy = newRun(code);
  EXPECT_EQ(busy.claim().error().text(),
            "Halvoran's server is busy right now (it answered 503). Wait a minute, then try again with the same code; "
            "if it is refused as used, ask for a new one.");
  // The code was never used: it still works.
  EXPECT_TRUE(newRun(code).claim());
}

TEST_F(OnboardRun, ClaimErrorsNameTheAddress) {
  // Only one 500 is queued. If claim() retried on it as it does on 503 and 429, the second attempt
  // would succeed and there would be no error to compare.
  server_->busyClaims({500});
  onboardRun r = newRun(server_->mintSetupCode());
  EXPECT_EQ(r.claim().error().text(),
            server_->httpBase() + " did not answer as a Halvoran account does. Check the address.");
  onboardRun gone = newRun("ABCDE-FGHJK");
  // Nothing is expected to listen on this loopback port, so the connection itself fails. The
  // message repeats Origin as it was given.
  gone.Origin = "http://127.0.0.1:9";
  EXPECT_EQ(gone.claim().error().text(),
            "Could not reach http://127.0.0.1:9. Check the address and this computer's internet connection.");
}

TEST_F(OnboardRun, StagesOnlyTheKnownEntriesAndStopsWhereAsked) {
  ZipEntries entries = kGoodEntries;
  entries.push_back({"../escape.txt", "X"});
  entries.push_back({"host/../../escape2.txt", "X"});
  entries.push_back({"scripts\\uninstall-quor.sh", "U"});  // back slashes read as forward ones
  entries.push_back({"host\\quor-host", "SECOND"});        // the same name again: skipped
  entries.push_back({"extra/tool", "X"});
  publish(entries);
  onboardRun r = newRun(server_->mintSetupCode());
  // Ends execute() successfully after staging and before the installer. The credential file is
  // left in place, which is what lets its permissions be checked below.
  r.Stop = "stage";
  ASSERT_TRUE(r.execute());
  EXPECT_TRUE(r.claimed);
  EXPECT_TRUE(r.FFmpegLater);
  // The first entry of a name wins: `host\quor-host` becomes the same path once its slash is
  // turned, and its "SECOND" is not written.
  EXPECT_EQ(readFile(stage_ / "host/quor-host").value(), "AGENT");
  EXPECT_EQ(readFile(stage_ / "scripts/uninstall-quor.sh").value(), "U");
  // Where the climbing names would land if they were followed: from dir_/stage, `../escape.txt` is
  // dir_/escape.txt, and `host/../../escape2.txt` goes down one level and up two, to
  // dir_/escape2.txt.
  EXPECT_FALSE(fs::exists(dir_ / "escape.txt"));
  EXPECT_FALSE(fs::exists(dir_ / "escape2.txt"));
  EXPECT_FALSE(fs::exists(stage_ / "extra"));
  // An exact comparison: any bit for group or others, or an execute bit for the owner, fails it.
  EXPECT_EQ(fs::status(stage_ / "credential.txt").permissions() & fs::perms::all, fs::perms(0600));
  ASSERT_EQ(checked_.size(), 1u);
  EXPECT_EQ(said_.back(), "STOPPED with everything staged (test)");
  // These positions also fix the order: the signature check is announced before the download.
  EXPECT_EQ(said_[1], "Checking the release signature...");
  EXPECT_EQ(said_[2], "Downloading Halvoran 1.0.49...");
}

TEST_F(OnboardRun, InstallerGetsTheValuesAndTheCredentialOnlyWhileItRuns) {
  publish(kGoodEntries);
  onboardRun r = newRun(server_->mintSetupCode());
  // Turning Files off yields `-Files $false`, while turning Power off adds the bare switch
  // `-SkipPower`. Audio is left at its default, which comes out as `$false`.
  r.Files = false;
  r.Power = false;
  std::string credentialSeen;
  std::vector<std::string> argsSeen;
  std::string commandSeen;
  r.RunInstaller = [&](const InstallValues& v, const std::string& command, const std::vector<std::string>& args) -> Result<InstallRun> {
    // Read inside the callback because the file is gone once execute() returns. A missing file
    // becomes an empty string and fails the length check of 64 below.
    credentialSeen = readFile(v.tokenFile).value_or("");
    argsSeen = args;
    commandSeen = command;
    return InstallRun{0, "done"};
  };
  ASSERT_TRUE(r.execute());
  EXPECT_EQ(credentialSeen.size(), 64u);
  EXPECT_FALSE(fs::exists(stage_ / "credential.txt"));
  // The signal address is the run's http origin with the scheme changed to ws and the port kept.
  // `-FFmpegLater` is passed because the packaged script declares that switch.
  EXPECT_EQ(argsSeen, (std::vector<std::string>{"-Signal", "ws://127.0.0.1:" + std::to_string(server_->port()),
                                                "-DeviceName", "Front desk", "-TokenFile",
                                                (stage_ / "credential.txt").string(), "-Files", "$false", "-Audio",
                                                "$false", "-SkipPower", "-FFmpegLater"}));
  // The command text carries the same switch as its last argument, followed by an explicit `exit
  // 0`.
  EXPECT_NE(commandSeen.find("-FFmpegLater; exit 0 }"), std::string::npos);
  EXPECT_EQ(said_.back(), "Installing (this takes about a minute)...");
}

TEST_F(OnboardRun, FailedInstallReportsItsLastLinesAndRemovesTheCredential) {
  publish(kGoodEntries);
  onboardRun r = newRun(server_->mintSetupCode());
  r.RunInstaller = [](const InstallValues&, const std::string&, const std::vector<std::string>&) -> Result<InstallRun> {
    // Four lines with CRLF endings and a non-zero exit code. The error keeps the last three joined
    // by spaces, so "one" is dropped and no carriage return is left in the message.
    return InstallRun{1, "one\r\ntwo\r\nthree\r\nINSTALL FAILED: disk full\r\n"};
  };
  auto ok = r.execute();
  ASSERT_FALSE(ok);
  EXPECT_EQ(ok.error().text(), "the install stopped: two three INSTALL FAILED: disk full");
  // A failed install does not undo the claim; the code is spent.
  EXPECT_TRUE(r.claimed);
  EXPECT_FALSE(fs::exists(stage_ / "credential.txt"));
}

struct PackageFault {
  const char* what;
  std::function<void(json&)> editRelease;
  ZipEntries entries;
  // Holds a mode word, not the bytes themselves: "changed" flips one bit of the published zip, any
  // other non-empty word replaces the zip with plain text, and empty leaves it as published.
  std::string zipBytesOverride;  // served instead of the described zip
  const char* error;
};

TEST_F(OnboardRun, BadReleasesAndPackagesAreRefusedBeforeAnythingIsInstalled) {
  ZipEntries noScript(kGoodEntries.begin(), kGoodEntries.end());
  // Index 2 is scripts/install-quor.sh.
  noScript.erase(noScript.begin() + 2);
  std::vector<PackageFault> cases = {
      {"no version", [](json& d) { d["version"] = ""; }, kGoodEntries, "", "the release description is incomplete"},
      {"no checksum", [](json& d) { d.erase("sha256"); }, kGoodEntries, "", "the release description is incomplete"},
      {"version not text", [](json& d) { d["version"] = 5; }, kGoodEntries, "", "the release description is damaged"},
      {"package elsewhere", [](json& d) { d["zip"] = "https://evil.example/a.zip"; }, kGoodEntries, "",
       "refused: the package address \"https://evil.example/a.zip\" is not on this account"},
      {"package climbs", [](json& d) { d["zip"] = "/dl/../x.zip"; }, kGoodEntries, "",
       "refused: the package address \"/dl/../x.zip\" is not on this account"},
      {"no ffmpeg", [](json& d) { d.erase("ffmpeg"); }, kGoodEntries, "", "the release names no ffmpeg build"},
      {"ffmpeg over http", [](json& d) { d["ffmpeg"]["url"] = "http://x.example/f.zip"; }, kGoodEntries, "",
       "refused: the ffmpeg address is not https"},
      {"one byte changed", nullptr, kGoodEntries, "changed", "refused: the Halvoran download does not match its signed checksum"},
      {"no install script", nullptr, noScript, "", "the package has no scripts/install-quor.sh"},
      {"not a zip", nullptr, kGoodEntries, "notzip", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    json d = publish(c.entries, c.editRelease);
    if (!c.zipBytesOverride.empty()) {
      std::string zip = readFile(dl_ / "quor-agent.zip").value();
      if (c.zipBytesOverride == "changed") {
        // Flips the lowest bit of the middle byte. The length stays the same and the signed
        // description still states the old checksum, so the mismatch is what gets reported.
        zip[zip.size() / 2] ^= 0x01;
      } else {
        zip = "this is not a zip";
        // The description is given the new checksum and signed again, so the signature and
        // checksum checks pass and the run gets as far as opening the archive.
        d["sha256"] = sha256Hex(zip);
        testing::signRelease(d);
        ASSERT_TRUE(writeFile(dl_ / "agent.json", d.dump(), 0644));
      }
      ASSERT_TRUE(writeFile(dl_ / "quor-agent.zip", zip, 0644));
    }
    // Starts every case with an empty folder, so the credential check at the end cannot be decided
    // by files of an earlier case.
    fs::remove_all(stage_);
    fs::create_directories(stage_);
    // A fresh code for each case, since a code can be claimed only once.
    onboardRun r = newRun(server_->mintSetupCode());
    bool installed = false;
    r.RunInstaller = [&](const InstallValues&, const std::string&, const std::vector<std::string>&) -> Result<InstallRun> {
      installed = true;
      return InstallRun{};
    };
    auto ok = r.execute();
    ASSERT_FALSE(ok);
    // An empty expected text means that only the prefix is compared, leaving the wording of the
    // archive error free.
    if (*c.error) {
      EXPECT_EQ(ok.error().text(), c.error);
    } else {
      EXPECT_TRUE(ok.error().text().starts_with("the package is damaged: ")) << ok.error().text();
    }
    EXPECT_FALSE(installed);
    EXPECT_FALSE(fs::exists(stage_ / "credential.txt"));
  }
}

// A package whose install script cannot fetch the video component later: setup fetches it
// itself, from the address the release names, against the archive's checksum.
TEST_F(OnboardRun, APackageThatCannotWaitGetsFFmpegFromSetup) {
  ZipEntries noLater = kGoodEntries;
  // Replaces the install script with one that lacks the FFmpegLater switch, which obliges setup to
  // fetch ffmpeg during the run.
  noLater[2].second = "#!/bin/sh\n";
  const std::string program = "the ffmpeg program\n" + std::string(100000, 'f');
  // The program sits under a versioned folder that the release's `exe` value names. It is staged
  // as runtime/ffmpeg/bin/ffmpeg.exe, without the version in the path.
  const std::string archive = testing::makeZip({{"ffmpeg-7.1/README", "r"}, {"ffmpeg-7.1/bin/ffmpeg.exe", program}});
  ASSERT_TRUE(writeFile(dl_ / "ffmpeg-7.1.zip", archive, 0644));
  struct Case {
    const char* what;
    std::string sha256;  // the archive's checksum as the release states it
    const char* error;   // empty: fetched
  };
  const Case cases[] = {
      {"fetched", sha256Hex(archive), ""},
      {"a checksum that does not match", sha256Hex("another archive"),
       "could not get ffmpeg: the ffmpeg download does not match its signed checksum"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Passed as `edit`, so even the wrong checksum is validly signed. The second case thus fails
    // on comparing the archive, not on the release check.
    publish(noLater, [&](json& d) {
      d["ffmpeg"] = {{"version", "7.1"},
                     {"url", server_->httpBase() + "/dl/ffmpeg-7.1.zip"},
                     {"sha256", c.sha256},
                     {"exe", "ffmpeg-7.1/bin/ffmpeg.exe"}};
    });
    fs::remove_all(stage_);
    fs::create_directories(stage_);
    // The search for the download line below covers all of said_; without this, the first case's
    // line would satisfy the second case.
    said_.clear();
    onboardRun r = newRun(server_->mintSetupCode());
    // Uses the real fetch function, which gets the archive from the dev server's /dl/ folder.
    r.FetchFFmpeg = fetchReleaseFFmpeg;
    r.Stop = "stage";
    auto ok = r.execute();
    EXPECT_FALSE(r.FFmpegLater);
    // Expected in both cases, because the checksum can only be compared after the download. The
    // size in the text is not measured from this archive, which is far smaller.
    EXPECT_NE(std::find(said_.begin(), said_.end(), "Downloading the video component (ffmpeg 7.1, about 190 MB)..."),
              said_.end());
    if (*c.error) {
      ASSERT_FALSE(ok);
      EXPECT_EQ(ok.error().text(), c.error);
      EXPECT_FALSE(fs::exists(stage_ / "runtime/ffmpeg/bin/ffmpeg.exe"));
      EXPECT_FALSE(fs::exists(stage_ / "credential.txt"));
    } else {
      ASSERT_TRUE(ok) << ok.error().text();
      EXPECT_EQ(readFile(stage_ / "runtime/ffmpeg/bin/ffmpeg.exe").value_or(""), program);
    }
  }
}

TEST_F(OnboardRun, ReleaseCheckRefusalIsTheRunsError) {
  publish(kGoodEntries);
  onboardRun r = newRun(server_->mintSetupCode());
  // Replaces the recording check altogether. The run puts "refused: " in front of whatever reason
  // the check returns.
  r.CheckRelease = [](const json&) -> Result<void> { return fail("the release is not signed by the owner's release key"); };
  EXPECT_EQ(r.execute().error().text(), "refused: the release is not signed by the owner's release key");
}

// A description changed after the owner signed it is refused by the release check, and
// nothing of its package is fetched.
TEST_F(OnboardRun, ADescriptionEditedUnderAnOldSignatureIsRefused) {
  struct Case {
    const char* what;
    std::function<void(json&)> forge;
  } cases[] = {
      {"another checksum", [](json& d) { d["sha256"] = std::string(64, 'b'); }},
      {"another version", [](json& d) { d["version"] = "1.0.99"; }},
      {"another ffmpeg", [](json& d) { d["ffmpeg"]["url"] = "https://evil.example/ffmpeg.zip"; }},
      {"an ffmpeg list added", [](json& d) { d["ffmpegs"] = json::array({d["ffmpeg"]}); }},
      {"no signature", [](json& d) { d.erase("sig"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    publish(kGoodEntries, nullptr, c.forge);
    // The log grows over the whole test, so each case looks only at the requests made after this
    // point.
    size_t before = server_->httpLog().size();
    onboardRun r = newRun(server_->mintSetupCode());
    auto ok = r.execute();
    ASSERT_FALSE(ok);
    // Only the prefix is compared, as the reason may differ from case to case.
    EXPECT_TRUE(ok.error().text().starts_with("refused: ")) << ok.error().text();
    auto log = server_->httpLog();
    for (size_t i = before; i < log.size(); ++i) EXPECT_EQ(log[i].find("quor-agent.zip"), std::string::npos) << log[i];
  }
}

// Values that cannot go into the install command (a profile named O'Brien in the staging
// path) are refused before the code is claimed: the same code works once they are right.
TEST_F(OnboardRun, AnUnusableInstallValueIsRefusedBeforeTheCodeIsClaimed) {
  publish(kGoodEntries);
  // One code serves all the refused runs and the good one at the end. Had any refused run claimed
  // it, the last run would fail.
  std::string code = server_->mintSetupCode();
  struct Case {
    const char* what;
    std::function<void(onboardRun&)> change;
  } cases[] = {
      {"apostrophe in the staging path", [this](onboardRun& r) { r.Stage = dir_ / "O'Brien" / "stage"; }},
      {"typographic quote in the staging path", [this](onboardRun& r) { r.Stage = dir_ / "Caf\u2019e"; }},
      {"backtick in the server address", [](onboardRun& r) { r.Origin += "/`x`"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The run is valid until `change` spoils a single value, so each refusal can be traced to that
    // value.
    onboardRun r = newRun(code);
    c.change(r);
    auto ok = r.execute();
    ASSERT_FALSE(ok);
    EXPECT_EQ(ok.error().text(), "an install value contains a quote character");
    EXPECT_FALSE(r.claimed);
  }
  EXPECT_TRUE(server_->claimedNames().empty());
  onboardRun good = newRun(code);
  // Ends the run successfully right after the claim, so nothing is downloaded or staged.
  good.Stop = "claim";
  ASSERT_TRUE(good.execute());
  EXPECT_TRUE(good.claimed);
}

// A package that streams on past 200 MiB is cut there and refused.
TEST_F(OnboardRun, APackageOver200MiBStopsAtTheCap) {
  json d = publish(kGoodEntries);
  {
    // The braces close the stream before the file is resized. Truncating drops the real zip and
    // leaves one byte.
    std::ofstream(dl_ / "quor-agent.zip", std::ios::trunc).put('P');
  }
  // One byte over the limit, the smallest size that must be refused. The signed description still
  // belongs to the small zip, so the expected error also shows that the cap is reported rather
  // than a checksum mismatch.
  fs::resize_file(dl_ / "quor-agent.zip", static_cast<uintmax_t>(kMaxPackage) + 1);  // sparse: no disk used
  onboardRun r = newRun(server_->mintSetupCode());
  auto ok = r.execute();
  ASSERT_FALSE(ok);
  EXPECT_EQ(ok.error().text(), "the download stopped: larger than 200 MiB");
}

TEST_F(OnboardRun, LocalPackageIsReadFromTheFolderNotDownloaded) {
  fs::path local = dir_ / "package";
  fs::create_directories(local);
  std::string zip = testing::makeZip(kGoodEntries);
  ASSERT_TRUE(writeFile(local / "quor-agent.zip", zip, 0644));
  // A local package needs a signed description too; newRun installs the same release check for it.
  json signedRelease = testing::releaseFor(zip);
  testing::signRelease(signedRelease);
  ASSERT_TRUE(writeFile(local / "agent.json", signedRelease.dump(), 0644));
  onboardRun r = newRun(server_->mintSetupCode());
  r.Local = local;
  // Ends the run successfully once the agent's files are staged.
  r.Stop = "agent";
  ASSERT_TRUE(r.execute());
  EXPECT_EQ(said_[2], "Checking Halvoran 1.0.49 on this computer...");
  EXPECT_EQ(readFile(stage_ / "host/quor-host").value(), "AGENT");
  // The server is still used for the claim, so its log need not be empty; it just may not show a
  // request under /dl/.
  for (const auto& line : server_->httpLog()) EXPECT_EQ(line.find("/dl/"), std::string::npos) << line;

  // A name that is not a plain file name is never read.
  json subRelease = testing::releaseFor(zip, "1.0.49", "/dl/sub/x.zip");
  // Signed, so the release check passes and the name itself is what gets refused. The leading
  // `/dl/` is dropped, and the `sub/x.zip` that remains still contains a slash.
  testing::signRelease(subRelease);
  ASSERT_TRUE(writeFile(local / "agent.json", subRelease.dump(), 0644));
  onboardRun sub = newRun(server_->mintSetupCode());
  sub.Local = local;
  EXPECT_EQ(sub.execute().error().text(), "refused: the package name \"sub/x.zip\" is not a plain file name");
  // A description larger than a release can be.
  ASSERT_TRUE(writeFile(local / "agent.json", std::string(kMaxRelease + 1, ' '), 0644));
  // The file is one byte over kMaxRelease and holds only spaces, which is not valid JSON. The
  // error speaks of size, so the limit applies before the text is parsed.
  onboardRun big = newRun(server_->mintSetupCode());
  big.Local = local;
  EXPECT_EQ(big.execute().error().text(), (local / "agent.json").string() + " is larger than a Halvoran release can be");
}

}  // namespace
}  // namespace quor::onboard
