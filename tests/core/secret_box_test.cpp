// Sealed secrets: the construction against the published AEAD test vector
// of RFC 8439, the user's key file, and sealed and plain fields (also one
// stored by an earlier version).
#include "core/secret_box.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/host_env.h"

namespace fs = std::filesystem;

namespace {

// Checks the cipher first on raw buffers and then through the 256-byte field that SecretSealField
// fills from a length-prefixed text and SecretOpenField turns back. Both field calls depend on a
// key file below the fixture's root_: the first seal creates it, and later calls must find it with
// the right size and permissions. A field is bound to that key and to the protocol code given when
// it was sealed, so the tests change one of these at a time and expect kErrStreamBadData.
std::vector<uint8_t> Hex(const char* text) {
  std::vector<uint8_t> out;
  // Bit 0x20 turns a capital into a small letter: for D, 0x44 becomes 0x64, and 0x64 - 0x61 + 10 =
  // 13.
  auto nibble = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  for (const char* p = text; p[0] != '\0';) {
    if (p[0] == ' ' || p[0] == ':' || p[0] == '\n') {
      ++p;
      continue;
    }
    // Digits are read in pairs and p[1] is not checked, so a separator or the end may stand only
    // between pairs.
    out.push_back(uint8_t(nibble(p[0]) * 16 + nibble(p[1])));
    p += 2;
  }
  return out;
}

std::vector<uint8_t> Counting(uint8_t from, size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = uint8_t(from + i);
  return v;
}

const char kSunscreen[] =
    "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, "
    "sunscreen would be it.";

TEST(Aead, SealVectorAndTamperedInputsFail) {
  const auto key = Counting(0x80, 32);
  const auto nonce = Hex("070000004041424344454647");
  const auto aad = Hex("50515253c0c1c2c3c4c5c6c7");
  // 114 bytes without the terminator. The cipher text has the same length because the tag is kept
  // apart.
  const size_t n = std::strlen(kSunscreen);
  std::vector<uint8_t> cipher(n);
  uint8_t tag[16];
  ASSERT_TRUE(AeadSeal(key.data(), nonce.data(), aad.data(), aad.size(), reinterpret_cast<const uint8_t*>(kSunscreen),
                       n, cipher.data(), tag));
  EXPECT_EQ(cipher, Hex("d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d6"
                        "3dbea45e8ca9671282fafb69da92728b1a71de0a9e060b2905d6a5b67ecd3b36"
                        "92ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc"
                        "3ff4def08e4b7a9de576d26586cec64b6116"));
  EXPECT_EQ(std::vector<uint8_t>(tag, tag + 16), Hex("1ae10b594f09e26a7e902ecbd0600691"));

  std::vector<uint8_t> plain(n);
  ASSERT_TRUE(AeadOpen(key.data(), nonce.data(), aad.data(), aad.size(), cipher.data(), n, tag, plain.data()));
  EXPECT_EQ(std::string(plain.begin(), plain.end()), kSunscreen);

  auto badCipher = cipher;
  badCipher[40] ^= 1;
  auto badAad = aad;
  badAad[0] ^= 0x80;
  uint8_t badTag[16];
  std::memcpy(badTag, tag, 16);
  badTag[15] ^= 1;
  EXPECT_FALSE(AeadOpen(key.data(), nonce.data(), aad.data(), aad.size(), badCipher.data(), n, tag, plain.data()));
  // The buffer still held the text from the successful open, so the zeros can only come from the
  // refused call.
  EXPECT_EQ(plain, std::vector<uint8_t>(n, 0)) << "a refused open leaves no plain text behind";
  EXPECT_FALSE(AeadOpen(key.data(), nonce.data(), badAad.data(), badAad.size(), cipher.data(), n, tag, plain.data()));
  EXPECT_FALSE(AeadOpen(key.data(), nonce.data(), aad.data(), aad.size(), cipher.data(), n, badTag, plain.data()));
}

// Byte 0 holds the length and the text follows, so pw becomes 02 70 77 and then zeros. The text
// may have at most 255 characters, all that the length byte and the 256-byte buffer can take.
std::vector<unsigned char> PString(const std::string& text) {
  std::vector<unsigned char> p(256, 0);
  p[0] = uint8_t(text.size());
  std::memcpy(p.data() + 1, text.data(), text.size());
  return p;
}

std::string FromPString(const unsigned char* p) { return std::string(reinterpret_cast<const char*>(p + 1), p[0]); }

class SecretField : public ::testing::Test {
 protected:
  lmstest::StandInRoot root_{false};
};

TEST_F(SecretField, SealsWithAPrivateKeyAndOpensAgain) {
  const std::string secret = "correct horse battery staple";
  uint8_t field[kSecretFieldSize];
  ASSERT_EQ(SecretSealField(FCC("http"), PString(secret).data(), field), kErrNone);
  EXPECT_TRUE(SecretFieldIsSealed(field));
  // std::search returns the end of the range when nothing matches, so this says the text is
  // nowhere in the field.
  EXPECT_EQ(std::search(field, field + sizeof field, secret.begin(), secret.end()), field + sizeof field);

  const fs::path key = SecretKeyPath();
  ASSERT_EQ(key.parent_path().parent_path(), fs::path(root_.path()));
  EXPECT_EQ(fs::file_size(key), kSecretKeySize);
  EXPECT_EQ(fs::status(key).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(key.parent_path()).permissions() & (fs::perms::group_all | fs::perms::others_all),
            fs::perms::none);

  unsigned char out[kSecretFieldSize];
  ASSERT_EQ(SecretOpenField(FCC("http"), field, out), kErrNone);
  EXPECT_EQ(FromPString(out), secret);

  // Two seals of one text differ (a fresh nonce each time).
  uint8_t again[kSecretFieldSize];
  ASSERT_EQ(SecretSealField(FCC("http"), PString(secret).data(), again), kErrNone);
  EXPECT_NE(std::memcmp(field, again, sizeof field), 0);

  // Another context, a changed byte, or another user's key: refused, empty.
  struct Case {
    const char* what;
    FourCC context;
    size_t flip;  // byte to change, or 0 for none
  };
  // The field starts with 4 header bytes and a 12-byte nonce, as the stored one in the next test
  // shows (10 11 ... 1b from byte 4), so byte 5 lies in the nonce. Byte 255 is the last of the
  // field, in the tag.
  for (const Case& c : {Case{"other protocol", FCC("rtsp"), 0}, Case{"nonce", FCC("http"), 5},
                        Case{"cipher text", FCC("http"), 100}, Case{"tag", FCC("http"), 255}}) {
    SCOPED_TRACE(c.what);
    uint8_t copy[kSecretFieldSize];
    std::memcpy(copy, field, sizeof copy);
    if (c.flip != 0) copy[c.flip] ^= 0x20;
    // The filler makes sure that the 0 in out[0] is written by the refused call and not left from
    // before.
    std::memset(out, 'x', sizeof out);
    EXPECT_EQ(SecretOpenField(c.context, copy, out), kErrStreamBadData);
    EXPECT_EQ(out[0], 0);
  }
  fs::remove(key);
  EXPECT_EQ(SecretOpenField(FCC("http"), field, out), kErrStreamBadData) << "a new key cannot open old fields";
}

// Guards the stored format: a change to the header, the key's place or the binding to the protocol
// would make fields already saved unreadable.
TEST_F(SecretField, AFieldSealedByAnEarlierVersionStillOpens) {
  // Sealed for 'sock' under the key a0 a1 ... bf with the nonce 10 11 ...
  // 1b, holding "s3cret proxy pw".
  const auto stored = Hex(
      "ff006b01101112131415161718191a1b98718b12c0391d951f8b3d846b4041ba"
      "9c3d206dbb5cf67d0281cde73a6353eeb4b606d7eecac26ab63dd11f3cff889c"
      "260ec95680a9c9ea8b1207f96aa5fab773111610825a2d07b7fbe3f34567d53f"
      "95650a6b7bbca2700221edc34d9bf52cc91e80245ccdfc2b4cf899c019a95252"
      "cdc92f4d38289b718861e2bc82e729022d5938fb48d09ed4c6f03eda901a73cb"
      "353b2821bf6b74538cb53c0e74a1c6a02cd2dfed694e42938a7b8b18b1481235"
      "11bdb1d521016c82cd81077440a78ed47f451381e85ee4d78ad9d6a53a89e186"
      "6f35fbdbb4d4c8f3ee1164da4525487c85a3b6d84a3532737d9d508202cd330f");
  ASSERT_EQ(stored.size(), kSecretFieldSize);
  const auto key = Counting(0xA0, kSecretKeySize);
  const fs::path keyPath = SecretKeyPath();
  fs::create_directories(keyPath.parent_path());
  fs::permissions(keyPath.parent_path(), fs::perms::owner_all, fs::perm_options::replace);
  std::ofstream(keyPath, std::ios::binary).write(reinterpret_cast<const char*>(key.data()), std::streamsize(key.size()));
  // The key must be private before the first open, because loose permissions are refused and a
  // file made by the stream gets its own from the umask.
  fs::permissions(keyPath, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
  unsigned char out[kSecretFieldSize];
  ASSERT_EQ(SecretOpenField(FCC("sock"), stored.data(), out), kErrNone);
  EXPECT_EQ(FromPString(out), "s3cret proxy pw");
  EXPECT_EQ(SecretOpenField(FCC("http"), stored.data(), out), kErrStreamBadData) << "bound to its protocol";
}

TEST_F(SecretField, LengthLimitAndPlainFields) {
  uint8_t field[kSecretFieldSize];
  std::memset(field, 0xAB, sizeof field);
  EXPECT_EQ(SecretSealField(FCC("http"), PString(std::string(kSecretMaxTextLength + 1, 'p')).data(), field),
            kErrParam);
  EXPECT_EQ(field[0], 0xAB) << "a refused seal leaves the field alone";
  const std::string longest(kSecretMaxTextLength, 'q');
  ASSERT_EQ(SecretSealField(FCC("sock"), PString(longest).data(), field), kErrNone);
  unsigned char out[kSecretFieldSize];
  ASSERT_EQ(SecretOpenField(FCC("sock"), field, out), kErrNone);
  EXPECT_EQ(FromPString(out), longest);
  // A null text is sealed as an empty one.
  ASSERT_EQ(SecretSealField(FCC("sock"), nullptr, field), kErrNone);
  ASSERT_EQ(SecretOpenField(FCC("sock"), field, out), kErrNone);
  EXPECT_EQ(out[0], 0);

  // Plain length-prefixed fields, the longest one included, read as they are.
  for (const std::string& plain : {std::string("legacy"), std::string(255, '\xff'), std::string()}) {
    const auto p = PString(plain);
    ASSERT_FALSE(SecretFieldIsSealed(p.data()));
    ASSERT_EQ(SecretOpenField(FCC("http"), p.data(), out), kErrNone);
    EXPECT_EQ(FromPString(out), plain);
  }
}

TEST_F(SecretField, UnsafeKeyFilesAreRefusedAndKept) {
  const fs::path key = SecretKeyPath();
  fs::create_directories(key.parent_path());
  fs::permissions(key.parent_path(), fs::perms::owner_all);
  struct Case {
    const char* what;
    size_t size;
    fs::perms perms;
  };
  // The first two have the right size and the third the right permissions, so the two rules are
  // tested apart.
  for (const Case& c : {Case{"readable by others", 32, fs::perms::owner_read | fs::perms::others_read},
                        Case{"writable by the group", 32, fs::perms::owner_all | fs::perms::group_write},
                        Case{"short", 16, fs::perms::owner_read | fs::perms::owner_write}}) {
    SCOPED_TRACE(c.what);
    // The file from the first turn gives its owner no write permission, so it is removed rather
    // than opened again for writing.
    fs::remove(key);
    { std::ofstream(key, std::ios::binary) << std::string(c.size, 'K'); }
    fs::permissions(key, c.perms, fs::perm_options::replace);
    uint8_t field[kSecretFieldSize];
    EXPECT_EQ(SecretSealField(FCC("http"), PString("pw").data(), field), kErrSecretKeyUnsafe);
    EXPECT_EQ(fs::file_size(key), c.size) << "the file is not replaced";
  }
  fs::remove(key);
  fs::create_symlink("/dev/null", key);
  std::array<uint8_t, kSecretKeySize> bytes{};
  EXPECT_EQ(SecretLoadOrCreateKey(&bytes), kErrSecretKeyUnsafe);
  // is_symlink looks at the link itself, so this shows that it was not replaced by a new key file.
  EXPECT_TRUE(fs::is_symlink(key));
}

}  // namespace
