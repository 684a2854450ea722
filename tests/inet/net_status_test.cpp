// The network status component: its answers over the Windows stand-in's
// connected state, and its registration when the library starts.
#include "inet/net_status.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>

#include "core/component_frame.h"
#include "core/host_calls.h"
#include "core/library.h"
#include "platform/wininet/wininet.h"
#include "tests/support/host_env.h"

namespace {

// Runs the component against a connected state that each test sets by hand. It is reached in two
// ways: registered directly with the host, or registered by loading the library. SetUp empties the
// host's registrations so that opening by type finds the one the test made, and TearDown closes
// the instance and checks that none is left open.
class NetStatus : public ::testing::Test {
 protected:
  void SetUp() override {
    host_ = &lmstest::Host();
    host_->UnregisterAll();
    // The starting state is a LAN that is online. The selector test depends on it when it expects
    // a connected value of 1 without setting anything.
    LMSWin_SetConnectedState(INTERNET_CONNECTION_LAN, TRUE);
  }
  void TearDown() override {
    // Zero means the test never got as far as opening the component. The close has to come before
    // the instance count is checked below.
    if (ci_ != 0) {
      EXPECT_EQ(HostCloseComponent(ci_), 0);
    }
    EXPECT_EQ(host_->OpenInstanceCount(), 0);
    LMSWin_SetConnectedState(INTERNET_CONNECTION_LAN, TRUE);
    host_->UnregisterAll();
  }
  // Registers the dispatch function under the type and subtype that the open call then searches
  // for, so these tests don't need the library to be loaded.
  void OpenRegisteredDirectly() {
    ComponentDescription d{kNetStatusType, kNetStatusSubType, FCC("nrwl"), 0, 0};
    ASSERT_NE(host_->RegisterComponent(&d, &NetStatus_ComponentDispatch, "Network status", 0x10007), 0u);
    ASSERT_EQ(HostOpenDefaultComponent(kNetStatusType, kNetStatusSubType, &ci_), 0);
  }

