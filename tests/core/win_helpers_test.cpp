/*
 * Checks the Windows helpers through their return codes, output buffers and link fields. PString
 * and Pascal convert between std::string and length-prefixed bytes, so the path, folder and date
 * tests can compare plain text. Tests on the shared fixture hold a host environment for their
 * whole run, while the date and time test needs none. The stack and queue are tested first on one
 * thread for order and link state, then across threads for lost or doubled elements. The window
 * test relies on a strict order: register, create, post, pump, destroy, unregister.
 */
#include "core/win_helpers.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/host_calls.h"
#include "tests/support/host_env.h"

namespace {

class WinHelpersTest : public ::testing::Test {
 protected:
  lmstest::HostEnvironment env_;
};

// Reads the length from byte 0 and ignores any terminator, so tests that care about the closing
// zero check it separately.
std::string PString(const unsigned char* s) { return std::string(reinterpret_cast<const char*>(s + 1), s[0]); }

// A length-prefixed copy of text.
std::vector<unsigned char> Pascal(const std::string& text) {
  std::vector<unsigned char> s(text.size() + 1);
  // The length must fit one byte: 255 is the longest text that survives, and 256 would store 0. No
  // zero is appended.
  s[0] = static_cast<unsigned char>(text.size());
  std::memcpy(s.data() + 1, text.data(), text.size());
  return s;
}

TEST_F(WinHelpersTest, FileSpecTakesPathsUpTo254Characters) {
  // 254 is the last accepted length: prefix, text and closing zero then take 256 bytes.
  for (size_t length : {0u, 1u, 254u, 255u, 300u}) {
    SCOPED_TRACE(length);
    const std::string used(length, 'a');
    HostFileSpec spec;
    // The nonzero fill proves that the zeros checked below were written by the call.
    std::memset(&spec, 0x77, sizeof spec);
    const LMSErr err = MakeFileSpecFromCString(used.c_str(), &spec);
    if (length >= 255) {
      EXPECT_EQ(err, kErrParam);
      continue;
    }
    ASSERT_EQ(err, 0);
    EXPECT_EQ(spec.vRefNum, 0);
    EXPECT_EQ(spec.parID, 0);
    EXPECT_EQ(PString(spec.name), used);
    EXPECT_EQ(spec.name[length + 1], 0);
  }
  HostFileSpec spec;
  EXPECT_EQ(MakeFileSpecFromCString(nullptr, &spec), kErrParam);
}

TEST_F(WinHelpersTest, CreateDirectoryForName) {
  // Read-only storage: the helper must not write into the caller's string.
  static const unsigned char kFolder[] = "\x0f" "C:\\LMSHelperDir";
  // The prefix 0x0f is 15, the length of the path. It is a literal of its own because C is a hex
  // digit and would otherwise extend the escape.
  ASSERT_EQ(CreateDirectoryForName(kFolder), 0);
  const DWORD attributes = GetFileAttributesA("C:\\LMSHelperDir");
  ASSERT_NE(attributes, INVALID_FILE_ATTRIBUTES);
  EXPECT_NE(attributes & FILE_ATTRIBUTE_DIRECTORY, 0u);
  EXPECT_EQ(CreateDirectoryForName(kFolder), 0);  // already there

  std::vector<unsigned char> nested = Pascal("C:\\LMSHelperDir\\inner");
  const std::vector<unsigned char> before = nested;
  EXPECT_EQ(CreateDirectoryForName(nested.data()), 0);
  EXPECT_EQ(nested, before);

  // The temporary vector lives until the end of the full expression, so its data stays valid
  // during the call.
  const LMSErr missingParent = CreateDirectoryForName(Pascal("C:\\NoSuchParent\\child").data());
  EXPECT_EQ(missingParent, LMSErr(ERROR_PATH_NOT_FOUND));
  EXPECT_EQ(CreateDirectoryForName(nullptr), kErrParam);
}

TEST(DateTimeDigits, FormatHostLocalSeconds) {
  struct Case {
    uint32_t hostSeconds;
    const char* date;
    const char* time;
  };
  // Seconds count from the start of 1904. For 3792056709, 43889 whole days lead to 29 February
  // 2024, and the remaining 47109 seconds are 13:05:09. The last row is the largest 32-bit value.
  const Case cases[] = {
      {0, "19040101", "000000"},
      {3029529599u, "19991231", "235959"},
      {3792056709u, "20240229", "130509"},
      {0xFFFFFFFFu, "20400206", "062815"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hostSeconds);
    unsigned char date[16];
    unsigned char time[16];
    std::memset(date, 0x55, sizeof date);
    std::memset(time, 0x55, sizeof time);
    FormatDateDigits(c.hostSeconds, date);
    FormatTimeDigits(c.hostSeconds, time);
    EXPECT_EQ(PString(date), c.date);
    EXPECT_EQ(PString(time), c.time);
    // Eight date digits fill bytes 1 to 8 and six time digits bytes 1 to 6, so the closing zeros
    // sit at 9 and 7.
    EXPECT_EQ(date[9], 0);
    EXPECT_EQ(time[7], 0);
  }
}

TEST_F(WinHelpersTest, LockedStackTakesTheLastPushedFirst) {
  LockedStack list;
  ASSERT_EQ(LockedStack_Init(&list), 0);
  EXPECT_EQ(LockedStack_Count(&list), 0u);
  EXPECT_EQ(LockedStack_Count(nullptr), 0u);
  EXPECT_EQ(LockedStack_Pop(&list), nullptr);

  LockedStackElem a{}, b{}, c{}, d{};
  LockedStack_Push(&list, &a);
  LockedStack_Push(&list, &b);
  EXPECT_EQ(LockedStack_Count(&list), 2u);
  // Pushing works at the head, so the oldest element stays the tail and its prev points to the
  // newer one.
  EXPECT_EQ(list.tail, &a);
  EXPECT_EQ(a.prev, &b);
  EXPECT_EQ(LockedStack_Pop(&list), &b);
  EXPECT_EQ(b.next, nullptr);
  EXPECT_EQ(b.prev, nullptr);
  EXPECT_EQ(a.prev, nullptr);  // the new first element has no previous one
  LockedStack_Push(&list, &c);
  LockedStack_Push(&list, &d);
  EXPECT_EQ(LockedStack_Pop(&list), &d);
  EXPECT_EQ(LockedStack_Pop(&list), &c);
  EXPECT_EQ(LockedStack_Pop(&list), &a);
  EXPECT_EQ(list.head, nullptr);
  EXPECT_EQ(list.tail, nullptr);
  EXPECT_EQ(LockedStack_Pop(&list), nullptr);
  EXPECT_EQ(LockedStack_Count(&list), 0u);
  LockedStack_Dispose(&list);
  EXPECT_EQ(list.region, nullptr);
}

TEST_F(WinHelpersTest, LockedStackAcrossThreads) {
  LockedStack list;
  ASSERT_EQ(LockedStack_Init(&list), 0);
  constexpr int kThreads = 4, kEach = 500;
  // Sized once and never grown, because the list keeps pointers to these elements.
  std::vector<LockedStackElem> elems(kThreads * kEach);
  std::vector<int> taken(elems.size(), 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        LockedStack_Push(&list, &elems[size_t(t * kEach + i)]);
        // A thread may pop an element that another one pushed. The unguarded increment relies on
        // each element being pushed once and so handed to one thread only.
        if (LockedStackElem* e = LockedStack_Pop(&list)) ++taken[size_t(e - elems.data())];
      }
    });
  }
  for (auto& th : threads) th.join();
  while (LockedStackElem* e = LockedStack_Pop(&list)) ++taken[size_t(e - elems.data())];
  // A 0 here would mean a lost element, a 2 one handed out twice.
  for (size_t i = 0; i < taken.size(); ++i) ASSERT_EQ(taken[i], 1) << i;
  EXPECT_EQ(LockedStack_Count(&list), 0u);
  LockedStack_Dispose(&list);
}

