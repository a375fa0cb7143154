#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tamber {

struct AssetTable;   // asset_table.h
struct GrantTable;   // permissions.h

struct RgbaImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> pixels;  // width * height * 4, row by row
};

// Everything the window shell is started with. Fixed at build time except
// the window icon, which is read from the executable while the context is built.
struct AppContext {
  const AssetTable* assets = nullptr;
  const GrantTable* grants = nullptr;
  std::optional<RgbaImage> window_icon;
  std::string bridge_script;  // defines __SHELL__ in every page
};

}  // namespace tamber
