// The pre-race check of the backup feed, through the transport the bridge
// itself would use: the server reached, the login and the folder listing,
// then the newest update archive fetched, unpacked and decoded. In the local
// mode the folder is listed and read the same way. Used by `pyx-bridge
// check`. Coroutine on the loop thread. An SFTP server seen for the first
// time has its host key recorded in the state folder, as the bridge would.
#pragma once

#include <filesystem>

#include <boost/asio/awaitable.hpp>

#include "app/check/check_run.h"
#include "app/config/bridge_config.h"

namespace pyx {

asio::awaitable<CheckResult> checkFeed(BridgeConfig config, std::filesystem::path stateDir);

}  // namespace pyx
