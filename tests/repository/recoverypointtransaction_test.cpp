/*
 * Checks that the two journals, for images of an unfinished recovery point and for locks on a
 * finished one, let a later run clear up what a stopped process left on the storage server. Each
 * journal is a file below a temporary root that names the node and the ids; it goes when the work
 * is settled, and cleanupAll works through the files that are left. TransactionTest provides the
 * server, images and leftover files, and LockJournalTest adds a recovery point to lock. An
 * unreachable node is played by an address where nothing answers, and rewriting the address in the
 * file brings the node back.
 */
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "common/config/config.h"
#include "common/config/testpeers.h"
#include "client/storage/combofixture.h"
#include "client/storage/storagecombo.h"
#include "client/storage/testserver.h"
#include "os/crypto/keyfile.h"
#include "os/errors/error.h"
#include "os/errors/grpc_status.h"
#include "common/recoverypointlock.h"
#include "lockjournal.pb.h"
#include "repository/recoverypointlockjournal.h"
#include "repository/recoverypointtransaction.h"
#include "storage.grpc.pb.h"
#include "storage/backend/backend.h"

using namespace zorv;
namespace fs = std::filesystem;
namespace st = zorv::proto::storage;
using zorv::test::LogCapture;
using zorv::test::TestStorageServer;

namespace {

// The tests talk to the server through their own stub, apart from the code under test, so that
// what they see on the node does not depend on it.
class TransactionTest : public ::testing::Test {
protected:
    TransactionTest() {
        zorv::test::TestServerOptions options;
        options.tls = false;
        server = std::make_unique<TestStorageServer>(options);
        stub = st::Storage::NewStub(server->insecureChannel());
        StartupConfig::instance()->serviceNodeId = UUID::random();
    }

    st::StorageNode node() const {
        return test::serverNode(server->insecureAddress(), true, {}, server->defaultNode());
    }

    // An unfinished image on the node; finished ones answer a delete with READ_ONLY.
    UUID image(bool finished = false) {
        UUID id = UUID::random();
        st::CreateRequest request;
        *request.mutable_image_id() = id;
        *request.mutable_endpoint_id() = endpoint;
        *request.mutable_node_id() = server->defaultNode();
        // The image is exactly one block long, so a single extent is enough to finish it.
        request.set_size(65536);
        request.set_block_size(65536);
        st::CreateResponse response;
        grpc::ClientContext context;
        EXPECT_TRUE(stub->Create(&context, request, &response).ok());
        if (finished) {
            // A ClientContext serves one call only, so the write needs its own.
            grpc::ClientContext writing;
            auto stream = stub->Write(&writing);
            st::WriteRequest m;
            *m.mutable_image_id() = id;
            *m.mutable_node_id() = server->defaultNode();
            st::WriteResponse answer;
            // The first message only names the image and its node. Each message is answered before
            // the next one is sent.
            EXPECT_TRUE(stream->Write(m) && stream->Read(&answer));
            // The same message is sent again with an extent added. Offset 0 and length 65536 cover
            // the whole image without sending any data.
            auto* sparse = m.add_extents()->mutable_sparse();
            sparse->set_offset(0);
            sparse->set_length(65536);
            EXPECT_TRUE(stream->Write(m) && stream->Read(&answer));
            // Closing the sending side tells the server that nothing more comes. Finish then
            // returns the final status of the stream.
            stream->WritesDone();
            EXPECT_TRUE(stream->Finish().ok());
        }
        return id;
    }

    // Only IMAGE_NOT_FOUND counts as absent. Any other error also fails the test, so an
    // unreachable server cannot pass for a deleted image.
    bool exists(UUID const& id) {
        st::QueryRequest request;
        *request.mutable_image_id() = id;
        *request.mutable_node_id() = server->defaultNode();
        st::QueryResponse response;
        grpc::ClientContext context;
        auto status = stub->Query(&context, request, &response);
        if (status.ok()) return true;
        EXPECT_EQ(Error(status).code(), proto::make_error_code(proto::errc::IMAGE_NOT_FOUND));
        return false;
    }

