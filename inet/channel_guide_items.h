// Channel-guide items: the atom-container form of one subscribed,
// bookmarked or recently played movie, the routines that item sources and
// the channel guide use to build and read it, and the guide's
// cross-process lock.
//
// An item is a host atom container; its atoms are children of the item
// reference's parent atom (the root for a stand-alone item, a 'subs' atom
// in the old preference form). Index 1 is the first child of a type and
// atoms are made with an id the host picks. Numbers inside atom data are
// in this machine's byte order (the guide is kept per machine).
//
//   'sch2'  location: a 64-byte header (source kind at byte 0, location
//           kind 'url ' or 'alis' at byte 60), then the location data (the
//           URL text without terminator, or a host file alias). Older
//           items carry the same record as 'schl'.
//   'titl'  title text, 'catg' category text (both without terminator;
//           the category "Recent" marks the recent list)
//   'tlcf'  title configuration bytes of the source, kept as given
//   'pstn'  32-bit position
//   'dicn'  icon, 'PNGf' PNG picture: a 274-byte header (8 bytes at 0,
//           262 bytes at 8, the picture kind at 270), then the picture
//   'prog'  program entry; its 'avin' children hold a 24-byte header (8
//           bytes at 0, 8 bytes at 8, 32 bits at 16, the location kind at
//           20) and then location data
//
// New 'sch2', 'dicn'/'PNGf' and 'avin' atoms are made 66, 276 and 26
// bytes long (two bytes past their headers), as items written elsewhere
// have them. Stored items are outside input: every reader checks sizes,
// and an atom shorter than its header counts as absent.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/host/host_types.h"
#include "platform/win32/win32.h"

constexpr FourCC kCGLocationAtom = FCC("sch2");
constexpr FourCC kCGOldLocationAtom = FCC("schl");
constexpr FourCC kCGTitleAtom = FCC("titl");
constexpr FourCC kCGTitleConfigAtom = FCC("tlcf");
constexpr FourCC kCGCategoryAtom = FCC("catg");
constexpr FourCC kCGPositionAtom = FCC("pstn");
constexpr FourCC kCGIconAtom = FCC("dicn");
constexpr FourCC kCGPNGAtom = FCC("PNGf");
constexpr FourCC kCGProgramAtom = FCC("prog");
constexpr FourCC kCGProgramLocationAtom = FCC("avin");

// The old preference form: a 'kpcg' atom of the host's shared preference
// container with one 'subs' child per item and a version atom 'uver'.
constexpr FourCC kCGOldPrefsAtom = FCC("kpcg");
constexpr FourCC kCGItemAtom = FCC("subs");
constexpr FourCC kCGOldPrefsVersionAtom = FCC("uver");
constexpr int32_t kCGOldPrefsVersionSize = 8;

constexpr FourCC kCGLocationKindURL = FCC("url ");
constexpr FourCC kCGLocationKindAlias = FCC("alis");
constexpr FourCC kCGSourceKindBookmark = FCC("bkmk");
constexpr FourCC kCGPictureKindPicture = FCC("pich");

constexpr int32_t kCGLocationHeaderSize = 64;
constexpr int32_t kCGLocationNewSize = 66;
constexpr size_t kCGLocationSourceOffset = 0;
constexpr size_t kCGLocationKindOffset = 60;
constexpr int32_t kCGPictureHeaderSize = 274;
constexpr int32_t kCGPictureNewSize = 276;
constexpr int32_t kCGProgramLocationHeaderSize = 24;
constexpr int32_t kCGProgramLocationNewSize = 26;

// How much of a title and of a category the guide reads.
constexpr size_t kCGTitleLimit = 511;
constexpr size_t kCGCategoryLimit = 1024;

// Fields of CGSetLocationField.
enum : int16_t {
  kCGLocationFieldKind = 8,     // 4 bytes at 60
  kCGLocationFieldSource = 34,  // 4 bytes at 0
};
// Fields of CGSetPictureField.
enum : int16_t {
  kCGPictureFieldKind = 8,   // 4 bytes at 270
  kCGPictureFieldHead = 15,  // 8 bytes at 0
  kCGPictureFieldBody = 35,  // 262 bytes at 8
};
// Fields of CGSetProgramField (in the first 'avin').
enum : int16_t {
  kCGProgramFieldFirst = 5,   // 8 bytes at 0
  kCGProgramFieldSecond = 6,  // 8 bytes at 8
  kCGProgramFieldWord = 7,    // 4 bytes at 16
  kCGProgramFieldKind = 8,    // 4 bytes at 20
};

// The channel guide's lock, shared by every process.
constexpr char kCGGuideMutexName[] = "lmChannelGuideMutex1958";

