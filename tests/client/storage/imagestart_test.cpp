/*
 * Exercises how StorageCombo starts, writes, resumes and restores images against a storage server
 * run inside the test process. The fixture starts a fresh server for each test and reaches it by
 * three routes: as this agent's own node, as another agent's node over loopback, and as the cloud
 * service over TLS. A typical test builds a CreateRequest, passes it to StartImage, checks what
 * the server recorded, then writes a generated pattern, finishes and reads it back. Service node
 * id, in-process channel, trusted certificates and retry count are process-wide, so what one test
 * leaves there is seen by the next.
 */
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gsl/span>
#include <grpcpp/security/credentials.h>
#include <gtest/gtest.h>

#include "common/config/channel.h"
#include "common/config/config.h"
#include "common/config/testpeers.h"
#include "client/storage/blockwriter.h"
#include "client/storage/extentreader.h"
#include "client/storage/extentwriter.h"
#include "client/storage/storagecombo.h"
#include "client/storage/testserver.h"
#include "storage/backend/backend.h"
#include "storage/engine/image.h"
#include "combofixture.h"
#include "os/errors/error.h"

using namespace zorv;
using namespace std::chrono_literals;
namespace st = zorv::proto::storage;
namespace enc = zorv::proto::storageencryption;
namespace cmp = zorv::proto::storageencoding;
using zorv::test::CloudSeam;
using zorv::test::LogCapture;
using zorv::test::TestStorageServer;

namespace {

// The account's token and masquerade user on every call, as the cloud client's are.
class AccountMetadata final : public grpc::MetadataCredentialsPlugin {
public:
    // Adds the same two entries to a call whatever its service or method. They must match the
    // pairs given to requireMetadata in the cloud upload test. gRPC sends call credentials like
    // these only over a secure channel, which is why the cloud node is reached through the TLS
    // port.
    grpc::Status GetMetadata(grpc::string_ref, grpc::string_ref, grpc::AuthContext const&,
                             std::multimap<grpc::string, grpc::string>* metadata) override {
        metadata->emplace("authorization", "Bearer account-token");
        metadata->emplace("masq_user", "bob");
        return grpc::Status::OK;
    }
};

// An image is 196608 bytes, three whole blocks. Code that steps through it by kBlock and passes
// full blocks relies on kSize being a multiple of kBlock.
constexpr long kBlock = 65536;
constexpr long kSize = 3 * kBlock;

// A xorshift generator, so the same seed gives the same bytes and different images can be told
// apart by seed. The state must not start at zero, because xorshift would then stay at zero; the
// small seeds used here keep it away from that. Each byte ends up between 0 and 6.
std::string pattern(long length, int seed) {
    std::string data(static_cast<std::size_t>(length), '\0');
    std::uint32_t x = 2463534242u + static_cast<std::uint32_t>(seed);
    for (auto& c : data) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x % 7);  // compressible, so the encodings do work
    }
    return data;
}

// Holds one server and one endpoint id per test. The combos made by the helpers talk to that
// server, so they must not be used after the test body ends.
class ImageStartTest : public ::testing::Test {
protected:
    // The service node id is set first because combo() builds the own node's name from it, and the
    // in-process channel is installed last because it comes from the running server.
    void SetUp() override {
        StartupConfig::instance()->serviceNodeId = UUID::random();
        test::TestServerOptions options;
        options.requireClientCertificate = false;
        // One CA for every server of the process: the trusted bundle only grows, and two CAs
        // of one name would stand for each other.
        static test::TestCA ca;
        // Static like the CA, so the servers of all tests present the same certificate. It carries
        // both loopback names, so a client may connect by host name or by address.
        static test::KeyPair const keys = ca.issue("localhost", {"localhost", "127.0.0.1"});
        // A static initializer runs once per process, so the CA is added to the bundle a single
        // time although SetUp runs before every test. The comma expression only turns the call
        // into a value to initialize from.
        static bool const trusted = (StartupConfig::instance()->addAdditionalCert(ca.certPem()), true);
        (void)trusted;
        options.caPem = ca.certPem();
        options.certPem = keys.certPem;
        options.keyPem = keys.keyPem;
        server = std::make_unique<TestStorageServer>(options);
        proto::setInProcessChannel(server->inProcessChannel());
    }
    // Runs before the fixture's members are destroyed, so the process-wide channel is dropped
    // while its server still exists. The next SetUp installs a channel to its own server.
    void TearDown() override {
        proto::setInProcessChannel(nullptr);
        StartupConfig::instance()->clientTimeouts.clear();
    }

