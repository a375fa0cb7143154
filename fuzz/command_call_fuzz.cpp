// A page call end to end, as the Linux backend receives it: the bridge
// message text, the permission check, argument resolution from whatever
// JSON the page sent, and the six commands against the in-memory shell.
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "app.h"
#include "bridge_message.h"
#include "fake_clipboard_writer.h"
#include "fake_window_shell.h"
#include "fuzz_check.h"
#include "invite.h"
#include "labels.h"
#include "open_peer.h"

namespace {

using namespace tamber;
using testing::FakeWindowShell;

constexpr std::string_view token = "0123456789abcdef0123456789abcdef0123456789abcdef";

struct WindowState {
  bool always_on_top, minimized, close_queued;
  bool operator==(const WindowState&) const = default;
};

std::map<std::string, WindowState> snapshot(FakeWindowShell& shell) {
  std::map<std::string, WindowState> out;
  for (const std::string& label : shell.window_labels()) {
    auto w = shell.window(label);
    out[label] = {w->always_on_top, w->minimized, w->close_queued};
  }
  return out;
}

bool known_error(const std::string& command, const std::string& error) {
  for (std::string_view text : {"invalid_invite", "clipboard_unavailable", "invalid_peer", "too_many_widgets"}) {
    if (error == text) return true;
  }
  return error == "Command " + command + " not allowed by ACL" || error == "Command " + command + " not found" ||
         error.starts_with("invalid args `");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::uint8_t pick = data[0];
  const std::string_view text = fuzz::as_text(data + 1, size - 1);

  Result<gtk::BridgeMessage> message = gtk::parse_bridge_message(text, token);
  if (!message) {
    FUZZ_CHECK(message.error() == "malformed bridge message");
    return 0;
  }

  // The caller and its page, as the backend would know them.
  static constexpr std::string_view labels[] = {"main", "peer-a", "peer-", "Main", "mainx", "peer"};
  static constexpr std::string_view pages[] = {"tamber://localhost/index.html", "https://evil.example/",
                                               "http://tamber.localhost/", "tamber://localhost.evil/"};
  const std::string caller(labels[pick % 6]);
  const std::string page = message->from_top_frame ? std::string(pages[(pick / 6) % 4]) : std::string();
  const bool granted = (caller == "main" || caller.starts_with("peer-")) && !page.empty() &&
                       (page.starts_with("tamber://localhost/") || page.starts_with("http://tamber.localhost/"));

  FakeWindowShell shell;
  shell.inline_spawn = true;
  for (std::string_view label : labels) shell.add_window(std::string(label));
  testing::FakeClipboardWriter clipboard;
  AppContext context;
  const Settings settings{"http://127.0.0.1:8080"};
  App app{context, settings, shell, clipboard};

  const auto before = snapshot(shell);
  const std::string command = message->command;
  const nlohmann::json args = message->args;
  int answers = 0;
  std::optional<Status> answer;
  handle_page_call(app, CommandCall{command, args, caller, caller, page, [&](Status s) {
                                      ++answers;
                                      answer = std::move(s);
                                    }});
  shell.drain();
  FUZZ_CHECK(answers == 1);

  if (!*answer) FUZZ_CHECK(known_error(command, answer->error()));
  if (!granted) FUZZ_CHECK(!*answer && answer->error() == "Command " + command + " not allowed by ACL");

  // The clipboard holds only an invite link the page asked for.
  FUZZ_CHECK(clipboard.writes.size() <= 1);
  if (!clipboard.writes.empty()) {
    FUZZ_CHECK(granted && command == "copy_text" && *answer);
    FUZZ_CHECK(args.is_object() && args.contains("text") && args["text"] == clipboard.writes[0].text);
    FUZZ_CHECK(is_invite_link(settings.api_base, clipboard.writes[0].text));
  }

  // Only the calling window changes; a new window is only a friend widget
  // opened by the main window.
  const auto after = snapshot(shell);
  for (const auto& [label, state] : after) {
    auto was = before.find(label);
    if (was == before.end()) {
      FUZZ_CHECK(command == "open_peer" && caller == "main" && granted && *answer);
      FUZZ_CHECK(label.starts_with("peer-") && is_member_id(std::string_view(label).substr(5)));
      continue;
    }
    if (!(was->second == state)) FUZZ_CHECK(label == caller && granted);
  }
  // Only the caller's own close takes a window away.
  for (const auto& [label, state] : before) {
    if (!after.contains(label)) FUZZ_CHECK(label == caller && command == "close_window" && granted);
  }
  return 0;
}
