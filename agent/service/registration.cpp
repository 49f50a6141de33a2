#include "service/registration.h"

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <memory>
#include <regex>
#include <sstream>
#include <vector>

#include <boost/beast/http.hpp>
#include <fmt/format.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/security/credentials.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "ca.grpc.pb.h"
#include "client/grpc/grpcclient.h"
#include "common/config/channel.h"
#include "common/config/config.h"
#include "common/config/http.h"
#include "errors.pb.h"
#include "os/errors/error.h"
#include "os/errors/grpc_status.h"
#include "os/errors/library_errors.h"
#include "os/file.h"
#include "os/log/log.h"
#include "os/sysinfo.h"

namespace fs = std::filesystem;

namespace zorv {

namespace {

namespace bh = boost::beast::http;

template <typename T, void (*F)(T*)>
struct Free {
    void operator()(T* p) const { F(p); }
};
using Bio = std::unique_ptr<BIO, Free<BIO, BIO_free_all>>;
using X509Ptr = std::unique_ptr<X509, Free<X509, X509_free>>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, Free<EVP_PKEY, EVP_PKEY_free>>;
using ReqPtr = std::unique_ptr<X509_REQ, Free<X509_REQ, X509_REQ_free>>;
using BnPtr = std::unique_ptr<BIGNUM, Free<BIGNUM, BN_free>>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, Free<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;

Error trustError(std::string const& message) {
    return Error(proto::errc::DIRECTOR_TRUST_ERROR, std::error_code(), message);
}

Error csrFailure() {
    return Error(openssl::lastError(""), proto::errc::CSR_FAILURE, source_location::current(),
                 "Unable to issue CSR to Director");
}

// Every certificate block of a bundle, in order.
std::vector<std::string> certificateBlocks(std::string const& bundle) {
    static std::regex const pattern(
        "-----BEGIN CERTIFICATE-----[A-Za-z0-9\\r\\n\\+\\/=]+-----END CERTIFICATE-----");
    std::vector<std::string> out;
    for (auto it = std::sregex_iterator(bundle.begin(), bundle.end(), pattern); it != std::sregex_iterator(); ++it)
        out.push_back(it->str());
    return out;
}

X509Ptr decodeCertificate(std::string const& pem) {
    Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!bio) return nullptr;
    return X509Ptr(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

std::string subjectText(X509* cert) {
    Bio bio(BIO_new(BIO_s_mem()));
    if (!bio) return "?";
    X509_NAME_print_ex(bio.get(), X509_get_subject_name(cert), 0, XN_FLAG_RFC2253);
    char* data = nullptr;
    long n = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(n));
}

std::string trimmed(std::string const& text) {
    auto const first = text.find_first_not_of(" \t\r\n\f\v");
    if (first == std::string::npos) return {};
    auto const last = text.find_last_not_of(" \t\r\n\f\v");
    return text.substr(first, last - first + 1);
}

std::string toUpper(std::string text) {
    for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

bool fileExists(fs::path const& path) {
    std::error_code ec;
    return fs::exists(path, ec);
}

// A test hook: __ZORV_TEST_ENROLMENT_KILL_AT names a step of storing an enrolment after which
// the process dies at once, so tests can check what a crash leaves behind.
void crashPoint(char const* step) {
    char const* at = std::getenv("__ZORV_TEST_ENROLMENT_KILL_AT");
    if (at && std::string(at) == step) ::raise(SIGKILL);
}

Error storeError(std::string const& message, fs::path const& path, int err) {
    Error error(proto::errc::FAILED_TO_WRITE_FILE, std::error_code(err, std::generic_category()), message);
    error.details().path(path.string());
    return error;
}

void syncDirectory(fs::path const& dir) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) throw storeError("Cannot open directory to sync", dir, errno);
    int rc = ::fsync(fd);
    int err = errno;
    ::close(fd);
    if (rc != 0) throw storeError("Cannot sync directory", dir, err);
}

void makePrivateDirectory(fs::path const& dir) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) throw storeError("Cannot create directory", dir, ec.value());
    if (::chmod(dir.c_str(), 0700) != 0) throw storeError("Cannot set directory mode", dir, errno);
}

void writePrivate(fs::path const& path, secure_string const& text) {
    auto written = file::write(path, text);
    if (!written) throw written.error();
}

