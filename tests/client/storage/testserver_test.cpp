// The test server speaks the storage node's side of the wire protocol: these tests hold it to
// that protocol, so that client tests against it mean something.

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "client/storage/pattern.h"
#include "client/storage/testserver.h"
#include "common/config/testpeers.h"
#include "os/errors/error.h"
#include "os/errors/grpc_status.h"
#include "storage.grpc.pb.h"
#include "storage/backend/backend.h"
#include "storagenode.grpc.pb.h"

using namespace zorv;
using namespace std::chrono_literals;
namespace st = zorv::proto::storage;
namespace enc = zorv::proto::storageencoding;
namespace cipher = zorv::proto::storageencryption;
using zorv::test::TestStorageServer;

namespace {

// A 64-bit constant, so products such as 64 * kBlock are computed in 64 bits; only the request's
// block_size field needs the cast down to 32 bits. The usual window of 40 blocks comes to 40 *
// 65536 = 2621440 bytes.
constexpr std::int64_t kBlock = 65536;

using zorv::test::pattern;

// Rebuilds the Error that a refused call carried in its status, so that tests can compare its
// code, text and details. Transport outcomes such as UNAVAILABLE or DEADLINE_EXCEEDED are checked
// on the status itself.
Error errorOf(grpc::Status const& status) { return Error(status); }

// One server with one stub on its in-process channel, so a test needs no port. The member order
// matters: the stub is built from the server, so the server must be declared first, and it is then
// destroyed last.
struct Fixture {
    explicit Fixture(zorv::test::TestServerOptions options = {})
        : server(options), stub(st::Storage::NewStub(server.inProcessChannel())) {}

    // Called a second time for the same unfinished image, this resumes it, and the answer's
    // last_image_offset says where writing goes on. The request lists no ciphers or compressions,
    // and a null parent is left out of it. A caller that passes `failed` gets the status to judge;
    // without it a failed call fails the test.
    st::CreateResponse create(UUID const& image, std::int64_t size, UUID const& parent = {},
                              grpc::Status* failed = nullptr) {
        st::CreateRequest request;
        *request.mutable_image_id() = image;
        *request.mutable_endpoint_id() = endpoint;
        *request.mutable_node_id() = server.defaultNode();
        if (parent != UUID::null) *request.mutable_parent_id() = parent;
        request.set_size(size);
        request.set_block_size(static_cast<std::int32_t>(kBlock));
        st::CreateResponse response;
        grpc::ClientContext context;
        auto status = stub->Create(&context, request, &response);
        if (failed) *failed = status;
        else EXPECT_TRUE(status.ok()) << status.error_message();
        return response;
    }

    // Writes the messages in turn, one answer each; the stream's final status.
    grpc::Status write(std::vector<st::WriteRequest> const& messages, std::vector<st::WriteResponse>* answers) {
        grpc::ClientContext context;
        auto stream = stub->Write(&context);
        // Runs in lockstep: the next message goes out only after the previous one was answered.
        // When the server ends the stream early, Write or Read returns false and the loop stops,
        // so `answers` holds just the answers that came. The context has no deadline, so a test
        // that holds answers back must drive its own stream instead.
        for (auto const& m : messages) {
            if (!stream->Write(m)) break;
            st::WriteResponse answer;
            if (!stream->Read(&answer)) break;
            if (answers) answers->push_back(answer);
        }
        // Reached after an early break too, since Finish is what tells the reason for it.
        stream->WritesDone();
        return stream->Finish();
    }

    // Names the image and node and carries no extent. As a first message it opens the stream;
    // tests also use it as the base to which withData and withSparse add extents.
    st::WriteRequest hello(UUID const& image) {
        st::WriteRequest m;
        *m.mutable_image_id() = image;
        *m.mutable_node_id() = server.defaultNode();
        return m;
    }

    std::string read(UUID const& image, std::int64_t offset, std::int64_t length) {
        st::ReadRequest request;
        *request.mutable_image_id() = image;
        *request.mutable_node_id() = server.defaultNode();
        request.set_offset(offset);
        request.set_length(length);
        grpc::ClientContext context;
        auto reader = stub->Read(&context, request);
        // Starts as zeros, so a range for which no extent arrives reads as a hole.
        std::string out(static_cast<std::size_t>(length), '\0');
        st::ReadResponse message;
        // Extents carry image offsets, so each is placed relative to the start of the read:
        // reading from 131072, an extent at 196608 lands at index 65536. Data running past the
        // requested length would make the string longer and so fail the caller's comparison.
        while (reader->Read(&message))
            for (auto const& e : message.extents())
                out.replace(static_cast<std::size_t>(e.offset() - offset), e.data().size(), e.data());
        auto status = reader->Finish();
        EXPECT_TRUE(status.ok()) << status.error_message();
        return out;
    }

