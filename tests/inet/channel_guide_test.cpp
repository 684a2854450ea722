// The channel guide: items added through the bookmark source (and a test
// source), written to the guide file, read back by other instances and
// other processes, edited, removed, looked up by data reference, migrated
// from the old preference form, and exported as the favourite and recent
// movie lists read back from the registry stand-in.
#include "inet/channel_guide.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/host_calls.h"
#include "core/library.h"
#include "core/memory.h"
#include "platform/host/host_data_handler.h"
#include "tests/support/host_env.h"

namespace {

constexpr char kGuidePath[] = "C:\\Lumaro\\Preferences\\Channel Guide.lmcg";

using List = std::map<std::string, std::string>;

std::vector<unsigned char> PString(const std::string& s) {
  std::vector<unsigned char> p(256, 0);
  p[0] = uint8_t(s.size());
  std::memcpy(p.data() + 1, s.data(), s.size());
  return p;
}

Handle HandleOf(const std::string& bytes) { return HostHandleFromBytes(bytes.data(), bytes.size()); }

HostFileSpec Spec(const std::string& windowsPath) {
  HostFileSpec spec{};
  spec.name[0] = uint8_t(windowsPath.size());
  std::memcpy(spec.name + 1, windowsPath.data(), windowsPath.size());
  return spec;
}

std::string PosixOf(const std::string& windowsPath) {
  char out[4096] = {};
  EXPECT_TRUE(LMSWin_MapPath(windowsPath.c_str(), out, sizeof out));
  return out;
}

void WriteFile(const std::string& posixPath, const std::string& bytes) {
  const std::string folder = posixPath.substr(0, posixPath.rfind('/'));
  for (size_t i = 1; i <= folder.size(); ++i)
    if (i == folder.size() || folder[i] == '/') mkdir(folder.substr(0, i).c_str(), 0700);
  std::ofstream(posixPath, std::ios::binary) << bytes;
}

std::string ReadFile(const std::string& posixPath) {
  std::ifstream in(posixPath, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Every file under the folder, read whole.
void ReadTree(const std::string& folder, std::vector<std::pair<std::string, std::string>>* out) {
  DIR* d = opendir(folder.c_str());
  if (d == nullptr) return;
  while (dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    const std::string path = folder + "/" + name;
    struct stat st{};
    if (lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      ReadTree(path, out);
    } else if (S_ISREG(st.st_mode)) {
      out->emplace_back(path, ReadFile(path));
    }
  }
  closedir(d);
}

// One registry list as {name: data}; *exists tells whether the key is there.
List ReadList(const char* which, bool* exists = nullptr) {
  List list;
  HKEY key = nullptr;
  const std::string path = std::string(kCGRegistryKey) + "\\" + which;
  const bool there = RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) == ERROR_SUCCESS;
  if (exists != nullptr) *exists = there;
  if (!there) return list;
  for (DWORD i = 0;; ++i) {
    char name[1024];
    DWORD nameSize = sizeof name;
    BYTE data[4096];
    DWORD dataSize = sizeof data;
    DWORD type = 0;
    if (RegEnumValueA(key, i, name, &nameSize, nullptr, &type, data, &dataSize) != ERROR_SUCCESS) break;
    EXPECT_EQ(type, DWORD(REG_SZ));
    EXPECT_TRUE(dataSize > 0 && data[dataSize - 1] == 0) << "values hold their terminator";
    list[name] = std::string(reinterpret_cast<char*>(data), dataSize ? dataSize - 1 : 0);
  }
  RegCloseKey(key);
  return list;
}

List Favorites() { return ReadList(kCGFavoritesKey); }
List Recent() { return ReadList(kCGRecentKey); }

// ---- a test item source: sends the item the test prepared -----------------------------

enum class SourceMode { kItem, kTwice, kNothing, kError };
SourceMode gSourceMode = SourceMode::kItem;
HostAtomContainer gSourceItem = nullptr;
constexpr FourCC kTestSourceSubType = FCC("tsrc");

struct TestSource {
  CGDataProc proc = nullptr;
  void* refCon = nullptr;
};

ComponentResult TestSource_Dispatch(ComponentParameters* params, void* storage) {
  const uintptr_t* slots = ComponentParamSlots(params);
  auto* self = static_cast<TestSource*>(storage);
  switch (params->what) {
    case kComponentOpenSelect:
      HostSetInstanceStorage(ComponentInstance(slots[0]), new TestSource);
      return 0;
    case kComponentCloseSelect:
      delete self;
      return 0;
    case kSubscriptionInitializeSelect: {
      const auto* init = reinterpret_cast<const CGSubscriptionInit*>(slots[0]);
      self->proc = init->dataProc;
      self->refCon = init->dataRefCon;
      return 0;
    }
    case kSubscriptionSetBookmarkSelect:
      return 0;
    case kSubscriptionSendSelect: {
      CGItemRef item{gSourceItem, kHostAtomRoot};
      CGErrorRecord failure{-36, 0};
      switch (gSourceMode) {
        case SourceMode::kItem: self->proc(kCGDataCodeData, &item, self->refCon); break;
        case SourceMode::kTwice:
          self->proc(kCGDataCodeData, &item, self->refCon);
          self->proc(kCGDataCodeData, &item, self->refCon);
          break;
        case SourceMode::kNothing: break;
        case SourceMode::kError: self->proc(kCGDataCodeError, &failure, self->refCon); break;
      }
      return 0;
    }
    default:
      return kComponentSelectorNotImplemented;
  }
}

// ---- a test data handler for 'url ' that refuses every reference ----------------------

ComponentResult RefusingDataHandler_Dispatch(ComponentParameters* params, void* storage) {
  const uintptr_t* slots = ComponentParamSlots(params);
  switch (params->what) {
    case kComponentOpenSelect:
      HostSetInstanceStorage(ComponentInstance(slots[0]), storage);
      return 0;
    case kComponentCloseSelect:
      return 0;
    case kDataHSetDataRefSelect:
      return kErrParam;
    default:
      return kComponentSelectorNotImplemented;
  }
}

// ---- the fixture ----------------------------------------------------------------------

class ChannelGuide : public ::testing::Test {
 public:
  void SetUp() override {
    host_ = &lmstest::Host();
    host_->UnregisterAll();
    int16_t result = -1;
    ASSERT_EQ(host_->LoadExtension(lmstest::LibraryPath().c_str(), &result), 0);
    ASSERT_EQ(result, 0);
    ComponentDescription source{kCGSourceType, kTestSourceSubType, FCC("test"), 0, 0};
    ASSERT_NE(host_->RegisterComponent(&source, &TestSource_Dispatch, "test source", 1), 0u);
    gSourceMode = SourceMode::kItem;
  }
  void TearDown() override {
    for (ComponentInstance ci : guides_) EXPECT_EQ(HostCloseComponent(ci), 0);
    for (Handle h : handles_) LMSDisposeHandle(h);
    if (gSourceItem != nullptr) HostDisposeAtomContainer(gSourceItem);
    gSourceItem = nullptr;
    EXPECT_EQ(host_->OpenInstanceCount(), 0);
    EXPECT_EQ(LMSUninstallTraps(), 0);
  }

  Handle Keep(Handle h) {
    handles_.push_back(h);
    return h;
  }
  ComponentInstance Guide(bool withRecord = true) {
    ComponentInstance ci = 0;
    EXPECT_EQ(HostOpenDefaultComponent(kChannelGuideType, kChannelGuideSubType, &ci), 0);
    guides_.push_back(ci);
    CGInitializeRecord record{kCGInitializeRecordSize, 0};
    EXPECT_EQ(ChannelGuideInitialize(ci, withRecord ? &record : nullptr), 0);
    return ci;
  }
  CGItemID Add(ComponentInstance ci, const std::string& title, const std::string& url,
               const std::string& category = "", FourCC kind = kCGLocationKindURL, Handle location = nullptr) {
    if (location == nullptr) location = Keep(HandleOf(url));
    const auto t = PString(title);
    const auto c = PString(category);
    CGBookmarkRecord record{};
    record.size = kCGBookmarkRecordFull;
    record.title = t.data();
    record.category = c.data();
    record.position = 3;
    CGItemID id = 0;
    EXPECT_EQ(ChannelGuideAddSubscription(ci, kCGSourceKindBookmark, location, kind, &record, &id), 0) << title;
    EXPECT_EQ(id >> 16, 1u);
    return id;
  }
  // The ids an iteration returns.
  std::vector<CGItemID> Ids(ComponentInstance ci) {
    std::vector<CGItemID> ids;
    CGIterator* it = nullptr;
    EXPECT_EQ(ChannelGuideBeginIteration(ci, &it), 0);
    for (CGItemID id = 0; ChannelGuideNextItem(ci, it, &id) == 0;) ids.push_back(id);
    EXPECT_EQ(ChannelGuideEndIteration(ci, it), 0);
    return ids;
  }
  // Title, category and location ("kind:text") of an item.
  std::string Describe(ComponentInstance ci, CGItemID id) {
    CGItemRef item{};
    const ComponentResult err = ChannelGuideGetItem(ci, id, &item);
    if (err != 0) return "error " + std::to_string(err);
    char title[600], category[600];
    CGGetTitle(&item, title, sizeof title);
    CGGetText(&item, kCGCategoryAtom, category, sizeof category);
    Handle location = nullptr;
    FourCC kind = 0;
    std::string where = "none";
    if (CGGetLocation(&item, &location, &kind) == 0) {
      const char code[4] = {char(kind >> 24), char(kind >> 16), char(kind >> 8), char(kind)};
      where = std::string(code, 4) + ":" + std::string(*location, HostHandleSize(location));
      LMSDisposeHandle(location);
    }
    EXPECT_EQ(ChannelGuideDisposeItem(ci, &item), 0);
    EXPECT_EQ(item.container, nullptr);
    return std::string(title) + "|" + category + "|" + where;
  }
  // Writes a resource straight into the guide file.
  void AddRawResource(int16_t id, const std::string& bytes) {
    const HostFileSpec spec = Spec(kGuidePath);
    const HostResRef ref = HostOpenResourceFileSpec(&spec, kHostPermReadWrite);
    ASSERT_NE(ref, -1);
    HostAddResource(HandleOf(bytes), kCGItemAtom, id, nullptr);
    ASSERT_EQ(HostResError(), 0);
    HostUpdateResourceFile(ref);
    ASSERT_EQ(HostResError(), 0);
    HostCloseResourceFile(ref);
  }
  uint32_t Seed() {
    const HostFileSpec spec = Spec(kGuidePath);
    const HostResRef ref = HostOpenResourceFileSpec(&spec, kHostPermRead);
    if (ref == -1) return 0;
    uint32_t seed = 0;
    if (Handle h = HostGetResource(kCGSeedResource, kCGSeedResourceID)) std::memcpy(&seed, *h, 4);
    HostCloseResourceFile(ref);
    return seed;
  }
  // A test-source item from atoms {type, data}.
  void PrepareItem(std::initializer_list<std::pair<FourCC, std::string>> atoms) {
    if (gSourceItem != nullptr) HostDisposeAtomContainer(gSourceItem);
    ASSERT_EQ(HostNewAtomContainer(&gSourceItem), 0);
    for (const auto& [type, data] : atoms) {
      HostAtom atom = 0;
      ASSERT_EQ(HostAtomInsertChild(gSourceItem, kHostAtomRoot, type, 0, 0, int32_t(data.size()), data.data(), &atom),
                0);
    }
  }
  ComponentResult AddFromTestSource(ComponentInstance ci, CGItemID* id) {
    CGBookmarkRecord record{};
    record.size = kCGBookmarkRecordFull;
    return ChannelGuideAddSubscription(ci, kTestSourceSubType, nullptr, 0, &record, id);
  }
  static std::string LocationRecordFor(const std::string& url) { return LocationRecord(kCGLocationKindURL, url); }
  static std::string LocationRecord(FourCC kind, const std::string& data) {
    std::string header(64, '\0');
    std::memcpy(header.data() + 60, &kind, 4);
    return header + data;
  }

  lmstest::HostEnvironment env_;
  const lmstest::HostControl* host_ = nullptr;
  std::vector<ComponentInstance> guides_;
  std::vector<Handle> handles_;
};

TEST_F(ChannelGuide, ListsAreWrittenReadBackAndExported) {
  const ComponentInstance guide = Guide();
  WriteFile(PosixOf("C:\\Movies\\clip.mov"), "movie");
  const HostFileSpec clip = Spec("C:\\Movies\\clip.mov");
  Handle alias = nullptr;
  ASSERT_EQ(HostNewFileAlias(nullptr, &clip, &alias), 0);
  Keep(alias);

  const CGItemID news = Add(guide, "News", "rtsp://h/a");
  const CGItemID news1 = Add(guide, "News", "rtsp://h/b");
  const CGItemID later = Add(guide, "Later", "http://h/later.mov", "recent");
  const CGItemID files = Add(guide, "Files", "ftp://bob:secret@h/dir/x.mov");
  const CGItemID clipItem = Add(guide, "Clip", "", "Recent", kCGLocationKindAlias, alias);
  EXPECT_EQ(std::set<CGItemID>({news, news1, later, files, clipItem}).size(), 5u) << "ids are unique";

  EXPECT_EQ(Favorites(), (List{{"News", "1,rtsp://h/a"}, {"News 1", "1,rtsp://h/b"}, {"Files", "1,ftp://bob@h/dir/x.mov"}}));
  EXPECT_EQ(Recent(), (List{{"Later", "1,http://h/later.mov"}, {"Clip", "2,C:\\Movies\\clip.mov"}}));

  // Another instance reads the same guide, in the order of writing.
  const ComponentInstance other = Guide();
  uint32_t count = 0;
  ASSERT_EQ(ChannelGuideGetItemCount(other, &count), 0);
  EXPECT_EQ(count, 5u);
  EXPECT_EQ(Ids(other), (std::vector<CGItemID>{news, news1, later, files, clipItem}));
  EXPECT_EQ(Describe(other, news1), "News||url :rtsp://h/b");
  EXPECT_EQ(Describe(other, later), "Later|recent|url :http://h/later.mov");
  EXPECT_EQ(Describe(other, files), "Files||url :ftp://bob@h/dir/x.mov") << "the guide keeps no password";
  EXPECT_EQ(Describe(other, CGMakeItemID(1, 999)), "error " + std::to_string(kCGErrNoSuchItem));

  // The password reached no file: neither the guide nor the registry.
  std::vector<std::pair<std::string, std::string>> stored;
  ReadTree(env_.root(), &stored);
  bool sawGuide = false;
  for (const auto& [path, bytes] : stored) {
    EXPECT_EQ(bytes.find("secret"), std::string::npos) << path;
    sawGuide = sawGuide || path == PosixOf(kGuidePath);
  }
  EXPECT_TRUE(sawGuide);
  struct stat st{};
  ASSERT_EQ(stat(PosixOf(kGuidePath).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0077, 0u) << "the guide file is this user's";
}

TEST_F(ChannelGuide, DuplicateTitlesAreNumberedUpToFifteen) {
  const ComponentInstance guide = Guide();
  for (int i = 0; i < 17; ++i) Add(guide, "News", "rtsp://h/" + std::to_string(i));
  List expected{{"News", "1,rtsp://h/0"}};
  for (int n = 1; n <= 15; ++n) expected["News " + std::to_string(n)] = "1,rtsp://h/" + std::to_string(n);
  EXPECT_EQ(Favorites(), expected) << "the seventeenth has no name left";
  EXPECT_TRUE(Recent().empty());
}

TEST_F(ChannelGuide, TheListsAreNeverWipedByAccident) {
  const ComponentInstance guide = Guide();
  const CGItemID one = Add(guide, "One", "rtsp://h/1");
  Add(guide, "Two", "rtsp://h/2", "Recent");
  const List favorites = Favorites(), recent = Recent();
  ASSERT_EQ(favorites.size(), 1u);
  ASSERT_EQ(recent.size(), 1u);

  // A disabled instance sees no items, adds none and leaves the lists.
  const ComponentInstance disabled = Guide(false);
  uint32_t count = 7;
  ASSERT_EQ(ChannelGuideGetItemCount(disabled, &count), 0);
  EXPECT_EQ(count, 0u);
  CGBookmarkRecord record{};
  record.size = kCGBookmarkRecordFull;
  CGItemID id = 9;
  EXPECT_EQ(ChannelGuideAddSubscription(disabled, kCGSourceKindBookmark, nullptr, kCGLocationKindURL, &record, &id),
            kErrParam);
  EXPECT_EQ(id, 0u);
  EXPECT_EQ(ChannelGuideSaveMovieLists(disabled), 0);
  EXPECT_TRUE(Ids(disabled).empty());
  EXPECT_EQ(Favorites(), favorites);
  EXPECT_EQ(Recent(), recent);

  // An export while a client iterates walks on its own.
  CGIterator* it = nullptr;
  ASSERT_EQ(ChannelGuideBeginIteration(guide, &it), 0);
  CGIterator* second = nullptr;
  EXPECT_EQ(ChannelGuideBeginIteration(guide, &second), kCGErrBusy);
  EXPECT_EQ(ChannelGuideSaveMovieLists(guide), 0);
  EXPECT_EQ(Favorites(), favorites);
  EXPECT_EQ(Recent(), recent);
  Add(guide, "Three", "rtsp://h/3");
  EXPECT_EQ(Favorites().size(), 2u);
  CGItemID first = 0;
  EXPECT_EQ(ChannelGuideNextItem(guide, it, &first), 0);
  EXPECT_EQ(first, one) << "the client's iteration went on untouched";
  EXPECT_EQ(ChannelGuideEndIteration(guide, it), 0);

  // A guide file that cannot be read leaves the lists as they were, and
  // is never overwritten.
  const std::string junk(300, 'j');
  WriteFile(PosixOf(kGuidePath), junk);
  const ComponentInstance late = Guide();
  EXPECT_EQ(ChannelGuideSaveMovieLists(late), 0);
  EXPECT_EQ(Favorites().size(), 2u);
  CGItemID refused = 5;
  const auto t = PString("Four");
  record.title = t.data();
  EXPECT_EQ(ChannelGuideAddSubscription(late, kCGSourceKindBookmark, Keep(HandleOf("rtsp://h/4")),
                                        kCGLocationKindURL, &record, &refused),
            kErrMemFull);
  EXPECT_EQ(refused, 0u);
  EXPECT_EQ(ReadFile(PosixOf(kGuidePath)), junk);
  EXPECT_EQ(Favorites().size(), 2u);
}

TEST_F(ChannelGuide, ItemsWithoutLocationOrDamagedArePassedOver) {
  const ComponentInstance guide = Guide();
  Add(guide, "Alpha", "rtsp://h/alpha");
  PrepareItem({{kCGTitleAtom, "No location"}, {kCGCategoryAtom, ""}});
  CGItemID noLocation = 0;
  ASSERT_EQ(AddFromTestSource(guide, &noLocation), 0);
  AddRawResource(500, "this is not a container");
  PrepareItem({{kCGTitleAtom, std::string(600, 'L')}, {kCGLocationAtom, std::string(10, 's')}});
  CGItemID shortLocation = 0;
  ASSERT_EQ(AddFromTestSource(guide, &shortLocation), 0);
  PrepareItem({{kCGTitleAtom, "Other kind"}, {kCGLocationAtom, LocationRecord(FCC("what"), "x")}});
  CGItemID otherKind = 0;
  ASSERT_EQ(AddFromTestSource(guide, &otherKind), 0);
  const CGItemID beta = Add(guide, "Beta", "rtsp://h/beta");

  EXPECT_EQ(Favorites(), (List{{"Alpha", "1,rtsp://h/alpha"}, {"Beta", "1,rtsp://h/beta"}}));
  const std::vector<CGItemID> ids = Ids(guide);
  EXPECT_EQ(ids.size(), 6u);
  CGItemRef item{};
  EXPECT_EQ(ChannelGuideGetItem(guide, CGMakeItemID(1, 500), &item), kErrAtomBadContainer);
  EXPECT_EQ(item.container, nullptr);
  EXPECT_EQ(Describe(guide, noLocation), "No location||none");
  EXPECT_EQ(Describe(guide, shortLocation), std::string(599, 'L') + "||none");

  Handle ref = Keep(HandleOf(std::string("rtsp://h/beta") + '\0'));
  CGItemID found = 0;
  EXPECT_EQ(ChannelGuideFindItemForDataRef(guide, ref, kCGLocationKindURL, &found), 0);
  EXPECT_EQ(found, beta);

  // A source that sends nothing, twice, or an error.
  struct Row {
    SourceMode mode;
    ComponentResult result;
    bool stored;
  };
  for (const Row& r : {Row{SourceMode::kNothing, kCGErrNoSuchItem, false}, Row{SourceMode::kTwice, 0, true},
                       Row{SourceMode::kError, -36, false}}) {
    SCOPED_TRACE(int(r.mode));
    gSourceMode = r.mode;
    PrepareItem({{kCGTitleAtom, "From the source"}, {kCGLocationAtom, LocationRecord(kCGLocationKindURL, "rtsp://s/")}});
    const size_t before = Ids(guide).size();
    CGItemID id = 77;
    EXPECT_EQ(AddFromTestSource(guide, &id), r.result);
    EXPECT_EQ(id != 0, r.stored);
    EXPECT_EQ(Ids(guide).size(), before + (r.stored ? 1 : 0));
  }
}

TEST_F(ChannelGuide, RemovingDuringAnIterationNeverRepeatsAnItem) {
  const ComponentInstance guide = Guide();
  std::vector<CGItemID> ids;
  for (int i = 1; i <= 5; ++i) ids.push_back(Add(guide, "Item " + std::to_string(i), "rtsp://h/" + std::to_string(i)));
  CGIterator* it = nullptr;
  ASSERT_EQ(ChannelGuideBeginIteration(guide, &it), 0);
  std::vector<CGItemID> seen;
  CGItemID id = 0;
  ASSERT_EQ(ChannelGuideNextItem(guide, it, &id), 0);
  seen.push_back(id);
  ASSERT_EQ(ChannelGuideNextItem(guide, it, &id), 0);
  seen.push_back(id);
  ASSERT_EQ(ChannelGuideRemoveItem(guide, ids[1]), 0);  // the one just returned
  ASSERT_EQ(ChannelGuideNextItem(guide, it, &id), 0);
  seen.push_back(id);
  ASSERT_EQ(ChannelGuideRemoveItem(guide, ids[4]), 0);  // one still ahead
  while (ChannelGuideNextItem(guide, it, &id) == 0) seen.push_back(id);
  EXPECT_EQ(ChannelGuideNextItem(guide, it, &id), kCGErrNoMoreItems);
  EXPECT_EQ(ChannelGuideEndIteration(guide, it), 0);
  EXPECT_EQ(seen, (std::vector<CGItemID>{ids[0], ids[1], ids[2], ids[3]}));
  EXPECT_EQ(Ids(guide), (std::vector<CGItemID>{ids[0], ids[2], ids[3]}));

  EXPECT_EQ(ChannelGuideRemoveItem(guide, ids[1]), kCGErrNoSuchItem);
  EXPECT_EQ(ChannelGuideRemoveItem(guide, ids[1] & 0xFFFF), kCGErrBusy) << "an id of kind 0";
  EXPECT_EQ(ChannelGuideRemoveItem(guide, CGMakeItemID(2, 128)), kErrParam);
  EXPECT_EQ(ChannelGuideRemoveItem(guide, CGMakeItemID(1, 0)), kErrParam);
  EXPECT_EQ(ChannelGuideNextItem(guide, nullptr, &id), kErrParam);
}

TEST_F(ChannelGuide, EditsRewriteOneItem) {
  const ComponentInstance guide = Guide();
  const CGItemID id = Add(guide, "Old title", "rtsp://h/a");
  const CGItemID other = Add(guide, "Untouched", "rtsp://h/b");
  const uint32_t seed = Seed();
  EXPECT_EQ(ChannelGuideSetTitle(guide, id, PString("New title").data()), 0);
  EXPECT_EQ(ChannelGuideSetLocation(guide, id, Keep(HandleOf("ftp://u:pw@h/f.mov")), kCGLocationKindURL), 0);
  EXPECT_EQ(ChannelGuideSetPosition(guide, id, 42), 0);
  EXPECT_EQ(Seed(), seed + 3) << "every write raises the seed";
  EXPECT_EQ(Describe(guide, id), "New title||url :ftp://u@h/f.mov");
  EXPECT_EQ(Describe(guide, other), "Untouched||url :rtsp://h/b");
  CGItemRef item{};
  ASSERT_EQ(ChannelGuideGetItem(guide, id, &item), 0);
  int32_t size = 0;
  Ptr p = nullptr;
  ASSERT_EQ(HostAtomGetDataPointer(item.container,
                                   HostAtomFindChildByIndex(item.container, 0, kCGPositionAtom, 1, nullptr), &size,
                                   &p),
            0);
  int32_t position = 0;
  std::memcpy(&position, p, 4);
  EXPECT_EQ(position, 42);
  EXPECT_EQ(ChannelGuideDisposeItem(guide, &item), 0);
  EXPECT_EQ(ChannelGuideSaveMovieLists(guide), 0);
  EXPECT_EQ(Favorites(), (List{{"New title", "1,ftp://u@h/f.mov"}, {"Untouched", "1,rtsp://h/b"}}));

  for (CGItemID bad : {CGItemID(128), CGMakeItemID(3, 128), CGMakeItemID(1, 0), CGMakeItemID(1, 999)}) {
    const ComponentResult expected = (bad >> 16) == 0                          ? ComponentResult(kCGErrBusy)
                                     : (bad >> 16) != 1 || (bad & 0xFFFF) == 0 ? ComponentResult(kErrParam)
                                                                               : ComponentResult(kCGErrNoSuchItem);
    EXPECT_EQ(ChannelGuideSetTitle(guide, bad, PString("x").data()), expected) << bad;
    EXPECT_EQ(ChannelGuideSetPosition(guide, bad, 1), expected) << bad;
  }
  EXPECT_EQ(ChannelGuideSetTitle(guide, id, nullptr), kErrParam);
}

TEST_F(ChannelGuide, FindsUncategorisedItemsByDataReference) {
  const ComponentInstance guide = Guide();
  WriteFile(PosixOf("C:\\Movies\\a.mov"), "a");
  const HostFileSpec movie = Spec("C:\\Movies\\a.mov");
  Handle alias = nullptr, sameFile = nullptr;
  ASSERT_EQ(HostNewFileAlias(nullptr, &movie, &alias), 0);
  ASSERT_EQ(HostNewFileAlias(nullptr, &movie, &sameFile), 0);
  Keep(alias);
  Keep(sameFile);
  Add(guide, "Categorised", "rtsp://h/a", "News");
  const CGItemID plain = Add(guide, "Plain", "rtsp://h/a");
  const CGItemID file = Add(guide, "File", "", "", kCGLocationKindAlias, alias);

  struct Row {
    const char* name;
    std::string reference;
    FourCC type;
    CGItemID expected;
  };
  const Row rows[] = {
      {"the URL", std::string("rtsp://h/a") + '\0', kCGLocationKindURL, plain},
      // rtsp URLs go to the streaming URL data handler, which compares them ignoring case.
      {"compared ignoring case by the streaming URL handler", std::string("RTSP://h/a") + '\0', kCGLocationKindURL,
       plain},
      {"no such URL", std::string("rtsp://h/zz") + '\0', kCGLocationKindURL, 0},
      {"no handler for the type", "?", FCC("none"), 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    CGItemID found = 5;
    EXPECT_EQ(ChannelGuideFindItemForDataRef(guide, Keep(HandleOf(r.reference)), r.type, &found), 0);
    EXPECT_EQ(found, r.expected);
  }
  CGItemID found = 0;
  EXPECT_EQ(ChannelGuideFindItemForDataRef(guide, sameFile, kCGLocationKindAlias, &found), 0);
  EXPECT_EQ(found, file);

  // A handler that takes no reference: URLs are compared as text, ignoring case.
  ComponentDescription d{kDataHandlerType, kDataRefTypeURL, FCC("test"), 0, 0};
  ASSERT_NE(host_->RegisterComponent(&d, &RefusingDataHandler_Dispatch, "refusing handler", 1), 0u);
  found = 0;
  EXPECT_EQ(ChannelGuideFindItemForDataRef(guide, Keep(HandleOf(std::string("RTSP://H/A") + '\0')),
                                           kCGLocationKindURL, &found),
            0);
  EXPECT_EQ(found, plain);
}

// The download handlers take http: and ftp: references: comparing one with
// the guide's items must not fetch anything.
TEST_F(ChannelGuide, LooksUpDownloadURLsWithoutFetchingThem) {
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener, 8), 0);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::string origin = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));

