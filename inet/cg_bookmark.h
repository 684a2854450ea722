// The bookmark item source of the channel guide ('subs'/'bkmk'): it turns
// a bookmark record (title, category, icon, PNG picture, position) and the
// location the guide gives it into one channel-guide item, which it hands
// to the guide's data callback. The interface is in cg_subscription.h.
//
// SetBookmark takes the record's handles and texts as they are at Send:
// the texts are copied, the handles referenced (the caller keeps them
// alive until Send). Send always answers its first error; the callback
// then sees 'erro' with it.
#pragma once

#include "inet/cg_subscription.h"

constexpr FourCC kCGBookmarkSubType = kCGSourceKindBookmark;
constexpr int32_t kCGBookmarkVersion = 0x1000B;

extern "C" __attribute__((visibility("default"))) ComponentResult CGBookmark_ComponentDispatch(
    ComponentParameters* params, void* storage);
