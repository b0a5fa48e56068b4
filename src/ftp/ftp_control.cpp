// FTP control connection over Asio TCP sockets. Every wait for the server
// races the control's one BootTimer in a parallel group; armTimer() sets it to
// the nearest of the idle limit and the deadlines of what is under way, and
// checkWait() tells which ran out, so each wait reads the same way whichever
// bound it meets. disconnect() cancels that timer, which ends any wait.
#include "ftp/ftp_control.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <optional>
#include <string>
#include <system_error>
#include <tuple>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>

#include "core/publish/mqtt_message.h"
#include "core/base/parse_integer.h"
#include "core/base/worker_call.h"
#include "core/base/coroutine_frame_warning.h"


namespace pyx {
namespace {

using tcp = asio::ip::tcp;
using boost::system::error_code;

// Runs the deferred operation `op` against `timer`; whichever ends first
// cancels the other. Completes with the order of completion, the operation's
// results and the timer's error.
template <class Op>
auto beforeTimer(Op op, BootTimer& timer) {
  return asio::experimental::make_parallel_group(std::move(op), timer.async_wait(asio::deferred))
      .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
}

// The timer ran out, as opposed to being cancelled because the operation
// ended or the caller was cancelled.
bool timedOut(const std::array<std::size_t, 2>& order, const error_code& timerError) {
  return order[0] == 1 && !timerError;
}

BootClock::time_point deadlineAfter(BootClock::duration limit) {
  const BootClock::time_point now = BootClock::now();
  if (limit <= BootClock::duration::zero()) return now;
  return limit < BootClock::time_point::max() - now ? now + limit : BootClock::time_point::max();
}

// The reply code of a line: its first three characters as digits.
std::optional<int> replyCode(std::string_view line) {
  if (line.size() < 3) return std::nullopt;
  int code = 0;
  for (const char c : line.substr(0, 3)) {
    if (c < '0' || c > '9') return std::nullopt;
    code = code * 10 + (c - '0');
  }
  return code;
}

void requireCode(const FtpReply& reply, int accepted, int alsoAccepted = -1) {
  if (reply.code != accepted && reply.code != alsoAccepted) throw FtpError::unexpected(reply.code, reply.text);
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view trimBlanks(std::string_view text) {
  while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
  return text;
}

// The directory of a 257 reply: `257 "/a ""quoted"" dir" ...`.
std::optional<std::string> quotedPath(std::string_view text) {
  std::size_t i = text.find('"');
  if (i == std::string_view::npos) return std::nullopt;
  std::string path;
  for (++i; i < text.size(); ++i) {
    if (text[i] != '"') {
      path += text[i];
    } else if (i + 1 < text.size() && text[i + 1] == '"') {
      path += '"';
      ++i;
    } else {
      return path;
    }
  }
  return std::nullopt;
}

constexpr std::string_view kCommandBreakers("\r\n\0", 3);

void checkArgument(const std::string& verb, const std::string& argument) {
  if (argument.find_first_of(kCommandBreakers) != std::string::npos) throw FtpError::badArgument(verb);
}

}  // namespace

// ---- FtpError ----

FtpError FtpError::unexpected(int code, std::string text) {
  // Reply text is the server's; it ends up in logs and acknowledgements.
  text = toValidUtf8(text);
  const std::string description = "unexpected FTP reply " + std::to_string(code) + ": " + text;
  return FtpError(Kind::unexpected, code, std::move(text), 0, description);
}

FtpError FtpError::noPasvPort() {
  return FtpError(Kind::noPasvPort, 0, {}, 0, "no passive data port in the reply to PASV");
}

FtpError FtpError::timeout(std::string waitingFor) {
  const std::string description = "timed out waiting for " + waitingFor;
  return FtpError(Kind::timeout, 0, std::move(waitingFor), 0, description);
}

FtpError FtpError::deadline(std::string exchange, BootClock::duration limit) {
  // The exchange may name a file as the server spelt it.
  exchange = toValidUtf8(exchange);
  const std::string description = exchange + " exceeded " + secondsText(limit);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit).count();
  return FtpError(Kind::deadline, 0, std::move(exchange), ms, description);
}

FtpError FtpError::cancelled(std::string exchange) {
  exchange = toValidUtf8(exchange);
  const std::string description = exchange + " cancelled by a disconnect";
  return FtpError(Kind::cancelled, 0, std::move(exchange), 0, description);
}

FtpError FtpError::tooLarge(std::string what, std::size_t limit) {
  const std::string description = what + " larger than " + std::to_string(limit) + " bytes";
  return FtpError(Kind::tooLarge, 0, std::move(what), static_cast<std::int64_t>(limit), description);
}

FtpError FtpError::badArgument(std::string what) {
  const std::string description = "refused to send " + what + ": its argument holds CR, LF or NUL";
  return FtpError(Kind::badArgument, 0, std::move(what), 0, description);
}

FtpError FtpError::directoryNotFound(std::string path) {
  path = toValidUtf8(path);
  const std::string description = "directory " + path + " not found on the server";
  return FtpError(Kind::directoryNotFound, 0, std::move(path), 0, description);
}

FtpError FtpError::refused(int code, std::string text) {
  text = toValidUtf8(text);
  const std::string description = "FTP server refused the session: " + text;
  return FtpError(Kind::refused, code, std::move(text), 0, description);
}

// ---- connecting ----

asio::awaitable<tcp::socket> connectTcp(std::string host, std::uint16_t port,
                                        std::function<void(tcp::socket&)> prepare, BootClock::duration limit) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  BootTimer timer(executor, deadlineAfter(limit));
  const std::string target = host + " port " + std::to_string(port);