    // This agent's own node: the in-process channel.
    std::unique_ptr<StorageCombo> combo() {
        // The name is built from the current service node id, so a combo made before SetUp changed
        // that id would not count as this agent's own node.
        auto own = "backend@" + to_string(StartupConfig::instance()->serviceNodeId);
        return std::make_unique<StorageCombo>(
            test::serverNode("127.0.0.1:1", true, own, server->defaultNode()));
    }
    // A node of another agent: the test server's loopback port, which is not this agent's.
    std::unique_ptr<StorageCombo> remoteCombo() {
        return std::make_unique<StorageCombo>(
            test::serverNode(server->insecureAddress(), true, {}, server->defaultNode()));
    }
    // The cloud storage service, served by the test server's TLS port.
    std::unique_ptr<StorageCombo> cloudCombo(CloudSeam& seam) {
        seam.halvern->storageAddress = server->tlsAddress();
        // The node id is replaced by the test server's default node, so images and recovery points
        // made through combo() can also be found through the cloud combo.
        auto d = test::cloudNode();
        *d.mutable_node_id() = server->defaultNode();
        return std::make_unique<StorageCombo>(d);
    }

    // Leaves image id and parent unset. A block size of 0 leaves the choice to the node, while
    // kBlock asks for 65536.
    st::CreateRequest request(int blockSize = 0) const {
        st::CreateRequest r;
        *r.mutable_endpoint_id() = endpoint;
        r.set_size(kSize);
        r.set_block_size(blockSize);
        return r;
    }

    // Gives the newest recorded Create. With none recorded it fails the test and returns an empty
    // message, since back() on an empty vector is undefined; a plain ASSERT cannot be used in a
    // function that returns a value.
    st::CreateRequest lastCreate() const {
        auto creates = server->requests("Storage.Create");
        EXPECT_FALSE(creates.empty());
        return creates.empty() ? st::CreateRequest{} : creates.back().as<st::CreateRequest>();
    }

    // Sends the data in one Write at offset 0. Finish is part of the helper because an image that
    // is not finished cannot be read or used as a parent.
    static void writeAll(StreamWriter& writer, std::string const& data) {
        writer.Write(0, gsl::span<char const>(data.data(), data.size()), StorageComparison::None, {});
        writer.Finish();
    }

    // The buffer starts as zeros, so a range the reader does not deliver compares as zeros. An
    // extent reaching past kSize would lengthen the string, and the comparison with the written
    // data would then fail.
    std::string readBack(StorageCombo& c, UUID const& image) {
        std::string out(static_cast<std::size_t>(kSize), '\0');
        auto reader = c.reader(image, 0, kSize, 0);
        auto read = reader->readAll([&](st::ExtentData const& e) -> ex::expected<void> {
            out.replace(static_cast<std::size_t>(e.offset()), e.data().size(), e.data());
            return {};
        });
        // The condition is repeated in the message because error() may be asked only of a failed
        // result.
        EXPECT_TRUE(read) << (read ? "" : read.error().what());
        return out;
    }

    // Members are destroyed in reverse order, so the server goes before the temporary root
    // declared ahead of it.
    test::TempRoot root;
    std::unique_ptr<TestStorageServer> server;
    UUID endpoint = UUID::random();
};

// Copies into a vector in the order sent, so comparisons check the order of the offer as well as
// its content.
std::vector<int> offered(google::protobuf::RepeatedField<int> const& values) {
    return {values.begin(), values.end()};
}

} // namespace

