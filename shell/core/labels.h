#pragma once

#include <string>
#include <string_view>

#include "result.h"

namespace tamber {

inline constexpr std::string_view main_label = "main";
inline constexpr std::string_view peer_label_prefix = "peer-";

// `peer-` followed by the member id exactly as given: no escaping, no case change.
std::string peer_label(std::string_view member_id);

// A window label is one or more letters or digits of any script, "-", "/",
// ":" or "_", in UTF-8. Anything else is refused before a window is made.
Status check_label(std::string_view label);

}  // namespace tamber
