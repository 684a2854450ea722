#include "inet/inet_cache_group.h"

#include <cstdint>

namespace {

// A cache group: one reference-counted entry of the process-wide list.
struct LMSInetCacheGroup {
  LMSInetCacheGroup* next;
  int32_t refCount;
};

struct CacheGroupList {
  bool ready;  // set when the disk cache first sets the list up
  LMSInetCacheGroup* head;
};

CacheGroupList gGroups;

// Drops one reference; a group whose count reaches 0 is unlinked and
// disposed.
void ReleaseGroup(LMSInetCacheGroup* group) {
  if (--group->refCount > 0) return;
  LMSInetCacheGroup** link = &gGroups.head;
  while (*link && *link != group) link = &(*link)->next;
  if (*link) *link = group->next;
  delete group;
}

}  // namespace

void LMSInetCacheGroup_ReleaseAll() {
  if (!gGroups.ready) return;
  while (gGroups.head) ReleaseGroup(gGroups.head);
}
