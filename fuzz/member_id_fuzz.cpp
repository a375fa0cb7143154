// Member ids from the page: the form check, and open_peer as a whole against
// the in-memory window shell.
#include <cstdint>
#include <optional>
#include <string>

#include "fake_window_shell.h"
#include "fuzz_check.h"
#include "labels.h"
#include "open_peer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tamber;
  if (size < 1) return 0;
  const std::string_view id = fuzz::as_text(data + 1, size - 1);

  // The form written out: x for a hex digit of either case, "-" for itself.
  static constexpr std::string_view form = "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx";
  bool want = id.size() == form.size();
  for (std::size_t i = 0; want && i < id.size(); ++i) {
    const char c = id[i];
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    want = form[i] == 'x' ? hex : c == '-';
  }
  const bool accepted = is_member_id(id);
  FUZZ_CHECK(accepted == want);
  if (accepted) FUZZ_CHECK(check_label(peer_label(id)).has_value());

  // The first byte picks the caller and how many widgets are open already.
  testing::FakeWindowShell shell;
  shell.inline_spawn = true;
  shell.add_window("main");
  const int widgets = data[0] % 8;
  for (int i = 0; i < widgets; ++i) shell.add_window("peer-00000000-0000-0000-0000-00000000000" + std::to_string(i));
  const std::string caller = data[0] & 0x80 ? "peer-x" : "main";
  const std::size_t before = shell.window_labels().size();
  const bool already_open = shell.has_window(peer_label(id));

  const Settings settings{"http://127.0.0.1:8080"};
  // The answer comes from the UI thread once the widget shows its page or could not.
  std::optional<Status> answered;
  open_peer(shell, caller, settings, id, [&answered](Status s) { answered = std::move(s); });
  shell.drain();
  FUZZ_CHECK(answered.has_value());
  const Status result = *answered;
  const std::size_t after = shell.window_labels().size();
  if (!accepted || caller != "main") {
    FUZZ_CHECK(!result && result.error() == "invalid_peer");
    FUZZ_CHECK(after == before);
    return 0;
  }
  if (before >= window_limit && !already_open) {
    FUZZ_CHECK(!result && result.error() == "too_many_widgets");
    FUZZ_CHECK(after == before);
    return 0;
  }
  FUZZ_CHECK(result.has_value());
  FUZZ_CHECK(shell.has_window(peer_label(id)));
  FUZZ_CHECK(after == before + (already_open ? 0 : 1));
  FUZZ_CHECK(after <= window_limit);
  return 0;
}