  tcp::resolver resolver(executor);
  auto [order, resolveError, endpoints, timerError] = co_await beforeTimer(
      resolver.async_resolve(host, std::to_string(port), tcp::resolver::numeric_service, asio::deferred), timer);
  if (timedOut(order, timerError)) throw FtpError::timeout("a connection to " + target);
  if (resolveError) throw boost::system::system_error(resolveError, "resolving " + host);

  error_code lastError = asio::error::host_not_found;
  for (const auto& entry : endpoints) {
    // Opened one by one rather than by asio::async_connect, which reopens
    // the socket per address and would drop what `prepare` set on it.
    tcp::socket socket(executor);
    socket.open(entry.endpoint().protocol());
    if (prepare) prepare(socket);
    auto [connectOrder, connectError, connectTimerError] =
        co_await beforeTimer(socket.async_connect(entry.endpoint(), asio::deferred), timer);
    if (timedOut(connectOrder, connectTimerError)) throw FtpError::timeout("a connection to " + target);
    if (!connectError) co_return socket;
    lastError = connectError;
    if (connectError == asio::error::operation_aborted) break;
  }
  throw boost::system::system_error(lastError, "connecting to " + target);
}

// ---- PASV ----

std::optional<std::uint16_t> passivePort(std::string_view replyText) {
  const std::size_t open = replyText.find('(');
  if (open == std::string_view::npos) return std::nullopt;
  const std::size_t close = replyText.find(')', open + 1);
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view inside = replyText.substr(open + 1, close - open - 1);

  std::vector<std::int64_t> numbers;
  while (!inside.empty()) {
    const std::size_t comma = inside.find(',');
    const std::string_view piece = trimBlanks(inside.substr(0, comma));
    inside = comma == std::string_view::npos ? std::string_view{} : inside.substr(comma + 1);
    // Pieces that are not integers are passed over, as the server meant
    // the numbers.
    if (const auto number = parseInteger<std::int64_t>(piece, true)) numbers.push_back(*number);
    if (numbers.size() > 6) return std::nullopt;
  }
  if (numbers.size() != 6) return std::nullopt;
  std::int64_t port = 0;
  if (__builtin_mul_overflow(numbers[4], 256, &port) || __builtin_add_overflow(port, numbers[5], &port)) {
    return std::nullopt;
  }
  if (port < 0 || port > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(port);
}

// ---- FtpControl ----

// Holds `slot` at `limit` from now, naming `exchange`, until the scope ends,
// whichever way it is left.
class FtpControl::DeadlineScope {
 public:
  DeadlineScope(Deadline& slot, std::string exchange, BootClock::duration limit) : slot_(slot) {
    slot_ = Deadline{deadlineAfter(limit), std::move(exchange), limit};
  }
  ~DeadlineScope() { slot_ = Deadline{}; }
  DeadlineScope(const DeadlineScope&) = delete;
  DeadlineScope& operator=(const DeadlineScope&) = delete;

 private:
  Deadline& slot_;
};

namespace {

// Closes a data connection on every way out of its command: an unwelcome
// reply leaves the control usable but must not leave the connection open.
class DataCloser {
 public:
  explicit DataCloser(tcp::socket& data) : data_(data) {}
  ~DataCloser() {
    error_code ignored;
    data_.close(ignored);
  }
  DataCloser(const DataCloser&) = delete;
  DataCloser& operator=(const DataCloser&) = delete;

 private:
  tcp::socket& data_;
};

// The data connection as a task of its own, so that the control's timer can
// cut it short like any other wait. An optional because a task's result
// must exist even when it throws.
asio::awaitable<std::optional<tcp::socket>> connectTask(TcpConnect connect, std::string host,
                                                        std::uint16_t port) {
  co_return co_await connect(std::move(host), port);
}

}  // namespace

FtpControl::FtpControl(tcp::socket socket, Settings settings)
    : socket_(std::move(socket)),
      data_(socket_.get_executor()),
      timer_(socket_.get_executor()),
      settings_(std::move(settings)) {
  error_code ignored;
  peerAddress_ = socket_.remote_endpoint(ignored).address().to_string();
}

FtpControl::~FtpControl() = default;

asio::awaitable<std::unique_ptr<FtpControl>> FtpControl::connectAndLogin(ConnectionCandidate server,
                                                                         std::string username,
                                                                         std::string password, Settings settings) {
  // Refused before a connection is made for nothing.
  checkArgument("USER", username);
  checkArgument("PASS", password);
  tcp::socket socket = co_await settings.connect(server.host, server.port);
  std::unique_ptr<FtpControl> control(new FtpControl(std::move(socket), std::move(settings)));

  // A server turning us away says why in its greeting and hangs up; that
  // line is the only useful report, so it must not be lost to a failed USER.
  FtpReply greeting = co_await control->readReply();
  for (int notices = 0; greeting.code == 120 && notices < 3; ++notices) greeting = co_await control->readReply();
  if (greeting.code != 220) throw FtpError::refused(greeting.code, greeting.text);
  co_await control->sendCommand("USER", std::move(username));
  requireCode(co_await control->readReply(), 331, 230);
  // Sent even after a 230 to USER: some servers accept USER at once and
  // still expect the password.
  co_await control->sendCommand("PASS", std::move(password));
  requireCode(co_await control->readReply(), 230);
  co_await control->sendCommand("TYPE", "I");
  requireCode(co_await control->readReply(), 200);
  control->opened_ = true;
  co_return control;
}

void FtpControl::disconnect() {
  cancelled_ = true;
  breakConnection();
  // Closing the sockets ends a read or write; the timer ends the wait for a
  // data connection still being made.
  timer_.cancel();
}

void FtpControl::breakConnection() {
  opened_ = false;
  error_code ignored;
  socket_.close(ignored);
  data_.close(ignored);
}

std::string FtpControl::activity() const {
  if (!exchange_.exchange.empty()) return exchange_.exchange;
  if (!reply_.exchange.empty()) return reply_.exchange;
  return "FTP exchange waiting for " + waitingFor_;
}

void FtpControl::armTimer() {
  if (cancelled_) throw FtpError::cancelled(activity());
  BootClock::time_point at = deadlineAfter(settings_.idleLimit);
  armedFor_ = nullptr;
  // The exchange last, so that it is the one named when both fall together:
  // it is what the caller asked for.
  for (const Deadline* deadline : {&reply_, &exchange_}) {
    if (deadline->at != BootClock::time_point::max() && deadline->at <= at) {
      at = deadline->at;
      armedFor_ = deadline;
    }
  }
  timer_.expires_at(at);
}

void FtpControl::checkWait(bool timerFired) {
  if (cancelled_) throw FtpError::cancelled(activity());
  if (!timerFired) return;
  breakConnection();
  if (armedFor_ != nullptr) throw FtpError::deadline(armedFor_->exchange, armedFor_->limit);
  throw FtpError::timeout(waitingFor_);
}

asio::awaitable<void> FtpControl::sendCommand(std::string verb, std::string argument) {
  checkArgument(verb, argument);
  const std::string line = argument.empty() ? verb + "\r\n" : verb + " " + argument + "\r\n";
  waitingFor_ = "the server to take " + verb;
  armTimer();
  auto [order, error, written, timerError] =
      co_await beforeTimer(asio::async_write(socket_, asio::buffer(line), asio::deferred), timer_);
  static_cast<void>(written);
  checkWait(timedOut(order, timerError));
  if (error) {
    breakConnection();
    throw boost::system::system_error(error, "sending " + verb);
  }
  waitingFor_ = "the reply to " + verb;
  verb_ = std::move(verb);
}

asio::awaitable<bool> FtpControl::receiveMore() {
  // Consumed lines are dropped only here, once per read, so that a reply
  // of many short lines costs no more than its length.
  buffer_.erase(0, consumed_);
  consumed_ = 0;
  armTimer();
  auto [order, error, received, timerError] =
      co_await beforeTimer(socket_.async_read_some(asio::buffer(chunk_), asio::deferred), timer_);
  checkWait(timedOut(order, timerError));
  if (error == asio::error::eof) co_return false;
  if (error) {
    breakConnection();
    throw boost::system::system_error(error, "reading the FTP control connection");
  }
  buffer_.append(chunk_.data(), received);
  co_return true;
}

asio::awaitable<std::string> FtpControl::readLine() {
  for (;;) {
    const std::string_view pending = std::string_view(buffer_).substr(consumed_);
    const std::size_t end = pending.find("\r\n");
    if (end != std::string_view::npos && end <= settings_.maxLineBytes) {
      consumed_ += end + 2;
      co_return std::string(pending.substr(0, end));
    }
    // A longest line and its CR may have come without the LF yet.
    if (end != std::string_view::npos || pending.size() > settings_.maxLineBytes + 1) {
      breakConnection();
      throw FtpError::tooLarge("FTP reply line", settings_.maxLineBytes);
    }
    const bool received = co_await receiveMore();
    if (!received) {
      breakConnection();
      throw FtpError::unexpected(0, "control closed");
    }
  }
}

asio::awaitable<FtpReply> FtpControl::readReply() {
  // A server may keep a reply going line by line, never silent long enough
  // for the idle limit: the whole reply has a deadline and a size limit.
  const DeadlineScope whole(reply_, verb_.empty() ? "FTP greeting" : "FTP reply to " + verb_,
                            settings_.replyLimit);
  const std::string first = co_await readLine();
  const std::optional<int> code = replyCode(first);
  FtpReply reply{code.value_or(0), first};
  if (first.size() > 3 && first[3] == '-') {
    std::size_t bytes = first.size() + 2;
    // Only the closing line "<same code><blank>" ends it; the lines between
    // may even start with other codes.
    for (;;) {
      const std::string line = co_await readLine();
      bytes += line.size() + 2;
      if (bytes > settings_.maxReplyBytes) {
        breakConnection();
        throw FtpError::tooLarge("FTP reply", settings_.maxReplyBytes);
      }
      if (line.size() >= 4 && code && replyCode(line) == code && line[3] == ' ') break;
    }
  }
  // 421 is the server closing the connection (an idle session timed out,
  // the server shuts down): whatever the command, this control is done.
  if (reply.code == 421) breakConnection();
  co_return reply;
}

FtpControl::DataRequest FtpControl::DataRequest::listing(std::string path, std::size_t maxBytes,
                                                         BootClock::duration limit) {
  std::string exchange = "FTP listing of " + path;
  return DataRequest{"NLST", std::move(path), maxBytes, "listing", std::move(exchange), limit};
}

FtpControl::DataRequest FtpControl::DataRequest::download(std::string path, std::size_t maxBytes,
                                                          BootClock::duration limit) {
  std::string exchange = "FTP download of " + path;
  return DataRequest{"RETR", std::move(path), maxBytes, "archive", std::move(exchange), limit};
}

asio::awaitable<void> FtpControl::connectData(std::uint16_t port) {
  armTimer();
  auto [order, failure, socket, timerError] = co_await beforeTimer(
      asio::co_spawn(socket_.get_executor(), connectTask(settings_.connect, peerAddress_, port), asio::deferred),
      timer_);
  checkWait(timedOut(order, timerError));
  if (failure) std::rethrow_exception(failure);
  data_ = std::move(*socket);
}

asio::awaitable<std::string> FtpControl::dataCommand(DataRequest request) {
  // Checked before PASV so a refused name does not leave a passive port open.
  checkArgument(request.verb, request.argument);
  const DeadlineScope whole(exchange_, std::move(request.exchange), request.limit);
  const DataCloser closer(data_);
  co_await sendCommand("PASV");
  const FtpReply pasv = co_await readReply();
  if (pasv.code != 227) throw FtpError::noPasvPort();
  const std::optional<std::uint16_t> port = passivePort(pasv.text);
  if (!port) throw FtpError::noPasvPort();

  // From here on a failure may leave a reply unread on the control
  // connection (426 after a broken transfer), so all but a complete
  // unwelcome reply retire the control.
  try {
    co_await connectData(*port);
  } catch (...) {
    breakConnection();
    throw;
  }

  const std::string verb = request.verb;
  co_await sendCommand(std::move(request.verb), std::move(request.argument));
  const FtpReply started = co_await readReply();
  if (started.code != 150 && started.code != 125) throw FtpError::unexpected(started.code, started.text);

  std::string received;
  waitingFor_ = "data of " + verb;
  for (;;) {
    // One byte beyond the limit is asked for so that exactly maxBytes can
    // still end cleanly.
    const std::size_t room = request.maxBytes - received.size();
    const std::size_t want = std::min(kReceiveBytes, room + 1);
    const std::size_t before = received.size();
    received.resize(before + want);
    armTimer();
    auto [order, error, got, timerError] = co_await beforeTimer(
        data_.async_read_some(asio::buffer(received.data() + before, want), asio::deferred), timer_);
    received.resize(before + (error ? 0 : got));
    checkWait(timedOut(order, timerError));
    if (error == asio::error::eof) break;
    if (error) {
      breakConnection();
      throw boost::system::system_error(error, "receiving data of " + verb);
    }
    if (received.size() > request.maxBytes) {
      breakConnection();
      throw FtpError::tooLarge(std::move(request.what), request.maxBytes);
    }
  }
  error_code ignored;
  data_.close(ignored);
  waitingFor_ = "the reply to " + verb;

  const FtpReply finished = co_await readReply();
  if (finished.code != 226 && finished.code != 250) throw FtpError::unexpected(finished.code, finished.text);
  co_return received;
}

asio::awaitable<std::optional<std::uint64_t>> FtpControl::fileSize(std::string path) {
  co_await sendCommand("SIZE", std::move(path));
  const FtpReply reply = co_await readReply();
  if (!opened_) throw FtpError::unexpected(reply.code, reply.text);
  if (reply.code != 213 || reply.text.size() < 5 || reply.text[3] != ' ') co_return std::nullopt;
  co_return parseInteger<std::uint64_t>(std::string_view(reply.text).substr(4), false);
}

asio::awaitable<bool> FtpControl::directoryExists(std::string path) {
  if (path.empty()) co_return true;  // the working directory itself
  // Every path the transport sends is taken from the change directory, so
  // after an absolute one the working directory does not matter; after a
  // relative one it is put back.
  std::optional<std::string> home;
  if (!path.starts_with('/')) {
    co_await sendCommand("PWD");
    const FtpReply pwd = co_await readReply();
    if (pwd.code != 257) throw FtpError::unexpected(pwd.code, pwd.text);
    home = quotedPath(pwd.text);
    if (!home) throw FtpError::unexpected(pwd.code, pwd.text);
  }
  co_await sendCommand("CWD", std::move(path));
  const FtpReply cwd = co_await readReply();
  if (cwd.code == 550) co_return false;
  if (cwd.code / 100 != 2) throw FtpError::unexpected(cwd.code, cwd.text);
  if (home) {
    co_await sendCommand("CWD", *home);
    const FtpReply back = co_await readReply();
    if (back.code / 100 != 2) {
      // Relative paths would now point elsewhere.
      breakConnection();
      throw FtpError::unexpected(back.code, back.text);
    }
  }
  co_return true;
}

}  // namespace pyx
