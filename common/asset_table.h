#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace tamber {

// One file of the page directory, as the build step stored it.
struct AssetEntry {
  std::string_view key;                          // "/" + path below the page directory
  std::span<const std::uint8_t> compressed;      // the file's bytes, Brotli-compressed
  std::span<const std::string_view> page_hashes; // hash sources of an HTML page's inline scripts
};

// The page's files, compiled in and read-only for the life of the process.
// Entries are sorted by key.
struct AssetTable {
  std::span<const AssetEntry> entries;
  // One hash source ('sha256-...') per script file; they apply to every HTML page.
  std::span<const std::string_view> script_hashes;

  const AssetEntry* find(std::string_view key) const;
};

// The table generated from web/ at build time (CMake target tamber_assets).
const AssetTable& embedded_assets();

}  // namespace tamber
