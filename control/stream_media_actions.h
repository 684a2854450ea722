// The streaming media handler's answers to the host's user events and to
// scripting: a click becomes an action that opens the link under it, the
// link under a point, and object-model requests that address the
// presentation's streams as objects and the handler's properties by name.
//
// Kept on purpose, beyond a literal reading of the rules it follows:
//  - 'kids' 'ID  ' with a stream id the presentation does not hold
//    answers -50 and puts nothing;
//  - null out-pointers answer -50.
#pragma once

#include "control/stream_media_info.h"

// Selector 0x548: the actions for a host event. Only clicks have any: a
// new container {'actn' 1 {'evnt' (the code byte-reversed) {'actn' {'whic'
// 0x1802, 'parm' 1 the link}}}} and its 'evnt' atom; the caller owns the
// container. Both outputs 0 on failure.
ComponentResult StreamMediaActions_ForEvent(const StreamMediaFacts& f, const HostMediaEvent* event,
                                            HostAtomContainer* outActions, HostAtom* outEvent);
// Selector 0x543: the link at a point (a new handle or null) into *outLink.
ComponentResult StreamMediaActions_LinkInfo(const StreamMediaFacts& f, uint32_t where, Handle* outLink);
// Selector -16: an object-model request; what the handler does not serve
// goes to the delegate with the word.
ComponentResult StreamMediaActions_ObjectRequest(StreamMediaInfo* info, const StreamMediaFacts& f,
                                                 HostMessage message, uintptr_t word);
