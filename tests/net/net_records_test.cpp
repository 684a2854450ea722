// Network records: the address and descriptor byte formats, their checks
// against hostile sizes, the notification target and its messages over
// real endpoints and over a procedure, and the two small record routines.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/component_frame.h"
#include "core/endpoints.h"
#include "core/msgblock.h"
#include "net/net_records.h"
#include "tests/support/host_env.h"

namespace {

// ---------------------------------------------------------------------------
// Byte builders: descriptors as a connection builder lays them out (name
// length without the NUL), placed at an odd offset the way they sit inside
// description atoms.
// ---------------------------------------------------------------------------
void Put16(std::vector<uint8_t>& b, size_t at, uint16_t v) { std::memcpy(&b[at], &v, 2); }
// Copies through memcpy because at may be odd, where a plain uint32_t store would be misaligned.
// The value lands in the host's own byte order, and at + 4 must not exceed the vector's size,
// since nothing here checks it.
void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v) { std::memcpy(&b[at], &v, 4); }

// Holds a record behind one pad byte so that its fields sit at odd offsets. Positions given to
// Set16 and Set32 count from the start of the record, not of store, and store must be sized before
// either is called.
struct Bytes {
  std::vector<uint8_t> store;
  size_t offset = 1;  // deliberately unaligned
  uint8_t* data() { return store.data() + offset; }
  // Leaves the pad byte out, so this is the length to hand to the check routines together with
  // data(). It would wrap around on an empty store, which is why the builders assign store first.
  size_t size() const { return store.size() - offset; }
  void Set16(size_t at, uint16_t v) { Put16(store, offset + at, v); }
  void Set32(size_t at, uint32_t v) { Put32(store, offset + at, v); }
};

// A 'tcp '/'udp ' descriptor: total size = name + 88, name length = name
// characters, NUL after the name.
Bytes BuilderDescriptor(FourCC type, const std::string& name, uint16_t port = 554) {
  // Field positions are the 24-byte head, then a 32-byte local address at 24, then the remote
  // address at 56. Inside an address the family is at 8, the port at 10, the IPv4 address at 12,
  // the name length at 28 and the name at 30.
  Bytes b;
  // Zero filling supplies the NUL. For "media.test" the total is 98: the name takes bytes 86 to
  // 95, and bytes 96 and 97 stay zero.
  b.store.assign(b.offset + 88 + name.size(), 0);
  b.Set32(0, type);
  b.Set32(4, 1);
  b.Set32(16, uint32_t(88 + name.size()));
  b.Set32(24, type);  // local
  // The local address carries no name, so it has the bare record size and its name length at 24 +
  // 28 = 52 stays zero.
  b.Set32(28, 32);
  b.data()[32] = 4;
  b.Set32(56, type);  // remote
  b.Set32(60, uint32_t(32 + name.size()));
  b.data()[64] = 4;
  b.Set16(66, port);
  b.Set32(68, 0x7F000001);
  // The length leaves the NUL out, unlike the addresses NetAddress_Set makes, where "media.test"
  // would count 11 instead of 10.
  b.Set16(84, uint16_t(name.size()));
  std::memcpy(b.data() + 86, name.data(), name.size());
  return b;
}

// Unlike the 'tcp ' and 'udp ' form, this one has no address records: a port word at 24 follows
// the head and the URL starts at 26. The total of 27 plus the URL length includes one NUL, which
// the zero fill provides.
Bytes HTTPDescriptor(const std::string& url) {
  Bytes b;
  b.store.assign(b.offset + 27 + url.size(), 0);
  b.Set32(0, kNetTypeHTTP);
  b.Set32(4, 1);
  b.Set32(16, uint32_t(27 + url.size()));
  b.Set16(24, 8080);
  std::memcpy(b.data() + 26, url.data(), url.size());
  return b;
}

// ---------------------------------------------------------------------------
// NetAddress
// ---------------------------------------------------------------------------
TEST(NetAddress, SetCountsTheNulAndGivesTheExtent) {
  alignas(8) uint8_t room[64];
  // Filling with a value the record would not hold by chance lets the test tell bytes that were
  // written from bytes that were left alone.
  std::memset(room, 0xEE, sizeof room);
  auto* a = reinterpret_cast<NetAddress*>(room);
  // Ten characters and the NUL give a name length of 11, and the 30 bytes before the name make the
  // extent 30 + 11 = 41.
  ASSERT_EQ(NetAddress_Set(a, sizeof room, kNetTypeUDP, 6970, 0x7F000001, "abcdefghij"), 0);
  EXPECT_EQ(a->type, kNetTypeUDP);
  EXPECT_EQ(a->size, 4u);
  EXPECT_EQ(a->family, 4);
  EXPECT_EQ(a->reserved, 0);
  EXPECT_EQ(a->port, 6970);
  EXPECT_EQ(NetAddress_IPv4(a), 0x7F000001u);
  // An IPv4 address uses only the first four address bytes. The other twelve must be cleared
  // explicitly, because the room held 0xEE before the call.
  for (int i = 4; i < 16; ++i) EXPECT_EQ(a->address[i], 0) << i;
  EXPECT_EQ(a->nameLength, 11);
  EXPECT_EQ(NetAddress_Size(a), 41u);
  EXPECT_STREQ(NetAddress_Name(a), "abcdefghij");
  EXPECT_EQ(room[41], 0xEE);  // nothing written past the extent

  // The room still holds the first record, so a leftover 'a' at byte 30 must not show through as a
  // name. With no name not even a NUL is counted, and the extent is the bare 30.
  ASSERT_EQ(NetAddress_Set(a, sizeof room, kNetTypeTCP, 0, 0, nullptr), 0);
  EXPECT_EQ(a->nameLength, 0);
  EXPECT_EQ(NetAddress_Size(a), 30u);
  EXPECT_STREQ(NetAddress_Name(a), "");
}

