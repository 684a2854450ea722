// The channel guide component (LMCG): the user's subscribed, bookmarked
// and recently played movies and streams, kept as channel-guide items in
// one guide file shared by every process of the machine, and exported as
// two registry lists that other applications read.
//
// The guide file is a resource file in the host's preferences folder,
// named by item 2 of the component's string list 6045: one 'subs'
// resource per item (the item's container bytes) and a 'seed' resource
// (id 128, a 32-bit count in this machine's byte order) that every write,
// removal and migration raises, so readers in other processes can tell
// that the guide changed. Item ids are (1 << 16) | resource id.
//
// Clients add items through item sources ('subs' components, such as the
// bookmark source), iterate over them, read copies and edit single atoms.
// The registry lists are the values of HKLM "Software\Norwell Computer,
// Inc.\Lumaro\Favorite Movies" and "...\Recent Movies" (category "Recent",
// any case): named by the item's title ("<title> <n>" for n = 1 to 15 when
// the title is taken), holding "1,<URL>" or "2,<file path>".
//
// Deliberate rules of this system:
// - Every operation that changes the guide file or the registry lists
//   holds the guide mutex (one named mutex for all processes); readers go
//   without it and rely on the file being replaced whole.
// - The export and the data-reference search walk the items on their own,
//   never through a client's iteration; a disabled instance (Initialize
//   without a record) never writes the lists; items without a location,
//   and items that cannot be read, are passed over rather than ending the
//   walk. So the lists are never emptied by accident.
// - Stored and exported locations never hold a password: a URL's password
//   is taken out before an item is written and again when it is exported
//   (the user name stays, so a reader of the URL is asked for it).
// - Removing an item moves the active iteration back only when the item
//   lay before the iteration's position, so no item is returned twice.
// - The guide owns the reference block it gives an item source: the
//   source's first callback stores the item, a second is ignored, and the
//   block is freed when Send returns.
// - The guide file is made with default permissions (it is this user's),
//   never readable and writable by everyone.
#pragma once

#include <cstdint>

#include "inet/cg_subscription.h"

constexpr FourCC kChannelGuideType = FCC("chgd");
constexpr FourCC kChannelGuideSubType = FCC("lmcg");
constexpr int32_t kChannelGuideVersion = 0x1000B;

enum : int16_t {
  kChannelGuideInitializeSelect = 0x0,
  kChannelGuideHasChangedSelect = 0x1,
  kChannelGuideAddSubscriptionSelect = 0x2,
  kChannelGuideRemoveItemSelect = 0x3,
  kChannelGuideFindItemForDataRefSelect = 0x5,
  kChannelGuideGetItemCountSelect = 0x7,
  kChannelGuideGetItemSelect = 0x8,
  kChannelGuideDisposeItemSelect = 0x9,
  kChannelGuideBeginIterationSelect = 0xa,
  kChannelGuideNextItemSelect = 0xb,
  kChannelGuideEndIterationSelect = 0xc,
  kChannelGuideSetTitleSelect = 0xe,
  kChannelGuideSetLocationSelect = 0xf,
  kChannelGuideSaveMovieListsSelect = 0x13,
  kChannelGuideSetPositionSelect = 0x15,
};

// Results of this interface.
constexpr LMSErr kCGErrNoMoreItems = -2101;  // the end of an iteration
constexpr LMSErr kCGErrNoSuchItem = -2104;   // the item or the guide file is missing
constexpr LMSErr kCGErrBusy = -9402;         // an iteration is active, or an item id of kind 0

// The Initialize record: size 8, reserved.
struct CGInitializeRecord {
  uint32_t size;
  uint32_t reserved;
};
constexpr uint32_t kCGInitializeRecordSize = 8;
static_assert(sizeof(CGInitializeRecord) == kCGInitializeRecordSize);

using CGItemID = uint32_t;
constexpr uint16_t kCGItemKindGuide = 1;
constexpr CGItemID CGMakeItemID(uint16_t kind, int16_t resourceID) {
  return (CGItemID(kind) << 16) | uint16_t(resourceID);
}

struct CGIterator {
  uint32_t index;  // from 1
  uint32_t count;
  uint16_t kind;
};

