#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "common/config/config.h"
#include "errors.pb.h"
#include "os/errors/error.h"
#include "os/sysinfo.h"
#include "service/registration.h"
#include "service/trustfixture.h"

using namespace zorv;
namespace fs = std::filesystem;

namespace {

// Returns only the permission bits. A file that cannot be examined gives -1, which equals no real
// mode, so a missing file fails the comparison.
int mode(fs::path const& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return -1;
    return st.st_mode & 0777;
}

// The caller owns the key and frees it with EVP_PKEY_free; text that does not parse gives null.
// The BIO only views the string's memory, which therefore has to stay alive until BIO_free.
EVP_PKEY* readKey(std::string const& pem) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    return key;
}

// Same ownership as readKey, but the result is released with X509_REQ_free.
X509_REQ* readRequest(std::string const& pem) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509_REQ* req = PEM_read_bio_X509_REQ(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    return req;
}

// Returns the subject's common name, or an empty string when the text is no certificate. The
// zeroed buffer also makes a subject without a common name come out empty.
std::string certCN(std::string const& pem) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (!cert) return {};
    char cn[256] = {};
    // The subject name belongs to the certificate, so it has to be copied out before X509_free.
    X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, cn, sizeof cn);
    X509_free(cert);
    return cn;
}

// Every file the test's directory holds, as one text, to look for secrets.
std::string everything(fs::path const& dir) {
    std::string all;
    for (auto const& e : fs::recursive_directory_iterator(dir)) {
        if (!e.is_regular_file()) continue;
        std::ifstream in(e.path(), std::ios::binary);
        all += std::string(std::istreambuf_iterator<char>(in), {});
    }
    return all;
}

class RegistrationTest : public test::TrustFixture {
protected:
    // common.env is checked along with the auth directory because enrolment also records the
    // Director's node ID there.
    void expectNothingWritten() {
        EXPECT_FALSE(fs::exists(auth())) << "the auth directory was written";
        EXPECT_FALSE(fs::exists(root() / "common" / "common.env"));
    }
    template <typename F>
    Error failure(F&& f) {
        // Only Error is caught. Another exception type passes through and fails the test, so a
        // wrong kind of failure is not mistaken for the expected one.
        try {
            f();
        } catch (Error const& e) {
            return e;
        }
        ADD_FAILURE() << "no error";
        return Error();
    }
};

