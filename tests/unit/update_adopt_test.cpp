// Adopting ffmpeg builds from a signed list: the order, the nightly window, the busy
// check, set-aside builds and their one retry, and the configuration rewrite. The fetch
// and the test on this machine are stand-ins that record what was asked of them.
#include <gtest/gtest.h>

#include "common/duration.h"
#include "common/json.h"
#include "common/log.h"
#include "host/update/adopt.h"
#include "host/update/component.h"
#include "platform/fs.h"
#include "tests/fakes/release_sign.h"
#include "tests/fakes/temp_dir.h"

namespace quor::update {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// An entry made by entry() with 'a' carries this same checksum, which is how a test puts the
// running build into a list.
const std::string kRunningSha(64, 'a');

// Makes an entry that is acceptable unless the caller spoils one part of it. The checksum is one
// character repeated 64 times, so 'z' gives a value that is not hex and 'B' one in upper case. The
// build's directory name takes the version and the first 12 checksum characters: entry("7.2", 'c')
// ends up in ffmpeg-7.2-cccccccccccc.
ffmpegRelease entry(const std::string& version, char shaChar, const std::string& url = "https://dl.example.test/f.zip") {
  return ffmpegRelease{version, url, std::string(64, shaChar), "bin/ffmpeg.exe", "", 0};
}

// Runs adoptFFmpegList on a real configuration file in a temporary directory, while the functions
// in host answer from the fixture's fields and record their calls. A test steers the outcome
// through now, fetchFails and failing, then reads fetched, reports and the file itself.
struct Adopt : ::testing::Test {
  void SetUp() override {
    // The file and cfg are filled separately and have to agree on the running build and the
    // encoder. The "custom" key is there to show that a rewrite keeps keys it has no use for.
    Json file = {{"signal", "wss://signal.example.test"}, {"token", std::string(64, 'c')}, {"ffmpeg", "/usr/bin/ffmpeg"},
                 {"ffmpegSHA", kRunningSha}, {"deviceId", "front-desk"}, {"encoder", "x264"}, {"custom", "kept"}};
    // The file starts with a UTF-8 byte order mark, so reading it has to cope with one. The
    // adoption test checks that the rewritten file no longer has it.
    configPath = dir.write("quor-host.json", "\xEF\xBB\xBF" + file.dump(2));
    fs::permissions(configPath, fs::perms::owner_read | fs::perms::owner_write);
    cfg.FFmpeg = "/usr/bin/ffmpeg";
    cfg.FFmpegSHA = kRunningSha;
    cfg.Encoder = "x264";
    // The version is recorded before the failure check, so fetched counts attempts and not
    // successes. A failing fetch returns before the directory is made, which lets a test check
    // that nothing was left behind.
    host.fetch = [this](const ffmpegRelease& e, const fs::path& d) -> Result<fs::path> {
      fetched.push_back(e.Version);
      if (fetchFails) return fail("ffmpeg download status 500");
      fs::create_directories(d);
      return TempDirWrite(d / "ffmpeg.exe");
    };
    // An empty answer means the build passed; anything else is the reason it failed. The reason is
    // looked up by the name of the build's directory, so one entry of a list can fail while the
    // next one passes.
    host.test = [this](const Config&, const std::string& candidate) {
      tested.push_back(candidate);
      auto it = failing.find(fs::path(candidate).parent_path().filename().string());
      return it == failing.end() ? std::string() : it->second;
    };
    // This answer comes out in the adoption report as "keyframes made in the running encoder".
    host.keyframeMode = [](const std::string&) { return std::string("command"); };
    // Only the running build's path gives 5.1.6 and gpl. Every other path counts as the new build,
    // so a report shows which of the two it asked about.
    host.versionLicence = [](const std::string& p) {
      return p == "/usr/bin/ffmpeg" ? std::pair{std::string("5.1.6"), std::string("gpl")}
                                    : std::pair{std::string("7.1"), std::string("lgpl")};
    };
    // Kind and text are joined so that one comparison covers both. The texts end with a newline.
    host.report = [this](const Config&, const std::string& kind, const std::string& text) {
      reports.push_back(kind + ": " + text);
    };
    // The same answer for every name keeps the environment of the machine running the tests out of
    // the result.
    host.getEnv = [](const std::string&) { return std::string(); };
    // Reads the field at each call, so a test moves the clock by assigning to now between two
    // calls.
    host.now = [this] { return now; };
    host.machine = [] { return std::string("Test CPU; SSE4.2 yes, POPCNT yes, AVX yes, AVX2 no; Linux 6.1 build 0"); };
  }
  static fs::path TempDirWrite(const fs::path& p) {
    (void)writeFile(p, "program", 0755);
    return p;
  }
  // A local time on 17 December 2026: tm_year counts from 1900 and tm_mon from 0. Local time
  // matters because the nightly window is checked against the hour of the machine's own zone.
  static std::chrono::system_clock::time_point localAt(int hour, int minute) {
    std::tm t{};
    t.tm_year = 126;
    t.tm_mon = 11;
    t.tm_mday = 17;
    t.tm_hour = hour;
    t.tm_min = minute;
    // Lets mktime work out daylight saving for the zone. A fixed value that did not fit the zone
    // could shift the hour and move a time across the edge of the window.
    t.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&t));
  }
  // True means a build was adopted. False covers the rest alike, from a busy agent to a failed
  // download, so the tests tell those apart by fetched, the log and the files.
  bool adopt(const std::vector<ffmpegRelease>& list, bool busy = false) {
    return adoptFFmpegList(cfg, configPath, list, [busy] { return busy; }, host);
  }
  // Reads the file and not cfg, so the tests see what was really written. The mark is skipped
  // because the file still has it until the first rewrite.
  Json config() { return *parseJson(skipBOM(dir.read("quor-host.json"))); }

  TempDir dir;
  fs::path configPath;
  Config cfg;
  ComponentHost host;
  // 23:00 is inside the window, so a test that does not touch the clock is free to adopt.
  std::chrono::system_clock::time_point now = localAt(23, 0);
  bool fetchFails = false;
  std::map<std::string, std::string> failing;  // build directory -> reason
  std::vector<std::string> fetched, tested, reports;
};