    // The same for the fixture's whole life, so a repeated create of an image names the endpoint
    // it was first made with.
    UUID endpoint = UUID::random();
    TestStorageServer server;
    std::unique_ptr<st::Storage::Stub> stub;
};

// Takes the message by value and returns the extended copy, so calls can be nested to put several
// extents into one message, in the order they are added.
st::WriteRequest withData(st::WriteRequest m, std::int64_t offset, std::string const& data) {
    auto* d = m.add_extents()->mutable_data();
    d->set_offset(offset);
    d->set_data(data);
    return m;
}

// Describes a run of zeros by offset and length alone, with no bytes sent. A length of 0 is
// allowed and used by the resume test.
st::WriteRequest withSparse(st::WriteRequest m, std::int64_t offset, std::int64_t length) {
    auto* sp = m.add_extents()->mutable_sparse();
    sp->set_offset(offset);
    sp->set_length(length);
    return m;
}

} // namespace

// Each row pairs how the repository stores images with what the client says it can apply, and
// checks the encoding that Create tells the client to use.
TEST(TestStorageServer, CreateChoosesTheEncodingTheClientCanApply) {
    struct Row {
        char const* what;
        cipher::CipherSuite suite;
        enc::Compression stored;
        std::vector<cipher::CipherSuite> ciphers;
        std::vector<enc::Compression> compressions;
        cipher::CipherSuite wantCipher;
        enc::Compression wantCompression;
        // Whether the answer must carry an image key; in these rows that is so exactly when the
        // client is to encipher.
        bool key;
    };
    // In the first three rows the client is given the stored encoding as a whole or not at all:
    // with ZSTD stored and only LZ4 listed, the cipher is dropped too, although the client lists
    // it. The fourth row shows that storing uncompressed asks nothing of the client's compression
    // list, which may be empty.
    std::vector<Row> const rows = {
        {"client applies both", cipher::AES_256_GCM_V1, enc::COMPRESS_LZ4, {cipher::AES_256_GCM_V1},
         {enc::COMPRESS_LZ4}, cipher::AES_256_GCM_V1, enc::COMPRESS_LZ4, true},
        {"client cannot compress the stored way", cipher::AES_256_GCM_V1, enc::COMPRESS_ZSTD,
         {cipher::AES_256_GCM_V1}, {enc::COMPRESS_LZ4}, cipher::NULL_CIPHER, enc::COMPRESS_OFF, false},
        {"client lists nothing", cipher::AES_256_GCM_V1, enc::COMPRESS_LZ4, {}, {}, cipher::NULL_CIPHER,
         enc::COMPRESS_OFF, false},
        {"stored uncompressed, enciphered", cipher::AES_256_GCM_V1, enc::COMPRESS_OFF, {cipher::AES_256_GCM_V1}, {},
         cipher::AES_256_GCM_V1, enc::COMPRESS_OFF, true},
        {"stored uncompressed, not enciphered", cipher::XX_HASH_V1, enc::COMPRESS_OFF, {cipher::XX_HASH_V1},
         {enc::COMPRESS_LZ4}, cipher::NULL_CIPHER, enc::COMPRESS_ZSTD, false},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.what);
        zorv::test::TestServerOptions options;
        options.node.suite = row.suite;
        options.node.compression = row.stored;
        // No ports are opened, because the fixture talks to each row's server in process.
        options.tls = options.insecure = false;
        Fixture f(options);
        // Built by hand because Fixture::create always sends an image id and never lists ciphers
        // or compressions.
        st::CreateRequest request;
        *request.mutable_endpoint_id() = f.endpoint;
        *request.mutable_node_id() = f.server.defaultNode();
        request.set_size(4 * kBlock);
        request.set_block_size(static_cast<std::int32_t>(kBlock));
        for (auto c : row.ciphers) request.add_supported_ciphers(c);
        for (auto c : row.compressions) request.add_supported_compression(c);
        st::CreateResponse response;
        grpc::ClientContext context;
        auto status = f.stub->Create(&context, request, &response);
        ASSERT_TRUE(status.ok()) << status.error_message();
        EXPECT_EQ(response.cipher(), row.wantCipher);
        EXPECT_EQ(response.compression(), row.wantCompression);
        EXPECT_EQ(response.image_key().empty(), !row.key);
        // No image_id asked for: a random one comes back.
        EXPECT_NE(UUID(response.image_id()), UUID::null);
        EXPECT_EQ(response.block_size(), kBlock);
    }
}