TEST_F(RegistrationTest, EnrolsOnceAndKeepsTheEnrolmentAcrossRestarts) {
    auto& d = director();
    // Both tokens set: the auth token is the one sent.
    config()->directorDeployToken = secure_string(deployToken.begin(), deployToken.end());
    // Without force, enrolment happens here only because nothing is stored yet.
    establishDirectorTrust(Service::Agent, false);

    auto key = read(auth() / "key.pem"), cert = read(auth() / "certificate.pem");
    // Owner-only access: 0700 on the directory and 0600 on the files, the private key among them.
    EXPECT_EQ(mode(auth()), 0700);
    for (auto const* f : {"key.pem", "certificate.pem", "ca-certificate.pem"}) EXPECT_EQ(mode(auth() / f), 0600) << f;
    EXPECT_TRUE(keyMatchesCertificate(secure_string(key.begin(), key.end()), cert));
    EXPECT_EQ(certCN(cert), "backend@" + to_string(nodeId));
    EXPECT_EQ(read(auth() / "ca-certificate.pem"), d.caCertificate());

    auto calls = d.calls("RequestCertificateSignature");
    // One enrolment must cost exactly one signing call. The ASSERT also guards the calls[0]
    // accesses that follow.
    ASSERT_EQ(calls.size(), 1u);
    // The trailing space ends the value, so a longer word starting with auth would not match. The
    // subject check below relies on the same trick.
    EXPECT_NE(calls[0].find("token=auth "), std::string::npos) << calls[0];
    EXPECT_NE(calls[0].find("subject=C=US/O=Varnholt/CN=backend@" + to_string(nodeId) + "/OU=backup "),
              std::string::npos)
        << calls[0];
    EXPECT_NE(calls[0].find("bits=2048"), std::string::npos);
    EXPECT_NE(calls[0].find("snid=" + to_string(nodeId)), std::string::npos);

    // The stored key is 2048-bit RSA with exponent 65537 and its public half is the request's.
    EVP_PKEY* k = readKey(key);
    ASSERT_TRUE(k);
    EXPECT_EQ(EVP_PKEY_get_base_id(k), EVP_PKEY_RSA);
    EXPECT_EQ(EVP_PKEY_get_bits(k), 2048);
    BIGNUM* e = nullptr;
    // With a null pointer passed in, OpenSSL allocates the number, so it has to be freed here.
    ASSERT_EQ(EVP_PKEY_get_bn_param(k, "e", &e), 1);
    EXPECT_EQ(BN_get_word(e), 65537u);
    BN_free(e);
    X509_REQ* req = readRequest(d.read("last.csr.pem"));
    ASSERT_TRUE(req);
    // A certificate request of version 1 carries the value 0 in its version field.
    EXPECT_EQ(X509_REQ_get_version(req), 0);
    // This returns a new reference, which is freed separately from the request.
    EVP_PKEY* requested = X509_REQ_get_pubkey(req);
    // EVP_PKEY_eq returns 1 for equal keys, but 0 or a negative value otherwise, so a plain truth
    // test would accept an error.
    EXPECT_EQ(EVP_PKEY_eq(k, requested), 1);
    EVP_PKEY_free(requested);
    X509_REQ_free(req);
    EVP_PKEY_free(k);

    auto env = read(root() / "common" / "common.env");
    EXPECT_NE(env.find("DIRECTOR_SERVICE_NODE_ID=" + d.id()), std::string::npos);
    EXPECT_EQ(to_string(config()->directorServiceNodeId), d.id());
    EXPECT_NE(log().find("Established Director service node ID directorServiceNodeId:" + d.id()),
              std::string::npos)
        << log();

    // Started again: nothing is fetched or written.
    auto requestsBefore = d.requests();
    establishDirectorTrust(Service::Agent, false);
    EXPECT_NE(log().find("Director trust is already established."), std::string::npos);
    EXPECT_EQ(d.requests(), requestsBefore);
    EXPECT_EQ(read(auth() / "key.pem"), key);

    // Forced: a new key and certificate.
    establishDirectorTrust(Service::Agent, true);
    EXPECT_NE(read(auth() / "key.pem"), key);
    EXPECT_EQ(d.calls("RequestCertificateSignature").size(), 2u);
    // No staging directory may remain once the new files are in place.
    EXPECT_FALSE(fs::exists(root() / "backend" / "auth.tmp"));
}

TEST_F(RegistrationTest, TheStandinsFilesAndTheLogNeverHoldATokenOtherThanItsOwnList) {
    auto& d = director();
    // Both tokens are set so that a leak of either shows, including the deploy token, which is not
    // sent while an auth token exists.
    config()->directorDeployToken = secure_string(deployToken.begin(), deployToken.end());
    establishDirectorTrust(Service::Agent, false);
    d.unscript("tokens");
    for (auto const& token : {authToken, deployToken}) {
        EXPECT_EQ(log().find(token), std::string::npos) << "a token reached the log";
        EXPECT_EQ(everything(m_tmp / "director").find(token), std::string::npos) << "a token reached the stand-in";
    }
}

// Which token goes out, and what happens without a usable one.
TEST_F(RegistrationTest, TokenPrecedence) {
    struct Case {
        bool auth;
        std::string deploy;
        std::string recorded;  // empty: the call fails before anything is sent
    };
    std::vector<Case> const cases{
        {true, "", "token=auth "},
        {false, "deploy", "token=deploy "},
        {false, "not-a-uuid", ""},
    };
    auto& d = director();
    for (auto const& c : cases) {
        SCOPED_TRACE(c.deploy);
        // Each case starts without an enrolment; otherwise the failing case would find the files
        // of the case before it.
        fs::remove_all(auth());
        // A default UUID stands for no auth token, which makes the deploy token the one to use.
        config()->directorAuthToken = c.auth ? UUID(authToken) : UUID();
        std::string deploy = c.deploy == "deploy" ? deployToken : c.deploy;
        config()->directorDeployToken = secure_string(deploy.begin(), deploy.end());
        auto before = d.calls("RequestCertificateSignature").size();
        if (c.recorded.empty()) {
            auto e = failure([] { establishDirectorTrust(Service::Agent, true); });
            EXPECT_EQ(e.code(), make_error_code(proto::errc::INVALID_UUID_CONVERSION));
            // The rejected token must not be quoted in the error text, since it could be a
            // mistyped secret.
            EXPECT_EQ(std::string(e.what()).find(deploy), std::string::npos);
            EXPECT_FALSE(fs::exists(auth()));
            EXPECT_EQ(d.calls("RequestCertificateSignature").size(), before);
        } else {
            establishDirectorTrust(Service::Agent, true);
            auto calls = d.calls("RequestCertificateSignature");
            ASSERT_EQ(calls.size(), before + 1);
            EXPECT_NE(calls.back().find(c.recorded), std::string::npos) << calls.back();
        }
    }
}

