// Debug keys, switch files and structured preferences, as the host keeps
// them. Nothing is cached: every call asks the host afresh on the calling
// thread. A missing key, an unbound host or a refused read all read as
// "absent"; none of these routines fails.
#pragma once

#include <cstdint>

#include "platform/host/host_types.h"

// True when the Boolean key exists; its value is not looked at.
bool HasBooleanPref(const char* key);
// True when the key exists; then *flag receives its value, else *flag is
// left as it was.
bool GetBooleanPref(const char* key, uint8_t* flag);
// The key's value when it exists, else false.
bool GetBooleanPrefOrFalse(const char* key);
// True only when the key exists and holds 0.
bool IsBooleanPrefFalse(const char* key);
// True when the number key exists; then *value receives it, else *value is
// left as it was.
bool GetIntegerPref(const char* key, int32_t* value);
// True when a file of that name exists in the host's extensions folder
// (folder path and name together cut at 255 characters). A name holding a
// path separator names no switch and answers false.
bool ExtensionsFolderFileExists(const char* name);

// The reading pattern of a structured preference: the data of the root
// atom of the preference's own type with id 1 (or, failing that, the first
// of that type), copied into record (at most maxSize bytes; *outSize gets
// the atom's whole data size when given). False when the host has no such
// preference or atom; the container is disposed on every path.
bool ReadPreferenceRecord(FourCC type, void* record, int32_t maxSize, int32_t* outSize);
// Stores a preference that holds one record: a new container whose root
// atom has the preference's type (id chosen by the host, so 1), holding
// the record.
LMSErr WritePreferenceRecord(FourCC type, const void* record, int32_t size);