// The block writer is expected when the node belongs to another agent, no comparison is asked for
// and the answered block size fits the requested one. The rows change one of these conditions at a
// time and expect the extent writer instead.
TEST_F(ImageStartTest, WriterChoiceFollowsNodeComparisonAndBlockSize) {
    struct Case {
        char const* name;
        StorageComparison comparison;
        int blockSize;
        // Empty leaves the server's own answer alone. When set, the answer is altered: the row
        // that asks for 65536 is told 131072.
        std::optional<std::int32_t> answeredBlockSize;
        bool block;
        char const* suite;  // as the "Using ..." line names it
        bool own = false;   // this agent's own node, else another agent's
    };
    auto remote = remoteCombo();
    auto own = combo();
    // The rows below keep c_str() pointers into these two strings, so both must outlive the loop.
    std::string const nullName = encryption::CipherSuite::createCipherSuite(enc::NULL_CIPHER, kBlock)->name();
    std::string const gcmName = encryption::CipherSuite::createCipherSuite(enc::AES_256_GCM_V1, kBlock)->name();
    int seed = 0;
    for (auto const& k : std::vector<Case>{
             {"blocks, node's choice", StorageComparison::None, 0, {}, true, gcmName.c_str()},
             {"blocks, same block size", StorageComparison::None, kBlock, {}, true, gcmName.c_str()},
             // Nothing offered: the node answers with its null suite.
             {"differential", StorageComparison::Differential, 0, {}, false, nullName.c_str()},
             {"other block size", StorageComparison::None, kBlock, 2 * kBlock, false, nullName.c_str()},
             // Its engine encodes plain extents on every core of this machine; nothing offered.
             {"own node", StorageComparison::None, 0, {}, false, nullName.c_str(), true},
         }) {
        SCOPED_TRACE(k.name);
        auto& c = k.own ? own : remote;
        test::CreateOverrides overrides;
        overrides.blockSize = k.answeredBlockSize;
        // Set for every row, with an empty override too, so that no row is answered with the block
        // size of the one before.
        server->overrideCreate(overrides);
        auto r = request(k.blockSize);
        // What the caller offers stays in front.
        r.add_supported_compression(cmp::COMPRESS_NONE);
        LogCapture log;
        // Starts at -1 so that the 0 expected below can only have been written by StartImage.
        long resume = -1;
        auto started = c->StartImage(r, "host", resume, std::nullopt, std::nullopt, k.comparison);
        ASSERT_TRUE(started) << started.error().what();
        auto& writer = *started->first;
        EXPECT_EQ(resume, 0);
        EXPECT_EQ(dynamic_cast<BlockWriter*>(&writer) != nullptr, k.block);
        EXPECT_EQ(dynamic_cast<ExtentWriter*>(&writer) != nullptr, !k.block);
        auto text = log.text();
        auto line = text.find(k.block ? "Using BlockWriter" : "Using ExtentWriter");
        // Must stop here when the line is absent, since its position is where the search for the
        // suite name begins. Starting there keeps an earlier mention of the suite from counting.
        ASSERT_NE(line, std::string::npos);
        EXPECT_NE(text.find(k.suite, line), std::string::npos);

        auto sent = lastCreate();
        // The offer is sent before the node answers. The row with the other block size therefore
        // still offers every cipher and compression, and falls back to extents only once 131072
        // comes back.
        if (k.comparison == StorageComparison::Differential || k.own) {
            EXPECT_EQ(offered(sent.supported_compression()), std::vector<int>{cmp::COMPRESS_NONE});
            EXPECT_TRUE(sent.supported_ciphers().empty());
        } else {
            EXPECT_EQ(offered(sent.supported_compression()),
                      (std::vector<int>{cmp::COMPRESS_NONE, cmp::COMPRESS_LZ4, cmp::COMPRESS_ZLIB,
                                        cmp::COMPRESS_ZSTD}));
            EXPECT_EQ(offered(sent.supported_ciphers()),
                      (std::vector<int>{enc::XX_HASH_V1, enc::AES_256_GCM_V1, enc::AES_256_GMAC_V1}));
        }
        // An absent id gets a random one.
        EXPECT_NE(UUID(sent.image_id()), UUID::null);
        // This row's answer was altered, so no data is written through it. The other four rows
        // write and read back under a new seed each.
        if (k.answeredBlockSize) continue;
        auto const data = pattern(kSize, ++seed);
        writeAll(writer, data);
        EXPECT_EQ(readBack(*c, UUID(sent.image_id())), data);
    }
}