  lmstest::HostEnvironment env_;
  const lmstest::HostControl* host_ = nullptr;
  ComponentInstance ci_ = 0;
};

TEST_F(NetStatus, AnswersFromTheConnectedState) {
  OpenRegisteredDirectly();
  struct Row {
    const char* name;
    DWORD flags;
    BOOL online;
    int32_t connected;
    uint32_t infoFlags;
  };
  // The online value decides the connected answer, and the connection flags only add detail. A
  // configured modem that is offline therefore reports just kNetStatusNotConnected, and a proxy
  // adds no flag of its own.
  const Row rows[] = {
      {"LAN", INTERNET_CONNECTION_LAN, TRUE, 1, 0},
      {"LAN through a proxy", INTERNET_CONNECTION_LAN | INTERNET_CONNECTION_PROXY, TRUE, 1, 0},
      {"modem", INTERNET_CONNECTION_MODEM, TRUE, 1, kNetStatusModem},
      {"offline", INTERNET_CONNECTION_OFFLINE, FALSE, 0, kNetStatusNotConnected},
      {"offline, modem configured", INTERNET_CONNECTION_MODEM, FALSE, 0, kNetStatusNotConnected},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    LMSWin_SetConnectedState(r.flags, r.online);
    NetStatusInfo info{};
    // Each field gets a recognisable value first. The call may replace flags and clear reserved,
    // while header, server and spare must come back unchanged.
    info.header = 0x11223344;
    info.reserved = 0xDEADBEEF;
    info.server = "media.example.test";
    info.spare = 0x55667788;
    info.flags = 0xF0;  // whatever the caller left there is replaced
    // Neither 0 nor 1, so a call that returns success without writing its answer is noticed. It is
    // set again before each of the calls below.
    int32_t connected = -7;
    EXPECT_EQ(NetStatusGetConnectedState(ci_, &connected, &info), 0);
    EXPECT_EQ(connected, r.connected);
    EXPECT_EQ(info.flags, r.infoFlags);
    EXPECT_EQ(info.reserved, 0u);
    EXPECT_EQ(info.header, 0x11223344u);
    EXPECT_EQ(info.spare, 0x55667788u);
    EXPECT_STREQ(info.server, "media.example.test");

    connected = -7;
    // The info record is optional: with null the state is still answered.
    EXPECT_EQ(NetStatusGetConnectedState(ci_, &connected, nullptr), 0);
    EXPECT_EQ(connected, r.connected);
    connected = -7;
    EXPECT_EQ(NetStatusIsConnected(ci_, &connected), 0);
    EXPECT_EQ(connected, r.connected);
  }
  NetStatusInfo info{};
  info.flags = 0xF0;
  // The missing state address has to be detected before the record is filled in, which the
  // untouched 0xF0 shows.
  EXPECT_EQ(NetStatusGetConnectedState(ci_, nullptr, &info), kErrParam);
  EXPECT_EQ(info.flags, 0xF0u) << "nothing is written without the state address";
  EXPECT_EQ(NetStatusIsConnected(ci_, nullptr), kErrParam);
}

TEST_F(NetStatus, StandardSelectors) {
  OpenRegisteredDirectly();
  // The version that the component reports itself equals the one it was registered with.
  EXPECT_EQ(ComponentVersion(ci_), 0x10007);
  for (int16_t s : std::initializer_list<int16_t>{kNetStatusIsConnectedSelect, kNetStatusGetConnectedStateSelect, kComponentOpenSelect,
                    kComponentCloseSelect, kComponentCanDoSelect, kComponentVersionSelect})
    EXPECT_EQ(ComponentCanDo(ci_, s), 1) << s;
  // Numbers without a handler, and the standard target selector, must be answered with 0 instead
  // of being claimed.
  for (int16_t s : std::initializer_list<int16_t>{0x0, 0x3, 0x100, kComponentTargetSelect})
    EXPECT_EQ(ComponentCanDo(ci_, s), 0) << s;
  // A second instance has its own storage; closing one leaves the other.
  ComponentInstance second = 0;
  ASSERT_EQ(HostOpenDefaultComponent(kNetStatusType, kNetStatusSubType, &second), 0);
  EXPECT_NE(second, ci_);
  EXPECT_EQ(HostCloseComponent(second), 0);
  int32_t connected = -1;
  EXPECT_EQ(NetStatusIsConnected(ci_, &connected), 0);
  EXPECT_EQ(connected, 1);
}

TEST_F(NetStatus, RegisteredWhenTheLibraryStarts) {
  int16_t result = -1;
  ASSERT_EQ(host_->LoadExtension(lmstest::LibraryPath().c_str(), &result), 0);
  // Only 0 is accepted here, which requires that no earlier load in this process has left the
  // routine table installed.
  ASSERT_EQ(result, 0);
  bool listed = false;
  for (int32_t i = 0; i < host_->ComponentCount(); ++i) {
    // Goes through every registered component, since the library registers others as well and the
    // order isn't assumed.
    LumaroComponentInfo c{};
    ASSERT_TRUE(host_->ComponentAt(i, &c));
    if (c.desc.componentType == kNetStatusType && c.desc.componentSubType == kNetStatusSubType) {
      listed = true;
      EXPECT_EQ(c.desc.componentManufacturer, FCC("nrwl"));
      EXPECT_EQ(c.version, 0x10007u);
      EXPECT_EQ(std::string(c.entryName), "NetStatus_ComponentDispatch");
    }
  }
  EXPECT_TRUE(listed);
  ASSERT_EQ(HostOpenDefaultComponent(kNetStatusType, kNetStatusSubType, &ci_), 0);
  LMSWin_SetConnectedState(INTERNET_CONNECTION_MODEM, TRUE);
  NetStatusInfo info{};
  // Preset to the opposite of what a connected modem gives, so the check below also proves that
  // the old flag was removed.
  info.flags = kNetStatusNotConnected;
  int32_t connected = -1;
  EXPECT_EQ(NetStatusGetConnectedState(ci_, &connected, &info), 0);
  EXPECT_EQ(connected, 1);
  EXPECT_EQ(info.flags, kNetStatusModem);
  EXPECT_EQ(LMSUninstallTraps(), 0);
}

}  // namespace
