// The save-file prompt: a recorder answered by a scripted responder (the
// command-line host or a test), never a window.
#include <mutex>

#include "platform/host/host_control.h"
#include "platform/host/host_internal.h"

namespace {

std::mutex gMutex;
LumaroSaveFileResponder gResponder = nullptr;
void* gContext = nullptr;

}  // namespace

namespace lumaro {

LMSErr HostAskForSaveFile(const unsigned char* prompt, const unsigned char* suggestedName, HostSaveFileReply* outReply) {
  if (prompt == nullptr || suggestedName == nullptr || outReply == nullptr) return kErrParam;
  *outReply = HostSaveFileReply{};
  LumaroSaveFileResponder responder;
  void* context;
  {
    std::lock_guard<std::mutex> lock(gMutex);
    responder = gResponder;
    context = gContext;
  }
  HostFileSpec file{};
  if (responder == nullptr || !responder(context, prompt, suggestedName, &file)) return kErrUserCanceled;
  outReply->good = 1;
  outReply->file = file;
  return kErrNone;
}

}  // namespace lumaro

LUMARO_EXPORT void LumaroHost_SetSaveFileResponder(LumaroSaveFileResponder responder, void* context) {
  std::lock_guard<std::mutex> lock(gMutex);
  gResponder = responder;
  gContext = context;
}