TEST_F(RegistrationTest, FingerprintMatchesInAnyCaseButOnlyWithColons) {
    auto& d = director();
    auto const fp = d.fingerprint();
    // A fingerprint AA:BB gives the variants aa:bb, AABB and AA-BB. Only the first differs from
    // the original in case alone.
    std::string lower = fp, bare, dashed = fp;
    for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    for (char ch : fp)
        if (ch != ':') bare.push_back(ch);
    for (auto& ch : dashed)
        if (ch == ':') ch = '-';
    struct Case {
        std::string configured;
        bool matches;
    };
    // The matching variant has to come last. It enrols, and the mismatch cases assert that nothing
    // was written and no signing was requested so far.
    for (auto const& c : std::vector<Case>{{bare, false}, {dashed, false}, {lower, true}}) {
        SCOPED_TRACE(c.configured);
        config()->directorCertFingerprint = c.configured;
        if (c.matches) {
            establishDirectorTrust(Service::Agent, true);
            EXPECT_TRUE(fs::exists(auth() / "certificate.pem"));
            continue;
        }
        auto e = failure([] { establishDirectorTrust(Service::Agent, true); });
        EXPECT_EQ(e.code(), make_error_code(proto::errc::DIRECTOR_TRUST_ERROR));
        EXPECT_STREQ(e.what(), "Fingerprint mismatch.");
        std::string upper = c.configured;
        for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        // The configured value is reported in upper case but with its separators untouched, so a
        // missing colon stays visible beside the actual fingerprint.
        EXPECT_EQ(e.details()["expected"], upper);
        EXPECT_EQ(e.details()["actual"], fp);
        expectNothingWritten();
        EXPECT_TRUE(d.calls("RequestCertificateSignature").empty());
    }
}

// Failures before the CA has signed leave nothing behind, whatever went wrong.
TEST_F(RegistrationTest, FailuresBeforeSigningWriteNothing) {
    // An empty message means that only the code is compared.
    struct Case {
        char const* name;
        std::function<void(test::DirectorStandin&)> arrange;
        proto::errc code;
        std::string message;
    };
    // The cases follow the enrolment's path: settings first, then the root bundle, the Director's
    // ID and finally the signing call. In the last one 7 is gRPC's number for PERMISSION_DENIED.
    std::vector<Case> const cases{
        {"no fingerprint", [](auto&) { config()->directorCertFingerprint.clear(); },
         proto::errc::MISSING_CONFIG_OPTION, "No Director cert fingerprint found in config."},
        {"no token",
         [](auto&) {
             config()->directorAuthToken = UUID();
             config()->directorDeployToken.clear();
         },
         proto::errc::MISSING_CONFIG_OPTION, "No Director auth/deploy token found in config."},
        {"bundle without certificate", [](auto& d) { d.script("root-certificates.pem", "nothing here\n"); },
         proto::errc::DIRECTOR_TRUST_ERROR, "Cannot parse Director root-certificates.pem bundle."},
        {"bundle missing", [](auto& d) { d.script("root-certificates.pem.status", "404"); },
         proto::errc::ROOT_CA_DOWNLOAD_FAILURE, "Failed to download"},
        {"id no UUID", [](auto& d) { d.script("service_node_id", "no-uuid-here\n"); },
         proto::errc::INVALID_UUID_CONVERSION, ""},
        {"CA refuses", [](auto& d) { d.script("RequestCertificateSignature.fail", "7 no"); },
         proto::errc::GRPC_PERMISSION_DENIED, ""},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto& d = director();
        // Saved before arrange can overwrite it, and written back after the checks so that the
        // next case starts from a good bundle.
        auto bundle = d.read("root-certificates.pem");
        c.arrange(d);
        auto e = failure([] { establishDirectorTrust(Service::Agent, false); });
        EXPECT_EQ(e.code(), make_error_code(c.code)) << e.what();
        if (!c.message.empty()) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
        // This also covers the refused signing, where a key and a request already exist but must
        // not have reached the auth directory.
        expectNothingWritten();
        d.script("root-certificates.pem", bundle);
        // Both faults are removed on each pass, whichever one the case had set.
        for (auto const* s : {"root-certificates.pem.status", "RequestCertificateSignature.fail"}) d.unscript(s);
        d.script("service_node_id", d.id() + "\n");
    }
}

