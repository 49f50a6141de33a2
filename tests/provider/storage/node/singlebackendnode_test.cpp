// Single-backend nodes on local directories: provisioning into a real repository, the errors
// of a node without one, missing and duplicate storage, the repository's lock and the warning
// on a directory others can enter, node ids, and appliance discovery.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/logcapture.h"
#include "os/env.h"
#include "flockholder.h"
#include "os/repositorylock.h"
#include "provider/storage/node/marlodenode.h"
#include "provider/storage/providerfixture.h"
#include "storage/backend/backend.h"

namespace zorv::test {
namespace {

using Node = proto::storagenode::Node;

class SingleBackendNodeTest : public ProviderFixture {
protected:
    // Names may have several parts, such as exports/encrypted, and a directory that is already
    // there is kept with its contents.
    fs::path repo(std::string const& name) {
        auto path = dir / name;
        fs::create_directories(path);
        return path;
    }
};

TEST_F(SingleBackendNodeTest, LocalDirectoryProvisionsOneBackendForEveryLookup) {
    auto node = add(localDirectory(repo("repo")));
    ASSERT_TRUE(node->provision(StorageNode::RemoteMountStrategy::WaitForTarget));
    EXPECT_TRUE(node->provisioned());
    EXPECT_EQ(node->toMessage().state(), Node::PROVISIONED);
    EXPECT_TRUE(fs::exists(dir / "repo") && !fs::is_empty(dir / "repo"));

    auto backend = node->backendBySet(UUID::random());
    ASSERT_TRUE(backend);
    // The id plays no part in the choice, whether null or random: the three kinds of lookup all
    // return the same backend object.
    for (auto const& id : {UUID::null, UUID::random()}) {
        EXPECT_EQ(*node->backendByImage(id), *backend);
        EXPECT_EQ(*node->backendByRecoveryPoint(id), *backend);
    }
    EXPECT_EQ(node->activeBackends()->size(), 1u);
    EXPECT_TRUE(node->backendIDExists((*backend)->backendID()));
    EXPECT_TRUE(provider->backendIDExists((*backend)->backendID()));
    EXPECT_TRUE(node->allSets()->empty());

    // Not a remote mount: no claim, ever.
    EXPECT_EQ(*node->claimStorage(), "");
    EXPECT_EQ(*node->reclaimStorage(), "");
    EXPECT_TRUE(node->ensureStorageClaim());
    EXPECT_FALSE(fs::exists(dir / "repo" / ".qyre.claim"));

    // A second provision changes nothing.
    ASSERT_TRUE(node->provision(StorageNode::RemoteMountStrategy::Once));
    EXPECT_EQ(*node->backendBySet(UUID::null), *backend);

    // For a local directory an unmount succeeds without touching the data. The node stops being
    // provisioned with resetBackends, which drops the backend.
    ASSERT_TRUE(node->unmount());
    EXPECT_TRUE(fs::exists(dir / "repo"));
    node->resetBackends();
    EXPECT_FALSE(node->provisioned());
    EXPECT_TRUE(node->activeBackends()->empty());
}

TEST_F(SingleBackendNodeTest, WithoutBackendEveryOperationSaysNotProvisioned) {
    auto node = add(localDirectory(repo("repo")));
    auto notProvisioned = proto::make_error_code(proto::errc::STORAGE_NOT_PROVISIONED);
    auto lookup = node->backendBySet(UUID::random());
    ASSERT_FALSE(lookup);
    EXPECT_EQ(lookup.error().code(), notProvisioned);
    EXPECT_EQ(lookup.error().severity(), proto::Error::SEV_WARNING);
    EXPECT_EQ(lookup.error().details().at("node_id"), to_string(node->id()));

    // Empty credentials will do, as the missing backend is reported whatever they hold.
    encryption::AtRestCredentials creds;
    std::vector<Error> errors{node->allSets().error(), node->diskUsage().error(),
                              node->changeCreds(creds, creds).error(), node->addCreds(creds, creds).error(),
                              node->deleteCreds(creds).error(), node->testCreds(creds).error()};
    for (auto const& e : errors) {
        EXPECT_EQ(e.code(), notProvisioned);
        // A caller that asks too early (or of a node that failed to provision) is told so; the
        // agent has not failed.
        EXPECT_EQ(e.severity(), proto::Error::SEV_WARNING);
    }
    EXPECT_TRUE(node->activeBackends()->empty());
    EXPECT_FALSE(node->checkNodeID());
    node->setCompression(proto::storageencoding::COMPRESS_LZ4);
    // Without a backend the new compression is not taken on. The test on an existing repository
    // below shows the same call working once there is one.
    EXPECT_NE(node->compression(), proto::storageencoding::COMPRESS_LZ4);
    // The refused calls above are answered to their callers but leave no error on the node itself.
    EXPECT_FALSE(node->lastError());
}

TEST_F(SingleBackendNodeTest, MissingOrNonDirectoryStorageFailsWithPaths) {
    std::ofstream(dir / "file") << "x";
    struct Case {
        fs::path target;
        bool notADirectory;
    };
    // The two ways to have no usable directory share one error code. The "why" detail tells them
    // apart: it is there for the plain file and absent for the path that does not exist.
    for (auto const& c : {Case{dir / "gone", false}, Case{dir / "file", true}}) {
        auto node = add(localDirectory(c.target));
        auto result = node->instantiateFileBackend();
        ASSERT_FALSE(result) << c.target;
        EXPECT_EQ(result.error().code(), proto::make_error_code(proto::errc::STORAGE_DIRECTORY_NOT_FOUND_WITH_PATHS));
        EXPECT_EQ(result.error().details().at("target"), c.target.string());
        EXPECT_TRUE(result.error().details().has("source"));
        EXPECT_EQ(result.error().details().has("why"), c.notADirectory);
        EXPECT_FALSE(node->provisioned());
        auto message = node->toMessage();
        EXPECT_EQ(message.state(), Node::ERRORED);
        EXPECT_EQ(message.error().code(), proto::errc::STORAGE_DIRECTORY_NOT_FOUND_WITH_PATHS);
    }
    // Looking for the storage must not create it: a directory made here would turn a mistyped path
    // into a new, empty repository.
    EXPECT_FALSE(fs::exists(dir / "gone"));
    // One diagnostic for each failed node. Both are still with the provider, although the loop's
    // own pointers to them are gone.
    EXPECT_EQ(provider->healthCheckDiagnostics().size(), 2);
}

TEST_F(SingleBackendNodeTest, SecondNodeOnTheSameRepositoryIsRefused) {
    auto first = add(localDirectory(repo("repo")));
    ASSERT_TRUE(first->provision(StorageNode::RemoteMountStrategy::Once));
    // The second node is in the same process, so the refusal is about the duplicate and names the
    // backend id both would have. A directory held by another process gives DEVICE_ALREADY_CLAIMED
    // instead, as the next test shows.
    auto second = add(localDirectory(dir / "repo"));
    auto result = second->provision(StorageNode::RemoteMountStrategy::Once);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code(), proto::make_error_code(proto::errc::DUPLICATE_STORAGE_NODE_UUID));
    EXPECT_EQ(result.error().details().at("backend_id"), to_string((*first->backendBySet(UUID::null))->backendID()));
    EXPECT_FALSE(second->provisioned());
    EXPECT_TRUE(first->provisioned());
}

// Another process that holds the directory (flock(1) here, as a second agent would): the node is
// not provisioned and its directory is left as it was, the node says who holds it; once that
// holder is gone the node provisions, holds the directory itself while its backend lives, and
// lets it go with the backend.
TEST_F(SingleBackendNodeTest, RepositoryHeldByAnotherProcessIsLeftAloneAndOwnIsHeldWhileTheBackendLives) {
    auto const path = repo("repo");
    zorv::test::FlockHolder held(path);
    pid_t const holder = held.pid();
    ASSERT_GT(holder, 0);
    // The holder is a separate process, so the test waits until the lock is seen to be its own.
    // Provisioning earlier could find the directory still free.
    ASSERT_TRUE(eventually([&] { return RepositoryLock::holder(path) == holder; }));

    auto node = add(localDirectory(path));
    {
        LogCapture log;
        auto const refused = node->provision(StorageNode::RemoteMountStrategy::Once);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().code(), proto::make_error_code(proto::errc::DEVICE_ALREADY_CLAIMED));
        std::string const said = refused.error().what();
        EXPECT_NE(said.find("Another process holds the repository " + path.string() + " (pid " +
                            std::to_string(holder) + ")"),
                  std::string::npos)
            << said;
        // The pid is given twice, in the text for people and as a detail of its own for code that
        // would otherwise have to parse the text.
        EXPECT_EQ(refused.error().details().at("pid"), std::to_string(holder));
        EXPECT_NE(log.text().find("Another process holds the repository"), std::string::npos) << log.text();
    }
    EXPECT_FALSE(node->provisioned());
    auto const message = node->toMessage();
    EXPECT_EQ(message.state(), Node::ERRORED);
    EXPECT_EQ(message.error().code(), proto::errc::DEVICE_ALREADY_CLAIMED);
    EXPECT_NE(message.error().message().find("pid " + std::to_string(holder)), std::string::npos);
    // No header, no check: the directory is untouched.
    EXPECT_TRUE(fs::is_empty(path));

