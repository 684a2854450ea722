// The host's XML parser component ('pars'/'xml '): the client's refcon and
// element handlers, and Parse over a 'hndl' or 'alis' data reference.
//
// The document is copied (or read) into the parser's own buffer first, so
// a handler may change or free the caller's data, or even close the
// parser, while the parse runs: Parse keeps what it needs on its own.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "platform/host/builtin_components.h"
#include "platform/host/host_internal.h"

namespace {

constexpr uint32_t kXMLParserVersion = 0x00010001;
constexpr LMSErr kErrIO = -36;

struct ParserInstance {
  uintptr_t refcon = 0;
  XMLStartElementProc start = nullptr;
  XMLEndElementProc end = nullptr;
};

// A plain file read whole; -43 when missing, -36 when it cannot be read,
// kErrXMLRefused when it is larger than the parser takes.
LMSErr ReadDocumentFile(const std::string& path, std::vector<uint8_t>* out) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? LMSErr(kErrFileNotFound) : kErrIO;
  struct stat st{};
  LMSErr err = kErrNone;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    err = kErrIO;
  } else if (uint64_t(st.st_size) > kXMLMaxDocumentBytes) {
    err = kErrXMLRefused;
  } else {
    out->resize(size_t(st.st_size));
    size_t done = 0;
    while (done < out->size()) {
      const ssize_t n = ::read(fd, out->data() + done, out->size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += size_t(n);
    }
    if (done != out->size()) err = kErrIO;
  }
  ::close(fd);
  return err;
}

// The bytes a data reference names.
LMSErr ReadDataRef(Handle dataRef, FourCC type, std::vector<uint8_t>* out) {
  if (!lumaro::IsHostHandle(dataRef)) return kErrBadDataReference;
  const LMSErr savedMemError = lumaro::HostLastMemoryError();
  LMSErr err = kErrNone;
  if (type == kXMLDataRefHandle) {
    Handle inner = nullptr;
    if (lumaro::HostHandleSize(dataRef) < sizeof inner) {
      err = kErrBadDataReference;
    } else {
      std::memcpy(&inner, *dataRef, sizeof inner);
      if (!lumaro::IsHostHandle(inner)) {
        err = kErrBadDataReference;
      } else {
        const size_t size = lumaro::HostHandleSize(inner);
        if (size > kXMLMaxDocumentBytes) {
          err = kErrXMLRefused;
        } else {
          const auto* p = reinterpret_cast<const uint8_t*>(*inner);
          out->assign(p, p + size);
        }
      }
    }
  } else if (type == kXMLDataRefAlias) {
    HostFileSpec spec{};
    std::string path, posix;
    err = lumaro::HostResolveFileAlias(dataRef, &spec);
    if (err == kErrNone && (!lumaro::FileRecordPath(&spec, &path) || !lumaro::MapWindowsPath(path.c_str(), &posix)))
      err = kErrBadDataReference;
    if (err == kErrNone) err = ReadDocumentFile(posix, out);
  } else {
    err = kErrBadDataReference;
  }
  lumaro::HostSetMemoryError(savedMemError);
  return err;
}

ComponentResult Parse(const ParserInstance& self, Handle dataRef, FourCC type) {
  const ParserInstance run = self;  // the instance may go away while handlers run
  std::vector<uint8_t> document;
  const LMSErr err = ReadDataRef(dataRef, type, &document);
  if (err != kErrNone) return err;
  return lumaro::ParseXMLDocument(document.data(), document.size(), run.start, run.end, run.refcon);
}

bool Handles(int16_t selector) {
  switch (selector) {
    case kComponentOpenSelect:
    case kComponentCloseSelect:
    case kComponentCanDoSelect:
    case kComponentVersionSelect:
    case kXMLParserParseSelect:
    case kXMLParserSetCallbackRefconSelect:
    case kXMLParserSetStartElementHandlerSelect:
    case kXMLParserSetEndElementHandlerSelect:
      return true;
    default:
      return false;
  }
}

}  // namespace

namespace lumaro {

ComponentResult XMLParser_ComponentDispatch(ComponentParameters* params, void* storage) {
  if (params == nullptr) return kErrParam;
  const uintptr_t* slots = ComponentParamSlots(params);
  const unsigned count = ComponentParamCount(params);
  auto* self = static_cast<ParserInstance*>(storage);
  const auto need = [&](unsigned n) { return count >= n && (params->what < 0 || self != nullptr); };
  switch (params->what) {
    case kComponentOpenSelect: {
      if (!need(1)) return kErrParam;
      auto* p = new (std::nothrow) ParserInstance;
      if (p == nullptr) return kErrMemFull;
      HostSetInstanceStorage(ComponentInstance(slots[0]), p);
      return 0;
    }
    case kComponentCloseSelect:
      delete self;
      return 0;
    case kComponentCanDoSelect:
      return need(1) && Handles(int16_t(slots[0])) ? 1 : 0;
    case kComponentVersionSelect:
      return ComponentResult(kXMLParserVersion);
    case kXMLParserSetCallbackRefconSelect:
      if (!need(1)) return kErrParam;
      self->refcon = slots[0];
      return 0;
    case kXMLParserSetStartElementHandlerSelect:
      if (!need(1)) return kErrParam;
      self->start = reinterpret_cast<XMLStartElementProc>(slots[0]);
      return 0;
    case kXMLParserSetEndElementHandlerSelect:
      if (!need(1)) return kErrParam;
      self->end = reinterpret_cast<XMLEndElementProc>(slots[0]);
      return 0;
    case kXMLParserParseSelect:
      if (!need(2)) return kErrParam;
      return Parse(*self, reinterpret_cast<Handle>(slots[0]), FourCC(slots[1]));
    default:
      return kComponentSelectorNotImplemented;
  }
}

}  // namespace lumaro
