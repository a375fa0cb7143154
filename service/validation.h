#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace tamber::service {

// Each check answers with the error code the page knows for that field.
Status check_name(std::string_view name);
Status check_title(std::string_view title);
Status check_text(std::string_view text);
Status check_status(std::string_view status);
// A photo is null (nullopt) or base64 of a JPEG whose headers parse and
// whose sides are at most kMaxPhotoSide pixels.
Status check_photo(const std::optional<std::string>& photo);

// Whether a stored photo is shown: check_photo, made cheap for the photos
// the page makes, whose headers lie in the first few kilobytes.
bool photo_shown(const std::string& photo);

inline constexpr std::size_t kMaxNameChars = 28;
inline constexpr std::size_t kMaxTitleChars = 36;
inline constexpr std::size_t kMaxTextChars = 240;
inline constexpr std::size_t kMaxPhotoChars = 131072;
// The page makes 256 by 256; twice that leaves room for a sharper picture
// and still bounds what each member must decode.
inline constexpr int kMaxPhotoSide = 512;

}  // namespace tamber::service
