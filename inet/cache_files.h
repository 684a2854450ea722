// File-system wrappers of the disk cache: a file record that reads and
// writes at 64-bit positions (overlapped, or as one locked seek and
// transfer), path joining with optional creation, deletion of files,
// folders and folder trees, and a folder walk with a stack of folders
// still to visit.
//
// Paths are NUL-terminated Windows paths of at most 259 characters in
// 260-byte buffers; a path that would be longer is refused with -210,
// never cut. Nothing here follows a symbolic link: data files are opened
// without following one at their own name, folders are described as they
// are (a link is never a folder), and a tree is deleted without entering
// links. Results are Windows error codes (0 for success) unless a routine
// names another code.
#pragma once

#include <cstdint>

#include "platform/host/host_types.h"
#include "platform/win32/win32.h"

constexpr size_t kLMSPathSize = 260;       // a path buffer
constexpr int32_t kLMSErrPathTooLong = -210;
constexpr int32_t kLMSErrShortRead = -2149;
constexpr int32_t kLMSErrNoEntry = -43;

// ---------------------------------------------------------------------------
// Files
// ---------------------------------------------------------------------------
struct LMSFileRecord {
  HANDLE file;         // INVALID_HANDLE_VALUE until opened
  HostRegion lock;     // makes seek and transfer one step for non-overlapped I/O
  HANDLE readEvent;    // manual reset, for overlapped reads
  HANDLE writeEvent;   // manual reset, for overlapped writes
  uint8_t overlapped;  // the file was opened for overlapped I/O
};

// Access values of LMSFileRecord_Open.
enum : uint32_t { kLMSFileRead = 1, kLMSFileWrite = 2, kLMSFileReadWrite = 3 };
// Seek modes.
enum : int16_t { kLMSSeekFromStart = 1, kLMSSeekFromEnd = 2, kLMSSeekFromCurrent = 3 };

// Handle invalid, the lock and both events made; 0 or -108.
int32_t LMSFileRecord_Init(LMSFileRecord* record);
// Closes the file and disposes the lock and events.
void LMSFileRecord_Dispose(LMSFileRecord* record);
int32_t LMSFileRecord_Open(LMSFileRecord* record, const char* path, uint32_t permission, bool overlapped);
// Opens the path with that access (1 read, 2 write, 3 both, any other
// value is the access mask), sharing reading only, creating an empty file
// when there is none.
int32_t LMSFileRecord_OpenPath(const char* path, uint32_t permission, LMSFileRecord* record, bool overlapped);
// Opens an existing file for reading only (nothing is created): 2 when
// there is none.
int32_t LMSFileRecord_OpenExistingForReading(LMSFileRecord* record, const char* path);
void LMSFileRecord_Close(LMSFileRecord* record);
bool LMSFileRecord_IsOpen(const LMSFileRecord* record);
int32_t LMSFileRecord_GetSize(LMSFileRecord* record, uint64_t* outSize);
// -50 for an unknown mode.
int32_t LMSFileRecord_Seek(LMSFileRecord* record, int16_t mode, uint32_t offsetLow, uint32_t offsetHigh);
// Positioned transfer. Overlapped: at the 64-bit offset (the mode is not
// used); a read that delivers fewer bytes than asked gives -2149.
// Otherwise: under the record's lock, seek then transfer; a short read is
// no error. *actual (may be null) receives the count either way.
int32_t LMSFileRecord_Read(LMSFileRecord* record, int16_t mode, uint32_t offsetLow, uint32_t offsetHigh,
                           uint32_t count, void* buffer, uint32_t* actual);
int32_t LMSFileRecord_Write(LMSFileRecord* record, int16_t mode, uint32_t offsetLow, uint32_t offsetHigh,
                            uint32_t count, const void* buffer, uint32_t* actual);
// The same from the start of the file at a 64-bit offset.
int32_t LMSFileRecord_ReadAt(LMSFileRecord* record, uint64_t offset, uint32_t count, void* buffer,
                             uint32_t* actual);
int32_t LMSFileRecord_WriteAt(LMSFileRecord* record, uint64_t offset, uint32_t count, const void* buffer,
                              uint32_t* actual);
