// lmsplay: the command-line host. It prepares the stand-in root, loads
// the streaming library through the host library, and either reports what
// the library registered or opens a URL or file as a movie and plays it:
// the host's player drives the streaming track's media handler, this loop
// pumps the thread's messages, idles what is due and sleeps on the queue
// until the next due time, and what the view shows and the sound channel
// plays are written as PNG and WAV.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <string>
#include <vector>

#include "platform/host/host_control.h"
#include "platform/win32/win32.h"
#include "platform/wininet/wininet.h"
#include "tools/lmsplay/fetch.h"
#include "tools/lmsplay/png_writer.h"

namespace {

constexpr const char kVersionText[] = "lmsplay 7.0.2";

// Scripts depend on these values, and PrintUsage lists them; change both together.
enum ExitCode { kExitOK = 0, kExitUsage = 1, kExitStartFailed = 2, kExitFailed = 3 };

void PrintUsage(FILE* out) {
  std::fprintf(out,
               "usage: lmsplay --components [--root DIR]\n"
               "       lmsplay [options] URL-or-FILE\n"
               "       lmsplay --fetch FILE URL [--root DIR] [--user U --password P] [-v]\n"
               "       lmsplay --help | --version\n"
               "\n"
               "  --components       load the streaming library, list its registered components\n"
               "                     (type, subtype, manufacturer, version) and the start-up result\n"
               "  URL-or-FILE        an rtsp:// URL, or an .sdp file, a URL file (.rtsp) or a\n"
               "                     SHOUTcast play list (.pls, .m3u), opened as a movie and played\n"
               "  --fetch FILE URL   read an http(s):// URL through the library's data handler\n"
               "                     (as a movie's data is read) into FILE, with progress on a terminal\n"
               "  --seconds N        stop after N seconds of presentation time (default: until the\n"
               "                     end, or Ctrl-C)\n"
               "  --root DIR         the stand-in root (default: LMS_ROOT, then the XDG data folder)\n"
               "  --user U --password P  answer the password dialog for the URL's host\n"
               "  --proxy-user U --proxy-password P  answer the proxy's password dialog\n"
               "  --transport udp|tcp|http  the transport to prefer\n"
               "  --snapshot F.png   write the view's last drawn frame\n"
               "  --frames DIR       write every drawn frame as DIR/frame-NNNNNN.png\n"
               "  --wav F.wav        write what the sound channel played\n"
               "  --stats-json F     write what was played when it stops\n"
               "  --no-reconnect     no automatic reconnection after a network failure\n"
               "  --idle-hz N        idle the streaming track at most N times a second (default 100)\n"
               "  -v                 status lines, notifications and progress on stderr\n"
               "  --help             this text\n"
               "  --version          the program's version\n"
               "\n"
               "Exit status: 0 played, 1 usage, 2 the library or host could not start,\n"
               "3 the presentation failed (the error code and its text on stderr).\n");
}

// Credentials from the command line, given only to the host the URL
// names (and the proxy's only to the proxy), never to a host a redirect
// leads to.
struct Credentials {
  std::string host, user, password, proxyUser, proxyPassword;
};
Credentials gCredentials;

// Returns "" when there is no "://". Of "user:pw@host:8080" after the scheme, "host" is left: the
// part up to the last '@' goes first, so an '@' inside the password does no harm, then the port. A
// bracketed IPv6 host is returned without its brackets, since its own colons would otherwise be
// taken for the port's.
std::string HostOfURL(const std::string& url) {
  const size_t scheme = url.find("://");
  if (scheme == std::string::npos) return "";
  std::string authority = url.substr(scheme + 3, url.find_first_of("/?#", scheme + 3) - scheme - 3);
  const size_t at = authority.rfind('@');
  if (at != std::string::npos) authority.erase(0, at + 1);
  if (!authority.empty() && authority[0] == '[') return authority.substr(1, authority.find(']') - 1);
  return authority.substr(0, authority.find(':'));
}

// Answers the password dialog in place of a user. IDCANCEL is returned when no user name was
// given, when attempt is above 3, so that a refused password is not offered for ever, or when a
// server other than the URL's host asks. An empty password is still given. Both buffers have the
// same capacity, and snprintf cuts longer text and ends it with a zero.
int AnswerCredentials(void*, BOOL proxy, const char* host, const char*, DWORD attempt, char* user, char* password,
                      size_t capacity) {
  const Credentials& c = gCredentials;
  const std::string& u = proxy ? c.proxyUser : c.user;
  const std::string& p = proxy ? c.proxyPassword : c.password;
  if (u.empty() || attempt > 3) return IDCANCEL;
  if (!proxy && strcasecmp(host, c.host.c_str()) != 0) return IDCANCEL;
  std::snprintf(user, capacity, "%s", u.c_str());
  std::snprintf(password, capacity, "%s", p.c_str());
  return IDOK;
}

// The folder this program lives in: the host library and the streaming
// library are installed beside it.
std::string ProgramFolder() {
  std::vector<char> buf(4096);
  // readlink does not end the text with a zero, so the string is built from the returned length.
  // On failure the current folder is used.
  const ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  if (n <= 0) return ".";
  std::string path(buf.data(), size_t(n));
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

// Takes the highest byte first and shows unprintable bytes as '?', so the table keeps its columns:
// 0x41420043 gives "AB?C".
std::string FourCCText(FourCC c) {
  std::string s(4, ' ');
  for (int i = 0; i < 4; ++i) {
    const char ch = char((c >> (24 - 8 * i)) & 0xFF);
    s[size_t(i)] = (ch >= 0x20 && ch < 0x7F) ? ch : '?';
  }
  return s;
}

// Points the registry of the stand-in root at the host library's folder.
bool PrepareRoot(const std::string& folder, std::string* reason) {
  char windows[4096] = {};
  if (!LMSWin_UnmapPath(folder.c_str(), windows, sizeof windows)) {
    *reason = "cannot express " + folder + " as a Windows path";
    return false;
  }
  HKEY key = nullptr;
  if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, "Software\\Norwell Computer, Inc.\\Lumaro", 0, nullptr, 0, KEY_WRITE,
                      nullptr, &key, nullptr) != ERROR_SUCCESS) {
    *reason = std::string("cannot write the registry under ") + LMSWin_GetRoot();
    return false;
  }
  // The value is a folder path that ends with a backslash.
  std::string value = std::string(windows) + "\\";
  // The size of a REG_SZ value counts the terminating zero, hence the 1 added.
  const LONG err = RegSetValueExA(key, "LMSysDir", 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                                  DWORD(value.size() + 1));
  // Closed before err is checked, so the key is released on both paths.
  RegCloseKey(key);
  if (err != ERROR_SUCCESS) {
    *reason = "cannot write the registry value LMSysDir";
    return false;
  }
  return true;
}

