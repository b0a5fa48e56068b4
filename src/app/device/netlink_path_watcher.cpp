// The rtnetlink path watch: one socket subscribed to link and route changes
// wakes the loop; a second one dumps the link and route tables afresh, and
// the path computed from them is delivered when it differs from the last.
#include "app/device/netlink_path_watcher.h"

#include <linux/if_arp.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <expected>
#include <optional>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/small_file.h"
#include "core/base/sleep.h"

namespace pyx {
namespace {

// kSysfsLimit caps how much of a uevent file is read. kReceiveBuffer is the size of every receive;
// a dump datagram longer than this is rejected, not split.
constexpr std::size_t kSysfsLimit = 16 * 1024;
constexpr std::size_t kReceiveBuffer = 64 * 1024;
// A dump that fails (the tables changed under it, say) is tried again after
// this pause rather than in a tight loop.
constexpr auto kRetryPause = std::chrono::seconds(1);

#ifndef ARPHRD_RAWIP
// Defined only when the system headers lack the constant, so the hardware-type test in
// classifyInterface still compiles.
#define ARPHRD_RAWIP 519
#endif

// The name becomes a path component under sysClassNet, so ".", "..", slashes, NULs and over-long
// names are refused. A refused name skips sysfs entirely and is classified by its hardware type
// and name alone.
bool safeInterfaceName(std::string_view name) {
  return !name.empty() && name.size() < IFNAMSIZ && name != "." && name != ".." &&
         name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

// DEVTYPE from the interface's uevent file, or empty.
std::string deviceType(const std::filesystem::path& folder) {
  const auto file = readSmallFile(folder / "uevent", kSysfsLimit);
  if (!file) return {};
  std::string_view rest = file->content;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    // The last line may have no newline; npos then empties `rest` and ends the loop. For
    // "A=1\nDEVTYPE=wlan" the second line yields "wlan"; the first DEVTYPE line wins.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (line.starts_with("DEVTYPE=")) return std::string(line.substr(8));
  }
  return {};
}

}  // namespace

InterfaceKind classifyInterface(const std::filesystem::path& sysClassNet, std::string_view name,
                                unsigned arphrdType) {
  std::string devtype;
  bool wireless = false;
  if (safeInterfaceName(name)) {
    const std::filesystem::path folder = sysClassNet / name;
    // The link itself is the evidence; where it points does not matter.
    const auto present = [&folder](const char* entry) {
      std::error_code ec;
      return std::filesystem::exists(std::filesystem::symlink_status(folder / entry, ec));
    };
    // symlink_status reports the entry without following it, so a link to a missing target still
    // counts.
    wireless = present("wireless") || present("phy80211");
    devtype = deviceType(folder);
  }
  // Wi-Fi is tested first, so wireless evidence beats an Ethernet hardware type; cellular is
  // tested before Ethernet for the same reason.
  if (wireless || devtype == "wlan") return InterfaceKind::wifi;
  // A modem in 802.3 mode looks like Ethernet; its DEVTYPE tells it apart.
  if (devtype == "wwan" || arphrdType == ARPHRD_RAWIP || arphrdType == ARPHRD_PPP || name.starts_with("wwan") ||
      name.starts_with("rmnet")) {
    return InterfaceKind::cellular;
  }
  if (arphrdType == ARPHRD_ETHER) return InterfaceKind::ethernet;
  return InterfaceKind::other;
}

NetworkPath pathFromTables(const std::vector<LinkEntry>& links, const std::vector<int>& defaultRouteInterfaces,
                           const std::function<InterfaceKind(const LinkEntry&)>& classify) {
  NetworkPath path;
  // An index missing from `links` is skipped. An interface listed twice, as with two default
  // routes, sets the same flags again.
  for (const int index : defaultRouteInterfaces) {
    const auto link = std::find_if(links.begin(), links.end(), [index](const LinkEntry& l) { return l.index == index; });
    if (link == links.end()) continue;
    if ((link->flags & IFF_LOOPBACK) != 0) continue;
    // IFF_RUNNING is the kernel's "carrier and operationally up".
    if ((link->flags & IFF_UP) == 0 || (link->flags & IFF_RUNNING) == 0) continue;
    // Usable is set before classifying, so an "other" interface such as a tunnel makes the path
    // usable with every kind flag false.
    path.usable = true;
    switch (classify(*link)) {
      case InterfaceKind::ethernet:
        path.ethernet = true;
        break;
      case InterfaceKind::wifi:
        path.wifi = true;
        break;
      case InterfaceKind::cellular:
        path.cellular = true;
        break;
      case InterfaceKind::other:
        break;
    }
  }
  return path;
}

namespace {

// Netlink framing, read with bounds checks rather than the C macros (which
// compare signed with unsigned and trust the lengths they read).
struct Message {
  std::uint16_t type = 0;
  std::uint16_t flags = 0;
  std::uint32_t seq = 0;
  std::string_view payload;
};

template <class F>
void forEachMessage(std::string_view data, F&& f) {
  while (data.size() >= sizeof(nlmsghdr)) {
    nlmsghdr header;
    std::memcpy(&header, data.data(), sizeof header);
    // A length shorter than a header or past the end of the data stops the walk; the rest of the
    // buffer is ignored.
    if (header.nlmsg_len < sizeof(nlmsghdr) || header.nlmsg_len > data.size()) return;
    f(Message{header.nlmsg_type, header.nlmsg_flags, header.nlmsg_seq,
              data.substr(NLMSG_HDRLEN, header.nlmsg_len - NLMSG_HDRLEN)});
    // The advance is clamped to what remains. Example: nlmsg_len 21 aligns to 24, but with only 21
    // bytes left, 21 are removed and the loop ends.
    data.remove_prefix(std::min<std::size_t>(NLMSG_ALIGN(header.nlmsg_len), data.size()));
  }
}

// Calls f(type, value) for each route or link attribute in `data`.
template <class F>
void forEachAttribute(std::string_view data, F&& f) {
  while (data.size() >= sizeof(rtattr)) {
    rtattr attribute;
    std::memcpy(&attribute, data.data(), sizeof attribute);
    // Same bounds rules as forEachMessage, applied to route and link attributes.
    if (attribute.rta_len < sizeof(rtattr) || attribute.rta_len > data.size()) return;
    f(attribute.rta_type, data.substr(RTA_LENGTH(0), attribute.rta_len - RTA_LENGTH(0)));
    data.remove_prefix(std::min<std::size_t>(RTA_ALIGN(attribute.rta_len), data.size()));
  }
}

std::optional<std::uint32_t> u32Attribute(std::string_view value) {
  // A value shorter than four bytes yields nothing, so the caller ignores that attribute.
  if (value.size() < sizeof(std::uint32_t)) return std::nullopt;
  std::uint32_t v;
  std::memcpy(&v, value.data(), sizeof v);
  return v;
}

std::optional<LinkEntry> parseLink(std::string_view payload) {
  if (payload.size() < sizeof(ifinfomsg)) return std::nullopt;
  ifinfomsg info;
  std::memcpy(&info, payload.data(), sizeof info);
  // The name stays empty when the message has no IFLA_IFNAME attribute.
  LinkEntry link{.index = info.ifi_index, .name = {}, .type = info.ifi_type, .flags = info.ifi_flags};
  forEachAttribute(payload.substr(NLMSG_ALIGN(sizeof(ifinfomsg))), [&](unsigned type, std::string_view value) {
    if (type != IFLA_IFNAME) return;
    // The name ends at its first NUL or at IFNAMSIZ bytes. Without a NUL, find gives npos, min
    // picks IFNAMSIZ and substr clamps to the value's length.
    const std::string_view name = value.substr(0, std::min(value.find('\0'), std::size_t{IFNAMSIZ}));
    link.name = std::string(name);
  });
  return link;
}

// Appends the output interfaces of a default unicast route.
void parseRoute(std::string_view payload, std::vector<int>& interfaces) {
  if (payload.size() < sizeof(rtmsg)) return;
  rtmsg route;
  std::memcpy(&route, payload.data(), sizeof route);
  // Only default routes (prefix length 0) of unicast type that are not cached clones are kept.
  if (route.rtm_dst_len != 0 || route.rtm_type != RTN_UNICAST || (route.rtm_flags & RTM_F_CLONED) != 0) return;
  // RTA_TABLE, when present, replaces the 8-bit rtm_table, since table ids can exceed that field.
  std::uint32_t table = route.rtm_table;
  // Interfaces are collected first because RTA_TABLE may come after RTA_OIF; they are appended
  // only once the route is known not to be in the local table.
  std::vector<int> found;
  forEachAttribute(payload.substr(NLMSG_ALIGN(sizeof(rtmsg))), [&](unsigned type, std::string_view value) {
    if (type == RTA_TABLE) {
      if (const auto t = u32Attribute(value)) table = *t;
    } else if (type == RTA_OIF) {
      if (const auto oif = u32Attribute(value)) found.push_back(static_cast<int>(*oif));
    } else if (type == RTA_MULTIPATH) {
      while (value.size() >= sizeof(rtnexthop)) {
        rtnexthop hop;
        std::memcpy(&hop, value.data(), sizeof hop);
        // A malformed next hop ends the walk, but hops already found are kept.
        if (hop.rtnh_len < sizeof(rtnexthop) || hop.rtnh_len > value.size()) break;
        found.push_back(hop.rtnh_ifindex);
        value.remove_prefix(std::min<std::size_t>(RTNH_ALIGN(hop.rtnh_len), value.size()));
      }
    }
  });
  if (table == RT_TABLE_LOCAL) return;
  interfaces.insert(interfaces.end(), found.begin(), found.end());
}

std::string errnoText(const char* what, int error) { return std::string(what) + ": " + std::strerror(error); }

std::expected<int, std::string> openRouteSocket(std::uint32_t groups) {
  // Nonblocking, so a receive never blocks the loop. With groups 0 the socket only gets replies to
  // its own requests; nonzero groups subscribe it to change notifications.
  const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
  if (fd < 0) return std::unexpected(errnoText("netlink socket", errno));
  sockaddr_nl address{};
  address.nl_family = AF_NETLINK;
  address.nl_groups = groups;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    // errno is saved before close, which may overwrite it.
    const int error = errno;
    ::close(fd);
    return std::unexpected(errnoText("netlink bind", error));
  }
  return fd;
}

struct Tables {
  std::vector<LinkEntry> links;
  std::vector<int> defaultRouteInterfaces;
};

}  // namespace