TEST_F(WinHelpersTest, CountedQueue) {
  CountedQueue queue;
  CountedQueue_Init(&queue);
  EXPECT_EQ(CountedQueue_Dequeue(&queue), nullptr);
  EXPECT_EQ(CountedQueue_Count(&queue), 0u);
  CountedQueue_Enqueue(&queue, nullptr);
  EXPECT_EQ(CountedQueue_Count(&queue), 0u);

  HostQElem a{}, b{};
  CountedQueue_Enqueue(&queue, &a);
  CountedQueue_Enqueue(&queue, &b);
  EXPECT_EQ(CountedQueue_Count(&queue), 2u);
  EXPECT_EQ(CountedQueue_Dequeue(&queue), &a);
  EXPECT_EQ(CountedQueue_Count(&queue), 1u);
  EXPECT_EQ(CountedQueue_Dequeue(&queue), &b);
  EXPECT_EQ(CountedQueue_Dequeue(&queue), nullptr);
  EXPECT_EQ(CountedQueue_Count(&queue), 0u);
  CountedQueue_Dispose(&queue);
}

TEST_F(WinHelpersTest, CountedQueueCountStaysExactAcrossThreads) {
  CountedQueue queue;
  CountedQueue_Init(&queue);
  // More elements than a 16-bit count could hold at once.
  constexpr int kElements = 70000;
  std::vector<HostQElem> elems(kElements);
  std::thread producer([&] {
    for (auto& e : elems) CountedQueue_Enqueue(&queue, &e);
  });
  int taken = 0;
  std::thread consumer([&] {
    // Taking only half, 35000, guarantees the loop ends and leaves a known remainder for the count
    // check.
    for (int i = 0; i < kElements / 2; ++i) {
      while (CountedQueue_Dequeue(&queue) == nullptr) std::this_thread::yield();
      ++taken;
    }
  });
  producer.join();
  consumer.join();
  EXPECT_EQ(taken, kElements / 2);
  EXPECT_EQ(CountedQueue_Count(&queue), uint32_t(kElements - kElements / 2));
  while (CountedQueue_Dequeue(&queue)) {
  }
  EXPECT_EQ(CountedQueue_Count(&queue), 0u);
  CountedQueue_Dispose(&queue);
}

