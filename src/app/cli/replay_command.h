// `pyx-bridge replay`: runs the bridge's engine and polling source over a
// local folder of update archives and prints every message it would publish,
// one console line each, until interrupted. Called from main on the main
// thread; it runs its own event loop on the calling thread.
#pragma once

#include <iosfwd>
#include <span>
#include <string_view>

namespace pyx {

// args are the words after "replay": "DIR" with optional "--session NAME",
// "--root TOPIC", "--interval S" and "--live" anywhere. Without --live every
// archive already in DIR is replayed in version order before new ones are
// followed; with it only archives added later are. Runs until SIGINT or
// SIGTERM. Returns the exit status: 0 after such a signal, 1 when DIR is not
// a folder (or the run itself failed), 2 on a usage error.
int runReplayCommand(std::span<const std::string_view> args, std::ostream& out, std::ostream& err);

}  // namespace pyx