// The list is in order of preference, so 7.1 behind the running build is no reason to change. The
// first two calls run at 23:00, which leaves the order and the busy answer as the only causes.
// That fetched is still empty after four calls shows that each refusal comes before a download.
TEST_F(Adopt, TheRunningBuildStopsTheListAndNothingHappensOutsideTheWindowOrWhileBusy) {
  EXPECT_FALSE(adopt({entry("7.0", 'a'), entry("7.1", 'b')}));  // the running build comes first
  EXPECT_FALSE(adopt({entry("7.1", 'b')}, /*busy=*/true));
  now = localAt(21, 59);
  EXPECT_FALSE(adopt({entry("7.1", 'b')}));
  now = localAt(10, 0);
  EXPECT_FALSE(adopt({entry("7.1", 'b')}));
  EXPECT_TRUE(fetched.empty());
  // 22:00 is accepted one minute after the refused 21:59, so the start of the window belongs to
  // it.
  now = localAt(22, 0);
  EXPECT_TRUE(adopt({entry("7.1", 'b')}));
  EXPECT_EQ(fetched, std::vector<std::string>{"7.1"});
}

TEST_F(Adopt, AnAdoptedBuildIsWrittenIntoTheConfigWithTheOldOneAsPrevious) {
  LogCapture log;
  // The blank first entry must be passed over without ending the list. The checksum of the second
  // is in upper case and has to come out in lower case, both in the build id and in the
  // configuration.
  EXPECT_TRUE(adopt({ffmpegRelease{"", "", "", "", "", 0}, entry("7.1", 'B')})) << ::testing::PrintToString(log.messages());
  std::string id = "7.1-bbbbbbbbbbbb";
  Json j = config();
  // The configuration gets the path that fetch returned, in a directory named after the build id
  // beside the configuration file.
  EXPECT_EQ(j["ffmpeg"], (dir / ("ffmpeg-" + id) / "ffmpeg.exe").string());
  EXPECT_EQ(j["ffmpegSHA"], std::string(64, 'b'));
  EXPECT_EQ(j["ffmpegPrev"], "/usr/bin/ffmpeg");
  EXPECT_EQ(j["ffmpegPrevSHA"], kRunningSha);
  EXPECT_EQ(j["custom"], "kept");
  EXPECT_FALSE(dir.read("quor-host.json").starts_with("\xEF\xBB\xBF"));
  EXPECT_TRUE(log.contains("component: ffmpeg " + id + " is offered (running 5.1.6 gpl); fetching it to test here"));
  // Comparing the whole vector also proves that there was just one report. The licence comes from
  // versionLicence for the new path and the encoder from cfg.
  EXPECT_EQ(reports, std::vector<std::string>{"component: adopted ffmpeg " + id +
                                              ", lgpl (tested with encoder x264; keyframes made in the running "
                                              "encoder); restarting\n"});
}

