// The broker TLS probe over Asio's OpenSSL stream. The host check is
// OpenSSL's own (SSL_set1_host, or the IP address parameter for a literal),
// so a mismatch comes back as a verify result with its own text rather than
// as an anonymous refusal from a callback.
#include "mqtt/broker_tls_probe.h"

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <memory>
#include <tuple>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace pyx {
namespace {

namespace ssl = asio::ssl;
using asio::ip::tcp;
using boost::system::error_code;
using Step = BrokerTlsFailure::Step;

std::optional<BrokerTlsFailure> failure(Step step, std::string text) {
  return BrokerTlsFailure{step, std::move(text)};
}

// The probe's network objects and its one deadline. When the deadline
// passes, the watchdog cancels the lookup and closes the socket, which ends
// whichever step is under way at once, TLS handshake included; the step
// then sees `expired`. Shared with the watchdog only weakly, so a watchdog
// firing after the probe returned touches nothing.
struct Attempt {
  Attempt(const asio::any_io_executor& executor, ssl::context& context)
      : resolver(executor), stream(executor, context), deadline(executor) {}

  void arm(BootClock::duration limit) {
    deadline.expires_after(limit);
    deadline.async_wait([self = weak](const error_code& error) {
      const auto attempt = self.lock();
      if (error || !attempt) return;
      attempt->expired = true;
      attempt->resolver.cancel();
      error_code ignored;
      attempt->stream.next_layer().close(ignored);
    });
  }

  tcp::resolver resolver;
  ssl::stream<tcp::socket> stream;
  BootTimer deadline;
  bool expired = false;
  std::weak_ptr<Attempt> weak;
};

}  // namespace

asio::awaitable<std::optional<BrokerTlsFailure>> probeBrokerTls(std::string host, std::uint16_t port,
                                                                MqttTlsOptions tls, BootClock::duration limit) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  const std::string target = host + ":" + std::to_string(port);
  const auto outcome = asio::as_tuple(asio::use_awaitable);

  ssl::context context(ssl::context::tls_client);
  error_code error;
  if (tls.caFile) {
    context.load_verify_file(*tls.caFile, error);
    if (error) co_return failure(Step::caFile, "cannot load the CA file " + *tls.caFile + ": " + error.message());
  } else {
    context.set_default_verify_paths(error);
    if (error) co_return failure(Step::caFile, "cannot load the system's trust store: " + error.message());
  }
  if (tls.clientCertFile) {
    context.use_certificate_chain_file(*tls.clientCertFile, error);
    if (error) {
      co_return failure(Step::clientCertificate,
                        "cannot load the client certificate " + *tls.clientCertFile + ": " + error.message());
    }
    // As for the client library: the key may sit in the certificate's file.
    const std::string keyFile = tls.clientKeyFile.value_or(*tls.clientCertFile);
    context.use_private_key_file(keyFile, ssl::context::pem, error);
    if (error) {
      co_return failure(Step::clientCertificate, "cannot load the client key " + keyFile + ": " + error.message());
    }
  }
  context.set_verify_mode(ssl::verify_peer);

  const auto attempt = std::make_shared<Attempt>(executor, context);
  attempt->weak = attempt;
  SSL* const handle = attempt->stream.native_handle();
  const auto literal = asio::ip::make_address(host, error);
  if (error) {
    // A name: sent for virtual hosting, and checked against the certificate.
    SSL_set_tlsext_host_name(handle, host.c_str());
    SSL_set1_host(handle, host.c_str());
  } else {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(handle), literal.to_string().c_str());
  }
  attempt->arm(limit);

  auto [lookupError, endpoints] =
      co_await attempt->resolver.async_resolve(host, std::to_string(port), tcp::resolver::numeric_service, outcome);
  if (attempt->expired) co_return failure(Step::lookup, "no answer looking up " + host);
  if (lookupError) co_return failure(Step::lookup, "cannot look up " + host + ": " + lookupError.message());

  error_code connectError = asio::error::host_not_found;
  for (const auto& entry : endpoints) {
    std::tie(connectError) = co_await attempt->stream.next_layer().async_connect(entry.endpoint(), outcome);
    if (attempt->expired) co_return failure(Step::connect, "no TCP connection to " + target + " in time");
    if (!connectError) break;
  }
  if (connectError) co_return failure(Step::connect, "cannot connect to " + target + ": " + connectError.message());

  const auto [handshakeError] = co_await attempt->stream.async_handshake(ssl::stream_base::client, outcome);
  if (attempt->expired) co_return failure(Step::handshake, "no TLS handshake from " + target + " in time");
  if (handshakeError) {
    const long verified = SSL_get_verify_result(handle);
    if (verified == X509_V_ERR_HOSTNAME_MISMATCH || verified == X509_V_ERR_IP_ADDRESS_MISMATCH) {
      co_return failure(Step::hostName, "TLS certificate verify failed: the broker's certificate does not name " + host);
    }
    if (verified != X509_V_OK) {
      co_return failure(Step::verify,
                        std::string("TLS certificate verify failed: ") + X509_verify_cert_error_string(verified));
    }
    co_return failure(Step::handshake, "TLS handshake with " + target + " failed: " + handshakeError.message());
  }
  attempt->deadline.cancel();
  error_code closed;
  attempt->stream.next_layer().close(closed);
  co_return std::nullopt;
}

}  // namespace pyx