TEST(NetAddress, SetRefusesARecordTooSmallForTheName) {
  alignas(8) uint8_t room[64];
  std::memset(room, 0xEE, sizeof room);
  auto* a = reinterpret_cast<NetAddress*>(room);
  EXPECT_EQ(NetAddress_SizeForName("abcdefghij"), 41u);
  // One byte short of the 41 that the name needs.
  EXPECT_EQ(NetAddress_Set(a, 40, kNetTypeUDP, 1, 2, "abcdefghij"), kErrParam);
  EXPECT_EQ(NetAddress_Set(a, 31, kNetTypeUDP, 1, 2, nullptr), kErrParam);  // the 32-byte record itself
  // A refusal must come before the first write, so a caller's record is never left half filled.
  for (uint8_t c : room) ASSERT_EQ(c, 0xEE);
}

TEST(NetAddress, CopyKeepsTheTerminatingNulOfEitherForm) {
  // Builder form: name length 10, the NUL just past the extent.
  Bytes builder = BuilderDescriptor(kNetTypeTCP, "media.test");
  // The remote address begins at 24 + 32 = 56 in the descriptor. With the pad byte in front the
  // source is also misaligned, which the copy has to cope with.
  const auto* src = reinterpret_cast<const NetAddress*>(builder.data() + 56);
  std::vector<uint8_t> dst(64, 0xEE);
  // The stored length of 10 gives an extent of 40, and the copy adds the NUL that follows it, so
  // 41 bytes are written. Without that extra byte the copied name would be unterminated.
  EXPECT_EQ(NetAddress_Copy(dst.data(), dst.size(), src), 41u);
  EXPECT_STREQ(reinterpret_cast<const char*>(dst.data() + 30), "media.test");
  EXPECT_EQ(dst[41], 0xEE);
  // Not enough room for the NUL: nothing is written.
  std::vector<uint8_t> tight(40, 0xEE);
  // Forty bytes would hold the extent but not the NUL. The result is 0 rather than a shortened
  // copy, so a caller can tell failure by the count alone.
  EXPECT_EQ(NetAddress_Copy(tight.data(), tight.size(), src), 0u);
  for (uint8_t c : tight) ASSERT_EQ(c, 0xEE);

  // Component form: the length counts the NUL; exactly the extent is copied.
  alignas(8) uint8_t room[64];
  auto* a = reinterpret_cast<NetAddress*>(room);
  ASSERT_EQ(NetAddress_Set(a, sizeof room, kNetTypeUDP, 1, 2, "media.test"), 0);
  std::vector<uint8_t> exact(41, 0xEE);
  // Here the length is already 11, so 30 + 11 = 41 is the whole copy. Adding another byte for a
  // NUL would overrun this buffer.
  EXPECT_EQ(NetAddress_Copy(exact.data(), exact.size(), a), 41u);
  EXPECT_EQ(std::memcmp(exact.data(), room, 41), 0);
}

struct AddressCase {
  const char* what;
  uint16_t nameLength;
  // Rows that need a NUL in the data pass an explicit length to std::string, since a plain literal
  // would stop before it.
  std::string name;  // bytes written after the head
  size_t available;  // 0: head + name bytes
  uint16_t maxName;
  LMSErr expected;
};

// The rows fix where the NUL may be: either the last counted byte or the one right after the
// counted bytes, and in both cases within the available bytes. For "hostX" with length 4, byte 3
// is 't' and byte 4 is 'X', so neither form fits. The name limit applies to characters without the
// NUL, which is why a length of 257 passes for TCP when its last byte is the NUL.
TEST(NetAddress, CheckAgainstHostileSizes) {
  const std::string n256(256, 'a');
  const AddressCase cases[] = {
      {"no name", 0, "", 0, kNetMaxNameTCP, 0},
      {"builder form, NUL just past", 4, std::string("host\0", 5), 0, kNetMaxNameTCP, 0},
      {"component form, NUL counted", 5, std::string("host\0", 5), 0, kNetMaxNameTCP, 0},
      {"builder form, NUL past the bytes", 4, "host", 0, kNetMaxNameTCP, kErrStreamBadData},
      {"no NUL anywhere", 4, "hostX", 0, kNetMaxNameTCP, kErrStreamBadData},
      {"length beyond the bytes", 200, std::string("host\0", 5), 0, kNetMaxNameTCP, kErrStreamBadData},
      {"head cut short", 0, "", 20, kNetMaxNameTCP, kErrStreamBadData},
      {"256 characters for TCP", 256, n256 + '\0', 0, kNetMaxNameTCP, 0},
      {"256 characters for UDP", 256, n256 + '\0', 0, kNetMaxNameUDP, kErrStreamBadData},
      {"257 characters counted with the NUL for TCP", 257, n256 + '\0', 0, kNetMaxNameTCP, 0},
      {"max length word", 0xFFFF, std::string("x\0", 2), 0, kNetMaxNameTCP, kErrStreamBadData},
  };
  for (const auto& c : cases) {
    // One pad byte, the 30 bytes before the name, then the name exactly as given. Nothing is added
    // after it, so a check that reads too far leaves the vector.
    std::vector<uint8_t> b(1 + 30 + c.name.size(), 0);
    Put16(b, 1 + 28, c.nameLength);
    b[1 + 8] = 4;
    std::memcpy(&b[1 + 30], c.name.data(), c.name.size());
    // The pad byte is not part of the record, so it is taken off. Only the row with the cut head
    // overrides this, with 20 bytes where 30 are needed.
    const size_t available = c.available ? c.available : b.size() - 1;
    EXPECT_EQ(NetAddress_Check(b.data() + 1, available, c.maxName), c.expected) << c.what;
  }
}