TEST_F(ImageStartTest, SeedWrappingsAreOfferedAloneAndCheckedAgainstTheAnswer) {
    auto c = combo();
    seed::ImageWrapping clearKey;
    clearKey.cipherSuite = enc::AES_256_GCM_V1;
    clearKey.compression = cmp::COMPRESS_LZ4;
    // AES-256 takes a key of 32 bytes.
    clearKey.imageKey = secure_string(32, 'k');

    // A key in the clear only: the node takes it, the block writer encodes with the answer.
    long resume = -1;
    auto started = c->StartImage(request(), "host", resume, std::nullopt, clearKey, StorageComparison::None);
    ASSERT_TRUE(started) << started.error().what();
    auto sent = lastCreate();
    EXPECT_EQ(sent.unwrapped_image_key(), std::string(32, 'k'));
    // Exactly one cipher and one compression are offered, those of the wrapping, so the node is
    // given no other encoding to choose from.
    EXPECT_EQ(offered(sent.supported_ciphers()), std::vector<int>{enc::AES_256_GCM_V1});
    EXPECT_EQ(offered(sent.supported_compression()), std::vector<int>{cmp::COMPRESS_LZ4});
    ASSERT_NE(dynamic_cast<BlockWriter*>(started->first.get()), nullptr);
    auto const data = pattern(kSize, 7);
    writeAll(*started->first, data);
    EXPECT_EQ(readBack(*c, UUID(sent.image_id())), data);

    // The drive's blocks come encoded under the same key, wrapped as the node wraps it.
    auto wrapped = clearKey;
    // The wrapped form is known only to the node that made it, so it is taken from the image the
    // server has just stored.
    auto stored = server->backend()->image(UUID(sent.image_id()));
    ASSERT_TRUE(stored);
    wrapped.wrappedImageKey = (*stored)->info().imageKey.wrapped;
    ASSERT_FALSE(wrapped.wrappedImageKey.empty());

    // The node agrees and names no key of its own: the block writer with the wrapping's key.
    started = c->StartImage(request(kBlock), "host", resume, std::nullopt, wrapped, StorageComparison::None);
    ASSERT_TRUE(started) << started.error().what();
    sent = lastCreate();
    EXPECT_EQ(sent.wrapped_image_key(), wrapped.wrappedImageKey);
    // The copied wrapping still holds the clear key as well. Once a wrapped key is present, the
    // clear one must stay out of the request.
    EXPECT_FALSE(sent.has_unwrapped_image_key());
    ASSERT_NE(dynamic_cast<BlockWriter*>(started->first.get()), nullptr);
    writeAll(*started->first, data);
    EXPECT_EQ(readBack(*c, UUID(sent.image_id())), data);

    struct Case {
        char const* name;
        StorageComparison comparison;
        test::CreateOverrides overrides;
        char const* message;
        // Whether the refusal comes after Create. A differential comparison is refused before the
        // node is asked, while a differing block size or a key of the node's own shows only in its
        // answer.
        bool created;
    };
    test::CreateOverrides otherBlockSize;
    otherBlockSize.blockSize = 2 * kBlock;
    test::CreateOverrides ownKey;
    ownKey.imageKey = std::string(32, 'n');
    for (auto const& k : std::vector<Case>{
             {"no block interface", StorageComparison::Differential, {},
              "Seed drive encryption requires the block interface", false},
             {"other block size", StorageComparison::None, otherBlockSize,
              "Block sizes for seed drives must be identical.", true},
             {"node's own key", StorageComparison::None, ownKey,
              "The destination storage will not accept the blocks as they are currently "
              "compressed and encrypted.",
              true},
         }) {
        SCOPED_TRACE(k.name);
        server->overrideCreate(k.overrides);
        server->clearRequests();
        // An arbitrary value that a refused start must leave as it is, so a caller does not take a
        // resume offset from an image it may not write.
        long untouched = -7;
        auto refused = c->StartImage(request(kBlock), "host", untouched, std::nullopt, wrapped, k.comparison);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().code(),
                  proto::make_error_code(proto::errc::INCOMPATIBLE_STORAGE_ENCRYPTION));
        EXPECT_STREQ(refused.error().what(), k.message);
        EXPECT_EQ(untouched, -7);
        // An image the node made stays; the job decides about it.
        EXPECT_EQ(server->requests("Storage.Create").size(), k.created ? 1u : 0u);
        if (k.overrides.blockSize) {
            // Traced for this row: the request asks for 65536, the altered answer says 131072, and
            // both travel in the error's details.
            EXPECT_EQ(refused.error().details().at("expected"), std::to_string(kBlock));
            EXPECT_EQ(refused.error().details().at("actual"), std::to_string(2 * kBlock));
        }
        if (k.created) {
            EXPECT_EQ(lastCreate().wrapped_image_key(), wrapped.wrappedImageKey);
        }
    }
}

