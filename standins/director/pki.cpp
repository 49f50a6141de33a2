/*
 * Makes RSA keys and X.509 certificates with OpenSSL and passes them in and out as PEM text, so
 * callers never hold OpenSSL objects. makeCA, makeServer and signRequest follow one path: newCert
 * fills in the common fields, then the issuer and extensions are added, and the signature comes
 * last because it covers everything before it. Smart pointers own most OpenSSL objects, so they
 * are freed when check throws halfway. No state is kept between calls.
 */
#include "pki.h"

#include <memory>
#include <stdexcept>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace standin {

namespace {

// Takes the free function as a template argument, so the pointers below need no deleter passed in
// at each use.
template <typename T, void (*F)(T*)>
struct Deleter {
    void operator()(T* p) const { F(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using Req = std::unique_ptr<X509_REQ, Deleter<X509_REQ, X509_REQ_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

void check(bool ok, char const* what) {
    if (!ok) throw std::runtime_error(std::string("stand-in PKI: ") + what);
}

// The data pointer leads into the BIO's own buffer and has no closing zero, so the text is copied
// by length before the caller frees the BIO.
std::string bioText(BIO* bio) {
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<std::size_t>(n));
}

Pkey newKey() {
    Pkey key(EVP_RSA_gen(2048));
    check(key != nullptr, "key generation");
    return key;
}

std::string keyPem(EVP_PKEY* key) {
    Bio bio(BIO_new(BIO_s_mem()));
    // No cipher and no passphrase: the key is written unencrypted, so readKey can load it without
    // asking for one.
    check(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1, "key PEM");
    return bioText(bio.get());
}

std::string certPem(X509* cert) {
    Bio bio(BIO_new(BIO_s_mem()));
    check(PEM_write_bio_X509(bio.get(), cert) == 1, "certificate PEM");
    return bioText(bio.get());
}

Pkey readKey(std::string const& pem) {
    Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    Pkey key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
    check(key != nullptr, "reading a key");
    return key;
}

Cert readCert(std::string const& pem) {
    Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    Cert cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    check(cert != nullptr, "reading a certificate");
    return cert;
}

// Builds one extension from OpenSSL's configuration syntax. The context supplies the certificates
// that some values are derived from: "hash" is computed from the subject's public key, so newCert
// must have set it before.
void addExtension(X509* cert, X509* issuer, int nid, char const* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    check(ext != nullptr, "extension");
    X509_add_ext(cert, ext, -1);
    // X509_add_ext stores a copy, so this one is still ours to free.
    X509_EXTENSION_free(ext);
}

// Leaves issuer, extensions and signature to the caller. Subject and key are taken over without
// ownership, so the caller still frees its own.
Cert newCert(X509_NAME const* subject, EVP_PKEY* publicKey) {
    Cert cert(X509_new());
    // Versions count from zero: 2 stands for X.509 v3, which extensions require.
    X509_set_version(cert.get(), 2);
    unsigned char serial[16];
    RAND_bytes(serial, sizeof serial);
    // Clears the top bit, so 0xff becomes 0x7f. The serial is then positive without an extra
    // leading byte and stays within 16 bytes.
    serial[0] &= 0x7f;
    BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
    BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
    BN_free(bn);
    // Valid from an hour ago, so a peer whose clock runs slightly behind does not refuse a fresh
    // certificate.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 365L * 24 * 3600);
    X509_set_subject_name(cert.get(), subject);
    X509_set_pubkey(cert.get(), publicKey);
    return cert;
}

// The caller owns the returned name and frees it once newCert has copied it.
X509_NAME* cnName(std::string const& cn) {
    X509_NAME* name = X509_NAME_new();
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8, reinterpret_cast<unsigned char const*>("Director stand-in"),
                               -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<unsigned char const*>(cn.c_str()), -1,
                               -1, 0);
    return name;
}

// Gives the first CN entry, or an empty text when the name has none.
std::string nameCN(X509_NAME const* name) {
    int i = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
    if (i < 0) return {};
    auto* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i));
    return std::string(reinterpret_cast<char const*>(ASN1_STRING_get0_data(data)),
                       static_cast<std::size_t>(ASN1_STRING_length(data)));
}

} // namespace

