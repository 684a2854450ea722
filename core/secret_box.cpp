#include "core/secret_box.h"

#include <bit>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <system_error>
#include <vector>

#include "platform/win32/win32.h"

namespace fs = std::filesystem;

namespace {

uint32_t Load32(const uint8_t* p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
void Store32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
  p[3] = uint8_t(v >> 24);
}
void Store64(uint8_t* p, uint64_t v) {
  Store32(p, uint32_t(v));
  Store32(p + 4, uint32_t(v >> 32));
}

// Clears memory that held key material in a way the optimiser keeps.
void Wipe(void* p, size_t n) {
  volatile uint8_t* b = static_cast<volatile uint8_t*>(p);
  while (n-- > 0) *b++ = 0;
}

void QuarterRound(uint32_t* x, int a, int b, int c, int d) {
  x[a] += x[b];
  x[d] = std::rotl(x[d] ^ x[a], 16);
  x[c] += x[d];
  x[b] = std::rotl(x[b] ^ x[c], 12);
  x[a] += x[b];
  x[d] = std::rotl(x[d] ^ x[a], 8);
  x[c] += x[d];
  x[b] = std::rotl(x[b] ^ x[c], 7);
}

// Poly1305 over 26-bit limbs (all products fit 64 bits).
class Poly1305 {
 public:
  explicit Poly1305(const uint8_t key[32]) {
    r_[0] = Load32(key + 0) & 0x3ffffff;
    r_[1] = (Load32(key + 3) >> 2) & 0x3ffff03;
    r_[2] = (Load32(key + 6) >> 4) & 0x3ffc0ff;
    r_[3] = (Load32(key + 9) >> 6) & 0x3f03fff;
    r_[4] = (Load32(key + 12) >> 8) & 0x00fffff;
    for (int i = 0; i < 4; ++i) pad_[i] = Load32(key + 16 + 4 * i);
  }
  ~Poly1305() {
    Wipe(r_, sizeof r_);
    Wipe(h_, sizeof h_);
    Wipe(pad_, sizeof pad_);
  }
  // The whole message in one call: a final piece shorter than 16 bytes
  // is padded as the construction says.
  void Update(const uint8_t* m, size_t n) {
    while (n >= 16) {
      Block(m, 1u << 24);
      m += 16;
      n -= 16;
    }
    if (n > 0) {
      uint8_t last[16] = {};
      std::memcpy(last, m, n);
      last[n] = 1;
      Block(last, 0);
    }
  }
  void Finish(uint8_t tag[16]) {
    constexpr uint32_t kMask = 0x3ffffff;
    uint32_t h0 = h_[0], h1 = h_[1], h2 = h_[2], h3 = h_[3], h4 = h_[4];
    uint32_t c = h1 >> 26;
    h1 &= kMask;
    h2 += c; c = h2 >> 26; h2 &= kMask;
    h3 += c; c = h3 >> 26; h3 &= kMask;
    h4 += c; c = h4 >> 26; h4 &= kMask;
    h0 += c * 5; c = h0 >> 26; h0 &= kMask;
    h1 += c;
    // h - p, chosen without branching when it is not negative.
    uint32_t g0 = h0 + 5; c = g0 >> 26; g0 &= kMask;
    uint32_t g1 = h1 + c; c = g1 >> 26; g1 &= kMask;
    uint32_t g2 = h2 + c; c = g2 >> 26; g2 &= kMask;
    uint32_t g3 = h3 + c; c = g3 >> 26; g3 &= kMask;
    uint32_t g4 = h4 + c - (1u << 26);
    uint32_t select = (g4 >> 31) - 1;  // all ones when h >= p
    g0 &= select; g1 &= select; g2 &= select; g3 &= select; g4 &= select;
    select = ~select;
    h0 = (h0 & select) | g0;
    h1 = (h1 & select) | g1;
    h2 = (h2 & select) | g2;
    h3 = (h3 & select) | g3;
    h4 = (h4 & select) | g4;
    const uint32_t w0 = h0 | (h1 << 26);
    const uint32_t w1 = (h1 >> 6) | (h2 << 20);
    const uint32_t w2 = (h2 >> 12) | (h3 << 14);
    const uint32_t w3 = (h3 >> 18) | (h4 << 8);
    uint64_t f = uint64_t(w0) + pad_[0];
    Store32(tag + 0, uint32_t(f));
    f = uint64_t(w1) + pad_[1] + (f >> 32);
    Store32(tag + 4, uint32_t(f));
    f = uint64_t(w2) + pad_[2] + (f >> 32);
    Store32(tag + 8, uint32_t(f));
    f = uint64_t(w3) + pad_[3] + (f >> 32);
    Store32(tag + 12, uint32_t(f));
  }