  const ComponentInstance guide = Guide();
  for (const char* scheme : {"http", "ftp"}) {
    SCOPED_TRACE(scheme);
    const std::string url = std::string(scheme) + "://" + origin + "/a.mov";
    const CGItemID id = Add(guide, scheme, "", "", kCGLocationKindURL, Keep(HandleOf(url + '\0')));
    CGItemID found = 0;
    EXPECT_EQ(ChannelGuideFindItemForDataRef(guide, Keep(HandleOf(url + '\0')), kCGLocationKindURL, &found), 0);
    EXPECT_EQ(found, id);
    found = 5;
    EXPECT_EQ(ChannelGuideFindItemForDataRef(guide, Keep(HandleOf(url + "x" + '\0')), kCGLocationKindURL, &found),
              0);
    EXPECT_EQ(found, 0u);
  }
  pollfd waiting{listener, POLLIN, 0};
  EXPECT_EQ(poll(&waiting, 1, 300), 0) << "the look-up connected to the server";
  close(listener);
}

TEST_F(ChannelGuide, HasChangedFollowsTheSeed) {
  const ComponentInstance reader = Guide();
  const ComponentInstance writer = Guide();
  uint32_t changed = 0;
  ASSERT_EQ(ChannelGuideHasChanged(reader, &changed), 0);
  EXPECT_EQ(changed, 0u);
  const CGItemID id = Add(writer, "One", "rtsp://h/1");
  ASSERT_EQ(ChannelGuideHasChanged(reader, &changed), 0);
  EXPECT_EQ(changed, 1u);
  changed = 7;
  ASSERT_EQ(ChannelGuideHasChanged(reader, &changed), 0);
  EXPECT_EQ(changed, 7u) << "not cleared when nothing changed";
  ASSERT_EQ(ChannelGuideSetTitle(writer, id, PString("Renamed").data()), 0);  // same count, new seed
  changed = 0;
  ASSERT_EQ(ChannelGuideHasChanged(reader, &changed), 0);
  EXPECT_EQ(changed, 1u);
  EXPECT_EQ(ChannelGuideHasChanged(reader, nullptr), 0);
  uint32_t count = 0;
  ASSERT_EQ(ChannelGuideGetItemCount(reader, &count), 0);
  EXPECT_EQ(count, 1u);
}

