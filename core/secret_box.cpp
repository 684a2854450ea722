/*
 * Seals short length-prefixed texts into fixed 256-byte fields with ChaCha20-Poly1305, and opens
 * them again. SecretSealField and SecretOpenField each fetch the key through
 * SecretLoadOrCreateKey, which checks the folder, reads the key file and creates it when missing.
 * A sealed field holds a 4-byte mark, a 12-byte nonce, 224 cipher bytes and a 16-byte tag; a field
 * without the mark is read as plain text. Key and plaintext buffers are wiped once they are no
 * longer needed.
 */
#include "core/secret_box.h"

#include <sodium.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "platform/win32/win32.h"

namespace fs = std::filesystem;

namespace {

// Clears memory that held key material in a way the optimiser keeps.
void Wipe(void* p, size_t n) { sodium_memzero(p, n); }

// The library is made ready once per process (it may be called from any
// thread, and again).
bool SodiumReady() {
  // sodium_init gives 0 the first time, 1 when already done and -1 on failure. The static keeps
  // the first outcome, so a failure is not retried.
  static const bool ready = sodium_init() >= 0;
  return ready;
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
  if (!SodiumReady()) return false;
  randombytes_buf(out, n);
  return true;
}

// The owner-only folder that holds the key (made when missing).
LMSErr PrepareFolder(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  // This call overwrites ec, so a failed creation shows up here as a missing or wrong entry. The
  // link itself is examined, so a symbolic link to a folder is refused.
  const fs::file_status st = fs::symlink_status(folder, ec);
  if (ec || st.type() != fs::file_type::directory) return kErrSecretIO;
  // A folder with mode 0755, for example, is narrowed to 0700.
  if ((st.permissions() & kOthersBits) != fs::perms::none) {
    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace, ec);
    if (ec) return kErrSecretKeyUnsafe;
  }
  return kErrNone;
}

LMSErr ReadKeyFile(const fs::path& path, std::array<uint8_t, kSecretKeySize>* outKey) {
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(path, ec);
  // A missing file must be told apart from other failures, because kErrFileNotFound is the one
  // answer that makes SecretLoadOrCreateKey write a new key. A file of the wrong type, size or
  // permissions is refused and left in place.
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
  // The temporary file sits in the key's own folder because a hard link cannot cross file systems.
  const fs::path temp = path.parent_path() / name;
  std::FILE* f = std::fopen(temp.c_str(), "wbx");  // exclusive creation
  if (f == nullptr) {
    Wipe(key.data(), key.size());
    return kErrSecretIO;
  }
  std::error_code ec;
  // Permissions are narrowed while the file is still empty, before key bytes are written.
  fs::permissions(temp, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace, ec);
  bool ok = !ec && std::fwrite(key.data(), 1, key.size(), f) == key.size();
  // The flush and the close stand before "&& ok" so that they run even after a failed write.
  ok = (std::fflush(f) == 0) && ok;
  ok = (std::fclose(f) == 0) && ok;
  Wipe(key.data(), key.size());
  if (ok) {
    fs::create_hard_link(temp, path, ec);
    // Finding the file already there counts as success: another process published its key first,
    // and that one is used.
    ok = !ec || ec == std::errc::file_exists;
  }
  // Removes just the temporary name; a published key stays reachable through its own.
  fs::remove(temp, ec);
  return ok ? LMSErr(kErrNone) : kErrSecretIO;
}

}  // namespace

// Ties the array sizes in the signatures below to what the library reads and writes.
static_assert(crypto_aead_chacha20poly1305_ietf_KEYBYTES == kSecretKeySize);
static_assert(crypto_aead_chacha20poly1305_ietf_NPUBBYTES == 12);
static_assert(crypto_aead_chacha20poly1305_ietf_ABYTES == 16);

bool AeadSeal(const uint8_t key[32], const uint8_t nonce[12], const uint8_t* aad, size_t aadLength,
              const uint8_t* plain, size_t n, uint8_t* cipher, uint8_t tag[16]) {
  if (!SodiumReady()) return false;
  unsigned long long tagLength = 0;
  return crypto_aead_chacha20poly1305_ietf_encrypt_detached(cipher, tag, &tagLength, plain, n, aad, aadLength,
                                                            nullptr, nonce, key) == 0;
}