TEST_F(RegistrationTest, SecureChannelsOffSkipsTrustWithoutAFetch) {
    auto& d = director();
    config()->grpcSecureChannels = false;
    // Force does not override the setting: both calls must skip trust.
    for (bool force : {false, true}) establishDirectorTrust(Service::Agent, force);
    EXPECT_NE(log().find("Secure channels disabled. Skipping trust."), std::string::npos);
    EXPECT_TRUE(d.calls("HTTP").empty());
    expectNothingWritten();
}

TEST_F(RegistrationTest, UnreachableOrSilentCAKeepsTheEarlierEnrolment) {
    auto& d = director();
    establishDirectorTrust(Service::Agent, false);
    // The good state is kept as text, because both forced attempts below must leave these four
    // files byte for byte the same.
    auto const key = read(auth() / "key.pem"), cert = read(auth() / "certificate.pem"),
               bundle = read(auth() / "ca-certificate.pem"), env = read(root() / "common" / "common.env");

    // A CA that never answers: the knob's deadline ends the call.
    config()->clientTimeouts = "ca_request_certificate_signature_seconds=1";
    d.script("RequestCertificateSignature.hang", "");
    // Force is needed here, since the stored enrolment is valid and the call would otherwise
    // return before reaching the CA.
    auto e = failure([] { establishDirectorTrust(Service::Agent, true); });
    EXPECT_EQ(e.code(), make_error_code(proto::errc::GRPC_DEADLINE_EXCEEDED)) << e.what();
    EXPECT_NE(log().find("Using configuration knob value"), std::string::npos);
    // The hang is removed first, so that the next failure comes from the port and not from a
    // second timeout.
    d.unscript("RequestCertificateSignature.hang");

    // Nobody on the CA port.
    ::setenv("__ZORV_CA_PORT", "1", 1);
    e = failure([] { establishDirectorTrust(Service::Agent, true); });
    // The details name the address that was dialled and also the name expected of the server,
    // which differ because the target is given by node ID.
    EXPECT_EQ(e.details()["address"], "127.0.0.1:1");
    EXPECT_EQ(e.details()["target"], "director@" + d.id());
    d.exportEnvironment();

    EXPECT_EQ(read(auth() / "key.pem"), key);
    EXPECT_EQ(read(auth() / "certificate.pem"), cert);
    EXPECT_EQ(read(auth() / "ca-certificate.pem"), bundle);
    EXPECT_EQ(read(root() / "common" / "common.env"), env);
}

TEST_F(RegistrationTest, ATornPairEnrolsAgain) {
    auto& d = director();
    establishDirectorTrust(Service::Agent, false);
    // Another key under the old certificate.
    auto other = read(auth() / "key.pem");
    // Force replaces the whole set, which leaves the key read above matching nothing that is
    // stored.
    establishDirectorTrust(Service::Agent, true);
    std::ofstream(auth() / "key.pem", std::ios::trunc) << other;
    // All three files exist, yet an unforced start must enrol again, because the key and the
    // certificate do not belong together.
    establishDirectorTrust(Service::Agent, false);
    // One signing each for the first enrolment, the forced one and the repair.
    EXPECT_EQ(d.calls("RequestCertificateSignature").size(), 3u);
    auto key = read(auth() / "key.pem");
    EXPECT_TRUE(keyMatchesCertificate(secure_string(key.begin(), key.end()), read(auth() / "certificate.pem")));
    EXPECT_NE(log().find("Stored key does not match the stored certificate"), std::string::npos);
}

// A man in the middle appends a CA of his own: it is not stored, not trusted, and named.
TEST_F(RegistrationTest, OnlyThePinnedRootAndWhatItSignedAreKept) {
    auto& d = director();
    auto const rogue = test::DirectorStandin(m_tmp / "rogue", {}).caCertificate();
    d.script("root-certificates.pem", d.caCertificate() + rogue);
    establishDirectorTrust(Service::Agent, false);
    // The stored bundle equals the pinned root exactly, although the download held both
    // certificates.
    EXPECT_EQ(read(auth() / "ca-certificate.pem"), d.caCertificate());
    EXPECT_NE(log().find("Dropping certificate not signed by the pinned Director root subject:CN=Director stand-in "
                         "test CA,O=Director stand-in"),
              std::string::npos)
        << log();
}

