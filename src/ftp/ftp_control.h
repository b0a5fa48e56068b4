// One logged-in FTP control connection of the plain FTP transport: the login,
// reading lines and replies, SIZE, and the commands that move data over a
// passive data connection (NLST, RETR). The transport keeps up to four in its pool.
//
// Runs on the loop thread, one operation at a time per control (the
// transport gives each control to one task at a time); disconnect() may come
// from elsewhere on the loop while an operation waits. Every wait for the
// server is bounded by the idle limit (silence), and each whole exchange by
// its own deadline: a reply, all its lines, by the reply limit; a data
// command, from PASV to the final reply, by the limit its caller gives. A
// server that keeps talking without ever finishing is cut off as surely as a
// silent one. A control whose connection broke (closed, a 421 reply, timed
// out, over a size limit, an I/O error, disconnected) turns !opened() and is
// closed; one that only got an unwelcome reply stays usable.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/base/boot_clock.h"
#include "core/base/happy_eyeballs_connector.h"

namespace pyx {

namespace asio = boost::asio;

// Why an FTP operation failed; what the archives themselves lack is an
// ArchiveFolderError. what() is the whole description; equality is by kind
// and payload.
class FtpError : public std::runtime_error {
 public:
  enum class Kind {
    unexpected,         // a reply code outside the accepted set; code 0 "control closed" mid-reply
    noPasvPort,         // PASV not answered with 227, or its port unreadable
    timeout,            // the server stayed silent longer than the idle limit
    deadline,           // a whole exchange (a reply, a listing, a download) outlasted its deadline
    cancelled,          // disconnect() ended the exchange under way
    tooLarge,           // a line, listing or download over its size limit
    badArgument,        // a command argument that would break the command line
    directoryNotFound,  // the change directory does not exist
    refused,            // the greeting was no welcome (421: too many sessions, shutting down)
  };

  static FtpError unexpected(int code, std::string text);
  static FtpError noPasvPort();
  // `waitingFor` names the wait, e.g. "the reply to RETR".
  static FtpError timeout(std::string waitingFor);
  // `exchange` names it, e.g. "FTP download of /changes/R_UPDATE_V_7.zip":
  // "... exceeded 42 s".
  static FtpError deadline(std::string exchange, BootClock::duration limit);
  // `exchange` as for deadline; "... cancelled by a disconnect".
  static FtpError cancelled(std::string exchange);
  // `what` names the thing, e.g. "listing".
  static FtpError tooLarge(std::string what, std::size_t limit);
  // `what` names the command, never the argument (it may be a password).
  static FtpError badArgument(std::string what);
  static FtpError directoryNotFound(std::string path);
  // The server's greeting turned the session away; `text` is its first line.
  static FtpError refused(int code, std::string text);

  Kind kind() const { return kind_; }
  int code() const { return code_; }                  // unexpected
  const std::string& text() const { return text_; }  // the payload text of the kind
  std::int64_t number() const { return number_; }     // tooLarge: the limit; deadline: the limit in ms

  friend bool operator==(const FtpError& a, const FtpError& b) {
    return a.kind_ == b.kind_ && a.code_ == b.code_ && a.text_ == b.text_ && a.number_ == b.number_;
  }

 private:
  FtpError(Kind kind, int code, std::string text, std::int64_t number, const std::string& description)
      : std::runtime_error(description), kind_(kind), code_(code), text_(std::move(text)), number_(number) {}

  Kind kind_;
  int code_;
  std::string text_;
  std::int64_t number_;
};

// Opens one TCP connection to host:port for a control or data connection.
// The transport chooses it once (plain, or bound to the wired interface), so
// every connection of a transport is made the same way.
using TcpConnect = std::function<asio::awaitable<asio::ip::tcp::socket>(std::string host, std::uint16_t port)>;

// Resolves `host` and tries its addresses in turn. `prepare`, if set, sees
// each socket after it is opened and before it connects (to bind it to an
// interface); what it throws ends the connect. Throws FtpError::timeout when
// `limit` passes first, else the last address's connect error.
asio::awaitable<asio::ip::tcp::socket> connectTcp(std::string host, std::uint16_t port,
                                                  std::function<void(asio::ip::tcp::socket&)> prepare,
                                                  BootClock::duration limit);

struct FtpReply {
  int code = 0;      // the first line's three digits, 0 when they are not digits
  std::string text;  // the first line, whole, byte for byte (a path in it must survive as sent)

  friend bool operator==(const FtpReply&, const FtpReply&) = default;
};

// The data port a 227 reply's text announces: the 5th and 6th of exactly
// six integers between the first "(" and the ")" after it, as p5 × 256 + p6.
// The four address numbers are ignored (the data connection goes to the
// control's own server). None when unreadable or outside 0..65535.
std::optional<std::uint16_t> passivePort(std::string_view replyText);

class FtpControl {
 public:
  // A reply line is short; a longer one means the peer is not an FTP server.
  static constexpr std::size_t kMaxLineBytes = 8192;
  // A whole reply, continuation lines included. Real multi-line replies (a
  // greeting banner, FEAT) are a few dozen short lines; only the first line
  // is kept, but a reply that never ends must still end the exchange.
  static constexpr std::size_t kMaxReplyBytes = 65536;
  static constexpr std::size_t kReceiveBytes = 65536;

  struct Settings {
    TcpConnect connect;  // for this control and its data connections
    BootClock::duration idleLimit = std::chrono::seconds(10);   // silence
    BootClock::duration replyLimit = std::chrono::seconds(10);  // one whole reply
    std::size_t maxLineBytes = kMaxLineBytes;
    std::size_t maxReplyBytes = kMaxReplyBytes;
  };