// Replaces the three enrolment files so that a crash at any point leaves either the old set or
// the new one under the auth directory: the new set is staged in a sibling directory (with
// anything else the auth directory holds) and the two directories are exchanged in one step.
// A file system without the exchange gets the files renamed one by one, key first; a torn pair
// then fails the key check at the next start and enrols again.
void storeEnrolment(fs::path const& authDir, Enrolment const& enrolment, std::string const& bundle) {
    using Names = StartupConfig::FileNames;
    auto const parent = authDir.parent_path();
    if (!fileExists(parent)) makePrivateDirectory(parent);
    auto const staging = parent / (authDir.filename().string() + ".tmp");
    std::error_code ec;
    fs::remove_all(staging, ec);
    if (ec) throw storeError("Cannot remove stale staging directory", staging, ec.value());
    makePrivateDirectory(staging);

    writePrivate(staging / Names::privateKey, enrolment.privateKey);
    crashPoint("key");
    writePrivate(staging / Names::cert, secure_string(enrolment.certificate.begin(), enrolment.certificate.end()));
    crashPoint("cert");
    writePrivate(staging / Names::rootCerts, secure_string(bundle.begin(), bundle.end()));
    crashPoint("ca");

    bool const existed = fs::is_directory(authDir, ec);
    if (existed) {
        // Files of others in the directory stay with it.
        for (auto const& entry : fs::directory_iterator(authDir, ec)) {
            auto const name = entry.path().filename().string();
            if (name == Names::privateKey || name == Names::cert || name == Names::rootCerts) continue;
            std::error_code copyError;
            fs::copy(entry.path(), staging / name, fs::copy_options::recursive | fs::copy_options::copy_symlinks,
                     copyError);
            if (copyError) throw storeError("Cannot carry over file of auth directory", entry.path(), copyError.value());
        }
        if (ec) throw storeError("Cannot list auth directory", authDir, ec.value());
    }
    syncDirectory(staging);

    if (!existed) {
        if (::rename(staging.c_str(), authDir.c_str()) != 0) throw storeError("Cannot store enrolment", authDir, errno);
    } else if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, authDir.c_str(), RENAME_EXCHANGE) != 0) {
        int const err = errno;
        if (err != EINVAL && err != ENOSYS && err != ENOTSUP)
            throw storeError("Cannot store enrolment", authDir, err);
        for (char const* name : {Names::privateKey, Names::cert, Names::rootCerts}) {
            if (::rename((staging / name).c_str(), (authDir / name).c_str()) != 0)
                throw storeError("Cannot store enrolment", authDir / name, errno);
        }
    }
    syncDirectory(parent);
    crashPoint("swap");
    // After the exchange the staging name holds the old set.
    fs::remove_all(staging, ec);
    if (ec) log::impl(4, false, "Failed to remove old enrolment", "path", staging.string(), "error", ec.message());
}

fs::path enrolmentFile(Service service, char const* name) { return mutableAuthDir(service) / name; }

bool enrolmentEstablished(Service service) {
    using Names = StartupConfig::FileNames;
    for (char const* name : {Names::rootCerts, Names::cert, Names::privateKey})
        if (!fileExists(enrolmentFile(service, name))) return false;
    auto key = file::readTmpl<secure_string>(enrolmentFile(service, Names::privateKey));
    auto cert = file::read(enrolmentFile(service, Names::cert));
    if (key && cert && keyMatchesCertificate(*key, *cert)) return true;
    log::impl(4, false, "Stored key does not match the stored certificate; enrolling again", "path",
              mutableAuthDir(service).string());
    return false;
}

} // namespace

void resetDirectorTrust(Service service) {
    using Names = StartupConfig::FileNames;
    for (char const* name : {Names::rootCerts, Names::cert, Names::privateKey}) {
        std::error_code ec;
        fs::remove(enrolmentFile(service, name), ec);
    }
}