TEST(TestStorageServer, WriteFollowsTheOffsetRulesAndFinishesAtTheSize) {
    Fixture f;
    UUID const image = UUID::random();
    f.create(image, 4 * kBlock);
    auto const data = pattern(2 * kBlock);
    std::vector<st::WriteResponse> answers;
    // The opening message, two blocks of data and a sparse run of two blocks. The expected offset
    // moves 0, 65536, 131072, 262144, and the last value is the image's size, which finishes the
    // image without any explicit end message.
    auto status = f.write({f.hello(image), withData(f.hello(image), 0, data.substr(0, kBlock)),
                           withData(f.hello(image), kBlock, data.substr(kBlock)),
                           withSparse(f.hello(image), 2 * kBlock, 2 * kBlock)},
                          &answers);
    ASSERT_TRUE(status.ok()) << status.error_message();
    ASSERT_EQ(answers.size(), 4u);
    EXPECT_EQ(answers[0].last_offset(), 0);
    EXPECT_EQ(answers[1].last_offset(), kBlock);
    EXPECT_EQ(answers[3].last_offset(), 4 * kBlock);
    // In a write answer `length` is the window granted to the client, not the amount just written,
    // so it is the same for all four.
    for (auto const& a : answers) EXPECT_EQ(a.length(), 40 * kBlock);
    EXPECT_EQ(f.read(image, 0, 2 * kBlock), data);
    EXPECT_EQ(f.read(image, 2 * kBlock, 2 * kBlock), std::string(2 * kBlock, '\0'));

    // Finished: another stream to it is refused.
    status = f.write({f.hello(image)}, nullptr);
    EXPECT_EQ(errorOf(status).code(), make_error_code(proto::errc::IMAGE_NOT_WRITABLE));

    // Deleting the finished image answers READ_ONLY, one never made IMAGE_NOT_FOUND.
    for (auto [id, code] : {std::pair{image, proto::errc::READ_ONLY}, {UUID::random(), proto::errc::IMAGE_NOT_FOUND}}) {
        st::DeleteRequest request;
        *request.mutable_image_id() = id;
        *request.mutable_node_id() = f.server.defaultNode();
        st::DeleteResponse response;
        grpc::ClientContext context;
        auto deleted = errorOf(f.stub->Delete(&context, request, &response));
        EXPECT_EQ(deleted.code(), make_error_code(code));
        // The details must survive the trip through the grpc status as well as the code does.
        EXPECT_EQ(deleted.details()["image_id"], to_string(id));
    }
}

// Every row first writes block 0, so the expected offset stands at 65536 when the row's own
// message arrives.
TEST(TestStorageServer, WriteRefusesExtentsOutOfPlace) {
    struct Row {
        char const* what;
        std::function<st::WriteRequest(st::WriteRequest)> extent;
        char const* message;
        // It advances extent by extent inside one message. In the second row the first extent
        // covers 65536 to 131072 and is in place, so the refusal of the next one, at 196608,
        // reports 131072 and not 65536.
        std::int64_t expected;   // the expected offset when it is refused
    };
    std::vector<Row> const rows = {
        {"data past the expected offset", [](auto m) { return withData(m, 2 * kBlock, pattern(kBlock)); },
         "Data extent not contiguous", kBlock},
        {"second extent not where the first ended",
         [](auto m) { return withData(withData(m, kBlock, pattern(kBlock)), 3 * kBlock, pattern(kBlock)); },
         "Data extent not contiguous", 2 * kBlock},
        {"sparse past the expected offset", [](auto m) { return withSparse(m, 2 * kBlock, kBlock); },
         "Sparse extent not contiguous", kBlock},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.what);
        // A new server and image for each row, so no row starts from an offset that another one
        // moved.
        Fixture f;
        UUID const image = UUID::random();
        f.create(image, 8 * kBlock);
        auto status = f.write({withData(f.hello(image), 0, pattern(kBlock)), row.extent(f.hello(image))}, nullptr);
        auto error = errorOf(status);
        EXPECT_EQ(error.code(), make_error_code(proto::errc::BAD_PARAMETER));
        EXPECT_STREQ(error.what(), row.message);
        EXPECT_EQ(error.details()["expected_offset"], std::to_string(row.expected));
    }
}

