// The process-wide list of disk-cache groups.
#pragma once

// Releases the group at the head of the list until the list is empty (when
// the list has been set up). Called when the library is unloaded.
void LMSInetCacheGroup_ReleaseAll();
