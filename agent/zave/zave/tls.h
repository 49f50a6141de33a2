#pragma once

// The checks of a tunnel peer's certificate after the TLS handshake, beside the chain check
// that the TLS library runs. Declared without OpenSSL's headers.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/uuid/uuid.hpp>

struct ssl_st;
struct x509_st;

namespace zave::detail {

// The certificates of the product's authority file: the only anchors that certify agents.
class ProductAuthority {
public:
    ProductAuthority() = default;
    ~ProductAuthority();
    ProductAuthority(ProductAuthority const&) = delete;
    ProductAuthority& operator=(ProductAuthority const&) = delete;
    // Adds the PEM certificates of the text; returns how many were read.
    std::size_t add(std::string const& pem);
    bool contains(x509_st* certificate) const;
    bool empty() const { return m_certificates.empty(); }

private:
    std::vector<x509_st*> m_certificates;
};

// The node id of a common name of the form "service@id", if it has one.
std::optional<boost::uuids::uuid> nodeIdOf(std::string const& commonName);

// An accepted peer: its verified chain must end at a product authority and its common name
// must name a node id, which is returned. Throws std::runtime_error with the reason otherwise.
boost::uuids::uuid checkAcceptedPeer(ssl_st* ssl, ProductAuthority const& authority);

// A responder dialled at `host`: certified by the product authority, its common name must name
// a node id, which is returned; certified through the system bundle, its certificate must match
// the host (no id then). Throws std::runtime_error with the reason otherwise.
std::optional<boost::uuids::uuid> checkDialledPeer(ssl_st* ssl, ProductAuthority const& authority,
                                                   std::string const& host);

} // namespace zave::detail