 private:
  void Block(const uint8_t* m, uint32_t hibit) {
    constexpr uint32_t kMask = 0x3ffffff;
    const uint64_t r0 = r_[0], r1 = r_[1], r2 = r_[2], r3 = r_[3], r4 = r_[4];
    const uint64_t s1 = r1 * 5, s2 = r2 * 5, s3 = r3 * 5, s4 = r4 * 5;
    uint64_t h0 = h_[0] + (Load32(m + 0) & kMask);
    uint64_t h1 = h_[1] + ((Load32(m + 3) >> 2) & kMask);
    uint64_t h2 = h_[2] + ((Load32(m + 6) >> 4) & kMask);
    uint64_t h3 = h_[3] + ((Load32(m + 9) >> 6) & kMask);
    uint64_t h4 = h_[4] + ((Load32(m + 12) >> 8) | hibit);
    uint64_t d0 = h0 * r0 + h1 * s4 + h2 * s3 + h3 * s2 + h4 * s1;
    uint64_t d1 = h0 * r1 + h1 * r0 + h2 * s4 + h3 * s3 + h4 * s2;
    uint64_t d2 = h0 * r2 + h1 * r1 + h2 * r0 + h3 * s4 + h4 * s3;
    uint64_t d3 = h0 * r3 + h1 * r2 + h2 * r1 + h3 * r0 + h4 * s4;
    uint64_t d4 = h0 * r4 + h1 * r3 + h2 * r2 + h3 * r1 + h4 * r0;
    uint64_t c = d0 >> 26;
    h_[0] = uint32_t(d0) & kMask;
    d1 += c; c = d1 >> 26; h_[1] = uint32_t(d1) & kMask;
    d2 += c; c = d2 >> 26; h_[2] = uint32_t(d2) & kMask;
    d3 += c; c = d3 >> 26; h_[3] = uint32_t(d3) & kMask;
    d4 += c; c = d4 >> 26; h_[4] = uint32_t(d4) & kMask;
    h_[0] += uint32_t(c) * 5;
    c = h_[0] >> 26;
    h_[0] &= kMask;
    h_[1] += uint32_t(c);
  }

  uint32_t r_[5];
  uint32_t h_[5] = {};
  uint32_t pad_[4];
};

void AeadTag(const uint8_t key[32], const uint8_t nonce[12], const uint8_t* aad, size_t aadLength,
             const uint8_t* cipher, size_t n, uint8_t tag[16]) {
  uint8_t block[64];
  ChaCha20Block(key, 0, nonce, block);
  // aad, zeros to a 16-byte boundary, cipher text, zeros, both lengths.
  std::vector<uint8_t> data((aadLength + 15) / 16 * 16 + (n + 15) / 16 * 16 + 16, 0);
  if (aadLength > 0) std::memcpy(data.data(), aad, aadLength);
  const size_t cipherAt = (aadLength + 15) / 16 * 16;
  if (n > 0) std::memcpy(data.data() + cipherAt, cipher, n);
  Store64(data.data() + data.size() - 16, aadLength);
  Store64(data.data() + data.size() - 8, n);
  Poly1305 mac(block);
  Wipe(block, sizeof block);
  mac.Update(data.data(), data.size());
  mac.Finish(tag);
}

// ---- the key file -----------------------------------------------------------

constexpr uint8_t kSealTag[4] = {0xFF, 0x00, 'k', 1};
constexpr size_t kNonceOffset = 4;
constexpr size_t kCipherOffset = 16;
constexpr size_t kCipherSize = 224;
constexpr size_t kTagOffset = kCipherOffset + kCipherSize;  // 240
static_assert(kTagOffset + 16 == kSecretFieldSize);
static_assert(kSecretMaxTextLength + 1 == kCipherSize);

constexpr fs::perms kOthersBits = fs::perms::group_all | fs::perms::others_all;

bool FillRandom(uint8_t* out, size_t n) {
  std::ifstream in("/dev/urandom", std::ios::binary);
  if (in && in.read(reinterpret_cast<char*>(out), std::streamsize(n)) && size_t(in.gcount()) == n) return true;
  try {
    std::random_device device;
    for (size_t i = 0; i < n; i += 4) {
      const uint32_t w = device();
      for (size_t k = 0; k < 4 && i + k < n; ++k) out[i + k] = uint8_t(w >> (8 * k));
    }
    return true;
  } catch (...) {
    return false;
  }
}

// The owner-only folder that holds the key (made when missing).
LMSErr PrepareFolder(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  const fs::file_status st = fs::symlink_status(folder, ec);
  if (ec || st.type() != fs::file_type::directory) return kErrSecretIO;
  if ((st.permissions() & kOthersBits) != fs::perms::none) {
    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace, ec);
    if (ec) return kErrSecretKeyUnsafe;
  }
  return kErrNone;
}

