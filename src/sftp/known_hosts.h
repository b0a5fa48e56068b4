// Judging an SSH server's host key before the password is sent: trust on
// first use with a known_hosts file in the bridge's state directory, or an
// operator-pinned fingerprint. Used by the SSH session right after the key
// exchange, on the session's worker thread (the check reads and may append
// to the file). The fingerprint helpers are pure and thread-safe.
#pragma once

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <libssh/libssh.h>

namespace pyx {

struct HostKeyPolicy {
  // Where keys seen on first contact are recorded, in OpenSSH's format, and
  // where later contacts are checked. Created with its folders on first use.
  std::filesystem::path knownHostsFile;
  // "SHA256:<base64>" as `ssh-keygen -lf` prints it. When set, exactly this
  // key is accepted, whatever the file holds, and the file is left alone.
  std::optional<std::string> pinnedFingerprint;
};

// A host key the policy refuses, or a key that could not be checked. The
// message names the server and the fingerprint it offered.
class HostKeyError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The operator's pin in the one form the check compares: "SHA256:" and the
// unpadded base64 of a 32-byte digest. Accepts the text with or without the
// "SHA256:" prefix, with base64 padding and surrounding blanks; none when it
// is anything else.
std::optional<std::string> normalizeSha256Fingerprint(std::string_view text);

// "SHA256:<base64>" of the key, as `ssh-keygen -lf` prints it. Throws
// HostKeyError when libssh cannot hash it.
std::string sha256Fingerprint(ssh_key key);

// Checks the key `session` got in its key exchange against `policy`:
// - pinned: accepted only when its fingerprint is the pinned one;
// - otherwise a key recorded for this host and port is accepted, a key seen
//   for the first time is recorded and accepted, and a key that differs
//   from the recorded one is refused.
// `server` ("host:port") is only for messages. Throws HostKeyError.
void verifyServerHostKey(ssh_session session, const HostKeyPolicy& policy, const std::string& server);

}  // namespace pyx