// ---- migration --------------------------------------------------------------------

void AddOldItem(HostAtomContainer prefs, HostAtom oldForm, const std::string& title, const std::string& category,
                const std::string& url, bool icon) {
  HostAtom subs = 0;
  ASSERT_EQ(HostAtomInsertChild(prefs, oldForm, kCGItemAtom, 0, 0, 0, nullptr, &subs), 0);
  std::vector<std::pair<FourCC, std::string>> atoms = {
      {kCGTitleAtom, title}, {kCGCategoryAtom, category}, {kCGLocationAtom, ChannelGuide::LocationRecordFor(url)}};
  if (icon) atoms.push_back({kCGIconAtom, std::string(280, 'i')});
  for (const auto& [type, data] : atoms) {
    HostAtom atom = 0;
    ASSERT_EQ(HostAtomInsertChild(prefs, subs, type, 0, 0, int32_t(data.size()), data.data(), &atom), 0);
  }
}

TEST_F(ChannelGuide, AMissingOrEmptyGuideIsRebuiltFromTheOldPreferences) {
  for (const bool emptyFile : {false, true}) {
    SCOPED_TRACE(emptyFile ? "an empty guide file" : "no guide file");
    unlink(PosixOf(kGuidePath).c_str());
    HostAtomContainer prefs = nullptr;
    ASSERT_EQ(HostPrefsOpenContainer(&prefs), 0);
    while (HostAtom old = HostAtomFindChildByIndex(prefs, 0, kCGOldPrefsAtom, 1, nullptr)) HostAtomRemove(prefs, old);
    HostAtom oldForm = 0;
    ASSERT_EQ(HostAtomInsertChild(prefs, 0, kCGOldPrefsAtom, 0, 0, 0, nullptr, &oldForm), 0);
    AddOldItem(prefs, oldForm, "First", "", "rtsp://old/1", true);
    AddOldItem(prefs, oldForm, "Dropped", "LMV", "rtsp://old/lmv", false);
    AddOldItem(prefs, oldForm, "Second", "Recent", "ftp://u:secret@old/2", false);
    ASSERT_EQ(HostPrefsCloseContainer(prefs, 1), 0);
    if (emptyFile) WriteFile(PosixOf(kGuidePath), "");
    const int32_t saves = host_->SharedPrefsSaveCount();

    const ComponentInstance guide = Guide();
    EXPECT_EQ(Ids(guide), (std::vector<CGItemID>{CGMakeItemID(1, 128), CGMakeItemID(1, 129)}));
    EXPECT_EQ(Describe(guide, CGMakeItemID(1, 128)), "First||url :rtsp://old/1");
    EXPECT_EQ(Describe(guide, CGMakeItemID(1, 129)), "Second|Recent|url :ftp://u@old/2");
    CGItemRef item{};
    ASSERT_EQ(ChannelGuideGetItem(guide, CGMakeItemID(1, 128), &item), 0);
    EXPECT_EQ(HostAtomCountChildrenOfType(item.container, 0, kCGIconAtom), 0) << "icons are not migrated";
    EXPECT_EQ(HostAtomCountChildrenOfType(item.container, 0, kCGTitleAtom), 1);
    ASSERT_EQ(ChannelGuideDisposeItem(guide, &item), 0);
    EXPECT_EQ(Seed(), 1u);
    EXPECT_EQ(Favorites(), (List{{"First", "1,rtsp://old/1"}}));
    EXPECT_EQ(Recent(), (List{{"Second", "1,ftp://u@old/2"}}));

    // The old form lost the dropped item and was saved with version 0.
    EXPECT_EQ(host_->SharedPrefsSaveCount(), saves + 1);
    ASSERT_EQ(HostPrefsOpenContainer(&prefs), 0);
    oldForm = HostAtomFindChildByIndex(prefs, 0, kCGOldPrefsAtom, 1, nullptr);
    EXPECT_EQ(HostAtomCountChildrenOfType(prefs, oldForm, kCGItemAtom), 2);
    const HostAtom version = HostAtomFindChildByIndex(prefs, oldForm, kCGOldPrefsVersionAtom, 1, nullptr);
    int32_t size = 0;
    Ptr p = nullptr;
    ASSERT_EQ(HostAtomGetDataPointer(prefs, version, &size, &p), 0);
    EXPECT_EQ(std::string(p, size), std::string(8, '\0'));
    ASSERT_EQ(HostPrefsCloseContainer(prefs, 0), 0);

    // A guide that is there is not migrated again.
    const ComponentInstance again = Guide();
    EXPECT_EQ(Ids(again).size(), 2u);
    EXPECT_EQ(Seed(), 1u);
    for (ComponentInstance ci : guides_) EXPECT_EQ(HostCloseComponent(ci), 0);
    guides_.clear();
  }
}