// ---------------------------------------------------------------------------
// NetInitInfo
// ---------------------------------------------------------------------------
struct DescriptorCase {
  const char* what;
  // Each row owns its descriptor, so a change made for one row cannot reach another.
  Bytes bytes;
  FourCC expectType;
  long availableDelta;  // added to the buffer size
  // The value NetInitInfo_Check must return, with 0 for a descriptor that is accepted.
  LMSErr expected;
};

TEST(NetInitInfo, CheckRefusesEveryMalformedDescriptor) {
  // Takes the descriptor by value, applies the change and returns the copy. A row therefore
  // differs from a well-formed descriptor only in what its lambda touches, which ties the refusal
  // to that one fault.
  auto with = [](Bytes b, auto change) {
    change(b);
    return b;
  };
  // One character more than the longest name the address cases accept for TCP.
  const std::string n257(257, 'b');
  std::vector<DescriptorCase> cases = {
      {"tcp with a name", BuilderDescriptor(kNetTypeTCP, "media.test"), kNetTypeTCP, 0, 0},
      {"tcp without a name", BuilderDescriptor(kNetTypeTCP, ""), kNetTypeTCP, 0, 0},
      {"any type accepted when none is expected", BuilderDescriptor(kNetTypeUDP, "h"), 0, 0, 0},
      {"http", HTTPDescriptor("rtsp://127.0.0.1/a"), kNetTypeHTTP, 0, 0},
      {"version 2", with(BuilderDescriptor(kNetTypeTCP, "h"), [](Bytes& b) { b.Set32(4, 2); }), kNetTypeTCP, 0,
       kErrStreamBadData},
      {"udp sent to tcp", BuilderDescriptor(kNetTypeUDP, "h"), kNetTypeTCP, 0, kErrStreamBadData},
      {"unknown type", with(BuilderDescriptor(kNetTypeTCP, "h"), [](Bytes& b) { b.Set32(0, FCC("sctp")); }), 0, 0,
       kErrStreamBadData},
      {"local address with a name",
       with(BuilderDescriptor(kNetTypeTCP, "h"), [](Bytes& b) { b.Set16(24 + 28, 1); }), kNetTypeTCP, 0,
       kErrStreamBadData},
      {"total size below the fixed part",
       with(BuilderDescriptor(kNetTypeTCP, ""), [](Bytes& b) { b.Set32(16, 87); }), kNetTypeTCP, 0,
       kErrStreamBadData},
      {"total size beyond the bytes", BuilderDescriptor(kNetTypeTCP, "media.test"), kNetTypeTCP, -1,
       kErrStreamBadData},
      {"total size beyond any descriptor",
       with(BuilderDescriptor(kNetTypeTCP, "h"), [](Bytes& b) { b.Set32(16, 0xFFFFFFF0u); }), kNetTypeTCP,
       0x7FFFFFFF, kErrStreamBadData},
      {"name length past the total",
       with(BuilderDescriptor(kNetTypeTCP, "h"), [](Bytes& b) { b.Set16(84, 40); }), kNetTypeTCP, 0,
       kErrStreamBadData},
      {"name without a NUL inside the total",
       with(BuilderDescriptor(kNetTypeTCP, "media.test"),
            [](Bytes& b) {
              // The zero fill leaves two NULs behind the ten characters, at 86 + 10 = 96 and at
              // 97, the last byte of the 98. Both are replaced so that no terminator remains
              // inside the total.
              b.data()[96] = 'X';
              b.data()[97] = 'Y';
            }),
       kNetTypeTCP, 0, kErrStreamBadData},
      {"name too long for udp", BuilderDescriptor(kNetTypeUDP, std::string(256, 'a')), kNetTypeUDP, 0,
       kErrStreamBadData},
      {"name too long for tcp", BuilderDescriptor(kNetTypeTCP, n257), kNetTypeTCP, 0, kErrStreamBadData},
      {"http URL without a NUL",
       with(HTTPDescriptor("rtsp://h/"), [](Bytes& b) { b.data()[26 + 9] = '!'; }), kNetTypeHTTP, 0,
       kErrStreamBadData},
      {"http head only", with(HTTPDescriptor(""), [](Bytes& b) { b.Set32(16, 26); }), kNetTypeHTTP, 0,
       kErrStreamBadData},
  };
  for (auto& c : cases) {
    // The shorter UDP limit applies only when UDP is the expected type. A row that expects no
    // particular type, given as 0, is checked with the TCP limit.
    const uint16_t maxName = c.expectType == kNetTypeUDP ? kNetMaxNameUDP : kNetMaxNameTCP;
    // The sum is made in long because the delta can be negative: -1 hides the last byte of a
    // descriptor whose total still counts it.
    const size_t available = size_t(long(c.bytes.size()) + c.availableDelta);
    EXPECT_EQ(NetInitInfo_Check(c.bytes.data(), available, c.expectType, maxName), c.expected) << c.what;
  }
  Bytes b = BuilderDescriptor(kNetTypeTCP, "h");
  // The total size word occupies bytes 16 to 19, so with 19 bytes it cannot be read whole and the
  // check must stop before using it.
  EXPECT_EQ(NetInitInfo_Check(b.data(), 19, 0, kNetMaxNameTCP), kErrStreamBadData);
  // A null pointer is refused even though the stated size looks sufficient.
  EXPECT_EQ(NetInitInfo_Check(nullptr, 100, 0, kNetMaxNameTCP), kErrStreamBadData);
}