// Points the host at the root and loads the streaming library; false with
// the reason printed.
bool StartLibrary(const std::string& root, int16_t* installResult) {
  // The root comes first because PrepareRoot writes the registry beneath it. An empty root leaves
  // the choice to the default.
  if (!root.empty() && !LMSWin_SetRoot(root.c_str())) {
    std::fprintf(stderr, "lmsplay: cannot use %s as the stand-in root\n", root.c_str());
    return false;
  }
  const std::string folder = ProgramFolder();
  std::string reason;
  if (!PrepareRoot(folder, &reason)) {
    std::fprintf(stderr, "lmsplay: %s\n", reason.c_str());
    return false;
  }
  const std::string library = folder + "/LMStreaming.so";
  // Loaded after the registry value is written, so the library can find its folder while it
  // starts. A return of true means only that loading worked; the library's own start-up result is
  // in installResult, and callers must check that too.
  const LMSErr err = LumaroHost_LoadExtension(library.c_str(), installResult);
  if (err != 0) {
    std::fprintf(stderr, "lmsplay: cannot load the streaming library %s (error %d)\n", library.c_str(), err);
    return false;
  }
  return true;
}

// The list is printed even when start-up failed, as it shows how far registration came; the exit
// status then still tells of the failure.
int ListComponents(const std::string& root) {
  int16_t installResult = 0;
  if (!StartLibrary(root, &installResult)) return kExitStartFailed;
  const int32_t n = LumaroHost_ComponentCount();
  std::printf("%-4s  %-4s  %-4s  %-10s  %s\n", "type", "sub", "manu", "version", "name");
  for (int32_t i = 0; i < n; ++i) {
    LumaroComponentInfo info{};
    // An index that gives no information is left out of the list, though the total below still
    // counts it.
    if (!LumaroHost_ComponentAt(i, &info)) continue;
    std::printf("%s  %s  %s  0x%08x  %s\n", FourCCText(info.desc.componentType).c_str(),
                FourCCText(info.desc.componentSubType).c_str(), FourCCText(info.desc.componentManufacturer).c_str(),
                info.version, info.name);
  }
  std::printf("%d components registered; start-up result %d\n", n, installResult);
  if (installResult != 0) {
    std::fprintf(stderr, "lmsplay: the streaming library failed to start (result %d)\n", installResult);
    return kExitStartFailed;
  }
  return kExitOK;
}

