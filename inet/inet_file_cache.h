// Cache file objects: one URL's cache data file given to its users (the
// download that writes it, the data handler and the cache component that
// read it). Opening the same URL and kind twice in a process gives the same
// reference-counted object. Two URLs are the same when their scheme and
// host (with port) are equal ignoring case and the rest is equal exactly;
// URL passwords never reach a file: the cache keeps every URL with its
// password replaced by "***" (so URLs that differ only in the password
// share one entry).
//
// A cache file is opened as it is when complete; an incomplete one is
// started over (emptied, with a new header and metadata) when it is
// reopened for writing. A file that is damaged, expired or of another
// kind is deleted and made afresh; when the cache folder cannot be used
// (another process writes that file, the cache is disabled, or the object
// is temporary) the object uses a temporary file of its own, so two
// processes never write one cache data file.
//
// The download writes on the network thread while readers run on the
// host thread: all state is kept under the file record's region, and the
// available count is read atomically.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/logs.h"
#include "core/msgblock.h"
#include "inet/cache_file_format.h"
#include "inet/cache_files.h"
#include "inet/inet_cache_group.h"

constexpr int32_t kLMSCacheErrNoObject = -333;
constexpr int32_t kLMSCacheErrUnknownProperty = -2195;
constexpr int32_t kLMSCacheErrNotSettable = -2191;
constexpr int32_t kLMSCacheErrWrongSize = -210;

// Property flags.
constexpr uint32_t kLMSPropertySettable = 2;
constexpr uint32_t kLMSPropertyGettable = 8;

// The value of 'inet' 'mdti': a metadata item of any type.
struct LMSCacheMetaItemValue {
  FourCC type;
  PNDataRef data;  // in for set, out (a new data object) for get
};

struct CacheHelper;

struct LMSInetFileCacheState {
  uint32_t expectedKind;  // header word 20
  bool temporary;         // the file goes with the object
  bool inTempFolder;
  bool openForWriting;
  char path[kLMSPathSize];
  LMSFileRecord file;     // its region guards everything here
  HostAtomContainer meta;
  bool metaDirty;
  LMSCacheFileHeader header;
  bool headerDirty;
  std::atomic<uint64_t> available;  // content bytes cached so far
  bool complete;                    // available >= content length at opening
};

struct LMSInetFileCache {
  std::atomic<uint32_t> refCount;
  LMSInetFileCache* next;  // in the group's list
  LMSInetCacheGroup* group;
  CacheHelper* helper;
  char* url;               // redacted
  uint32_t urlLength;
  FourCC kind;
  LMSLog log;
  bool detail;             // lines about opening
  LMSInetFileCacheState state;
};

// A new reference to the object of (URL, kind) in the group (null: the
// default one), made and opened when there is none and create is set
// (-333 otherwise).
int32_t LMSInetFileCache_Open(LMSInetCacheGroup* group, const char* url, uint32_t length, FourCC kind, bool create,
                              bool temporary, LMSInetFileCache** outObject);
// One reference more to an object the caller holds a reference to.
void LMSInetFileCache_Retain(LMSInetFileCache* object);
// At no reference left the file is closed (deleted when temporary, in the
// temporary folder, or written without any content) and the object goes.
void LMSInetFileCache_Release(LMSInetFileCache* object);
// Content bytes; fewer than asked (the end of the cached data) give -2149.
int32_t LMSInetFileCache_ReadData(LMSInetFileCache* object, const uint64_t* offset, uint32_t count, void* buffer);
// Writes content bytes (pending metadata first); success without writing
// when the file is not open for writing.
int32_t LMSInetFileCache_WriteData(LMSInetFileCache* object, const uint64_t* offset, uint32_t count,
                                   const void* buffer);
// The data of the chain's first block; the chain is always freed.
int32_t LMSInetFileCache_WriteChain(LMSInetFileCache* object, const uint64_t* offset, MsgBlock* chain);

int32_t LMSInetFileCache_GetPropertyInfo(LMSInetFileCache* object, FourCC propertyClass, FourCC id, FourCC* outType,
                                         uint32_t* outSize, uint32_t* outFlags);
int32_t LMSInetFileCache_GetProperty(LMSInetFileCache* object, FourCC propertyClass, FourCC id, uint32_t size,
                                     void* value, uint32_t* outSize);
int32_t LMSInetFileCache_SetProperty(LMSInetFileCache* object, FourCC propertyClass, FourCC id, uint32_t size,
                                     const void* value);

// Walks the table of contents (see LMSCacheTOC_Walk): entries created before
// the cutoff or for other hosts are left out; with remove their files are
// deleted and the table follows. The entries chosen go to *outDictionary
// when asked (the caller releases it). The last deletion's result.
int32_t LMSInetFileCache_Find(LMSInetFileCache* object, const double* cutoff, const char* host,
                              PNDictionaryRef* outDictionary, bool remove);
// Deletes the files of disposed entries and drops those entries.
void LMSInetFileCache_PurgeDisposed();
// Deletes the URL's cache data file (null: the whole cache folder) and
// maintains the table of contents.
int32_t LMSInetFileCache_DeleteURL(LMSInetCacheGroup* group, const char* url, uint32_t length);
int32_t LMSInetFileCache_DeleteAll(LMSInetCacheGroup* group);
// The header of the URL's cache file, read only: nothing is made, changed
// or deleted. Copied when size is 80.
int32_t LMSInetFileCache_ReadURLHeader(const char* url, uint32_t length, LMSCacheFileHeader* header, uint32_t size);
