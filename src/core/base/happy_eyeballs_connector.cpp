// ConnectError's cases and texts.
#include "core/base/happy_eyeballs_connector.h"

namespace pyx {

// Joins the texts after a colon and then with semicolons, e.g. {"timeout", "refused"} gives "all
// connection attempts failed: timeout; refused"; an empty list leaves the bare sentence.
ConnectError ConnectError::allFailed(std::vector<std::string> failures) {
  std::string text = "all connection attempts failed";
  const char* separator = ": ";
  for (const std::string& failure : failures) {
    text += separator;
    text += failure;
    separator = "; ";
  }
  // The text is built before `failures` is moved into the error.
  return ConnectError(Kind::allFailed, std::move(failures), text);
}

ConnectError ConnectError::noCandidates() { return ConnectError(Kind::noCandidates, {}, "no connection candidates"); }

ConnectError ConnectError::timeout() { return ConnectError(Kind::timeout, {}, "timeout"); }

}  // namespace pyx