KeyPair makeCA(std::string const& name) {
    auto key = newKey();
    X509_NAME* subject = cnName(name);
    auto cert = newCert(subject, key.get());
    // Subject and issuer are the same, which makes this a root.
    X509_set_issuer_name(cert.get(), subject);
    X509_NAME_free(subject);
    addExtension(cert.get(), cert.get(), NID_basic_constraints, "critical,CA:TRUE");
    addExtension(cert.get(), cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
    addExtension(cert.get(), cert.get(), NID_subject_key_identifier, "hash");
    // X509_sign returns the signature's length, and 0 on failure, hence the test for more than 0.
    check(X509_sign(cert.get(), key.get(), EVP_sha256()) > 0, "CA signature");
    return {keyPem(key.get()), certPem(cert.get())};
}

KeyPair makeServer(KeyPair const& ca, std::string const& commonName) {
    auto caKey = readKey(ca.keyPem);
    auto caCert = readCert(ca.certPem);
    auto key = newKey();
    X509_NAME* subject = cnName(commonName);
    auto cert = newCert(subject, key.get());
    X509_NAME_free(subject);
    X509_set_issuer_name(cert.get(), X509_get_subject_name(caCert.get()));
    addExtension(cert.get(), caCert.get(), NID_basic_constraints, "critical,CA:FALSE");
    addExtension(cert.get(), caCert.get(), NID_ext_key_usage, "serverAuth,clientAuth");
    std::string san = "DNS:" + commonName + ",DNS:localhost,IP:127.0.0.1";
    addExtension(cert.get(), caCert.get(), NID_subject_alt_name, san.c_str());
    check(X509_sign(cert.get(), caKey.get(), EVP_sha256()) > 0, "server signature");
    return {keyPem(key.get()), certPem(cert.get())};
}

SignedRequest signRequest(KeyPair const& ca, std::string const& csrPem) {
    auto caKey = readKey(ca.keyPem);
    auto caCert = readCert(ca.certPem);
    Bio bio(BIO_new_mem_buf(csrPem.data(), static_cast<int>(csrPem.size())));
    Req req(PEM_read_bio_X509_REQ(bio.get(), nullptr, nullptr, nullptr));
    if (!req) throw std::invalid_argument("not a PEM certificate request");
    Pkey publicKey(X509_REQ_get_pubkey(req.get()));
    // The request is signed with its own key, so this shows that the requester holds the private
    // key and the content was not changed.
    if (!publicKey || X509_REQ_verify(req.get(), publicKey.get()) != 1)
        throw std::invalid_argument("the request's signature does not verify");

    SignedRequest out;
    X509_NAME const* subject = X509_REQ_get_subject_name(req.get());
    for (int i = 0; i < X509_NAME_entry_count(subject); ++i) {
        auto* entry = X509_NAME_get_entry(subject, i);
        auto nid = OBJ_obj2nid(X509_NAME_ENTRY_get_object(entry));
        auto* data = X509_NAME_ENTRY_get_data(entry);
        if (!out.subject.empty()) out.subject += '/';
        out.subject += OBJ_nid2sn(nid);
        out.subject += '=';
        out.subject.append(reinterpret_cast<char const*>(ASN1_STRING_get0_data(data)),
                           static_cast<std::size_t>(ASN1_STRING_length(data)));
    }
    out.commonName = nameCN(subject);
    out.keyBits = EVP_PKEY_get_bits(publicKey.get());

    // Takes just the subject and public key from the request. Extensions it asks for are not
    // copied; those below are fixed here.
    auto cert = newCert(subject, publicKey.get());
    X509_set_issuer_name(cert.get(), X509_get_subject_name(caCert.get()));
    addExtension(cert.get(), caCert.get(), NID_basic_constraints, "critical,CA:FALSE");
    addExtension(cert.get(), caCert.get(), NID_ext_key_usage, "serverAuth,clientAuth");
    // A subject without a CN is still signed, but has no name to put into this extension.
    if (!out.commonName.empty()) {
        std::string san = "DNS:" + out.commonName;
        addExtension(cert.get(), caCert.get(), NID_subject_alt_name, san.c_str());
    }
    check(X509_sign(cert.get(), caKey.get(), EVP_sha256()) > 0, "request signature");
    out.certPem = certPem(cert.get());
    return out;
}

// Throws when the text holds no certificate, and returns an empty text when the certificate has no
// CN.
std::string commonName(std::string const& pem) {
    auto cert = readCert(pem);
    return nameCN(X509_get_subject_name(cert.get()));
}

} // namespace standin
