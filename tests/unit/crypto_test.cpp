/*
 * Checks the hashing, Base64, key-list and Ed25519 helpers against published vectors and against
 * each other. The one-shot SHA-256 is pinned first by known digests and then serves as the
 * reference for the streaming one. Base64 decoding supplies the keys and signature for the later
 * tests, so a fault there shows up in them as well.
 */
#include "common/crypto.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace quor {
namespace {

TEST(Crypto, Sha256HexMatchesKnownDigests) {
  // The 56-byte input leaves no room for the padding in its 64-byte block and so needs a second
  // one. The single zero byte is built with a length, as a plain literal would end at it.
  struct Case {
    std::string in;
    const char* want;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
      {std::string("\0", 1), "6e340b9cffb37a989ca544e6bb780a2c78901d3fb33738768511a30617afa01d"},
  };
  for (const auto& c : cases) EXPECT_EQ(sha256Hex(c.in), c.want) << c.in.size() << " bytes";
  const uint8_t bytes[] = {0x00, 0xff, 0x10, 0xab};
  EXPECT_EQ(hexLower(bytes, sizeof bytes), "00ff10ab");
  EXPECT_EQ(hexLower(bytes, 0), "");
}

TEST(Crypto, Sha256StreamMatchesTheOneShotDigestWhateverThePieces) {
  std::string data;
  // The i / 251 term shifts the pattern, which i * 7 alone would repeat every 256 bytes.
  for (int i = 0; i < 200000; ++i) data += static_cast<char>(i * 7 + i / 251);
  // Pieces of 63 and 64 bytes fall beside and on SHA-256's block size. With 65536 the last piece
  // is short: 200000 leaves 3392 after three.
  for (size_t piece : {size_t{1}, size_t{63}, size_t{64}, size_t{65536}, data.size()}) {
    Sha256Stream s;
    for (size_t at = 0; at < data.size(); at += piece) s.update(data.data() + at, std::min(piece, data.size() - at));
    EXPECT_EQ(s.hexDigest(), sha256Hex(data)) << piece;
  }
  Sha256Stream empty;
  EXPECT_EQ(empty.hexDigest(), sha256Hex(""));
}

TEST(Crypto, Base64IsStrictStandardWithPadding) {
  // Lengths one, two and three need two, one and no padding signs.
  for (std::string in : {std::string(), std::string("f"), std::string("fo"), std::string("foo"), std::string("foob"),
                         std::string("\xff\x00\x10", 3)}) {
    std::string enc = base64Encode(reinterpret_cast<const uint8_t*>(in.data()), in.size());
    auto back = base64Decode(enc);
    ASSERT_TRUE(back) << enc;
    EXPECT_EQ(std::string(back->begin(), back->end()), in);
  }
  EXPECT_EQ(base64Encode(reinterpret_cast<const uint8_t*>("foob"), 4), "Zm9vYg==");
  // Missing or short padding, a blank, signs after or inside the padding, and the URL alphabet
  // must all be refused.
  for (const char* bad : {"Zm9vYg", "Zm9vYg=", "Zm9v Yg==", "Zm9vYg=a", "Zm=vYg==", "Zm9-", "Zm9_"}) {
    EXPECT_FALSE(base64Decode(bad)) << bad;
  }
}

TEST(Crypto, KeySettingsKeepOnly32ByteKeysInOrder) {
  const std::string a = "0MomQ23fzJd2OUPAIbD4dTHq33DsVblpBuHfZjJoB1g=";
  const std::string b = "1upDWC4Cen9uRv9xwuwpz8IQn1LQNtcFnL5JJhuHgKU=";
  // "AAAA" is valid Base64 but gives 3 bytes, "not-base64" does not decode, and the empty entry is
  // skipped.
  auto keys = parseKeySetting(" " + a + ",AAAA, not-base64 ,," + b + " ");
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0], *base64Decode(a));
  EXPECT_EQ(keys[1], *base64Decode(b));
  EXPECT_TRUE(parseKeySetting("").empty());
  EXPECT_EQ(parseEd25519Keys({"\t" + b + "\n", "AAAA"}).size(), 1u);
}

TEST(Crypto, Ed25519VerifiesTheRfc8032Vector) {
  // RFC 8032, section 7.1, test 2: one message byte 0x72.
  auto key = base64Decode("PUAXw+hDiVqStwqnTRt+vJyYLM8uxJaMwM1V8Sr0Zgw=");
  auto sig = base64Decode("kqAJqfDUyrhyDoILX2QlQKKye1QWUD+Ps3YiI+vbadoIWsHkPhWZbkWPNhPQ8R2MOHsurrQwKu6wDSkWErsMAA==");
  ASSERT_TRUE(key && sig);
  EXPECT_TRUE(ed25519Verify(*key, "\x72", sig->data(), sig->size()));
  EXPECT_FALSE(ed25519Verify(*key, "\x73", sig->data(), sig->size()));
  // A signature of 63 bytes and, below, a key of 31 must give false.
  EXPECT_FALSE(ed25519Verify(*key, "\x72", sig->data(), sig->size() - 1));
  EXPECT_FALSE(ed25519Verify(PublicKey(key->begin(), key->end() - 1), "\x72", sig->data(), sig->size()));
}

}  // namespace
}  // namespace quor