// Each of the first three entries has one fault: plain http to another machine, a checksum that is
// not hex, and a program path that climbs out of its directory. The fourth uses plain http as well
// but is accepted, because its address is localhost. One bad entry must not stop those behind it.
TEST_F(Adopt, MalformedEntriesAreSkipped) {
  LogCapture log;
  ffmpegRelease climbs = entry("6.0", 'c');
  // The address and checksum of this entry are acceptable, so the path is the only thing left to
  // refuse it for.
  climbs.Exe = "../ffmpeg.exe";
  EXPECT_TRUE(adopt({entry("5.0", 'c', "http://dl.example.test/f.zip"), entry("5.1", 'z'), climbs,
                     entry("7.1", 'b', "http://localhost:8787/dl/f.zip")}));
  EXPECT_TRUE(log.contains("component: the ffmpeg entry 5.0 is malformed; ignoring it"));
  EXPECT_TRUE(log.contains("component: the ffmpeg entry 5.1 is malformed; ignoring it"));
  EXPECT_TRUE(log.contains("component: the ffmpeg entry 6.0 is malformed; ignoring it"));
  EXPECT_EQ(fetched, std::vector<std::string>{"7.1"});
}

// A failed test moves on to the next entry within the same call, so the call still returns true
// through 7.1. The failed build loses its directory and leaves a .rejected file with the reason,
// which keeps it out of later calls.
TEST_F(Adopt, ABuildThatFailsHereIsSetAsideForGoodAndTheNextOneTried) {
  failing["ffmpeg-7.2-cccccccccccc"] = "encoder x264 failed (ffmpeg exited: boom)";
  EXPECT_TRUE(adopt({entry("7.2", 'c'), entry("7.1", 'b')}));
  fs::path rejected = dir / "ffmpeg-7.2-cccccccccccc.rejected";
  EXPECT_EQ(dir.read("ffmpeg-7.2-cccccccccccc.rejected"), "encoder x264 failed (ffmpeg exited: boom)\n");
  EXPECT_EQ(fs::status(rejected).permissions() & fs::perms::all, fs::perms(0600));
  EXPECT_FALSE(fs::exists(dir / "ffmpeg-7.2-cccccccccccc"));
  // The failure is reported first and the adoption second. reports[0] is read next, so a wrong
  // count has to end the test here.
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0],
            "component: kept ffmpeg 5.1.6 gpl; 7.2-cccccccccccc failed here: encoder x264 failed (ffmpeg exited: boom)\n"
            "machine: Test CPU; SSE4.2 yes, POPCNT yes, AVX yes, AVX2 no; Linux 6.1 build 0\n");
  // Cleared so that the check below sees the second call alone. The .rejected file is still there
  // from the first.
  fetched.clear();
  EXPECT_FALSE(adopt({entry("7.2", 'c')}));
  EXPECT_TRUE(fetched.empty());  // never fetched again
}