TEST(NetInitInfo, DuplicateCopiesExactlyTheTotalIntoARoomyBuffer) {
  Bytes b = BuilderDescriptor(kNetTypeTCP, "media.test");
  // The buffer now has 99 bytes while the descriptor's own total says 98. Trailing bytes are
  // allowed, and the total decides how much belongs to the descriptor.
  b.store.push_back(0xAB);  // a byte past the total that must not be copied
  // Starts as nonzero so that the check for 0 below proves the call stores a result on success
  // too.
  LMSErr err = 1;
  auto copy = NetInitInfo_Duplicate(b.data(), b.size(), kNetTypeTCP, kNetMaxNameTCP, &err);
  ASSERT_EQ(err, 0);
  ASSERT_NE(copy, nullptr);
  // The total is 88 + 10 = 98 bytes, and the copy must match the source up to there.
  EXPECT_EQ(std::memcmp(copy.get(), b.data(), 98), 0);
  // Only a view into the buffer that copy owns, so it must not be used after copy is gone.
  const auto* info = reinterpret_cast<const NetInitInfo*>(copy.get());
  EXPECT_EQ(info->head.totalSize, 98u);
  EXPECT_EQ(info->remote.port, 554);
  EXPECT_EQ(NetAddress_IPv4(&info->remote), 0x7F000001u);
  EXPECT_STREQ(NetInitInfo_RemoteName(info), "media.test");

  // A short 'http' descriptor still gives a buffer the fixed fields fit in.
  Bytes h = HTTPDescriptor("");
  // The total here is just 27 bytes: the 26 before the URL and its NUL. Reading the copy through
  // NetInitInfoHTTP needs the whole structure to lie inside the allocation, whatever the total
  // says.
  auto hcopy = NetInitInfo_Duplicate(h.data(), h.size(), kNetTypeHTTP, kNetMaxNameTCP, &err);
  ASSERT_EQ(err, 0);
  const auto* http = reinterpret_cast<const NetInitInfoHTTP*>(hcopy.get());
  EXPECT_EQ(http->defaultPort, 8080);
  EXPECT_STREQ(NetInitInfo_URL(http), "");

  // Breaks the version in the descriptor that was accepted above, so nothing else can be the cause
  // of the refusal.
  b.Set32(4, 2);
  EXPECT_EQ(NetInitInfo_Duplicate(b.data(), b.size(), kNetTypeTCP, kNetMaxNameTCP, &err), nullptr);
  // err was 0 after the previous call, so this value can only have been stored by the failing one.
  EXPECT_EQ(err, kErrStreamBadData);
}