// A CA server that the pinned root does not vouch for, or one named for someone else, is
// refused and nothing is written.
TEST_F(RegistrationTest, CAServerMustVerifyAgainstThePinnedRootAndName) {
    // Each option set breaks one condition: the first uses a server certificate from another CA,
    // the second a certificate for another name.
    test::DirectorStandinOptions rogue, misnamed;
    rogue.rogueServerCA = true;
    misnamed.serverName = "director@someone-else";
    for (auto const& options : {rogue, misnamed}) {
        SCOPED_TRACE(options.serverName);
        fs::remove_all(m_tmp / "director");
        auto& d = director(options);
        auto e = failure([] { establishDirectorTrust(Service::Agent, false); });
        // gRPC reports a failed TLS handshake as UNAVAILABLE, so both cases end in the same code.
        EXPECT_EQ(e.code(), make_error_code(proto::errc::GRPC_UNAVAILABLE)) << e.what();
        expectNothingWritten();
        // The connection has to fail before the request, and the token with it, is sent.
        EXPECT_TRUE(d.calls("RequestCertificateSignature").empty());
    }
}

// Without pinning the fetches and the CA verify against the system store; no token is needed.
TEST_F(RegistrationTest, WithoutPinningTheSystemStoreDecides) {
    auto& d = director();
    // This switch turns pinning off. The missing fingerprint and token, both errors in
    // FailuresBeforeSigningWriteNothing, are then accepted.
    config()->useGrpcSslTargetNameOverride = false;
    config()->directorCertFingerprint.clear();
    config()->directorAuthToken = UUID();
    d.unscript("tokens");
    // Not yet trusted: the first fetch fails verification.
    auto e = failure([] { establishDirectorTrust(Service::Agent, false); });
    EXPECT_EQ(e.code(), make_error_code(proto::errc::ROOT_CA_DOWNLOAD_FAILURE));
    expectNothingWritten();

    // Adding the CA certificate is the only change before the same call succeeds.
    config()->addAdditionalCert(d.caCertificate());
    establishDirectorTrust(Service::Agent, false);
    EXPECT_NE(log().find("No registration token provided"), std::string::npos);
    auto calls = d.calls("RequestCertificateSignature");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_NE(calls[0].find("token=none"), std::string::npos);
    EXPECT_TRUE(fs::exists(auth() / "key.pem"));
}

TEST(FingerprintTest, FirstCertificateOnly) {
    EXPECT_THROW(getRootCertificateInformation(""), Error);
    // AAAA is valid base64 and decodes to three bytes, so the failure comes from the certificate
    // parser and not from the PEM framing.
    EXPECT_THROW(getRootCertificateInformation("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"),
                 Error);
}

