// XML stream descriptions: the whole import through the importer component
// (the host's parser, the element handlers, the atoms) beside expat alone
// over the same bytes with empty handlers, for descriptions of 1, 8 and 64
// streams. The ratio is what building the description costs on top of
// parsing it; the stream rows show whether that cost grows linearly.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <expat.h>

#include <string>

#include "bench/bench_support.h"
#include "control/xml_stream_import.h"
#include "core/component_frame.h"
#include "core/host_calls.h"

namespace {

// Builds a presentation whose streams alternate audio and video. Ports step by two from 5000, so
// 64 streams end at port 5126. Document size grows with the stream count, which lets the timings
// show how the cost scales.
std::string Description(int streams) {
  std::string s = "<?xml version=\"1.0\"?><presentation name=\"Benchmark\" description=\"Streams\">"
                  "<bufferdelay time=\"2.5\"/>";
  for (int i = 0; i < streams; ++i) {
    const std::string port = std::to_string(5000 + 2 * i);
    s += "<stream mediatype=\"" + std::string(i % 2 ? "video" : "audio") + "\" name=\"s" + std::to_string(i) +
         "\"><connection ipaddress=\"224.1.1.1\" port=\"" + port + "\" ttl=\"16\"/>"
         "<rtpmap payloadnum=\"96\" name=\"MP4A-LATM\"/><bufferdelay time=\"1\"/>"
         "<rtpinfo payloadnum=\"96\"></rtpinfo></stream>";
  }
  return s + "</presentation>";
}

// The function-local static runs the set-up once and keeps its outcome, a zero instance included.
// Library loading therefore stays outside the timed loops, and later sizes reuse the same
// importer.
ComponentInstance OpenImporter() {
  static const ComponentInstance importer = [] {
    if (!lmsbench::InitLibraryInStandInRoot()) return ComponentInstance(0);
    int32_t version = 0;
    HostGetSystemValue(FCC("lmim"), &version);  // binds the host
    // RTLD_NOLOAD yields a handle only when the library is already in the process, so this relies
    // on the host call just above having bound it.
    void* host = dlopen((std::string(LMS_STAGE_DIR) + "/Lumaro.lms").c_str(), RTLD_NOW | RTLD_NOLOAD);
    auto load = host ? reinterpret_cast<decltype(&LumaroHost_LoadExtension)>(dlsym(host, "LumaroHost_LoadExtension"))
                     : nullptr;
    // Starting at -1 makes a load that returns 0 without writing a result count as a failure.
    int16_t result = -1;
    if (!load || load((std::string(LMS_STAGE_DIR) + "/LMStreaming.so").c_str(), &result) != 0 || result != 0)
      return ComponentInstance(0);
    ComponentInstance ci = 0;
    return HostOpenDefaultComponent(kXMLStreamImportType, kXMLStreamImportSubType, &ci) == 0 ? ci : 0;
  }();
  return importer;
}

void BM_Import(benchmark::State& state) {
  const ComponentInstance importer = OpenImporter();
  if (importer == 0) return state.SkipWithError("the library did not start");
  const std::string xml = Description(int(state.range(0)));
  for (auto _ : state) {
    // A fresh container for each iteration. Its disposal below sits inside the timed loop, so the
    // cost shown covers building and freeing the atoms.
    HostAtomContainer c = nullptr;
    const ComponentResult r = CallComponentSelector(importer, kXMLStreamImportImportDataSelect, kXMLStreamDataType,
                                                    xml.data(), uint32_t(xml.size()), 0x20000u, &c);
    if (r != 0) return state.SkipWithError("import failed");
    HostDisposeAtomContainer(c);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(xml.size()));
}

void XMLCALL NoStart(void*, const XML_Char*, const XML_Char**) {}
void XMLCALL NoEnd(void*, const XML_Char*) {}

void BM_ExpatOnly(benchmark::State& state) {
  const std::string xml = Description(int(state.range(0)));
  for (auto _ : state) {
    // The parser is created and freed within each iteration, so the baseline covers its whole life
    // and not just the parse.
    XML_Parser p = XML_ParserCreate(nullptr);
    XML_SetElementHandler(p, NoStart, NoEnd);
    // XML_TRUE marks the buffer as the last one, so expat also reports a document that ends too
    // early.
    if (XML_Parse(p, xml.data(), int(xml.size()), XML_TRUE) != XML_STATUS_OK) {
      XML_ParserFree(p);
      return state.SkipWithError("parse failed");
    }
    XML_ParserFree(p);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(xml.size()));
}

}  // namespace

// Both benchmarks take the same three sizes so that their rows can be compared pair by pair.
BENCHMARK(BM_Import)->Arg(1)->Arg(8)->Arg(64);
BENCHMARK(BM_ExpatOnly)->Arg(1)->Arg(8)->Arg(64);

BENCHMARK_MAIN();