// Cuts (or extends) the file to the size.
int32_t LMSFileRecord_SetSize(LMSFileRecord* record, uint64_t size);

int32_t LMSDeleteFile(const char* path);
int32_t LMSDeleteFolder(const char* path, bool emptyOnly);

// ---------------------------------------------------------------------------
// Paths
// ---------------------------------------------------------------------------
// Flags of the path routines.
enum : uint32_t { kLMSPathFolder = 0x1, kLMSPathCreate = 0x100 };
constexpr uint32_t kLMSMakeFolder = 0x301;
constexpr uint32_t kLMSMakeFile = 0x300;

// The host's special folder of that type; the domain is not used.
int32_t LMSFindUserCacheFolder(int32_t domain, FourCC folderType, bool create, char* outPath);
// Appends '\' unless the path ends with one; -210 when it would not fit.
int32_t LMSPathAppendSeparator(char* path);
// base, '\' and name into out (260 bytes), then the item made as the flags
// say. -210 when the result would be longer than 259 characters; -50 for
// a name holding a separator or naming a parent.
int32_t LMSJoinPath(const char* base, const char* name, uint32_t flags, char* outPath);
// Flag 1 a folder, flag 0x100 create it (a folder, or an empty file). An
// item that exists already is success, unless a folder was asked for and
// the item is no folder (267). Without 0x100 nothing is made.
int32_t LMSCreatePathItem(const char* path, uint32_t flags);
// Copies a path of at most 259 characters (-210 otherwise), then as
// LMSCreatePathItem.
int32_t LMSCopyPathChecked(const char* path, uint32_t flags, char* outPath);
void LMSCopyPath(const char* from, char* to);
// The path of a host file reference, then as LMSCreatePathItem.
int32_t LMSPathFromFileRef(const HostFileRef* ref, uint32_t flags, char* outPath);

// ---------------------------------------------------------------------------
// Folders
// ---------------------------------------------------------------------------
struct LMSDirPendingBlock {
  LMSDirPendingBlock* next;
  uint32_t used;
  uint32_t capacity;  // 20
  char paths[20][kLMSPathSize];
};

struct LMSDirIter {
  bool done;
  LMSDirPendingBlock* pending;   // folders still to visit, the last pushed on top
  char pattern[kLMSPathSize];    // the current folder, '\' and '*'
  HANDLE search;
  bool started;                  // the current folder's search has begun
  bool ended;                    // the current folder's search is over
};

struct LMSDirEntry {
  uint32_t capacity;  // 1
  uint32_t found;     // 0 or 1
  WIN32_FIND_DATAA data;
  char path[kLMSPathSize];
};

void LMSDirIter_Init(LMSDirIter* iter, const char* folderPath);
void LMSDirIter_Dispose(LMSDirIter* iter);
void LMSDirEntry_Init(LMSDirEntry* entry);
// One step of the walk: false once it is over. While it goes on, the
// entry's found count says whether the step gave an entry ("." and ".."
// never). The end of each folder's listing is one step without an entry;
// the next step starts the folder pushed last.
bool LMSDirIter_Next(LMSDirIter* iter, LMSDirEntry* entry);
// A real folder (a link never is).
bool LMSDirEntry_IsFolder(const LMSDirEntry* entry, uint32_t index);
int32_t LMSDirEntry_Path(const LMSDirEntry* entry, uint32_t index, char* outPath);
// Pushes the entry's path for a later visit; -108 when no block can be had.
int32_t LMSDirIter_PushSubfolder(LMSDirIter* iter, const LMSDirEntry* entry);

// Deletes what the folder holds (subfolders as trees, where a subfolder
// that stays non-empty (145) counts as done), then the folder itself when
// asked. The first other error stops the walk and is returned.
int32_t LMSDeleteFolderTree(const char* path, bool deleteItself);
// The same, but going on past every failure: as much as can go goes, and
// the first error is returned.
int32_t LMSDeleteFolderTreeKeepGoing(const char* path, bool deleteItself);
int32_t LMSDeleteFileRefTree(const HostFileRef* ref, bool deleteItself);
