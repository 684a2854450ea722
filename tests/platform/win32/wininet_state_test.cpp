// The stand-in's connected state from the machine's interfaces, in a
// private network namespace of the test's own: with only the loopback the
// machine is offline; an interface that is up (a veth pair made with
// iproute2) makes it online over the LAN. The tests' fixed answer is kept.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "platform/wininet/wininet.h"
#include "tests/support/private_network.h"

namespace {

class ConnectedState : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { skipReason_ = new std::string(lmstest::EnterPrivateNetwork(false)); }
  static void TearDownTestSuite() {
    delete skipReason_;
    skipReason_ = nullptr;
  }
  void SetUp() override {
    if (!skipReason_->empty()) GTEST_SKIP() << "needs a private network namespace (" << *skipReason_ << ")";
    LMSWin_UseMachineConnectedState();
  }
  void TearDown() override { LMSWin_UseMachineConnectedState(); }
  static std::string* skipReason_;
};
std::string* ConnectedState::skipReason_ = nullptr;

TEST_F(ConnectedState, FollowsTheMachinesInterfacesUnlessFixed) {
  DWORD flags = 0xFF;
  EXPECT_FALSE(InternetGetConnectedState(&flags, 0)) << "only the loopback is up";
  EXPECT_EQ(flags, 0u);

  // The tests' switch still decides while it is set.
  LMSWin_SetConnectedState(INTERNET_CONNECTION_MODEM, TRUE);
  EXPECT_TRUE(InternetGetConnectedState(&flags, 0));
  EXPECT_EQ(flags, INTERNET_CONNECTION_MODEM);
  LMSWin_UseMachineConnectedState();
  EXPECT_FALSE(InternetGetConnectedState(&flags, 0));
  EXPECT_FALSE(InternetGetConnectedState(nullptr, 1)) << "the reserved word must be 0";

  if (std::system("ip link add lmsv0 type veth peer name lmsv1 >/dev/null 2>&1 && "
                  "ip link set lmsv0 up && ip link set lmsv1 up") != 0)
    GTEST_SKIP() << "no veth interface can be made here (iproute2)";
  EXPECT_TRUE(InternetGetConnectedState(&flags, 0));
  EXPECT_EQ(flags, INTERNET_CONNECTION_LAN);
  ASSERT_EQ(std::system("ip link set lmsv0 down && ip link set lmsv1 down"), 0);
  EXPECT_FALSE(InternetGetConnectedState(&flags, 0)) << "interfaces that are down do not count";
}

}  // namespace