// Shared by the watcher and the watch coroutine; the coroutine holds its own reference, so the
// state lives until both are done with it.
struct NetlinkPathWatcher::State {
  State(const asio::any_io_executor& loop, std::filesystem::path net, DevicePlatform::PathHandler handler,
        LogSink sink)
      : events(loop), queries(loop), sysClassNet(std::move(net)), onPath(std::move(handler)), log(std::move(sink)) {}

  asio::posix::stream_descriptor events;   // subscribed to changes; only wakes the watch
  asio::posix::stream_descriptor queries;  // table dumps
  std::filesystem::path sysClassNet;
  DevicePlatform::PathHandler onPath;
  LogSink log;
  bool stopped = false;
  std::uint32_t sequence = 0;
  // One buffer serves both dumps and draining; the watch coroutine never runs them at the same
  // time.
  std::vector<char> buffer = std::vector<char>(kReceiveBuffer);
  // Empty until the first delivery, so the first successful reading is always delivered.
  std::optional<NetworkPath> last;
  // Cleared after each successful reading, so an error that comes back after a success is logged
  // again.
  std::string lastError;

  void failure(const std::string& text) {
    // Once per distinct error in a row: a persistent fault would otherwise
    // fill the log every retry.
    if (text == lastError) return;
    lastError = text;
    log("PYXDEVICE network path: " + text);
  }