TEST(TestStorageServer, ResumedImageAcceptsResentExtentsFromTheDurableOffset) {
    Fixture f;
    UUID const image = UUID::random();
    // 64 blocks are 4 MiB, of which the first stream sends 2 MiB. Ending a stream short of the
    // size is no error; it leaves the image unfinished and open to a resume.
    std::int64_t const size = 64 * kBlock;
    f.create(image, size);
    auto const data = pattern(size);
    // Half the image, then the connection is lost before the end.
    ASSERT_TRUE(f.write({withData(f.hello(image), 0, data.substr(0, size / 2))}, nullptr).ok());
    // Wait until at least one object is durable, so that the resume offset is past 0.
    auto stored = f.server.backend()->image(image);
    ASSERT_TRUE(stored);
    while ((*stored)->writeState().resumeOffset() == 0) std::this_thread::sleep_for(1ms);

    // The resume offset counts what is durable, not what was acknowledged, so it may lie below the
    // 2 MiB already answered but never above. The exact value depends on timing, and the rest of
    // the test is therefore written in terms of `resume`.
    std::int64_t const resume = f.create(image, size).last_image_offset();
    ASSERT_GT(resume, 0);
    EXPECT_LE(resume, size / 2);
    // A resent sparse start shorter than what is durable is refused ...
    auto refused = errorOf(f.write({f.hello(image), withSparse(f.hello(image), 0, resume / 2)}, nullptr));
    // With a resume offset of 1048576, say, a sparse start of 524288 bytes ends inside the durable
    // part and would leave a gap before the point where writing goes on.
    EXPECT_STREQ(refused.what(), "Sparse extent not contiguous");
    EXPECT_EQ(refused.details()["resume_offset"], std::to_string(resume));

    // ... one that covers it is taken, and so are a zero-length sparse extent at the expected
    // offset and the data from there.
    EXPECT_EQ(f.create(image, size).last_image_offset(), resume);
    // After a resume, the sparse extent from 0 stands for what the server already has. The opening
    // answer already reports `resume`, the zero-length extent leaves the offset there, and the
    // data then carries it to the size.
    std::vector<st::WriteResponse> answers;
    auto status = f.write({f.hello(image), withSparse(f.hello(image), 0, resume),
                           withSparse(f.hello(image), resume, 0),
                           withData(f.hello(image), resume, data.substr(resume))},
                          &answers);
    ASSERT_TRUE(status.ok()) << status.error_message();
    ASSERT_EQ(answers.size(), 4u);
    EXPECT_EQ(answers[0].last_offset(), resume);
    EXPECT_EQ(answers[2].last_offset(), resume);
    EXPECT_EQ(answers[3].last_offset(), size);
    // Also proves that the sparse extent did not overwrite the durable part with zeros: the whole
    // image reads back as the original data.
    EXPECT_EQ(f.read(image, 0, size), data);
}

// With a size of 0 the expected offset equals the size as soon as the stream opens, so no extent
// is needed to finish the image.
TEST(TestStorageServer, AnEmptyImageIsFinishedByTheOpeningMessage) {
    Fixture f;
    UUID const image = UUID::random();
    f.create(image, 0);
    std::vector<st::WriteResponse> answers;
    ASSERT_TRUE(f.write({f.hello(image)}, &answers).ok());
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].last_offset(), 0);
    auto finished = f.server.backend()->image(image);
    ASSERT_TRUE(finished);
    EXPECT_TRUE((*finished)->immutable());
}

