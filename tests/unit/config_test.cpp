/*
 * Pins how the host's configuration is loaded, checked and rewritten on disk. The tests write JSON
 * into a temporary folder, give the loader a FakeMachine in place of the real environment,
 * computer name and home folder, and compare the values or the exact error texts that come back.
 * The rule table starts from one document that loads and changes a single key, so a failure points
 * at that key. The rewrite tests read the folder back afterwards, looking at the new file, the
 * .prev copy and any .new left behind.
 */
#include "host/config/config.h"

#include <map>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "common/log.h"
#include "tests/fakes/temp_dir.h"

namespace quor {
namespace {

using testing::TempDir;

// Sixteen hex digits four times make the 64 lowercase characters the token rule asks for.
const std::string kToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// The machine as loadConfig sees it: environment, computer name, home folder.
struct FakeMachine {
  std::map<std::string, std::string> env;
  std::string host = "Front Desk_PC.2";
  std::optional<std::filesystem::path> home = std::filesystem::path("/home/ann");

  // The lambdas hold this, so the FakeMachine must outlive the ConfigHost, and a change to its
  // fields after the call still shows. An unset variable reads as an empty string, the same as one
  // set to nothing.
  ConfigHost configHost() const {
    return ConfigHost{
        [this](const std::string& k) {
          auto it = env.find(k);
          return it == env.end() ? std::string() : it->second;
        },
        [this] { return host; },
        [this] { return home; },
    };
  }
};

// gtest builds a new fixture for each test, so a test can change machine or the files in dir
// without touching the next one.
class ConfigTest : public ::testing::Test {
 protected:
  // A configuration that loads, with one key set or replaced by a raw JSON value.
  std::string withKey(const std::string& key, const std::string& rawValue) {
    // The value is parsed as JSON rather than stored as text, so the table can pick the type:
    // "\"1\"" becomes a string, 1.5 a number and null a real null.
    Json doc = base();
    // The marker is not valid JSON, so it cannot collide with a value that a case wants to set.
    if (rawValue == "<absent>") doc.erase(key);
    else doc[key] = Json::parse(rawValue);
    return doc.dump();
  }
  Json base() {
    // Calling ffmpeg() here also creates the stub file, so the path in the document exists when
    // the loader looks for it.
    return Json{{"signal", "wss://signal.example.org/"}, {"token", kToken}, {"ffmpeg", ffmpeg().string()}};
  }
  std::filesystem::path ffmpeg() {
    // The counter lives for the whole process while dir is new for each test. From the second call
    // on, the exists check decides whether the stub has to be written.
    static int made = 0;
    auto p = dir / "ffmpeg";
    if (!made++) dir.write("ffmpeg", "#!");
    else if (!std::filesystem::exists(p)) dir.write("ffmpeg", "#!");
    return p;
  }
  // Each call writes to the same file name, so a test can load several documents in turn and the
  // error texts keep one predictable path.
  Result<Config> load(const std::string& text) { return loadConfig(dir.write("quor-host.json", text), machine.configHost()); }

