// The polled TCP connection and its line reader over the real TCP
// component, against scripted servers on 127.0.0.1.
#include "inet/tcp_conn.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/endpoints.h"
#include "core/msgblock.h"
#include "net/net_records.h"
#include "tests/inet/inet_test_support.h"
#include "tests/peers/peers.h"

namespace {

using inettest::RunUntil;

// The reader is layered on conn_: tests read lines through reader_ but look at conn_.state,
// conn_.error and the byte counts of both directly.
class TCPConnTest : public inettest::LibraryTest {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    // conn_ is initialised first because the reader is given its address and works through it from
    // then on.
    TCPConn_Init(&conn_);
    LineReader_Init(&reader_, &conn_);
  }
  void TearDown() override {
    // Disposing comes before the count, which must be zero: the component instance opened for the
    // connection has to be gone by then.
    LineReader_Dispose(&reader_);
    EXPECT_EQ(lmstest::Host().OpenInstanceCount(), 0);
  }
  void Connect(uint16_t port) {
    // A zero from Open only means that the attempt has started; the connection itself comes up
    // while RunUntil polls. A failed ASSERT leaves this helper only, not the calling test.
    ASSERT_EQ(LineReader_Open(&reader_, "127.0.0.1", port), 0);
    ASSERT_TRUE(RunUntil([&] { return LineReader_IsConnected(&reader_); }, [] {}));
  }
  // Reads lines until the server's bytes are used up (the connection
  // closed and nothing is left); each result with its line.
  std::vector<std::pair<int32_t, std::string>> ReadAll() {
    std::vector<std::pair<int32_t, std::string>> out;
    char line[kLineReaderLineSize];
    // Received bytes can wait in the connection or in the reader, so a closed state alone is not
    // the end: both counts must be zero too, or the last lines would be missed.
    RunUntil(
        [&] { return conn_.state == kTCPConnClosed && LineReader_Buffered(&reader_) == 0 && TCPConn_Buffered(&conn_) == 0; },
        [&] {
          uint32_t length = 0;
          const int32_t r = LineReader_ReadLine(&reader_, line, &length);
          // The string is built from the length, not up to the first zero byte, so a line with an
          // embedded nul is kept whole. Overlong lines are kept with their result code.
          if (r != kLineReaderNoLine) out.emplace_back(r, std::string(line, length));
          // The answer is dropped here; the stop condition reads conn_.state directly.
          TCPConn_IsClosed(&conn_);
        });
    return out;
  }

  TCPConn conn_;
  LineReader reader_;
};

