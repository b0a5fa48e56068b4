// Owning handles for libssh objects, so that every exit path frees what it
// made. Used by the SSH session, the host-key check and the SFTP reads; a
// handle follows the thread rule of the session it belongs to.
#pragma once

#include <libssh/libssh.h>
#include <libssh/sftp.h>

#include <memory>

namespace pyx {

struct SshSessionFree {
  void operator()(ssh_session session) const { ssh_free(session); }
};
struct SftpSessionFree {
  void operator()(sftp_session sftp) const { sftp_free(sftp); }
};
// Closing sends a request and waits for its answer on the session.
struct SftpFileClose {
  void operator()(sftp_file file) const { sftp_close(file); }
};
struct SftpDirClose {
  void operator()(sftp_dir dir) const { sftp_closedir(dir); }
};
struct SftpAttributesFree {
  void operator()(sftp_attributes attributes) const { sftp_attributes_free(attributes); }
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
using SftpSessionHandle = std::unique_ptr<sftp_session_struct, SftpSessionFree>;
using SftpFileHandle = std::unique_ptr<sftp_file_struct, SftpFileClose>;
using SftpDirHandle = std::unique_ptr<sftp_dir_struct, SftpDirClose>;
using SftpAttributesHandle = std::unique_ptr<sftp_attributes_struct, SftpAttributesFree>;
using SshKeyHandle = std::unique_ptr<ssh_key_struct, SshKeyFree>;
using SshTextHandle = std::unique_ptr<char, SshTextFree>;
using SshHashHandle = std::unique_ptr<unsigned char, SshHashFree>;

}  // namespace pyx
