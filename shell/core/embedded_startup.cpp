#include <iostream>

#include "asset_table.h"
#include "startup.h"

// Lives beside the generated table so that tamber_core itself never needs
// the page: its tests run with fixture tables, and a cross build without the
// asset step still links.
namespace tamber {

int run_desktop(std::span<const std::string> args, Platform& platform) {
  return run_desktop(args, platform, embedded_assets(), std::cerr);
}

}  // namespace tamber
