#include "asset_pack.h"

#include <fstream>

#include <gtest/gtest.h>

#include "asset_hash.h"
#include "brotli_decode.h"

namespace tamber::tools {
namespace {

namespace fs = std::filesystem;

class PackDirectory : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() /
          ("tamber_pack_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "_" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }

  void write(const std::string& rel, const std::string& bytes) {
    fs::create_directories((dir / rel).parent_path());
    std::ofstream(dir / rel, std::ios::binary) << bytes;
  }

  fs::path dir;
};

std::string unpack(const PackedAsset& asset) {
  auto bytes = brotli_decompress(asset.compressed);
  EXPECT_TRUE(bytes);
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

TEST_F(PackDirectory, StoresEveryFileUnderItsKeyInKeyOrder) {
  const std::string png("\x89PNG\r\n\x1a\n\0\0binary", 16);
  write("index.html", "<!doctype html><script src=/app.js></script>");
  write("app.js", "a();\r\n");
  write("img/icon.png", png);
  write("z/deep/er.css", "");
  const PackedSite site = pack_directory(dir);
  ASSERT_EQ(site.assets.size(), 4u);
  EXPECT_EQ(site.assets[0].key, "/app.js");
  EXPECT_EQ(site.assets[1].key, "/img/icon.png");
  EXPECT_EQ(site.assets[2].key, "/index.html");
  EXPECT_EQ(site.assets[3].key, "/z/deep/er.css");
  EXPECT_EQ(unpack(site.assets[0]), "a();\r\n") << "the stored bytes stay unchanged";
  EXPECT_EQ(unpack(site.assets[1]), png);
  EXPECT_EQ(unpack(site.assets[3]), "");
  EXPECT_EQ(site.script_hashes, std::vector<std::string>{hash_source("a();\n")});
  EXPECT_TRUE(site.assets[2].page_hashes.empty());
}

TEST_F(PackDirectory, HashesEachScriptFileAndEachPagesInlineScripts) {
  write("a.js", "1");
  write("b.mjs", "2");
  write("page.html", "<script>x()</script><script>y()</script>");
  write("style.css", "p{}");
  const PackedSite site = pack_directory(dir);
  EXPECT_EQ(site.script_hashes, (std::vector<std::string>{hash_source("1"), hash_source("2")}));
  const auto& page = site.assets[2];
  ASSERT_EQ(page.key, "/page.html");
  EXPECT_EQ(page.page_hashes, (std::vector<std::string>{hash_source("x()"), hash_source("y()")}));
}

TEST_F(PackDirectory, WritesASourceThatNamesItsFunctionAndEscapesKeys) {
  write("a\"b\\?.js", "1");
  const std::string source = table_source(pack_directory(dir), "my_table");
  EXPECT_NE(source.find("const AssetTable& my_table()"), std::string::npos);
  EXPECT_NE(source.find("{\"/a\\042b\\134\\077.js\", data_0, {}}"), std::string::npos) << source;
}

TEST_F(PackDirectory, AnEmptyDirectoryGivesAnEmptyTable) {
  const PackedSite site = pack_directory(dir);
  EXPECT_TRUE(site.assets.empty());
  const std::string source = table_source(site, "embedded_assets");
  EXPECT_NE(source.find("constexpr AssetTable table{{}, {}};"), std::string::npos) << source;
  EXPECT_EQ(source.find("entries[]"), std::string::npos);
}

}  // namespace
}  // namespace tamber::tools