// ---- playing --------------------------------------------------------------
struct Options {
  std::string root, target, user, password, transport, snapshot, frames, wav, stats;
  double seconds = 0;
  int idleHz = 100;
  bool verbose = false, noReconnect = false;
};

// The library's transport preference, set through its routine table as
// any other module would call it: "udp" and "tcp" connect to the server
// directly ("tcp" carries the media inside the RTSP connection), "http"
// goes through the tunnel. The library remembers the choice in the root.
bool PresetTransport(const std::string& name, std::string* why) {
  // An index into the routine table, so the table needs at least 204 entries; a shorter one, or an
  // empty slot, is refused before the call through the pointer.
  constexpr uint32_t kSetCurrentTransportSlot = 203;
  constexpr uint32_t kAlsoPort = 0x1;
  const LMSTrapInstallRecord* table = LumaroHost_InstalledTable(FCC("lmsd"));
  if (table == nullptr || table->count <= kSetCurrentTransportSlot ||
      table->entries[kSetCurrentTransportSlot].routine == nullptr) {
    *why = "the library's routine table is not installed";
    return false;
  }
  using SetCurrentTransport = LMSErr (*)(FourCC, uint32_t, uint32_t);
  const auto set = reinterpret_cast<SetCurrentTransport>(table->entries[kSetCurrentTransportSlot].routine);
  const bool tunnel = name == "http";
  // There is no separate "tcp" here: it is set like "udp" with port 554, and the debug key below
  // tells the two apart.
  const LMSErr err = tunnel ? set(FCC("http"), 80, kAlsoPort) : set(FCC("udp "), 554, kAlsoPort);
  if (err != 0) {
    *why = "error " + std::to_string(err);
    return false;
  }
  // Set on each preset, with nullptr for "udp" and "http", so that only "tcp" passes "1".
  LumaroHost_SetDebugKey("lms_force_tcp", name == "tcp" ? "1" : nullptr);
  return true;
}

// Atomic because the signal handler adds to it while the playing loop reads it.
std::atomic<int> gInterrupts{0};

void OnInterrupt(int) {
  // fetch_add returns the count before this signal: 0 the first time, which goes on below, and 1
  // the second time, which exits. 130 is the shell's usual status for an end by Ctrl-C (128 + 2);
  // a second SIGTERM gives it too. _exit runs no destructors or exit handlers, so nothing is
  // stopped or written.
  if (gInterrupts.fetch_add(1) >= 1) _exit(130);  // a second Ctrl-C leaves at once
  LumaroHost_SetKeyDown(0x37, true);               // ends a modal wait
  LumaroHost_SetKeyDown(0x2F, true);
}

// Server text shown on a terminal: control bytes become '?'.
std::string Sanitized(const char* text) {
  std::string out;
  // A null text gives an empty string. 0x80 to 0x9F are control codes as well, which some
  // terminals obey, and line breaks are replaced so that a message stays on one line.
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); p != nullptr && *p != 0; ++p)
    out.push_back(*p < 0x20 || *p == 0x7F || (*p >= 0x80 && *p < 0xA0) ? '?' : char(*p));
  return out;
}

// The state shared between Play and the host's callbacks. They receive its address as refcon, so
// it must stay in place until the player is disposed of and the picture observer is taken off.
struct Session {
  Options opt;
  bool terminal = false;
  bool takeStatus = true;
  std::string lastStatus;
  std::string errorText;
  // Counts drawn pictures, while framesWritten counts PNG files that were written; the second also
  // numbers the files.
  int32_t pictures = 0;
  int32_t framesWritten = 0;
};

// On a terminal the line is rewritten in place: back to column one, then the text, then an erase
// to the end of the line. Callers that want to keep a line must add the line break themselves.
void ShowLine(Session& s, const std::string& line) {
  if (s.terminal) {
    std::fprintf(stderr, "\r%s\033[K", line.c_str());
  } else if (s.opt.verbose) {
    std::fprintf(stderr, "%s\n", line.c_str());
  }
}

