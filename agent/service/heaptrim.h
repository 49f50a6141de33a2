#pragma once

// A TLS handshake that a caller starts and never finishes holds about 100 KiB of the heap until
// the handshake deadline ends it (OpenSSL's record buffers and buffer pair, the first read).
// Each of the process's heaps keeps what was freed in it resident, so rounds of such handshakes
// leave the agent ever larger although nothing holds that memory any more. Once the connections
// have stopped coming for longer than the handshake deadline, the pages freed since are handed
// back to the system.

#include <chrono>

namespace zorv::connections {

// Called for every connection the server takes: the hand-back follows once no connection has
// come for `handshakeTimeout` and a second more, or at the latest twice that long after this one
// when they keep coming.
void trimHeapAfterHandshakes(std::chrono::milliseconds handshakeTimeout);

} // namespace zorv::connections