// An item (or a program entry): its container and the atom whose children
// hold it (0 = the root).
struct CGItemRef {
  HostAtomContainer container;
  HostAtom parent;
};

// One atom of an item.
struct CGAtomRef {
  HostAtomContainer container;
  HostAtom atom;
};

// Makes (or opens) the named mutex without taking it, then waits for it
// without time limit. The handle, or 0 when the mutex cannot be had (the
// caller then goes on unlocked). A mutex its last holder left by dying
// counts as taken.
HANDLE CGLockGuide(const char* mutexName);
// Releases and closes the mutex (nothing for 0).
void CGUnlockGuide(HANDLE mutex);

// A new empty item container, parent 0.
LMSErr CGNewItem(CGItemRef* outItem);

// The index-th (from 1) child of the type under the item's parent; when
// there is none, one is inserted at that index with size cleared bytes.
// The out reference is set in both cases. Host errors are returned.
LMSErr CGEnsureAtom(const CGItemRef* item, uint16_t index, FourCC type, int32_t size, CGAtomRef* outAtom);
// The atom's data becomes its first keep bytes (zeros where it was
// shorter) followed by length bytes of data (keep 0 replaces the data).
LMSErr CGSetAtomTail(const CGAtomRef* atom, const void* data, int32_t length, int32_t keep);

// 'catg' or 'titl' (index 1) := the text's bytes without its NUL.
LMSErr CGSetCategory(const CGItemRef* item, const char* text);
LMSErr CGSetTitle(const CGItemRef* item, const char* text);
// 'tlcf' := the handle's bytes; nothing without a handle.
LMSErr CGSetTitleConfig(const CGItemRef* item, Handle config);
// 'pstn' := the value.
LMSErr CGSetPosition(const CGItemRef* item, int32_t position);
// 'sch2' (made with 66 cleared bytes when absent) keeps its 64-byte header
// and takes the handle's bytes as its location data when a handle is
// given; then its location kind is set.
LMSErr CGSetLocation(const CGItemRef* item, FourCC kind, Handle location);
// One 'sch2' header word (kCGLocationField*) := *value (four bytes).
LMSErr CGSetLocationField(const CGItemRef* item, const void* value, int16_t field);
// One header field (kCGPictureField*) of the first atom of type 'dicn' or
// 'PNGf' (made with 276 cleared bytes when absent).
LMSErr CGSetPictureField(const CGItemRef* item, FourCC type, const void* value, int16_t field);

// Appends a 'prog' atom under the item's parent: *outProgram names it (its
// children hold the program), *outIndex is its index.
LMSErr CGAddProgram(const CGItemRef* item, CGItemRef* outProgram, uint16_t* outIndex);
// Appends an 'avin' (26 cleared bytes) to the program; *outIndex its index.
LMSErr CGAddProgramLocation(const CGItemRef* program, uint16_t* outIndex);
// The index-th 'avin' keeps its 24-byte header and takes the handle's bytes
// (when given); then its location kind is set. -2101 without that 'avin'.
LMSErr CGSetProgramLocation(const CGItemRef* program, uint16_t index, FourCC kind, Handle location);
// One header field (kCGProgramField*) of the program's first 'avin'.
LMSErr CGSetProgramField(const CGItemRef* program, const void* value, int16_t field);

// The item's location: 'sch2', else 'schl'. *outLocation is a new handle
// with the bytes after the header (the caller frees it), *outKind the
// header's location kind. -2101 without a location record of at least its
// header's size; -108 when the copy cannot be made.
LMSErr CGGetLocation(const CGItemRef* item, Handle* outLocation, FourCC* outKind);
// The text of the item's first atom of the type (at most size - 1 bytes,
// cut at a NUL inside it) into buffer, always terminated; no atom gives the
// empty text. -50 without a buffer.
LMSErr CGGetText(const CGItemRef* item, FourCC type, char* buffer, size_t size);
inline LMSErr CGGetTitle(const CGItemRef* item, char* buffer, size_t size) {
  return CGGetText(item, kCGTitleAtom, buffer, size);
}

// Takes the password out of every URL location of the item ('sch2',
// 'schl' and the programs' 'avin' records; see URLWithoutPassword).
// Records shorter than their header are left alone.
LMSErr CGStripLocationPasswords(const CGItemRef* item);

// Opens the host's shared preference container and finds its 'kpcg' atom,
// inserting an empty one (*outCreated true) when absent. *outOldForm names
// it; the caller closes the container (HostPrefsCloseContainer) when done.
LMSErr CGOpenOldPrefs(CGItemRef* outOldForm, bool* outCreated);

// The host's data handler for the reference, opened; 0 when there is none.
ComponentInstance CGFindDataHandler(Handle dataRef, FourCC type);
