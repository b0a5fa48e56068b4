// Owning handles for libssh objects, so that every exit path frees what it
// made. Used by the SSH session and the host-key check; a handle follows the
// thread rule of the session it belongs to.
#pragma once

#include <libssh/libssh.h>

#include <memory>

namespace pyx {

struct SshSessionFree {
  void operator()(ssh_session session) const { ssh_free(session); }
};
// Frees the channel without a goodbye; SshSession::close() says goodbye
// first when there is time for it.
struct SshChannelFree {
  void operator()(ssh_channel channel) const { ssh_channel_free(channel); }
};
struct SshKeyFree {
  void operator()(ssh_key key) const { ssh_key_free(key); }
};
struct SshTextFree {
  void operator()(char* text) const { ssh_string_free_char(text); }
};
struct SshHashFree {
  void operator()(unsigned char* hash) const { ssh_clean_pubkey_hash(&hash); }
};

using SshSessionHandle = std::unique_ptr<ssh_session_struct, SshSessionFree>;
using SshChannelHandle = std::unique_ptr<ssh_channel_struct, SshChannelFree>;
using SshKeyHandle = std::unique_ptr<ssh_key_struct, SshKeyFree>;
using SshTextHandle = std::unique_ptr<char, SshTextFree>;
using SshHashHandle = std::unique_ptr<unsigned char, SshHashFree>;

}  // namespace pyx
