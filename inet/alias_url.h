// A host alias record ('alis' data reference) turned into a URL relative to
// the URL of the movie that refers to it, from the relative-path fields the
// record carries: the levels from the anchor up to the common folder (at
// byte 130) and from there down to the target (byte 132), and the target's
// full colon-separated path (tagged item 2, from byte 150). All integers
// are big-endian.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/host/host_types.h"

// The data of the first tagged item with the tag among the first ten (its
// header and data inside the record, its length at least 1); null and
// *length 0 when there is none.
const uint8_t* AliasFindTaggedData(uint16_t tag, const uint8_t* record, size_t size, int16_t* length);
// The relative text ("../" per level above the common folder, then the
// target's last components, ':' as '/', other bytes outside a safe set
// percent-encoded) in a new block (LMSDisposePtr). 0, -50 (a missing or
// short record, no path, levels from below 1 or levels to of 0), -43
// (levels to below 0), -108.
LMSErr AliasToRelativeText(Handle alias, char** outText);
// The relative text resolved against base (ResolveRelativeURL).
LMSErr AliasToRelativeURL(char** outURL, Handle alias, const char* base);
