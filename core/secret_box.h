// Protection of small stored secrets (proxy and server passwords kept in
// the shared preferences).
//
// A secret is sealed with ChaCha20-Poly1305 (the AEAD construction of RFC
// 8439, as libsodium provides it) under a random 32-byte key that belongs
// to the user: the file
// "prefs/secret.key" under the stand-in root, made once with exclusive
// creation, owner read and write only, inside the owner-only preferences
// folder. A key file that is not a plain file of exactly 32 bytes, or that
// other users may read or write, is refused and never replaced.
//
// A sealed field keeps the 256 bytes of a length-prefixed string field:
//
//   byte 0      0xFF   \  the seal tag; a plain field would need a
//   byte 1      0x00    > 255-character text starting with a NUL here,
//   byte 2      'k'    /  which no text entry produces
//   byte 3      1      format version
//   bytes 4-15  nonce (random for every seal)
//   bytes 16-239  ciphertext of 224 bytes: the length byte and the text,
//               padded with zeros (so the stored field does not show the
//               text's length)
//   bytes 240-255 authentication tag over the ciphertext, with the seal
//               header and the caller's context word (the protocol) as
//               associated data
//
// A text of up to 223 characters can be sealed. A field without the tag
// is a plain length-prefixed string and is read as it is.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/host/host_types.h"

constexpr size_t kSecretFieldSize = 256;
constexpr size_t kSecretMaxTextLength = 223;
constexpr size_t kSecretKeySize = 32;

// Errors of the key file: it could not be read or written (-36), or it is
// not a private 32-byte file (-54). A sealed field that does not
// authenticate under the user's key: -5402.
constexpr LMSErr kErrSecretIO = -36;
constexpr LMSErr kErrSecretKeyUnsafe = -54;

// ---- the construction ------------------------------------------------------
// ChaCha20-Poly1305 (RFC 8439) from libsodium. Authenticated encryption:
// cipher receives n bytes, tag 16; false when the library cannot run.
bool AeadSeal(const uint8_t key[32], const uint8_t nonce[12], const uint8_t* aad, size_t aadLength,
              const uint8_t* plain, size_t n, uint8_t* cipher, uint8_t tag[16]);
// The reverse; false (plain cleared) when the tag does not match.
bool AeadOpen(const uint8_t key[32], const uint8_t nonce[12], const uint8_t* aad, size_t aadLength,
              const uint8_t* cipher, size_t n, const uint8_t tag[16], uint8_t* plain);


// ---- the user's key --------------------------------------------------------
// The POSIX path of the key file under the current stand-in root.
std::string SecretKeyPath();
// Reads the user's key, making it first when there is none.
LMSErr SecretLoadOrCreateKey(std::array<uint8_t, kSecretKeySize>* outKey);

// ---- fields ----------------------------------------------------------------
// True when the field carries the seal tag.
bool SecretFieldIsSealed(const uint8_t field[kSecretFieldSize]);
// Seals a length-prefixed text (null: empty) into the field. -50 (field
// untouched) for a text longer than kSecretMaxTextLength; key errors as
// above.
LMSErr SecretSealField(FourCC context, const unsigned char* text, uint8_t field[kSecretFieldSize]);
// The text of a field as a length-prefixed string (256 bytes): a sealed
// field is opened, a plain one copied. On an error the output is empty.
LMSErr SecretOpenField(FourCC context, const uint8_t field[kSecretFieldSize], unsigned char out[kSecretFieldSize]);
