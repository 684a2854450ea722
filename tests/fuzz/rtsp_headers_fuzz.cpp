// libFuzzer target: the RTSP header parsers and the Range builder over
// arbitrary bytes. Transport values give only bounded numbers (ports 1 to
// 65535, channels 0 to 255 in counts of 1 or 2) and a source only as a
// dotted address; RTP-Info entries lie inside the value and the walk ends;
// seconds read back are finite and in range and survive a write and read;
// a Range line reads back as the times it was built from; user
// information never survives in a stripped URL's host part.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <strings.h>

#include "control/rtsp_headers.h"
#include "core/memory.h"
#include "core/text_buf.h"
#include "core/url_text.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

// An exact-size heap copy, so a read past the end is seen.
std::unique_ptr<char[]> Copy(const uint8_t* data, size_t size) {
  std::unique_ptr<char[]> out(new char[size ? size : 1]);
  if (size) std::memcpy(out.get(), data, size);
  return out;
}

void CheckTransport(const char* text, uint32_t n) {
  const std::string headers = "CSeq: 1\r\nTransport: " + std::string(text, n) + "\r\n\r\n";
  RTSPTransportInfo info{};
  if (ParseTransportHeader(headers.data(), uint32_t(headers.size()), &info) != kErrNone) return;
  Check(info.lowerTransport == kNetTypeTCP || info.lowerTransport == kNetTypeUDP);
  if (info.flags & kTransportHasClientPort) Check(info.clientPort != 0);
  if (info.flags & kTransportHasServerPort) Check(info.serverPort != 0);
  if (info.flags & kTransportHasInterleaved) Check(info.firstChannel <= 255 && (info.channelCount == 1 || info.channelCount == 2));
  Check(((info.flags & kTransportHasSource) != 0) == (info.source != nullptr));
  if (info.source) Check(ParseIPv4(info.source, uint32_t(std::strlen(info.source)), nullptr));
  RTSPTransportInfo_Dispose(&info);
}

void CheckRTPInfo(const char* text, uint32_t n) {
  const char* cursor = nullptr;
  RTPInfoEntry e{};
  uint32_t entries = 0;
  while (NextRTPInfoEntry(text, n, &cursor, &e)) {
    Check(++entries <= n);
    Check(cursor > text && cursor <= text + n);
    if (e.url) Check(e.url >= text && e.url + e.urlLength <= text + n);
    if (e.hasInterleaved) Check(e.firstChannel <= 255 && (e.channelCount == 1 || e.channelCount == 2));
  }
  RTSPDynamicRateInfo rate{};
  Check(ParseDynamicRateHeader(text, n, &rate) == kErrNone);
  Check((rate.flags & ~uint32_t(kDynamicRateHasRate | kDynamicRateHasRTT)) == 0);
}

void CheckSeconds(const char* text, uint32_t n) {
  double v = -1;
  if (!RTSPParseSeconds(text, n, 1e12, &v)) return;
  Check(std::isfinite(v) && v >= 0 && v <= 1e12);
  char written[kRTSPSecondsTextSize];
  RTSPFormatSeconds(v, written);
  double again = -1;
  Check(RTSPParseSeconds(written, uint32_t(std::strlen(written)), 1e12, &again));
  Check(std::fabs(again - v) <= 1e-6 + v * 1e-15);
}

void CheckRange(const uint8_t* data, size_t size) {
  if (size < 20) return;
  int64_t start, end;
  uint32_t scale;
  std::memcpy(&start, data, 8);
  std::memcpy(&end, data + 8, 8);
  std::memcpy(&scale, data + 16, 4);
  TextBuf buf;
  TextBuf_InitText(0, &buf);
  const LMSErr err = AddRangeHeader(&buf, scale, start, end);
  Check((err == kErrParam) == (scale == 0));
  if (err == kErrNone) {
    Check(TextBuf_Lock(&buf) == kErrNone);
    const std::string line(TextBuf_Data(&buf), TextBuf_TextLength(&buf));
    TextBuf_Unlock(&buf);
    Check(line.rfind("Range: npt=", 0) == 0 && line.size() >= 13 && line.compare(line.size() - 2, 2, "\r\n") == 0);
    const std::string value = line.substr(11, line.size() - 13);
    const size_t dash = value.find('-', 1);
    Check(dash != std::string::npos);
    const bool open = end == 0x7fffffff || end == INT64_MAX;
    Check(open == (dash + 1 == value.size()));
    if (start >= 0) {
      double s = -1;
      Check(RTSPParseSeconds(value.data(), uint32_t(dash), 2e15, &s));
      const double expected = std::min(double(start) / double(scale), 1e15);
      Check(std::fabs(s - expected) <= 1e-6 + expected * 1e-12);
    }
  }
  TextBuf_Dispose(&buf);
}

void CheckURL(const char* text, uint32_t n) {
  char* url = nullptr;
  char* userInfo = nullptr;
  if (RTSPStripUserInfo(text, n, &url, &userInfo) == kErrNone) {
    const uint32_t length = uint32_t(std::strlen(url));
    Check(length <= n);
    if (userInfo) {
      Check(length + std::strlen(userInfo) + 1 <= n);
      // What is left has no user information of its own.
      char* again = nullptr;
      char* more = nullptr;
      Check(RTSPStripUserInfo(url, length, &again, &more) == kErrNone);
      Check(more == nullptr);
      LMSDisposePtr(again);
    }
    LMSDisposePtr(url);
    LMSDisposePtr(userInfo);
  }
  char* normal = nullptr;
  if (NormalizeRTSPURL(text, n, &normal) == kErrNone) {
    // An RTSP or RTSPU URL stays as it was; any other becomes "RTSP://".
    const bool kept = (n >= 7 && strncasecmp(text, "rtsp://", 7) == 0) || (n >= 8 && strncasecmp(text, "rtspu://", 8) == 0);
    if (kept) {
      Check(std::memcmp(normal, text, n) == 0);
    } else {
      Check(std::strncmp(normal, "RTSP://", 7) == 0);
    }
    LMSDisposePtr(normal);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;
  const auto text = Copy(data, size);
  const uint32_t n = uint32_t(size);
  CheckTransport(text.get(), n);
  CheckRTPInfo(text.get(), n);
  CheckSeconds(text.get(), n);
  CheckRange(data, size);
  CheckURL(text.get(), n);
  return 0;
}