LMSErr ReadKeyFile(const fs::path& path, std::array<uint8_t, kSecretKeySize>* outKey) {
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(path, ec);
  if (ec) return st.type() == fs::file_type::not_found ? LMSErr(kErrFileNotFound) : kErrSecretIO;
  if (st.type() != fs::file_type::regular) return kErrSecretKeyUnsafe;
  if ((st.permissions() & kOthersBits) != fs::perms::none) return kErrSecretKeyUnsafe;
  if (fs::file_size(path, ec) != kSecretKeySize || ec) return kErrSecretKeyUnsafe;
  std::ifstream in(path, std::ios::binary);
  if (!in) return kErrSecretIO;
  in.read(reinterpret_cast<char*>(outKey->data()), std::streamsize(kSecretKeySize));
  if (size_t(in.gcount()) != kSecretKeySize) return kErrSecretIO;
  return kErrNone;
}

// Writes a new key to a private temporary file and publishes it with a
// hard link, which fails when another process published one first; the
// key file is therefore never seen half written and never replaced.
LMSErr CreateKeyFile(const fs::path& path) {
  std::array<uint8_t, kSecretKeySize> key{};
  uint8_t suffix[8];
  if (!FillRandom(key.data(), key.size()) || !FillRandom(suffix, sizeof suffix)) return kErrSecretIO;
  char name[40];
  std::snprintf(name, sizeof name, ".secret.%02x%02x%02x%02x%02x%02x%02x%02x", suffix[0], suffix[1], suffix[2],
                suffix[3], suffix[4], suffix[5], suffix[6], suffix[7]);
  const fs::path temp = path.parent_path() / name;
  std::FILE* f = std::fopen(temp.c_str(), "wbx");  // exclusive creation
  if (f == nullptr) {
    Wipe(key.data(), key.size());
    return kErrSecretIO;
  }
  std::error_code ec;
  fs::permissions(temp, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace, ec);
  bool ok = !ec && std::fwrite(key.data(), 1, key.size(), f) == key.size();
  ok = (std::fflush(f) == 0) && ok;
  ok = (std::fclose(f) == 0) && ok;
  Wipe(key.data(), key.size());
  if (ok) {
    fs::create_hard_link(temp, path, ec);
    ok = !ec || ec == std::errc::file_exists;
  }
  fs::remove(temp, ec);
  return ok ? LMSErr(kErrNone) : kErrSecretIO;
}

}  // namespace

void ChaCha20Block(const uint8_t key[32], uint32_t counter, const uint8_t nonce[12], uint8_t out[64]) {
  uint32_t s[16] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
  for (int i = 0; i < 8; ++i) s[4 + i] = Load32(key + 4 * i);
  s[12] = counter;
  for (int i = 0; i < 3; ++i) s[13 + i] = Load32(nonce + 4 * i);
  uint32_t x[16];
  std::memcpy(x, s, sizeof x);
  for (int round = 0; round < 10; ++round) {
    QuarterRound(x, 0, 4, 8, 12);
    QuarterRound(x, 1, 5, 9, 13);
    QuarterRound(x, 2, 6, 10, 14);
    QuarterRound(x, 3, 7, 11, 15);
    QuarterRound(x, 0, 5, 10, 15);
    QuarterRound(x, 1, 6, 11, 12);
    QuarterRound(x, 2, 7, 8, 13);
    QuarterRound(x, 3, 4, 9, 14);
  }
  for (int i = 0; i < 16; ++i) Store32(out + 4 * i, x[i] + s[i]);
  Wipe(x, sizeof x);
  Wipe(s, sizeof s);
}

void ChaCha20Xor(const uint8_t key[32], uint32_t counter, const uint8_t nonce[12], const uint8_t* in,
                 uint8_t* out, size_t n) {
  uint8_t block[64];
  for (size_t done = 0; done < n; done += 64, ++counter) {
    ChaCha20Block(key, counter, nonce, block);
    const size_t take = n - done < 64 ? n - done : 64;
    for (size_t i = 0; i < take; ++i) out[done + i] = uint8_t(in[done + i] ^ block[i]);
  }
  Wipe(block, sizeof block);
}

void Poly1305Mac(const uint8_t key[32], const uint8_t* message, size_t n, uint8_t tag[16]) {
  Poly1305 mac(key);
  mac.Update(message, n);
  mac.Finish(tag);
}

