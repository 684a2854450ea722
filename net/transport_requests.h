// What the TCP and UDP components answer alike, in one place: request 52
// (the local host's name and address), request 54 (resolve a name or an
// address) and the info keys of their addresses, rates and statistics.
//
// Both report through their notify target, with address records of their
// own network type. A completed address look-up that names no host is
// reported as WSANO_DATA (a valid address without a name), like any other
// look-up failure, with the look-up's WinSock error.
#pragma once

#include <cstdint>

#include "core/data_rate_meter.h"
#include "net/net_records.h"
#include "platform/win32/win32.h"

// The look-ups of request 54 of one component.
struct NetResolver {
  const LMSNotifyTarget* notify;
  FourCC type;              // of the address records reported
  uint16_t maxName;         // of the names asked for
  uintptr_t nameLookup;     // kind 1, while pending
  uintptr_t addressLookup;  // kind 2, while pending
};

void NetResolver_Init(NetResolver* resolver, const LMSNotifyTarget* notify, FourCC type, uint16_t maxName);
// Cancels pending look-ups: no message follows.
void NetResolver_Cancel(NetResolver* resolver);
// Request 54 with the request's data and size (0: the size its head
// claims). Dotted text (and 255.255.255.255, which answers -5402 in the
// message) is answered at once with message 55; a name or an address is
// looked up through the window and answered when the look-up completes.
// -50 without data; -5402 for a malformed request, an empty or over-long
// name or address 0; -5401 while a look-up of that kind is pending; -5400
// for another kind; else the look-up's start error.
int32_t NetResolver_Start(NetResolver* resolver, HWND window, const void* data, uint32_t size);

// Request 52: message 53 with the local host's name and first address (a
// record of the type), or with the error and no record; answers the error.
int32_t NetAnswerLocalAddress(const LMSNotifyTarget* notify, FourCC type);

// What a transport shows of itself through its info keys.
struct NetTransportView {
  FourCC type;          // 'knfi' accepts descriptors of this type
  int16_t stringList;   // statistic names and the 'nids' prefix
  const NetAddress* local;
  const NetAddress* remote;
  const LMSDataRateMeter* receiveMeter;
  const LMSDataRateMeter* sendMeter;
  bool splitRates;  // 'all ' statistics write 'drti' and 'drto' too
};

// Answers the shared keys ('rprt', 'lprt', 'rnad', 'lnad', 'nids', 'drti',
// 'drto', 'drtt', 'knfi', 'stat'): true with *result for one of them
// (-50 for a missing value), false for any other key.
bool NetTransportGetInfo(const NetTransportView& view, uint32_t key, uintptr_t value, ComponentResult* result);