TEST_F(Adopt, AStartUpFailureGetsOneMoreTest) {
  // This reason opens with the words that fallBackToPreviousFFmpeg writes. It says that start-up
  // failed, not what a test of the build found, and that earns the build one more test.
  dir.write("ffmpeg-7.2-cccccccccccc.rejected", "no encoder worked at start-up: x264: exit 1\n");
  LogCapture log;
  failing["ffmpeg-7.2-cccccccccccc"] = "encoder x264 gave only 3 frames in 2 s";
  EXPECT_FALSE(adopt({entry("7.2", 'c')}));
  EXPECT_TRUE(log.contains("component: ffmpeg 7.2-cccccccccccc was set aside without a test that says why (no encoder "
                           "worked at start-up: x264: exit 1); testing it again, once"));
  // Records that the one retry is spent. The second call then leaves fetched at 1, so the build is
  // not downloaded again.
  EXPECT_TRUE(fs::exists(dir / "ffmpeg-7.2-cccccccccccc.rejected.retried"));
  EXPECT_EQ(fetched.size(), 1u);
  EXPECT_FALSE(adopt({entry("7.2", 'c')}));  // the test found a reason now: out for good
  EXPECT_EQ(fetched.size(), 1u);
}

// A failed download ends the call, where a failed test goes on to the next entry: 7.1 is not asked
// for, although it is in the list.
TEST_F(Adopt, AFailedFetchStopsUntilTheNextCheckAndLeavesNothing) {
  fetchFails = true;
  LogCapture log;
  EXPECT_FALSE(adopt({entry("7.2", 'c'), entry("7.1", 'b')}));
  EXPECT_EQ(fetched, std::vector<std::string>{"7.2"});
  EXPECT_TRUE(log.contains("component: ffmpeg download status 500; will try again later"));
  EXPECT_FALSE(fs::exists(dir / "ffmpeg-7.2-cccccccccccc"));
  EXPECT_EQ(config()["ffmpeg"], "/usr/bin/ffmpeg");
}

// An empty checksum has to remove the key. Otherwise the old build's checksum would stay in the
// file beside a different program. The previous checksum is passed as "ignored" and still dropped,
// because without a previous path it belongs to nothing.
TEST_F(Adopt, SetFFmpegInConfigDropsEmptyChecksumsAndAMissingPrevious) {
  ASSERT_TRUE(setFFmpegInConfig(configPath, "/opt/ffmpeg", "", "", "ignored"));
  Json j = config();
  EXPECT_EQ(j["ffmpeg"], "/opt/ffmpeg");
  EXPECT_FALSE(j.contains("ffmpegSHA"));
  EXPECT_FALSE(j.contains("ffmpegPrev"));
  EXPECT_FALSE(j.contains("ffmpegPrevSHA"));
  EXPECT_EQ(j["custom"], "kept");
}