// A crash between any two steps of storing leaves one whole enrolment, old or new.
TEST_F(RegistrationTest, KilledWhileStoringLeavesOneWholeEnrolment) {
    auto& d = director();
    establishDirectorTrust(Service::Agent, false);
    auto const oldKey = read(auth() / "key.pem");
    // The helper is a separate program and sees none of the settings made on config() here, so it
    // gets them through its environment.
    std::map<std::string, std::string> env = d.environment();
    env["__ZORV_MUTABLE_ROOT"] = root().string();
    env["SERVICE_NODE_ID"] = to_string(nodeId);
    env["DIRECTOR_CERT_FINGERPRINT"] = d.fingerprint();
    env["DIRECTOR_AUTH_TOKEN"] = authToken;
    env["QYRE_AGENT_LOG_STDERR"] = "";

    // A step at which the helper is killed, and whether the new enrolment must already be the
    // visible one.
    struct Case {
        char const* step;
        bool isNew;
    };
    // The swap is the point of no return: dying at key, cert or ca leaves the old files, dying at
    // swap or env leaves the new ones.
    for (auto const& c : {Case{"key", false}, Case{"cert", false}, Case{"ca", false}, Case{"swap", true},
                          Case{"env", true}}) {
        SCOPED_TRACE(c.step);
        // Read afresh for each case, since the stored key changes along the way: at env the
        // previous key is the one left by swap, not the first one.
        auto const before = read(auth() / "key.pem");
        pid_t pid = ::fork();
        if (pid == 0) {
            // These changes happen in the child only, so the test process keeps its own
            // environment.
            for (auto const& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
            ::setenv("__ZORV_TEST_ENROLMENT_KILL_AT", c.step, 1);
            int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, 2);
            ::execl(ZORV_TRUST_HELPER, ZORV_TRUST_HELPER, "--force", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        // Death by SIGKILL proves that the kill point was reached. A helper that ran to its end,
        // or could not be started and exited with 127, fails here.
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
        auto key = read(auth() / "key.pem");
        // Old or new, the key and the certificate must come from the same enrolment.
        EXPECT_TRUE(keyMatchesCertificate(secure_string(key.begin(), key.end()), read(auth() / "certificate.pem")));
        EXPECT_EQ(key != before, c.isNew);
        EXPECT_EQ(read(auth() / "ca-certificate.pem"), d.caCertificate());
    }
    // And the next start finds it established.
    establishDirectorTrust(Service::Agent, false);
    EXPECT_NE(log().find("Director trust is already established."), std::string::npos);
    // The surviving enrolment is one of the helper's and not the one made at the start.
    EXPECT_NE(read(auth() / "key.pem"), oldKey);
}

// Points the hardware lookup at a directory of the test, so the derived ID does not depend on the
// real machine. The sources are process-wide, so they are saved before the change and restored
// afterwards.
class ServiceNodeIdTest : public test::TrustFixture {
protected:
    void SetUp() override {
        TrustFixture::SetUp();
        m_savedSources = systeminformation::detail::sources();
        systeminformation::detail::sources().dmiDir = m_tmp / "dmi";
        m_tmp.write("dmi/product_uuid", "4c4c4544-0042-3510-8052-b4c04f4e4e32\n");
    }
    void TearDown() override {
        // Restored before the base class cleans up, so the sources no longer point into the test's
        // directory by then.
        systeminformation::detail::sources() = m_savedSources;
        TrustFixture::TearDown();
    }
    systeminformation::detail::Sources m_savedSources;
};

TEST_F(ServiceNodeIdTest, DerivedOnceThenKeptWhileTheMachineStaysTheSame) {
    config()->serviceNodeId = UUID();
    // A key from an earlier identity. A newly derived ID must remove it, because the certificate
    // that goes with it names the old node.
    m_tmp.write("root/backend/auth/key.pem", "old");
    initServiceNodeID(Service::Agent);
    UUID const derived = config()->serviceNodeId;
    // The upper half of byte 6 is the UUID version; 5 means name-based, so the ID is computed from
    // its input and not random.
    EXPECT_EQ(derived.bytes()[6] >> 4, 5);
    EXPECT_TRUE(fs::exists(root() / "system-install.id"));
    EXPECT_FALSE(fs::exists(auth() / "key.pem"));
    EXPECT_NE(read(root() / "common" / "common.env").find("SERVICE_NODE_ID=" + to_string(derived)), std::string::npos);
    EXPECT_NE(log().find("reason:no existing ID"), std::string::npos);

    // With the file removed, its absence after the next call shows that an unchanged ID is not
    // written again.
    fs::remove(root() / "common" / "common.env");
    initServiceNodeID(Service::Agent);
    EXPECT_EQ(config()->serviceNodeId, derived);
    EXPECT_NE(log().find("type:4x mix"), std::string::npos);
    EXPECT_FALSE(fs::exists(root() / "common" / "common.env"));

    // Only the last digit differs, which must be enough to count as another machine.
    m_tmp.write("dmi/product_uuid", "4c4c4544-0042-3510-8052-b4c04f4e4e33\n");
    initServiceNodeID(Service::Agent);
    EXPECT_NE(config()->serviceNodeId, derived);
    EXPECT_NE(log().find("reason:4x hardware change"), std::string::npos);

    // A machine of its own through the setting: another product UUID, another id.
    UUID const changed = config()->serviceNodeId;
    m_tmp.write("dmi2/product_uuid", "4c4c4544-0042-3510-8052-b4c04f4e4e34\n");
    ::setenv("__ZORV_DMI_DIR", (m_tmp / "dmi2").c_str(), 1);
    // The variable is read on each call and replaces dmiDir in the shared sources, so the new path
    // outlasts the unsetenv, as the last check of this block shows.
    initServiceNodeID(Service::Agent);
    ::unsetenv("__ZORV_DMI_DIR");
    EXPECT_NE(config()->serviceNodeId, changed);
    EXPECT_EQ(systeminformation::detail::sources().dmiDir, m_tmp / "dmi2");

    // A random id given from outside stays, whatever the hardware says.
    UUID const random = UUID::random();
    // The hardware still points to dmi2, and the ID on disk is a derived one; neither may replace
    // an ID that was given.
    config()->serviceNodeId = random;
    initServiceNodeID(Service::Agent);
    EXPECT_EQ(config()->serviceNodeId, random);
    EXPECT_NE(log().find("type:2x random"), std::string::npos);
}

} // namespace