    // Lists what the server was asked to delete, in order. This includes requests for images it
    // did not have or refused to delete.
    std::vector<UUID> deleted() const {
        std::vector<UUID> ids;
        for (auto const& r : server->requests("Storage.Delete"))
            ids.emplace_back(r.as<st::DeleteRequest>().image_id());
        return ids;
    }

    fs::path dir() const { return root.path() / "rpt"; }
    // A missing directory gives an empty list. The order of a directory listing is not fixed, so
    // the tests compare the whole list only when one entry is expected.
    std::vector<fs::path> journals() const {
        std::vector<fs::path> found;
        if (fs::exists(dir()))
            for (auto const& e : fs::directory_iterator(dir())) found.push_back(e.path());
        return found;
    }
    static st::RecoveryPointTransaction parse(fs::path const& path) {
        std::ifstream in(path, std::ios::binary);
        st::RecoveryPointTransaction journal;
        EXPECT_TRUE(journal.ParseFromIstream(&in));
        return journal;
    }
    static std::vector<UUID> ids(st::RecoveryPointTransaction const& journal) {
        std::vector<UUID> out;
        for (auto const& id : journal.image_ids()) out.emplace_back(id);
        return out;
    }
    // A journal as an earlier process would have left it.
    fs::path leave(std::vector<UUID> const& images, st::StorageNode const& where) {
        fs::path path;
        {
            // Lets a real transaction write the file, so it has the true format. The images stay,
            // because commit() keeps the destructor from deleting them.
            RecoveryPointTransaction txn(where);
            for (auto const& id : images) txn.addImage(id);
            path = txn.journalPath();
            // commit() removes the journal, so a copy is set aside first and gets the original
            // name back after the block.
            fs::copy_file(path, path.string() + ".keep");
            txn.commit();
        }
        fs::rename(path.string() + ".keep", path);
        return path;
    }

    // Declared first, so the directory is there before the server and the journals and is removed
    // after them.
    test::TempRoot root;
    std::unique_ptr<TestStorageServer> server;
    std::unique_ptr<st::Storage::Stub> stub;
    UUID endpoint = UUID::random();
};

} // namespace