// Eight answers in a row give no usable build and the ninth does. A release that is refused or
// names no build is treated like a network error: it is logged, waited out and asked for again.
TEST_F(Adopt, TheFirstInstallRetriesWithGrowingWaitsUntilItHasABuild) {
  // No program exists here yet. The first build is installed at this very path, not in a directory
  // named after its build id as adoptFFmpegList does.
  cfg.FFmpeg = (dir / "bin" / "ffmpeg.exe").string();
  cfg.FFmpegMissing = true;
  auto keys = testing::releaseTestKeys();
  std::vector<Result<updateInfo>> answers;
  for (int i = 0; i < 6; ++i) answers.push_back(fail("status 503"));
  updateInfo foreign;
  foreign.Version = "1.0.49";
  foreign.SHA256 = std::string(64, '1');
  foreign.FFmpeg = entry("7.1", 'b');
  // Signed with a key that is not among those in h.keys. The release names a proper build, so the
  // signature is the one reason to refuse it.
  testing::signReleaseForTest(foreign, testing::kReleaseOtherPrivate);
  answers.push_back(foreign);
  updateInfo none = foreign;
  none.FFmpeg.reset();
  // The copy still carries the foreign signature, so it is signed again, after its last change.
  testing::signReleaseForTest(none);
  answers.push_back(none);
  updateInfo good = foreign;
  // The copy also still has the single FFmpeg entry, which is version 7.1 too but with checksum
  // 'b'. The 'd' checksums expected at the end therefore show that the list was used and not that
  // entry, and that upper case was lowered.
  good.FFmpegs = {entry("7.2", 'C'), entry("7.1", 'D')};  // the last entry is the one fetched
  testing::signReleaseForTest(good);
  answers.push_back(good);

  FirstFetchHost h;
  size_t next = 0;
  // Hands out one answer per attempt, in the order they were added: six errors, the foreign
  // signature, the release without a build, then the good one.
  h.fetchInfo = [&](const Config&) { return answers[next++]; };
  std::vector<std::string> asked;
  h.fetch = [&](const ffmpegRelease& e, const fs::path& d) -> Result<fs::path> {
    asked.push_back(e.Version);
    fs::create_directories(d);
    return TempDirWrite(d / "ffmpeg.exe");
  };
  std::vector<std::string> waits;
  // Records the wait and returns at once; the real waits would add up to 45 and a half minutes.
  h.sleep = [&](std::chrono::nanoseconds d) { waits.push_back(formatDuration(d)); };
  h.keys = &keys;
  LogCapture log;
  fetchFirstFFmpeg(cfg, configPath, h);
  // One wait for each of the eight failed attempts. They double from 30 s; the sixth would be 16
  // minutes and is cut to 10. The change from network errors to refused releases does not start
  // the count again.
  EXPECT_EQ(waits, (std::vector<std::string>{"30s", "1m0s", "2m0s", "4m0s", "8m0s", "10m0s", "10m0s", "10m0s"}));
  EXPECT_TRUE(log.contains("ffmpeg: the video component could not be fetched (attempt 1): status 503; trying again in 30s"));
  EXPECT_TRUE(log.contains("ffmpeg: the video component could not be fetched (attempt 7): the release was refused: the "
                           "release is not signed by the owner's release key; trying again in 10m0s"));
  EXPECT_TRUE(log.contains(
      "ffmpeg: the video component could not be fetched (attempt 8): the release names no ffmpeg build; trying again in 10m0s"));
  EXPECT_TRUE(log.contains("ffmpeg: fetching the video component, ffmpeg 7.1"));
  EXPECT_TRUE(log.contains("ffmpeg: the video component is ready (ffmpeg 7.1)"));
  EXPECT_EQ(asked, std::vector<std::string>{"7.1"});
  // cfg is updated in place along with the file, so both name the same build afterwards.
  EXPECT_FALSE(cfg.FFmpegMissing);
  EXPECT_EQ(cfg.FFmpegSHA, std::string(64, 'd'));
  Json j = config();
  EXPECT_EQ(j["ffmpeg"], (dir / "bin" / "ffmpeg.exe").string());
  EXPECT_EQ(j["ffmpegSHA"], std::string(64, 'd'));
  // No build was in use before this one, so there is none to record as previous.
  EXPECT_FALSE(j.contains("ffmpegPrev"));
}