TEST(TestStorageServer, WriteBlocksEndsWithEndOfLine) {
    zorv::test::TestServerOptions options;
    options.node.suite = cipher::NULL_CIPHER;
    Fixture f(options);
    UUID const image = UUID::random();
    f.create(image, 2 * kBlock);
    auto const data = pattern(2 * kBlock);
    grpc::ClientContext context;
    auto stream = f.stub->WriteBlocks(&context);
    // In order: hello, two blocks, end of line. Unlike the messages of Write, a block does not
    // name its image; it belongs to the hello before it.
    std::vector<st::WriteBlocksRequest> messages(4);
    *messages[0].mutable_hello()->mutable_image_id() = image;
    *messages[0].mutable_hello()->mutable_node_id() = f.server.defaultNode();
    // Each block states its own encoding. These are sent plain, to a repository set up with the
    // null cipher.
    for (int i = 0; i < 2; ++i) {
        auto* block = messages[1 + i].mutable_block();
        block->set_offset(i * kBlock);
        block->mutable_data()->set_data(data.substr(i * kBlock, kBlock));
        block->mutable_data()->mutable_encoding()->set_cipher(cipher::NULL_CIPHER);
        block->mutable_data()->mutable_encoding()->set_compression(enc::COMPRESS_OFF);
    }
    // The end of line has no content; touching the field is enough to select it as the message's
    // kind.
    messages[3].mutable_eol();
    std::vector<std::int64_t> acknowledged;
    for (auto const& m : messages) {
        ASSERT_TRUE(stream->Write(m));
        st::WriteResponse answer;
        ASSERT_TRUE(stream->Read(&answer));
        acknowledged.push_back(answer.last_offset());
    }
    // A block after the end of line needs a new hello.
    st::WriteBlocksRequest late = messages[1];
    // The result is not checked, because the refusal is read from Finish below.
    stream->Write(late);
    stream->WritesDone();
    auto error = errorOf(stream->Finish());
    // The end of line is answered like a block but adds no bytes, so 131072 appears twice.
    EXPECT_EQ(acknowledged, (std::vector<std::int64_t>{0, kBlock, 2 * kBlock, 2 * kBlock}));
    EXPECT_STREQ(error.what(), "hello is required");
    EXPECT_EQ(f.read(image, 0, 2 * kBlock), data);
}

TEST(TestStorageServer, FaultHooksCutHoldAndNarrowTheStreams) {
    Fixture f;
    UUID const image = UUID::random();
    f.create(image, 8 * kBlock);
    // Both hooks are set before the stream opens. The cut applies to one stream by default: the
    // opening message and the first block are handled and answered, and the third message meets
    // UNAVAILABLE.
    f.server.grantWindow(1000);
    f.server.failStreamsAfter("Storage.Write", 2);
    std::vector<st::WriteResponse> answers;
    auto status = f.write({f.hello(image), withData(f.hello(image), 0, pattern(kBlock)),
                           withData(f.hello(image), kBlock, pattern(kBlock))},
                          &answers);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAVAILABLE);
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[1].length(), 1000);
    // The cut comes before a third message is recorded.
    EXPECT_EQ(f.server.requests("Storage.Write").size(), 2u);

    // Held answers come when released; the next stream is no longer cut.
    f.server.holdAcknowledgements(true);
    grpc::ClientContext context;
    // A stream that never answers fails the test within a minute, and ends the server's write.
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
    auto stream = f.stub->Write(&context);
    ASSERT_TRUE(stream->Write(f.hello(image)));
    while (f.server.heldAnswers() == 0) std::this_thread::sleep_for(1ms);
    f.server.holdAcknowledgements(false);
    st::WriteResponse answer;
    ASSERT_TRUE(stream->Read(&answer));
    // The block taken in by the cut stream still counts, so a new stream goes on at 65536 without
    // another Create.
    EXPECT_EQ(answer.last_offset(), kBlock);
    stream->WritesDone();
    EXPECT_TRUE(stream->Finish().ok());

    // A silent read stream says nothing until the client gives up.
    f.server.silence("Storage.Read");
    st::ReadRequest request;
    *request.mutable_image_id() = image;
    *request.mutable_node_id() = f.server.defaultNode();
    request.set_length(kBlock);
    grpc::ClientContext silent;
    // This deadline is how the client gives up; without it the read would wait until the server
    // stops.
    silent.set_deadline(std::chrono::system_clock::now() + 200ms);
    auto reader = f.stub->Read(&silent, request);
    st::ReadResponse message;
    EXPECT_FALSE(reader->Read(&message));
    EXPECT_EQ(reader->Finish().error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
}

