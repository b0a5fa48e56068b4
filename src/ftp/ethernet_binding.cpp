// Wired-interface selection over sysfs and SO_BINDTODEVICE.
#include "ftp/ethernet_binding.h"

#include <net/if.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <system_error>
#include <tuple>
#include <vector>

namespace pyx {
namespace {

namespace fs = std::filesystem;

// The value of a link's "type" attribute that marks an Ethernet link; isWiredEthernet compares
// against it.
constexpr int kArphrdEther = 1;

// The first line of a small sysfs attribute, or none when it cannot be read.
// Attributes are a few bytes; the cap keeps a strange file from mattering.
std::optional<std::string> readAttribute(const fs::path& file) {
  std::ifstream in(file);
  if (!in) return std::nullopt;
  // At most 64 bytes are read, and gcount() trims the buffer to what arrived, so a longer file is
  // cut short rather than read whole.
  std::string text(64, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  // Sysfs values end with a newline; only the text before the first CR or LF is kept.
  const std::size_t end = text.find_first_of("\r\n");
  if (end != std::string::npos) text.resize(end);
  return text;
}

std::optional<long> readNumber(const fs::path& file, int base) {
  const auto text = readAttribute(file);
  if (!text) return std::nullopt;
  std::string_view digits = *text;
  // from_chars takes no "0x" prefix, so it is dropped first: "0x1003" in base 16 reads as 4099,
  // which has the IFF_UP bit set.
  if (base == 16 && (digits.starts_with("0x") || digits.starts_with("0X"))) digits.remove_prefix(2);
  long value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
  // The whole text must be digits. Empty text, a stray suffix or an overflow gives none.
  if (ec != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

bool entryExists(const fs::path& path) {
  std::error_code ec;
  // symlink_status counts a dangling link as present. An error yields a status that exists()
  // reports as absent.
  return fs::exists(fs::symlink_status(path, ec));
}

bool isUp(const fs::path& dir) {
  const auto state = readAttribute(dir / "operstate");
  // A missing operstate compares unequal to both texts, so the interface counts as down.
  if (state == "up") return true;
  if (state != "unknown") return false;
  const auto flags = readNumber(dir / "flags", 16);
  return flags && (*flags & IFF_UP) != 0;
}

bool isWiredEthernet(const fs::path& dir) {
  // A missing or unparsable type compares unequal to 1 and rules the interface out.
  if (readNumber(dir / "type", 10) != kArphrdEther) return false;
  if (entryExists(dir / "wireless") || entryExists(dir / "phy80211")) return false;
  return isUp(dir);
}

}  // namespace

std::optional<std::string> findWiredEthernetInterface(const fs::path& sysfsNetRoot) {
  struct Candidate {
    bool virtualLink;
    std::string name;
    bool operator<(const Candidate& other) const {
      // false sorts before true, so a device-backed link wins: {false, "eth1"} comes before {true,
      // "br0"}, and names break ties.
      return std::tie(virtualLink, name) < std::tie(other.virtualLink, other.name);
    }
  };
  std::vector<Candidate> found;
  std::error_code ec;
  // An unreadable root or a failed step ends the scan with what was found so far.
  for (fs::directory_iterator it(sysfsNetRoot, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path dir = it->path();
    const std::string name = dir.filename().string();
    // A name the kernel could not have made cannot be bound to either.
    if (name.empty() || name.size() >= IFNAMSIZ) continue;
    if (!isWiredEthernet(dir)) continue;
    found.push_back(Candidate{!entryExists(dir / "device"), name});
  }
  if (found.empty()) return std::nullopt;
  return std::min_element(found.begin(), found.end())->name;
}

void bindToInterface(asio::ip::tcp::socket& socket, const std::string& interfaceName) {
  if (interfaceName.empty() || interfaceName.size() >= IFNAMSIZ) {
    throw EthernetBindingError("invalid interface name \"" + interfaceName + "\"");
  }
  // The name passes without its terminator; the length check above keeps it within what the kernel
  // takes.
  if (setsockopt(socket.native_handle(), SOL_SOCKET, SO_BINDTODEVICE, interfaceName.c_str(),
                 static_cast<socklen_t>(interfaceName.size())) != 0) {
    // errno is read at once, before anything else can change it.
    const std::error_code error(errno, std::system_category());
    throw EthernetBindingError("binding to interface " + interfaceName + " failed: " + error.message());
  }
}

void bindToWiredEthernet(asio::ip::tcp::socket& socket, const fs::path& sysfsNetRoot) {
  const auto name = findWiredEthernetInterface(sysfsNetRoot);
  if (!name) throw EthernetBindingError("no wired Ethernet interface is up");
  bindToInterface(socket, *name);
}

}  // namespace pyx
