// Listing a folder over the SFTP request layer in a fixed number of round
// trips, however long the folder: the folder's attributes are asked for
// with the open, and the reads of the listing go out several at a time.
// Used by the SFTP transport on its workers, one call at a time per client.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "sftp/sftp_client.h"

namespace pyx {

struct FolderListing {
  // Listing replies the folder took: sending that many (and one more) at
  // once next time lists it in two round trips.
  std::size_t replies = 0;
  // The folder's modification time as the server reported it just before
  // the listing, when it did.
  std::optional<std::uint32_t> modified;
};

// Calls `visit` with the name of every entry of the folder `path`, in the
// server's order, sending `readsAtOnce` listing reads together (twice as
// many each further round). Exceptions from `visit` end the listing and
// propagate. Throws SshError: with the session still usable when the
// server refused (no such folder), lost when the stream broke. The folder
// handle is closed without waiting for the answer.
FolderListing listFolder(SftpClient& client, const std::string& path, std::size_t readsAtOnce,
                         JobProgress& progress, const std::function<void(std::string_view name)>& visit);

}  // namespace pyx