  // One command over a passive data connection, and the bounds of the
  // whole exchange.
  struct DataRequest {
    std::string verb;  // NLST, RETR
    std::string argument;
    std::size_t maxBytes = 0;   // of data
    std::string what;           // the data in a size error: "listing", "archive"
    std::string exchange;       // the whole in a deadline or cancel error: "FTP listing of /changes"
    BootClock::duration limit{};  // from PASV to the final reply

    // NLST `path`: "FTP listing of PATH", its data a "listing".
    static DataRequest listing(std::string path, std::size_t maxBytes, BootClock::duration limit);
    // RETR `path`: "FTP download of PATH", its data an "archive".
    static DataRequest download(std::string path, std::size_t maxBytes, BootClock::duration limit);
  };

  // Connects, reads the greeting (220, after any 120 "ready soon"), then
  // USER (331 or 230), PASS (230, sent even after a 230 to USER) and TYPE I
  // (200). Throws FtpError::refused with the server's own line for any other
  // greeting (a server over its session limit answers 421 and hangs up), and
  // FtpError::unexpected(code, first line) for any other reply.
  static asio::awaitable<std::unique_ptr<FtpControl>> connectAndLogin(ConnectionCandidate server,
                                                                      std::string username, std::string password,
                                                                      Settings settings);

  ~FtpControl();
  FtpControl(const FtpControl&) = delete;
  FtpControl& operator=(const FtpControl&) = delete;

  // True once logged in, until disconnect() or a broken connection.
  bool opened() const { return opened_; }

  // Closes the control and any data connection without a word to the
  // server; the operation waiting now ends at once with
  // FtpError::cancelled, and later ones fail the same way. Harmless when
  // repeated.
  void disconnect();

  // Sends `verb`, a blank and `argument` (just `verb` when it is empty) and
  // CR LF. An argument holding CR, LF or NUL is refused with badArgument
  // before anything is sent: it could smuggle in a second command.
  asio::awaitable<void> sendCommand(std::string verb, std::string argument = {});

  // The next line from the server without its CR LF. Throws
  // unexpected(0, "control closed") when the server closes before a CR LF,
  // tooLarge past maxLineBytes.
  asio::awaitable<std::string> readLine();

  // One reply; of a multi-line reply ("123-" ... "123 ") only the first
  // line is kept. All its lines must come within the reply limit
  // (deadline "FTP reply to VERB") and maxReplyBytes (tooLarge "FTP reply").
  asio::awaitable<FtpReply> readReply();

  // PASV, a data connection to the announced port on this control's server,
  // then `verb argument`; returns the bytes the server sent on the data
  // connection. Needs 227, then 150 or 125, then 226 or 250; more than
  // `maxBytes` of data gives tooLarge(`what`, maxBytes). Everything from
  // PASV to the final reply must be over within `limit`, else
  // deadline(`exchange`, limit) and the control is closed.
  asio::awaitable<std::string> dataCommand(DataRequest request);

  // The size in bytes SIZE reports for `path` (213 and a decimal number),
  // so a download can be weighed before it is made. Nothing when the server
  // does not tell (no SIZE command, a file it will not size, an odd reply):
  // the download itself then says what is wrong. Throws only when the
  // control broke (a 421 too, which closes it).
  asio::awaitable<std::optional<std::uint64_t>> fileSize(std::string path);

  // Whether `path` is a directory the server lets this user enter (CWD
  // answered 250 rather than 550). The working directory is put back after a
  // relative path.
  asio::awaitable<bool> directoryExists(std::string path);

 private:
  FtpControl(asio::ip::tcp::socket socket, Settings settings);

  // An overall bound of what is under way: when it passes, the error names
  // `exchange` and `limit`.
  struct Deadline {
    BootClock::time_point at = BootClock::time_point::max();
    std::string exchange;
    BootClock::duration limit{};
  };
  class DeadlineScope;

  // Sets timer_ for the next wait: the idle limit, or a deadline that comes
  // sooner. Throws cancelled once disconnected.
  void armTimer();
  // After a wait: throws what ended it early, a disconnect or timer_ (the
  // operation's own outcome is the caller's to judge).
  void checkWait(bool timerFired);
  // One read of the control connection into buffer_; false at end of stream.
  asio::awaitable<bool> receiveMore();
  // Connects the data connection of a data command to `port`.
  asio::awaitable<void> connectData(std::uint16_t port);
  // Marks the control broken and closes it and any data connection.
  void breakConnection();
  // What is under way, for a cancel error.
  std::string activity() const;

  asio::ip::tcp::socket socket_;
  asio::ip::tcp::socket data_;  // the data connection of the data command under way
  BootTimer timer_;             // bounds the one wait under way
  Settings settings_;
  std::string peerAddress_;  // where data connections go
  std::string buffer_;       // received control text; lines before consumed_ are used up
  std::size_t consumed_ = 0;
  std::array<char, kReceiveBytes> chunk_;
  std::string verb_;                         // the last command sent; empty before the greeting
  std::string waitingFor_ = "the greeting";  // what a silent server keeps us from, for the timeout
  Deadline reply_;                           // of the reply being read
  Deadline exchange_;                        // of the data command under way
  const Deadline* armedFor_ = nullptr;       // the deadline timer_ is set to, none for the idle limit
  bool opened_ = false;
  bool cancelled_ = false;
};

}  // namespace pyx
