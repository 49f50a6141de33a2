#pragma once

// The stand-in's own test PKI: CA keys and certificates, server certificates, and the signing
// of certificate requests. Failures are std::runtime_error naming the step.

#include <string>
#include <vector>

namespace standin {

struct KeyPair {
    std::string keyPem;
    std::string certPem;
};

// A self-signed CA whose subject CN is `name`.
KeyPair makeCA(std::string const& name);
// A certificate for `commonName` (also a DNS name, with "localhost" and 127.0.0.1), signed by
// the CA.
KeyPair makeServer(KeyPair const& ca, std::string const& commonName);

struct SignedRequest {
    std::string certPem;
    // Subject entries in their order, "C=US/O=.../CN=.../OU=...".
    std::string subject;
    std::string commonName;
    int keyBits = 0;
};
// Verifies the request's signature and signs its subject and public key with the CA.
SignedRequest signRequest(KeyPair const& ca, std::string const& csrPem);

// The common name of a certificate in PEM text.
std::string commonName(std::string const& certPem);

} // namespace standin
