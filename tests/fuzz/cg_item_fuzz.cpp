// libFuzzer target: channel-guide items as the guide file hands them back.
//
// The input is an item's container bytes (a 'subs' resource). Bytes that
// are not one well-formed container are refused before anything reads
// them. An accepted item is read by every reader the guide uses: texts
// stay inside their buffers and terminated (also when the atom holds
// children instead of text), a location is never longer
// than its record, a list entry is "1," or "2," data under a non-empty
// name, and an exported URL holds no password. Then the passwords are
// taken out of the item: it must stay one container, and no URL location
// of it may keep a password.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/host_calls.h"
#include "core/url_text.h"
#include "inet/cg_movie_lists.h"
#include "inet/channel_guide_items.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

bool IsContainer(HostAtomContainer c) {
  FourCC type = 0;
  return HostAtomGetTypeAndID(c, kHostAtomRoot, &type, nullptr) == kErrNone;
}

// The location text, when the item has a URL location.
bool URLLocation(const CGItemRef& item, size_t inputSize, std::string* url) {
  Handle location = nullptr;
  FourCC kind = 0;
  if (CGGetLocation(&item, &location, &kind) != kErrNone) {
    Check(location == nullptr && kind == 0);
    return false;
  }
  const size_t size = HostHandleSize(location);
  Check(size + size_t(kCGLocationHeaderSize) <= inputSize);
  url->assign(*location, size);
  HostFreeHandle(location);
  return kind == kCGLocationKindURL;
}

void ReadEverything(const CGItemRef& item, size_t inputSize) {
  for (FourCC type : {kCGTitleAtom, kCGCategoryAtom, kCGTitleConfigAtom}) {
    char small[8], large[kCGCategoryLimit + 1];
    std::memset(small, 'x', sizeof small);
    // An atom that holds children instead of text is an error; the buffer
    // is a terminated text either way.
    CGGetText(&item, type, small, sizeof small);
    Check(std::memchr(small, 0, sizeof small) != nullptr);
    CGGetText(&item, type, large, sizeof large);
    Check(std::memchr(large, 0, sizeof large) != nullptr);
  }
  std::string url;
  URLLocation(item, inputSize, &url);
  CGMovieListEntry entry;
  if (CGMovieListEntryForItem(&item, &entry)) {
    Check(!entry.name.empty() && entry.name.size() <= kCGTitleLimit);
    Check(entry.data.size() > 2 && (entry.data.compare(0, 2, "1,") == 0 || entry.data.compare(0, 2, "2,") == 0));
    if (entry.data[0] == '1') Check(URLWithoutPassword(entry.data.substr(2)) == entry.data.substr(2));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Handle item = HostHandleFromBytes(data, size);
  if (item == nullptr) return 0;
  if (IsContainer(item)) {
    const CGItemRef ref{item, kHostAtomRoot};
    ReadEverything(ref, size);
    if (CGStripLocationPasswords(&ref) == kErrNone) {
      Check(IsContainer(item));
      std::string url;
      if (URLLocation(ref, HostHandleSize(item), &url)) Check(URLWithoutPassword(url) == url);
      ReadEverything(ref, HostHandleSize(item));
    }
  }
  HostFreeHandle(item);
  return 0;
}
