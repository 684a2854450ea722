// The bookmark item source: the item it builds from each form of the
// bookmark record, what its callback sees, and its failures.
#include "inet/cg_bookmark.h"

#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "core/host_calls.h"
#include "tests/support/atom_dump.h"
#include "tests/support/host_env.h"

namespace {

using lmstest::AtomNode;

// Lays a text out as a length byte followed by its characters, in a zeroed block of 256 bytes:
// "Recent" becomes 6, then the six letters. The text may have at most 255 bytes, which is what the
// count byte can hold and the block has room for.
std::vector<unsigned char> PString(const std::string& s) {
  std::vector<unsigned char> p(256, 0);
  p[0] = uint8_t(s.size());
  std::memcpy(p.data() + 1, s.data(), s.size());
  return p;
}

Handle HandleOf(const std::string& bytes) { return HostHandleFromBytes(bytes.data(), bytes.size()); }

// Copies the word out instead of casting the pointer, because offsets such as 270 are not
// multiples of four. A record too short for the word reads as 0, so a check for a nonzero kind
// fails without reading past the end.
uint32_t WordAt(const std::vector<uint8_t>& b, size_t offset) {
  uint32_t v = 0;
  if (b.size() >= offset + 4) std::memcpy(&v, b.data() + offset, sizeof v);
  return v;
}

// A record that ends exactly at from gives an empty text, while one that ends before it gives
// "<short>", so a cut-off header can't pass for a header without data.
std::string Text(const std::vector<uint8_t>& b, size_t from = 0) {
  return from <= b.size() ? std::string(b.begin() + long(from), b.end()) : std::string("<short>");
}

// What the callback saw: its codes, the items (as trees) and errors.
struct Seen {
  std::vector<FourCC> codes;
  std::vector<std::vector<AtomNode>> items;
  std::vector<int32_t> errors;
};

// The refCon must be a Seen that outlives the subscription's use of it. The item is copied into a
// tree during the call, because Send disposes the container once it is done. Any code other than
// the data code is read as carrying an error record.
LMSErr Record(FourCC code, void* data, void* refCon) {
  auto* seen = static_cast<Seen*>(refCon);
  seen->codes.push_back(code);
  if (code == kCGDataCodeData) {
    const auto* item = static_cast<const CGItemRef*>(data);
    seen->items.push_back(lmstest::ReadAtomChildren(item->container, item->parent));
  } else {
    seen->errors.push_back(static_cast<const CGErrorRecord*>(data)->error);
  }
  return 0;
}

// Counts nth from 1, and only atoms of the wanted type use it up, since the decrement runs after
// the type has matched. The result points into atoms, so that vector must stay alive and unchanged
// while it is used.
const AtomNode* Find(const std::vector<AtomNode>& atoms, FourCC type, int nth = 1) {
  for (const AtomNode& a : atoms)
    if (a.type == type && --nth == 0) return &a;
  return nullptr;
}

int CountOf(const std::vector<AtomNode>& atoms, FourCC type) {
  int n = 0;
  for (const AtomNode& a : atoms) n += a.type == type;
  return n;
}

// Gives each test a freshly registered and opened component, plus handles and texts to build
// records from. TearDown doubles as a check on every test: no instance may stay open and no atom
// container may be left over.
class CGBookmark : public ::testing::Test {
 protected:
  void SetUp() override {
    host_ = &lmstest::Host();
    host_->UnregisterAll();
    ComponentDescription d{kCGSourceType, kCGBookmarkSubType, FCC("nrwl"), 0, 0};
    ASSERT_NE(host_->RegisterComponent(&d, &CGBookmark_ComponentDispatch, "bookmarks", 0x1000B), 0u);
    ASSERT_EQ(HostOpenDefaultComponent(kCGSourceType, kCGBookmarkSubType, &ci_), 0);
    // The baseline is taken before a test can send anything, so TearDown compares against whatever
    // was alive already and not against zero.
    containers_ = host_->LiveAtomContainerCount();
    icon_ = HandleOf("ICONDATA");
    png_ = HandleOf("\x89PNG....");
    // The length is given because the bytes start with a NUL, at which a plain C string would end.
    config_ = HandleOf(std::string("\0\1cfg", 5));
  }
  void TearDown() override {
    // The component goes first: a bookmark refers to the caller's handles, so they are freed only
    // after nothing can use them.
    EXPECT_EQ(HostCloseComponent(ci_), 0);
    for (Handle h : {icon_, png_, config_}) HostFreeHandle(h);
    EXPECT_EQ(host_->OpenInstanceCount(), 0);
    EXPECT_EQ(host_->LiveAtomContainerCount(), containers_) << "Send disposes the item it made";
    host_->UnregisterAll();
  }
  void Initialize(FourCC kind, const std::string& location) {
    Handle h = HandleOf(location);
    CGSubscriptionInit init{};
    init.locationKind = kind;
    init.location = h;
    init.dataProc = &Record;
    init.dataRefCon = &seen_;
    ASSERT_EQ(SubscriptionInitialize(ci_, &init), 0);
    HostFreeHandle(h);  // the source keeps its own copy
  }
  // The texts are borrowed from title_ and category_. Assigning a new value to either member
  // leaves an older record pointing at freed memory, so hand the record over before changing them.
  CGBookmarkRecord FullRecord() {
    CGBookmarkRecord r{};
    r.size = kCGBookmarkRecordFull;
    r.icon = icon_;
    r.title = title_.data();
    r.titleConfig = config_;
    r.picture = png_;
    r.category = category_.data();
    r.position = 7;
    return r;
  }