  TempDir dir;
  FakeMachine machine;
};

// One row of the rule table. The name becomes the suffix of the gtest test name, so it must be
// unique and made of letters, digits or underscores.
struct RuleCase {
  const char* name;
  const char* key;
  const char* value;  // raw JSON, or "<absent>"
  const char* error;  // "" when the file loads
  // gtest finds this by argument lookup and prints, for example, quality="ultra" for a failing row
  // instead of the struct's raw bytes.
  friend void PrintTo(const RuleCase& c, std::ostream* os) { *os << c.key << "=" << c.value; }
};

class ConfigRules : public ConfigTest, public ::testing::WithParamInterface<RuleCase> {};

TEST_P(ConfigRules, MessageForEachRule) {
  const RuleCase& c = GetParam();
  auto cfg = load(withKey(c.key, c.value));
  if (std::string(c.error).empty()) {
    // The streamed part is evaluated only when the expectation fails, so error() is not asked for
    // on a result that holds a value.
    EXPECT_TRUE(cfg.has_value()) << cfg.error().text();
  } else {
    ASSERT_FALSE(cfg.has_value());
    // Type errors come wrapped in "parse config <path>: "; rule errors stand alone.
    std::string text = cfg.error().text();
    std::string prefix = "parse config " + (dir / "quor-host.json").string() + ": ";
    // rfind with position 0 can match only at the start, which makes it a prefix test. A type
    // error loses its path part here, while a rule error is compared as it came.
    if (text.rfind(prefix, 0) == 0) text = text.substr(prefix.size());
    EXPECT_EQ(text, c.error);
  }
}

// The table compares these texts whole, so a change of wording in the loader has to be made here
// too.
const char* kSignalMsg = "signal must be a ws:// or wss:// URL, e.g. \"wss://signal.example.com\"";
const char* kLocalMsg = "plain ws:// is only allowed to localhost; use wss://";
const char* kTokenMsg = "token must be 64 lowercase hex chars (openssl rand -hex 32)";

INSTANTIATE_TEST_SUITE_P(
    Table, ConfigRules,
    ::testing::Values(
        RuleCase{"tokenBlanksAround", "token", "\"  0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef\\n\"", ""},
        RuleCase{"tokenUpperHex", "token", "\"0123456789ABCDEF0123456789abcdef0123456789abcdef0123456789abcdef\"", kTokenMsg},
        RuleCase{"tokenShort", "token", "\"0123\"", kTokenMsg},
        RuleCase{"tokenMissing", "token", "<absent>", kTokenMsg},
        RuleCase{"wsLocalhostPort", "signal", "\"ws://localhost:8787\"", ""},
        RuleCase{"wsLoopbackV6", "signal", "\"ws://[::1]:8787\"", ""},
        RuleCase{"wsLoopbackV4", "signal", "\"ws://127.0.0.1/x\"", ""},
        RuleCase{"wsLanRefused", "signal", "\"ws://192.168.1.5\"", kLocalMsg},
        RuleCase{"wsLocalhostLookalike", "signal", "\"ws://localhost.evil.com\"", kLocalMsg},
        RuleCase{"httpsRefused", "signal", "\"https://signal.example.org\"", kSignalMsg},
        RuleCase{"noHost", "signal", "\"wss://\"", kSignalMsg},
        RuleCase{"notAUrl", "signal", "\"signal.example.org:443\"", kSignalMsg},
        RuleCase{"badPort", "signal", "\"wss://h:port\"", kSignalMsg},
        RuleCase{"upperScheme", "signal", "\"WSS://Signal.example.org\"", ""},
        RuleCase{"signalMissing", "signal", "<absent>", kSignalMsg},
        RuleCase{"ffmpegEmpty", "ffmpeg", "\"\"", "ffmpeg path is required"},
        RuleCase{"ffmpegRelative", "ffmpeg", "\"bin/ffmpeg\"", "ffmpeg must be an absolute path"},
        RuleCase{"qualityEmpty", "quality", "\"\"", "quality must be one of hi, lo, med, min"},
        RuleCase{"qualityUnknown", "quality", "\"ultra\"", "quality must be one of hi, lo, med, min"},
        RuleCase{"qualityMin", "quality", "\"min\"", ""},
        RuleCase{"encoderEmptyIsAuto", "encoder", "\"\"", ""},
        RuleCase{"encoderExtra", "encoder", "\"mfhw\"", ""},
        RuleCase{"encoderUnknown", "encoder", "\"vp9\"", "encoder must be auto or one of [nvenc qsv mf x264 mfhw]"},
        RuleCase{"hevcOff", "hevc", "\"off\"", ""},
        RuleCase{"hevcOn", "hevc", "\"on\"", "hevc must be auto or off"},
        RuleCase{"deviceIdSlugged", "deviceId", "\"Büro PC\"", ""},
        RuleCase{"deviceIdPunctuation", "deviceId", "\"!!!\"", ""},
        RuleCase{"monitorWrongType", "monitor", "\"1\"",
                 "json: cannot unmarshal string into config field \"monitor\" of type int64"},
        RuleCase{"monitorFraction", "monitor", "1.5",
                 "json: cannot unmarshal number 1.5 into config field \"monitor\" of type int64"},
        RuleCase{"nullKeepsDefault", "quality", "null", ""}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(ConfigTest, ParseErrorsNameTheFileAndWrap) {
  auto missing = loadConfig(dir / "nope.json", machine.configHost());
  ASSERT_FALSE(missing);
  // The path appears twice: once from the loader's own "read config" wrapper and once from the
  // failed open inside it.
  EXPECT_EQ(missing.error().text(), "read config " + (dir / "nope.json").string() + ": open " +
                                        (dir / "nope.json").string() + ": no such file or directory");
  auto bad = load("{\"signal\": ");
  ASSERT_FALSE(bad);
  // Just the prefix is compared, which leaves the JSON parser free to word the rest.
  EXPECT_EQ(bad.error().text().rfind("parse config " + (dir / "quor-host.json").string() + ": ", 0), 0u)
      << bad.error().text();
  auto typed = load(withKey("dryInput", "\"yes\""));
  ASSERT_FALSE(typed);
  EXPECT_NE(typed.error().text().find("parse config "), std::string::npos);
}

TEST_F(ConfigTest, DefaultsAndDerivedValues) {
  // The unknown key has to be tolerated: a loader that refused it would fail at the first
  // assertion.
  auto cfg = load(withKey("unknownKey", "{\"kept\":1}"));
  ASSERT_TRUE(cfg) << cfg.error().text();
  EXPECT_EQ(cfg->Quality, "hi");
  EXPECT_EQ(cfg->Encoder, "auto");
  // These three are optional, so "not set in the file" stays distinct from false. AutoUpdate gets
  // a value by default, while Notice and SystemMode stay empty.
  EXPECT_EQ(cfg->AutoUpdate, std::optional<bool>(true));
  EXPECT_FALSE(cfg->Notice.has_value());
  EXPECT_FALSE(cfg->SystemMode.has_value());
  EXPECT_EQ(cfg->DeviceName, "Front Desk_PC.2");
  // Blank, underscore and dot each turn into a dash and the letters go to lower case, so "Front
  // Desk_PC.2" gives "front-desk-pc-2".
  EXPECT_EQ(cfg->DeviceID, "front-desk-pc-2");
  // The default folder lies beside the configuration file, not in the home folder.
  EXPECT_EQ(cfg->Incoming, (dir / "incoming").string());
  EXPECT_EQ(cfg->ShareRoots, std::vector<std::string>{"/home/ann"});
  EXPECT_FALSE(cfg->FFmpegMissing);
  EXPECT_FALSE(cfg->TokenFromEnv);

  // Without a home folder there is nothing to share by default, and the load must still succeed
  // with an empty list.
  machine.home.reset();
  auto noHome = load(base().dump());
  ASSERT_TRUE(noHome);
  EXPECT_TRUE(noHome->ShareRoots.empty());
}

TEST_F(ConfigTest, FieldsReadFromTheFile) {
  Json doc = base();
  doc["monitor"] = 2;
  doc["Quality"] = "lo";  // keys match without regard to case
  doc["dryInput"] = true;
  doc["realTouch"] = false;
  doc["notice"] = false;
  doc["autoUpdate"] = false;
  doc["systemMode"] = true;
  doc["shareRoots"] = {"/a", "/b"};
  doc["maxUploadMB"] = 5;
  doc["deviceName"] = "Büro PC";
  auto cfg = load(doc.dump());
  ASSERT_TRUE(cfg) << cfg.error().text();
  EXPECT_EQ(cfg->Monitor, 2);
  EXPECT_EQ(cfg->Quality, "lo");
  EXPECT_TRUE(cfg->DryInput);
  // An explicit false must arrive as a set value. Comparing with optional(false) fails if the key
  // was dropped and the field left empty.
  EXPECT_EQ(cfg->RealTouch, std::optional<bool>(false));
  // This flag lives outside Config and is set as a side effect of loading.
  EXPECT_TRUE(touchForcedOff);
  EXPECT_EQ(cfg->Notice, std::optional<bool>(false));
  EXPECT_EQ(cfg->AutoUpdate, std::optional<bool>(false));
  EXPECT_EQ(cfg->SystemMode, std::optional<bool>(true));
  EXPECT_EQ(cfg->ShareRoots, (std::vector<std::string>{"/a", "/b"}));
  EXPECT_EQ(cfg->MaxUploadMB, 5);
  EXPECT_EQ(cfg->DeviceName, "Büro PC");
  EXPECT_EQ(cfg->DeviceID, "front-desk-pc-2");  // the id comes from the computer, not the display name

  // A second load without the key must clear the flag again, so it follows the latest load and
  // does not stick.
  doc.erase("realTouch");
  ASSERT_TRUE(load(doc.dump()));
  EXPECT_FALSE(touchForcedOff);
}

TEST_F(ConfigTest, ByteOrderMarkIsSkipped) {
  // The three bytes are the UTF-8 byte-order mark, which a JSON parser may reject if the loader
  // does not strip it first.
  auto cfg = load("\xEF\xBB\xBF" + base().dump());
  EXPECT_TRUE(cfg) << cfg.error().text();
}

TEST_F(ConfigTest, EnvironmentOverridesTokenAndSignal) {
  std::string other(64, 'a');
  // The trailing newline has to be trimmed, or the 64 characters would become 65 and break the
  // token rule.
  machine.env["QUOR_TOKEN"] = other + "\n";
  machine.env["QUOR_SIGNAL"] = "ws://localhost:9000";
  Json doc = base();
  // The file's token is invalid on purpose. The load can succeed only if the environment's value
  // replaces it before the token is checked.
  doc["token"] = "not a token at all";
  auto cfg = load(doc.dump());
  ASSERT_TRUE(cfg) << cfg.error().text();
  EXPECT_EQ(cfg->Token, other);
  EXPECT_TRUE(cfg->TokenFromEnv);
  EXPECT_EQ(cfg->Signal, "ws://localhost:9000");
}

TEST_F(ConfigTest, MissingFFmpegFallsBackToThePreviousOne) {
  Json doc = base();
  doc["ffmpeg"] = (dir / "gone" / "ffmpeg").string();
  doc["ffmpegPrev"] = ffmpeg().string();
  // The capture must exist before the load, because the warning is logged during it.
  LogCapture log;
  auto cfg = load(doc.dump());
  ASSERT_TRUE(cfg) << cfg.error().text();
  EXPECT_EQ(cfg->FFmpeg, ffmpeg().string());
  EXPECT_FALSE(cfg->FFmpegMissing);
  EXPECT_TRUE(log.contains("config: ffmpeg " + (dir / "gone" / "ffmpeg").string() +
                           " is missing; using the previous one, " + ffmpeg().string()));

  // With both paths gone the load still succeeds. It keeps the path from ffmpeg, not the one from
  // ffmpegPrev, and reports the lack through FFmpegMissing.
  doc["ffmpegPrev"] = (dir / "also-gone").string();
  auto missing = load(doc.dump());
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->FFmpegMissing);
  EXPECT_EQ(missing->FFmpeg, (dir / "gone" / "ffmpeg").string());
}

TEST_F(ConfigTest, DeviceIdFromNames) {
  // An explicit deviceId wins over the computer name but goes through the same clean-up, so
  // "My-Id" becomes "my-id". The "ü" is dropped rather than turned into a dash, a name with
  // nothing usable left becomes "pc", and 40 characters are cut to 32.
  struct Case {
    std::string host, deviceId, want;
  } cases[] = {
      {"Büro PC", "", "bro-pc"},
      {"...", "", "pc"},
      {std::string(40, 'x'), "", std::string(32, 'x')},
      {"ignored", "My-Id", "my-id"},
  };
  for (const auto& c : cases) {
    machine.host = c.host;
    Json doc = base();
    // An empty deviceId in a case means the key is left out, so the loader has to derive the id
    // from the computer name.
    if (!c.deviceId.empty()) doc["deviceId"] = c.deviceId;
    auto cfg = load(doc.dump());
    ASSERT_TRUE(cfg) << c.host << ": " << cfg.error().text();
    EXPECT_EQ(cfg->DeviceID, c.want) << c.host;
  }
}

TEST(Slugify, Table) {
  // A run of separators shrinks to one dash ("a  --  b" gives "a-b"), and dashes at either end go.
  // A tab is dropped, not treated as a separator. Two literals are split in the middle because a
  // hex escape takes in every hex digit after it: without the split, the "e" of "elvin" and the
  // "bad" would be read as part of the number.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"Front Desk_PC.2", "front-desk-pc-2"},
      {"Ünïcode", "ncode"},
      {"---", "pc"},
      {"", "pc"},
      {"a  --  b", "a-b"},
      {"-lead.and.trail-", "lead-and-trail"},
      {"\xE2\x84\xAA" "elvin", "kelvin"},  // the Kelvin sign lower-cases to k
      {"tab\there", "tabhere"},
      {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa-b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"},  // cut at 32, then trimmed
      {"\xff\xfe" "bad", "bad"},
  };
  for (const auto& c : cases) EXPECT_EQ(slugify(c.in), c.out) << c.in;
}

TEST(HttpBase, Table) {
  // The scheme maps ws to http and wss to https in any letter case, while the host keeps its
  // spelling. Port and IPv6 brackets stay; path, query and fragment go.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"wss://signal.example.org/ws?x=1", "https://signal.example.org"},
      {"ws://localhost:8787/", "http://localhost:8787"},
      {"wss://[::1]:9000", "https://[::1]:9000"},
      {"WSS://Host.Example", "https://Host.Example"},
      {"wss://h/deep/path/#frag", "https://h"},
  };
  for (const auto& c : cases) EXPECT_EQ(httpBase(c.in), c.out) << c.in;
}

class RewriteTest : public ConfigTest {
 protected:
  // Writes the text as given, without a check, so tests can plant a byte-order mark or broken
  // JSON.
  std::filesystem::path write(const std::string& text) { return dir.write("quor-host.json", text); }
};

TEST_F(RewriteTest, KeepsUnknownKeysSortsAndKeepsPrevious) {
  Json doc = base();
  doc["zeta"] = {{"nested", {1, 2}}};
  doc["alpha"] = "kept";
  // The mark and the unsorted extra keys make the original differ from what a rewrite produces, so
  // the .prev comparison below proves a byte-for-byte copy.
  std::string original = "\xEF\xBB\xBF" + doc.dump();
  auto path = write(original);
  // The false asks for the edited document to be checked as a load would check it before anything
  // is replaced. With true that check is skipped.
  auto r = rewriteConfig(path, [](Json& j) { j["quality"] = "lo"; j.erase("alpha"); }, false, machine.configHost());
  ASSERT_TRUE(r) << r.error().text();

  std::string now = dir.read("quor-host.json");
  EXPECT_NE(now.substr(0, 3), "\xEF\xBB\xBF");  // the byte-order mark is not written back
  Json back = Json::parse(now);
  EXPECT_EQ(back["quality"], "lo");
  EXPECT_FALSE(back.contains("alpha"));
  EXPECT_EQ(back["zeta"]["nested"], Json({1, 2}));
  // Sorted keys, one blank per level.
  EXPECT_LT(now.find("\"ffmpeg\""), now.find("\"quality\""));
  // The blanks in this pattern count the nesting: one before "zeta", two before "nested", three
  // before the first number.
  EXPECT_NE(now.find("\n \"zeta\": {\n  \"nested\": [\n   1,"), std::string::npos) << now;
  EXPECT_EQ(dir.read("quor-host.json.prev"), original);
  EXPECT_FALSE(std::filesystem::exists(dir / "quor-host.json.new"));
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask strips the file-type bits. 0600 leaves read and write to the owner alone, since the
  // file holds the token.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Two rewrites at once (rotation and a remote setting): the second waits for the first,
// so neither edit is lost. The first one's edit starts the second and gives it time to
// finish, which it may only do after the first has written.
TEST_F(RewriteTest, RewritesAtOnceTakeTurnsAndKeepBothEdits) {
  auto path = write(base().dump());
  std::atomic<bool> secondDone{false};
  std::thread second;
  auto first = rewriteConfig(
      path,
      [&](Json& j) {
        j["token"] = std::string(64, 'b');
        // The thread uses path, machine and secondDone by reference, so it has to be joined before
        // this test returns.
        second = std::thread([&] {
          auto r = rewriteConfig(path, [](Json& k) { k["quality"] = "lo"; }, false, machine.configHost());
          EXPECT_TRUE(r) << r.error().text();
          secondDone = true;
        });
        // When the second rewrite waits as it should, this loop runs its full 300 rounds, about
        // 0.3 s. It ends early only if the second one got through, and the first write would then
        // overwrite its quality.
        for (int i = 0; i < 300 && !secondDone; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      },
      true, machine.configHost());
  // The join comes before the assertion because ASSERT returns on failure, and destroying a thread
  // that can still be joined ends the whole process.
  second.join();
  ASSERT_TRUE(first) << first.error().text();
  Json back = Json::parse(dir.read("quor-host.json"));
  EXPECT_EQ(back["token"], std::string(64, 'b'));
  EXPECT_EQ(back["quality"], "lo");
  EXPECT_FALSE(std::filesystem::exists(dir / "quor-host.json.new"));
}

TEST_F(RewriteTest, RefusedRewriteChangesNothing) {
  std::string original = base().dump();
  auto path = write(original);
  auto r = rewriteConfig(path, [](Json& j) { j["quality"] = "ultra"; }, false, machine.configHost());
  ASSERT_FALSE(r);
  // The loader's own rule text follows the prefix, so the user learns which setting was refused.
  EXPECT_EQ(r.error().text(), "the agent could not start with that: quality must be one of hi, lo, med, min");
  EXPECT_EQ(dir.read("quor-host.json"), original);
  EXPECT_FALSE(std::filesystem::exists(dir / "quor-host.json.new"));
  // A refused edit must not create a .prev either, since that would replace the last good copy
  // with one nobody asked for.
  EXPECT_FALSE(std::filesystem::exists(dir / "quor-host.json.prev"));
}

TEST_F(RewriteTest, UncheckedRewriteAndUnreadableFiles) {
  auto path = write(base().dump());
  // "anything" breaks the token rule and is written all the same, because the true skips the
  // check.
  auto r = rewriteConfig(path, [](Json& j) { j["token"] = "anything"; }, true, machine.configHost());
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(Json::parse(dir.read("quor-host.json"))["token"], "anything");

  // Valid JSON, but not an object, so there are no keys to edit.
  write("[1,2]");
  EXPECT_FALSE(rewriteConfig(path, [](Json&) {}, false, machine.configHost()));
  write("{broken");
  EXPECT_FALSE(rewriteConfig(path, [](Json&) {}, false, machine.configHost()));
  // The refused file keeps its broken content, so whoever repairs it still has the text.
  EXPECT_EQ(dir.read("quor-host.json"), "{broken");
  EXPECT_FALSE(rewriteConfig(dir / "absent.json", [](Json&) {}, false, machine.configHost()));
}

}  // namespace
}  // namespace quor
