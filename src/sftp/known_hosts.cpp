// Host-key checks over libssh's known-hosts API.
#include "sftp/known_hosts.h"

#include <cstddef>
#include <system_error>

#include "sftp/libssh_handles.h"

namespace pyx {
namespace {

// Unpadded base64 of a SHA-256 digest: 32 bytes make 43 characters.
constexpr std::size_t kSha256Base64Length = 43;
constexpr std::string_view kSha256Prefix = "SHA256:";

bool isBase64Char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

std::string_view trimBlanks(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

std::string keyTypeName(ssh_key key) {
  const char* name = ssh_key_type_to_char(ssh_key_type(key));
  return name != nullptr ? name : "unknown";
}

}  // namespace

std::optional<std::string> normalizeSha256Fingerprint(std::string_view text) {
  text = trimBlanks(text);
  if (text.starts_with(kSha256Prefix)) text.remove_prefix(kSha256Prefix.size());
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  if (text.size() != kSha256Base64Length) return std::nullopt;
  for (const char c : text) {
    if (!isBase64Char(c)) return std::nullopt;
  }
  return std::string(kSha256Prefix) + std::string(text);
}

std::string sha256Fingerprint(ssh_key key) {
  unsigned char* rawHash = nullptr;
  std::size_t length = 0;
  if (ssh_get_publickey_hash(key, SSH_PUBLICKEY_HASH_SHA256, &rawHash, &length) != SSH_OK) {
    throw HostKeyError("cannot hash the server's host key");
  }
  const SshHashHandle hash(rawHash);
  const SshTextHandle text(ssh_get_fingerprint_hash(SSH_PUBLICKEY_HASH_SHA256, hash.get(), length));
  if (!text) throw HostKeyError("cannot format the server's host key fingerprint");
  return text.get();
}

void verifyServerHostKey(ssh_session session, const HostKeyPolicy& policy, const std::string& server) {
  ssh_key rawKey = nullptr;
  if (ssh_get_server_publickey(session, &rawKey) != SSH_OK) {
    throw HostKeyError(server + " offered no host key: " + ssh_get_error(session));
  }
  const SshKeyHandle key(rawKey);
  const std::string offered = keyTypeName(key.get()) + " key " + sha256Fingerprint(key.get());

  if (policy.pinnedFingerprint) {
    if (sha256Fingerprint(key.get()) != *policy.pinnedFingerprint) {
      throw HostKeyError("host key of " + server + " refused: the server offered " + offered +
                         ", not the pinned " + *policy.pinnedFingerprint);
    }
    return;
  }

  const std::string file = policy.knownHostsFile.string();
  switch (ssh_session_is_known_server(session)) {
    case SSH_KNOWN_HOSTS_OK:
      return;
    case SSH_KNOWN_HOSTS_CHANGED:
    case SSH_KNOWN_HOSTS_OTHER:
      // Either the server was reinstalled or someone is in the middle. Only
      // a person can tell which, so nothing is sent to it until the old
      // entry is removed.
      throw HostKeyError("host key of " + server + " has changed: the server offered " + offered +
                         ", which does not match the key recorded in " + file +
                         "; refusing to connect (remove the old entry if the change is expected)");
    case SSH_KNOWN_HOSTS_UNKNOWN:
    case SSH_KNOWN_HOSTS_NOT_FOUND: {
      std::error_code ignored;  // a folder that cannot be made fails the write below
      if (policy.knownHostsFile.has_parent_path()) {
        std::filesystem::create_directories(policy.knownHostsFile.parent_path(), ignored);
      }
      // An unrecorded key would be trusted afresh at every contact, which is
      // no check at all: refuse rather than go on unrecorded.
      if (ssh_session_update_known_hosts(session) != SSH_OK) {
        throw HostKeyError("cannot record the host key of " + server + " (" + offered + ") in " + file +
                           ": " + ssh_get_error(session));
      }
      return;
    }
    case SSH_KNOWN_HOSTS_ERROR:
      break;
  }
  throw HostKeyError("cannot check the host key of " + server + " (" + offered + ") against " + file + ": " +
                     ssh_get_error(session));
}

}  // namespace pyx
