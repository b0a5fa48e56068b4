// A write buffer between a TLS connection and its socket.
#include "mqtt/tls_write_batch.h"

#include <openssl/bio.h>

namespace pyx {

namespace {

// The buffer is in place when the write side is a buffering filter in front
// of the connection's own socket BIO (the read side, which is untouched).
bool batching(SSL* ssl) {
  BIO* write = SSL_get_wbio(ssl);
  return write != nullptr && BIO_method_type(write) == BIO_TYPE_BUFFER && BIO_next(write) == SSL_get_rbio(ssl);
}

}  // namespace

bool startWriteBatching(SSL* ssl, int bytes) {
  if (ssl == nullptr) return false;
  if (batching(ssl)) return true;
  BIO* socket = SSL_get_wbio(ssl);
  if (socket == nullptr || socket != SSL_get_rbio(ssl)) return false;
  BIO* buffer = BIO_new(BIO_f_buffer());
  if (buffer == nullptr) return false;
  if (BIO_set_write_buffer_size(buffer, bytes) <= 0 || BIO_up_ref(socket) != 1) {
    BIO_free(buffer);
    return false;
  }
  // The chain holds the reference just taken; SSL_set0_wbio drops the one
  // the write side held, and the read side keeps its own.
  BIO_push(buffer, socket);
  SSL_set0_wbio(ssl, buffer);
  // The client library has OpenSSL give its record buffers back after
  // every write and take them again for the next: two large allocations
  // per message. A connection that writes all the time keeps them.
  SSL_clear_mode(ssl, SSL_MODE_RELEASE_BUFFERS);
  return true;
}

bool writesWaiting(SSL* ssl) { return ssl != nullptr && batching(ssl) && BIO_wpending(SSL_get_wbio(ssl)) > 0; }

FlushOutcome flushWrites(SSL* ssl) {
  if (!writesWaiting(ssl)) return FlushOutcome::flushed;
  BIO* buffer = SSL_get_wbio(ssl);
  if (BIO_flush(buffer) > 0) return FlushOutcome::flushed;
  return BIO_should_retry(buffer) ? FlushOutcome::blocked : FlushOutcome::failed;
}

bool stopWriteBatching(SSL* ssl) {
  if (ssl == nullptr || !batching(ssl)) return true;
  if (writesWaiting(ssl)) return false;
  BIO* socket = SSL_get_rbio(ssl);
  if (BIO_up_ref(socket) != 1) return false;
  // Frees the buffer and the chain's reference to the socket BIO.
  SSL_set0_wbio(ssl, socket);
  return true;
}

}  // namespace pyx