bool AeadOpen(const uint8_t key[32], const uint8_t nonce[12], const uint8_t* aad, size_t aadLength,
              const uint8_t* cipher, size_t n, const uint8_t tag[16], uint8_t* plain) {
  if (SodiumReady() && crypto_aead_chacha20poly1305_ietf_decrypt_detached(plain, nullptr, cipher, n, tag, aad,
                                                                          aadLength, nonce, key) == 0)
    return true;
  // Callers get zeros instead of unverified bytes when the tag does not match.
  std::memset(plain, 0, n);
  return false;
}

std::string SecretKeyPath() { return std::string(LMSWin_GetRoot()) + "/prefs/secret.key"; }

LMSErr SecretLoadOrCreateKey(std::array<uint8_t, kSecretKeySize>* outKey) {
  if (outKey == nullptr) return kErrParam;
  const fs::path path = SecretKeyPath();
  if (LMSErr err = PrepareFolder(path.parent_path()); err != kErrNone) return err;
  LMSErr err = ReadKeyFile(path, outKey);
  if (err == kErrFileNotFound) {
    err = CreateKeyFile(path);
    // Reads the file back instead of using the key just generated, since another process's key may
    // have won.
    if (err == kErrNone) err = ReadKeyFile(path, outKey);
  }
  if (err != kErrNone) Wipe(outKey->data(), outKey->size());
  return err;
}

// The mark starts with 0xFF, which as a length byte would mean 255. A text within the limit of 223
// cannot start that way, so the two forms stay apart.
bool SecretFieldIsSealed(const uint8_t field[kSecretFieldSize]) {
  return field != nullptr && std::memcmp(field, kSealTag, sizeof kSealTag) == 0;
}

namespace {

// Binds a field to its context: one sealed under a different context fails to open. Shifts fix the
// byte order, so 0x61626364 gives 61 62 63 64 on any host.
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
  // The result is built here and copied to field at the very end, so a failure leaves field
  // untouched, and text and field may be the same buffer.
  uint8_t sealed[kSecretFieldSize] = {};
  std::memcpy(sealed, kSealTag, sizeof kSealTag);
  if (!FillRandom(sealed + kNonceOffset, 12)) {
    Wipe(key.data(), key.size());
    return kErrSecretIO;
  }
  // The whole zero-padded block is encrypted, so the field does not reveal the text's length. A
  // 5-byte text gives the length byte, 5 bytes and 218 zeros.
  uint8_t plain[kCipherSize] = {};
  plain[0] = uint8_t(length);
  if (length > 0) std::memcpy(plain + 1, text + 1, length);
  uint8_t aad[8];
  MakeAad(context, aad);
  const bool sealedOk = AeadSeal(key.data(), sealed + kNonceOffset, aad, sizeof aad, plain, kCipherSize,
                                 sealed + kCipherOffset, sealed + kTagOffset);
  Wipe(plain, sizeof plain);
  Wipe(key.data(), key.size());
  if (!sealedOk) return kErrSecretIO;
  std::memcpy(field, sealed, kSecretFieldSize);
  return kErrNone;
}

LMSErr SecretOpenField(FourCC context, const uint8_t field[kSecretFieldSize], unsigned char out[kSecretFieldSize]) {
  if (out == nullptr) return kErrParam;
  // Clearing first means each later failure leaves an empty text. It also means out must not
  // overlap field.
  std::memset(out, 0, kSecretFieldSize);
  if (field == nullptr) return kErrParam;
  if (!SecretFieldIsSealed(field)) {
    // A length byte of 255 copies 256 bytes, exactly the field size.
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
  // The length is checked even after the tag matched, because the copy below must stay within the
  // 224 bytes of plain.
  if (!ok || plain[0] > kSecretMaxTextLength) {
    Wipe(plain, sizeof plain);
    return kErrStreamBadData;
  }
  std::memcpy(out, plain, size_t(plain[0]) + 1);
  Wipe(plain, sizeof plain);
  return kErrNone;
}