LMSErr OnStatus(const char* text, uint32_t value, void* refcon) {
  Session& s = *static_cast<Session*>(refcon);
  // The upper half of value is a signed code and the lower half the kind of message: 0xFFD6 in the
  // upper half is -42.
  const int16_t code = int16_t(value >> 16);
  const std::string t = Sanitized(text);
  if ((value & 0xFFFF) == kActionErrorKind) {
    // Kept for Play, which prints it with the final error code. The line break below stops the
    // next status from overwriting it on a terminal.
    s.errorText = t;
    ShowLine(s, "error " + std::to_string(code) + ": " + t);
    if (s.terminal) std::fputc('\n', stderr);
  } else if (!t.empty()) {
    s.lastStatus = t;
    ShowLine(s, t);
  }
  if (s.opt.verbose && s.terminal) std::fprintf(stderr, "\n");
  // With --frames or --snapshot the status is still recorded and shown here, but the host is told
  // that nobody took it.
  return s.takeStatus ? LMSErr(0) : kErrNobodyTookAction;
}

void OnURL(const char* text, void* refcon) {
  Session& s = *static_cast<Session*>(refcon);
  if (s.opt.verbose) std::fprintf(stderr, "lmsplay: the stream names %s (not opened)\n", Sanitized(text).c_str());
}

// Only counts: the playing loop compares the number with its last one and does the slow PNG
// writing outside the callback.
void OnPicture(const LumaroPictureEvent*, void* refcon) { ++static_cast<Session*>(refcon)->pictures; }

bool WritePort(HostPort port, const std::string& path, std::string* error) {
  // The port, the handle and the pointer inside the handle may each be null; all three are tested
  // before the double dereference.
  HostPixMapHandle pm = port != nullptr ? LumaroHost_PortPixMap(port) : nullptr;
  if (pm == nullptr || *pm == nullptr) {
    *error = "no picture";
    return false;
  }
  return lmsplay::WritePixMapPNG(**pm, path, error);
}

void Pump() {
  MSG msg{};
  // The limit lets the caller go on to step the player even if messages arrive as fast as they are
  // handled; what is left waits for the next call.
  for (int i = 0; i < 4096 && PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE); ++i) DispatchMessageA(&msg);
}

// st is the state from the last pass of the loop, while the counts in s also include what was
// drawn during the stop. A file that cannot be opened is reported but does not change the exit
// status.
void WriteStats(const Session& s, const LumaroPlayerState& st, double played) {
  FILE* f = std::fopen(s.opt.stats.c_str(), "w");
  if (f == nullptr) {
    std::fprintf(stderr, "lmsplay: cannot write %s\n", s.opt.stats.c_str());
    return;
  }
  LumaroSoundStats snd{};
  const bool sound = LumaroHost_LastSoundChannelStats(&snd);
  std::fprintf(f,
               "{\n  \"played_seconds\": %.3f,\n  \"started\": %s,\n  \"restarts\": %d,\n  \"last_error\": %d,\n"
               "  \"pictures_drawn\": %d,\n  \"frames_written\": %d,\n  \"idle_draws\": %llu",
               played, st.started ? "true" : "false", st.restarts, st.lastError, s.pictures, s.framesWritten,
               static_cast<unsigned long long>(st.draws));
  // The sound part is left out when no channel has statistics. It brings its own leading comma, so
  // the JSON is valid either way.
  if (sound)
    std::fprintf(f, ",\n  \"sound\": {\"rate\": %d, \"channels\": %d, \"bits\": %d, \"frames\": %lld}", snd.rate,
                 snd.channels, snd.bits, static_cast<long long>(snd.framesWritten));
  std::fprintf(f, "\n}\n");
  std::fclose(f);
}

