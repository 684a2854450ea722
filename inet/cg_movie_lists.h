// The channel guide's registry lists: which value an item gives, and
// replacing the "Favorite Movies" and "Recent Movies" keys with a set of
// values. Flat functions for the channel guide component.
#pragma once

#include <string>
#include <vector>

#include "inet/channel_guide_items.h"

struct CGMovieListEntry {
  bool recent;       // the recent list, else the favourite list
  std::string name;  // the item's title
  std::string data;  // "1,<URL>" or "2,<file path>"
};

// The entry of one item: false when the item has no title, no location, or
// a location that gives no data (a kind other than 'url ' and 'alis', or an
// alias that does not resolve). A URL loses its password.
bool CGMovieListEntryForItem(const CGItemRef* item, CGMovieListEntry* out);

// Deletes both list keys (with everything under them) below HKLM's
// kCGRegistryKey, makes them again and writes the entries in order. A
// value is named by its entry's name, or "<name> <n>" with the first n from
// 1 to 15 not taken yet; an entry whose every name is taken is left out.
// Values are strings with their terminator. When the base key cannot be
// opened, or a list key cannot be made, the lists are left unwritten.
void CGReplaceMovieLists(const std::vector<CGMovieListEntry>& entries);