// A different parent is not an error: the start succeeds and the caller has to go by the returned
// id, not by the one it asked for.
TEST_F(ImageStartTest, NodesOwnParentIsUsedWithAWarning) {
    auto c = combo();
    // Asked for none; the node names one of its own.
    UUID const chosen = UUID::random();
    test::CreateOverrides overrides;
    overrides.parentId = chosen;
    server->overrideCreate(overrides);
    auto r = request();
    LogCapture log;
    long resume = -1;
    auto started = c->StartImage(r, "host", resume, std::nullopt, std::nullopt, StorageComparison::None);
    ASSERT_TRUE(started) << started.error().what();
    EXPECT_EQ(started->second, chosen);
    EXPECT_EQ(log.count("Storage service using different parent than requested"), 1);
    auto text = log.text();
    auto line = text.find("Storage service using different parent than requested");
    // Both ids must follow the warning's text, the null id for what was requested and the random
    // one for what the node named.
    EXPECT_NE(text.find(to_string(UUID::null), line), std::string::npos);
    EXPECT_NE(text.find(to_string(chosen), line), std::string::npos);
    // Nothing was written, so the image is given up instead of finished.
    started->first->cancel();
}

// Without an endpoint id the server refuses the Create. That failure leaves StartImage as an
// exception, whereas the refused seed wrappings above come back in the returned result; callers
// have to handle both.
TEST_F(ImageStartTest, NodeThatRefusesCreateThrows) {
    auto c = combo();
    auto r = request();
    r.clear_endpoint_id();
    long resume = -1;
    EXPECT_THROW(c->StartImage(r, "host", resume, std::nullopt, std::nullopt, StorageComparison::None),
                 Error);
}

TEST_F(ImageStartTest, CloudUploadIsRegisteredAndFinishedOnlyAfterFinish) {
    CloudSeam seam;
    // The cloud's Storage service takes only calls that carry the account.
    server->requireMetadata({{"authorization", "Bearer account-token"}, {"masq_user", "bob"}});
    // Set before the combo is made and before the first call, as the server now turns away calls
    // without these entries.
    seam.halvern->callCredentials =
        grpc::MetadataCredentialsFromPlugin(std::make_unique<AccountMetadata>());
    auto c = cloudCombo(seam);
    auto r = request();
    *r.mutable_image_id() = UUID::null;
    long resume = -1;
    auto started = c->StartImage(r, "host-1", resume, 3 * kBlock, std::nullopt, StorageComparison::None);
    ASSERT_TRUE(started) << started.error().what();
    auto sent = lastCreate();
    UUID const image(sent.image_id());
    EXPECT_NE(image, UUID::null);
    // The cloud takes plain extents only.
    EXPECT_NE(dynamic_cast<ExtentWriter*>(started->first.get()), nullptr);
    EXPECT_TRUE(sent.supported_ciphers().empty());
    auto calls = seam.halvern->recorded();
    // Both calls are made by StartImage, before any data is written. The machine comes first
    // because its URL is part of the upload registration, which also needs the final image id and
    // the upload size of 196608.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0], "createMachine " + to_string(endpoint) + " host-1");
    EXPECT_EQ(calls[1], "startUpload https://cloud.example/machines/host-1 " + to_string(image) +
                            " " + std::to_string(3 * kBlock));
    writeAll(*started->first, pattern(kSize, 3));
    calls = seam.halvern->recorded();
    ASSERT_EQ(calls.size(), 3u);
    // Reported during Finish, with the password hash taken from the node's own settings.
    EXPECT_EQ(calls[2], "finishUpload https://cloud.example/finish/" + to_string(image) + " " +
                            test::cloudNode().zorv_cloud().image_password_hash());

    // No upload size: nothing registered, nothing finished; the machine stays known.
    for (std::optional<long> size : {std::optional<long>(), std::optional<long>(0)}) {
        auto plain = c->StartImage(request(), "host-1", resume, size, std::nullopt, StorageComparison::None);
        ASSERT_TRUE(plain) << plain.error().what();
        writeAll(*plain->first, pattern(kSize, 4));
    }
    EXPECT_EQ(seam.halvern->recorded().size(), 3u);

    // A cancelled image is never reported finished.
    auto cancelled = c->StartImage(request(), "host-1", resume, kBlock, std::nullopt, StorageComparison::None);
    ASSERT_TRUE(cancelled);
    cancelled->first->cancel();
    // Finish must throw after cancel. If it went through, the cloud could be told that an
    // incomplete image is done.
    EXPECT_THROW(cancelled->first->Finish(), Error);
    calls = seam.halvern->recorded();
    // Three calls from before plus one new startUpload: no second createMachine, and no
    // finishUpload for the cancelled image.
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[3].rfind("startUpload", 0), 0u);
}