    held.release();
    ASSERT_TRUE(node->provision(StorageNode::RemoteMountStrategy::Once));
    EXPECT_EQ(node->toMessage().state(), Node::PROVISIONED);
    EXPECT_EQ(RepositoryLock::holder(path), ::getpid());
    // A second lock is refused even inside the process that holds the first one.
    EXPECT_THROW(RepositoryLock{path}, Error);
    node->resetBackends();
    // Dropping the backend is what frees the directory. The node itself still exists here and
    // holds nothing.
    EXPECT_EQ(RepositoryLock::holder(path), std::nullopt);
    // The temporary lock is released again at the end of the statement.
    EXPECT_NO_THROW(RepositoryLock{path});
}

// A repository directory that every account can reach into is provisioned with a warning; one
// behind a directory of the owner's alone is not.
TEST_F(SingleBackendNodeTest, DirectoryOthersCanEnterIsWarnedOf) {
    // Both the directory and its parent are varied, because an account needs to pass through the
    // parent to reach the repository. Closing either one is enough to prevent the warning.
    struct Case {
        char const* what;
        fs::perms parent;
        fs::perms repository;
        bool warned;
    };
    // These bits make up mode 0755: others may list and enter, but not write.
    auto const all = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                     fs::perms::others_exec;
    Case const cases[] = {
        {"open all the way", all, all, true},
        {"repository 0700", all, fs::perms::owner_all, false},
        {"parent 0700", fs::perms::owner_all, all, false},
    };
    // The test's own directory is above all the cases. If it were closed to others, the first case
    // would have no warning either.
    fs::permissions(dir.path(), all);
    int n = 0;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh parent for each case, parent1 to parent3, so that the permissions of one case do
        // not carry over to the next.
        auto const parent = dir / ("parent" + std::to_string(++n));
        auto const path = parent / "repo";
        fs::create_directories(path);
        fs::permissions(parent, c.parent);
        fs::permissions(path, c.repository);
        // Made anew in each round, so the count covers this case's provision alone: 1 for the open
        // directory and 0 for the other two.
        LogCapture log;
        auto node = add(localDirectory(path));
        ASSERT_TRUE(node->provision(StorageNode::RemoteMountStrategy::Once));
        EXPECT_EQ(log.count("Other accounts can enter the repository's directory"), c.warned ? 1 : 0) << log.text();
        provider->removeNode(node);
    }
}

