// libFuzzer target: the bytes of a table of contents. They are read as the
// table is read; then a fixed script of edits (a new entry, a disposal, a
// removal by value) and a walk that deletes through a recording hook run
// over it. The walk may only ever ask to delete files of URLs it was given
// (never "no URL"), the working table holds no disposed entry, and the
// table written back within its budget reads again as a dictionary.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/host_calls.h"
#include "inet/cache_toc.h"
#include "inet/plinth_ref.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

struct Recorder {
  int deletions = 0;
};

int32_t RecordDelete(void* context, const char* url) {
  Check(url != nullptr);
  auto* r = static_cast<Recorder*>(context);
  ++r->deletions;
  // Every third file is busy.
  return r->deletions % 3 == 0 ? 32 : 0;
}

bool NoCreationTime(void*, const char*, double*) { return false; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  PNRef table(LMSCacheTOCDict_Parse(data, size));
  if (!table) return 0;
  Check(HostPNGetTypeID(table.get()) == HostPNDictionaryGetTypeID());
  LMSCacheTOCDict_SetValue(table.mut(), "http://u:secret@example.com/a", "http://example.com/a");
  LMSCacheTOCDict_MarkDisposed(table.mut(), "http://example.com/a");
  LMSCacheTOCDict_MarkDisposed(table.mut(), "http://u:***@example.com/a");
  PNRef removed(LMSCacheTOCDict_WithoutKeys(table.get(), {"http://example.com/b", ""}, true));
  Check(bool(removed));

  Recorder recorder;
  LMSCacheTOCWalkHooks hooks{RecordDelete, NoCreationTime, nullptr, &recorder};
  LMSCacheTOCWalkOptions options{false, 0.0, "example.com", true};
  LMSCacheTOCWalkResult result;
  LMSCacheTOC_Walk(removed.get(), options, hooks, &result);
  Check(result.working != nullptr);
  PNRef working(result.working);
  const PNIndex count = HostPNDictionaryGetCount(working.get());
  std::vector<const void*> keys(static_cast<size_t>(count));
  if (count > 0) HostPNDictionaryGetKeysAndValues(working.get(), keys.data(), nullptr);
  for (const void* key : keys) {
    std::string text(size_t(HostPNStringGetLength(key)) * 4 + 1, '\0');
    if (HostPNStringGetCString(key, text.data(), PNIndex(text.size()), kPNStringEncodingUTF8)) Check(text[0] != '-');
  }
  Check(int(result.drop.size() + result.remove.size() + result.markDisposed.size()) <= recorder.deletions);

  PNRef written(LMSCacheTOCDict_Serialize(removed.mut(), 64 * 1024));
  if (!written) return 0;
  Check(size_t(HostPNDataGetLength(written.get())) <= 64 * 1024 || HostPNDictionaryGetCount(removed.get()) == 0);
  PNRef again(LMSCacheTOCDict_Parse(HostPNDataGetBytePtr(written.get()), size_t(HostPNDataGetLength(written.get()))));
  Check(again && HostPNGetTypeID(again.get()) == HostPNDictionaryGetTypeID());
  return 0;
}
