// Gathers the TLS records a connection writes during one turn of the loop
// into a single socket write. The client library writes every MQTT packet
// with its own SSL_write, each a system call and, over loopback or a busy
// link, a TCP segment of its own that the receiving side handles apart; in
// a burst of small messages those calls cost more than everything else the
// bridge does per message. With a buffer between the TLS layer and the
// socket, records collect until the owner flushes, once the loop has
// handed over what it had. Used by MosquittoSession on the library's SSL
// object after the handshake. Loop thread only, like the connection.
#pragma once

#include <openssl/ssl.h>

namespace pyx {

// Puts a write buffer of `bytes` between `ssl` and its socket, and keeps
// the connection's record buffers between writes. Records still go out by
// themselves when the buffer fills. False when OpenSSL refused.
bool startWriteBatching(SSL* ssl, int bytes);

// Whether records wait in the buffer.
bool writesWaiting(SSL* ssl);

enum class FlushOutcome { flushed, blocked, failed };

// Writes what waits to the socket: all of it, or what the socket took
// (blocked: again once it is writable), or failed (errno tells why).
FlushOutcome flushWrites(SSL* ssl);

// Takes the buffer out again, so that the library's own writes reach the
// socket directly (its disconnect closes the socket right after writing).
// Only when nothing waits; false otherwise, and the buffer stays.
bool stopWriteBatching(SSL* ssl);

}  // namespace pyx