TEST_F(SingleBackendNodeTest, ExistingRepositorysSuiteWinsAndNilIdTakesTheBackendId) {
    {
        auto maker = add(localDirectory(repo("repo")));
        ASSERT_TRUE(maker->provision(StorageNode::RemoteMountStrategy::Once));
        // The maker has to go before the next node comes, or that node would be refused as a
        // duplicate of a repository still in use.
        provider->removeNode(maker);
    }
    auto message = localDirectory(dir / "repo");
    // A suite that differs from the one the repository was made with. The node ends up with
    // AES_256_GMAC_V1, so what is stored in the repository outweighs the request.
    message.mutable_encryption()->set_cipher_suite(proto::storageencryption::XX_HASH_V1);
    auto node = provider->createNodePtr(message);
    // The message carries no id, so the node starts with the null one. After checkNodeID it has
    // the id of the backend, which is known only once the repository is open.
    EXPECT_EQ(node->id(), UUID::null);
    provider->addNode(node);
    ASSERT_TRUE(node->provision(StorageNode::RemoteMountStrategy::Once));
    EXPECT_EQ(node->cipherSuite(), proto::storageencryption::AES_256_GMAC_V1);
    EXPECT_TRUE(node->checkNodeID());
    EXPECT_EQ(node->id(), (*node->backendBySet(UUID::null))->backendID());

    node->setCompression(proto::storageencoding::COMPRESS_LZ4);
    EXPECT_EQ(node->compression(), proto::storageencoding::COMPRESS_LZ4);
    EXPECT_EQ(node->toMessage().compression(), proto::storageencoding::COMPRESS_LZ4);
}

