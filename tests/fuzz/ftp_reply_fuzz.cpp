// libFuzzer target: the FTP get client's reply reader over arbitrary
// control-connection lines, and the passive-mode and size readers over
// every reply text it completes. A completed reply has a three-digit code
// of classes 1 to 5 and a text shorter than its line; a passive answer
// names a port other than 0; sizes stay within 31 bits.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "inet/ftp_reply.h"

namespace {

void Require(bool ok) {
  if (!ok) std::abort();
}

void CheckText(const char* text) {
  uint16_t port = 0;
  uint32_t address = 0;
  if (FTPParsePassive(text, &port, &address)) Require(port != 0);
  const int64_t size = FTPParseSize(text);
  Require(size >= -1 && size <= 0x7FFFFFFF);
  const int64_t announced = FTPParseSizeFromReply(text);
  Require(announced >= -1 && announced <= 0x7FFFFFFF);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FTPReplyReader reader;
  FTPReply_Reset(&reader);
  std::string line;
  auto take = [&] {
    std::string buffer = line.substr(0, 5118);
    buffer.push_back('\0');
    const size_t length = buffer.size() - 1;
    int16_t code = 0;
    if (FTPReply_Line(&reader, buffer.data(), length, &code) == kFTPReplyComplete) {
      Require(code >= 100 && code <= 599);
      Require(std::strlen(buffer.c_str()) < length || length < 4);
      CheckText(buffer.c_str());
    }
    line.clear();
  };
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == '\n') {
      take();
    } else if (data[i] != 0) {
      line.push_back(char(data[i]));
    }
  }
  if (!line.empty()) take();
  return 0;
}
