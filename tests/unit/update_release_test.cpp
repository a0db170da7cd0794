#include "host/update/release.h"

#include <gtest/gtest.h>

#include "common/strings.h"
#include "tests/fakes/release_sign.h"

namespace quor::update {
namespace {

using testing::kReleaseOtherPrivate;
using testing::releaseSigForTest;
using testing::releaseTestKeys;
using testing::signReleaseForTest;

ffmpegRelease build(const std::string& version, const std::string& shaByte) {
  return ffmpegRelease{version, "https://dl.example.test/ffmpeg-" + version + ".zip", std::string(64, shaByte[0]),
                       "ffmpeg-" + version + "/bin/ffmpeg.exe", std::string(64, 'E'), 123456};
}

updateInfo sample() {
  updateInfo u;
  u.Version = "1.0.50";
  u.Build = "b77";
  u.Zip = "https://dl.example.test/quor-agent.zip";
  u.SHA256 = "ABCDEF0123456789abcdef0123456789ABCDEF0123456789abcdef0123456789";
  u.FFmpeg = build("6.1", "a");
  u.FFmpegs = {build("7.1", "B"), build("7.0", "c")};
  return u;
}

TEST(UpdateRelease, DecodesEveryMemberWhateverTheCaseOfItsName) {
  auto u = decodeUpdateInfo(R"({"Version":"1.0.50","build":"b7","ZIP":"https://x/a.zip","sha256":"AB",
    "ffmpeg":{"version":"6.1","url":"https://x/f.zip","sha256":"cd","exe":"bin/ffmpeg.exe"},
    "sig":"s1","ffmpegs":[{"version":"7.1","url":"https://x/g.zip","sha256":"ef","exe":"ffmpeg.exe",
    "exeSha256":"01","exeSize":42}],"sig2":"s2","sig3":"s3","other":[1,2,3]})");
  ASSERT_TRUE(u) << u.error().text();
  EXPECT_EQ(u->Version, "1.0.50");
  EXPECT_EQ(u->Build, "b7");
  EXPECT_EQ(u->Zip, "https://x/a.zip");
  EXPECT_EQ(u->SHA256, "AB");
  ASSERT_TRUE(u->FFmpeg);
  EXPECT_EQ(u->FFmpeg->Exe, "bin/ffmpeg.exe");
  EXPECT_EQ(u->FFmpeg->ExeSize, 0);
  ASSERT_EQ(u->FFmpegs.size(), 1u);
  EXPECT_EQ(u->FFmpegs[0].ExeSHA256, "01");
  EXPECT_EQ(u->FFmpegs[0].ExeSize, 42);
  EXPECT_EQ((std::tuple{u->Sig, u->Sig2, u->Sig3}), (std::tuple{"s1", "s2", "s3"}));

  auto bare = decodeUpdateInfo(R"({"version":"1","sha256":"x","ffmpeg":null,"ffmpegs":null})");
  ASSERT_TRUE(bare) << bare.error().text();
  EXPECT_FALSE(bare->FFmpeg);
  EXPECT_TRUE(bare->FFmpegs.empty());
}

TEST(UpdateRelease, RefusesWhatIsNotADescription) {
  const char* cases[] = {
      "",
      "[]",
      R"({"version":1})",
      R"({"ffmpeg":"6.1"})",
      R"({"ffmpegs":{"version":"7"}})",
      R"({"ffmpegs":[{"exeSize":1.5}]})",
      R"({"ffmpegs":[{"exeSize":"12"}]})",
      R"({"ffmpegs":[{"exeSize":18446744073709551615}]})",
      R"({"version":"1.0.50")",
  };
  for (const char* c : cases) EXPECT_FALSE(decodeUpdateInfo(c)) << c;
}

TEST(UpdateRelease, ADescriptionOver8192BytesIsRefused) {
  auto padded = [](size_t total) {
    std::string head = R"({"version":"1.0.50","sha256":"ab","build":")";
    std::string tail = "\"}";
    return head + std::string(total - head.size() - tail.size(), 'x') + tail;
  };
  EXPECT_TRUE(decodeUpdateInfo(padded(kMaxDescriptionBytes)));
  auto over = decodeUpdateInfo(padded(kMaxDescriptionBytes + 1));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text(), "the release description is larger than 8192 bytes");
}

