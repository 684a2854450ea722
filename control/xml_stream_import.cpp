/*
 * Takes XML stream descriptions through a component's selector calls and hands back an atom
 * container filled from them. The dispatch function at the end uses a constant table to reach the
 * handlers above it. Both import handlers clear the caller's result, wrap their input as a data
 * reference (memory bytes as a handle to a handle, a file as an alias) and run the shared helper
 * that creates the container and parses into it. Nothing is kept between imports.
 */
#include "control/xml_stream_import.h"

#include <cstring>

#include "control/xml_stream_parse.h"
#include "core/component_frame.h"
#include "platform/host/host_xml.h"

namespace {

struct XMLStreamImportRecord {
  ComponentRecordHeader h;
};

ComponentResult XMLStreamImport_Open(XMLStreamImportRecord*, ComponentInstance self) {
  void* rec = nullptr;
  return OpenBaseRecord(self, sizeof(XMLStreamImportRecord), &rec);
}

ComponentResult XMLStreamImport_Close(XMLStreamImportRecord* r) { return CloseRecord(r ? &r->h : nullptr); }

ComponentResult XMLStreamImport_Version(XMLStreamImportRecord*) { return kXMLStreamImportVersion; }

ComponentResult XMLStreamImport_Target(XMLStreamImportRecord* r, ComponentInstance target) {
  return Target_StoreOnly(&r->h, target);
}

// A new container parsed into; disposed again unless the parse succeeds.
LMSErr ParseIntoNewContainer(Handle dataRef, FourCC dataRefType, uint32_t flags, HostAtomContainer* outContainer) {
  HostAtomContainer c = nullptr;
  LMSErr err = HostNewAtomContainer(&c);
  if (err != kErrNone) return err;
  // Atoms go in while the parser runs, so a failure midway leaves a partly filled container, which
  // is why it is disposed below.
  err = XMLStreamImport_Parse(dataRef, dataRefType, flags, c, kHostAtomRoot);
  if (err != kErrNone) {
    HostDisposeAtomContainer(c);
    return err;
  }
  *outContainer = c;
  return kErrNone;
}

// The data goes to the parser as a handle data reference: a handle that
// holds the handle of a copy of the bytes.
ComponentResult XMLStreamImport_ImportData(XMLStreamImportRecord*, FourCC dataType, const void* data, uint32_t size,
                                           uint32_t flags, HostAtomContainer* outContainer) {
  if (outContainer == nullptr) return kErrParam;
  *outContainer = nullptr;
  // The result is already null here, so each failure from this point on leaves the caller without
  // a container.
  if (dataType != kXMLStreamDataType) return kErrStreamNoComponent;
  // Null data with size 0 passes as an empty document; null with any other size is refused.
  if (data == nullptr && size > 0) return kErrParam;
  Handle text = HostHandleFromBytes(data, size);
  if (text == nullptr) return kErrMemFull;
  // This copies the value of the handle, sizeof text bytes, and not the XML text. The text handle
  // must therefore stay allocated until the parse is over.
  Handle dataRef = HostHandleFromBytes(&text, sizeof text);
  if (dataRef == nullptr) {
    HostFreeHandle(text);
    return kErrMemFull;
  }
  const LMSErr err = ParseIntoNewContainer(dataRef, kXMLDataRefHandle, flags, outContainer);
  HostFreeHandle(dataRef);
  HostFreeHandle(text);
  return err;
}

ComponentResult XMLStreamImport_ImportFile(XMLStreamImportRecord*, const HostFileSpec* file, uint32_t flags,
                                           HostAtomContainer* outContainer) {
  if (outContainer == nullptr) return kErrParam;
  *outContainer = nullptr;
  Handle alias = nullptr;
  LMSErr err = HostNewFileAlias(nullptr, file, &alias);
  if (err != kErrNone) return err;
  // The helper writes the result only on success, so the alias can be freed and the error returned
  // with no cleanup of the container here.
  err = ParseIntoNewContainer(alias, kXMLDataRefAlias, flags, outContainer);
  HostFreeHandle(alias);
  return err;
}

ComponentResult XMLStreamImport_NotSupported(XMLStreamImportRecord*, uintptr_t, uintptr_t, uintptr_t,
                                             uintptr_t* result) {
  if (result != nullptr) *result = 0;
  return kErrStreamUnsupported;
}

constexpr auto kXMLStreamImportRows = [] {
  return std::array{
      SelectorRow{kComponentOpenSelect, LMS_ROUTINE(XMLStreamImport_Open, 0x3F0)},
      SelectorRow{kComponentCloseSelect, LMS_ROUTINE(XMLStreamImport_Close, 0xF0)},
      SelectorRow{kComponentCanDoSelect, CanDoEntry()},
      SelectorRow{kComponentVersionSelect, LMS_ROUTINE(XMLStreamImport_Version, 0xF0)},
      SelectorRow{kComponentRegisterSelect, NotImplementedEntry()},
      SelectorRow{kComponentTargetSelect, LMS_ROUTINE(XMLStreamImport_Target, 0x3F0)},
      SelectorRow{kXMLStreamImportImportDataSelect, LMS_ROUTINE(XMLStreamImport_ImportData, 0x3FFF0)},
      SelectorRow{kXMLStreamImportImportFileSelect, LMS_ROUTINE(XMLStreamImport_ImportFile, 0x3FF0)},
      SelectorRow{kXMLStreamImportOp502Select, LMS_ROUTINE(XMLStreamImport_NotSupported, 0xFFF0)},
      SelectorRow{kXMLStreamImportOp503Select, LMS_ROUTINE(XMLStreamImport_NotSupported, 0xFFF0)},
  };
};
constexpr auto kXMLStreamImportTable = MakeSelectorTable<6>(kXMLStreamImportRows);

}  // namespace

extern "C" __attribute__((visibility("default"))) ComponentResult XMLStreamImport_ComponentDispatch(
    ComponentParameters* params, void* storage) {
  return ComponentDispatch(kXMLStreamImportTable.view(), ComponentKind::Base, params, storage);
}
