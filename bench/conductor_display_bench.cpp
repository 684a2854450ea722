// The base receive conductor's drawing idle with two visual streams at
// 320x240 and 1280x720: side by side (each handler draws straight to the
// port) and overlapping (the handlers draw into the offscreen, which is
// cleared and then drawn to the port), beside the baseline of painting the
// same two rectangles into the port directly. Each handler paints its
// rectangle at every drawing idle, as a handler with a new frame would.
// The ratios show what the conductor's layout and compositing add per
// presented frame; the idle with nothing new shows that a valid
// background is not erased again.
#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include <map>
#include <string>

#include "bench/bench_support.h"
#include "control/base_rcv_conductor.h"
#include "control/conductor.h"
#include "control/sh_calls.h"
#include "core/component_frame.h"
#include "core/host_calls.h"
#include "core/media_params.h"

namespace {

// The same code serves twice without a clash: here it is a subtype under 'shlr', while kPropType
// is a component type.
constexpr FourCC kHandlerSubtype = FCC("bnch");
constexpr FourCC kPropType = FCC("bnch");

// What the conductor has told one handler through the set calls, kept until its next idle. Width
// and height are 16.16 fixed point, and the matrix starts as the identity.
struct Painter {
  HostPort port = nullptr;
  HostMatrix matrix{{{kFixed1, 0, 0}, {0, kFixed1, 0}, {0, 0, kFract1}}};
  Fixed width = 0, height = 0;
  HostRGBColor color{0xFFFF, 0, 0};
};
// Keyed by component instance. References into a std::map survive later inserts, so opening a
// second painter doesn't disturb the first.
std::map<ComponentInstance, Painter>& Painters() {
  static std::map<ComponentInstance, Painter> p;
  return p;
}
struct Props {
  int w, h, x;
};
// Keyed by stream id. Scene writes the entries and PropDispatch reads them, which is how the
// layout of a scene reaches the conductor.
std::map<uint32_t, Props>& StreamProps() {
  static std::map<uint32_t, Props> p;
  return p;
}

// Stands in for a visual stream handler: it stores the port, matrix and size it is given, and
// paints one rectangle at each drawing idle.
ComponentResult HandlerDispatch(ComponentParameters* p, void* storage) {
  const uintptr_t* a = ComponentParamSlots(p);
  if (p->what == kComponentOpenSelect) {
    // The instance serves as its own storage value. Later calls arrive with the storage, which
    // leads straight back to the Painter made here.
    HostSetInstanceStorage(ComponentInstance(a[0]), reinterpret_cast<void*>(a[0]));
    Painters()[ComponentInstance(a[0])];
    return 0;
  }
  Painter& h = Painters()[ComponentInstance(reinterpret_cast<uintptr_t>(storage))];
  switch (p->what) {
    // Says yes to 'eyes' alone, which marks the handler as a visual one.
    case kSHHasCharacteristicSelect:
      *reinterpret_cast<uint8_t*>(a[1]) = FourCC(a[0]) == FCC("eyes");
      return 0;
    case kSHSetPortSelect: h.port = reinterpret_cast<HostPort>(a[0]); return 0;
    case kSHSetMatrixSelect: h.matrix = *reinterpret_cast<const HostMatrix*>(a[0]); return 0;
    case kSHSetDimensionsSelect: h.width = Fixed(a[0]); h.height = Fixed(a[1]); return 0;
    case kSHIdleSelect: {
      auto* out = reinterpret_cast<uint32_t*>(a[2]);
      // A query must not paint. It reports the overdue result and leaves the port alone.
      if ((uint32_t(a[1]) & kSHIdleQueryOnly) != 0) {
        *out = kSHIdleResultOverdue;
        return 0;
      }
      HostPort oldPort = nullptr;
      HostDevice oldDevice = nullptr;
      // The current port is shared by all drawing code, so it is saved here and put back after the
      // painting.
      HostGetGWorld(&oldPort, &oldDevice);
      HostSetGWorld(h.port, nullptr);
      // The shift drops the fraction. The rectangle starts at the origin and the matrix moves it:
      // 106 wide with an offset of 213 lands on 213 to 319.
      HostRect r{0, 0, int16_t(h.height >> 16), int16_t(h.width >> 16)};
      HostTransformRect(&h.matrix, &r);
      HostSetForeColor(&h.color);
      HostPaintRect(&r);
      HostSetGWorld(oldPort, oldDevice);
      *out = kSHIdleResultDrew;
      return 0;
    }
    default:
      // Other selectors answer 0, so set calls that this painter ignores still succeed for the
      // conductor.
      return p->what < 0 ? 0 : 0;
  }
}

// Answers the size and matrix of a stream from StreamProps. An unknown stream or property gets
// kErrStreamUnsupported, and other selectors from 0 up are reported as not implemented.
ComponentResult PropDispatch(ComponentParameters* p, void*) {
  const uintptr_t* a = ComponentParamSlots(p);
  if (p->what == kComponentOpenSelect) {
    HostSetInstanceStorage(ComponentInstance(a[0]), reinterpret_cast<void*>(a[0]));
    return 0;
  }
  if (p->what != kConductorGetInfoSelect) return p->what < 0 ? 0 : kComponentSelectorNotImplemented;
  auto it = StreamProps().find(uint32_t(a[0]));
  if (it == StreamProps().end()) return kErrStreamUnsupported;
  if (FourCC(a[1]) == FCC("odim")) {
    auto* size = reinterpret_cast<Fixed*>(a[2]);
    // Pixels become 16.16 fixed point: 213 is stored as 13,959,168.
    size[0] = Fixed(it->second.w) << 16;
    size[1] = Fixed(it->second.h) << 16;
    return 0;
  }
  if (FourCC(a[1]) == FCC("omat")) {
    auto* m = reinterpret_cast<HostMatrix*>(a[2]);
    HostSetIdentityMatrix(m);
    HostTranslateMatrix(m, Fixed(it->second.x) << 16, 0);
    return 0;
  }
  return kErrStreamUnsupported;
}

bool Start() {
  static const bool ok = [] {
    if (!lmsbench::InitLibraryInStandInRoot()) return false;
    int32_t version = 0;
    HostGetSystemValue(FCC("lmim"), &version);
    // RTLD_NOLOAD finds the host only if it is already loaded, so the system value call above,
    // which binds it, has to come first.
    void* host = dlopen((std::string(LMS_STAGE_DIR) + "/Lumaro.lms").c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (host == nullptr) return false;
    auto load = reinterpret_cast<decltype(&LumaroHost_LoadExtension)>(dlsym(host, "LumaroHost_LoadExtension"));
    auto reg = reinterpret_cast<decltype(&LumaroHost_RegisterComponent)>(dlsym(host, "LumaroHost_RegisterComponent"));
    // Starts as a failure, so a load that never sets it isn't taken for success.
    int16_t result = -1;
    if (!load || !reg || load(LMS_LIBRARY_PATH, &result) != 0 || result != 0)
      return false;
    const ComponentDescription h{FCC("shlr"), kHandlerSubtype, FCC("bnch"), 0, 0};
    const ComponentDescription t{kPropType, kPropType, FCC("bnch"), 0, 0};
    return reg(&h, &HandlerDispatch, "painter", 1) != 0 && reg(&t, &PropDispatch, "properties", 1) != 0;
  }();
  return ok;
}

// The conductor's callback; it accepts each message and does nothing, so no callback work enters
// the timings.
int32_t Ignore(int32_t, FourCC, void*, uintptr_t) { return 0; }

// A base conductor in stream-handler mode with two painters; overlap puts
// the second over the first.
struct Scene {
  ComponentInstance base = 0, prop = 0, handlers[2] = {0, 0};
  HostGWorld port = nullptr;
  MediaParams media{};
  Scene(int width, int height, bool overlap) {
    const HostRect r{0, 0, int16_t(height), int16_t(width)};
    HostNewImageOffscreen(&port, 32, &r, nullptr, nullptr, 0);
    LMSInitMediaParams(&media);
    media.width = Fixed(width) << 16;
    media.height = Fixed(height) << 16;
    media.port = port;
    media.graphicsMode = 0;
    HostOpenDefaultComponent(FCC("conr"), FCC("gnrc"), &base);
    HostOpenDefaultComponent(kPropType, kPropType, &prop);
    // Ties the property component to the base, so it has to come before the streams are announced
    // below.
    ComponentTarget(base, prop);
    ConductorInitParams p{kConductorDataNone, nullptr, 0, 0, nullptr, 0x20000, 0, 0, 600, &media, nullptr, &Ignore, 0};
    ConductorInitialize(base, &p);
    // At 320 wide, overlapping painters are 213 wide and placed at 0 and 106, so they share 106 to
    // 213. Side by side they are 106 wide at 0 and 213, with a gap between them.
    const int w = overlap ? width * 2 / 3 : width / 3;
    for (uint32_t i = 0; i < 2; ++i) {
      // Set before the notes below, so the layout is there whenever the conductor asks for it.
      // Stream ids start at 1.
      StreamProps()[i + 1] = Props{w, height, overlap ? int(i) * width / 3 : int(i) * 2 * width / 3};
      HostOpenDefaultComponent(FCC("shlr"), kHandlerSubtype, &handlers[i]);
      // The stream is announced first, as the handler note then refers to it by id.
      ConductorStreamNote sn{i + 1};
      ConductorNotify(base, &Ignore, 0, 0, kConductorNoteStreamNew, &sn);
      ConductorHandlerNote hn{i + 1, handlers[i]};
      ConductorNotify(base, &Ignore, 0, 0, kConductorNoteStreamHandler, &hn);
    }
  }
  ~Scene() {
    // The base goes first because it works with the other components; the port goes last because
    // the media parameters and painters point to it.
    HostCloseComponent(base);
    HostCloseComponent(prop);
    for (ComponentInstance h : handlers) HostCloseComponent(h);
    MediaParams_Dispose(&media);
    HostFreeOffscreen(port);
  }
  // The time and result flags are thrown away; only the cost of the call matters here.
  void Idle(uint32_t flags) {
    int64_t t = 0;
    uint32_t out = 0;
    ConductorIdle(base, 0, &t, flags, &out);
  }
};

void Baseline(benchmark::State& state) {
  if (!Start()) return state.SkipWithError("the library did not start");
  const int width = int(state.range(0)), height = int(state.range(1));
  HostGWorld port = nullptr;
  const HostRect box{0, 0, int16_t(height), int16_t(width)};
  HostNewImageOffscreen(&port, 32, &box, nullptr, nullptr, 0);
  const HostRGBColor red{0xFFFF, 0, 0};
  // These two match the side-by-side scene to within a pixel: at 320 wide they cover 0 to 106 and
  // 213 to 320.
  const HostRect a{0, 0, int16_t(height), int16_t(width / 3)};
  const HostRect b{0, int16_t(2 * width / 3), int16_t(height), int16_t(width)};
  for (auto _ : state) {
    HostSetGWorld(port, nullptr);
    HostSetForeColor(&red);
    HostPaintRect(&a);
    HostPaintRect(&b);
    // Resets the port inside the loop, as each painter also switches it and puts it back.
    HostSetGWorld(nullptr, nullptr);
  }
  HostFreeOffscreen(port);
}

void SideBySide(benchmark::State& state) {
  if (!Start()) return state.SkipWithError("the library did not start");
  Scene scene(int(state.range(0)), int(state.range(1)), false);
  // The redraw flag makes each idle a drawing one, so each iteration is one presented frame.
  for (auto _ : state) scene.Idle(kSHIdleRedraw);
}

void Overlapping(benchmark::State& state) {
  if (!Start()) return state.SkipWithError("the library did not start");
  Scene scene(int(state.range(0)), int(state.range(1)), true);
  for (auto _ : state) scene.Idle(kSHIdleRedraw);
}

// Nothing to draw and the background valid: what an idle costs.
void NothingNew(benchmark::State& state) {
  if (!Start()) return state.SkipWithError("the library did not start");
  Scene scene(int(state.range(0)), int(state.range(1)), false);
  // One idle before timing lets the conductor do its first-time work, such as the background, so
  // the loop sees only the steady state.
  scene.Idle(kSHIdleQueryOnly);
  for (auto _ : state) scene.Idle(kSHIdleQueryOnly);
}

BENCHMARK(Baseline)->Args({320, 240})->Args({1280, 720})->Unit(benchmark::kMicrosecond);
BENCHMARK(SideBySide)->Args({320, 240})->Args({1280, 720})->Unit(benchmark::kMicrosecond);
BENCHMARK(Overlapping)->Args({320, 240})->Args({1280, 720})->Unit(benchmark::kMicrosecond);
// One size only, as this case paints nothing whose cost would grow with the area.
BENCHMARK(NothingNew)->Args({320, 240})->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