// Takes one query through an unfinished, a finished, a missing and an unreachable image. The first
// and third failures are graded as information, because a parent that cannot be used is an
// expected outcome; an unreachable node is an error.
TEST_F(ImageStartTest, ParentQueryGradesWhatItFinds) {
    auto c = combo();
    // Unfinished, then finished.
    long resume = -1;
    auto started = c->StartImage(request(), "host", resume, std::nullopt, std::nullopt, StorageComparison::None);
    ASSERT_TRUE(started);
    // The id was chosen inside StartImage, so it is read from the recorded request before the
    // records are cleared.
    UUID const image(lastCreate().image_id());
    server->clearRequests();

    auto unfinished = c->queryForParentImage(image);
    ASSERT_FALSE(unfinished);
    EXPECT_EQ(unfinished.error().code(), proto::make_error_code(proto::errc::IMAGE_NOT_READABLE));
    EXPECT_EQ(unfinished.error().severity(), proto::Error::SEV_INFO);

    writeAll(*started->first, pattern(kSize, 5));
    auto finished = c->queryForParentImage(image);
    ASSERT_TRUE(finished) << finished.error().what();
    EXPECT_EQ(UUID(finished->id()), image);
    EXPECT_TRUE(finished->immutable());

    // Missing: one query, not retried.
    UUID const missing = UUID::random();
    server->clearRequests();
    auto absent = c->queryForParentImage(missing);
    ASSERT_FALSE(absent);
    EXPECT_EQ(absent.error().code(), proto::make_error_code(proto::errc::IMAGE_NOT_FOUND));
    EXPECT_EQ(absent.error().severity(), proto::Error::SEV_INFO);
    EXPECT_EQ(absent.error().details().at("image_id"), to_string(missing));
    EXPECT_EQ(absent.error().details().at("name"), c->name());
    // The own node is reached in process, so there is no address to report; the unreachable node
    // further down reports its own.
    EXPECT_EQ(absent.error().details().at("address"), "");
    EXPECT_EQ(server->requests("Storage.Query").size(), 1u);

    // A failure that may pass (a node nobody serves) is asked four times, then graded an error.
    StorageCombo nobody(test::serverNode("127.0.0.1:3", true, {}, server->defaultNode()));
    LogCapture log;
    auto unreachable = nobody.queryForParentImage(image);
    ASSERT_FALSE(unreachable);
    EXPECT_EQ(unreachable.error().code(), proto::make_error_code(proto::errc::GRPC_UNAVAILABLE));
    EXPECT_EQ(unreachable.error().details().at("address"), "127.0.0.1:3");
    EXPECT_EQ(unreachable.error().severity(), proto::Error::SEV_ERROR);
    // Four attempts have three waits between them.
    EXPECT_EQ(log.count("Retry delay"), 3);
}

// The point is created through the own node and later restored through the cloud combo as well,
// which works because both use the server's default node.
TEST_F(ImageStartTest, RestoreStartNeedsImagesAndAsksTheCloudForThem) {
    auto c = combo();
    long resume = -1;
    auto started = c->StartImage(request(), "host", resume, std::nullopt, std::nullopt, StorageComparison::None);
    ASSERT_TRUE(started);
    UUID const image(lastCreate().image_id());
    writeAll(*started->first, pattern(kSize, 6));
    auto point = c->CreateRecoveryPoint(endpoint, {image}, {}, {});
    ASSERT_TRUE(point) << point.error().what();
    auto restored = c->StartRestore(UUID(point->id()));
    ASSERT_TRUE(restored) << restored.error().what();
    ASSERT_EQ(restored->images_size(), 1);
    EXPECT_EQ(UUID(restored->images(0).id()), image);

    auto missing = c->StartRestore(UUID::random());
    EXPECT_FALSE(missing);

    // A node that has no images for the point.
    server->queryPointsWithoutImages(1);
    auto none = c->StartRestore(UUID(point->id()));
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().code(), proto::make_error_code(proto::errc::NO_DISKS));
    EXPECT_EQ(none.error().details().at("recovery_point_id"), to_string(UUID(point->id())));

    // The cloud is asked for a snapshot once, and the point queried again.
    CloudSeam seam;
    auto cloud = cloudCombo(seam);
    // With 1, the first query is empty, the snapshot is requested and the second query finds the
    // image. With 2, the second query is empty too and the restore ends in NO_DISKS. Either way
    // there are two queries, so the snapshot is not requested in a loop.
    for (int withoutImages : {1, 2}) {
        SCOPED_TRACE(withoutImages);
        server->clearRequests();
        server->queryPointsWithoutImages(withoutImages);
        auto afterSnapshot = cloud->StartRestore(UUID(point->id()));
        EXPECT_EQ(bool(afterSnapshot), withoutImages == 1);
        if (!afterSnapshot) {
            EXPECT_EQ(afterSnapshot.error().code(), proto::make_error_code(proto::errc::NO_DISKS));
        }
        EXPECT_EQ(server->requests("Repository.Query").size(), 2u);
    }
    auto calls = seam.halvern->recorded();
    // One createMachine and one requestSnapshot per round. The second round uses the machine
    // already known to the combo.
    ASSERT_EQ(calls.size(), 3u);
    // The machine is made once, from the point's endpoint.
    EXPECT_EQ(calls[0].rfind("createMachine " + to_string(endpoint), 0), 0u);
    EXPECT_EQ(calls[1].rfind("requestSnapshot https://cloud.example/machines/", 0), 0u);
    EXPECT_EQ(calls[2], calls[1]);
}