// Sets everything that must be in place before the movie opens, opens and starts it, then loops:
// handle messages, step the player, write frames, test the reasons to stop, sleep. Whatever ends
// the loop, the code after it stops the player, writes snapshot and statistics and reports the
// error. The end, an interrupt and the --seconds limit leave err at 0 and so give exit status 0.
int Play(Options& opt) {
  Session s;
  s.opt = opt;
  s.terminal = isatty(2) != 0;
  s.takeStatus = opt.frames.empty() && opt.snapshot.empty();
  int16_t installResult = 0;
  if (!StartLibrary(opt.root, &installResult)) return kExitStartFailed;
  if (installResult != 0) {
    std::fprintf(stderr, "lmsplay: the streaming library failed to start (result %d)\n", installResult);
    return kExitStartFailed;
  }
  if (!opt.transport.empty()) {
    std::string why;
    if (!PresetTransport(opt.transport, &why)) {
      std::fprintf(stderr, "lmsplay: cannot preset the transport %s (%s)\n", opt.transport.c_str(), why.c_str());
      return kExitStartFailed;
    }
  }
  if (opt.noReconnect) {
    const uint32_t zero = 0;
    LumaroHost_SetPreferenceAtom(FCC("arct"), FCC("arct"), &zero, 4);
  }
  if (!opt.wav.empty()) LumaroHost_SetSoundOutput(opt.wav.c_str());
  // The result is not tested, because the folder may exist already. Missing parent folders are not
  // made; in that case no frame gets written.
  if (!opt.frames.empty()) mkdir(opt.frames.c_str(), 0700);
  LumaroHost_SetPictureObserver(&OnPicture, &s);

  HostMovie movie = nullptr;
  // Anything without "://" is opened as a file.
  const bool isURL = opt.target.find("://") != std::string::npos;
  ShowLine(s, "opening");
  LMSErr err = isURL ? LumaroHost_OpenMovieURL(opt.target.c_str(), &movie)
                     : LumaroHost_OpenMovieFile(opt.target.c_str(), &movie);
  if (err != 0) {
    if (s.terminal) std::fputc('\n', stderr);
    std::fprintf(stderr, "lmsplay: cannot open %s as a movie (error %d)\n", opt.target.c_str(), err);
    return kExitFailed;
  }
  LumaroPlayerEvents events{&OnStatus, &OnURL, &s};
  LumaroPlayer* player = nullptr;
  err = LumaroHost_NewPlayer(movie, kMHHintFollowDisplaySize, &events, &player);
  // A failure here or in the line above skips the loop, but still passes through the reporting and
  // disposal at the end.
  if (err == 0) err = LumaroHost_PlayerStart(player, 0, 0x10000);
  // Installed after the open and start calls, so an interrupt before this point does not reach
  // OnInterrupt.
  signal(SIGINT, OnInterrupt);
  signal(SIGTERM, OnInterrupt);

  const uint64_t periodMicros = 1000000 / uint64_t(std::max(opt.idleHz, 1));
  const auto begun = std::chrono::steady_clock::now();
  LumaroPlayerState st{};
  int32_t lastPictures = 0;
  uint32_t graceFrom = 0;
  bool everPlayed = false;
  int exitCode = kExitOK;
  while (err == 0) {
    Pump();
    uint64_t wait = 0;
    LumaroHost_PlayerStep(player, &wait);
    LumaroHost_PlayerGetState(player, &st);
    // A completion error counts only while the player is not started; it ends the loop at once,
    // without the waiting time given to lastError below.
    if (st.completionError != 0 && !st.started) {
      err = st.completionError;
      break;
    }
    if (st.started) everPlayed = true;
    // Movie time is counted in 600 units a second: 1500 is 2.5 s.
    const double movieSeconds = LumaroHost_PlayerMovieTime(player) / 600.0;
    if (st.started && s.terminal && s.lastStatus.empty() == false)
      ShowLine(s, s.lastStatus + "  " + std::to_string(int(movieSeconds)) + " s");
    // Writes what the port holds now, once for each pass in which the picture count changed.
    if (!opt.frames.empty() && s.pictures != lastPictures) {
      char name[64];
      std::snprintf(name, sizeof name, "/frame-%06d.png", s.framesWritten);
      std::string why;
      // The number goes up only after a successful write, so the files run from frame-000000
      // without gaps.
      if (WritePort(LumaroHost_PlayerPort(player), opt.frames + name, &why)) ++s.framesWritten;
    }
    lastPictures = s.pictures;
    // Tested after the frame is written, so a picture drawn in this pass is not lost to Ctrl-C.
    if (gInterrupts.load() > 0) break;
    if (opt.seconds > 0 && st.started && movieSeconds >= opt.seconds) break;
    if (st.lastError != 0) {
      // A failure while playing may be followed by a restart: wait for it
      // a while before giving up.
      if (graceFrom == 0) graceFrom = st.errorTick != 0 ? st.errorTick : 1;
      const bool restarting = st.restarts > 0 && st.started;
      // A presentation that never started fails at once; one that has played gets 300 ticks to
      // recover. The unsigned subtraction stays right when the tick counter wraps round.
      if (!everPlayed || uint32_t(LumaroHost_Ticks() - graceFrom) > 300) {
        if (!restarting) {
          err = st.lastError;
          break;
        }
      }
      // A restart that is running ends the wait; a later failure begins a new one.
      if (restarting) graceFrom = 0;
    }
    // Measured by the clock and not by movie time, which may stand still: --seconds 30 ends after
    // 90 s at the latest. Without --seconds there is no such limit.
    if (opt.seconds > 0 && std::chrono::steady_clock::now() - begun > std::chrono::duration<double>(opt.seconds + 60))
      break;  // nothing plays: do not hang
    uint64_t due = 0;
    // A picture that is due sooner shortens the sleep, but never below the idle period. With a
    // wait of 50000 µs, a picture due in 4000 µs and 100 Hz, the result is 10000 µs.
    if (LumaroHost_NextPictureDue(&due)) wait = std::min(wait, due);
    wait = std::max(wait, periodMicros);
    // Rounded up to whole milliseconds so that the rate stays at or below --idle-hz: 300 Hz is
    // 3333 µs and sleeps 4 ms. A message can end the sleep early.
    LMSWin_WaitForMessage(DWORD((wait + 999) / 1000));
  }
  // Read before the stop, so the half second of pumping below is not counted as played.
  const double played = LumaroHost_PlayerMovieTime(player) / 600.0;
  if (player != nullptr) {
    LumaroHost_PlayerStop(player);
    // A moment of pumping so that the goodbye (TEARDOWN) leaves.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    while (std::chrono::steady_clock::now() < until) {
      Pump();
      LumaroHost_PlayerStep(player, nullptr);
      LMSWin_WaitForMessage(10);
    }
  }
  if (s.terminal) std::fputc('\n', stderr);
  // Must come before the player is disposed of, because the picture is read from the player's
  // port.
  if (!opt.snapshot.empty()) {
    std::string why;
    if (WritePort(LumaroHost_PlayerPort(player), opt.snapshot, &why)) {
      std::printf("snapshot: %s\n", opt.snapshot.c_str());
    } else {
      std::fprintf(stderr, "lmsplay: no snapshot written (%s)\n", why.c_str());
    }
  }
  if (!opt.stats.empty()) WriteStats(s, st, played);
  if (err != 0) {
    // The status text kept by OnStatus is preferred, since it says more than the code.
    std::fprintf(stderr, "lmsplay: error %d: %s\n", err, s.errorText.empty() ? "the presentation failed" : s.errorText.c_str());
    exitCode = kExitFailed;
  }
  LumaroHost_DisposePlayer(player);
  HostMovie m = movie;
  LumaroHost_DisposeMovie(m);
  // The observer points at s, which ends with this function.
  LumaroHost_SetPictureObserver(nullptr, nullptr);
  return exitCode;
}

