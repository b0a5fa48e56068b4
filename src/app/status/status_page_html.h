// The status page: one self-contained HTML document (inline style and
// script, nothing fetched from elsewhere) that the status server serves at
// "/". It renders the snapshots of GET /events as text, shows "Start Bridge"
// while the bridge is stopped and posts it to /start, holds a screen wake
// lock while the bridge runs, and starts the bridge when it becomes visible
// with auto start on. Constant data; any thread.
#pragma once

#include <string_view>

namespace pyx {

std::string_view statusPageHtml();

}  // namespace pyx