// The node's description decides its kind: gcs settings give a combo with the brannock client,
// seed information marks a seed drive. The hash comes from the environment here, not from the node
// as for the cloud.
TEST_F(ImageStartTest, GoogleCloudStorageNodeRegistersUploadsWithTheSettingsHash) {
    CloudSeam seam;
    test::TestNodeOptions gcs;
    gcs.describe = [](proto::storagenode::Node& node) {
        node.mutable_gcs()->set_api_url("https://provisioning.example");
        node.mutable_gcs()->set_api_token("gcs-token-42");
    };
    UUID const gcsNode = server->addNode(gcs);
    test::TestNodeOptions seedDrive;
    seedDrive.describe = [](proto::storagenode::Node& node) {
        node.mutable_seed_info();
    };
    UUID const seedNode = server->addNode(seedDrive);
    auto own = "backend@" + to_string(StartupConfig::instance()->serviceNodeId);

    StorageCombo seed(test::serverNode("127.0.0.1:1", true, own, seedNode));
    EXPECT_TRUE(seed.seedDrive());
    EXPECT_FALSE(seed.brannock());

    std::string const hash =
        "pbkdf2_sha256$10000$zyxwvutsrqpo$BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB=";
    test::ScopedEnv setting("GCS_IMAGE_PASSWORD_HASH", hash.c_str());
    LogCapture log;
    StorageCombo c(test::serverNode("127.0.0.1:1", true, own, gcsNode));
    ASSERT_TRUE(c.brannock());
    EXPECT_FALSE(c.halvern());
    EXPECT_FALSE(c.seedDrive());
    // The login happens while the combo is built, before any image is started, and the seed
    // drive's combo adds none.
    ASSERT_EQ(seam.logins.size(), 1u);
    EXPECT_EQ(seam.logins[0], "brannock https://provisioning.example gcs-token-42");

    long resume = -1;
    auto started = c.StartImage(request(), "host-9", resume, kSize, std::nullopt, StorageComparison::None);
    ASSERT_TRUE(started) << started.error().what();
    EXPECT_EQ(UUID(lastCreate().node_id()), gcsNode);
    // A provisioning-service node still takes blocks.
    EXPECT_NE(dynamic_cast<BlockWriter*>(started->first.get()), nullptr);
    writeAll(*started->first, pattern(kSize, 9));
    auto const& calls = seam.brannock->calls;
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0], "createMachine host-9");
    // The hash is the last word of the finishing call, so the text after the last space is
    // compared.
    EXPECT_EQ(calls[2].substr(calls[2].rfind(' ') + 1), hash);
    // Neither the hash nor the API token may reach the log. The capture began before the combo was
    // built, so the login is covered too.
    EXPECT_EQ(log.text().find(hash), std::string::npos);
    EXPECT_EQ(log.text().find("gcs-token-42"), std::string::npos);
}

