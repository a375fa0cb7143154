#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace tamber::tools {

struct PackedAsset {
  std::string key;  // "/" + path relative to the page directory, "/"-separated
  std::vector<std::uint8_t> compressed;
  std::vector<std::string> page_hashes;  // HTML pages only
};

struct PackedSite {
  std::vector<PackedAsset> assets;  // sorted by key
  std::vector<std::string> script_hashes;
};

// Reads every regular file below `directory`: Brotli at quality 11, a hash
// source per script file, the inline-script hash list per HTML page.
// Throws on an unreadable file: a build step must fail loudly.
PackedSite pack_directory(const std::filesystem::path& directory);

// C++ source defining `const AssetTable& <function_name>()` in namespace tamber.
std::string table_source(const PackedSite& site, const std::string& function_name);

}  // namespace tamber::tools