// Start-up found no encoder with the adopted build. The probe with the previous build is a
// stand-in here (the agent tests run the real one); the files and the report are real.
struct FallBack : ::testing::Test {
  void SetUp() override {
    // An empty encoder name means that no encoder worked. nvenc fails in both answers, so x264
    // alone decides whether the previous build is good enough.
    host.probe = [this](const Config& c) {
      probed.push_back(c.FFmpeg);
      return previousWorks ? video::ProbeChoice{"x264", {"nvenc: ffmpeg exited: no nvenc", "x264: 42 frames OK"}}
                           : video::ProbeChoice{"", {"nvenc: ffmpeg exited: no nvenc", "x264: only 2 frames"}};
    };
    // The adopted path and version are read at call time, so prepare and the cases can change them
    // after SetUp.
    host.version = [this](const std::string& p) { return p == adopted ? adoptedVersion : std::string("5.1.6"); };
    host.report = [this](const Config&, const std::string& kind, const std::string& text) {
      reports.push_back(kind + ": " + text);
    };
    prepare("first");
  }
  // A state folder of its own: the adopted build in use, the previous one beside it.
  void prepare(const std::string& name) {
    // A folder for each name keeps the .rejected and .prev files of one case from being counted in
    // the next.
    here = dir / name;
    fs::create_directories(here);
    // The directory name matches the version and the first 12 characters of the checksum set
    // below, as it would after a real adoption.
    adopted = (here / "ffmpeg-7.1-bbbbbbbbbbbb" / "ffmpeg.exe").string();
    fs::create_directories(fs::path(adopted).parent_path());
    (void)writeFile(adopted, "adopted", 0755);
    previous = (here / "previous-ffmpeg").string();
    (void)writeFile(previous, "previous", 0755);
    cfg.FFmpeg = adopted;
    cfg.FFmpegSHA = std::string(64, 'b');
    cfg.FFmpegPrev = previous;
    cfg.FFmpegPrevSHA = kRunningSha;
    // Must follow the assignments above, because the file is written from cfg.
    writeConfig();
    probed.clear();
    reports.clear();
  }
  // Writes the file from cfg and leaves out empty fields, so call it again after changing cfg or
  // the two will disagree. The token can be replaced to make a file that the loader refuses.
  void writeConfig(const std::string& token = std::string(64, 'c')) {
    Json file = {{"signal", "wss://signal.example.test"}, {"token", token}, {"ffmpeg", cfg.FFmpeg},
                 {"deviceId", "front-desk"}, {"encoder", "auto"}, {"custom", "kept"}};
    if (!cfg.FFmpegSHA.empty()) file["ffmpegSHA"] = cfg.FFmpegSHA;
    if (!cfg.FFmpegPrev.empty()) file["ffmpegPrev"] = cfg.FFmpegPrev;
    if (!cfg.FFmpegPrevSHA.empty()) file["ffmpegPrevSHA"] = cfg.FFmpegPrevSHA;
    configPath = here / "quor-host.json";
    (void)writeFile(configPath, file.dump(2), 0600);
    // Read back from disk, so later checks compare byte for byte with what was there before the
    // fall-back.
    original = read("quor-host.json");
  }
  std::string read(const std::string& name) { return readFile(here / name).value_or("<missing>"); }
  bool fallBack() { return fallBackToPreviousFFmpeg(cfg, configPath, kNotes, host); }
  // Goes by the last extension only, so a name ending in .rejected.retried would not be listed.
  std::vector<std::string> rejectedFiles() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(here)) {
      if (e.path().extension() == ".rejected") names.push_back(e.path().filename().string());
    }
    return names;
  }

  // The notes of the failed start-up, as the caller passes them in. They come back word for word
  // in the .rejected file, the report and the log.
  static inline const std::string kNotes = "[nvenc: ffmpeg exited: Illegal instruction x264: ffmpeg exited: Illegal instruction]";
  TempDir dir;
  fs::path here, configPath;
  std::string adopted, previous, original, adoptedVersion = "7.1";
  Config cfg;
  FallBackHost host;
  bool previousWorks = true;
  std::vector<std::string> probed, reports;
};

// Each case has to be settled before the probe, without a word in the log and with no file
// touched.
TEST_F(FallBack, NothingToGoBackTo) {
  struct Case {
    const char* what;
    std::string prev;
  } cases[] = {
      {"no previous build", ""},
      {"the previous build is the one in use", adopted},
      {"the previous build is gone", (dir / "gone" / "ffmpeg").string()},
  };
  // The cases share one folder. That works because each must leave it as it was; a file left
  // behind by one would fail the next.
  for (const auto& c : cases) {
    cfg.FFmpegPrev = c.prev;
    writeConfig();
    LogCapture log;
    EXPECT_FALSE(fallBack()) << c.what;
    EXPECT_TRUE(probed.empty()) << c.what;
    EXPECT_TRUE(log.messages().empty()) << c.what << ": " << ::testing::PrintToString(log.messages());
    EXPECT_EQ(read("quor-host.json"), original) << c.what;
    EXPECT_FALSE(fs::exists(here / "quor-host.json.prev")) << c.what;
    EXPECT_TRUE(rejectedFiles().empty()) << c.what;
    EXPECT_TRUE(reports.empty()) << c.what;
  }
}

