// The invite-link check: the one thing the page may put on the clipboard.
#include <cstdint>
#include <string>

#include "config.h"
#include "fuzz_check.h"
#include "invite.h"

namespace {

bool is_code_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// Accepted exactly when the text is base + "/#join=" + 32 code characters.
void check(std::string_view base, std::string_view text) {
  const bool accepted = tamber::is_invite_link(base, text);
  const std::string prefix = std::string(base) + "/#join=";
  bool want = text.size() == prefix.size() + 32 && text.substr(0, prefix.size()) == prefix;
  if (want) {
    for (char c : text.substr(prefix.size())) want = want && is_code_char(c);
  }
  FUZZ_CHECK(accepted == want);
  if (accepted) {
    const std::string code(text.substr(text.size() - 32));
    FUZZ_CHECK(std::string(text) == prefix + code);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto parts = tamber::fuzz::fields(tamber::fuzz::as_text(data, size), 2);
  // Any base against any text, and the bases the program really runs with.
  check(parts[0], parts[1]);
  for (std::string_view base : {tamber::config::default_api_base, std::string_view("http://127.0.0.1:8080")}) {
    check(base, parts[1]);
    check(base, std::string(base) + "/#join=" + std::string(parts[0]));
  }
  return 0;
}