void initServiceNodeID(Service service) {
    namespace si = systeminformation;
    auto* config = StartupConfig::instance();
    // Where the DMI product UUID is read from: /sys/class/dmi/id unless __ZORV_DMI_DIR says
    // otherwise (tests of whole programs give a machine of their own).
    if (char const* dmi = std::getenv("__ZORV_DMI_DIR"); dmi && *dmi) si::detail::sources().dmiDir = dmi;
    UUID const existing = config->serviceNodeId;
    auto regenerate = [&](UUID const& fresh, char const* reason) {
        log::impl(6, false, "(Re)generating service node ID", "existing_service_node_id", to_string(existing),
                  "new_service_node_id", to_string(fresh), "reason", reason);
        config->serviceNodeId = fresh;
        resetDirectorTrust(service);
        config->write();
    };
    if (existing == UUID::null) {
        auto hardware = si::systemHardwareIdentifier();
        if (!hardware) throw hardware.error();
        auto installation = si::generateSystemInstallationIdentifier();
        if (!installation) throw installation.error();
        regenerate(UUID::named(*installation, to_string(*hardware)), "no existing ID");
        return;
    }
    if ((existing.bytes()[6] >> 4) == 4) {
        log::impl(6, false, "Using existing Service Node ID", "service_node_id", to_string(existing), "type",
                  "2x random");
        return;
    }
    ex::expected<UUID> installation = Error();
    try {
        installation = si::systemInstallationIdentifier();
    } catch (Error const& e) {
        installation = e;
    }
    auto hardware = si::systemHardwareIdentifier();
    if (!hardware) throw hardware.error();
    if (!installation) {
        log::impl(6, false, "Using existing Service Node ID", "service_node_id", to_string(existing), "type",
                  "3x hardware");
        return;
    }
    auto const candidate = UUID::named(*installation, to_string(*hardware));
    if (candidate == existing) {
        log::impl(6, false, "Using existing Service Node ID", "service_node_id", to_string(existing), "type",
                  "4x mix");
        return;
    }
    regenerate(candidate, "4x hardware change");
}

std::string httpGetRequest(std::string const& url, bool verify) {
    http::StringRequest request{bh::verb::get, url, 11};
    http::setUserAgent(request);
    http::setExtraHeaders(request);
    http::RequestOptions options;
    options.followRedirects = true;
    options.retryAfter = true;
    options.retryAttempts = 3;
    options.maxRetryAfter = std::chrono::seconds(30);
    options.verifyPeer = verify;
    // Verified fetches trust the system store with the certificates added at run time.
    if (verify) options.extraTrustedPem = StartupConfig::instance()->lazyLoadSystemCertStore();
    std::stringstream body;
    ex::expected<bh::status> status = Error();
    try {
        status = http::request(request, body, options);
    } catch (Error const& e) {
        status = e;
    } catch (std::exception const& e) {
        status = Error(proto::errc::ROOT_CA_DOWNLOAD_FAILURE, std::error_code(), e.what());
    }
    if (!status || *status != bh::status::ok) {
        Error error(proto::errc::ROOT_CA_DOWNLOAD_FAILURE, std::error_code(), "Failed to download");
        error.details().url(url);
        if (!status) error.details().why(status.error().what());
        else error.details().why(std::to_string(static_cast<unsigned>(*status)));
        throw error;
    }
    return body.str();
}

std::string requestDirectorCertificates(std::string const& address, std::string const& port, bool verify) {
    return httpGetRequest("https://" + address + ":" + port + "/zorv/files/root-certificates.pem", verify);
}

UUID requestDirectorServiceNodeUUID(std::string const& address, std::string const& port, bool verify) {
    auto body = httpGetRequest("https://" + address + ":" + port + "/public/service_node_id", verify);
    std::string text;
    for (char c : body)
        if (c != '"') text.push_back(c);
    return UUID(trimmed(text));
}

std::string getRootCertificateInformation(std::string const& bundle) {
    auto blocks = certificateBlocks(bundle);
    if (blocks.empty()) throw trustError("Cannot parse Director root-certificates.pem bundle.");
    auto cert = decodeCertificate(blocks.front());
    if (!cert) throw trustError("Cannot parse Director root-certificates.pem bundle.");
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (X509_digest(cert.get(), EVP_sha256(), md, &n) != 1 || n != 32)
        throw trustError("Cannot parse Director root-certificates.pem bundle.");
    std::string out;
    out.reserve(95);
    for (unsigned int i = 0; i < n; ++i) {
        if (i) out.push_back(':');
        out += fmt::format("{:02X}", md[i]);
    }
    return out;
}

std::string pinnedBundle(std::string const& bundle) {
    auto blocks = certificateBlocks(bundle);
    if (blocks.empty()) throw trustError("Cannot parse Director root-certificates.pem bundle.");
    auto pinned = decodeCertificate(blocks.front());
    if (!pinned) throw trustError("Cannot parse Director root-certificates.pem bundle.");
    EVP_PKEY* pinnedKey = X509_get0_pubkey(pinned.get());
    std::string out = blocks.front() + "\n";
    for (std::size_t i = 1; i < blocks.size(); ++i) {
        auto cert = decodeCertificate(blocks[i]);
        bool const signedByPinned = cert && pinnedKey &&
                                    X509_check_issued(pinned.get(), cert.get()) == X509_V_OK &&
                                    X509_verify(cert.get(), pinnedKey) == 1;
        if (signedByPinned) {
            out += blocks[i] + "\n";
        } else {
            log::impl(4, false, "Dropping certificate not signed by the pinned Director root", "subject",
                      cert ? subjectText(cert.get()) : std::string("(undecodable)"));
        }
    }
    ERR_clear_error();
    return out;
}

