#include "service/page_files.h"

namespace tamber::service {

// Built when the embedded page table is not part of this build: the API
// still works, and the page paths answer like any unknown path.
std::optional<Response> serve_page_file(const Request&) { return std::nullopt; }

}  // namespace tamber::service