// ---------------------------------------------------------------------------
// NetResolveRequest
// ---------------------------------------------------------------------------
TEST(NetResolveRequest, CheckByKind) {
  // Kind 1 asks for a name and kind 2 for an IPv4 address; other kinds are refused. A name must
  // have at least one character, so length 0 and length 1 holding only the NUL both fail. For kind
  // 2 the address must not be 0.
  struct Case {
    const char* what;
    uint32_t kind;
    uint32_t ipv4;
    std::string name;  // with its NUL when wanted
    uint16_t nameLength;
    uint16_t maxName;
    LMSErr expected;
  } cases[] = {
      {"name", 1, 0, std::string("localhost\0", 10), 9, kNetMaxNameTCP, 0},
      {"empty name", 1, 0, std::string("\0", 1), 0, kNetMaxNameTCP, kErrStreamBadData},
      {"name that is only a NUL", 1, 0, std::string("\0", 1), 1, kNetMaxNameTCP, kErrStreamBadData},
      {"name of 256 to udp", 1, 0, std::string(256, 'n') + '\0', 256, kNetMaxNameUDP, kErrStreamBadData},
      {"name of 256 to tcp", 1, 0, std::string(256, 'n') + '\0', 256, kNetMaxNameTCP, 0},
      {"unterminated name", 1, 0, "abc", 3, kNetMaxNameTCP, kErrStreamBadData},
      {"address", 2, 0x7F000001, "", 0, kNetMaxNameTCP, 0},
      {"address 0", 2, 0, "", 0, kNetMaxNameTCP, kErrStreamBadData},
      {"other kind", 3, 0x7F000001, "", 0, kNetMaxNameTCP, kErrStreamBadData},
  };
  for (const auto& c : cases) {
    // The request is 8 bytes with the kind at 4, followed by an address record. The name length
    // therefore lies at 8 + 28 and the name at 8 + 30.
    std::vector<uint8_t> b(8 + 30 + c.name.size(), 0);
    Put32(b, 4, c.kind);
    b[8 + 8] = 4;
    Put32(b, 8 + 12, c.ipv4);
    Put16(b, 8 + 28, c.nameLength);
    std::memcpy(&b[8 + 30], c.name.data(), c.name.size());
    EXPECT_EQ(NetResolveRequest_Check(b.data(), b.size(), c.maxName), c.expected) << c.what;
  }
  // Shorter than the 8 + 30 = 38 bytes that precede the name, so the name length lies outside it.
  uint8_t shortReq[20] = {};
  EXPECT_EQ(NetResolveRequest_Check(shortReq, sizeof shortReq, kNetMaxNameTCP), kErrStreamBadData);
}

// ---------------------------------------------------------------------------
// Rates
// ---------------------------------------------------------------------------
TEST(NetRates, RatesAddBitsToTheCallersWordAndSaturate) {
  uint32_t word = 1000;
  NetAddRateBits(&word, 100);  // receiving 100 bytes/s
  NetAddRateBits(&word, 50);   // sending 50 bytes/s
  // The routine adds to what the word already holds instead of replacing it: 1000 + 100 * 8 + 50 *
  // 8 = 2200.
  EXPECT_EQ(word, 2200u);
  word = 0xFFFFFF00u;
  // Adding 8000 bits would pass the top of 32 bits, with only 0xFF left above the starting value.
  // The word must stay at its maximum rather than wrap to a small rate.
  NetAddRateBits(&word, 1000);
  EXPECT_EQ(word, 0xFFFFFFFFu);
  word = 7;
  // 2^62 * 8 is 2^65, which is 0 in 64 bits. Multiplying first and clamping afterwards would add
  // nothing and leave 7, so the limit has to be applied before the product can overflow.
  NetAddRateBits(&word, uint64_t(1) << 62);
  EXPECT_EQ(word, 0xFFFFFFFFu);
}

// ---------------------------------------------------------------------------
// Notification target
// ---------------------------------------------------------------------------
struct ProcCall {
  uint32_t first;
  int32_t message;
  // Good only for comparing addresses once the call is over. For a data message the chain it
  // points to has already been freed.
  void* data;
  uintptr_t refcon;
  // What the data held during the call.
  int32_t error = 0;
  uint32_t flags = 0;
  const void* record = nullptr;
  // A copy of the text, so it can be compared after the sender's block is gone.
  std::string name;
};
// Global because the procedure is a plain function. A test that uses it clears it first, as
// entries would otherwise carry over from an earlier test.
std::vector<ProcCall> gProcCalls;

// Stands in for a client's notification procedure. The message number decides how data is read, so
// only the types belonging to that message are touched, and whatever the tests need from the block
// is copied out before returning.
int32_t RecordingProc(uint32_t first, int32_t message, void* data, uintptr_t refcon) {
  ProcCall c{};
  c.first = first;
  c.message = message;
  c.data = data;
  c.refcon = refcon;
  if (message == kNetMsgOpened || message == kNetMsgConnected) {
    auto* m = static_cast<NetOpenedMessage*>(data);
    c.error = m->error;
    c.record = m->info;
  } else if (message == kNetMsgLocalAddress || message == kNetMsgResolved) {
    auto* m = static_cast<NetAddressMessage*>(data);
    c.error = m->error;
    c.flags = m->flags;
    c.record = m->address;
    // A resolved message that carries an error may come without an address, so the pointer is
    // tested before the name is read.
    if (m->address) c.name = NetAddress_Name(m->address);
  } else if (message == kNetMsgData) {
    MsgBlock_FreeChain(static_cast<MsgBlock*>(data));  // the receiver owns it
  }
  gProcCalls.push_back(c);
  // An arbitrary value that lets the tests see the procedure's result come back through the
  // sender.
  return 77;
}

TEST(NotifyTarget, GetProcAnswersOnlyForAProcedureTarget) {
  LMSNotifyTarget t{};
  LMSNotifyTarget_SetEndpoint(&t, 0x10005);
  NetNotifyProc proc = &RecordingProc;
  // A marker value, to show below that a refused call leaves the caller's variables as they were.
  uintptr_t refcon = 99;
  EXPECT_EQ(LMSNotifyTarget_GetProc(&t, &proc, &refcon), kErrParam);
  EXPECT_EQ(proc, &RecordingProc);
  EXPECT_EQ(refcon, 99u);

  // Has bits set above the low 32. If the refcon were narrowed on its way through the target, only
  // the 5 would remain.
  const uintptr_t wide = (uintptr_t(0xC0DE) << 48) | 5;
  LMSNotifyTarget_SetProc(&t, &RecordingProc, wide);
  // proc already equals the expected answer, so it is cleared to prove that the call fills it in.
  proc = nullptr;
  EXPECT_EQ(LMSNotifyTarget_GetProc(&t, &proc, &refcon), 0);
  EXPECT_EQ(proc, &RecordingProc);
  EXPECT_EQ(refcon, wide);
}

