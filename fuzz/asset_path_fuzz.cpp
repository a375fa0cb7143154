// Asset paths: whatever address a page asks for, the answer is one of the
// table's own entries, found by the documented fallbacks, with the policy
// exactly on HTML. The table here is a small fixture compressed at start.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <brotli/encode.h>

#include "asset_server.h"
#include "config.h"
#include "fuzz_check.h"
#include "utf8.h"

namespace {

using namespace tamber;

struct FixtureFile {
  std::string key;
  std::string content;
  bool broken = false;  // stored bytes that are not Brotli: must count as absent
};

struct Fixture {
  std::vector<FixtureFile> files;
  std::vector<std::vector<std::uint8_t>> compressed;
  std::vector<AssetEntry> entries;
  std::vector<std::string_view> script_hashes{"'sha256-fixture'"};
  AssetTable table;

  const FixtureFile* file(std::string_view key) const {
    for (const FixtureFile& f : files) {
      if (f.key == key) return &f;
    }
    return nullptr;
  }
};

std::vector<std::uint8_t> compress(std::string_view text) {
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(text.size()) + 16);
  std::size_t size = out.size();
  FUZZ_CHECK(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                                   reinterpret_cast<const std::uint8_t*>(text.data()), &size,
                                   out.data()) == BROTLI_TRUE);
  out.resize(size);
  return out;
}

const Fixture& fixture() {
  static const Fixture* made = [] {
    auto* f = new Fixture;
    f->files = {
        {"/index.html", "<!doctype html><title>main</title>"},
        {"/app.js", "export const app = 1;\n"},
        {"/style.css", "body { color: white; }\n"},
        {"/icon.png", std::string("\x89PNG\r\n\x1A\n", 8) + "png-bytes"},
        {"/guide.html", "<html><p>guide</p></html>"},
        {"/docs/index.html", "<!doctype html><p>docs</p>"},
        {"/caf\xC3\xA9.txt", "caf\xC3\xA9"},
        {"/broken.html", "not brotli", true},
        {"/broken", "plain text behind a broken neighbour"},
    };
    std::sort(f->files.begin(), f->files.end(),
              [](const FixtureFile& a, const FixtureFile& b) { return a.key < b.key; });
    for (const FixtureFile& file : f->files) {
      f->compressed.push_back(file.broken ? std::vector<std::uint8_t>(file.content.begin(), file.content.end())
                                          : compress(file.content));
    }
    for (std::size_t i = 0; i < f->files.size(); ++i) {
      f->entries.push_back(AssetEntry{f->files[i].key, f->compressed[i], {}});
    }
    f->table.entries = f->entries;
    f->table.script_hashes = f->script_hashes;
    return f;
  }();
  return *made;
}

std::string header(const AssetResponse& response, std::string_view name) {
  std::string value;
  int seen = 0;
  for (const HttpHeader& h : response.headers) {
    if (h.name == name) {
      value = h.value;
      ++seen;
    }
  }
  FUZZ_CHECK(seen <= 1);
  return value;
}

// The entry the fallbacks must pick for a key, worked out from the fixture.
const FixtureFile* expected_file(const Fixture& f, const std::string& key) {
  for (const std::string& candidate : {key, key + ".html", key + "/index.html", std::string("/index.html")}) {
    const FixtureFile* file = f.file(candidate);
    if (file && !file->broken) return file;
  }
  return nullptr;
}

void check_response(const Fixture& f, std::string_view url) {
  const std::string key = asset_key_for_url(url);
  FUZZ_CHECK(!key.empty() && key.front() == '/');
  FUZZ_CHECK(sanitize_utf8(key) == key);

  const AssetResponse response = serve_asset(f.table, url);
  const FixtureFile* want = expected_file(f, key);
  FUZZ_CHECK(want != nullptr);
  FUZZ_CHECK(response.status == 200);
  // The body is exactly one of the table's files: nothing from elsewhere.
  FUZZ_CHECK(std::string(response.body.begin(), response.body.end()) == want->content);
  FUZZ_CHECK(header(response, "Access-Control-Allow-Origin") == config::page_origin);
  FUZZ_CHECK(!header(response, "Content-Type").empty());
  const bool html = want->key.ends_with(".html");
  const std::string policy = header(response, "Content-Security-Policy");
  FUZZ_CHECK(html == !policy.empty());
  if (html) FUZZ_CHECK(policy.find("script-src 'self' 'sha256-fixture'") != std::string::npos);
  FUZZ_CHECK(response.headers.size() == (html ? 3u : 2u));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Fixture& f = fixture();
  const std::string_view input = fuzz::as_text(data, size);

  // Any address at all, as the web view might hand it over.
  check_response(f, input);

  // An address built from the input that names a table entry in some
  // disguise (origin form, percent-encoded bytes, a trailing slash, a query
  // or fragment) must give that very entry.
  if (size < 3) return 0;
  const FixtureFile& target = f.files[data[0] % f.files.size()];
  if (target.broken) return 0;
  const std::uint8_t shape = data[1];
  std::string url(config::origin_forms[shape % config::origin_forms.size()]);
  const std::uint8_t* mask = data + 2;
  const std::size_t mask_size = size - 2;
  for (std::size_t i = 0; i < target.key.size(); ++i) {
    const auto byte = static_cast<unsigned char>(target.key[i]);
    if (i > 0 && mask[i % mask_size] & 1) {
      static constexpr char hex[] = "0123456789abcdef";
      url += '%';
      url += hex[byte >> 4];
      url += hex[byte & 0x0F];
    } else {
      url += target.key[i];
    }
  }
  if (shape & 0x04) url += '/';
  if (shape & 0x08) url += "?x=1";
  if (shape & 0x10) url += "#join=abc";
  const AssetResponse response = serve_asset(f.table, url);
  FUZZ_CHECK(response.status == 200);
  FUZZ_CHECK(std::string(response.body.begin(), response.body.end()) == target.content);
  return 0;
}
