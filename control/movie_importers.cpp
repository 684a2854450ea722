// The SDP, streaming-URL and SHOUTcast movie importers.
#include "control/movie_importers.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

#include "control/pres_description.h"
#include "control/sdp_importer.h"
#include "core/component_frame.h"
#include "core/library.h"
#include "core/string_utils.h"

namespace {

using std::string;
using std::string_view;

constexpr FourCC kUserDataPlay = FCC("play");
constexpr FourCC kUserDataNext = FCC("next");
constexpr FourCC kSDPFormat = FCC("sdp ");
constexpr FourCC kIcyFormat = FCC("icy ");
constexpr HostTimeScale kMovieScale = 600;
// The largest side whose 16.16 form fits a signed 32-bit value: 32767 << 16 is 2147418112, just
// under 2^31. Sizes are clamped to it before they are shifted.
constexpr int32_t kMaxSide = 32767;

enum class Kind { SDP, URL, ShoutCast };

// One record per open instance. offset and limit are both positions counted from the start of the
// data, so limit is an end and not a length: offset 100 with limit 300 reads 200 bytes.
struct MovieImporterGlobals {
  ComponentRecordHeader h;
  uint32_t offset;
  uint32_t limit;
};

// What an importer makes of the text.
struct TrackPlan {
  string sample;             // the sample's text
  FourCC format = 0;
  Fixed width = 0, height = 0;
  int16_t volume = 0;
  HostTimeScale scale = kMovieScale;
  // Counted from the start of the media, so it includes the part before mediaStart that AddTrack
  // leaves out of the track.
  HostTimeValue sampleDuration = kHostIndefiniteDuration;
  HostTimeValue mediaStart = 0;
  // The duration reported for SDP and SHOUTcast imports. PlanURL does not set it, because a URL
  // import takes the duration from the finished track.
  HostTimeValue addedDuration = kHostIndefiniteDuration;
  bool play = false;
  string next;  // with its NUL when given
};

uint32_t ReadBE16(const uint8_t* p) { return uint32_t(p[0]) << 8 | p[1]; }
uint32_t ReadBE32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

bool IsBlank(char c) { return c == ' ' || c == '\r' || c == '\n'; }

// The component's own resource (type, id) as a new handle, or null.
Handle ComponentResource(ComponentInstance self, FourCC type, int16_t id) {
  Handle h = nullptr;
  if (HostGetComponentResource(HostComponentOfInstance(self), type, id, &h) != kErrNone) return nullptr;
  return h;
}

// Loads the component's prefix table afresh for each lookup and frees it before returning. A
// missing table gives 0, the same answer as an unknown prefix, so callers need only one test.
FourCC FormatFromTable(ComponentInstance self, const char* text, size_t length) {
  Handle table = ComponentResource(self, FCC("sumi"), kURLPrefixTableID);
  if (table == nullptr) return 0;
  const FourCC f = MovieImport_FormatForURL(reinterpret_cast<const uint8_t*>(*table), HostHandleSize(table), text,
                                            length);
  HostFreeHandle(table);
  return f;
}

// ---- the three readings -------------------------------------------------------
LMSErr PlanSDP(const string& text, TrackPlan* plan) {
  // A failure here returns before anything is held. Past this point the function runs straight to
  // LMSLibRelease, so each successful init is paired with one release; an early return added in
  // between would break that.
  if (LMSErr err = LMSLibInit(); err != kErrNone) return err;
  ComponentInstance importer = 0;
  HostAtomContainer c = nullptr;
  LMSErr err = HostOpenDefaultComponent(kSDPImporterType, kSDPImporterSubType, &importer);
  if (err == kErrNone) {
    err = LMSErr(SDPImporterImportData(importer, kSDPDataType, text.data(), uint32_t(text.size()), 0, &c));
    // The importer is closed whether or not the import worked. The container it produced is used
    // after that and disposed of at the end.
    HostCloseComponent(importer);
  }
  HostAtom pres = 0;
  if (err == kErrNone) err = PresDesc_FindPres(c, &pres);
  if (err == kErrNone) {
    int32_t scale = 0;
    int64_t duration = 0;
    HostTimeValue d = kHostIndefiniteDuration;
    if (PresDesc_ReadDuration(c, pres, &scale, &duration) == kErrNone && scale > 0 && duration >= 0 &&
        duration != kPresIndefiniteDuration) {
      // Converts the description's time scale to 600 units a second: 900000 at a scale of 90000
      // becomes 6000, or ten seconds. The product of a 64-bit duration and 600 can exceed 64 bits,
      // so it is formed in 128 and capped before it is narrowed. A missing, negative or indefinite
      // duration, or a scale that is not positive, leaves d indefinite.
      const __int128 v = __int128(duration) * kMovieScale / scale;
      d = HostTimeValue(std::min<__int128>(v, kHostIndefiniteDuration));
    }
    plan->sampleDuration = plan->addedDuration = d;
    bool defaultSize = false, otherThanVideo = false;
    int32_t width = 0, height = 0;
    const int32_t streams = HostAtomCountChildrenOfType(c, pres, kPresStreamAtom);
    if (streams <= 0) err = kErrStreamBadData;  // a description of nothing
    // Stream indexes start at 1. A stream without a readable media type is passed over and affects
    // neither size nor volume.
    for (int32_t i = 1; i <= streams; ++i) {
      HostAtom s = HostAtomFindChildByIndex(c, pres, kPresStreamAtom, uint16_t(i), nullptr);
      string media;
      if (s == 0 || PresDesc_ReadText(c, s, kPresMediaTypeAtom, 1, 255, &media) != kErrNone) continue;
      if (CompareCStringsAsPascal(media.c_str(), "video") == 0) {
        PresClip clip{};
        if (PresDesc_ReadClip(c, s, &clip) == kErrNone) {
          // Width and height grow separately, so the track covers the widest and the tallest clip
          // even when they belong to different streams. Clips of 320 by 100 and 200 by 240 give
          // 320 by 240. A clip with right less than left counts as 0.
          width = std::max(width, std::clamp<int32_t>(int32_t(clip.right) - clip.left, 0, kMaxSide));
          height = std::max(height, std::clamp<int32_t>(int32_t(clip.bottom) - clip.top, 0, kMaxSide));
        } else {
          defaultSize = true;
        }
      } else {
        otherThanVideo = true;
        plan->volume = 0x100;
        // A stream that is neither video nor audio may need room to show something, so it asks for
        // the default size just as a video without a clip does. Audio alone asks for nothing and
        // the track stays 0 by 0.
        if (CompareCStringsAsPascal(media.c_str(), "audio") != 0) defaultSize = true;
      }
    }
    // The default applies only when no clip gave a size; one real side is enough to keep it out.
    if (defaultSize && width == 0 && height == 0) {
      width = 176;
      height = 144;
    }
    if (!otherThanVideo) plan->volume = 0;
    plan->width = Fixed(width << 16);
    plan->height = Fixed(height << 16);
  }
  // Reached on failure too, so a container handed back before a later step failed is still
  // disposed of.
  if (c != nullptr) HostDisposeAtomContainer(c);
  LMSLibRelease();
  // The sample is the description's whole text, not the parsed container. These fields are filled
  // even on an error, which is harmless because ImportDataRef then drops the plan.
  plan->sample = text;
  plan->format = kSDPFormat;
  plan->play = true;
  return err;
}

// The option value after "name=" up to the line's end.
int32_t OptionValue(string_view line, size_t nameLength) {
  // The line must already have passed HasOption with the same name; a nameLength beyond the line's
  // end would make substr throw.
  const string_view v = line.substr(nameLength);
  return ParseDecimal(v.data(), uint32_t(v.size()), 0, nullptr);
}

bool HasOption(string_view line, const char* name) {
  return HasPrefixCI(line.data(), uint32_t(line.size()), name, uint32_t(std::strlen(name)));
}

// Takes the first line that is not blank as the URL and the lines after it as options. The URL's
// prefix must be in the component's table, since the format found there becomes the sample's
// format. Options are collected first and combined after the loop, so their order in the text does
// not matter; when a numeric option is repeated, the last accepted value wins.
LMSErr PlanURL(ComponentInstance self, const string& text, TrackPlan* plan) {
  size_t at = 0;
  while (at < text.size() && IsBlank(text[at])) ++at;
  size_t end = at;
  while (end < text.size() && text[end] != 0 && text[end] != '\r' && text[end] != '\n') ++end;
  plan->format = FormatFromTable(self, text.data() + at, end - at);
  if (plan->format == 0) return kErrStreamBadData;
  plan->sample = text.substr(at, end - at);

  // Records which options were given, so that an explicit 0 differs from an absent one: 0x1 width,
  // 0x2 height, 0x4 offset, 0x8 duration, 0x10 autoplay, 0x20 timescale.
  uint32_t flags = 0;
  int32_t width = 0, height = 0, scale = 0, offset = 0, duration = 0;
  bool haveNext = false;
  at = end;
  // Blank characters before a line are skipped, so a blank line does not
  // end the options: only a NUL or the end of the data does.
  while (at < text.size()) {
    while (at < text.size() && IsBlank(text[at])) ++at;
    if (at >= text.size() || text[at] == 0) break;
    size_t lineEnd = at;
    while (lineEnd < text.size() && text[lineEnd] != 0 && text[lineEnd] != '\r' && text[lineEnd] != '\n') ++lineEnd;
    const string_view line(text.data() + at, lineEnd - at);
    if (HasOption(line, "next=")) {
      const string_view url = line.substr(5);
      // The first URL with a known prefix is kept. One with an unknown prefix is ignored and
      // leaves the place free for a later line.
      if (!haveNext && FormatFromTable(self, url.data(), url.size()) != 0) {
        plan->next.assign(url.data(), url.size());
        plan->next.push_back('\0');
        haveNext = true;
      }
    } else if (HasOption(line, "width=")) {
      if (int32_t v = OptionValue(line, 6); v > 0) {
        width = std::min(v, kMaxSide);
        flags |= 0x1;
      }
    } else if (HasOption(line, "height=")) {
      if (int32_t v = OptionValue(line, 7); v >= 0) {
        height = std::min(v, kMaxSide);
        flags |= 0x2;
      }
    } else if (HasOption(line, "timescale=")) {
      if (int32_t v = OptionValue(line, 10); v > 0) {
        scale = v;
        flags |= 0x20;
      }
    } else if (HasOption(line, "offset=")) {
      if (int32_t v = OptionValue(line, 7); v >= 0) {
        offset = v;
        flags |= 0x4;
      }
    } else if (HasOption(line, "duration=")) {
      if (int32_t v = OptionValue(line, 9); v >= 0) {
        duration = v;
        flags |= 0x8;
      }
    } else if (HasOption(line, "autoplay")) {
      flags |= 0x10;
    }
    // Moves to the line break, which the next round skips as a blank. Lines that match no option
    // are passed over the same way.
    at = lineEnd;
  }
  // A size counts only when both sides were given: width=320 alone still yields 160 by 120.
  if ((flags & 0x3) == 0x3) {
    plan->width = Fixed(width << 16);
    plan->height = Fixed(height << 16);
  } else {
    plan->width = Fixed(160 << 16);
    plan->height = Fixed(120 << 16);
  }
  plan->volume = 0x100;
  plan->scale = (flags & 0x20) != 0 ? scale : kMovieScale;
  if ((flags & 0x8) != 0) {
    // The sample must reach past the skipped start, so the offset is added to the duration. With
    // offset=600 and duration=1200 the sample lasts 1800 and the track plays 600 to 1800, which is
    // the 1200 asked for. The sum is made in 64 bits because two large 32-bit values would
    // overflow. Without a duration the sample stays indefinite.
    const int64_t sum = int64_t(duration) + ((flags & 0x4) != 0 ? offset : 0);
    plan->sampleDuration = HostTimeValue(std::min<int64_t>(sum, kHostIndefiniteDuration));
  }
  plan->mediaStart = (flags & 0x4) != 0 ? offset : 0;
  // An explicit duration=0 ends up here, since the sample's length then equals the offset.
  if (plan->mediaStart >= plan->sampleDuration) return kErrStreamBadData;  // nothing left to play
  plan->play = (flags & 0x10) != 0;
  return kErrNone;
}

// Searches the whole text for the first web address, so a playlist may have other lines or a key
// such as File1= before it. The address runs to a space, CR, LF or NUL, and its scheme is replaced
// by the shoutcast one. Width and height keep their zeros, as the track has only sound.
LMSErr PlanShoutCast(const string& text, TrackPlan* plan) {
  static constexpr char kHTTP[] = "http://";
  const char* found = FindSubstringCI(text.data(), uint32_t(text.size()), kHTTP, uint32_t(sizeof kHTTP - 1));
  if (found == nullptr) return kErrStreamBadData;
  const char* from = found + (sizeof kHTTP - 1);
  const char* end = text.data() + text.size();
  const char* stop = from;
  while (stop < end && *stop != ' ' && *stop != '\r' && *stop != '\n' && *stop != 0) ++stop;
  if (stop == from) return kErrStreamBadData;
  plan->sample = "shoutcast://" + string(from, size_t(stop - from));
  plan->format = kIcyFormat;
  plan->volume = 0x100;
  plan->play = true;
  return kErrNone;
}

// ---- building the movie ---------------------------------------------------------
LMSErr AddTrack(const TrackPlan& plan, HostMovie movie, HostTrack* outTrack) {
  HostTrack track = HostMovieAddTrack(movie, plan.width, plan.height, plan.volume);
  if (track == nullptr) return HostMovieGetError() != kErrNone ? HostMovieGetError() : kErrMemFull;
  LMSErr err = kErrNone;
  Handle dataRef = MovieImport_NewTextDataRef(plan.sample.data(), plan.sample.size());
  StreamSampleDescription d{};
  d.size = sizeof d;
  d.format = plan.format;
  // Refers to the media's first data reference, the one passed when the media is created below.
  d.dataRefIndex = 1;
  d.one = 1;
  Handle description = HostHandleFromBytes(&d, sizeof d);
  if (dataRef == nullptr || description == nullptr) err = kErrMemFull;
  HostMedia media = nullptr;
  if (err == kErrNone) {
    // The text travels inside the data reference itself, so the movie does not depend on the
    // source it was imported from.
    media = HostTrackCreateMedia(track, kStreamingMediaType, plan.scale, dataRef, kDataRefTypeHandle);
    if (media == nullptr) err = kErrMemFull;
  }
  if (err == kErrNone)
    err = HostMediaAddSampleReference(media, 0, uint32_t(plan.sample.size()), plan.sampleDuration, description, 1, 0,
                                      nullptr);
  if (err == kErrNone) {
    // The indefinite value is a marker and not a length; subtracting mediaStart from it would turn
    // it into an ordinary, very long duration.
    const HostTimeValue mediaDuration = plan.sampleDuration >= kHostIndefiniteDuration
                                            ? kHostIndefiniteDuration
                                            : plan.sampleDuration - plan.mediaStart;
    err = HostTrackInsertMedia(track, 0, plan.mediaStart, mediaDuration, 0x10000);
  }
  if (err == kErrNone) {
    HostUserData ud = HostMovieGetUserData(movie);
    if (plan.play) {
      const uint8_t one = 1;
      err = HostUserDataSetItem(ud, &one, 1, kUserDataPlay, 1);
    }
    // The stored item includes the closing NUL that PlanURL appended. An empty string means that
    // no next URL was given.
    if (err == kErrNone && !plan.next.empty()) {
      Handle next = HostHandleFromBytes(plan.next.data(), plan.next.size());
      err = next != nullptr ? HostUserDataAddItem(ud, next, kUserDataNext) : kErrMemFull;
      if (next != nullptr) HostFreeHandle(next);
    }
  }
  if (dataRef != nullptr) HostFreeHandle(dataRef);
  if (description != nullptr) HostFreeHandle(description);
  if (err != kErrNone) {
    HostTrackDispose(track);
    return err;
  }
  if (outTrack != nullptr) *outTrack = track;
  return kErrNone;
}

// Reads the data reference's bytes from the offset to the limit.
LMSErr ReadData(MovieImporterGlobals* g, Handle dataRef, FourCC type, HostMovie movie, string* out, bool* none) {
  *none = false;
  const Component handler = HostCall_2056b(dataRef, type);
  ComponentInstance dh = 0;
  LMSErr err = HostOpenDataHandler(handler, dataRef, type, HostMovieGetTimeBase(movie), &dh);
  if (err != kErrNone) return err;
  err = LMSErr(CallComponentSelector(dh, kDataHOpenForReadSelect));
  int32_t size32 = 0;  // the selector's answer is 32-bit
  if (err == kErrNone) err = LMSErr(CallComponentSelector(dh, kDataHGetFileSizeSelect, &size32));
  int64_t size = size32;
  if (err == kErrNone) {
    // The limit may lie beyond the real end, so the smaller of the two is the end of the read.
    size = std::min<int64_t>(size, g->limit);
    // An offset past the end is not an error: the import succeeds without adding a track. An
    // offset exactly at the end goes on and reads an empty text.
    if (int64_t(g->offset) > size) {
      *none = true;
    } else if (size - g->offset > int64_t(kMovieImportMaxBytes)) {
      err = kErrStreamBadData;
    } else {
      const uint32_t n = uint32_t(size - g->offset);
      Handle h = HostAllocateHandle(n);
      if (h == nullptr) err = kErrMemFull;
      if (err == kErrNone && n > 0)
        err = LMSErr(CallComponentSelector(dh, kDataHGetDataSelect, h, int64_t(0), int64_t(g->offset), int32_t(n)));
      if (err == kErrNone) out->assign(*h, n);
      if (h != nullptr) HostFreeHandle(h);
    }
    CallComponentSelector(dh, kDataHCloseForReadSelect);
  }
  HostCloseComponent(dh);
  return err;
}

// The common path of all three importers: read the bytes, let the reading for this kind turn them
// into a TrackPlan, then add one track from it. The movie is not given a track until the plan is
// complete, so text that cannot be read leaves no track behind. The outputs are cleared before the
// checks, so a refused call does not leave old values in them.
LMSErr ImportDataRef(Kind kind, MovieImporterGlobals* g, Handle dataRef, FourCC type, HostMovie movie,
                     HostTrack* outTrack, HostTimeValue* outDuration, uint32_t inFlags, uint32_t* outFlags) {
  if (outFlags != nullptr) *outFlags = 0;
  if (outTrack != nullptr) *outTrack = nullptr;
  // A new track is made on every import, so a caller that insists on its own track is refused.
  if ((inFlags & kMovieImportMustUseTrack) != 0) return kErrInvalidTrack;
  if (dataRef == nullptr || type == 0 || movie == nullptr) return kErrParam;
  string text;
  bool none = false;
  if (LMSErr err = ReadData(g, dataRef, type, movie, &text, &none); err != kErrNone || none) return err;
  TrackPlan plan;
  LMSErr err = kErrNone;
  switch (kind) {
    case Kind::SDP:
      err = PlanSDP(text, &plan);
      break;
    case Kind::URL:
      err = PlanURL(g->h.self, text, &plan);
      break;
    case Kind::ShoutCast:
      err = PlanShoutCast(text, &plan);
      break;
  }
  if (err == kErrNone) err = AddTrack(plan, movie, outTrack);
  if (err == kErrNone && outDuration != nullptr)
    *outDuration = kind == Kind::URL ? HostTrackGetDuration(*outTrack) : plan.addedDuration;
  return err;
}

// ---- the components ------------------------------------------------------------
ComponentResult Importer_Open(MovieImporterGlobals*, ComponentInstance self) {
  void* rec = nullptr;
  const ComponentResult r = OpenBaseRecord(self, sizeof(MovieImporterGlobals), &rec);
  if (r == 0) {
    auto* g = static_cast<MovieImporterGlobals*>(rec);
    g->offset = 0;
    // The largest signed 32-bit value, which no size from the data handler's 32-bit answer can
    // exceed. Until SetOffsetAndLimit is called, the whole data is read.
    g->limit = 0x7FFFFFFF;
  }
  return r;
}

ComponentResult Importer_Close(MovieImporterGlobals* g) { return CloseRecord(g ? &g->h : nullptr); }
ComponentResult Importer_Target(MovieImporterGlobals* g, ComponentInstance target) {
  return Target_StoreOnly(&g->h, target);
}
// Only stores the range; ReadData applies it. The values stay in force for later imports by the
// same instance until they are set again.
ComponentResult Importer_SetOffsetAndLimit(MovieImporterGlobals* g, uint32_t offset, uint32_t limit) {
  g->offset = offset;
  g->limit = limit;
  return 0;
}

// The unnamed parameters, a target track and an insertion time, are accepted because the selector
// passes them, but they are not used: the media goes into a new track at time 0.
template <Kind K>
ComponentResult Importer_ImportDataRef(MovieImporterGlobals* g, Handle dataRef, FourCC type, HostMovie movie,
                                       HostTrack, HostTrack* outTrack, HostTimeValue, HostTimeValue* outDuration,
                                       uint32_t inFlags, uint32_t* outFlags) {
  return ImportDataRef(K, g, dataRef, type, movie, outTrack, outDuration, inFlags, outFlags);
}

template <Kind K>
ComponentResult Importer_ImportFile(MovieImporterGlobals* g, const HostFileSpec* file, HostMovie movie, HostTrack,
                                    HostTrack* outTrack, HostTimeValue, HostTimeValue* outDuration, uint32_t inFlags,
                                    uint32_t* outFlags) {
  if (outFlags != nullptr) *outFlags = 0;
  if (file == nullptr) return kErrParam;
  Handle alias = nullptr;
  // The file is turned into an alias data reference so that it can take the common path. The alias
  // belongs to this function and is freed after the import, whatever its result.
  if (LMSErr err = HostNewFileAlias(nullptr, file, &alias); err != kErrNone) return err;
  const LMSErr err = ImportDataRef(K, g, alias, kDataRefTypeAlias, movie, outTrack, outDuration, inFlags, outFlags);
  HostFreeHandle(alias);
  return err;
}

template <Kind K>
ComponentResult Importer_ImportHandle(MovieImporterGlobals* g, Handle data, HostMovie movie, HostTrack,
                                      HostTrack* outTrack, HostTimeValue, HostTimeValue* outDuration,
                                      uint32_t inFlags, uint32_t* outFlags) {
  if (outFlags != nullptr) *outFlags = 0;
  // An empty handle is refused here, before either the validation or the import.
  if (data == nullptr || !HostHandleSize(data)) return kErrParam;
  if (K == Kind::URL && movie == nullptr) {
    // Validation only: does a known prefix begin the text?
    const size_t size = std::min<size_t>(HostHandleSize(data), kMovieImportMaxBytes);
    const char* text = *data;
    size_t length = 0;
    while (length < size && text[length] != 0) ++length;
    // No NUL was found within the cap and more data follows, so the text is longer than an import
    // would accept. Data of exactly the cap's size passes this test.
    if (length == size && HostHandleSize(data) > kMovieImportMaxBytes) return kErrStreamBadData;  // past the cap
    return FormatFromTable(g->h.self, text, length) != 0 ? 0 : kErrStreamBadData;
  }
  // A handle data reference holds the data handle itself as its content, so the wrapper contains
  // the pointer and not a copy of the text. Freeing the wrapper leaves the caller's data
  // untouched.
  Handle wrapper = HostHandleFromBytes(&data, sizeof data);
  if (wrapper == nullptr) return kErrMemFull;
  const LMSErr err =
      ImportDataRef(K, g, wrapper, kDataRefTypeHandle, movie, outTrack, outDuration, inFlags, outFlags);
  HostFreeHandle(wrapper);
  return err;
}

template <int16_t MimeID>
ComponentResult Importer_GetMIMETypeList(MovieImporterGlobals* g, Handle* outList) {
  // On success the new handle passes to the caller; nothing here frees it.
  if (outList == nullptr) return kErrParam;
  *outList = ComponentResource(g->h.self, FCC("mime"), MimeID);
  return *outList != nullptr ? 0 : kErrResNotFound;
}

template <int32_t V>
ComponentResult Importer_Version(MovieImporterGlobals*) {
  return V;
}

// Takes both the entry and its argument layout from the function, so the two cannot disagree when
// a signature changes.
#define ROUTINE(fn) RoutineEntry<&fn>(RoutineLayout<&fn>())

// Builds the selector rows shared by the three components, which differ only in kind, version,
// MIME list and whether they import from handles. Without handle support the selector keeps its
// row but is marked as not implemented.
template <Kind K, int32_t Version, int16_t MimeID, bool Handles>
constexpr auto ImporterRows() {
  return std::array{
      SelectorRow{kComponentOpenSelect, ROUTINE(Importer_Open)},
      SelectorRow{kComponentCloseSelect, ROUTINE(Importer_Close)},
      SelectorRow{kComponentCanDoSelect, CanDoEntry()},
      SelectorRow{kComponentVersionSelect, ROUTINE(Importer_Version<Version>)},
      SelectorRow{kComponentTargetSelect, ROUTINE(Importer_Target)},
      SelectorRow{kMovieImportHandleSelect,
                  Handles ? ROUTINE(Importer_ImportHandle<K>) : NotImplementedEntry()},
      SelectorRow{kMovieImportFileSelect, ROUTINE(Importer_ImportFile<K>)},
      SelectorRow{kMovieImportDataRefSelect, ROUTINE(Importer_ImportDataRef<K>)},
      SelectorRow{kMovieImportGetMIMETypeListSelect, ROUTINE(Importer_GetMIMETypeList<MimeID>)},
      SelectorRow{kMovieImportSetOffsetAndLimitSelect, ROUTINE(Importer_SetOffsetAndLimit)},
  };
}

// SDP is the one kind that does not import from handles; files and other data references still
// work.
constexpr auto kSDPTable = MakeSelectorTable<6>(
    [] { return ImporterRows<Kind::SDP, kSDPMovieImportVersion, kSDPMimeListID, false>(); });
constexpr auto kURLTable = MakeSelectorTable<6>(
    [] { return ImporterRows<Kind::URL, kStrmURLMovieImportVersion, kStrmURLMimeListID, true>(); });
constexpr auto kShoutCastTable = MakeSelectorTable<6>(
    [] { return ImporterRows<Kind::ShoutCast, kShoutCastMovieImportVersion, kShoutCastMimeListID, true>(); });

}  // namespace