TEST(NotifyTarget, EverySenderReachesAProcedureWithItsBlock) {
  lmstest::HostEnvironment env;
  gProcCalls.clear();
  LMSNotifyTarget t{};
  // Again wider than 32 bits, so each recorded call also shows that the refcon arrives whole.
  const uintptr_t refcon = (uintptr_t(0xBEEF) << 40) | 1;
  LMSNotifyTarget_SetProc(&t, &RecordingProc, refcon);
  Bytes desc = BuilderDescriptor(kNetTypeUDP, "h");
  const auto* info = reinterpret_cast<const NetInitInfoHead*>(desc.data());
  alignas(8) uint8_t room[64];
  auto* addr = reinterpret_cast<NetAddress*>(room);
  ASSERT_EQ(NetAddress_Set(addr, sizeof room, kNetTypeUDP, 9, 0x7F000001, "localhost"), 0);

  // The error travels twice, as the procedure's first argument and inside the message block; the
  // table below checks both.
  EXPECT_EQ(LMSNotifyTarget_SendOpened(&t, -5402, nullptr), 77);
  EXPECT_EQ(LMSNotifyTarget_SendConnected(&t, 0, info), 77);
  EXPECT_EQ(LMSNotifyTarget_SendClosed(&t), 77);
  EXPECT_EQ(LMSNotifyTarget_SendLocalAddress(&t, 0, kNetLocalHasName | kNetLocalHasAddress, addr), 77);
  EXPECT_EQ(LMSNotifyTarget_SendResolved(&t, -65, 0, nullptr), 77);
  MsgBlock* chain = MsgBlock_New(16);
  ASSERT_NE(chain, nullptr);
  // RecordingProc frees the chain during this call, so the test must not free it or read through
  // it afterwards.
  EXPECT_EQ(LMSNotifyTarget_SendData(&t, chain), 77);

  // One row for each send above, in the same order, since the calls are matched by index.
  struct Want {
    uint32_t first;
    int32_t message;
    int32_t error;
    uint32_t flags;
    const void* record;
    const char* name;
  } want[] = {
      {uint32_t(-5402), kNetMsgOpened, -5402, 0, nullptr, ""},
      {0, kNetMsgConnected, 0, 0, info, ""},
      {0, kNetMsgClosed, 0, 0, nullptr, ""},
      {0, kNetMsgLocalAddress, 0, 3, addr, "localhost"},
      {uint32_t(-65), kNetMsgResolved, -65, 0, nullptr, ""},
      {0, kNetMsgData, 0, 0, nullptr, ""},
  };
  ASSERT_EQ(gProcCalls.size(), std::size(want));
  for (size_t i = 0; i < std::size(want); ++i) {
    const auto& c = gProcCalls[i];
    EXPECT_EQ(c.first, want[i].first) << i;
    EXPECT_EQ(c.message, want[i].message) << i;
    EXPECT_EQ(c.refcon, refcon) << i;
    EXPECT_EQ(c.error, want[i].error) << i;
    EXPECT_EQ(c.flags, want[i].flags) << i;
    // Compares addresses: the block must point at the caller's own descriptor or address record.
    EXPECT_EQ(c.record, want[i].record) << i;
    EXPECT_EQ(c.name, want[i].name) << i;
  }
  // The closed message has nothing to carry, so the procedure gets a null pointer and must not
  // read a block.
  EXPECT_EQ(gProcCalls[2].data, nullptr);
  EXPECT_EQ(gProcCalls[5].data, chain);
}

TEST(NotifyTarget, DataWithoutATargetIsFreedNotLeaked) {
  lmstest::HostEnvironment env;
  LMSNotifyTarget t{};
  // Handing over the chain gives up ownership even when the target is unset and the send fails. A
  // caller that freed it again after the error would free it twice.
  EXPECT_EQ(LMSNotifyTarget_SendData(&t, MsgBlock_New(32)), kErrStreamBadData);
  EXPECT_EQ(LMSNotifyTarget_SendClosed(&t), kErrStreamBadData);
}

// ---- over real endpoints ---------------------------------------------------
constexpr FourCC kTestType = FCC("tstN");

struct Delivery {
  int16_t selector;
  uint32_t code;
  uint32_t size;
  int32_t error = 0;
  const void* record = nullptr;
  std::string bytes;
};
// Filled by the component routines below, which have no other way to reach the test. SetUp empties
// it for each test.
std::vector<Delivery> gDeliveries;

