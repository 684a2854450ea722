// Statistics and identification shared by the TCP and UDP components:
// each statistic goes through LMSStatWriteEntry, its name (when the
// request's flags ask for names) taken from the component's string list
// of the module, whose item 4 also starts the identification text.
#pragma once

#include <cstdint>
#include <string>

#include "net/net_records.h"

// What a component's statistics report.
struct NetStatValues {
  uint64_t inBytesPerSecond;
  uint64_t outBytesPerSecond;
  std::string identification;  // the 'nids' text
  uint16_t localPort;
  uint16_t remotePort;
  bool splitRates;  // 'all ' writes 'drti' and 'drto' too
};

// The 'nids' text: item 4 of string list listID, then the remote address
// as dotted text.
std::string NetIdentificationText(int16_t listID, const NetAddress& remote);

// Answers 'stat' with names from string list listID (items 1 'drtt',
// 2 'drti', 3 'drto', 5 'nids', 6 'lprt', 7 'rprt'): 'shrt' writes 'drtt';
// 'all ' writes 'drtt', then 'drti' and 'drto' when splitRates, then
// 'nids', 'rprt' and 'lprt', up to the first error; one of those keys
// writes that statistic; any other key answers -5400.
LMSErr NetWriteStatistics(const NetStatRequest* q, int16_t listID, const NetStatValues& values);
