// Building, provisioning, opening and stopping a Backend over a real repository.
#include <gtest/gtest.h>

#include <algorithm>

#include "backendfixture.h"
#include "os/errors/capture.h"
#include "storage/backend/scanner.h"
#include "storage/engine/cipherutils.h"
#include "storage/repository/filedriver_v2.h"

namespace zorv::storage {
namespace {

using test::password;
using zorv::test::TempDir;
namespace enc = proto::storageencryption;

// Makes a Backend over the directory without provisioning or opening it. A second call on the same
// directory gives an object that knows nothing of the first, which is how these tests play a
// restart.
std::shared_ptr<Backend> over(TempDir const& dir) {
    return std::make_shared<Backend>([] { return 16; }, vfs::local::filesystem(), dir.path(), "");
}

TEST(BackendSetup, ProvisionKeepsTheHeaderIdentityAndTheNodeId) {
    TempDir dir;
    auto backend = over(dir);
    UUID const node = UUID::random();
    auto provisioned = backend->provision(node, password(), enc::AES_256_GCM_V1, Presets::Primary);
    ASSERT_TRUE(provisioned) << provisioned.error().what();
    EXPECT_EQ(backend->storageNodeId(), node);
    // The repository's own identity is the header's, drawn when the header was made.
    UUID const id = backend->backendID();
    EXPECT_NE(id, node);
    EXPECT_NE(id, UUID::null);
    ASSERT_TRUE(backend->cipherUtils());
    // Lets go of the first Backend, so that what the second one knows comes from the repository on
    // disk.
    backend.reset();

    auto reopened = over(dir);
    auto opened = reopened->open(password());
    ASSERT_TRUE(opened) << opened.error().what();
    EXPECT_EQ(reopened->backendID(), id);
    // Only provisioning names the storage node.
    EXPECT_EQ(reopened->storageNodeId(), UUID::null);
}

TEST(BackendSetup, FailedProvisionLeavesNoKeysButRecordsTheNode) {
    TempDir dir;
    auto backend = over(dir);
    UUID const node = UUID::random();
    // The cast makes a cipher suite value that provisioning has to reject. The node id is kept
    // even so, while no key material may be left behind.
    auto provisioned = backend->provision(node, password(), static_cast<enc::CipherSuite>(999), Presets::Primary);
    ASSERT_FALSE(provisioned);
    EXPECT_FALSE(backend->cipherUtils());
    EXPECT_EQ(backend->storageNodeId(), node);
}

TEST(BackendSetup, OpenReportsItsScope) {
    TempDir dir;
    {
        // The scope ends this Backend before the cases below open the directory again with either
        // set of credentials.
        auto backend = over(dir);
        ASSERT_TRUE(backend->provision(UUID::random(), password(), enc::AES_256_GCM_V1, Presets::Primary));
        auto meta = password("metadata only");
        meta.scope = encryption::AtRestCredentials::Scope::Meta;
        auto added = backend->addCreds(password(), meta, "meta");
        ASSERT_TRUE(added) << added.error().what();
    }
    struct Case {
        std::string secret;
        encryption::AtRestCredentials::Scope scope;
        char const* logged;
    };
    for (auto const& c : {Case{"correct horse", encryption::AtRestCredentials::Scope::Master, "scope:data+metadata"},
                          Case{"metadata only", encryption::AtRestCredentials::Scope::Meta, "scope:metadata"}}) {
        SCOPED_TRACE(c.secret);
        // Must exist before open() runs, as the line looked for is logged during that call.
        zorv::test::Capture capture;
        auto backend = over(dir);
        auto credentials = password(c.secret);
        credentials.scope = c.scope;
        auto opened = backend->open(credentials);
        ASSERT_TRUE(opened) << opened.error().what();
        auto const& lines = capture.lines();
        // rfind with position 0 can match only at the start of the text, so this finds a line by
        // its prefix. The assertion below keeps the iterator from being used when there is none.
        auto line = std::find_if(lines.begin(), lines.end(),
                                 [](auto const& l) { return l.text.rfind("Storage opened ", 0) == 0; });
        ASSERT_NE(line, lines.end());
        EXPECT_NE(line->text.find(c.logged), std::string::npos) << line->text;
        EXPECT_NE(line->text.find("backend_id:" + to_string(backend->backendID())), std::string::npos) << line->text;
    }
    auto backend = over(dir);
    // After credentials that fit nothing, the Backend must hold no keys, just as after a failed
    // provisioning.
    auto wrong = backend->open(password("wrong"));
    ASSERT_FALSE(wrong);
    EXPECT_FALSE(backend->cipherUtils());
}

// The fixture's driver takes the setting and reports it back. For a driver without block
// compression, setCompression still reports success but changes nothing, so a caller cannot rely
// on the result alone and has to ask compression().
TEST(BackendSetup, CompressionPassesThroughAndDriversWithoutItIgnoreIt) {
    {
        test::BackendFixture fixture;
        ASSERT_TRUE(fixture->setCompression(proto::storageencoding::COMPRESS_ZSTD));
        EXPECT_EQ(fixture->compression(), proto::storageencoding::COMPRESS_ZSTD);
    }
    // A format-2 root: its driver has no block compression.
    TempDir dir;
    // Provisioned through the format-2 driver directly, so that the Backend finds a repository of
    // that format when it opens the directory.
    ASSERT_TRUE(v2::FileStorageDriver(vfs::local::filesystem(), dir.path())
                    .provision(password(), enc::AES_256_GCM_V1, Presets::None));
    auto backend = over(dir);
    ASSERT_TRUE(backend->open(password()));
    ASSERT_FALSE(backend->storageDriver()->supportsCompression());
    auto const before = backend->compression();
    ASSERT_TRUE(backend->setCompression(proto::storageencoding::COMPRESS_ZSTD));
    EXPECT_EQ(backend->compression(), before);
}

// Each call to scanner() gives a new object rather than a shared one. Stopping, then detaching,
// then the destructor's own stop must work in this order without any of them depending on being
// first.
TEST(BackendSetup, ScannersAreFreshAndStoppingTwiceIsHarmless) {
    test::BackendFixture fixture;
    auto a = fixture->scanner();
    auto b = fixture->scanner();
    ASSERT_TRUE(a && b);
    EXPECT_NE(a, b);
    fixture->stop();
    fixture->detachFromStorage();
    // The destructor stops once more.
}

}  // namespace
}  // namespace zorv::storage
