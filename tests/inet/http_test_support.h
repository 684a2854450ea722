// Shared pieces of the HTTP download tests: data references, a host that
// registers the HTTP data handler, and the read loop a host runs (reads
// queued, the handler's task called until they complete).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/host_calls.h"
#include "inet/datah_interface.h"
#include "inet/http_data_handler.h"
#include "inet/inet_download.h"
#include "tests/support/host_env.h"

namespace httptest {

// A 'url ' data reference: the URL, its NUL, then the extension bytes.
inline Handle DataRef(const std::string& url, const std::string& extensions = "") {
  std::string bytes = url;
  bytes.push_back('\0');
  bytes += extensions;
  return HostHandleFromBytes(bytes.data(), bytes.size());
}

inline std::string BE32(uint32_t v) {
  return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
}
// One extension atom.
inline std::string Atom(const char* type, const std::string& payload) {
  return BE32(uint32_t(8 + payload.size())) + std::string(type, 4) + payload;
}

// A completion record: what each asynchronous call got.
struct Completion {
  int calls = 0;
  int32_t result = 1;
  static void Proc(Ptr, uintptr_t refcon, int32_t result) {
    auto* c = reinterpret_cast<Completion*>(refcon);
    ++c->calls;
    c->result = result;
  }
};

class HandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host_ = &lmstest::Host();
    host_->UnregisterAll();
    ComponentDescription d{kDataHandlerType, kHTTPDataHandlerSubType, FCC("nrwl"), 0, 0};
    ASSERT_NE(host_->RegisterComponent(&d, &HTTPDataHandler_ComponentDispatch, "HTTP data handler",
                                       kHTTPDataHandlerVersion),
              0u);
  }
  void TearDown() override {
    for (ComponentInstance ci : open_) EXPECT_EQ(HostCloseComponent(ci), 0);
    open_.clear();
    EXPECT_EQ(LMSInetDownload_Count(), 0u);
    host_->UnregisterAll();
  }

  ComponentInstance Open() {
    ComponentInstance ci = 0;
    EXPECT_EQ(HostOpenDefaultComponent(kDataHandlerType, kHTTPDataHandlerSubType, &ci), 0);
    open_.push_back(ci);
    return ci;
  }
  void Close(ComponentInstance ci) {
    open_.erase(std::find(open_.begin(), open_.end(), ci));
    EXPECT_EQ(HostCloseComponent(ci), 0);
  }
  ComponentInstance OpenURL(const std::string& url, const std::string& extensions = "") {
    ComponentInstance ci = Open();
    Handle ref = DataRef(url, extensions);
    EXPECT_EQ(DataHSetDataRef(ci, ref), 0) << url;
    HostFreeHandle(ref);
    return ci;
  }
  // Sets the synchronous calls' time-out (milliseconds).
  static void SetTimeout(ComponentInstance ci, uint32_t ms) {
    EXPECT_EQ(DataHSetProperty(ci, FCC("netw"), FCC("srto"), 4, &ms), 0);
  }

  // Runs the handler's task (as the host's idle loop does) until done()
  // or the bound passes.
  template <class Done>
  static bool Pump(ComponentInstance ci, Done done, std::chrono::milliseconds bound = std::chrono::seconds(30)) {
    const auto end = std::chrono::steady_clock::now() + bound;
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      DataHTask(ci);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

  // The whole resource, read as a host reads while it downloads: chunks
  // queued a few at a time, completed from the task.
  static std::string ReadAlong(ComponentInstance ci, uint64_t length, uint32_t chunk = 64 * 1024) {
    std::string out(length, '\0');
    std::vector<Completion> done((length + chunk - 1) / chunk);
    size_t next = 0, finished = 0;
    uint64_t at = 0;
    while (finished < done.size()) {
      while (next < done.size() && next < finished + 4) {
        const uint64_t offset = uint64_t(next) * chunk;
        const int32_t size = int32_t(std::min<uint64_t>(chunk, length - offset));
        EXPECT_EQ(DataHReadAsync(ci, out.data() + offset, size, &offset, &Completion::Proc,
                                 reinterpret_cast<uintptr_t>(&done[next])),
                  0);
        ++next;
      }
      if (!Pump(ci, [&] { return done[finished].calls > 0; })) {
        ADD_FAILURE() << "read " << finished << " never completed";
        return out.substr(0, at);
      }
      EXPECT_EQ(done[finished].result, 0) << "chunk " << finished;
      ++finished;
      at = std::min<uint64_t>(length, uint64_t(finished) * chunk);
    }
    return out;
  }

  lmstest::HostEnvironment env_;
  const lmstest::HostControl* host_ = nullptr;
  std::vector<ComponentInstance> open_;
};

}  // namespace httptest