int Fetch(const std::string& root, const lmsplay::FetchOptions& options) {
  int16_t installResult = 0;
  if (!StartLibrary(root, &installResult)) return kExitStartFailed;
  if (installResult != 0) {
    std::fprintf(stderr, "lmsplay: the streaming library failed to start (result %d)\n", installResult);
    return kExitStartFailed;
  }
  // Host and responder are set before RunFetch, because the password question comes during its
  // reads; without the host, AnswerCredentials would refuse the server.
  gCredentials.host = HostOfURL(options.url);
  LMSWin_SetCredentialsResponder(AnswerCredentials, nullptr);
  const int status = lmsplay::RunFetch(options);
  return status == lmsplay::kFetchOK ? kExitOK : kExitFailed;
}

}  // namespace

// Reads the arguments from left to right, then chooses one mode: list, fetch or play. Nothing is
// loaded while parsing, so a usage error ends with status 1 before the library or the root is
// touched.
int main(int argc, char** argv) {
  bool components = false;
  bool fetch = false;
  Options opt;
  lmsplay::FetchOptions fetchOptions;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Takes the next argument as it stands, even one that begins with '-', and moves i past it. It
    // prints the message itself, so callers only return.
    auto value = [&](std::string* out) {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "lmsplay: %s needs a value\n", arg.c_str());
        return false;
      }
      *out = argv[++i];
      return true;
    };
    std::string v;
    if (arg == "--help" || arg == "-h") {
      PrintUsage(stdout);
      return kExitOK;
    } else if (arg == "--version") {
      std::printf("%s\n", kVersionText);
      return kExitOK;
    } else if (arg == "--components") {
      components = true;
    } else if (arg == "--fetch") {
      // Both values must follow: with --fetch at index 1, argc must be at least 4.
      if (i + 2 >= argc) {
        std::fprintf(stderr, "lmsplay: --fetch needs a file and a URL\n");
        return kExitUsage;
      }
      fetch = true;
      fetchOptions.file = argv[++i];
      fetchOptions.url = argv[++i];
    } else if (arg == "--fetch") {
      if (i + 2 >= argc) {
        std::fprintf(stderr, "lmsplay: --fetch needs a file and a URL\n");
        return kExitUsage;
      }
      fetch = true;
      fetchOptions.file = argv[++i];
      fetchOptions.url = argv[++i];
    } else if (arg == "-v") {
      fetchOptions.verbose = true;
    } else if (arg == "--root") {
      if (!value(&opt.root)) return kExitUsage;
    } else if (arg == "--seconds") {
      if (!value(&v)) return kExitUsage;
      char* end = nullptr;
      opt.seconds = std::strtod(v.c_str(), &end);
      // Refuses empty text, trailing characters as in "10s", and anything over a day. Written as
      // !(x > 0), the test also catches NaN, which a plain x <= 0 would let pass.
      if (end == v.c_str() || *end != 0 || !(opt.seconds > 0) || opt.seconds > 86400) {
        std::fprintf(stderr, "lmsplay: --seconds needs a number of seconds\n");
        return kExitUsage;
      }
    } else if (arg == "--idle-hz") {
      if (!value(&v)) return kExitUsage;
      opt.idleHz = std::atoi(v.c_str());
      // atoi gives 0 for text that does not begin with a number, so the lower bound refuses that
      // too. It also keeps the division for the idle period away from zero.
      if (opt.idleHz < 1 || opt.idleHz > 1000) {
        std::fprintf(stderr, "lmsplay: --idle-hz needs 1 to 1000\n");
        return kExitUsage;
      }
    } else if (arg == "--user") {
      if (!value(&opt.user)) return kExitUsage;
      gCredentials.user = opt.user;
    } else if (arg == "--password") {
      if (!value(&opt.password)) return kExitUsage;
      gCredentials.password = opt.password;
    } else if (arg == "--proxy-user") {
      if (!value(&gCredentials.proxyUser)) return kExitUsage;
    } else if (arg == "--proxy-password") {
      if (!value(&gCredentials.proxyPassword)) return kExitUsage;
    } else if (arg == "--transport") {
      if (!value(&opt.transport)) return kExitUsage;
      if (opt.transport != "udp" && opt.transport != "tcp" && opt.transport != "http") {
        std::fprintf(stderr, "lmsplay: --transport is udp, tcp or http\n");
        return kExitUsage;
      }
    } else if (arg == "--snapshot") {
      if (!value(&opt.snapshot)) return kExitUsage;
    } else if (arg == "--frames") {
      if (!value(&opt.frames)) return kExitUsage;
    } else if (arg == "--wav") {
      if (!value(&opt.wav)) return kExitUsage;
    } else if (arg == "--stats-json") {
      if (!value(&opt.stats)) return kExitUsage;
    } else if (arg == "--no-reconnect") {
      opt.noReconnect = true;
    } else if (arg == "-v") {
      opt.verbose = true;
      fetchOptions.verbose = true;
    } else if (!arg.empty() && arg[0] == '-') {
      std::fprintf(stderr, "lmsplay: unknown argument %s (try --help)\n", arg.c_str());
      return kExitUsage;
    } else if (opt.target.empty()) {
      opt.target = arg;
    } else {
      std::fprintf(stderr, "lmsplay: one URL or file only (try --help)\n");
      return kExitUsage;
    }
  }
  // The two modes exclude each other.
  if (components && fetch) {
    PrintUsage(stderr);
    return kExitUsage;
  }
  if (components) return ListComponents(opt.root);
  if (fetch) return Fetch(opt.root, fetchOptions);
  // Only playing needs the plain argument; the two modes above return before this test and do not
  // use it.
  if (opt.target.empty()) {
    PrintUsage(stderr);
    return kExitUsage;
  }
  return Play(opt);
}