// Reads a table made of a 16-bit big-endian count, then for each entry a four-byte format and a
// prefix ending in NUL. An entry for "rtsp:" takes 4 + 5 + 1 = 10 bytes, so the second entry
// starts at 12. The first match wins, so a longer prefix must stand before a shorter one that it
// begins with. A table that ends too early gives 0, and an empty prefix matches nothing.
FourCC MovieImport_FormatForURL(const uint8_t* table, size_t tableSize, const char* text, size_t length) {
  if (table == nullptr || tableSize < 2 || text == nullptr) return 0;
  const uint32_t count = ReadBE16(table);
  size_t at = 2;
  for (uint32_t i = 0; i < count; ++i) {
    if (at + 4 > tableSize) return 0;
    const FourCC format = ReadBE32(table + at);
    at += 4;
    // The search is bounded by the table's end, so a prefix without its NUL is not read past it.
    const void* nul = std::memchr(table + at, 0, tableSize - at);
    if (nul == nullptr) return 0;
    const char* prefix = reinterpret_cast<const char*>(table + at);
    const size_t prefixLength = size_t(static_cast<const uint8_t*>(nul) - (table + at));
    at += prefixLength + 1;
    if (prefixLength > 0 && HasPrefixCI(text, uint32_t(length), prefix, uint32_t(prefixLength))) return format;
  }
  return 0;
}

