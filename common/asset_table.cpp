/*
 * Looks up an entry by binary search over entries, which must be sorted by key; a key not present
 * exactly yields null.
 */
#include "asset_table.h"

#include <algorithm>

namespace tamber {

const AssetEntry* AssetTable::find(std::string_view key) const {
  auto it = std::lower_bound(entries.begin(), entries.end(), key,
                             [](const AssetEntry& e, std::string_view k) { return e.key < k; });
  if (it == entries.end() || it->key != key) return nullptr;
  return &*it;
}

}  // namespace tamber
