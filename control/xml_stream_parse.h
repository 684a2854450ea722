// Reading an XML stream description into a presentation description.
//
// The document is parsed by the host's XML parser component in event
// mode; the element handlers here build the atoms as the elements start
// and end, in document order:
//
//   <presentation name= description=>        'pres' (+ 'name', 'dscr')
//     <stream mediatype= name= description=> 'mstr' ('mdes' with its NUL first)
//       <connection ipaddress= port= ttl=/>  the pending transport
//       <rtpinfo payloadnum=> ... </rtpinfo> 'rtpS' from the pending transport
//       <rtpmap payloadnum= name=/>          'rmap'
//       <inputdevice device= input=/>        'idev' ('name', 'iput')
//       <compression .../>                   'cmpr' ('sprm', 'cspc', 'spql', 'tprl')
//       <bufferdelay time=/>                 'bufr'
//     </stream>                              'mshd'
//   </presentation>                          'phdr' (and 'rtsp' when there is a 'stid')
//
// The pending transport stays for later streams. A stream that got no
// transport stays open at its end, so a following stream is refused. The
// control element is ignored: nothing it says has a place in the
// description. Element and attribute names are compared ignoring case.
//
// Numbers out of their range are ignored like any value that does not
// parse: ports above 65535, time-to-live and payload numbers above 255,
// buffer delays that are negative, and host names longer than a UDP
// address holds (255). A description is small: more than kXMLMaxStreams
// streams, kXMLMaxAtoms atoms or kXMLMaxAtomBytes bytes of atom data
// refuse the whole import with -5402.
#pragma once

#include <cstddef>
#include <cstdint>

#include "control/pres_description.h"
#include "platform/host/host_types.h"

// Import flags (as the SDP importer takes them).
constexpr uint32_t kXMLImportFromRTSP = 0x1;
constexpr uint32_t kXMLImportSend = 0x10000;
constexpr uint32_t kXMLImportReceive = 0x20000;  // not looked at

constexpr uint32_t kXMLMaxStreams = 64;
constexpr uint32_t kXMLMaxAtoms = 1024;
constexpr size_t kXMLMaxAtomBytes = 256 * 1024;

// One import, from the first element to the last.
struct XMLImportState {
  uint32_t flags = 0;
  HostAtomContainer container = nullptr;
  HostAtom parent = 0;   // where 'pres' goes
  HostAtom pres = 0;     // the given parent until a presentation begins
  bool presOpen = false;
  HostAtom stream = 0;   // the open 'mstr', 0 when none
  FourCC transportType = 0;  // 'rtpS' once an rtpinfo element has ended
  bool hasPending = false;   // a connection element gave a transport
  RTPTransportSpec pending;
  uint8_t payloadType = 0xFF;
  HostAtom current = 0;  // where the next element's atoms go
  uint32_t streams = 0;
  uint32_t atoms = 0;
  size_t atomBytes = 0;
};

// The element handlers (refcon: the XMLImportState).
int32_t XMLStreamImport_StartElement(const char* name, const char** attributes, uintptr_t refcon);
int32_t XMLStreamImport_EndElement(const char* name, uintptr_t refcon);

// Parses the document a data reference ('hndl' or 'alis') names into
// container under parent (0: the root), through the host's XML parser.
// Answers the parser component's opening error, a handler's error or the
// parser's own result.
LMSErr XMLStreamImport_Parse(Handle dataRef, FourCC dataRefType, uint32_t flags, HostAtomContainer container,
                             HostAtom parent);
