#pragma once

#include <span>

#include "service/schema_upgrade.h"

namespace tamber::service {

// The schema's history, oldest first, for both engines. A step, once
// released, never changes: a change to the tables is a new step at the end.
// While nodes of two builds share a database, a step only adds (a column
// with a default, a table, an index); what the older build still reads is
// removed a release later, once no node of that build runs.
std::span<const Migration> migrations();

}  // namespace tamber::service