  asio::awaitable<std::expected<void, std::string>> dump(std::uint16_t request, Tables& tables);
  asio::awaitable<std::expected<Tables, std::string>> readTables();
  void drainEvents();
};

asio::awaitable<std::expected<void, std::string>> NetlinkPathWatcher::State::dump(std::uint16_t request,
                                                                                   Tables& tables) {
  // Header plus the family-specific part; both requests ask for every family.
  struct Request {
    nlmsghdr header;
    union {
      ifinfomsg link;
      rtmsg route;
    } body;
  };
  Request message{};
  // The length covers the header and only the body part this request uses.
  message.header.nlmsg_len = NLMSG_LENGTH(request == RTM_GETLINK ? sizeof(ifinfomsg) : sizeof(rtmsg));
  message.header.nlmsg_type = request;
  message.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  // A fresh sequence number per request lets replies left over from an abandoned dump be skipped
  // below.
  message.header.nlmsg_seq = ++sequence;
  const std::uint32_t seq = message.header.nlmsg_seq;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(queries.native_handle(), &message, message.header.nlmsg_len, 0,
               reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) < 0) {
    co_return std::unexpected(errnoText("netlink request", errno));
  }

  for (;;) {
    sockaddr_nl from{};
    socklen_t fromLength = sizeof from;
    // MSG_TRUNC makes recvfrom return the datagram's full length even when it was cut, which the
    // size check below uses to detect truncation.
    const ssize_t n = ::recvfrom(queries.native_handle(), buffer.data(), buffer.size(), MSG_DONTWAIT | MSG_TRUNC,
                                 reinterpret_cast<sockaddr*>(&from), &fromLength);
    if (n < 0 && errno == EINTR) continue;
    // Nothing is queued yet: wait on the loop until the socket is readable, then try again.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      const auto [error] = co_await queries.async_wait(asio::posix::stream_descriptor::wait_read,
                                                      asio::as_tuple(asio::use_awaitable));
      if (error) co_return std::unexpected("netlink wait: " + error.message());
      continue;
    }
    if (n < 0) co_return std::unexpected(errnoText("netlink receive", errno));
    if (static_cast<std::size_t>(n) > buffer.size()) co_return std::unexpected(std::string("netlink reply too large"));
    if (from.nl_pid != 0) continue;  // only the kernel speaks for the tables

    bool done = false;
    std::optional<std::string> error;
    forEachMessage(std::string_view(buffer.data(), static_cast<std::size_t>(n)), [&](const Message& m) {
      // Once the dump is done or has failed, the rest of the datagram is ignored.
      if (m.seq != seq || done || error) return;
      if (m.type == NLMSG_DONE) {
        done = true;
        // The kernel flags an interrupted dump on its final message; the result may be
        // inconsistent, so it counts as a failure and the watch retries after its pause.
        if ((m.flags & NLM_F_DUMP_INTR) != 0) error = "tables changed during the dump";
      } else if (m.type == NLMSG_ERROR) {
        nlmsgerr reply{};
        // A short payload leaves the rest of the reply zeroed. The kernel stores the error as a
        // negative errno, hence the negation.
        std::memcpy(&reply, m.payload.data(), std::min(m.payload.size(), sizeof reply));
        error = errnoText("netlink dump", -reply.error);
      } else if (m.type == RTM_NEWLINK) {
        if (auto link = parseLink(m.payload)) tables.links.push_back(std::move(*link));
      } else if (m.type == RTM_NEWROUTE) {
        parseRoute(m.payload, tables.defaultRouteInterfaces);
      }
    });
    if (error) co_return std::unexpected(*error);
    if (done) co_return std::expected<void, std::string>();
  }
}

