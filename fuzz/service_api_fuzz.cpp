// The room service's request handling as a whole: a short sequence of
// requests (method, target, Authorization, Origin, body, hours to move the
// clock) into Api::handle over a fresh database, then the same rooms read
// back through a second Api that loads them from disk.
//
// In a field, {A} stands for the room creator's token, {T} for the latest
// token handed out, {I} for an invite made at the start and {J} for the
// latest invite handed out, so the fuzzer can reach what lies behind them.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fuzz_check.h"
#include "open_peer.h"
#include "service/api.h"
#include "service/secrets.h"
#include "service/storage.h"

namespace {

using namespace tamber;
using namespace tamber::service;
using nlohmann::json;

class FuzzClock final : public Clock {
 public:
  std::chrono::system_clock::time_point now() const override { return now_; }
  std::chrono::system_clock::time_point now_ = std::chrono::system_clock::from_time_t(1'800'000'000);
};

// One folder per process on a memory file system where there is one.
struct Scratch {
  std::filesystem::path dir;
  Scratch() {
    std::string base = std::filesystem::exists("/dev/shm") ? "/dev/shm" : std::filesystem::temp_directory_path().string();
    std::string pattern = base + "/tamber-fuzz-XXXXXX";
    FUZZ_CHECK(mkdtemp(pattern.data()) != nullptr);
    dir = pattern;
  }
  ~Scratch() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  std::string fresh_db() {
    std::error_code ec;
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) std::filesystem::remove(dir / (std::string("rooms.db") + suffix), ec);
    return (dir / "rooms.db").string();
  }
};

struct Secrets {
  std::string creator_token, latest_token, first_invite, latest_invite;
  std::vector<std::string> tokens;
};

std::string expand(std::string_view text, const Secrets& s) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '{' && i + 2 < text.size() && text[i + 2] == '}') {
      const char* value = nullptr;
      switch (text[i + 1]) {
        case 'A': value = s.creator_token.c_str(); break;
        case 'T': value = s.latest_token.c_str(); break;
        case 'I': value = s.first_invite.c_str(); break;
        case 'J': value = s.latest_invite.c_str(); break;
      }
      if (value) {
        out += value;
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

std::string header(const Response& r, std::string_view name) {
  for (const auto& [n, v] : r.headers) {
    if (n == name) return v;
  }
  return {};
}

// A header may stand on several lines (the page's answers vary by encoding as
// well as by origin), so one of them must carry the value.
bool has_header(const Response& r, std::string_view name, std::string_view value) {
  for (const auto& [n, v] : r.headers) {
    if (n == name && v == value) return true;
  }
  return false;
}

bool is_string(const json& object, const char* key) { return object.contains(key) && object[key].is_string(); }

// What the page relies on in a room record.
void check_room(const json& room) {
  FUZZ_CHECK(room.is_object() && is_string(room, "id") && is_string(room, "title") && is_string(room, "me"));
  FUZZ_CHECK(room.contains("revision") && room["revision"].is_number_integer());
  FUZZ_CHECK(room.contains("members") && room["members"].is_array());
  const json& members = room["members"];
  FUZZ_CHECK(!members.empty() && members.size() <= kMaxMembers);
  bool me_found = false;
  for (const json& m : members) {
    FUZZ_CHECK(is_string(m, "id") && is_member_id(m["id"].get<std::string>()));
    FUZZ_CHECK(is_string(m, "name") && is_string(m, "text") && is_string(m, "updated"));
    FUZZ_CHECK(is_string(m, "status"));
    const std::string status = m["status"];
    FUZZ_CHECK(status == "here" || status == "busy" || status == "away" || status == "rest");
    FUZZ_CHECK(m.contains("photo") && (m["photo"].is_null() || m["photo"].is_string()));
    FUZZ_CHECK(!m.contains("token_hash"));
    me_found |= m["id"] == room["me"];
  }
  FUZZ_CHECK(me_found);
}

void check_response(const Request& request, const Response& r, const Options& options, Secrets& secrets) {
  FUZZ_CHECK(has_header(r, "Vary", "Origin"));
  const std::string allowed = header(r, "Access-Control-Allow-Origin");
  if (!allowed.empty()) {
    FUZZ_CHECK(allowed == request.origin);
    FUZZ_CHECK(std::find(options.origins.begin(), options.origins.end(), allowed) != options.origins.end());
  }
  if (r.status == 204) {
    FUZZ_CHECK(r.body.empty());
    return;
  }
  if (r.status < 200 || r.status > 299) {
    // Failures are {"error": code} with the code's own status, never an
    // internal failure: nothing here can make storage fail.
    const json body = json::parse(r.body, nullptr, false);
    FUZZ_CHECK(body.is_object() && body.size() == 1 && is_string(body, "error"));
    const std::string code = body["error"];
    FUZZ_CHECK(code != "server_error");
    FUZZ_CHECK(status_for_error(code) == r.status);
    return;
  }
  if (!request.path.starts_with("/api/")) return;  // the page's files
  const json body = json::parse(r.body, nullptr, false);
  FUZZ_CHECK(!body.is_discarded());
  if (request.path == "/api/rooms" || request.path == "/api/join") {
    FUZZ_CHECK(r.status == 201 && is_string(body, "token"));
    check_room(body["room"]);
    secrets.latest_token = body["token"];
    secrets.tokens.push_back(secrets.latest_token);
  } else if (request.path == "/api/invite") {
    FUZZ_CHECK(r.status == 201 && is_string(body, "invite"));
    secrets.latest_invite = body["invite"];
    FUZZ_CHECK(is_invite_code(secrets.latest_invite));
  } else {
    FUZZ_CHECK(request.path == "/api/room" || request.path == "/api/profile");
    check_room(body);
  }
}

Request make_request(std::string method, std::string target, std::string authorization, std::string origin,
                     std::string body) {
  Request r;
  r.method = std::move(method);
  const std::size_t q = target.find('?');
  r.path = target.substr(0, q);
  if (q != std::string::npos) r.query = target.substr(q + 1);
  r.authorization = std::move(authorization);
  r.origin = std::move(origin);
  // Only JSON bodies are taken; the page always labels its bodies so.
  if (!body.empty()) r.content_type = "application/json";
  r.body = std::move(body);
  r.client_address = "127.0.0.1";
  return r;
}

}  // namespace

// Each input opens two database connections, whose large allocations would
// otherwise be filled and held in quarantine on every run: a small
// quarantine keeps use-after-free detection and multiplies the speed.
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=16:max_malloc_fill_size=0"; }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Scratch scratch;
  Options options;
  options.rate_per_minute = 0;
  options.enroll_per_hour = 0;
  options.service_enroll_per_hour = 0;
  options.max_rooms = 3;
  options.durability = Durability::process_crash;
  FuzzClock clock;
  const std::string path = scratch.fresh_db();
  auto storage = Storage::open(path, options.durability);
  FUZZ_CHECK(storage.has_value());
  Api api(options, std::move(*storage), clock);
  FUZZ_CHECK(api.load().has_value());

  Secrets secrets;
  auto send = [&](Request request) {
    Response response = api.handle(request);
    check_response(request, response, options, secrets);
    return response;
  };
  FUZZ_CHECK(send(make_request("POST", "/api/rooms", "", "", R"({"name":"Аня","title":"Дом"})")).status == 201);
  secrets.creator_token = secrets.latest_token;
  FUZZ_CHECK(send(make_request("POST", "/api/invite", "Bearer " + secrets.creator_token, "", "")).status == 201);
  secrets.first_invite = secrets.latest_invite;

  const auto parts = fuzz::fields(fuzz::as_text(data, size), 6 * 8);
  for (std::size_t i = 0; i + 6 <= parts.size(); i += 6) {
    if (parts[i].empty() && parts[i + 1].empty()) break;
    std::string authorization = expand(parts[i + 2], secrets);
    send(make_request(std::string(parts[i]), expand(parts[i + 1], secrets), authorization,
                      std::string(parts[i + 3]), expand(parts[i + 4], secrets)));
    int hours = 0;
    for (char c : parts[i + 5].substr(0, 3)) hours = c >= '0' && c <= '9' ? hours * 10 + (c - '0') : hours;
    clock.now_ += std::chrono::hours(hours);
  }

  // What memory serves is what the database holds: a second Api loaded from
  // the file answers every member exactly as the first does.
  auto reopened = Storage::open(path, options.durability);
  FUZZ_CHECK(reopened.has_value());
  Api again(options, std::move(*reopened), clock);
  FUZZ_CHECK(again.load().has_value());
  for (const std::string& token : secrets.tokens) {
    const Request poll = make_request("GET", "/api/room", "Bearer " + token, "", "");
    const Response live = api.handle(poll);
    const Response loaded = again.handle(poll);
    FUZZ_CHECK(live.status == loaded.status);
    FUZZ_CHECK(live.body == loaded.body);
  }
  return 0;
}