struct OwnerRecord {
  ComponentRecordHeader h;
};
// The record argument is ignored because no record exists yet when a component is opened.
ComponentResult O_Open(OwnerRecord*, ComponentInstance self) {
  void* rec = nullptr;
  return OpenBaseRecord(self, sizeof(OwnerRecord), &rec);
}
// The record may be null, in which case null is passed on instead of an address computed from it.
ComponentResult O_Close(OwnerRecord* r) { return CloseRecord(r ? &r->h : nullptr); }
ComponentResult O_Target(OwnerRecord* r, ComponentInstance t) { return Target_StoreOnly(&r->h, t); }
ComponentResult O_Attach(OwnerRecord*, uint32_t, uint32_t, uintptr_t* refcon) {
  *refcon = 0;
  return 0;
}
ComponentResult O_Detach(OwnerRecord*, LMSEndpointInfo*) { return 0; }
// Owns the chain it is given. The bytes of all blocks are joined in order before the chain is
// freed, because the blocks cannot be read after that.
ComponentResult O_RcvData(OwnerRecord*, LMSEndpointInfo*, MsgBlock* chain) {
  Delivery d{};
  d.selector = kStreamRcvDataSelect;
  for (const MsgBlock* b = chain; b != nullptr; b = b->cont)
    d.bytes.append(reinterpret_cast<const char*>(b->rptr), MsgBlock_Length(b));
  MsgBlock_FreeChain(chain);
  gDeliveries.push_back(d);
  // Differs from the 6 of the control routine, so a sender's result shows which of the two was
  // reached.
  return 5;
}
// Reads data as a message block only for the two codes that carry NetOpenedMessage. For other
// codes, such as closed, it may be empty and is not touched.
ComponentResult O_RcvControl(OwnerRecord*, LMSEndpointInfo*, uint32_t code, uintptr_t data, uint32_t size) {
  Delivery d{};
  d.selector = kStreamRcvControlSelect;
  d.code = code;
  d.size = size;
  if (code == kNetMsgOpened || code == kNetMsgConnected) {
    const auto* m = reinterpret_cast<const NetOpenedMessage*>(data);
    d.error = m->error;
    d.record = m->info;
  }
  gDeliveries.push_back(d);
  return 6;
}
constexpr auto kOwnerRows = [] {
  return std::array{
      SelectorRow{kComponentOpenSelect, LMS_ROUTINE(O_Open, 0x3F0)},
      SelectorRow{kComponentCloseSelect, LMS_ROUTINE(O_Close, 0xF0)},
      SelectorRow{kComponentTargetSelect, LMS_ROUTINE(O_Target, 0x3F0)},
      SelectorRow{kStreamAttachEndpointSelect, LMS_ROUTINE(O_Attach, 0x3FF0)},
      SelectorRow{kStreamDetachEndpointSelect, LMS_ROUTINE(O_Detach, 0x3F0)},
      SelectorRow{kStreamRcvDataSelect, LMS_ROUTINE(O_RcvData, 0xFF0)},
      SelectorRow{kStreamRcvControlSelect, LMS_ROUTINE(O_RcvControl, 0xFFF0)},
  };
};
constexpr auto kOwnerTable = MakeSelectorTable<6>(kOwnerRows);
// The single entry point given to the host at registration. The table maps each selector to its
// routine above.
ComponentResult Owner_ComponentDispatch(ComponentParameters* p, void* s) {
  return ComponentDispatch(kOwnerTable.view(), ComponentKind::Base, p, s);
}

// Joins two instances of the same owner component by a pair of endpoints, so that a message sent
// to the target runs through the real endpoint calls and ends in the routines that record
// deliveries.
class NotifyEndpoints : public ::testing::Test {
 protected:
  void SetUp() override {
    // Clears registrations first, so that opening the default component can find only the one
    // registered here.
    lmstest::Host().UnregisterAll();
    ComponentDescription d{kTestType, FCC("ownr"), FCC("test"), 0, 0};
    ASSERT_NE(lmstest::Host().RegisterComponent(&d, &Owner_ComponentDispatch, "owner", 1), 0u);
    gDeliveries.clear();
    ASSERT_EQ(HostOpenDefaultComponent(kTestType, FCC("ownr"), &network_), 0);
    ASSERT_EQ(HostOpenDefaultComponent(kTestType, FCC("ownr"), &client_), 0);
    // client - network: the network's endpoint faces the client.
    specs_[0] = LMSEndpointSpec{kLMSEndpointOwnerInstance, 0, 0, nullptr, client_, 0, 0};
    specs_[1] = LMSEndpointSpec{kLMSEndpointOwnerInstance, 0, 0, nullptr, network_, 0, 0};
    ASSERT_EQ(LMSNewEndpoints(specs_, 2), 0);
    // The target must hold the id on the network's side of the link. Messages sent to it come out
    // at the client.
    LMSNotifyTarget_SetEndpoint(&target_, specs_[1].upstreamId);
  }
  void TearDown() override {
    // A test that has already disposed the link sets this id to 0, which keeps it from being
    // disposed twice.
    if (specs_[0].downstreamId) LMSDisposeEndpoint(specs_[0].downstreamId, 0);
    HostCloseComponent(client_);
    lmstest::Host().UnregisterAll();
  }

  lmstest::HostEnvironment env_;
  ComponentInstance network_ = 0, client_ = 0;
  LMSEndpointSpec specs_[2]{};
  LMSNotifyTarget target_{};
};

