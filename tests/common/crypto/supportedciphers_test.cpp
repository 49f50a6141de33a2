// The cipher suites an image creation offers: the agent's three by default, or exactly the
// list a caller's knob in ENCRYPT_OPTS names, appended to what the request holds already; an
// unknown name is refused, naming the knob and the name, and leaves the request as it was.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/crypto/supportedciphers.h"
#include "storage.pb.h"

namespace zorv::encryption {
namespace {

using Suite = proto::storageencryption::CipherSuite;
using proto::storageencryption::AES_256_GCM_V1;
using proto::storageencryption::AES_256_GMAC_V1;
using proto::storageencryption::NULL_CIPHER;
using proto::storageencryption::XX_HASH_V1;

constexpr char const* kKnob = "local_backup_cipher_suites";
constexpr char const* kDescription = "Local Backup Job supported cipher suites";

class SupportedCiphers : public ::testing::Test {
protected:
    void TearDown() override { StartupConfig::instance()->encryptOpts.clear(); }

    static std::vector<Suite> offered(std::string const& encryptOpts, std::vector<Suite> const& before = {}) {
        StartupConfig::instance()->encryptOpts = encryptOpts;
        proto::storage::CreateRequest request;
        for (auto s : before) request.add_supported_ciphers(s);
        CipherSuite::addSupportedCiphersWithOverride(request, kKnob, kDescription);
        std::vector<Suite> out;
        for (int s : request.supported_ciphers()) out.push_back(static_cast<Suite>(s));
        return out;
    }
};

TEST_F(SupportedCiphers, DefaultOrTheKnobsListInItsOrder) {
    std::vector<Suite> const agents{XX_HASH_V1, AES_256_GCM_V1, AES_256_GMAC_V1};
    struct Case {
        char const* encryptOpts;
        std::vector<Suite> before;
        std::vector<Suite> expected;
    };
    std::vector<Case> const cases{
        {"", {}, agents},
        {"local_backup_cipher_suites=;x=1", {}, agents},
        // Other knobs, another caller's among them, leave the default alone.
        {"vmware_backup_cipher_suites=NULL;other=1", {}, agents},
        {"local_backup_cipher_suites=AES-256-GCM-V1", {}, {AES_256_GCM_V1}},
        // The null cipher only when named; the order is the knob's.
        {"x=1;local_backup_cipher_suites=NULL,XX-HASH;y=2", {}, {NULL_CIPHER, XX_HASH_V1}},
        {"local_backup_cipher_suites=AES-256-GMAC-V1,AES-256-GCM-V1,XX-HASH", {},
         {AES_256_GMAC_V1, AES_256_GCM_V1, XX_HASH_V1}},
        // Appended to what the request offers already.
        {"local_backup_cipher_suites=XX-HASH", {AES_256_GMAC_V1}, {AES_256_GMAC_V1, XX_HASH_V1}},
        {"", {NULL_CIPHER}, {NULL_CIPHER, XX_HASH_V1, AES_256_GCM_V1, AES_256_GMAC_V1}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.encryptOpts);
        EXPECT_EQ(offered(c.encryptOpts, c.before), c.expected);
    }
}

TEST_F(SupportedCiphers, UnknownNamesAreRefusedAndChangeNothing) {
    struct Case {
        char const* list;
        char const* name;  // the one the error names
    };
    std::vector<Case> const cases{
        {"AES-256", "AES-256"},
        {"aes-256-gcm-v1", "aes-256-gcm-v1"},
        {"XX-HASH,BLOWFISH", "BLOWFISH"},
        {"XX-HASH,,NULL", ""},
        {"XX-HASH,", ""},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.list);
        StartupConfig::instance()->encryptOpts = std::string(kKnob) + "=" + c.list;
        proto::storage::CreateRequest request;
        request.add_supported_ciphers(AES_256_GMAC_V1);
        try {
            CipherSuite::addSupportedCiphersWithOverride(request, kKnob, kDescription);
            ADD_FAILURE() << "accepted";
        } catch (Error const& e) {
            EXPECT_EQ(e.code(), proto::make_error_code(proto::errc::BAD_PARAMETER));
            EXPECT_STREQ(e.what(), "Unknown cipher suite in ENCRYPT_OPTS");
            EXPECT_EQ(e.details().at("knob"), kKnob);
            EXPECT_EQ(e.details().at("suite"), c.name);
        }
        ASSERT_EQ(request.supported_ciphers_size(), 1) << "a refused list changed the request";
        EXPECT_EQ(request.supported_ciphers(0), AES_256_GMAC_V1);
    }
}

// A list the knob syntax cannot read is refused too: falling back to the default list would
// offer a suite without encryption to someone who asked for less.
TEST_F(SupportedCiphers, AnUnreadableListIsRefusedNotDefaulted) {
    // After a space beside the ";" too, which knob strings allow.
    for (std::string const before : {"x=1;", "x=1; "})
    for (std::string const value : {"AES-256-GCM-V1 ", "(unspecified)", "AES-256-GCM-V1.XX-HASH", "NULL!"}) {
        SCOPED_TRACE(before + value);
        StartupConfig::instance()->encryptOpts = before + std::string(kKnob) + "=" + value + ";y=2";
        proto::storage::CreateRequest request;
        try {
            CipherSuite::addSupportedCiphersWithOverride(request, kKnob, kDescription);
            ADD_FAILURE() << "accepted";
        } catch (Error const& e) {
            EXPECT_EQ(e.code(), proto::make_error_code(proto::errc::BAD_PARAMETER));
            EXPECT_STREQ(e.what(), "Unreadable cipher suite list in ENCRYPT_OPTS");
            EXPECT_EQ(e.details().at("knob"), kKnob);
            EXPECT_EQ(e.details().at("value"), value);
        }
        EXPECT_EQ(request.supported_ciphers_size(), 0);
    }
    // A knob whose name merely ends in this one's is another knob.
    EXPECT_EQ(offered("other_local_backup_cipher_suites=NULL!"),
              (std::vector<Suite>{XX_HASH_V1, AES_256_GCM_V1, AES_256_GMAC_V1}));
}

}  // namespace
}  // namespace zorv::encryption