TEST_F(ChannelGuide, StandardSelectors) {
  const ComponentInstance guide = Guide();
  EXPECT_EQ(ComponentVersion(guide), kChannelGuideVersion);
  for (int16_t s = 0; s <= 0x15; ++s) EXPECT_EQ(ComponentCanDo(guide, s), 1) << s;
  for (int16_t s : {kComponentOpenSelect, kComponentCloseSelect, kComponentCanDoSelect, kComponentVersionSelect,
                    kComponentTargetSelect})
    EXPECT_EQ(ComponentCanDo(guide, s), 1) << s;
  EXPECT_EQ(ComponentCanDo(guide, 0x16), 0);
  for (int16_t s : {0x4, 0x6, 0xd, 0x10, 0x11, 0x12, 0x14}) EXPECT_EQ(CallComponentSelector(guide, s), 0) << s;
  EXPECT_EQ(CallComponentSelector(guide, 0x16), kComponentSelectorNotImplemented);
  CGInitializeRecord wrong{12, 0};
  EXPECT_EQ(ChannelGuideInitialize(guide, &wrong), kErrParam);
  EXPECT_EQ(ChannelGuideGetItemCount(guide, nullptr), kErrParam);
  CGBookmarkRecord shortRecord{};
  shortRecord.size = kCGBookmarkRecordMiddle;
  CGItemID id = 3;
  EXPECT_EQ(ChannelGuideAddSubscription(guide, kCGSourceKindBookmark, nullptr, kCGLocationKindURL, &shortRecord, &id),
            kErrParam);
  EXPECT_EQ(ChannelGuideAddSubscription(guide, kCGSourceKindBookmark, nullptr, kCGLocationKindURL, nullptr, &id),
            kErrParam);
  EXPECT_EQ(ChannelGuideAddSubscription(guide, FCC("none"), nullptr, kCGLocationKindURL, &shortRecord, &id),
            kErrParam);
  shortRecord.size = kCGBookmarkRecordFull;
  EXPECT_EQ(ChannelGuideAddSubscription(guide, FCC("none"), nullptr, kCGLocationKindURL, &shortRecord, &id),
            kErrCantOpenComponent);
  EXPECT_EQ(id, 0u);

  bool listed = false;
  for (int32_t i = 0; i < host_->ComponentCount(); ++i) {
    LumaroComponentInfo c{};
    ASSERT_TRUE(host_->ComponentAt(i, &c));
    if (c.desc.componentType == kCGSourceType && c.desc.componentSubType == kCGSourceKindBookmark) {
      listed = true;
      EXPECT_EQ(std::string(c.entryName), "CGBookmark_ComponentDispatch");
      EXPECT_EQ(c.version, 0x1000Bu);
    }
  }
  EXPECT_TRUE(listed);
}