bool keyMatchesCertificate(secure_string const& keyPem, std::string const& certPem) {
    Bio keyBio(BIO_new_mem_buf(keyPem.data(), static_cast<int>(keyPem.size())));
    PkeyPtr key(keyBio ? PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr) : nullptr);
    auto cert = decodeCertificate(certPem);
    bool const ok = key && cert && X509_check_private_key(cert.get(), key.get()) == 1;
    ERR_clear_error();
    return ok;
}

namespace {

// RSA, 2048 bits, public exponent 65537, through OpenSSL 3's key-generation context.
PkeyPtr generateCertificateKey() {
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr));
    BnPtr exponent(BN_new());
    EVP_PKEY* raw = nullptr;
    if (!ctx || !exponent || BN_set_word(exponent.get(), RSA_F4) != 1 || EVP_PKEY_keygen_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), 2048) != 1 ||
        EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx.get(), exponent.get()) != 1 ||
        EVP_PKEY_keygen(ctx.get(), &raw) != 1)
        throw openssl::lastError("", proto::Error::SEV_ERROR);
    return PkeyPtr(raw);
}

class CAClient : public proto::GRPCClient<proto::ca::CA> {
public:
    using GRPCClient::GRPCClient;
    grpc::Status sign(grpc::ClientContext& context, proto::ca::SignRequest const& request,
                      proto::ca::SignResponse& response) {
        return stub->RequestCertificateSignature(&context, request, &response);
    }
};

} // namespace

Enrolment issueCertSigningRequest(Service service, std::string const& trustRoots) {
    auto* config = StartupConfig::instance();
    ReqPtr req(X509_REQ_new());
    if (!req || X509_REQ_set_version(req.get(), 0) != 1) throw csrFailure();
    X509_NAME* subject = X509_REQ_get_subject_name(req.get());
    auto const commonName = proto::getTargetNameOverride(service);
    std::pair<char const*, std::string> const entries[] = {
        {"C", "US"}, {"O", "Varnholt"}, {"CN", commonName}, {"OU", "backup"}};
    for (auto const& [field, value] : entries) {
        if (X509_NAME_add_entry_by_txt(subject, field, MBSTRING_UTF8,
                                       reinterpret_cast<unsigned char const*>(value.c_str()), -1, -1, 0) != 1)
            throw csrFailure();
    }
    auto key = generateCertificateKey();
    if (X509_REQ_set_pubkey(req.get(), key.get()) != 1) throw csrFailure();
    if (X509_REQ_sign(req.get(), key.get(), EVP_sha256()) <= 0) throw csrFailure();

    Enrolment enrolment;
    std::string csr;
    {
        Bio bio(BIO_new(BIO_s_mem()));
        if (!bio || PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
            throw csrFailure();
        char* data = nullptr;
        long n = BIO_get_mem_data(bio.get(), &data);
        enrolment.privateKey.assign(data, static_cast<std::size_t>(n));
        // The memory buffer held the key in the clear.
        OPENSSL_cleanse(data, static_cast<std::size_t>(n));
    }
    {
        Bio bio(BIO_new(BIO_s_mem()));
        if (!bio || PEM_write_bio_X509_REQ_NEW(bio.get(), req.get()) != 1) throw csrFailure();
        char* data = nullptr;
        long n = BIO_get_mem_data(bio.get(), &data);
        csr.assign(data, static_cast<std::size_t>(n));
    }

    grpc::SslCredentialsOptions tls;
    tls.pem_root_certs = trustRoots;
    grpc::ChannelArguments args;
    std::string target = "N/A";
    if (config->useGrpcSslTargetNameOverride) {
        target = proto::getDirectorTargetNameOverride();
        args.SetSslTargetNameOverride(target);
    }
    // Discovery may not be reachable yet (its HTTPS is verified, and trust is what is being
    // set up here); then the director itself serves the CA.
    std::string address;
    try {
        address = proto::connectAddress(Service::CA);
    } catch (std::exception const& e) {
        address = proto::formatAddress(config->directorAddress, proto::servicePort(Service::CA));
        log::impl(4, false, "Service discovery unavailable; using the director's address for the CA", "address",
                  address, "error", e.what());
    }
    CAClient client(grpc::CreateCustomChannel(address, grpc::SslCredentials(tls), args));

    long const seconds = config->valueFromConfigKnobKey<long>(config->clientTimeouts,
                                                              "ca_request_certificate_signature_seconds", 60L,
                                                              "zorv.proto.ca.CA service timeout");
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(seconds));
    context.AddMetadata("x-zorv-snid", to_string(config->serviceNodeId));
    if (auto realIP = config->realIPAddress.get(); !realIP.empty()) context.AddMetadata("x-real-ip", realIP);

    proto::ca::SignRequest request;
    request.set_certificate_signing_request(csr);
    if (config->directorAuthToken != UUID::null) {
        *request.mutable_token() = static_cast<proto::UUID>(config->directorAuthToken);
    } else if (!config->directorDeployToken.empty()) {
        std::string text(config->directorDeployToken.begin(), config->directorDeployToken.end());
        UUID token;
        try {
            token = UUID(text);
        } catch (Error const&) {
            std::fill(text.begin(), text.end(), '\0');
            // The parser names the rejected text; a token stays out of errors.
            throw Error(proto::errc::INVALID_UUID_CONVERSION, std::error_code(),
                        "DIRECTOR_DEPLOY_TOKEN is not a UUID");
        }
        std::fill(text.begin(), text.end(), '\0');
        *request.mutable_token() = static_cast<proto::UUID>(token);
    } else {
        log::impl(4, false, "No registration token provided");
    }

    proto::ca::SignResponse response;
    auto status = client.sign(context, request, response);
    // The request carried the token; wipe it before it is freed.
    if (request.has_token()) {
        auto* value = request.mutable_token()->mutable_value();
        std::fill(value->begin(), value->end(), '\0');
    }
    if (!status.ok()) {
        Error error(status, context);
        error.details()["address"] = address;
        error.details()["target"] = target;
        throw error;
    }
    enrolment.certificate = response.signed_certificate();
    return enrolment;
}

