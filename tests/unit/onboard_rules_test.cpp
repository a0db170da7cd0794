// What a person types at setup (address, code, name), the install and shortcut commands,
// and the small files setup leaves for the opener and the desktop app.
#include <gtest/gtest.h>

#include <fstream>

#include "host/onboard/onboard.h"
#include "platform/fs.h"
#include "tests/fakes/temp_dir.h"

namespace quor::onboard {
namespace {

// The answer for a host outside the accepted domain or with a label that breaks the naming rules.
constexpr char kLong[] =
    "Halvoran installs only into a Halvoran account: an address like yourcompany.halvoran.app. If someone asked you "
    "to type a different address, do not continue -- it may not be Halvoran.";
// The answer for a port, a user name or an empty host.
constexpr char kLooks[] = "That does not look like a Halvoran address. It looks like yourcompany.halvoran.app.";
// The answer when http or ws is used with a company host.
constexpr char kHttps[] = "Halvoran addresses start with https://.";

struct AddressCase {
  const char* typed;
  const char* want;  // the address, or the error text
  bool ok;
};

TEST(OnboardAddress, AcceptsCompanyAddressesAndRefusesEverythingElse) {
  // A company label has 3 to 32 letters, digits or hyphens, starts with a letter, does not end in
  // a hyphen and has no two hyphens in a row. Letters are lowered, and path, query and fragment
  // are cut off. The rows also fix which check answers first: a user name is reported before the
  // domain, so a company host before an @ gets kLooks although the host after it is a different
  // one. The fixed host go has only two characters and passes, while ab does not.
  const AddressCase cases[] = {
      // The bare company word, typed in any case and with blanks around it.
      {"acme", "https://acme.halvoran.app", true},
      {"  Acme\t", "https://acme.halvoran.app", true},
      {"acme.halvoran.app", "https://acme.halvoran.app", true},
      {"https://acme.halvoran.app/", "https://acme.halvoran.app", true},
      {"HTTPS://ACME.Halvoran.APP", "https://acme.halvoran.app", true},
      {"https://acme.halvoran.app/login?x=1#frag", "https://acme.halvoran.app", true},  // never a path or query
      {"go.halvoran.app", "https://go.halvoran.app", true},                              // the extra fixed host
      {"a1-b2c.halvoran.app", "https://a1-b2c.halvoran.app", true},
      {"abc", "https://abc.halvoran.app", true},  // 3 characters: the shortest label
      // Loopback, for tests and a company's own test server: http or https, port kept.
      {"http://localhost:8080", "http://localhost:8080", true},
      {"http://127.0.0.1:9000/", "http://127.0.0.1:9000", true},
      {"https://127.0.0.2", "https://127.0.0.2", true},
      {"ftp://localhost", "That does not look like a Halvoran address.", false},
      // Empty.
      {"", "Type your company's Halvoran address, like yourcompany.halvoran.app.", false},
      {"   ", "Type your company's Halvoran address, like yourcompany.halvoran.app.", false},
      // http where https is required, ports, user names.
      {"http://acme.halvoran.app", kHttps, false},
      {"ws://acme.halvoran.app", kHttps, false},
      {"https://acme.halvoran.app:8443", kLooks, false},
      {"acme.halvoran.app:443", kLooks, false},
      {"https://admin@acme.halvoran.app", kLooks, false},
      {"https://acme.halvoran.app@evil.example", kLooks, false},
      {"https://", kLooks, false},
      // Other domains and look-alike hosts.
      {"evil.example", kLong, false},
      {"https://acme.halvoran.app.evil.example", kLong, false},
      {"https://acme-halvoran.app", kLong, false},
      {"https://acmehalvoran.app", kLong, false},
      {"https://acme.halvoran.apps", kLong, false},
      {"https://acme.halvoran.app.", kLong, false},
      {"https://halvoran.app", kLong, false},
      {"https://.halvoran.app", kLong, false},
      {"https://a.b.halvoran.app", kLong, false},
      {"https://acme.h\xd0\xb0lvoran.app", kLong, false},  // a Cyrillic a
      {"https://xn--acme-9ra.halvoran.app", kLong, false},  // "--"
      {"https://ac--me.halvoran.app", kLong, false},
      {"https://ab.halvoran.app", kLong, false},                                  // 2 characters
      {"https://abcdefghijklmnopqrstuvwxyz0123456.halvoran.app", kLong, false},  // 33 characters
      {"https://1acme.halvoran.app", kLong, false},
      {"https://acme-.halvoran.app", kLong, false},
      {"https://acme_x.halvoran.app", kLong, false},
      {"https://127.0.0.1.halvoran.app.evil.example", kLong, false},
      {"https://127.0.0.1.evil.example", kLong, false},
      {"https://localhost.evil.example", kLong, false},
  };
  for (const auto& c : cases) {
    auto got = onboardAddress(c.typed);
    if (c.ok) {
      ASSERT_TRUE(got.has_value()) << c.typed << ": " << got.error().text();
      EXPECT_EQ(*got, c.want) << c.typed;
    } else {
      ASSERT_FALSE(got.has_value()) << c.typed << " gave " << *got;
      EXPECT_EQ(got.error().text(), c.want) << c.typed;
    }
  }
}

TEST(OnboardAddress, ThirtyTwoCharacterLabelIsTheLongest) {
  // 26 letters and 6 digits make 32 characters; a seventh digit is one too many.
  EXPECT_TRUE(onboardAddress("abcdefghijklmnopqrstuvwxyz012345").has_value());
  EXPECT_FALSE(onboardAddress("abcdefghijklmnopqrstuvwxyz0123456").has_value());
}

TEST(OnboardOpenURL, OnlyTheCheckedAddressWithOrWithoutSlash) {
  EXPECT_EQ(onboardOpenURL("https://acme.halvoran.app").value(), "https://acme.halvoran.app/");
  EXPECT_EQ(onboardOpenURL("https://acme.halvoran.app/").value(), "https://acme.halvoran.app/");
  EXPECT_EQ(onboardOpenURL("http://127.0.0.1:8080/").value(), "http://127.0.0.1:8080/");
  // These are refused, not tidied: unlike onboardAddress, this function takes only the finished
  // form, so a bare word, capitals or a path fail.
  for (const char* bad : {"acme", "https://ACME.halvoran.app/", "https://acme.halvoran.app/x", "https://evil.example/"}) {
    auto r = onboardOpenURL(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().text(), "\"" + std::string(bad) + "\" is not a Halvoran account address");
  }
}

TEST(OnboardCode, NormalisesAndChecksTheAlphabet) {
  // Blanks, tabs and hyphens are dropped and letters raised before the checks. What remains must
  // be 10 characters, or 32 that start with HV, without I, O, 0 or 1; an empty result means
  // refused. The underscore is not a separator, so it counts as a wrong character.
  const std::pair<std::string, std::string> table[] = {
      {"abcde-fghjk", "ABCDEFGHJK"},
      {"abcde fghjk", "ABCDEFGHJK"},
      {" AB\tCDE-FG-HJK ", "ABCDEFGHJK"},
      {"2345678923", "2345678923"},
      {"ABCDEFGHIJ", ""},   // I
      {"ABCDEFGHJO", ""},   // O
      {"ABCDEFGHJ0", ""},   // 0
      {"ABCDEFGHJ1", ""},   // 1
      {"ABCDEFGHJ", ""},    // 9 characters
      {"ABCDEFGHJKL", ""},  // 11
      {"", ""},
      {"ABCDE_FGHJK", ""},
      {"hv" + std::string(30, 'a'), "HV" + std::string(30, 'A')},
      {"HV" + std::string(30, '2'), "HV" + std::string(30, '2')},
      {"HX" + std::string(30, 'A'), ""},               // 32 without the prefix
      {"HV" + std::string(29, 'A') + "0", ""},         // a 0 after the prefix
      {"HV-" + std::string(15, 'A') + "-" + std::string(15, 'B'), "HV" + std::string(15, 'A') + std::string(15, 'B')},
  };
  for (const auto& [typed, want] : table) EXPECT_EQ(onboardCode(typed), want) << typed;
}

TEST(OnboardMachineName, TrimsFallsBackCutsAndRefusesQuotes) {
  // The second argument is the host name, used when the typed name is blank; it is trimmed as
  // well.
  EXPECT_EQ(onboardMachineName("  Front desk ", "host").value(), "Front desk");
  EXPECT_EQ(onboardMachineName("", " host-1 ").value(), "host-1");
  EXPECT_EQ(onboardMachineName(std::string(41, 'x'), "h").value(), std::string(40, 'x'));
  // Characters, not bytes: 41 umlauts become 40.
  std::string umlauts;
  for (int i = 0; i < 41; ++i) umlauts += "\xc3\xbc";
  // Each umlaut is 2 bytes in UTF-8, so 40 of them are 80 bytes; a cut by bytes would leave only
  // 20.
  EXPECT_EQ(onboardMachineName(umlauts, "h").value(), umlauts.substr(0, 80));
  EXPECT_EQ(onboardMachineName(" ", " ").error().text(), "Give this computer a name.");
  // Control characters get the same message as quotes: tab, line feed, DEL and U+0085. Curly
  // quotes matter because PowerShell reads them as string delimiters too, and the name ends up in
  // the install command.
  for (const char* bad : {"Bob's PC", "a\"b", "a`b", "tab\there", "line\nend", "Bob\xe2\x80\x99s PC", "\xe2\x80\x9cPC\xe2\x80\x9d",
                          "x\xe2\x80\x9e", "del\x7f", "c1\xc2\x85"}) {
    auto r = onboardMachineName(bad, "h");
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().text(), "The name cannot contain quote marks.") << bad;
  }
  // The em dash starts with the same two bytes, E2 80, as the curly quotes, so the check has to
  // look at whole characters.
  EXPECT_TRUE(onboardMachineName("Caf\xc3\xa9 \xe2\x80\x94 till 2", "h").has_value());  // an em dash is not a quote
}

TEST(OnboardInstallCommand, IsTheExactPowerShellTextWithEveryFlag) {
  // The three flags are files, power and ffmpegLater. At true, true, false they add nothing to the
  // command.
  InstallValues v{"C:\\Temp\\halvoran-setup-1", "wss://acme.halvoran.app", "Front desk",
                  "C:\\Temp\\halvoran-setup-1\\credential.txt", true, true, false};
  // Values stand in single quotes, where PowerShell expands nothing. The catch turns an exception
  // into an INSTALL FAILED line and exit code 1, so the caller gets both a reason and a status.
  EXPECT_EQ(onboardInstallCommand(v).value(),
            "$ErrorActionPreference = 'Stop'; try { & 'C:\\Temp\\halvoran-setup-1\\scripts\\install-quor.ps1' -Signal "
            "'wss://acme.halvoran.app' -DeviceName 'Front desk' -TokenFile "
            "'C:\\Temp\\halvoran-setup-1\\credential.txt'; exit 0 } catch { Write-Output ('INSTALL FAILED: ' + "
            "$_.Exception.Message); exit 1 }");
  v.files = false;
  v.power = false;
  v.ffmpegLater = true;
  std::string cmd = onboardInstallCommand(v).value();
  // Turning files off also turns audio off, while the two switches without a value appear only
  // when needed.
  EXPECT_NE(cmd.find("-TokenFile 'C:\\Temp\\halvoran-setup-1\\credential.txt' -Files $false -Audio $false -SkipPower "
                     "-FFmpegLater; exit 0 }"),
            std::string::npos)
      << cmd;
  // The same parameters as separate strings, without quotes and without the script's path.
  EXPECT_EQ(onboardInstallArgs(v).value(),
            (std::vector<std::string>{"-Signal", "wss://acme.halvoran.app", "-DeviceName", "Front desk", "-TokenFile",
                                      "C:\\Temp\\halvoran-setup-1\\credential.txt", "-Files", "$false", "-Audio",
                                      "$false", "-SkipPower", "-FFmpegLater"}));
}

TEST(OnboardInstallCommand, RefusesQuotesInEveryValueNeverEscapes) {
  InstallValues base{"C:\\s", "wss://a.halvoran.app", "PC", "C:\\s\\credential.txt"};
  // Each round spoils one field of a fresh copy, so a refusal is down to that field alone.
  for (int field = 0; field < 4; ++field) {
    // The last literal is split in two because the b would otherwise be read as part of the hex
    // escape.
    for (const char* bad : {"x'; Remove-Item C:\\ -Recurse; '", "a\"b", "a`b", "a\nb", "a\xe2\x80\x98" "b"}) {
      InstallValues v = base;
      std::string* target[] = {&v.stage, &v.signal, &v.name, &v.tokenFile};
      *target[field] = bad;
      EXPECT_EQ(onboardInstallCommand(v).error().text(), "an install value contains a quote character") << bad;
      EXPECT_FALSE(onboardInstallArgs(v).has_value()) << bad;
    }
  }
}

// The bytes are UTF-16 with the low byte first, as PowerShell's -EncodedCommand expects: exit 0 is
// 6 characters, 12 bytes and so 16 base64 characters without padding.
TEST(OnboardInstallCommand, EncodedFormIsBase64OfUtf16) {
  EXPECT_EQ(psEncoded(""), "");
  EXPECT_EQ(psEncoded("exit 0"), "ZQB4AGkAdAAgADAA");
  EXPECT_EQ(psEncoded("\xc3\xa9"), "6QA=");               // U+00E9
  // The pair D83D DE00 becomes the bytes 3D D8 00 DE.
  EXPECT_EQ(psEncoded("\xf0\x9f\x98\x80"), "PdgA3g==");   // U+1F600 as a surrogate pair
}

TEST(OnboardShortcutCommand, MakesDesktopAndStartMenuShortcutsAndRefusesQuotes) {
  // The last argument asks for the Start menu entry in addition to the one on the desktop.
  std::string both = onboardShortcutCommand("C:\\Program Files\\Halvoran\\Halvoran.exe",
                                            "C:\\Program Files\\Halvoran\\Halvoran.ico", true)
                         .value();
  EXPECT_NE(both.find("AllUsersPrograms"), std::string::npos);
  EXPECT_NE(both.find("AllUsersDesktop"), std::string::npos);
  // The ,0 after the path picks the first icon in the file.
  EXPECT_NE(both.find("'C:\\Program Files\\Halvoran\\Halvoran.ico,0'"), std::string::npos);
  EXPECT_NE(both.find("$l.WorkingDirectory = 'C:\\Program Files\\Halvoran'"), std::string::npos);
  EXPECT_NE(both.find("'Open Halvoran'"), std::string::npos);
  EXPECT_NE(both.find("SHORTCUT FAILED: "), std::string::npos);
  EXPECT_TRUE(both.find("AllUsersPrograms") < both.find("AllUsersDesktop"));
  std::string desktop = onboardShortcutCommand("C:\\H\\Halvoran.exe", "C:\\H\\Halvoran.ico", false).value();
  EXPECT_EQ(desktop.find("AllUsersPrograms"), std::string::npos);
  EXPECT_EQ(onboardShortcutCommand("C:\\it's\\Halvoran.exe", "C:\\H\\Halvoran.ico", true).error().text(),
            "a shortcut value contains a quote character");
}

TEST(OnboardInstall, LastLinesOfAFailedInstall) {
  // Blank lines are dropped before the last 3 are counted, and those are joined with blanks, so a
  // falls away and the failure stays last.
  EXPECT_EQ(lastLines("a\r\nb\r\nc\r\nINSTALL FAILED: no disk\r\n\r\n", 3), "b c INSTALL FAILED: no disk");
  EXPECT_EQ(lastLines(" \r\n ", 3), "no detail");
  EXPECT_EQ(lastLines("only", 3), "only");
}

TEST(OnboardSignal, SchemeBecomesWebSocket) {
  // The s carries over: https gives wss, http gives ws. The address is not checked here, and a
  // word without a scheme gets ws.
  EXPECT_EQ(onboardSignal("https://acme.halvoran.app"), "wss://acme.halvoran.app");
  EXPECT_EQ(onboardSignal("http://127.0.0.1:80"), "ws://127.0.0.1:80");
  EXPECT_EQ(onboardSignal("acme"), "ws://acme");
}

TEST(OnboardNames, SetupAndOpenerByFileName) {
  // Only the last part of the path counts, in any case of letters. It must begin with the setup
  // name and end in .exe, with room between them for additions like -1 or (2).
  for (const char* n : {"HalvoranSetup.exe", "halvoransetup-1.exe", "HALVORANSETUP (2).EXE", "C:/x/HalvoranSetup-1.exe"}) {
    EXPECT_TRUE(onboardName(n)) << n;
  }
  for (const char* n : {"Halvoran.exe", "Setup.exe", "HalvoranSetup.exe.txt", "myHalvoranSetup.exe"}) {
    EXPECT_FALSE(onboardName(n)) << n;
  }
  // The opener's name must match as a whole apart from case, so a 2 before .exe is enough to fail.
  EXPECT_TRUE(openerName("HALVORAN.EXE"));
  EXPECT_TRUE(openerName("/opt/x/Halvoran.exe"));
  EXPECT_FALSE(openerName("Halvoran2.exe"));
  // Linux programs have no ".exe": the same names without it.
  EXPECT_EQ(onboardName("/opt/x/HalvoranSetup"), systemNames().program == "host/quor-host");
  EXPECT_FALSE(onboardName("/opt/x/HalvoranSetup.sh"));
}

TEST(OnboardFiles, OpenerAndResultFilesCarryOnlyCheckedAddresses) {
  testing::TempDir dir;
  EXPECT_EQ(openerFile("https://acme.halvoran.app/"), R"({"url":"https://acme.halvoran.app/"})");
  EXPECT_EQ(openerURL(openerFile("https://acme.halvoran.app/")).value(), "https://acme.halvoran.app/");
  EXPECT_EQ(openerURL("not json").error().text(), "its settings file cannot be read");
  EXPECT_EQ(openerURL(R"({"url": 5})").error().text(), "its settings file cannot be read");
  // The address is checked again on reading, so well-formed JSON with another host is still
  // refused.
  EXPECT_FALSE(openerURL(R"({"url": "https://evil.example/"})").has_value());

  auto result = dir / "halvoran-setup-result-123.json";
  ASSERT_TRUE(onboardWriteResult(result, "https://acme.halvoran.app/"));
  EXPECT_EQ(std::filesystem::status(result).permissions() & std::filesystem::perms::all, std::filesystem::perms(0600));
  EXPECT_EQ(onboardReadResult(result), "https://acme.halvoran.app/");
  dir.write("halvoran-setup-result-9.json", R"({"open":"https://evil.example/"})");
  // A refused address and a missing file both read as an empty string, so a caller cannot tell
  // them apart.
  EXPECT_EQ(onboardReadResult(dir / "halvoran-setup-result-9.json"), "");
  EXPECT_EQ(onboardReadResult(dir / "missing.json"), "");
}

TEST(OnboardFiles, ResultArgumentMustBeAnAbsoluteResultFileName) {
  using V = std::vector<std::string>;
  EXPECT_EQ(onboardResultArg(V{"-onboard-result", "/tmp/halvoran-setup-result-42.json"}).value(),
            "/tmp/halvoran-setup-result-42.json");
  // Refused in turn: a relative path, an empty part where the number belongs, another file name,
  // an option without its value and no option at all.
  EXPECT_FALSE(onboardResultArg(V{"-onboard-result", "halvoran-setup-result-42.json"}));
  EXPECT_FALSE(onboardResultArg(V{"-onboard-result", "/tmp/halvoran-setup-result-.json"}));
  EXPECT_FALSE(onboardResultArg(V{"-onboard-result", "/etc/passwd"}));
  EXPECT_FALSE(onboardResultArg(V{"-onboard-result"}));
  EXPECT_FALSE(onboardResultArg(V{}));
}

TEST(OnboardFiles, InstalledAgentTellsItsCompanyAndName) {
  // The address comes from the signal URL: wss becomes https and the path is dropped. The second
  // argument is the name to use when the file has none.
  auto got = onboardInstalled(R"({"signal":"wss://acme.halvoran.app/ws","deviceName":" Till 2 "})", "host");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->address, "https://acme.halvoran.app");
  EXPECT_EQ(got->name, "Till 2");
  EXPECT_EQ(onboardInstalled(R"({"signal":"ws://127.0.0.1:8787"})", "host")->name, "host");
  EXPECT_FALSE(onboardInstalled(R"({"signal":"wss://evil.example"})", "host"));
  // The host is right, but a signal URL has to be ws or wss.
  EXPECT_FALSE(onboardInstalled(R"({"signal":"https://acme.halvoran.app"})", "host"));
  EXPECT_FALSE(onboardInstalled("{", "host"));
}

TEST(OnboardFiles, PlaceOpenerWritesProgramIconAndAddressOrKeepsInstalledOnes) {
  testing::TempDir dir;
  auto folder = dir / "Halvoran";
  // The program's bytes are given, so the file named self is not needed; it does not even exist
  // yet.
  auto placed = onboardPlaceOpener(folder, dir / "self", "PROGRAM", "https://acme.halvoran.app/", "ICON", false);
  ASSERT_TRUE(placed) << placed.error().text();
  EXPECT_EQ(readFile(placed->program).value(), "PROGRAM");
  EXPECT_EQ(std::filesystem::status(placed->program).permissions() & std::filesystem::perms::all, std::filesystem::perms(0755));
  EXPECT_EQ(readFile(placed->icon).value(), "ICON");
  EXPECT_EQ(readFile(folder / "halvoran-open.json").value(), R"({"url":"https://acme.halvoran.app/"})");
  // Kept: only the address changes.
  ASSERT_TRUE(onboardPlaceOpener(folder, dir / "self", "NEW", "https://other.halvoran.app", "NEWICON", true));
  EXPECT_EQ(readFile(placed->program).value(), "PROGRAM");
  EXPECT_EQ(readFile(folder / "halvoran-open.json").value(), R"({"url":"https://other.halvoran.app/"})");
  // No program bytes: the own program is copied.
  dir.write("self", "SELF");
  ASSERT_TRUE(onboardPlaceOpener(dir / "B", dir / "self", "", "https://acme.halvoran.app/", "I", false));
  EXPECT_EQ(readFile(dir / "B" / std::string(systemNames().opener)).value(), "SELF");
  // A bad address places nothing.
  EXPECT_FALSE(onboardPlaceOpener(dir / "C", dir / "self", "P", "https://evil.example/", "I", false));
  // The address is checked before anything is created, so not even the folder appears.
  EXPECT_FALSE(std::filesystem::exists(dir / "C"));
}

TEST(OnboardFiles, RepairNeededOnlyWhenTheProgramIsGoneAndTheAddressIsGood) {
  testing::TempDir dir;
  auto folder = dir / "Halvoran";
  ASSERT_TRUE(onboardPlaceOpener(folder, dir / "self", "P", "https://acme.halvoran.app/", "I", false));
  EXPECT_FALSE(openerRepair(folder, false));
  std::filesystem::remove(folder / std::string(systemNames().opener));
  EXPECT_EQ(openerRepair(folder, false).value(), "https://acme.halvoran.app/");
  // The program is still missing, but the second argument, true, rules out a repair.
  EXPECT_FALSE(openerRepair(folder, true));
  dir.write("Halvoran/halvoran-open.json", R"({"url":"https://evil.example/"})");
  EXPECT_FALSE(openerRepair(folder, false));
}

TEST(OnboardFiles, MarkerLocalPackageAndTheScriptThatWaits) {
  testing::TempDir dir;
  // The time is written in UTC without a newline, and the state folder is made on the way.
  ASSERT_TRUE(onboardMarkAdded(dir.path(), std::chrono::system_clock::from_time_t(1700000000)));
  EXPECT_EQ(dir.read("state/agent-added.txt"), "2023-11-14T22:13:20Z");
  EXPECT_EQ(std::filesystem::status(dir / "state").permissions() & std::filesystem::perms::all, std::filesystem::perms(0755));

  // The package is looked for next to the given program path, as package/agent.json; the program
  // itself need not exist.
  EXPECT_FALSE(onboardLocalPackage(dir / "HalvoranSetup.exe"));
  std::filesystem::create_directories(dir / "package" / "agent.json");  // a folder is not the file
  EXPECT_FALSE(onboardLocalPackage(dir / "HalvoranSetup.exe"));
  std::filesystem::remove(dir / "package" / "agent.json");
  dir.write("package/agent.json", "{}");
  EXPECT_EQ(onboardLocalPackage(dir / "HalvoranSetup.exe").value(), dir / "package");

  // The script is judged by its text: it has to declare the FFmpegLater switch that
  // onboardInstallCommand can pass.
  EXPECT_TRUE(onboardPackageWaits("param([switch]$FFmpegLater)"));
  EXPECT_FALSE(onboardPackageWaits("param([switch]$Other)"));
}

TEST(OnboardBrowsers, AppWindowBrowsersAndTheProgramOfAnOpenCommand) {
  // The last path part must equal a known name, with slashes or backslashes before it and in any
  // case of letters; chromium-wrapper only begins like one and fails.
  EXPECT_TRUE(appModeBrowser("C:\\Program Files\\Google\\Chrome\\Application\\chrome.exe"));
  EXPECT_TRUE(appModeBrowser("C:\\x\\MSEDGE.EXE"));
  EXPECT_FALSE(appModeBrowser("C:\\x\\firefox.exe"));
  EXPECT_TRUE(appModeBrowser("/usr/bin/chromium"));
  EXPECT_TRUE(appModeBrowser("/opt/google/chrome/google-chrome"));
  EXPECT_FALSE(appModeBrowser("/usr/bin/firefox-esr"));
  EXPECT_FALSE(appModeBrowser("/usr/bin/chromium-wrapper"));
  // A quoted command gives the text between the quotes; an unquoted one is cut after .exe, keeping
  // its spelling. A missing closing quote or no .exe at all gives an empty string.
  EXPECT_EQ(browserFromCommand("\"C:\\Program Files\\B\\brave.exe\" --single-argument %1"), "C:\\Program Files\\B\\brave.exe");
  EXPECT_EQ(browserFromCommand("C:\\Apps\\Vivaldi.EXE -- \"%1\""), "C:\\Apps\\Vivaldi.EXE");
  EXPECT_EQ(browserFromCommand("\"unterminated"), "");
  EXPECT_EQ(browserFromCommand("rundll32 url.dll"), "");
}

// dpkg's status file: paragraphs of fields; only "install ok installed" of the exact
// package name counts.
TEST(OnboardAppPackage, DpkgStatusNamesTheInstalledPackage) {
  // The first package name extends the second, so a search for the shorter text alone would hit
  // the wrong paragraph. The second package is removed with its settings left behind, and its line
  // starting with a blank continues the field above.
  constexpr char kStatus[] =
      "Package: halvoran-data\nStatus: install ok installed\n\n"
      "Package: halvoran\nStatus: deinstall ok config-files\nDescription: the app\n a continuation\n\n"
      "Package: other\nStatus: install ok installed\n";
  struct Case {
    std::string status;
    const char* package;
    bool want;
  };
  // Carriage returns or a last paragraph without a closing blank line must not change the answer,
  // and a status counts only within the paragraph that names the package.
  const Case cases[] = {
      {kStatus, "halvoran", false},                          // removed, its configuration kept
      {kStatus, "halvoran-data", true},                      // not a prefix match either way
      {kStatus, "other", true},                              // the last paragraph, without a blank after it
      {kStatus, "", false},                                  // no name: no package
      {"Package: halvoran\r\nStatus: install ok installed\r\n\r\n", "halvoran", true},
      {"Package: halvoran\nStatus: install ok half-configured\n", "halvoran", false},
      {"Package: halvoran\n\nStatus: install ok installed\n", "halvoran", false},  // another paragraph's status
      {"", "halvoran", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dpkgInstalled(c.status, c.package), c.want) << c.package << " in\n" << c.status;
  }
}

}  // namespace
}  // namespace quor::onboard
