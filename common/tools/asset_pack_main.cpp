#include <exception>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include "asset_pack.h"

// tamber_asset_pack PAGE_DIR OUTPUT.cpp [FUNCTION]
int main(int argc, char** argv) {
  if (argc < 3 || argc > 4) {
    std::cerr << "usage: tamber_asset_pack PAGE_DIR OUTPUT.cpp [FUNCTION]\n";
    return 2;
  }
  try {
    const std::string function = argc == 4 ? argv[3] : "embedded_assets";
    const std::string source = tamber::tools::table_source(tamber::tools::pack_directory(argv[1]), function);
    // Rewriting an unchanged table would rebuild everything that links it.
    std::ifstream existing(argv[2], std::ios::binary);
    if (existing && std::string(std::istreambuf_iterator<char>(existing), {}) == source) return 0;
    existing.close();
    std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
    out << source;
    if (!out.flush()) throw std::runtime_error(std::string("cannot write ") + argv[2]);
  } catch (const std::exception& e) {
    std::cerr << "tamber_asset_pack: " << e.what() << '\n';
    return 1;
  }
  return 0;
}
