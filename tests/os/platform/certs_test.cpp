#include "os/certs.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/ssl/context.hpp>
#include <gtest/gtest.h>

#include "os/errors/error.h"
#include "tempdir.h"

namespace {

class Certs : public testing::Test {
protected:
    void SetUp() override { m_saved = zorv::detail::caBundleCandidates(); }
    void TearDown() override { zorv::detail::caBundleCandidates() = m_saved; }
    void candidates(std::vector<std::filesystem::path> paths) {
        zorv::detail::caBundleCandidates() = std::move(paths);
    }

    zorv::test::TempDir dir;
    boost::asio::ssl::context ctx{boost::asio::ssl::context::tls_client};

private:
    std::vector<std::filesystem::path> m_saved;
};

void expectCode(std::function<void()> const& fn, zorv::proto::errc code) {
    try {
        fn();
        FAIL() << "no error";
    } catch (zorv::Error const& e) {
        EXPECT_EQ(e.code(), zorv::proto::make_error_code(code));
    }
}

TEST_F(Certs, FirstExistingCandidateIsLoadedWithEveryCertificate) {
    auto bundle = std::filesystem::path(ZORV_TEST_DATA) / "ca-bundle.pem";
    candidates({dir / "missing.pem", bundle, dir.write("later.pem", "not used")});
    EXPECT_EQ(zorv::loadSystemCertsBundle().substr(0, 27), "-----BEGIN CERTIFICATE-----");
    zorv::loadCerts(ctx);
    X509_STORE* store = SSL_CTX_get_cert_store(ctx.native_handle());
    EXPECT_EQ(sk_X509_OBJECT_num(X509_STORE_get0_objects(store)), 2);
}

TEST_F(Certs, NoCandidateIsCaBundleLoadingError) {
    candidates({dir / "a.pem", dir / "b.pem"});
    expectCode([] { zorv::loadSystemCertsBundle(); }, zorv::proto::errc::CA_BUNDLE_LOADING_ERROR);
    expectCode([&] { zorv::loadCerts(ctx); }, zorv::proto::errc::CA_BUNDLE_LOADING_ERROR);
}

TEST_F(Certs, UnreadableCandidateStopsTheSearch) {
    // Any entry counts as present; a dangling link is then a failed read, not a fallback.
    std::filesystem::create_symlink(dir / "nowhere", dir / "link.pem");
    candidates({dir / "link.pem", std::filesystem::path(ZORV_TEST_DATA) / "ca-bundle.pem"});
    expectCode([] { zorv::loadSystemCertsBundle(); }, zorv::proto::errc::FAILED_TO_READ_FILE);
    expectCode([&] { zorv::loadCerts(ctx); }, zorv::proto::errc::CA_BUNDLE_LOADING_ERROR);
}

TEST_F(Certs, BadPemCarriesTheTlsErrorAsSystemCode) {
    candidates({dir.write("bad.pem", "-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n")});
    try {
        zorv::loadCerts(ctx);
        FAIL();
    } catch (zorv::Error const& e) {
        EXPECT_EQ(e.code(), zorv::proto::make_error_code(zorv::proto::errc::CA_BUNDLE_LOADING_ERROR));
        EXPECT_NE(e.systemCode().value(), 0);
    }
}

}  // namespace