void AeadSeal(const uint8_t key[32], const uint8_t nonce[12], const uint8_t* aad, size_t aadLength,
              const uint8_t* plain, size_t n, uint8_t* cipher, uint8_t tag[16]) {
  ChaCha20Xor(key, 1, nonce, plain, cipher, n);
  AeadTag(key, nonce, aad, aadLength, cipher, n, tag);
}

bool AeadOpen(const uint8_t key[32], const uint8_t nonce[12], const uint8_t* aad, size_t aadLength,
              const uint8_t* cipher, size_t n, const uint8_t tag[16], uint8_t* plain) {
  uint8_t expected[16];
  AeadTag(key, nonce, aad, aadLength, cipher, n, expected);
  uint8_t diff = 0;
  for (int i = 0; i < 16; ++i) diff = uint8_t(diff | (expected[i] ^ tag[i]));
  if (diff != 0) {
    std::memset(plain, 0, n);
    return false;
  }
  ChaCha20Xor(key, 1, nonce, cipher, plain, n);
  return true;
}

std::string SecretKeyPath() { return std::string(LMSWin_GetRoot()) + "/prefs/secret.key"; }

LMSErr SecretLoadOrCreateKey(std::array<uint8_t, kSecretKeySize>* outKey) {
  if (outKey == nullptr) return kErrParam;
  const fs::path path = SecretKeyPath();
  if (LMSErr err = PrepareFolder(path.parent_path()); err != kErrNone) return err;
  LMSErr err = ReadKeyFile(path, outKey);
  if (err == kErrFileNotFound) {
    err = CreateKeyFile(path);
    if (err == kErrNone) err = ReadKeyFile(path, outKey);
  }
  if (err != kErrNone) Wipe(outKey->data(), outKey->size());
  return err;
}

bool SecretFieldIsSealed(const uint8_t field[kSecretFieldSize]) {
  return field != nullptr && std::memcmp(field, kSealTag, sizeof kSealTag) == 0;
}

namespace {

void MakeAad(FourCC context, uint8_t aad[8]) {
  std::memcpy(aad, kSealTag, 4);
  aad[4] = uint8_t(context >> 24);
  aad[5] = uint8_t(context >> 16);
  aad[6] = uint8_t(context >> 8);
  aad[7] = uint8_t(context);
}

}  // namespace

LMSErr SecretSealField(FourCC context, const unsigned char* text, uint8_t field[kSecretFieldSize]) {
  if (field == nullptr) return kErrParam;
  const size_t length = text == nullptr ? 0 : text[0];
  if (length > kSecretMaxTextLength) return kErrParam;
  std::array<uint8_t, kSecretKeySize> key{};
  if (LMSErr err = SecretLoadOrCreateKey(&key); err != kErrNone) return err;
  uint8_t sealed[kSecretFieldSize] = {};
  std::memcpy(sealed, kSealTag, sizeof kSealTag);
  if (!FillRandom(sealed + kNonceOffset, 12)) {
    Wipe(key.data(), key.size());
    return kErrSecretIO;
  }
  uint8_t plain[kCipherSize] = {};
  plain[0] = uint8_t(length);
  if (length > 0) std::memcpy(plain + 1, text + 1, length);
  uint8_t aad[8];
  MakeAad(context, aad);
  AeadSeal(key.data(), sealed + kNonceOffset, aad, sizeof aad, plain, kCipherSize, sealed + kCipherOffset,
           sealed + kTagOffset);
  Wipe(plain, sizeof plain);
  Wipe(key.data(), key.size());
  std::memcpy(field, sealed, kSecretFieldSize);
  return kErrNone;
}

LMSErr SecretOpenField(FourCC context, const uint8_t field[kSecretFieldSize], unsigned char out[kSecretFieldSize]) {
  if (out == nullptr) return kErrParam;
  std::memset(out, 0, kSecretFieldSize);
  if (field == nullptr) return kErrParam;
  if (!SecretFieldIsSealed(field)) {
    std::memcpy(out, field, size_t(field[0]) + 1);  // a plain length-prefixed text
    return kErrNone;
  }
  std::array<uint8_t, kSecretKeySize> key{};
  if (LMSErr err = SecretLoadOrCreateKey(&key); err != kErrNone) return err;
  uint8_t aad[8];
  MakeAad(context, aad);
  uint8_t plain[kCipherSize];
  const bool ok = AeadOpen(key.data(), field + kNonceOffset, aad, sizeof aad, field + kCipherOffset, kCipherSize,
                           field + kTagOffset, plain);
  Wipe(key.data(), key.size());
  if (!ok || plain[0] > kSecretMaxTextLength) {
    Wipe(plain, sizeof plain);
    return kErrStreamBadData;
  }
  std::memcpy(out, plain, size_t(plain[0]) + 1);
  Wipe(plain, sizeof plain);
  return kErrNone;
}

