/*
 * Exports the description of one stream or of a whole presentation through an exporter component.
 * LMSPresExport holds the record, supplies a default request when none is given and picks one of
 * two paths. The dialog path asks the user for a file, puts it into the request and then joins the
 * direct path, which opens the exporter, gets the description from the conductor and hands it
 * over. The caller's destination is put back afterwards, but the subtype and destination type
 * filled in on the way stay in the request.
 */
#include "core/pres_export.h"

#include <cstring>

#include "control/conductor.h"
#include "core/component_frame.h"
#include "core/presentation.h"

namespace {

// A Pascal string: the first byte is the length, 0x10 for 16 characters. The literal is split
// because the E of Export is a hex digit and would be read as part of the escape.
constexpr unsigned char kPrompt[] = "\x10" "Export file name";
constexpr unsigned char kSuggestedName[] = "\x07" "foo.sdp";
// The 2 counts the length byte and the closing NUL.
static_assert(sizeof kPrompt == 16 + 2 && sizeof kSuggestedName == 7 + 2);

// The exporter the request names, opened and checked, or the default one.
ComponentResult OpenExporter(const LMSPresExportRequest& request, ComponentInstance* out) {
  if (request.exporter == 0) return HostOpenDefaultComponent(kPresExporterType, request.exporterSubType, out);
  ComponentInstance ci = 0;
  const LMSErr err = HostOpenComponent(request.exporter, &ci);
  if (err != kErrNone) return err;
  ComponentDescription d{};
  if (HostGetComponentDescription(ci, &d) != kErrNone || d.componentType != kPresExporterType ||
      (request.exporterSubType != 0 && d.componentSubType != request.exporterSubType)) {
    // The instance is already open here, so a mismatch has to close it.
    HostCloseComponent(ci);
    return kErrParam;
  }
  *out = ci;
  return kErrNone;
}

ComponentResult DirectExport(LMSPresExportRequest& request, const LMSPresentationRecord* p, uint32_t stream) {
  request.exporterUse = 0;
  ComponentInstance exporter = 0;
  ComponentResult r = OpenExporter(request, &exporter);
  if (r != 0) return r;
  Handle description = nullptr;
  r = ConductorGetDescription(p->conductor, stream, &description, 1);
  if (r == 0) {
    // The exporter gets the address of this copy, so the handle disposed below is still the
    // conductor's even if the exporter writes to it.
    HostAtomContainer container = description;
    r = CallComponentSelector(exporter, kPresExporterExportSelect, &container, &request);
  }
  if (description != nullptr) HostDisposeAtomContainer(description);
  HostCloseComponent(exporter);
  return r;
}

ComponentResult SaveDialogExport(LMSPresExportRequest& request, const LMSPresentationRecord* p, uint32_t stream) {
  if (request.destinationType != 0 && request.destinationType != kPresExportToFile) return kErrParam;
  const unsigned char* suggested = kSuggestedName;
  if (request.destination != nullptr && request.destination->name[0] != 0) suggested = request.destination->name;
  HostSaveFileReply reply{};
  const LMSErr asked = HostAskForSaveFile(kPrompt, suggested, &reply);
  // A cancel counts as success, whether the host reports it as an error or as a reply that is not
  // good.
  if (asked == kErrUserCanceled || (asked == kErrNone && !reply.good)) return kErrNone;
  if (asked != kErrNone) return asked;
  if (request.exporterSubType == 0) request.exporterSubType = kPresExporterSDP;
  request.destinationType = kPresExportToFile;
  // The reply lives only for this call: the caller's request gets its own
  // destination back afterwards.
  HostFileSpec* const given = request.destination;
  request.destination = &reply.file;
  const ComponentResult r = DirectExport(request, p, stream);
  request.destination = given;
  return r;
}

}  // namespace

ComponentResult LMSPresExport(uint32_t presentation, uint32_t stream, LMSPresExportRequest* request) {
  // Keeps the record in memory through the prompt and the exporter call, even if the presentation
  // is disposed meanwhile.
  LMSPresHold p(LMSPresFind(presentation));
  if (!p) return kErrParam;
  if (p->conductor == 0) return kErrStreamState;
  LMSPresExportRequest defaults{};
  defaults.version = 1;
  defaults.flags = kPresExportAskUser;
  if (request == nullptr) request = &defaults;
  if (request->version == 0) return kErrParam;
  const ComponentResult r = (request->flags & kPresExportAskUser) != 0 ? SaveDialogExport(*request, p.get(), stream)
                                                                       : DirectExport(*request, p.get(), stream);
  return r == kErrUserCanceled ? 0 : r;
}