// Lays out a handle data reference that carries its own data: a zeroed header, then an atom of a
// big-endian size, the tag "data" and the text. The size counts its own eight bytes, so 20 bytes
// of text give 28, stored as 00 00 00 1C. The text gets no closing NUL. Null is returned for text
// that is too long.
Handle MovieImport_NewTextDataRef(const char* text, size_t length) {
  if (length > kMovieImportMaxBytes * 16) return nullptr;
  string bytes(kHandleDataRefHeaderBytes, '\0');
  const uint32_t size = uint32_t(8 + length);
  const uint8_t head[8] = {uint8_t(size >> 24), uint8_t(size >> 16), uint8_t(size >> 8), uint8_t(size), 'd', 'a', 't',
                           'a'};
  bytes.append(reinterpret_cast<const char*>(head), sizeof head);
  bytes.append(text, length);
  return HostHandleFromBytes(bytes.data(), bytes.size());
}

// Calls the import through the component's selector, so any instance with that selector can be
// passed. The arguments must keep the order of Importer_ImportHandle's parameters after the
// globals.
ComponentResult MovieImporterImportHandle(ComponentInstance ci, Handle data, HostMovie movie, HostTrack targetTrack,
                                          HostTrack* outTrack, HostTimeValue atTime, HostTimeValue* outDuration,
                                          uint32_t inFlags, uint32_t* outFlags) {
  return CallComponentSelector(ci, kMovieImportHandleSelect, data, movie, targetTrack, outTrack, atTime, outDuration,
                               inFlags, outFlags);
}