void establishDirectorTrust(Service service, bool force) {
    auto* config = StartupConfig::instance();
    if (!config->grpcSecureChannels) {
        log::impl(6, false, "Secure channels disabled. Skipping trust.");
        return;
    }
    if (!force && enrolmentEstablished(service)) {
        log::impl(7, false, "Director trust is already established.");
        return;
    }
    log::impl(7, false, "(Re)establishing Director trust");
    bool const pinning = config->useGrpcSslTargetNameOverride;
    if (pinning) {
        if (config->directorCertFingerprint.empty())
            throw Error(proto::errc::MISSING_CONFIG_OPTION, std::error_code(),
                        "No Director cert fingerprint found in config.");
        if (config->directorAuthToken == UUID::null && config->directorDeployToken.empty())
            throw Error(proto::errc::MISSING_CONFIG_OPTION, std::error_code(),
                        "No Director auth/deploy token found in config.");
    }
    // Without a pin the fetches must verify against the system store; with one the first use
    // is trusted through the fingerprint alone.
    auto const port = std::to_string(proto::directorHttpsPort());
    auto const bundle = requestDirectorCertificates(config->directorAddress, port, !pinning);
    auto const fingerprint = getRootCertificateInformation(bundle);
    auto const directorId = requestDirectorServiceNodeUUID(config->directorAddress, port, !pinning);
    if (pinning) {
        auto expected = toUpper(config->directorCertFingerprint);
        if (expected != fingerprint) {
            Error error(proto::errc::DIRECTOR_TRUST_ERROR, std::error_code(), "Fingerprint mismatch.");
            error.details()["expected"] = expected;
            error.details()["actual"] = fingerprint;
            throw error;
        }
    }
    log::impl(6, false, "Established Director service node ID", "directorServiceNodeId", to_string(directorId));
    // A bundle that came unverified is trusted only as far as the pinned root reaches.
    auto const kept = pinning ? pinnedBundle(bundle) : bundle;

    UUID const previousDirector = config->directorServiceNodeId;
    config->directorServiceNodeId = directorId;
    Enrolment enrolment;
    try {
        enrolment = issueCertSigningRequest(service, pinning ? kept : config->lazyLoadSystemCertStore());
    } catch (...) {
        config->directorServiceNodeId = previousDirector;
        throw;
    }
    storeEnrolment(mutableAuthDir(service), enrolment, kept);
    auto const common = mutableRoot() / "common";
    if (!fileExists(common)) makePrivateDirectory(common);
    config->write();
    crashPoint("env");
    log::impl(7, false, "Director trust established.");
}

} // namespace zorv
