#pragma once

#include <webkit2/webkit2.h>

namespace tamber {
struct AssetTable;
}

namespace tamber::gtk {

// Answers every request to the private scheme from the embedded page files.
// The table must outlive the context.
void register_private_scheme(WebKitWebContext* context, const AssetTable& assets);

}  // namespace tamber::gtk