// Links are dumped first, then routes, into the same Tables; a failure in either discards both.
asio::awaitable<std::expected<Tables, std::string>> NetlinkPathWatcher::State::readTables() {
  Tables tables;
  const auto links = co_await dump(RTM_GETLINK, tables);
  if (!links) co_return std::unexpected(links.error());
  const auto routes = co_await dump(RTM_GETROUTE, tables);
  if (!routes) co_return std::unexpected(routes.error());
  co_return tables;
}

void NetlinkPathWatcher::State::drainEvents() {
  // What changed does not matter, only that something did: the tables are
  // read afresh. An overflow (ENOBUFS) says the same.
  for (;;) {
    // Reads until the queue is empty (a failed receive, EAGAIN included) or the socket reports
    // end; EINTR and overflow just read again.
    const ssize_t n = ::recv(events.native_handle(), buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == ENOBUFS)) continue;
    if (n <= 0) return;
  }
}

asio::awaitable<void> NetlinkPathWatcher::watch(std::shared_ptr<State> state) {
  // The change socket is opened first; if either socket fails, the watch ends and no path is ever
  // delivered.
  const auto events = openRouteSocket(RTMGRP_LINK | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE);
  if (!events) {
    state->failure(events.error() + "; the report shows no network");
    co_return;
  }
  state->events.assign(*events);
  const auto queries = openRouteSocket(0);
  if (!queries) {
    state->failure(queries.error() + "; the report shows no network");
    co_return;
  }
  state->queries.assign(*queries);

  const auto classify = [&state](const LinkEntry& link) {
    return classifyInterface(state->sysClassNet, link.name, link.type);
  };
  for (;;) {
    // Cancellation is checked before and after each reading so a watch stopped during a dump
    // delivers nothing.
    const bool stopping = co_await isCancelled();
    if (stopping) break;
    const auto tables = co_await state->readTables();
    const bool cancelled = co_await isCancelled();
    if (cancelled) break;
    if (!tables) {
      state->failure(tables.error());
      // Notifications that arrived during the pause are discarded; the next reading covers them
      // anyway.
      co_await sleepFor(kRetryPause);
      state->drainEvents();
      continue;
    }
    state->lastError.clear();
    const NetworkPath path = pathFromTables(tables->links, tables->defaultRouteInterfaces, classify);
    // `stopped` is checked too, since the destructor sets it before cancelling; a path equal to
    // the last one delivered is not delivered again.
    if (!state->stopped && state->last != path) {
      state->last = path;
      state->onPath(path);
    }
    // Waits for any change notification; the loop then drains the queue and reads both tables
    // afresh.
    const auto [error] = co_await state->events.async_wait(asio::posix::stream_descriptor::wait_read,
                                                           asio::as_tuple(asio::use_awaitable));
    if (error) {
      // An aborted wait ends the watch without a log line; any other wait error is logged before
      // ending.
      if (error != asio::error::operation_aborted) state->failure("netlink wait: " + error.message());
      break;
    }
    state->drainEvents();
  }
}

NetlinkPathWatcher::NetlinkPathWatcher(asio::any_io_executor loop, std::filesystem::path sysClassNet,
                                       DevicePlatform::PathHandler onPath, LogSink log)
    : state_(std::make_shared<State>(loop, std::move(sysClassNet), std::move(onPath), std::move(log))) {
  // The coroutine gets its own shared pointer to the state, so it does not depend on the watcher's
  // lifetime.
  task_ = Task::spawn(std::move(loop), watch(state_));
}

NetlinkPathWatcher::~NetlinkPathWatcher() {
  // Set before cancelling, so even a coroutine that resumes before it sees the cancellation does
  // not deliver.
  state_->stopped = true;
  task_.cancel();
}

}  // namespace pyx
