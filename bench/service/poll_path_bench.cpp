// What one poll costs inside the service, without sockets: the answer when
// nothing changed (the common case) and when the full room must be sent.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "service/api.h"
#include "service/request_reader.h"
#include "service/response_head.h"
#include "service/secrets.h"
#include "service/test_photo.h"

namespace tamber::service {
namespace {

// Requests name their fields: the struct grows (encodings, validators), and
// positional values would land in the wrong ones.
struct Fixture {
  Fixture() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tamber-bench-XXXXXX").string();
    dir = mkdtemp(pattern.data());
    options.rate_per_minute = 0;
    options.enroll_per_hour = 0;
    auto storage = Storage::open(dir + "/rooms.db", Durability::process_crash);
    api = std::make_unique<Api>(options, std::move(*storage), clock);
    (void)api->load();
    // One full room, every member with a 96 KiB photo.
    std::string photo = testing::jpeg_base64_of_length(96 * 1024);
    token = "";
    Request create{.method = "POST", .path = "/api/rooms", .content_type = "application/json", .body = R"({"name":"a","title":"b"})",
                   .client_address = "127.0.0.1"};
    auto created = nlohmann::json::parse(api->handle(create).body);
    token = created["token"];
    for (int i = 1; i < 8; ++i) {
      Request inv{.method = "POST", .path = "/api/invite", .authorization = "Bearer " + token,
                  .client_address = "127.0.0.1"};
      std::string code = nlohmann::json::parse(api->handle(inv).body)["invite"];
      Request join{.method = "POST", .path = "/api/join", .content_type = "application/json",
                   .body = nlohmann::json{{"name", "m"}, {"invite", code}}.dump(),
                   .client_address = "127.0.0.1"};
      std::string t = nlohmann::json::parse(api->handle(join).body)["token"];
      Request patch{.method = "PATCH", .path = "/api/profile", .authorization = "Bearer " + t,
                    .content_type = "application/json",
                    .body = nlohmann::json{{"photo", photo}}.dump(), .client_address = "127.0.0.1"};
      revision = nlohmann::json::parse(api->handle(patch).body)["revision"];
    }
  }
  ~Fixture() { std::filesystem::remove_all(dir); }

  std::string dir;
  Options options;
  SystemClock clock;
  std::unique_ptr<Api> api;
  std::string token;
  long long revision = 0;
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_PollNothingNewer(benchmark::State& state) {
  auto& f = fixture();
  Request poll{.method = "GET", .path = "/api/room", .query = "since=" + std::to_string(f.revision),
               .authorization = "Bearer " + f.token, .client_address = "127.0.0.1"};
  for (auto _ : state) {
    auto r = f.api->handle(poll);
    if (r.status != 204) state.SkipWithError("expected 204");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_PollNothingNewer);

void BM_PollFullRoom(benchmark::State& state) {
  auto& f = fixture();
  Request poll{.method = "GET", .path = "/api/room", .query = "since=0",
               .authorization = "Bearer " + f.token, .client_address = "127.0.0.1"};
  for (auto _ : state) {
    auto r = f.api->handle(poll);
    if (r.status != 200) state.SkipWithError("expected 200");
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(state.iterations() * 8 * 96 * 1024);
}
BENCHMARK(BM_PollFullRoom);

// The HTTP layer's share of a poll: a reader made for the request, as a
// connection does (it keeps none between requests), and the answer's head.
void BM_ReadPollRequest(benchmark::State& state) {
  const std::string bytes =
      "GET /api/room?since=1000000000 HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n"
      "Authorization: Bearer 0123456789abcdef0123456789abcdef0123456789a\r\n\r\n";
  for (auto _ : state) {
    RequestReader reader(256 * 1024, 16 * 1024);
    auto event = reader.next(bytes);
    if (event.kind != RequestReader::Event::Kind::request) state.SkipWithError("expected a request");
    benchmark::DoNotOptimize(event);
  }
}
BENCHMARK(BM_ReadPollRequest);

void BM_WritePollHead(benchmark::State& state) {
  std::string head;
  for (auto _ : state) {
    Response r;
    r.status = 204;
    r.set("Cache-Control", "no-store");
    r.set("Vary", "Origin");
    write_response_head(r, true, std::nullopt, head);
    benchmark::DoNotOptimize(head);
  }
}
BENCHMARK(BM_WritePollHead);

}  // namespace
}  // namespace tamber::service

BENCHMARK_MAIN();