ComponentResult MovieImporterImportDataRef(ComponentInstance ci, Handle dataRef, FourCC dataRefType, HostMovie movie,
                                           HostTrack targetTrack, HostTrack* outTrack, HostTimeValue atTime,
                                           HostTimeValue* outDuration, uint32_t inFlags, uint32_t* outFlags) {
  return CallComponentSelector(ci, kMovieImportDataRefSelect, dataRef, dataRefType, movie, targetTrack, outTrack,
                               atTime, outDuration, inFlags, outFlags);
}

// The component's entry point, exported with C linkage so that its name stays unmangled. The three
// entry points share all their code and differ only in the selector table they pass on.
extern "C" __attribute__((visibility("default"))) ComponentResult SDPMovieImport_ComponentDispatch(
    ComponentParameters* params, void* storage) {
  return ComponentDispatch(kSDPTable.view(), ComponentKind::Base, params, storage);
}

extern "C" __attribute__((visibility("default"))) ComponentResult StrmURLMovieImport_ComponentDispatch(
    ComponentParameters* params, void* storage) {
  return ComponentDispatch(kURLTable.view(), ComponentKind::Base, params, storage);
}

extern "C" __attribute__((visibility("default"))) ComponentResult ShoutCastMovieImport_ComponentDispatch(
    ComponentParameters* params, void* storage) {
  return ComponentDispatch(kShoutCastTable.view(), ComponentKind::Base, params, storage);
}
