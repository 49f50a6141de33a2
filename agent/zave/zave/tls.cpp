/*
 * Decides, once a TLS handshake is over, whether the peer's certificate is acceptable and which
 * node id it certifies. Both checks fill a Peer with the certificate and the last entry of its
 * verified chain, then ask a ProductAuthority whether that entry is one of its own. An accepted
 * peer has to pass that test, while a dialled one may match the host instead. Every refusal leaves
 * as a std::runtime_error that says why.
 */
#include "zave/zave/tls.h"

#include <cstring>
#include <stdexcept>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "zave/zave/frames.h"

namespace zave::detail {

ProductAuthority::~ProductAuthority() {
    for (auto* c : m_certificates) X509_free(c);
}

std::size_t ProductAuthority::add(std::string const& pem) {
    std::size_t n = 0;
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    if (!bio) return 0;
    // A block that does not parse ends the loop: the certificates before it stay added, those
    // after it are not read.
    while (X509* c = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
        m_certificates.push_back(c);
        ++n;
    }
    // The loop ends on a failed read even at the end of the text; its entry left in OpenSSL's
    // error queue could be taken for the failure of a later TLS call.
    ERR_clear_error();
    BIO_free(bio);
    return n;
}

bool ProductAuthority::contains(x509_st* certificate) const {
    if (!certificate) return false;
    // Compared by content, since the chain holds its own X509 objects.
    for (auto* c : m_certificates)
        if (X509_cmp(c, certificate) == 0) return true;
    return false;
}

std::optional<boost::uuids::uuid> nodeIdOf(std::string const& commonName) {
    auto const at = commonName.rfind('@');
    if (at == std::string::npos) return std::nullopt;
    try {
        return to_uuid(commonName.substr(at + 1));
    } catch (std::exception const&) {
        return std::nullopt;
    }
}

namespace {

std::string commonNameOf(X509* certificate) {
    char buffer[256] = {};
    int const n = X509_NAME_get_text_by_NID(X509_get_subject_name(certificate), NID_commonName, buffer,
                                            sizeof buffer);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

struct Peer {
    X509* certificate = nullptr;  // owned
    X509* anchor = nullptr;       // borrowed from the verified chain
    ~Peer() {
        if (certificate) X509_free(certificate);
    }
};

void readPeer(SSL* ssl, Peer& peer) {
    // This call hands over a reference, which ~Peer releases even when a throw below leaves the
    // function.
    peer.certificate = SSL_get_peer_certificate(ssl);
    if (!peer.certificate) throw std::runtime_error("the peer presented no certificate");
    // The verify result is X509_V_OK too when no certificate came, so the null test has to stand
    // first.
    if (SSL_get_verify_result(ssl) != X509_V_OK) throw std::runtime_error("the peer's certificate did not verify");
    STACK_OF(X509)* chain = SSL_get0_verified_chain(ssl);
    int const n = chain ? sk_X509_num(chain) : 0;
    if (n <= 0) throw std::runtime_error("the peer's certificate has no verified chain");
    // The leaf is entry 0 and the anchor the last: entry 2 in a chain of 3.
    peer.anchor = sk_X509_value(chain, n - 1);
}

} // namespace

boost::uuids::uuid checkAcceptedPeer(ssl_st* ssl, ProductAuthority const& authority) {
    Peer peer;
    readPeer(ssl, peer);
    if (!authority.contains(peer.anchor))
        throw std::runtime_error("the peer's certificate is not issued by the product authority");
    auto const cn = commonNameOf(peer.certificate);
    auto id = nodeIdOf(cn);
    if (!id) throw std::runtime_error("the peer's certificate names no node id (common name \"" + cn + "\")");
    return *id;
}

std::optional<boost::uuids::uuid> checkDialledPeer(ssl_st* ssl, ProductAuthority const& authority,
                                                   std::string const& host) {
    Peer peer;
    readPeer(ssl, peer);
    if (authority.contains(peer.anchor)) {
        // A node of the product authority: its hello must then carry the id it is certified for.
        auto const cn = commonNameOf(peer.certificate);
        auto id = nodeIdOf(cn);
        if (!id) throw std::runtime_error("the peer's certificate names no node id (common name \"" + cn + "\")");
        return id;
    }
    int matched = X509_check_ip_asc(peer.certificate, host.c_str(), 0);
    if (matched < 0 || matched == 0) {
        // Not an address (or not this one): the host name then.
        matched = X509_check_host(peer.certificate, host.data(), host.size(), 0, nullptr);
    }
    if (matched != 1) throw std::runtime_error("the peer's certificate does not match the host " + host);
    return std::nullopt;
}

} // namespace zave::detail