TEST(UpdateRelease, MessageFormsAreLineExact) {
  updateInfo u = sample();
  std::string lowerSha = "abcdef0123456789abcdef0123456789abcdef0123456789abcdef0123456789";
  EXPECT_EQ(releaseMessage(u), "quor-remote-release-v1\n1.0.50\n" + lowerSha + "\n6.1\nhttps://dl.example.test/ffmpeg-6.1.zip\n" +
                                   std::string(64, 'a') + "\nffmpeg-6.1/bin/ffmpeg.exe");
  EXPECT_EQ(releaseMessageV2(u), "quor-remote-release-v2\n1.0.50\n" + lowerSha + "\n2\n" +
                                     "7.1\nhttps://dl.example.test/ffmpeg-7.1.zip\n" + std::string(64, 'b') +
                                     "\nffmpeg-7.1/bin/ffmpeg.exe\n" +
                                     "7.0\nhttps://dl.example.test/ffmpeg-7.0.zip\n" + std::string(64, 'c') +
                                     "\nffmpeg-7.0/bin/ffmpeg.exe");
  u.FFmpegs[1].ExeSHA256.clear();
  u.FFmpegs[1].ExeSize = 0;
  EXPECT_EQ(releaseMessageV3(u), "quor-remote-release-v3\n1.0.50\n" + lowerSha + "\n2\n" +
                                     "7.1\nhttps://dl.example.test/ffmpeg-7.1.zip\n" + std::string(64, 'b') +
                                     "\nffmpeg-7.1/bin/ffmpeg.exe\n" + std::string(64, 'e') + "\n123456\n" +
                                     "7.0\nhttps://dl.example.test/ffmpeg-7.0.zip\n" + std::string(64, 'c') +
                                     "\nffmpeg-7.0/bin/ffmpeg.exe\n\n0");
  updateInfo bare;
  bare.Version = "2";
  bare.SHA256 = "AA";
  EXPECT_EQ(releaseMessage(bare), "quor-remote-release-v1\n2\naa\n\n\n\n");
  EXPECT_EQ(releaseMessageV2(bare), "quor-remote-release-v2\n2\naa\n0");
}

TEST(UpdateRelease, SignaturesVerifyOnlyUnderTheOwnersKey) {
  updateInfo u = sample();
  signReleaseForTest(u);
  auto keys = releaseTestKeys();
  EXPECT_FALSE(verifyRelease(u, keys));
  EXPECT_FALSE(verifyReleaseList(u, keys));
  EXPECT_FALSE(verifyReleaseExes(u, keys));
  // The checksum's case does not matter: the message is made with lower case.
  u.SHA256 = asciiLower(u.SHA256);
  EXPECT_FALSE(verifyRelease(u, keys));

  // No trusted key, another owner's key, or a key list with junk before the right key.
  EXPECT_TRUE(verifyRelease(u, {}));
  EXPECT_TRUE(verifyRelease(u, parseEd25519Keys({testing::kReleaseOtherPublic})));
  EXPECT_FALSE(verifyRelease(u, {PublicKey(31), parseEd25519Keys({testing::kReleaseOtherPublic})[0], keys[0]}));

  updateInfo foreign = sample();
  signReleaseForTest(foreign, kReleaseOtherPrivate);
  auto e = verifyRelease(foreign, keys);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->text(), "the release is not signed by the owner's release key");
}

TEST(UpdateRelease, EveryCoveredFieldBreaksTheSignatureItBelongsTo) {
  auto keys = releaseTestKeys();
  struct Case {
    const char* what;
    void (*change)(updateInfo&);
    bool breaksSig, breaksSig2, breaksSig3;
  } cases[] = {
      {"version", [](updateInfo& u) { u.Version = "1.0.51"; }, true, true, true},
      {"package checksum", [](updateInfo& u) { u.SHA256[0] = '0'; }, true, true, true},
      {"single ffmpeg exe", [](updateInfo& u) { u.FFmpeg->Exe = "../ffmpeg.exe"; }, true, false, false},
      {"single ffmpeg url", [](updateInfo& u) { u.FFmpeg->URL += "?x"; }, true, false, false},
      {"list entry sha", [](updateInfo& u) { u.FFmpegs[1].SHA256[5] = 'd'; }, false, true, true},
      {"list order", [](updateInfo& u) { std::swap(u.FFmpegs[0], u.FFmpegs[1]); }, false, true, true},
      {"list entry dropped", [](updateInfo& u) { u.FFmpegs.pop_back(); }, false, true, true},
      {"exe checksum", [](updateInfo& u) { u.FFmpegs[0].ExeSHA256[0] = 'f'; }, false, false, true},
      {"exe size", [](updateInfo& u) { u.FFmpegs[0].ExeSize++; }, false, false, true},
      {"build label", [](updateInfo& u) { u.Build = "other"; }, false, false, false},
      {"zip address", [](updateInfo& u) { u.Zip = "https://elsewhere.test/a.zip"; }, false, false, false},
  };
  for (const auto& c : cases) {
    updateInfo u = sample();
    signReleaseForTest(u);
    c.change(u);
    EXPECT_EQ(bool(verifyRelease(u, keys)), c.breaksSig) << c.what;
    EXPECT_EQ(bool(verifyReleaseList(u, keys)), c.breaksSig2) << c.what;
    EXPECT_EQ(bool(verifyReleaseExes(u, keys)), c.breaksSig3) << c.what;
  }
}

