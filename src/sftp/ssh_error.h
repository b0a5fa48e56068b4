// The one error type of the SSH and SFTP layers: a failure reported by
// libssh, by the SFTP server or by the stream between them. Thrown on the
// SSH workers, caught by the SFTP transport on the loop. A plain value: any
// thread.
#pragma once

#include <stdexcept>
#include <string>

namespace pyx {

// sessionLost() tells whether the session is still good for further
// requests: a missing file leaves it usable, a dropped connection or a
// protocol error does not.
class SshError : public std::runtime_error {
 public:
  SshError(const std::string& message, bool sessionLost)
      : std::runtime_error(message), sessionLost_(sessionLost) {}
  bool sessionLost() const { return sessionLost_; }

 private:
  bool sessionLost_;
};

}  // namespace pyx
