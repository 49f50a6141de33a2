#pragma once

// Who may be told secrets: the answers of the storage-side services that can carry an image
// key in the clear, a repository's data key or a node's credentials go only to the callers
// named here, and to no caller over an insecure channel or one that showed no certificate.

#include <string>

namespace grpc {
class ServerContext;
}

namespace zorv {

// This agent's own in-process channel, or a peer whose certificate the server verified
// (mutual TLS: the agent's server requires and verifies client certificates).
bool mayReceiveSecrets(grpc::ServerContext const& context);

// The error for a call refused because its answer would carry secrets: PERMISSION_DENIED on
// the wire, with what the caller asked for in the message.
[[noreturn]] void refuseSecrets(std::string const& what);

}  // namespace zorv