TEST(UpdateRelease, SignatureTextIsTrimmedButMustBe64Bytes) {
  auto keys = releaseTestKeys();
  std::string msg = "quor-remote-release-v1\n1\nab\n\n\n\n";
  std::string sig = releaseSigForTest(msg);
  EXPECT_FALSE(verifySig(sig + "\n", msg, keys));
  EXPECT_FALSE(verifySig("  " + sig + "\r\n", msg, keys));
  // 63 bytes: the Base64 of the first 63 bytes of the signature.
  auto raw = *base64Decode(sig);
  EXPECT_TRUE(verifySig(base64Encode(raw.data(), 63), msg, keys));
  EXPECT_TRUE(verifySig("", msg, keys));
  EXPECT_TRUE(verifySig("not base64!", msg, keys));
  EXPECT_TRUE(verifySig(sig, msg + "\n", keys));
}

TEST(UpdateRelease, AnEmptyListPassesWhateverSig2Holds) {
  auto keys = releaseTestKeys();
  updateInfo u = sample();
  u.FFmpegs.clear();
  signReleaseForTest(u);
  u.Sig2 = "garbage";
  EXPECT_FALSE(verifyRelease(u, keys));
  EXPECT_FALSE(verifyReleaseList(u, keys));
  // A valid "sig" with a wrong "sig2" is refused when there is a list.
  updateInfo l = sample();
  signReleaseForTest(l);
  l.Sig2 = releaseSigForTest(releaseMessageV2(l), kReleaseOtherPrivate);
  EXPECT_FALSE(verifyRelease(l, keys));
  EXPECT_TRUE(verifyReleaseList(l, keys));
}

TEST(UpdateRelease, TrustReleaseExesKeepsOnlyWhatSig3Covers) {
  auto keys = releaseTestKeys();
  updateInfo signed3 = sample();
  signReleaseForTest(signed3);
  trustReleaseExes(signed3, keys);
  EXPECT_EQ(signed3.FFmpeg->ExeSHA256, "");  // the first form never covers it
  EXPECT_EQ(signed3.FFmpeg->ExeSize, 0);
  EXPECT_EQ(signed3.FFmpegs[0].ExeSHA256, std::string(64, 'E'));
  EXPECT_EQ(signed3.FFmpegs[0].ExeSize, 123456);

  for (std::string sig3 : {std::string(), std::string("bogus")}) {
    updateInfo u = sample();
    signReleaseForTest(u);
    u.Sig3 = sig3;
    if (sig3.empty()) {
      auto e = verifyReleaseExes(u, keys);
      ASSERT_TRUE(e);
      EXPECT_EQ(e->text(), "the release does not sign its ffmpeg.exe checksums");
    }
    trustReleaseExes(u, keys);
    for (const auto& f : u.FFmpegs) {
      EXPECT_EQ(f.ExeSHA256, "") << sig3;
      EXPECT_EQ(f.ExeSize, 0) << sig3;
      EXPECT_FALSE(f.SHA256.empty());  // the archives stay usable by their own checksum
    }
    EXPECT_FALSE(verifyReleaseList(u, keys));
  }
}

TEST(UpdateRelease, EncodedDescriptionDecodesToTheSameSignedRelease) {
  auto keys = releaseTestKeys();
  updateInfo u = sample();
  u.FFmpegs[1].ExeSHA256.clear();
  u.FFmpegs[1].ExeSize = 0;
  signReleaseForTest(u);
  Json j = encodeUpdateInfo(u);
  EXPECT_FALSE(j["ffmpegs"][1].contains("exeSha256"));
  EXPECT_FALSE(j["ffmpegs"][1].contains("exeSize"));
  auto back = decodeUpdateInfo(jsonCompact(j));
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_FALSE(verifyRelease(*back, keys));
  EXPECT_FALSE(verifyReleaseList(*back, keys));
  EXPECT_FALSE(verifyReleaseExes(*back, keys));
}

}  // namespace
}  // namespace quor::update
