// Internal declarations of the host library "Lumaro.lms": the routines of
// host_routines.def (namespace lumaro, same names and parameters as the
// streaming library's trampolines) and the helpers the host's own source
// files share. Nothing here is exported.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/host/host_abi.h"

namespace lmsres {
struct ResourceFile;
}

// Internal to the host library: only the dispatcher and the entries of
// host_control.h are exported.
#pragma GCC visibility push(hidden)

namespace lumaro {

#define LMS_HOST_ROUTINE(sel, name, R, params, args) R name params;
#include "platform/host/host_routines.def"
#undef LMS_HOST_ROUTINE

// The track's metadata items go with it (references handed out stay
// readable until released).
void ForgetTrackMetaData(HostTrack track);
// A handle holding a copy of size bytes (no change to the memory error).
Handle NewHandleFromBytes(const void* bytes, size_t size);
// True when h is a live handle made by this host.
bool IsHostHandle(Handle h);

// What a component registration keeps of the resource file it came from.
struct ComponentResourceOrigin {
  std::string windowsPath;  // the path the resource file was opened by
  std::shared_ptr<const lmsres::ResourceFile> contents;
  void* module = nullptr;   // the module whose entries the file's 'thng's name
};

// The origin recorded by the last HostRegisterComponentResourceFile, as
// the resource file side knows it; false when ref is not an open file.
bool ResourceFileOrigin(HostResRef ref, ComponentResourceOrigin* out);
// Opens a resource file by its Windows path (a module path opens the
// module's ".lmres" file beside it) and makes it current; -1 on failure.
HostResRef OpenResourceFileByPath(const char* windowsPath);
// Resource data of one resource of a loaded file, or null.
const std::vector<uint8_t>* FindResourceData(const lmsres::ResourceFile& file, FourCC type, int16_t id);

// Drops the text state (font, size, face, mode, pen) kept for a port that
// is being freed (ports.cpp).
void ForgetPortText(HostPort port);

// True while the manual clock (tests) drives ticks and microseconds; the
// listener is called whenever that clock is set or advanced.
bool ClockIsManual();
void SetClockListener(void (*listener)());

// The rectangles of a live region (port coordinates, disjoint); false for
// a stale or foreign region.
bool RegionRects(HostRgnHandle rgn, std::vector<HostRect>* out);

// The time of a live sound channel clock (microseconds); false for any
// other value. ForgetSoundClock moves the time bases following a clock
// that goes away onto the host clock.
bool SoundClockMicros(HostClock clock, int64_t* out);
void ForgetSoundClock(HostClock clock);

// Shows the timed frames of decompression sequences and sessions whose
// time has come (graphics and completions on the calling thread); run by
// HostTimeBaseTask.
void RunImageTask();

// Releases everything the component manager holds (tests).
void ResetComponents();

// The wall clock as foundation absolute time (seconds since 2001), manual
// in tests.
double WallClockAbsoluteTime();

// Maps a Windows path to the POSIX path through the Windows stand-in.
bool MapWindowsPath(const char* windowsPath, std::string* posixPath);
// The Windows path a length-prefixed name holds; false when the name is
// null, empty or holds a NUL.
bool NamePath(const unsigned char* name, std::string* path);
// The whole Windows path a file record names (volume 0, directory 0, the
// path as its name), or false.
bool FileRecordPath(const HostFileSpec* spec, std::string* path);

// The Windows path of the file a host alias names (whether or not the
// file exists): 0, -109 for a handle this host did not make, -50 for bytes
// that are not an alias.
LMSErr AliasTargetPath(Handle alias, std::string* path);

// The bytes a 'hndl' data reference serves (host_movie_model.h): those of
// the handle it names, or of its 'data' extension atom; false when the
// handle is no such reference.
bool HandleDataRefBytes(Handle ref, std::string* bytes);
// The movie model's part of a movie that is going away (movie_model.cpp).
void ForgetMovieModel(HostMovie movie);
bool IsLiveMovie(HostMovie movie);
// Calls the kind-3 ("time jumped") callbacks of tb and of its slaves.
void FireTimeJumped(HostTimeBase tb);

// Equal but for the case of ASCII letters (whatever the locale).
inline bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace lumaro

#pragma GCC visibility pop