TEST_F(NotifyEndpoints, MessagesArriveAtThePeerAsControlAndDataAsDelivery) {
  Bytes desc = BuilderDescriptor(kNetTypeTCP, "h");
  const auto* info = reinterpret_cast<const NetInitInfoHead*>(desc.data());
  // 6 is what O_RcvControl returns, so the peer's own result comes back to the sender.
  EXPECT_EQ(LMSNotifyTarget_SendConnected(&target_, 0, info), 6);
  EXPECT_EQ(LMSNotifyTarget_SendClosed(&target_), 6);
  MsgBlock* chain = MsgBlock_New(8);
  ASSERT_NE(chain, nullptr);
  std::memcpy(chain->wptr, "payload", 7);
  // The block has room for 8 bytes but only 7 are used. Its length follows from wptr, so without
  // this step it would arrive empty.
  chain->wptr += 7;
  EXPECT_EQ(LMSNotifyTarget_SendData(&target_, chain), 5);

  ASSERT_EQ(gDeliveries.size(), 3u);
  EXPECT_EQ(gDeliveries[0].selector, kStreamRcvControlSelect);
  EXPECT_EQ(gDeliveries[0].code, uint32_t(kNetMsgConnected));
  EXPECT_EQ(gDeliveries[0].size, sizeof(NetOpenedMessage));
  EXPECT_EQ(gDeliveries[0].record, info);  // the component's own copy, not another
  EXPECT_EQ(gDeliveries[1].code, uint32_t(kNetMsgClosed));
  // Closed carries no block, so its size is 0 where connected has the size of NetOpenedMessage.
  EXPECT_EQ(gDeliveries[1].size, 0u);
  EXPECT_EQ(gDeliveries[2].selector, kStreamRcvDataSelect);
  EXPECT_EQ(gDeliveries[2].bytes, "payload");
}

TEST_F(NotifyEndpoints, DataToAGonePeerIsFreedOnce) {
  // Take the link down: the network's endpoint no longer exists.
  ASSERT_EQ(LMSDisposeEndpoint(specs_[0].downstreamId, 0), 0);
  specs_[0].downstreamId = 0;
  // The target still holds the id of the vanished endpoint. The send must report the error and
  // still dispose of the chain, since the caller has given it away.
  EXPECT_EQ(LMSNotifyTarget_SendData(&target_, MsgBlock_New(64)), kErrStreamBadData);
  EXPECT_EQ(LMSNotifyTarget_SendOpened(&target_, 0, nullptr), kErrStreamBadData);
  EXPECT_TRUE(gDeliveries.empty());
}

// ---------------------------------------------------------------------------
// Record routines
// ---------------------------------------------------------------------------
TEST(RecordRoutines, WaveAtomGoldenBytes) {
  // Leaves a guard byte on either side of the atom to catch a write outside its 40 bytes.
  uint8_t out[kWaveAtomSize + 2];
  std::memset(out, 0xEE, sizeof out);
  ASSERT_EQ(LMSMakeWaveAtom(out + 1, FCC("ima4"), 0x01020304), 0);  // unaligned, as inside a description
  // Sizes and values are big-endian and each size counts its own 8-byte header: 8 for 'wave'
  // itself, 12 for 'frma', 12 for the atom holding 0x01020304 and 8 for the closing one, together
  // 40.
  const uint8_t golden[40] = {
      0, 0, 0, 40, 'w', 'a', 'v', 'e',                          //
      0, 0, 0, 12, 'f', 'r', 'm', 'a', 'i', 'm', 'a', '4',      //
      0, 0, 0, 12, 'd', 'v', 'i', ' ', 1, 2, 3, 4,              //
      0, 0, 0, 8,  0,   0,   0,   0,                          //
  };
  EXPECT_EQ(std::memcmp(out + 1, golden, 40), 0);
  EXPECT_EQ(out[0], 0xEE);
  EXPECT_EQ(out[41], 0xEE);
  EXPECT_EQ(LMSMakeWaveAtom(nullptr, 0, 0), kErrParam);
}

TEST(RecordRoutines, SwapMatrixBytesReversesEachWord) {
  HostMatrix m{};
  // The bytes within each word differ, and so does each word from the next, so a wrong byte order
  // or a mixed-up entry shows. On a little-endian host 0x01020300 is stored as 00 03 02 01 and
  // must become 01 02 03 00.
  for (int i = 0; i < 9; ++i) m.matrix[i / 3][i % 3] = Fixed(0x01020300 + i);
  HostMatrix original = m;
  SwapMatrixBytes(&m);
  for (int i = 0; i < 9; ++i) {
    const uint8_t* p = reinterpret_cast<const uint8_t*>(&m.matrix[i / 3][i % 3]);
    // Read as big-endian, the swapped word gives the original value back.
    const uint32_t be = uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
    EXPECT_EQ(be, uint32_t(original.matrix[i / 3][i % 3])) << i;
  }
  // Reversing twice restores the original, so the same routine serves for both directions.
  SwapMatrixBytes(&m);
  EXPECT_EQ(std::memcmp(&m, &original, sizeof m), 0);
}

}  // namespace