  // Declared first so that the host environment is built before the other members and destroyed
  // after them.
  lmstest::HostEnvironment env_;
  const lmstest::HostControl* host_ = nullptr;
  ComponentInstance ci_ = 0;
  int32_t containers_ = 0;
  Handle icon_ = nullptr, png_ = nullptr, config_ = nullptr;
  std::vector<unsigned char> title_ = PString("Evening news");
  std::vector<unsigned char> category_ = PString("Recent");
  Seen seen_;
};

// Each round passes the same fully filled record and changes only its size, so a value missing
// from the item was left out because of the size and not because the field was empty.
TEST_F(CGBookmark, TheRecordSizeDecidesWhichFieldsAreRead) {
  struct Row {
    uint32_t size;
    bool categoryAndPicture;
    int32_t position;
  };
  for (const Row& r : {Row{kCGBookmarkRecordShort, false, -1}, Row{kCGBookmarkRecordMiddle, true, -1},
                       Row{kCGBookmarkRecordFull, true, 7}}) {
    SCOPED_TRACE(r.size);
    // The callback only appends, and the checks below compare the whole code list and look at item
    // 0.
    seen_ = {};
    Initialize(kCGLocationKindURL, "rtsp://h/a");
    CGBookmarkRecord record = FullRecord();
    record.size = r.size;
    ASSERT_EQ(SubscriptionSetBookmark(ci_, kCGSourceKindBookmark, &record), 0);
    ASSERT_EQ(SubscriptionSend(ci_), 0);
    ASSERT_EQ(seen_.codes, std::vector<FourCC>{kCGDataCodeData});
    const std::vector<AtomNode>& item = seen_.items.at(0);

    const AtomNode* location = Find(item, kCGLocationAtom);
    ASSERT_NE(location, nullptr);
    EXPECT_EQ(CountOf(item, kCGLocationAtom), 1);
    // The location record holds the source kind at 0, the location kind at 60 and the location's
    // bytes from 64 on.
    EXPECT_EQ(WordAt(location->data, 0), kCGSourceKindBookmark);
    EXPECT_EQ(WordAt(location->data, 60), kCGLocationKindURL);
    EXPECT_EQ(Text(location->data, 64), "rtsp://h/a");
    EXPECT_EQ(Text(Find(item, kCGTitleAtom)->data), "Evening news");
    EXPECT_EQ(Text(Find(item, kCGTitleConfigAtom)->data), std::string("\0\1cfg", 5));
    const AtomNode* icon = Find(item, kCGIconAtom);
    ASSERT_NE(icon, nullptr);
    // The picture header is 274 bytes, with its kind in the last four (270 to 273). The 8 bytes of
    // "ICONDATA" follow, 282 in all.
    EXPECT_EQ(icon->data.size(), 274u + 8);
    EXPECT_EQ(WordAt(icon->data, 270), kCGPictureKindPicture);
    EXPECT_EQ(Text(icon->data, 274), "ICONDATA");

    const AtomNode* category = Find(item, kCGCategoryAtom);
    ASSERT_NE(category, nullptr) << "an item always has a category atom";
    EXPECT_EQ(Text(category->data), r.categoryAndPicture ? "Recent" : "");
    const AtomNode* png = Find(item, kCGPNGAtom);
    EXPECT_EQ(png != nullptr, r.categoryAndPicture);
    if (png != nullptr) {
      EXPECT_EQ(Text(png->data, 274), "\x89PNG....");
      EXPECT_EQ(WordAt(png->data, 270), kCGPictureKindPicture);
    }
    // The word is read unsigned, so the cast turns 0xffffffff back into the -1 given for records
    // that end before the position.
    EXPECT_EQ(int32_t(WordAt(Find(item, kCGPositionAtom)->data, 0)), r.position);

    ASSERT_EQ(CountOf(item, kCGProgramAtom), 1);
    const AtomNode* program = Find(item, kCGProgramAtom);
    // The item's location appears a second time as the single entry of its one program, in a
    // shorter layout: kind at 20, bytes from 24.
    ASSERT_EQ(program->children.size(), 1u);
    const AtomNode& entry = program->children[0];
    EXPECT_EQ(entry.type, kCGProgramLocationAtom);
    EXPECT_EQ(WordAt(entry.data, 20), kCGLocationKindURL);
    EXPECT_EQ(Text(entry.data, 24), "rtsp://h/a");
  }
}

// Changes both the icon and the title between SetBookmark and Send. The icon's new bytes reach the
// item because only the handle was kept; the title stays as it was.
TEST_F(CGBookmark, HandlesAreTakenAtSendAndTextsAtSetBookmark) {
  Initialize(kCGLocationKindAlias, "alias bytes");
  CGBookmarkRecord record = FullRecord();
  ASSERT_EQ(SubscriptionSetBookmark(ci_, kCGSourceKindBookmark, &record), 0);
  ASSERT_EQ(HostResizeHandle(icon_, 3), 0);
  // The block is reached through the handle again after the resize, which may have moved it.
  std::memcpy(*icon_, "new", 3);
  title_ = PString("changed");  // the bookmark copied the text
  ASSERT_EQ(SubscriptionSend(ci_), 0);
  const std::vector<AtomNode>& item = seen_.items.at(0);
  EXPECT_EQ(Text(Find(item, kCGIconAtom)->data, 274), "new");
  EXPECT_EQ(Text(Find(item, kCGTitleAtom)->data), "Evening news");
  EXPECT_EQ(WordAt(Find(item, kCGLocationAtom)->data, 60), kCGLocationKindAlias);
  EXPECT_EQ(Text(Find(item, kCGLocationAtom)->data, 64), "alias bytes");
}

TEST_F(CGBookmark, SendBeforeSetBookmark) {
  Initialize(kCGLocationKindURL, "rtsp://h/b");
  ASSERT_EQ(SubscriptionSend(ci_), 0);
  ASSERT_EQ(seen_.items.size(), 1u);
  const std::vector<AtomNode>& item = seen_.items[0];
  EXPECT_EQ(Text(Find(item, kCGTitleAtom)->data), "");
  EXPECT_EQ(Text(Find(item, kCGCategoryAtom)->data), "");
  // With no record at all the position is 0, unlike the -1 that a record too short to hold one
  // produces.
  EXPECT_EQ(WordAt(Find(item, kCGPositionAtom)->data, 0), 0u);
  for (FourCC absent : {kCGIconAtom, kCGPNGAtom, kCGTitleConfigAtom}) EXPECT_EQ(Find(item, absent), nullptr);
}

TEST_F(CGBookmark, AFailedSendCallsBackWithItsError) {
  Initialize(kCGLocationKindURL, "rtsp://h/a");
  CGBookmarkRecord record = FullRecord();
  Handle gone = HandleOf("x");
  record.icon = gone;
  ASSERT_EQ(SubscriptionSetBookmark(ci_, kCGSourceKindBookmark, &record), 0);
  HostFreeHandle(gone);  // the caller let go of a handle the bookmark references
  // The same error is both returned and handed to the callback, and no partly built item is
  // delivered.
  EXPECT_EQ(SubscriptionSend(ci_), kErrNilHandle);
  EXPECT_EQ(seen_.codes, std::vector<FourCC>{kCGDataCodeError});
  EXPECT_EQ(seen_.errors, std::vector<int32_t>{kErrNilHandle});
  EXPECT_TRUE(seen_.items.empty());

  // Without a callback nothing is called, and the answer is the same.
  seen_ = {};
  ASSERT_EQ(SubscriptionSetCallback(ci_, nullptr, nullptr), 0);
  EXPECT_EQ(SubscriptionSend(ci_), kErrNilHandle);
  // A live icon makes the next Send succeed, which shows that the missing callback silences data
  // as well as errors.
  record.icon = icon_;
  ASSERT_EQ(SubscriptionSetBookmark(ci_, kCGSourceKindBookmark, &record), 0);
  EXPECT_EQ(SubscriptionSend(ci_), 0);
  EXPECT_TRUE(seen_.codes.empty());
}

TEST_F(CGBookmark, InterfaceSelectors) {
  EXPECT_EQ(ComponentVersion(ci_), kCGBookmarkVersion);
  CGBookmarkRecord record = FullRecord();
  EXPECT_EQ(SubscriptionSetBookmark(ci_, FCC("othr"), &record), kErrParam);
  EXPECT_EQ(SubscriptionSetBookmark(ci_, kCGSourceKindBookmark, nullptr), kErrParam);
  EXPECT_EQ(SubscriptionInitialize(ci_, nullptr), kErrParam);

  // The callback can be set and read back on an instance whose only Initialize so far was refused.
  ASSERT_EQ(SubscriptionSetCallback(ci_, &Record, &seen_), 0);
  CGDataProc proc = nullptr;
  void* refCon = nullptr;
  ASSERT_EQ(SubscriptionGetCallback(ci_, &proc, &refCon), 0);
  EXPECT_EQ(proc, &Record);
  EXPECT_EQ(refCon, &seen_);

  for (int16_t s : std::initializer_list<int16_t>{
           kComponentOpenSelect, kComponentCloseSelect, kComponentCanDoSelect, kComponentVersionSelect,
           kComponentTargetSelect, kSubscriptionInitializeSelect, kSubscriptionSendSelect, kSubscriptionOp02Select,
           kSubscriptionSetBookmarkSelect, kSubscriptionSetCallbackSelect, kSubscriptionGetCallbackSelect})
    EXPECT_EQ(ComponentCanDo(ci_, s), 1) << s;
  // The two answers must agree: a selector that CanDo denies is also refused when it is called.
  for (int16_t s : {0x4, 0x5, 0x6, 0x9}) {
    EXPECT_EQ(ComponentCanDo(ci_, s), 0) << s;
    EXPECT_EQ(CallComponentSelector(ci_, s), kComponentSelectorNotImplemented) << s;
  }
  EXPECT_EQ(CallComponentSelector(ci_, kSubscriptionOp02Select), 0);
  EXPECT_EQ(ComponentTarget(ci_, ci_), 0);
  // A second Initialize replaces the location copy (the first is freed).
  Initialize(kCGLocationKindURL, "rtsp://one/");
  Initialize(kCGLocationKindURL, "rtsp://two/");
  ASSERT_EQ(SubscriptionSend(ci_), 0);
  EXPECT_EQ(Text(Find(seen_.items.at(0), kCGLocationAtom)->data, 64), "rtsp://two/");
}

}  // namespace