TEST_F(TransactionTest, JournalHoldsNodeAndIdsInTheSecretFormAndGoesAtCommit) {
    auto cloud = test::cloudNode();
    UUID a = UUID::random(), b = UUID::random();
    // The constructor makes the directory, but the file appears only with the first image.
    RecoveryPointTransaction txn(cloud);
    EXPECT_TRUE(journals().empty());
    EXPECT_EQ(fs::status(dir()).permissions() & fs::perms::all, fs::perms::owner_all);

    txn.addImage(a);
    txn.addImage(b);
    EXPECT_EQ(txn.imageIDs(), (std::vector<UUID>{a, b}));
    ASSERT_EQ(journals(), std::vector<fs::path>{txn.journalPath()});
    EXPECT_EQ(txn.journalPath().parent_path(), dir());
    EXPECT_TRUE(UUID::isValid(txn.journalPath().filename().string()));
    EXPECT_EQ(fs::status(txn.journalPath()).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);

    // Searches the raw file instead of the parsed fields, so a secret in clear text would be found
    // wherever it was written.
    std::ifstream in(txn.journalPath(), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    for (auto secret : {"s3cret-pass", "tok-123456", "abcdefghijkl"})
        EXPECT_EQ(bytes.find(secret), std::string::npos) << secret;
    auto journal = parse(txn.journalPath());
    EXPECT_EQ(ids(journal), (std::vector<UUID>{a, b}));
    auto const& account = journal.storage_node().zorv_cloud();
    EXPECT_EQ(account.username(), "ann");
    auto common = root.path() / "common";
    // The key's directory, made with the first protected text, is the owner's alone.
    EXPECT_EQ(fs::status(common).permissions() & fs::perms::all, fs::perms::owner_all);
    // The secrets can be restored with the key below common, which the clean-up of a later process
    // needs to log in.
    EXPECT_EQ(*crypt::decrypt(account.password(), common), "s3cret-pass");
    EXPECT_EQ(*crypt::decrypt(account.api_token(), common), "tok-123456");
    EXPECT_EQ(*crypt::decrypt(account.image_password_hash(), common),
              cloud.zorv_cloud().image_password_hash());

    txn.commit();
    EXPECT_TRUE(txn.imageIDs().empty());
    EXPECT_TRUE(journals().empty());
}

TEST_F(TransactionTest, UncommittedTransactionDeletesItsImagesInOrderThenItsJournal) {
    // The third image is never added to the transaction, so it shows that only recorded images are
    // deleted.
    UUID a = image(), b = image(), kept = image();
    {
        // There is no commit, so leaving the block makes the destructor delete the images and then
        // the file.
        RecoveryPointTransaction txn(node());
        txn.addImage(a);
        txn.addImage(b);
    }
    EXPECT_EQ(deleted(), (std::vector<UUID>{a, b}));
    EXPECT_FALSE(exists(a));
    EXPECT_FALSE(exists(b));
    EXPECT_TRUE(exists(kept));
    EXPECT_TRUE(journals().empty());

    // Committed or never used: nothing is deleted and nothing is asked.
    server->clearRequests();
    {
        RecoveryPointTransaction unused(node());
        RecoveryPointTransaction committed(node());
        committed.addImage(kept);
        committed.commit();
    }
    // Has to come before the next check, as exists() itself sends a query that would be recorded.
    EXPECT_TRUE(server->requests().empty());
    EXPECT_TRUE(exists(kept));
}

TEST_F(TransactionTest, JournalStaysUntilEveryImageIsGoneOrFinished) {
    // Gone already, finished (collected by the engine later), and one still to delete.
    UUID gone = UUID::random(), finished = image(true), live = image();
    // The node cannot be reached at first.
    auto path = leave({gone, finished, live}, test::serverNode("127.0.0.1:1", true, {}, server->defaultNode()));
    {
        LogCapture log;
        // Does not throw although the node cannot be reached. It reports the file once and leaves
        // it as it was.
        RecoveryPointTransaction::cleanupAll();
        EXPECT_EQ(log.count("Recovery point transaction file kept"), 1);
    }
    ASSERT_EQ(journals(), std::vector<fs::path>{path});
    EXPECT_EQ(ids(parse(path)), (std::vector<UUID>{gone, finished, live}));
    EXPECT_TRUE(exists(live));

    // Once it answers again, the next start-up finishes the work.
    auto journal = parse(path);
    // Only the address changes; the ids and the file name stay. No clean-up runs at this moment,
    // so the file can be overwritten in place.
    journal.mutable_storage_node()->mutable_server()->set_address(server->insecureAddress());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << journal.SerializeAsString();
    RecoveryPointTransaction::cleanupAll();
    // Each id was asked for in the recorded order. The earlier run got nothing through to the
    // server, so no request appears twice.
    EXPECT_EQ(deleted(), (std::vector<UUID>{gone, finished, live}));
    EXPECT_FALSE(exists(live));
    // Being refused as read-only or not found settles an image just as a delete does, or the
    // journal would never go.
    EXPECT_TRUE(exists(finished));
    EXPECT_TRUE(journals().empty());

    // A transaction that cannot reach its node keeps its journal too.
    UUID other = image();
    fs::path left;
    {
        LogCapture log;
        // The images are on the real server, but this transaction looks for them at the dead
        // address, so its destructor cannot delete anything.
        RecoveryPointTransaction txn(test::serverNode("127.0.0.1:1", true, {}, server->defaultNode()));
        txn.addImage(other);
        // Taken inside the block, as the transaction that knows the path is gone afterwards.
        left = txn.journalPath();
        // Neither delete reaches the node: both stay recorded.
        txn.addImage(finished);
    }
    EXPECT_EQ(ids(parse(left)), (std::vector<UUID>{other, finished}));
    EXPECT_TRUE(exists(other));
}

TEST_F(TransactionTest, CleanupTakesEveryEntryAndKeepsWhatItCannotHandle) {
    UUID a = image(), b = image();
    auto first = leave({a}, node());
    // A leftover of an interrupted atomic write is a journal like any other.
    auto tmp = leave({b}, node());
    // The new name is no longer a bare UUID, so this passes only if the clean-up takes files
    // whatever their names are.
    fs::rename(tmp, tmp.string() + ".tmp.1a2b3c4d");
    // Unparseable: deleted.
    std::ofstream(dir() / "garbage", std::ios::binary) << "\xff\xff\xff\xff not a journal";
    // No target: kept, at every start-up.
    st::StorageNode noTarget;
    *noTarget.mutable_node_id() = server->defaultNode();
    // The node has an id but neither a server nor a cloud account, so there is nothing to connect
    // to.
    auto orphan = leave({UUID::random()}, noTarget);
    // Secrets that cannot be restored (another install's key): kept, never used blank.
    auto cloud = leave({UUID::random()}, test::cloudNode());

    // Starts after the files are prepared, so only messages of the clean-up are counted.
    LogCapture log;
    // Done after the cloud journal was written, since its secrets were encrypted with this key.
    // With the key gone they cannot be decrypted.
    fs::rename(root.path() / "common" / "key", root.path() / "common" / "key.other");
    RecoveryPointTransaction::cleanupAll();
    EXPECT_FALSE(exists(a));
    EXPECT_FALSE(exists(b));
    EXPECT_FALSE(fs::exists(first));
    EXPECT_FALSE(fs::exists(tmp.string() + ".tmp.1a2b3c4d"));
    EXPECT_FALSE(fs::exists(dir() / "garbage"));
    EXPECT_TRUE(fs::exists(orphan));
    EXPECT_TRUE(fs::exists(cloud));
    // One message for the garbage alone: the renamed leftover was parsed like the others.
    EXPECT_EQ(log.count("Failed to parse recovery point transaction file. Deleting."), 1);
    EXPECT_EQ(log.count("Error cleaning up recovery point transaction file"), 1);
    EXPECT_EQ(log.count("its credentials cannot be restored"), 1);
    EXPECT_EQ(log.text().find("s3cret-pass"), std::string::npos);

    // A second run must not give up on the kept file and delete it.
    RecoveryPointTransaction::cleanupAll();
    EXPECT_TRUE(fs::exists(orphan));
}

namespace {

// Puts both ways of ending into one number: exit code 127 gives 127, and death by SIGKILL, signal
// 9, gives -9. The sign tells them apart.
int waitExit(int pid) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

class LockJournalTest : public TransactionTest {
protected:
    // The base class has already started the server and the members below are built, so combo can
    // be used here. The point is made from a finished image.
    LockJournalTest() {
        auto made = combo.CreateRecoveryPoint(endpoint, {image(true)}, {}, when());
        EXPECT_TRUE(made) << (made ? "" : made.error().what());
        if (made) pointId = UUID(made->id());
    }
    static google::protobuf::Timestamp when() {
        google::protobuf::Timestamp t;
        t.set_seconds(1766000000);
        return t;
    }
    // Reads the locks from the server's backend instead of asking through combo, so the check does
    // not rest on the client.
    std::set<UUID> locks() {
        std::set<UUID> ids;
        auto listed = server->backend()->recoveryPointLocks(pointId);
        EXPECT_TRUE(listed);
        if (listed)
            for (auto const& lock : *listed) ids.emplace(lock.id());
        return ids;
    }
    // A journal that was never used has no directory, which counts as no entries.
    static std::vector<fs::path> entries() {
        std::vector<fs::path> found;
        auto const dir = RecoveryPointLockJournal::directory();
        if (fs::exists(dir))
            for (auto const& e : fs::directory_iterator(dir)) found.push_back(e.path());
        return found;
    }
    static st::RecoveryPointLockJournal parseEntry(fs::path const& path) {
        std::ifstream in(path, std::ios::binary);
        st::RecoveryPointLockJournal entry;
        EXPECT_TRUE(entry.ParseFromIstream(&in)) << path;
        return entry;
    }
    // Whole, as the journal writes it: a clean-up running meanwhile never reads half of it.
    void writeEntry(fs::path const& path, st::RecoveryPointLockJournal const& entry) const {
        // Staged outside the journal's directory, so a clean-up does not take it for an entry. The
        // temporary stream is closed at the end of the next statement, so the file is complete
        // before rename puts it in place in one step.
        auto const staged = root.path() / "entry.staged";
        std::ofstream(staged, std::ios::binary | std::ios::trunc) << entry.SerializeAsString();
        fs::rename(staged, path);
    }

    // RecoveryPointLock shares ownership of the combo, hence the shared pointer. The reference
    // below names the same object and has to be declared after it.
    std::shared_ptr<StorageCombo> holder = std::make_shared<StorageCombo>(node());
    StorageCombo& combo = *holder;
    UUID pointId;
};

} // namespace

TEST_F(LockJournalTest, AJobsLockIsJournalledWhileHeldAndTheCleanUpLeavesIt) {
    UUID const job = UUID::random();
    // The id follows from job and point alone: the same pair gives the same id, and another job or
    // another point gives a different one. So a lock can be found again without being told its id.
    UUID const lockId = RecoveryPointLock::lockIdFor(job, pointId);
    EXPECT_EQ(lockId, RecoveryPointLock::lockIdFor(job, pointId));
    EXPECT_NE(lockId, RecoveryPointLock::lockIdFor(UUID::random(), pointId));
    EXPECT_NE(lockId, RecoveryPointLock::lockIdFor(job, UUID::random()));
    {
        // Constructing it both writes the journal entry and takes the lock on the node; destroying
        // it undoes both.
        RecoveryPointLock lock(holder, pointId, job, std::make_unique<RecoveryPointLockJournal>(node()));
        EXPECT_EQ(UUID(lock.lock().id()), lockId);
        EXPECT_EQ(locks(), std::set<UUID>{lockId});
        auto const path = RecoveryPointLockJournal::entryPath(lockId);
        ASSERT_EQ(entries(), std::vector<fs::path>{path});
        EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
        EXPECT_EQ(fs::status(path.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
        auto const entry = parseEntry(path);
        EXPECT_EQ(UUID(entry.lock_id()), lockId);
        EXPECT_EQ(UUID(entry.recovery_point_id()), pointId);
        EXPECT_EQ(UUID(entry.storage_node().node_id()), server->defaultNode());
        // A holder of this process is alive: the clean-up leaves its lock.
        EXPECT_EQ(RecoveryPointLockJournal::cleanupAll(), 0u);
        // The clean-up returned 0 although the entry is still there: the count covers entries that
        // need another run, not those held by a living holder.
        EXPECT_EQ(locks(), std::set<UUID>{lockId});
        EXPECT_TRUE(fs::exists(path));
    }
    EXPECT_TRUE(locks().empty());
    EXPECT_TRUE(entries().empty());

    // A lock the node refuses leaves its entry to the clean-up, which settles it.
    UUID const gone = UUID::random();
    // No such recovery point exists, so the constructor throws. No destructor runs for an object
    // that was not fully built, so the entry stays behind.
    EXPECT_THROW(RecoveryPointLock(holder, gone, job, std::make_unique<RecoveryPointLockJournal>(node())), Error);
    ASSERT_EQ(entries().size(), 1u);
    LogCapture log;
    // The node answers that there is nothing to release. That settles the entry, so it is removed
    // and not counted as left.
    EXPECT_EQ(RecoveryPointLockJournal::cleanupAll(), 0u) << log.text();
    EXPECT_TRUE(entries().empty());
}

// A restore killed while it holds its lock: the agent's next start releases the lock from the
// journal, and keeps the entry of a node it cannot reach for a later run.
TEST_F(LockJournalTest, TheLockOfAKilledHolderIsReleasedByTheCleanUpOnceTheNodeAnswers) {
    UUID const job = UUID::random();
    std::vector<std::string> args = {ZORV_TEST_TXN_WRITER, "--hold-lock", to_string(pointId), "--job",
                                     to_string(job), "--address", server->insecureAddress(), "--node",
                                     to_string(server->defaultNode())};
    std::vector<char*> argv;
    // The pointers lead into the strings of args, so args must not change from here on.
    for (auto& a : args) argv.push_back(a.data());
    // execv finds the end of the arguments by this null pointer.
    argv.push_back(nullptr);
    // Everything the child needs is built before the fork. The test process has other threads, and
    // the child gets none of them, so it only calls execv or _exit.
    int const pid = ::fork();
    if (pid == 0) {
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    // The helper dies by SIGKILL, so none of its destructors can release the lock. A helper that
    // could not be started would give 127 instead.
    ASSERT_EQ(waitExit(pid), -SIGKILL);

    // Worked out from job and point; the killed process did not have to report it.
    UUID const lockId = RecoveryPointLock::lockIdFor(job, pointId);
    auto const path = RecoveryPointLockJournal::entryPath(lockId);
    ASSERT_EQ(entries(), std::vector<fs::path>{path});
    EXPECT_EQ(locks(), std::set<UUID>{lockId});
    // Shows that the leftover lock has an effect: the point cannot be deleted while it is there.
    auto refused = combo.DeleteRecoveryPoint(pointId);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), proto::make_error_code(proto::errc::RECOVERY_POINT_HAS_LOCKS));

    // The node cannot be reached: the entry stays as it was, and so does the lock.
    auto entry = parseEntry(path);
    auto unreachable = entry;
    unreachable.mutable_storage_node()->mutable_server()->set_address("127.0.0.1:1");
    writeEntry(path, unreachable);
    {
        LogCapture log;
        // One entry could not be settled and is counted as left for another run.
        EXPECT_EQ(RecoveryPointLockJournal::cleanupAll(), 1u);
        EXPECT_EQ(log.count("Recovery point lock journal file kept"), 1);
    }
    ASSERT_EQ(entries(), std::vector<fs::path>{path});
    // Compared byte for byte, so a failed run may not rewrite anything in the entry.
    EXPECT_EQ(parseEntry(path).SerializeAsString(), unreachable.SerializeAsString());
    EXPECT_EQ(locks(), std::set<UUID>{lockId});

    // Once it answers, the next run releases the lock.
    writeEntry(path, entry);
    EXPECT_EQ(RecoveryPointLockJournal::cleanupAll(), 0u);
    EXPECT_TRUE(entries().empty());
    EXPECT_TRUE(locks().empty());
    // The same call was refused above, so the lock was really what stood in the way.
    EXPECT_TRUE(combo.DeleteRecoveryPoint(pointId));
}

// The agent's sweeper runs the clean-up at once and again while entries are left.
TEST_F(LockJournalTest, TheSweeperRetriesUntilTheNodeAnswers) {
    UUID const lockId = UUID::random();
    auto unreachable = node();
    unreachable.mutable_server()->set_address("127.0.0.1:1");
    // The entry names the dead address, while the next line takes the lock through combo, which
    // reaches the real server. So there is a real lock that the journal cannot release yet.
    RecoveryPointLockJournal(unreachable).add(pointId, lockId);
    ASSERT_TRUE(combo.LockRecoveryPoint(pointId, lockId));
    auto const path = RecoveryPointLockJournal::entryPath(lockId);
    // As a holder that died: the entry is no live lock of this process.
    RecoveryPointLockJournal(unreachable).settle(pointId, lockId, false);
    ASSERT_TRUE(fs::exists(path));

    // Works on its own thread from here on, with 50 ms between its runs.
    RecoveryPointLockJournal::Sweeper sweeper(std::chrono::milliseconds(50));
    // Leaves time for several runs. None of them may drop the entry or touch the lock while the
    // node does not answer.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(fs::exists(path));
    EXPECT_EQ(locks(), std::set<UUID>{lockId});
    auto entry = parseEntry(path);
    entry.mutable_storage_node()->mutable_server()->set_address(server->insecureAddress());
    // The sweeper may read the entry at any moment, so it is replaced by rename and not
    // overwritten in place.
    writeEntry(path, entry);
    // Looks every 100 ms and stops as soon as the entry is gone. 600 rounds limit the wait to
    // about a minute.
    for (int i = 0; i < 600 && fs::exists(path); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(fs::exists(path));
    // Checked without further waiting, which holds because the entry may go only after its lock is
    // released.
    EXPECT_TRUE(locks().empty());
}