TEST_F(ImageStartTest, ImageResumesFromTheOffsetTheNodeAnswers) {
    // With retries off, a lost stream reaches the caller instead of being reopened by the writer.
    // The setting is shared by the whole process, so the old value is kept to be put back at the
    // end.
    auto const saved = StartupConfig::instance()->networkRetryCount;
    StartupConfig::instance()->networkRetryCount = 0;
    auto const data = pattern(kSize, 12);
    // A block a call: each stream then carries one a message, the extent stream too.
    auto writeFrom = [&](StreamWriter& writer, long offset) {
        // Passes a full block at each step, so the offset must be a multiple of kBlock. Resuming
        // at 65536 writes the blocks at 65536 and 131072.
        for (long at = offset; at < kSize; at += kBlock)
            writer.Write(at, gsl::span<char const>(data.data() + at, static_cast<std::size_t>(kBlock)),
                         StorageComparison::None, {});
        writer.Finish();
    };
    // Reusing an image id is what turns a start into a resume: a fresh id gives offset 0, a known
    // unfinished one the offset from which to go on. Returns null after a failed start, which
    // callers must check.
    auto again = [&](StorageCombo& c, UUID const& id, long& resume) {
        auto r = request();
        *r.mutable_image_id() = id;
        auto started = c.StartImage(r, "host", resume, std::nullopt, std::nullopt, StorageComparison::None);
        EXPECT_TRUE(started) << (started ? "" : started.error().what());
        return started ? std::move(started->first) : nullptr;
    };

    // The writer gives up while the server lives: the block stream to another agent's node,
    // the extent stream to this agent's own.
    for (bool own : {false, true}) {
        SCOPED_TRACE(own ? "own node" : "remote node");
        auto c = own ? combo() : remoteCombo();
        UUID const id = UUID::random();
        // The two writers use different calls, so the failure is set on the one this node's writer
        // will use.
        server->failStreamsAfter(own ? "Storage.Write" : "Storage.WriteBlocks", 3, 1);
        long resume = -1;
        auto writer = again(*c, id, resume);
        ASSERT_TRUE(writer);
        EXPECT_EQ(resume, 0);
        // Finish is inside the try as well, because a lost stream may be noticed only there.
        try {
            writeFrom(*writer, 0);
            FAIL() << "the lost stream was not reported";
        } catch (Error const& e) {
            EXPECT_EQ(e.code(), proto::make_error_code(proto::errc::CONNECTION_LOST_FAIL));
        }
        // The failed writer is destroyed before the same image is started again, so two writers do
        // not hold it at once.
        writer.reset();
        auto resumed = again(*c, id, resume);
        ASSERT_TRUE(resumed);
        // Some data must have been kept, but not all of it, or the second half of the test would
        // not show a real resume.
        EXPECT_GT(resume, 0);
        EXPECT_LT(resume, kSize);
        writeFrom(*resumed, resume);
        EXPECT_EQ(readBack(*c, id), data);
    }

    // The server program is killed mid-image and started again.
    test::StorageServerProcess::Options options;
    options.tls = false;
    test::StorageServerProcess program(options);
    // Reads address and node id at each call, so a combo made after the restart uses what the
    // program reports then.
    auto at = [&] {
        return std::make_unique<StorageCombo>(
            test::serverNode(program.address(), true, {}, program.node()));
    };
    UUID const id = UUID::random();
    long resume = -1;
    {
        auto c = at();
        auto writer = again(*c, id, resume);
        ASSERT_TRUE(writer);
        // Writes two of the three blocks and flushes them, so the kill falls in the middle of an
        // image with data already sent.
        writer->Write(0, gsl::span<char const>(data.data(), 2 * kBlock), StorageComparison::None, {});
        writer->flush();
        program.kill();
        // The server is gone, so the writer is given up without Finish; the image stays open for
        // resuming.
        writer->cancel();
    }
    program.start();
    auto c = at();
    auto resumed = again(*c, id, resume);
    ASSERT_TRUE(resumed);
    // The offset may be 0, 65536 or 131072, depending on how much the server had kept when it was
    // killed. It cannot lie past the two blocks sent, and it must fall on a block boundary for
    // writeFrom to continue there.
    EXPECT_EQ(resume % kBlock, 0);
    EXPECT_LE(resume, 2 * kBlock);
    writeFrom(*resumed, resume);
    // Compares the whole image, so the part written before the kill and the part written after it
    // must join without a gap.
    EXPECT_EQ(readBack(*c, id), data);
    StartupConfig::instance()->networkRetryCount = saved;
}