TEST_F(SingleBackendNodeTest, ApplianceDiscoveryOffersEachExportDirectory) {
    auto exports = repo("exports");
    // Neither this file nor the missing directory further down is an error for discovery: the file
    // is passed over, leaving two locations out of three entries, and the missing directory gives
    // an empty list.
    std::ofstream(exports / "plain-file") << "x";
    fs::create_directories(exports / "empty");
    {
        // A repository that is encrypted already keeps its suite.
        auto message = localDirectory(repo("exports/encrypted"));
        message.mutable_encryption()->set_cipher_suite(proto::storageencryption::AES_256_GCM_V1);
        message.mutable_encryption()->mutable_creds()->mutable_symmetric()->set_password("pw");
        auto maker = add(message);
        ASSERT_TRUE(maker->provision(StorageNode::RemoteMountStrategy::Once));
        // Removed so that the repository is free again when it is discovered and perhaps
        // provisioned below.
        provider->removeNode(maker);
    }
    setEnvVar("__ZORV_MARLODE_DIR", exports.string());
    auto found = MarlodeNode::discover();
    setEnvVar("__ZORV_MARLODE_DIR", (dir / "nothing-here").string());
    auto none = MarlodeNode::discover();
    // The variable belongs to the whole process, so it is unset before the first ASSERT can end
    // the test early.
    setEnvVar("__ZORV_MARLODE_DIR", std::nullopt);

    EXPECT_TRUE(none.empty());
    ASSERT_EQ(found.size(), 2u);
    // Keyed by directory name, since the order in which the directories are found is not relied
    // on.
    std::map<std::string, proto::storageencryption::CipherSuite> suites;
    for (auto const& n : found) {
        EXPECT_EQ(n.name(), "IGNORED");
        EXPECT_TRUE(n.has_marlode());
        EXPECT_EQ(UUID(n.id()), UUID::null);
        suites[fs::path(n.target()).filename()] = n.encryption().cipher_suite();
    }
    // A directory without a repository is offered with a default suite, while the encrypted one
    // reports the suite it was made with, although no password was given to discover().
    EXPECT_EQ(suites["empty"], proto::storageencryption::AES_256_GMAC_V1);
    EXPECT_EQ(suites["encrypted"], proto::storageencryption::AES_256_GCM_V1);

    // A discovered location provisions in place.
    auto message = found[0];
    *message.mutable_id() = StorageNode::generateNodeID(message);
    // The first location may be either directory. If it is the encrypted one, the password has to
    // be added by hand, as it must match the one the repository was made with.
    if (fs::path(message.target()).filename() == "encrypted")
        message.mutable_encryption()->mutable_creds()->mutable_symmetric()->set_password("pw");
    auto node = add(message);
    ASSERT_TRUE(node->provision(StorageNode::RemoteMountStrategy::Once));
    // The repository is used right where it was found, with no directory of the node's own below
    // it.
    EXPECT_EQ(node->storagePath(), fs::path(message.target()));
    EXPECT_TRUE(node->toMessage().has_marlode());
}

}  // namespace
}  // namespace zorv::test