// On the in-process channel an answer's write ends only once the client reads it. While a
// stream's answer waits so, plain or just released from a hold, the test that is its client
// still counts the held answers and releases them, then reads the answer.
TEST(TestStorageServer, FaultHooksNeverWaitForAnAnswerTheClientHasNotRead) {
    Fixture f;
    UUID const image = UUID::random();
    f.create(image, 8 * kBlock);
    for (bool const held : {false, true}) {
        SCOPED_TRACE(held ? "held, then released" : "not held");
        for (int round = 0; round < 3; ++round) {
            // Requests pile up over the rounds, so the hello's arrival shows only as a count above
            // this one. It must be taken before the hello is sent.
            std::size_t const before = f.server.requests("Storage.Write").size();
            f.server.holdAcknowledgements(held);
            grpc::ClientContext context;
            // A hook that waits for the answer's write holds the test up until this deadline
            // ends the write, and the answer is lost.
            context.set_deadline(std::chrono::system_clock::now() + 5s);
            auto stream = f.stub->Write(&context);
            ASSERT_TRUE(stream->Write(f.hello(image)));
            // Until the server has the hello, within the stream's deadline.
            auto const until = std::chrono::steady_clock::now() + 5s;
            // In the held case it is not enough that the hello was recorded: the answer must
            // already be held, or the release below would find nothing to release.
            auto const arrived = [&] {
                return held ? f.server.heldAnswers() > 0 : f.server.requests("Storage.Write").size() > before;
            };
            while (!arrived() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
            ASSERT_TRUE(arrived());
            if (held) f.server.holdAcknowledgements(false);
            // The stream's write has begun meanwhile and waits for this client's read.
            std::this_thread::sleep_for(50ms);
            // An answer counts as held only until it is released, even while its write still waits
            // for the client. This call and the next must both return promptly, well within the
            // stream's deadline.
            EXPECT_EQ(f.server.heldAnswers(), 0);
            f.server.holdAcknowledgements(false);
            st::WriteResponse answer;
            ASSERT_TRUE(stream->Read(&answer));
            // Only opening messages are sent in this test, so the offset stays at 0 in all six
            // rounds.
            EXPECT_EQ(answer.last_offset(), 0);
            stream->WritesDone();
            EXPECT_TRUE(stream->Finish().ok());
        }
    }
}

TEST(TestStorageServer, ServesMutualTlsOnlyToClientsOfItsCA) {
    Fixture f;
    auto good = st::Storage::NewStub(f.server.tlsChannel());
    grpc::ClientContext context;
    proto::HealthCheckResponse health;
    auto status = good->Check(&context, {}, &health);
    ASSERT_TRUE(status.ok()) << status.error_message();
    EXPECT_EQ(health.status(), proto::HealthCheckResponse::SERVING);

    // The cloud service's call metadata, when the test asks for it.
    f.server.requireMetadata({{"masq_user", "alice"}, {"authorization", "Bearer t"}});
    // Each call gets a context of its own, since a grpc::ClientContext may not be reused. The
    // channel stays the same: the metadata is checked per call, not per connection.
    grpc::ClientContext bare;
    EXPECT_EQ(good->Check(&bare, {}, &health).error_code(), grpc::StatusCode::UNAUTHENTICATED);
    grpc::ClientContext dressed;
    dressed.AddMetadata("masq_user", "alice");
    dressed.AddMetadata("authorization", "Bearer t");
    status = good->Check(&dressed, {}, &health);
    EXPECT_TRUE(status.ok()) << status.error_message();
    // Lifted again so that the client below can fail only for its missing certificate and not for
    // missing metadata.
    f.server.requireMetadata({});

    // A client without a certificate is turned away.
    grpc::SslCredentialsOptions anonymous;
    // The stranger trusts the server's CA, so its side of the handshake has no reason to fail; all
    // it lacks is a certificate of its own.
    anonymous.pem_root_certs = f.server.ca().certPem();
    auto stranger = st::Storage::NewStub(grpc::CreateChannel(f.server.tlsAddress(), grpc::SslCredentials(anonymous)));
    grpc::ClientContext other;
    other.set_deadline(std::chrono::system_clock::now() + 10s);
    // No particular code is asked for: a refused handshake or an expired deadline both count as
    // turned away.
    EXPECT_FALSE(stranger->Check(&other, {}, &health).ok());
}

TEST(StorageServerProcess, KeepsWhatItStoredAcrossAKill) {
    zorv::test::StorageServerProcess process;
    UUID const image = UUID::random(), endpoint = UUID::random();
    auto const data = pattern(3 * kBlock, 7);
    auto createOn = [&](std::shared_ptr<grpc::Channel> channel) {
        auto stub = st::Storage::NewStub(channel);
        st::CreateRequest request;
        *request.mutable_image_id() = image;
        *request.mutable_endpoint_id() = endpoint;
        *request.mutable_node_id() = process.node();
        request.set_size(3 * kBlock);
        request.set_block_size(static_cast<std::int32_t>(kBlock));
        st::CreateResponse response;
        grpc::ClientContext context;
        // The call waits for the connection instead of failing at once when the server is not
        // reachable yet, and the deadline bounds that wait.
        context.set_wait_for_ready(true);
        context.set_deadline(std::chrono::system_clock::now() + 30s);
        auto status = stub->Create(&context, request, &response);
        EXPECT_TRUE(status.ok()) << status.error_message();
        return response;
    };
    auto channel = process.channel();
    createOn(channel);
    {
        auto stub = st::Storage::NewStub(channel);
        grpc::ClientContext context;
        auto stream = stub->Write(&context);
        st::WriteRequest m;
        *m.mutable_image_id() = image;
        *m.mutable_node_id() = process.node();
        // One message both opens the stream and carries all three blocks, 196608 bytes. That is
        // the image's size, so the image is finished before the process is killed.
        ASSERT_TRUE(stream->Write(withData(m, 0, data)));
        st::WriteResponse answer;
        ASSERT_TRUE(stream->Read(&answer));
        EXPECT_EQ(answer.last_offset(), 3 * kBlock);
        stream->WritesDone();
        ASSERT_TRUE(stream->Finish().ok());
    }
    process.restart();
    // The finished image survives the kill: the engine refuses to make it again.
    auto stub = st::Storage::NewStub(process.channel());
    st::ReadRequest request;
    *request.mutable_image_id() = image;
    *request.mutable_node_id() = process.node();
    request.set_length(3 * kBlock);
    grpc::ClientContext context;
    context.set_wait_for_ready(true);
    context.set_deadline(std::chrono::system_clock::now() + 30s);
    auto reader = stub->Read(&context, request);
    std::string got;
    st::ReadResponse message;
    // Extents are appended as they come, without looking at their offsets, so the comparison also
    // demands that they arrive in order and without gaps.
    while (reader->Read(&message))
        for (auto const& e : message.extents()) got += e.data();
    auto status = reader->Finish();
    ASSERT_TRUE(status.ok()) << status.error_message();
    EXPECT_EQ(got, data);
}

TEST(StorageServerProcess, AnUnfinishedImageIsCreatedAgainAfterARestart) {
    zorv::test::StorageServerProcess process;
    UUID const image = UUID::random(), endpoint = UUID::random();
    // Asks the process for its channel on each call, so the same lambda serves before and after
    // the restart.
    auto create = [&]() {
        auto stub = st::Storage::NewStub(process.channel());
        st::CreateRequest request;
        *request.mutable_image_id() = image;
        *request.mutable_endpoint_id() = endpoint;
        *request.mutable_node_id() = process.node();
        request.set_size(64 * kBlock);
        request.set_block_size(static_cast<std::int32_t>(kBlock));
        st::CreateResponse response;
        grpc::ClientContext context;
        context.set_wait_for_ready(true);
        context.set_deadline(std::chrono::system_clock::now() + 30s);
        auto status = stub->Create(&context, request, &response);
        EXPECT_TRUE(status.ok()) << status.error_message();
        return response;
    };
    create();
    {
        auto stub = st::Storage::NewStub(process.channel());
        grpc::ClientContext context;
        auto stream = stub->Write(&context);
        st::WriteRequest m;
        *m.mutable_image_id() = image;
        *m.mutable_node_id() = process.node();
        // Half of the 64 blocks, so the image is still unfinished when the process is killed.
        ASSERT_TRUE(stream->Write(withData(m, 0, pattern(32 * kBlock))));
        st::WriteResponse answer;
        ASSERT_TRUE(stream->Read(&answer));
        EXPECT_EQ(answer.last_offset(), 32 * kBlock);
    }
    process.restart();
    // The node answers where the client starts again; everything from there is accepted.
    auto again = create();
    EXPECT_EQ(UUID(again.image_id()), image);
    // An acknowledged block need not be durable, so after the kill the offset may be anything up
    // to 32 * 65536 = 2097152, including 0.
    EXPECT_LE(again.last_image_offset(), 32 * kBlock);
}