// ---- several processes ----------------------------------------------------------------

constexpr int kPerWriter = 10;
constexpr int kEarlyItems = 4;

// Run in a child process: adds kPerWriter bookmarks, or renames the items
// that were there before the writers started, again and again.
TEST(ChannelGuideChild, Run) {
  const char* root = getenv("LMS_CG_ROOT");
  const char* role = getenv("LMS_CG_ROLE");
  if (root == nullptr || role == nullptr) GTEST_SKIP() << "helper of TwoProcessesWritingLoseNothing";
  LMSWin_SetRoot(root);
  const lmstest::HostControl& host = lmstest::Host();
  ASSERT_EQ(LMSLibInit(), 0);
  int16_t result = -1;
  ASSERT_EQ(host.LoadExtension(lmstest::LibraryPath().c_str(), &result), 0);
  ComponentInstance guide = 0;
  ASSERT_EQ(HostOpenDefaultComponent(kChannelGuideType, kChannelGuideSubType, &guide), 0);
  CGInitializeRecord record{kCGInitializeRecordSize, 0};
  ASSERT_EQ(ChannelGuideInitialize(guide, &record), 0);
  const std::string who = role;
  if (who == "title") {
    for (int round = 0; round < kPerWriter; ++round)
      for (int k = 0; k < kEarlyItems; ++k) {
        std::string title = std::to_string(k);
        title.insert(title.begin(), 'T');
        if (round + 1 != kPerWriter) title += '-';
        ASSERT_EQ(ChannelGuideSetTitle(guide, CGMakeItemID(1, int16_t(128 + k)), PString(title).data()), 0);
      }
  } else {
    for (int i = 0; i < kPerWriter; ++i) {
      const std::string title = who + std::to_string(i);
      Handle location = HandleOf("rtsp://h/" + title);
      const auto t = PString(title);
      CGBookmarkRecord bookmark{};
      bookmark.size = kCGBookmarkRecordFull;
      bookmark.title = t.data();
      CGItemID id = 0;
      ASSERT_EQ(ChannelGuideAddSubscription(guide, kCGSourceKindBookmark, location, kCGLocationKindURL, &bookmark, &id),
                0);
      HostFreeHandle(location);
    }
  }
  EXPECT_EQ(HostCloseComponent(guide), 0);
}