TEST_F(FallBack, APreviousBuildThatWorksComesBackAndTheAdoptedOneIsSetAside) {
  // The name of the .rejected file is made from what is known of the build: version and checksum,
  // or the version alone. Without a version there is no name to set aside, so no file is written
  // and the report gives the path instead. The return to the previous build goes ahead in all
  // three cases.
  struct Case {
    const char* what;
    std::string version, sha;
    const char* setAside;  // nullptr: none
    std::string said;
  } cases[] = {
      {"by build id", "7.1", std::string(64, 'b'), "ffmpeg-7.1-bbbbbbbbbbbb.rejected", "ffmpeg 7.1"},
      {"checksum unknown", "7.1", "", "ffmpeg-7.1.rejected", "ffmpeg 7.1"},
      {"version unknown", "", std::string(64, 'b'), nullptr, "the ffmpeg at "},
  };
  for (const auto& c : cases) {
    prepare(c.what);
    adoptedVersion = c.version;
    // prepare has just put the full checksum back, so the case's own value goes in after it and
    // the file is written once more.
    cfg.FFmpegSHA = c.sha;
    writeConfig();
    LogCapture log;
    ASSERT_TRUE(fallBack()) << c.what;
    EXPECT_EQ(probed, std::vector<std::string>{previous}) << c.what;

    std::vector<std::string> want;
    if (c.setAside) want.push_back(c.setAside);
    EXPECT_EQ(rejectedFiles(), want) << c.what;
    if (c.setAside) {
      // The opening words matter: they are the ones that get a build its second test in
      // AStartUpFailureGetsOneMoreTest.
      EXPECT_EQ(read(c.setAside), "no encoder worked at start-up: " + kNotes + "\n") << c.what;
      EXPECT_EQ(fs::status(here / c.setAside).permissions() & fs::perms::all, fs::perms(0600)) << c.what;
    }

    Json j = *parseJson(read("quor-host.json"));
    // The previous build becomes the one in use and the fields for a previous build go, so the
    // file does not point back to the build just set aside.
    EXPECT_EQ(j["ffmpeg"], previous) << c.what;
    EXPECT_EQ(j["ffmpegSHA"], kRunningSha) << c.what;
    EXPECT_FALSE(j.contains("ffmpegPrev")) << c.what;
    EXPECT_FALSE(j.contains("ffmpegPrevSHA")) << c.what;
    EXPECT_EQ(j["custom"], "kept") << c.what;
    EXPECT_EQ(read("quor-host.json.prev"), original) << c.what;

    // The path is added here because it is known only once prepare has made the case's folder.
    std::string said = c.version.empty() ? c.said + adopted : c.said;
    std::string text = said + " gave no encoder at start-up (" + kNotes + "); went back to " + previous + "\n";
    EXPECT_EQ(reports, std::vector<std::string>{"component: " + text}) << c.what;
    EXPECT_TRUE(log.contains("component: " + text.substr(0, text.size() - 1))) << ::testing::PrintToString(log.messages());
  }
}

// When the previous build finds no encoder either, the cause is taken to lie with the machine. The
// adopted build stays in use and is not set aside.
TEST_F(FallBack, APreviousBuildWithoutAnEncoderEitherChangesNothing) {
  previousWorks = false;
  LogCapture log;
  EXPECT_FALSE(fallBack());
  EXPECT_EQ(probed, std::vector<std::string>{previous});
  EXPECT_TRUE(log.contains("component: the previous ffmpeg gives no encoder here either ([nvenc: ffmpeg exited: no "
                           "nvenc x264: only 2 frames]); not the adopted one's fault, keeping it"))
      << ::testing::PrintToString(log.messages());
  EXPECT_EQ(read("quor-host.json"), original);
  EXPECT_TRUE(rejectedFiles().empty());
  EXPECT_TRUE(reports.empty());
}

// The probe succeeds here, so the rewrite is the only step that can fail. A configuration has to
// load before it replaces the old one; the bad token prevents that, and the old file stays byte
// for byte.
TEST_F(FallBack, AConfigurationThatCannotBeRewrittenKeepsTheAdoptedBuild) {
  writeConfig("not a token");  // the loader refuses the rewritten file
  LogCapture log;
  EXPECT_FALSE(fallBack());
  EXPECT_TRUE(log.contains("component: could not go back to the previous ffmpeg: the agent could not start with that: "
                           "token must be 64 lowercase hex chars (openssl rand -hex 32)"))
      << ::testing::PrintToString(log.messages());
  EXPECT_EQ(read("quor-host.json"), original);
  EXPECT_TRUE(reports.empty());
}

}  // namespace
}  // namespace quor::update
