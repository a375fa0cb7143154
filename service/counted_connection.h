#pragma once

#include <memory>

#include "service/metrics.h"
#include "service/sql_connection.h"

namespace tamber::service {

// A connection that reports every call's outcome to the metrics and
// otherwise passes it straight through.
std::unique_ptr<SqlConnection> counted_connection(std::unique_ptr<SqlConnection> inner, Metrics& metrics);

}  // namespace tamber::service
