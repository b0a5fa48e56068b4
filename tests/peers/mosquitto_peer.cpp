// mosquitto and mosquitto_sub as test peers.
#include "peers/mosquitto_peer.h"

#include <signal.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <thread>

namespace pyx::test {
namespace {

using namespace std::chrono_literals;

// Runs through the shell with all output discarded, so a failure reports only the command; a
// nonzero status, including a command the shell cannot find, throws.
void runCommand(const std::string& command) {
  if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) {
    throw std::runtime_error("command failed: " + command);
  }
}

// Two hex digits per byte, e.g. "4142" gives "AB"; a trailing odd digit is dropped and an empty
// string gives an empty result.
std::string fromHex(std::string_view hex) {
  std::string bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return bytes;
}

// "SECONDS.NANOSECONDS", as mosquitto_sub's %U prints it.
std::chrono::system_clock::time_point fromUnixTime(const std::string& text) {
  // Without a dot the result is the clock's epoch. The fraction is read as a whole number of
  // nanoseconds, so "12.000000500" gives 12 s plus 500 ns.
  const std::size_t dot = text.find('.');
  if (dot == std::string::npos) return {};
  const std::chrono::seconds seconds(std::stoll(text.substr(0, dot)));
  const std::chrono::nanoseconds fraction(std::stoll(text.substr(dot + 1)));
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(seconds + fraction));
}

}  // namespace

MosquittoBroker::MosquittoBroker() : MosquittoBroker(Options{}) {}

MosquittoBroker::MosquittoBroker(Options options)
    : tlsPort_(freeTcpPort()), certPort_(freeTcpPort()), plainPort_(freeTcpPort()) {
  const std::string d = dir_.path().string();
  // Each key is a fresh P-256 EC key written unencrypted, so mosquitto and the tests read it
  // without a passphrase.
  const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  runCommand("openssl req -x509 " + ec + " -keyout " + d + "/ca.key -out " + d +
             "/ca.crt -days 2 -subj '/CN=pyx test CA'");
  runCommand("openssl req " + ec + " -keyout " + d + "/server.key -out " + d +
             "/server.csr -subj '/CN=localhost'");
  std::ofstream(d + "/san.cnf") << "subjectAltName=DNS:localhost,IP:127.0.0.1\n";
  // -CAcreateserial writes the CA's serial file on first use; the client certificate below reuses
  // it.
  runCommand("openssl x509 -req -in " + d + "/server.csr -CA " + d + "/ca.crt -CAkey " + d +
             "/ca.key -CAcreateserial -out " + d + "/server.crt -days 2 -extfile " + d + "/san.cnf");
  runCommand("openssl req " + ec + " -keyout " + d + "/client.key -out " + d +
             "/client.csr -subj '/CN=pyx-bridge'");
  runCommand("openssl x509 -req -in " + d + "/client.csr -CA " + d + "/ca.crt -CAkey " + d +
             "/ca.key -CAcreateserial -out " + d + "/client.crt -days 2");
  // -c creates the password file anew with the one account.
  runCommand("mosquitto_passwd -c -b " + d + "/passwd " + kUser + " " + kPassword);
  std::ofstream conf(d + "/mosquitto.conf");
  // As root mosquitto would drop to its own user, which cannot read this
  // private folder.
  conf << "user root\nper_listener_settings false\nallow_anonymous false\n"
       << "password_file " << d << "/passwd\n"
       << "log_dest file " << d << "/mosquitto.log\n"
       << "max_queued_messages 10000\n";
  // Zero leaves the line out, keeping mosquitto's default.
  if (options.maxInflight > 0) conf << "max_inflight_messages " << options.maxInflight << "\n";
  if (options.persistence) {
    conf << "persistence true\npersistence_location " << d << "/\nautosave_interval 1\n"
         << "queue_qos0_messages true\n";
  }
  // The same TLS port on both loopback addresses, with one certificate for both.
  for (const char* address : {"127.0.0.1", "127.0.0.2"}) {
    conf << "listener " << tlsPort_ << " " << address << "\n"
         << "cafile " << d << "/ca.crt\ncertfile " << d << "/server.crt\nkeyfile " << d << "/server.key\n";
  }
  conf << "listener " << certPort_ << " 127.0.0.1\n"
       << "cafile " << d << "/ca.crt\ncertfile " << d << "/server.crt\nkeyfile " << d << "/server.key\n"
       << "require_certificate true\n";
  // No TLS here, but per_listener_settings false applies the password file and allow_anonymous
  // false to this listener as well.
  conf << "listener " << plainPort_ << " 127.0.0.1\n";
  // Closing flushes the file before mosquitto reads it.
  conf.close();
  start();
}

MosquittoBroker::~MosquittoBroker() = default;