// A server that sends its pieces with a pause between them and closes.
peers::ScriptedServer::Script Pieces(std::vector<std::string> pieces) {
  // The pieces are captured by value because the returned script runs after this function's
  // parameter is gone.
  return [pieces](int fd, peers::ScriptedServer&) {
    for (const auto& p : pieces) {
      peers::SendAll(fd, p);
      // The pause makes it likely that pieces arrive separately, so that "ne\r" and "\nnext\n"
      // split a line end across two receives.
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
  };
}

TEST_F(TCPConnTest, LinesEndAtLineFeedOrCarriageReturnLineFeed) {
  // These lengths sit on both sides of the limit: 5118 characters are a normal line, 5119 are
  // reported as too long, and the line after it must still read normally.
  const std::string exact(5118, 'x'), tooLong(5119, 'y');
  struct Row {
    std::vector<std::string> pieces;
    std::vector<std::pair<int32_t, std::string>> lines;
  } rows[] = {
      {{"ABC\r\nDEF\n"}, {{0, "ABC"}, {0, "DEF"}}},
      {{"A\rB\n"}, {{0, "A\rB"}}},
      {{"split li", "ne\r", "\nnext\n"}, {{0, "split line"}, {0, "next"}}},
      {{exact + "\r\n"}, {{0, exact}}},
      {{tooLong + "\r\nafter\n"}, {{kLineReaderLineTooLong, tooLong}, {0, "after"}}},
      {{std::string("nul\0inside\n", 11)}, {{0, std::string("nul\0inside", 10)}}},
  };
  // One reader serves all rows, so each pass also shows that Close leaves it ready for another
  // Open.
  for (const Row& row : rows) {
    peers::ScriptedServer server(Pieces(row.pieces));
    Connect(server.port());
    EXPECT_EQ(ReadAll(), row.lines) << row.pieces[0].substr(0, 20);
    LineReader_Close(&reader_);
  }
}

TEST_F(TCPConnTest, ALineWithoutEndIsRefusedOnceItPassesTheLimit) {
  peers::ScriptedServer server([](int fd, peers::ScriptedServer& s) {
    peers::SendAll(fd, std::string(9000, 'z'));
    // Holding the connection open makes sure that the limit, and not a close by the peer, ends the
    // wait for a line.
    s.gate().Wait(1, s.stopping());  // the connection stays open
  });
  Connect(server.port());
  char line[kLineReaderLineSize];
  int32_t r = kLineReaderNoLine;
  // Polling stops at the first result other than "no line"; with no line feed among the 9000
  // bytes, only the length can produce one.
  ASSERT_TRUE(RunUntil([&] { return r != kLineReaderNoLine; }, [&] { r = LineReader_ReadLine(&reader_, line); }));
  EXPECT_EQ(r, kLineReaderLineTooLong);
  EXPECT_EQ(std::string(line), std::string(kLineReaderLongLine, 'z'));
  server.gate().Open();
}

TEST_F(TCPConnTest, APartialLineConsumesNothingUntilItsEndComes) {
  peers::ScriptedServer server([](int fd, peers::ScriptedServer& s) {
    peers::SendAll(fd, "half");
    // The two waits pair with the two Open calls on the gate below: the first releases the rest of
    // the line, the second lets the script finish.
    s.gate().Wait(1, s.stopping());
    peers::SendAll(fd, " done\nrest");
    s.gate().Wait(2, s.stopping());
  });
  Connect(server.port());
  char line[kLineReaderLineSize];
  // The four bytes of "half" may be split between the two buffers, so their sum is checked. It
  // could not reach 4 if one of the failed reads had consumed any.
  ASSERT_TRUE(RunUntil([&] { return LineReader_Buffered(&reader_) + TCPConn_Buffered(&conn_) >= 4; },
                       [&] { EXPECT_EQ(LineReader_ReadLine(&reader_, line), kLineReaderNoLine); }));
  EXPECT_EQ(LineReader_ReadLine(&reader_, line), kLineReaderNoLine);
  server.gate().Open();
  int32_t r = kLineReaderNoLine;
  ASSERT_TRUE(RunUntil([&] { return r != kLineReaderNoLine; }, [&] { r = LineReader_ReadLine(&reader_, line); }));
  EXPECT_EQ(r, 0);
  EXPECT_STREQ(line, "half done");
  // The bytes after the line are there for a byte read.
  char bytes[16] = {};
  // length carries the buffer size in and the byte count out. It starts at 16 so that the
  // condition is false before the first read, and is set again before each try.
  uint32_t length = sizeof bytes;
  ASSERT_TRUE(RunUntil([&] { return length == 4; },
                       [&] {
                         length = sizeof bytes;
                         LineReader_ReadBytes(&reader_, bytes, &length);
                       }));
  EXPECT_EQ(std::string(bytes, 4), "rest");
  server.gate().Open();
}

TEST_F(TCPConnTest, ChainsAreAppendedWhole) {
  MsgBlock* first = MsgBlock_New(3);
  MsgBlock* second = MsgBlock_New(3);
  std::memcpy(first->wptr, "ab\n", 3);
  // Moving wptr past the copied bytes is what makes them part of the block.
  first->wptr += 3;
  std::memcpy(second->wptr, "cd\n", 3);
  second->wptr += 3;
  first->cont = second;
  StreamCallbackParams p{};
  p.selector = kStreamRcvDataSelect;
  p.param1 = reinterpret_cast<uintptr_t>(first);
  uint8_t notHandled = 1;
  // The callback is called directly, with no server. Its refcon is the connection, and the cleared
  // flag below means that it took the chain, so the test does not free it.
  EXPECT_EQ(TCPConn_Callback(&p, &notHandled, reinterpret_cast<uintptr_t>(&conn_)), 0);
  EXPECT_EQ(notHandled, 0);
  char line[kLineReaderLineSize];
  EXPECT_EQ(LineReader_ReadLine(&reader_, line), 0);
  EXPECT_STREQ(line, "ab");
  EXPECT_EQ(LineReader_ReadLine(&reader_, line), 0);
  EXPECT_STREQ(line, "cd");
}

TEST_F(TCPConnTest, ARefusedConnectFailsSendsUntilTheNextOpenSucceeds) {
  const uint16_t closedPort = peers::FreePort();
  ASSERT_EQ(TCPConn_Open(&conn_, "127.0.0.1", closedPort), 0);
  // Open has already returned 0; the refusal only shows up as a closed connection while polling.
  ASSERT_TRUE(RunUntil([&] { return TCPConn_IsClosed(&conn_); }, [] {}));
  const int32_t refused = conn_.error;
  EXPECT_NE(refused, 0);
  // Sending on the failed connection answers the stored connect error.
  EXPECT_EQ(TCPConn_Send(&conn_, "x", 1), refused);

  peers::ScriptedServer server([](int fd, peers::ScriptedServer& s) { s.Record(s.ReadExactly(fd, 5)); });
  // Both values are taken after the failure, to prove that the next Open reuses the component
  // instead of opening another.
  const uint32_t endpoint = conn_.endpoint;
  const int32_t instances = lmstest::Host().OpenInstanceCount();
  Connect(server.port());
  // The same network component on the same endpoint.
  EXPECT_EQ(conn_.endpoint, endpoint);
  EXPECT_EQ(lmstest::Host().OpenInstanceCount(), instances);
  EXPECT_EQ(TCPConn_Send(&conn_, "hello", 5), 0);
  ASSERT_TRUE(RunUntil([&] { return !server.requests().empty(); }, [] {}));
  EXPECT_EQ(server.requests()[0], "hello");
}

TEST_F(TCPConnTest, APeerCloseIsReportedAndForgottenByClose) {
  // The script returns at once, so the server closes without sending anything.
  peers::ScriptedServer server([](int, peers::ScriptedServer&) {});
  Connect(server.port());
  ASSERT_TRUE(RunUntil([&] { return TCPConn_IsClosed(&conn_); }, [] {}));
  EXPECT_EQ(conn_.error, kTCPConnErrPeerClosed);
  EXPECT_EQ(TCPConn_Close(&conn_), 0);
  EXPECT_EQ(conn_.error, 0);
}

}  // namespace