ComponentResult AnswerEverything(ComponentParameters*, void*) { return 0; }

TEST_F(WinHelpersTest, ComponentQueries) {
  const ComponentDescription desc{FCC("tsth"), FCC("wins"), FCC("test"), 0, 0};
  const Component comp = lmstest::Host().RegisterComponent(&desc, AnswerEverything, "helper test", 1);
  ASSERT_NE(comp, 0u);
  EXPECT_TRUE(LMSComponentExists(FCC("tsth"), FCC("wins")));
  EXPECT_FALSE(LMSComponentExists(FCC("tsth"), FCC("nope")));
  EXPECT_FALSE(LMSComponentExists(FCC("nope"), FCC("wins")));

  FourCC sub = 0;
  EXPECT_EQ(LMSGetComponentType(comp, &sub), FCC("tsth"));
  EXPECT_EQ(sub, FCC("wins"));
  EXPECT_EQ(LMSGetComponentType(comp, nullptr), FCC("tsth"));

  ComponentInstance ci = 0;
  ASSERT_EQ(HostOpenComponent(comp, &ci), 0);
  // Cleared so that the instance query cannot pass on the value left by the component query.
  sub = 0;
  EXPECT_EQ(LMSGetComponentType(ci, &sub), FCC("tsth"));
  EXPECT_EQ(sub, FCC("wins"));
  HostCloseComponent(ci);

  // Starts nonzero to show that a failed lookup clears the subtype.
  sub = 0x12345678;
  EXPECT_EQ(LMSGetComponentType(0x7FFF0001u, &sub), 0u);
  EXPECT_EQ(sub, 0u);
}

struct SeenMessage {
  HWND window = nullptr;
  UINT message = 0;
  DWORD thread = 0;
};
// Global because a window procedure receives no context pointer of the test's own.
SeenMessage gSeen;

LRESULT RecordingProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_USER + 7) {
    gSeen = {window, message, GetCurrentThreadId()};
    return 0;
  }
  // Creation messages also arrive here and need the default handling, or the window could not be
  // created.
  return DefWindowProcA(window, message, wParam, lParam);
}

TEST_F(WinHelpersTest, HiddenWindowOfARegisteredClass) {
  // Any distinct address serves as the module value here, but registering, creating and
  // unregistering must all use the same one.
  HINSTANCE module = reinterpret_cast<HINSTANCE>(&gSeen);
  ASSERT_EQ(LMSRegisterWindowClass(module, "LMSHelperTestClass", RecordingProc), 0);
  EXPECT_EQ(LMSRegisterWindowClass(module, "LMSHelperTestClass", RecordingProc), int32_t(ERROR_CLASS_ALREADY_EXISTS));

  HWND window = nullptr;
  ASSERT_EQ(LMSCreateHiddenWindow(module, "LMSHelperTestClass", &window), 0);
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(GetWindowThreadProcessId(window, nullptr), GetCurrentThreadId());

  // A message posted from another thread is handled on the window's thread.
  std::thread([window] { PostMessageA(window, WM_USER + 7, 0, 0); }).join();
  // The join above ensures the message is already queued, which matters because PeekMessageA does
  // not wait.
  MSG msg;
  while (PeekMessageA(&msg, window, 0, 0, PM_REMOVE)) DispatchMessageA(&msg);
  EXPECT_EQ(gSeen.window, window);
  EXPECT_EQ(gSeen.thread, GetCurrentThreadId());

  HWND missing = reinterpret_cast<HWND>(0x1);
  EXPECT_NE(LMSCreateHiddenWindow(module, "LMSHelperNoSuchClass", &missing), 0);
  EXPECT_EQ(missing, nullptr);

  // The window goes first, since a class cannot be unregistered while a window of it exists.
  DestroyWindow(window);
  UnregisterClassA("LMSHelperTestClass", module);
}

}  // namespace
