// The status server's GET /metrics body: the bridge's counters and gauges in
// the Prometheus text exposition format (version 0.0.4), each with its HELP
// and TYPE lines. Used by the status server; pure, any thread.
#pragma once

#include <string>
#include <string_view>

#include "app/app_view.h"

namespace pyx {

// The Content-Type the format is served with.
inline constexpr std::string_view kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

std::string metricsText(const AppState& state);

}  // namespace pyx
