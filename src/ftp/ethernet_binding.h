// Keeping the feed's connections on the wired Ethernet interface: at the
// track the LAN feed server must be reached over the cable, never over Wi-Fi
// or the cellular link that the phone may also have. The FTP transport binds
// every control and data socket with this before connecting. Plain functions
// over sysfs and one socket; any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include <boost/asio/ip/tcp.hpp>

namespace pyx {

namespace asio = boost::asio;

// Where the kernel lists network interfaces.
inline const std::filesystem::path kSysClassNet = "/sys/class/net";

// No interface qualified, or binding to it failed. what() says which.
class EthernetBindingError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The wired Ethernet interface to use, read from `sysfsNetRoot` (one folder
// per interface, as in /sys/class/net): an Ethernet-type link (type 1)
// without wireless extensions (no "wireless" folder, no "phy80211" link)
// whose operational state is "up" (or, for drivers that cannot tell,
// "unknown" with the IFF_UP flag set). Interfaces backed by a device come
// before virtual ones (bridges, veth), then by name. None when nothing
// qualifies.
std::optional<std::string> findWiredEthernetInterface(const std::filesystem::path& sysfsNetRoot = kSysClassNet);

// SO_BINDTODEVICE: the socket sends and receives only through `interfaceName`.
// The socket must be open. Throws EthernetBindingError (e.g. without the
// privilege the kernel asks for).
void bindToInterface(asio::ip::tcp::socket& socket, const std::string& interfaceName);

// findWiredEthernetInterface, then bindToInterface. Throws
// EthernetBindingError when no wired interface is up.
void bindToWiredEthernet(asio::ip::tcp::socket& socket, const std::filesystem::path& sysfsNetRoot = kSysClassNet);

}  // namespace pyx
