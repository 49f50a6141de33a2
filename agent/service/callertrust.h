#pragma once

// Who may call what. A verified certificate proves only that its holder is enrolled with the
// same authority as this machine: every machine of the site holds one. Secrets go only to
// callers whose transport says who they are; a call that acts on this machine (reads or writes
// its paths or devices, runs a program, changes its storage nodes, stops, decommissions or
// updates it, or starts a job that connects where its request says) is served only to those
// that direct it or are the machine itself.

#include <string>
#include <string_view>
#include <vector>

#include "os/uuid.h"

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

// The common name of the certificate the peer presented, when mutual TLS verified one; empty
// otherwise.
std::string peerCommonName(grpc::ServerContext const& context);

// The certificate names a setting lists (names separated by commas, blanks around them
// ignored); when it is unset or names nobody, the name of the director that directs this
// machine, "director@" and DIRECTOR_SERVICE_NODE_ID; empty when neither names anyone.
std::vector<std::string> allowedIdentities(char const* setting);

// The setting that lists the identities, in place of the director's, that may make the calls
// that act on this machine.
inline constexpr char const* kMachineAllowedIdentities = "MACHINE_ALLOWED_IDENTITIES";

// Who, besides the director, may act on this machine. Set by the agent as it learns them.
// The names of this machine's own certificate (the one its server shows and its local tools
// use): added when the server starts with TLS.
void addOwnIdentity(std::string const& commonName);
// The same, from the PEM text of the certificate (its first, in a chain) the server shows: its
// first common name, the one gRPC reads from a peer's certificate.
void addOwnCertificate(std::string const& pem);
// Whether the server serves without TLS: its callers then cannot be told apart, and its
// listener is kept to the loopback interface unless told otherwise.
void setServingWithoutTls(bool plain);
// The site leader the director assigned: its scheduler starts this machine's jobs.
void setSiteLeader(UUID const& id);

enum class MachineCall {
    // Served to the director (or the configured list), the machine itself, the in-process
    // channel and, on a server without TLS, loopback callers whose socket belongs to root or to
    // the agent's own user.
    Direct,
    // As Direct, and to the site leader whose scheduler starts this machine's jobs.
    Scheduled,
};

// Returns when the caller may make `call` (its service and method, "Convert.Convert"); else
// logs "Machine call refused" naming the call and the caller (on a server without TLS, the
// uid that owns its socket), and throws UNAUTHORIZED_REQUEST.
void requireMachineAuthority(grpc::ServerContext const& context, std::string_view call,
                             MachineCall kind = MachineCall::Direct);

}  // namespace zorv