// The guide file and the registry lists.
constexpr FourCC kCGGuideFileType = FCC("chgd");
constexpr FourCC kCGGuideFileCreator = FCC("lmim");
constexpr FourCC kCGSeedResource = FCC("seed");
constexpr int16_t kCGSeedResourceID = 128;
constexpr int16_t kCGFirstItemID = 128;  // migrated items are numbered from here
constexpr int16_t kCGStringList = 6045;
constexpr int16_t kCGGuideFileNameIndex = 2;
constexpr char kCGRegistryKey[] = "Software\\Norwell Computer, Inc.\\Lumaro";
constexpr char kCGFavoritesKey[] = "Favorite Movies";
constexpr char kCGRecentKey[] = "Recent Movies";
constexpr char kCGRecentCategory[] = "Recent";
constexpr char kCGMigrationDroppedCategory[] = "LMV";
constexpr int kCGMaxDuplicateTitles = 15;

extern "C" __attribute__((visibility("default"))) ComponentResult LMCG_ComponentDispatch(
    ComponentParameters* params, void* storage);

// Calling side.
inline ComponentResult ChannelGuideInitialize(ComponentInstance ci, const CGInitializeRecord* record) {
  return CallComponentSelector(ci, kChannelGuideInitializeSelect, record);
}
inline ComponentResult ChannelGuideHasChanged(ComponentInstance ci, uint32_t* outChanged) {
  return CallComponentSelector(ci, kChannelGuideHasChangedSelect, outChanged);
}
inline ComponentResult ChannelGuideAddSubscription(ComponentInstance ci, FourCC sourceSubType, Handle location,
                                                   FourCC locationKind, const CGBookmarkRecord* record,
                                                   CGItemID* outID) {
  return CallComponentSelector(ci, kChannelGuideAddSubscriptionSelect, sourceSubType, location, locationKind,
                               record, outID);
}
inline ComponentResult ChannelGuideRemoveItem(ComponentInstance ci, CGItemID id) {
  return CallComponentSelector(ci, kChannelGuideRemoveItemSelect, id);
}
inline ComponentResult ChannelGuideFindItemForDataRef(ComponentInstance ci, Handle dataRef, FourCC type,
                                                      CGItemID* outID) {
  return CallComponentSelector(ci, kChannelGuideFindItemForDataRefSelect, dataRef, type, outID);
}
inline ComponentResult ChannelGuideGetItemCount(ComponentInstance ci, uint32_t* outCount) {
  return CallComponentSelector(ci, kChannelGuideGetItemCountSelect, outCount);
}
inline ComponentResult ChannelGuideGetItem(ComponentInstance ci, CGItemID id, CGItemRef* outItem) {
  return CallComponentSelector(ci, kChannelGuideGetItemSelect, id, outItem);
}
inline ComponentResult ChannelGuideDisposeItem(ComponentInstance ci, CGItemRef* item) {
  return CallComponentSelector(ci, kChannelGuideDisposeItemSelect, item);
}
inline ComponentResult ChannelGuideBeginIteration(ComponentInstance ci, CGIterator** outIterator) {
  return CallComponentSelector(ci, kChannelGuideBeginIterationSelect, outIterator);
}
inline ComponentResult ChannelGuideNextItem(ComponentInstance ci, CGIterator* iterator, CGItemID* outID) {
  return CallComponentSelector(ci, kChannelGuideNextItemSelect, iterator, outID);
}
inline ComponentResult ChannelGuideEndIteration(ComponentInstance ci, CGIterator* iterator) {
  return CallComponentSelector(ci, kChannelGuideEndIterationSelect, iterator);
}
inline ComponentResult ChannelGuideSetTitle(ComponentInstance ci, CGItemID id, const unsigned char* title) {
  return CallComponentSelector(ci, kChannelGuideSetTitleSelect, id, title);
}
inline ComponentResult ChannelGuideSetLocation(ComponentInstance ci, CGItemID id, Handle location, FourCC kind) {
  return CallComponentSelector(ci, kChannelGuideSetLocationSelect, id, location, kind);
}
inline ComponentResult ChannelGuideSaveMovieLists(ComponentInstance ci) {
  return CallComponentSelector(ci, kChannelGuideSaveMovieListsSelect);
}
inline ComponentResult ChannelGuideSetPosition(ComponentInstance ci, CGItemID id, int32_t position) {
  return CallComponentSelector(ci, kChannelGuideSetPositionSelect, id, position);
}