void MosquittoBroker::start() {
  process_ = std::make_unique<PeerProcess>(
      std::vector<std::string>{"mosquitto", "-c", (dir_.path() / "mosquitto.conf").string()},
      dir_.path() / "stdout.log");
  for (const std::uint16_t port : {tlsPort_, certPort_, plainPort_}) {
    if (!waitForPort("127.0.0.1", port)) {
      throw std::runtime_error("mosquitto does not listen on " + std::to_string(port) + ": " + log() +
                               readFile(dir_.path() / "stdout.log"));
    }
  }
}

// Resetting runs PeerProcess's destructor, which sends SIGTERM and waits before falling back to
// SIGKILL.
void MosquittoBroker::stop() { process_.reset(); }

void MosquittoBroker::pause() {
  if (process_) process_->pause();
}

void MosquittoBroker::resume() {
  if (process_) process_->resume();
}

void MosquittoBroker::kill() {
  // A negative pid signals the whole process group; SIGKILL ends it even while stopped, and the
  // reset still reaps the leader.
  if (!process_) return;
  ::kill(-process_->pid(), SIGKILL);
  process_.reset();
}

std::string MosquittoBroker::caFile() const { return (dir_.path() / "ca.crt").string(); }
std::string MosquittoBroker::clientCertFile() const { return (dir_.path() / "client.crt").string(); }
std::string MosquittoBroker::clientKeyFile() const { return (dir_.path() / "client.key").string(); }
std::string MosquittoBroker::serverCertFile() const { return (dir_.path() / "server.crt").string(); }
std::string MosquittoBroker::serverKeyFile() const { return (dir_.path() / "server.key").string(); }
// Reads the whole log file on each call.
std::string MosquittoBroker::log() const { return readFile(dir_.path() / "mosquitto.log"); }

MqttSubscriber::MqttSubscriber(const MosquittoBroker& broker, const std::string& filter)
    : MqttSubscriber(broker, filter, Options{}) {}

MqttSubscriber::MqttSubscriber(const MosquittoBroker& broker, const std::string& filter, const Options& options) {
  std::vector<std::string> session;
  // -c turns off clean session and -i names the client.
  if (!options.clientId.empty()) session = {"-c", "-i", options.clientId};
  // Line-buffered: mosquitto_sub flushes only after a message, and the
  // SUBACK line must show before one arrives.
  std::vector<std::string> argv{"stdbuf",
                               "-oL",
                               "mosquitto_sub",
                               "-h",
                               "127.0.0.1",
                               "-p",
                               std::to_string(broker.tlsPort()),
                               "--cafile",
                               broker.caFile(),
                               "-u",
                               MosquittoBroker::kUser,
                               "-P",
                               MosquittoBroker::kPassword,
                               "-t",
                               filter,
                               "-q",
                               "1",
                               "-d",
                               "-F",
                               "MSG %t %q %r %U %x"};
  argv.insert(argv.end(), session.begin(), session.end());
  // PeerProcess appends the subscriber's stdout and stderr, including the -d debug lines, to
  // out.txt.
  process_ = std::make_unique<PeerProcess>(std::move(argv), output());
  // Polls the output every 20 ms for up to 10 s for the debug line that -d prints when the SUBACK
  // arrives.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (readFile(output()).find("received SUBACK") == std::string::npos) {
    if (std::chrono::steady_clock::now() > deadline) {
      throw std::runtime_error("mosquitto_sub got no SUBACK: " + readFile(output()));
    }
    std::this_thread::sleep_for(20ms);
  }
}

MqttSubscriber::~MqttSubscriber() = default;

const std::vector<MqttReceived>& MqttSubscriber::received() const {
  // Takes only the bytes past offset_ and adds them to a partial line kept from the previous call;
  // only complete lines are parsed.
  pending_ += readAppended(output(), offset_);
  std::size_t start = 0;
  for (std::size_t end; (end = pending_.find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string_view line(pending_.data() + start, end - start);
    // Debug lines from -d share the output and are skipped.
    if (!line.starts_with("MSG ")) continue;
    // "MSG <topic> <qos> <retained> <unix time> <hex payload>"; the topics
    // of these tests have no blanks.
    std::istringstream fields{std::string(line.substr(4))};
    MqttReceived r;
    std::string time;
    std::string hex;
    // The payload is printed as hex so blanks or binary bytes in it cannot break the field split;
    // an empty payload prints no hex, so the last read fails and hex stays empty.
    fields >> r.topic >> r.qos >> r.retained >> time >> hex;
    r.payload = fromHex(hex);
    r.arrival = fromUnixTime(time);
    received_.push_back(std::move(r));
  }
  // Keeps only the unfinished tail after the last newline.
  pending_.erase(0, start);
  return received_;
}

bool MqttSubscriber::waitFor(std::size_t n, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Each round only reads what was appended since the last one, so a 2 ms poll stays cheap.
  while (received().size() < n) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

}  // namespace pyx::test
