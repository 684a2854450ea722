// The bandwidth cache: download bandwidths measured towards servers, per
// server name and each of its parent domains and per local network, kept
// for 30 days in memory and in the property-list file "LMSBandwidthCache"
// of the host's shared-data folder. Changes another process makes to the
// file are noticed by its modification date and merged in.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/host/host_types.h"

// Prepares the cache (one-time set-up, the file URL): 0, or -108 when the
// file URL cannot be made.
LMSErr LMSBandwidthCacheDict();
// Stores a measurement towards server (UTF-8) made over the interface
// whose address is localAddress (dotted quad). A server name longer than a
// DNS name may be (253 bytes, 127 labels) is -50, here and in the lookup.
LMSErr LMSBandwidthCache_Store(const char* server, const char* localAddress, int32_t bandwidth);
// The best fresh measurement known for server from this machine's
// networks, 0 when none; the most specific server key that has one wins.
LMSErr LMSBandwidthCache_Lookup(const char* server, int32_t* outBandwidth);
// Writes the cache when it holds changes (merging the file's changes first).
LMSErr LMSBandwidthCache_Save();
// Forgets the cache in memory (the file stays).
void LMSBandwidthCache_Release();
// Deletes the file and forgets everything.
LMSErr LMSBandwidthCache_Clear();

// One network interface as the interface list reports it (addresses in
// host byte order, most significant byte first).
struct LMSBandwidthInterface {
  uint32_t flags;  // bit 0: the interface is up
  uint32_t address;
  uint32_t netmask;
};
constexpr size_t kLMSBandwidthMaxInterfaces = 16;

// The interface list: a new array of interface records {"location",
// "device", "host", "network"} owned by the caller, for the interfaces
// that are up, in order.
LMSErr LMSBandwidthCache_GetInterfaces(PNMutableArrayRef* outList);

// Where the interface list comes from: fills at most capacity records and
// their count; a failure value ends the list request. The default asks the
// system. Tests install their own (null restores the default).
using LMSBandwidthInterfaceSource = LMSErr (*)(LMSBandwidthInterface* out, size_t capacity, size_t* outCount);
void LMSBandwidthCache_SetInterfaceSource(LMSBandwidthInterfaceSource source);
