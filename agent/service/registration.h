#pragma once

// The node's own identity and its trust in the director, settled by start-up before the agent
// exists: the service node id, the director's pinned root certificate, and the certificate the
// director's CA signs for a key made here.

#include <filesystem>
#include <string>

#include "common/config/service.h"
#include "os/uuid.h"
#include "os/zallocator.h"

namespace zorv {

// Settles SERVICE_NODE_ID: keeps a random id, keeps a derived one while the machine is the
// same, else derives a new one (and forgets the enrolment that named the old one). The DMI
// product UUID is read from __ZORV_DMI_DIR when set.
void initServiceNodeID(Service service);

// Pins the director's root certificate and enrols a CA-signed certificate, unless secure
// channels are off or (without force) a whole enrolment is already there. Nothing is written
// until the CA has signed; then the three enrolment files and common.env are replaced, each
// whole, and any failure is raised.
void establishDirectorTrust(Service service, bool force);

// Removes the enrolment files; missing files and failures are ignored.
void resetDirectorTrust(Service service);

// The two HTTPS fetches of the director (host, port text). With `verify` the server must
// verify against the system trust store; without, the body is checked by the caller.
std::string requestDirectorCertificates(std::string const& address, std::string const& port,
                                        bool verify);
UUID requestDirectorServiceNodeUUID(std::string const& address, std::string const& port,
                                    bool verify);

// The upper-case, colon-separated SHA-256 fingerprint of the bundle's first certificate.
std::string getRootCertificateInformation(std::string const& bundle);

// The pinned first certificate of the bundle followed by the bundle's certificates that it
// signed; every other one is dropped with a warning naming its subject.
std::string pinnedBundle(std::string const& bundle);

std::string httpGetRequest(std::string const& url, bool verify);

// The enrolment as signed: the PEM texts to be stored.
struct Enrolment {
    std::string certificate;
    secure_string privateKey;
};

// Whether the key in PEM text belongs to the certificate in PEM text.
bool keyMatchesCertificate(secure_string const& keyPem, std::string const& certPem);

// Makes a key and a request, has the CA sign it over a channel trusting `trustRoots`, and
// returns what is to be stored; writes nothing.
Enrolment issueCertSigningRequest(Service service, std::string const& trustRoots);

} // namespace zorv