TEST_F(ChannelGuide, TwoProcessesWritingLoseNothing) {
  const ComponentInstance guide = Guide();
  for (int k = 0; k < kEarlyItems; ++k) Add(guide, "early " + std::to_string(k), "rtsp://h/e" + std::to_string(k));
  std::vector<pid_t> children;
  for (const char* role : {"A", "B", "title"}) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      setenv("LMS_CG_ROOT", env_.root().c_str(), 1);
      setenv("LMS_CG_ROLE", role, 1);
      execl("/proc/self/exe", "channel_guide_child", "--gtest_filter=ChannelGuideChild.Run", nullptr);
      _exit(127);
    }
    children.push_back(pid);
  }
  // Meanwhile this process reads without the lock: the count only grows
  // and every item it is told about reads whole.
  const ComponentInstance reader = Guide();
  uint32_t lastCount = kEarlyItems;
  int changes = 0;
  std::map<pid_t, int> exited;
  for (int round = 0; round < 3000 && exited.size() < children.size(); ++round) {
    for (pid_t pid : children) {
      int status = 0;
      if (exited.count(pid) == 0 && waitpid(pid, &status, WNOHANG) == pid) exited[pid] = status;
    }
    uint32_t changed = 0;
    ASSERT_EQ(ChannelGuideHasChanged(reader, &changed), 0);
    if (changed) {
      ++changes;
      uint32_t count = 0;
      ASSERT_EQ(ChannelGuideGetItemCount(reader, &count), 0);
      EXPECT_GE(count, lastCount);
      lastCount = count;
      for (CGItemID id : Ids(reader)) {
        CGItemRef item{};
        ASSERT_EQ(ChannelGuideGetItem(reader, id, &item), 0) << id;
        ASSERT_EQ(ChannelGuideDisposeItem(reader, &item), 0);
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  for (pid_t pid : children) {
    int status = 0;
    if (exited.count(pid) == 0) ASSERT_EQ(waitpid(pid, &status, 0), pid);
    else status = exited[pid];
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  uint32_t changed = 0;
  ASSERT_EQ(ChannelGuideHasChanged(reader, &changed), 0);
  changes += int(changed);
  EXPECT_GT(changes, 0);

  const ComponentInstance after = Guide();
  const std::vector<CGItemID> ids = Ids(after);
  EXPECT_EQ(ids.size(), size_t(kEarlyItems + 2 * kPerWriter));
  EXPECT_EQ(std::set<CGItemID>(ids.begin(), ids.end()).size(), ids.size());
  std::set<std::string> titles;
  for (CGItemID id : ids) {
    const std::string description = Describe(after, id);
    titles.insert(description.substr(0, description.find('|')));
  }
  std::set<std::string> expected;
  for (int k = 0; k < kEarlyItems; ++k) expected.insert("T" + std::to_string(k));
  for (int i = 0; i < kPerWriter; ++i) {
    expected.insert("A" + std::to_string(i));
    expected.insert("B" + std::to_string(i));
  }
  EXPECT_EQ(titles, expected);
  ASSERT_EQ(ChannelGuideSaveMovieLists(after), 0);
  EXPECT_EQ(Favorites().size(), size_t(kEarlyItems + 2 * kPerWriter));
}

}  // namespace
