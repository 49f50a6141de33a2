// The Storage service when things go wrong: malformed requests over the wire change nothing
// stored; a client killed in the middle of a write stream, or the serving process killed and
// restarted, leaves an image that resumes and finishes byte for byte; writers and readers at
// once; a node whose disk fills during a write.

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/statvfs.h>

#include <atomic>
#include <csignal>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "backend/mirrowctl/ctlprocess.h"
#include "client/storage/blockwriter.h"
#include "client/storage/relay.h"
#include "client/storage/streambase.h"
#include "common/config/config.h"
#include "common/crypto/ciphersuite.h"
#include "errors.pb.h"
#include "os/command.h"
#include "provider/storage/providerfixture.h"
#include "service/monitor.h"
#include "service/storagefixture.h"
#include "service/storageprocess.h"

namespace zorv::test {
namespace {

namespace st = proto::storage;
namespace cipher = proto::storageencryption;
namespace enc = proto::storageencoding;
using namespace std::chrono_literals;

constexpr std::int64_t kBlock = 4096;
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

int code(proto::errc c) { return static_cast<int>(c); }

template <typename Condition>
bool waitFor(Condition condition, std::chrono::seconds limit = 60s) {
    auto const until = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

#ifdef ZORV_TEST_STORAGE_SERVICE
// The image's bytes as a Read stream over the channel gives them.
std::string readWhole(std::shared_ptr<grpc::Channel> const& channel, UUID const& image, UUID const& node,
                      std::int64_t size) {
    std::string out(static_cast<std::size_t>(size), '\0');
    ExtentReader reader(channel, image, 0, size, node, 0);
    auto read = reader.readAll([&](st::ExtentData const& e) -> ex::expected<void> {
        out.replace(static_cast<std::size_t>(e.offset()), e.data().size(), e.data());
        return {};
    });
    if (!read) throw read.error();
    return out;
}
#endif

nlohmann::json writeStreams() {
    auto& document = MonitorService::data();
    std::lock_guard lock(document.mutex);
    return document.json["storage_service"]["write_streams"];
}

class StorageReliabilityTest : public StorageFixture {
protected:
    void SetUp() override {
        StorageFixture::SetUp();
        node = addNode();
        startServer();
        stub = st::Storage::NewStub(channel);
    }

    // A finished image in a committed recovery point, and its bytes.
    struct Committed {
        UUID image;
        std::string bytes;
    };
    Committed commit(std::int64_t size, std::uint32_t seed) {
        Committed c{UUID::random(), content(size, seed)};
        auto answer = create(node, c.image, size);
        writeExtents(node, c.image, c.bytes, answer);
        auto point = backendOf(node)->createRecoveryPoint(UUID::random(), {c.image}, endpoint,
                                                          google::protobuf::Timestamp(), proto::Attributes());
        if (!point) throw point.error();
        return c;
    }

    template <typename Request>
    grpc::Status stream(std::vector<Request> const& messages) {
        grpc::ClientContext context;
        std::unique_ptr<grpc::ClientReaderWriter<Request, st::WriteResponse>> s;
        if constexpr (std::is_same_v<Request, st::WriteRequest>) {
            s = stub->Write(&context);
        } else {
            s = stub->WriteBlocks(&context);
        }
        for (auto const& m : messages) {
            if (!s->Write(m)) break;
            st::WriteResponse answer;
            if (!s->Read(&answer)) break;
        }
        s->WritesDone();
        st::WriteResponse rest;
        while (s->Read(&rest)) {
        }
        return s->Finish();
    }

    template <typename Response, typename Request, typename Call>
    grpc::Status serverStream(Request const& request, Call call) {
        grpc::ClientContext context;
        auto reader = (stub.get()->*call)(&context, request);
        Response response;
        while (reader->Read(&response)) {
        }
        return reader->Finish();
    }

    UUID node;
    std::unique_ptr<st::Storage::Stub> stub;
};

// One table of malformed requests over the wire: each fails with its code, message and
// details, and every committed point still reads back byte for byte afterwards.
TEST_F(StorageReliabilityTest, MalformedRequestsChangeNothingStored) {
    auto const kept = commit(300 * 1024 + 17, 1);
    auto const other = commit(64 * kBlock, 2);
    UUID const open = UUID::random();
    std::int64_t const size = 16 * kBlock;
    create(node, open, size);

    auto ids = [&](auto* request, UUID const& image) {
        *request->mutable_image_id() = image;
        *request->mutable_node_id() = node;
    };
    auto writeMsg = [&](UUID const& image, std::function<void(st::WriteRequest&)> edit) {
        st::WriteRequest request;
        ids(&request, image);
        if (edit) edit(request);
        return request;
    };
    auto sparse = [](std::int64_t offset, std::int64_t length) {
        return [=](st::WriteRequest& r) {
            auto* s = r.add_extents()->mutable_sparse();
            s->set_offset(offset);
            s->set_length(length);
        };
    };
    auto dataAt = [](std::int64_t offset, std::size_t length) {
        return [=](st::WriteRequest& r) {
            auto* d = r.add_extents()->mutable_data();
            d->set_offset(offset);
            d->set_data(std::string(length, 'x'));
        };
    };
    auto blockHello = [&](UUID const& image) {
        st::WriteBlocksRequest r;
        ids(r.mutable_hello(), image);
        return r;
    };
    auto block = [](std::int64_t offset) {
        st::WriteBlocksRequest r;
        r.mutable_block()->set_offset(offset);
        r.mutable_block()->mutable_zero();
        return r;
    };
    st::WriteBlocksRequest eol;
    eol.mutable_eol();

    struct Case {
        char const* name;
        std::function<grpc::Status()> call;
        int code;
        char const* message;
        std::vector<char const*> details;
    };
    std::vector<Case> const cases{
        {"write without node", [&] {
             st::WriteRequest r;
             *r.mutable_image_id() = open;
             return stream<st::WriteRequest>({r});
         }, code(proto::errc::BAD_PARAMETER), "node_id is required", {}},
        {"write with a malformed image id", [&] {
             auto r = writeMsg(open, {});
             r.mutable_image_id()->set_value("zz");
             return stream<st::WriteRequest>({r});
         }, code(proto::errc::INVALID_UUID_CONVERSION), nullptr, {}},
        {"write to an unknown node", [&] {
             auto r = writeMsg(open, {});
             *r.mutable_node_id() = UUID::random();
             return stream<st::WriteRequest>({r});
         }, code(proto::errc::STORAGE_NOT_FOUND), nullptr, {"node_id"}},
        {"sparse with a negative length", [&] { return stream<st::WriteRequest>({writeMsg(open, sparse(0, -5))}); },
         code(proto::errc::BAD_PARAMETER), "Offset not within range.", {"image_id", "offset", "length", "size"}},
        {"sparse past the end", [&] { return stream<st::WriteRequest>({writeMsg(open, sparse(0, size + 1))}); },
         code(proto::errc::BAD_PARAMETER), "Offset not within range.", {"image_id", "offset", "length", "size"}},
        {"sparse overflowing", [&] { return stream<st::WriteRequest>({writeMsg(open, sparse(kBlock, kMax))}); },
         code(proto::errc::BAD_PARAMETER), "Offset not within range.", {"offset", "length", "size"}},
        {"sparse at a negative offset", [&] { return stream<st::WriteRequest>({writeMsg(open, sparse(-kBlock, 1))}); },
         code(proto::errc::BAD_PARAMETER), "Offset not within range.", {"offset", "length"}},
        {"data at a negative offset", [&] { return stream<st::WriteRequest>({writeMsg(open, dataAt(-kBlock, 10))}); },
         code(proto::errc::BAD_PARAMETER), "Offset not within range.", {"image_id", "offset", "length", "size"}},
        {"data ahead of the expected offset", [&] { return stream<st::WriteRequest>({writeMsg(open, dataAt(kBlock, 10))}); },
         code(proto::errc::BAD_PARAMETER), "Data extent not contiguous", {"expected_offset"}},
        {"data past the end", [&] { return stream<st::WriteRequest>({writeMsg(open, dataAt(0, size + 1))}); },
         code(proto::errc::BAD_PARAMETER), "Offset not within range.", {"offset", "length", "size"}},
        {"write to a committed image", [&] { return stream<st::WriteRequest>({writeMsg(kept.image, dataAt(0, 10))}); },
         code(proto::errc::IMAGE_NOT_WRITABLE), nullptr, {"image_id"}},
        {"block before hello", [&] { return stream<st::WriteBlocksRequest>({block(0)}); },
         code(proto::errc::BAD_PARAMETER), "hello is required", {}},
        {"hello without an image", [&] {
             st::WriteBlocksRequest r;
             *r.mutable_hello()->mutable_node_id() = node;
             return stream<st::WriteBlocksRequest>({r});
         }, code(proto::errc::BAD_PARAMETER), "image_id is required", {}},
        {"misaligned block", [&] { return stream<st::WriteBlocksRequest>({blockHello(open), block(100)}); },
         code(proto::errc::BAD_PARAMETER), nullptr, {"offset"}},
        {"block outside the image", [&] { return stream<st::WriteBlocksRequest>({blockHello(open), block(size)}); },
         code(proto::errc::BAD_PARAMETER), nullptr, {"offset"}},
        {"block after end of line", [&] {
             UUID const image = UUID::random();
             create(node, image, kBlock);
             return stream<st::WriteBlocksRequest>({blockHello(image), block(0), eol, block(0)});
         }, code(proto::errc::BAD_PARAMETER), "hello is required", {}},
        {"read with a negative length", [&] {
             st::ReadRequest r;
             ids(&r, kept.image);
             r.set_length(-1);
             return serverStream<st::ReadResponse>(r, &st::Storage::Stub::Read);
         }, code(proto::errc::BAD_PARAMETER), nullptr, {"offset", "length"}},
        {"read blocks with a negative length", [&] {
             st::ReadBlocksRequest r;
             ids(&r, kept.image);
             r.set_length(-kBlock);
             return serverStream<st::ReadBlocksResponse>(r, &st::Storage::Stub::ReadBlocks);
         }, code(proto::errc::BAD_PARAMETER), nullptr, {"offset", "length"}},
        {"read blocks without a node", [&] {
             st::ReadBlocksRequest r;
             *r.mutable_image_id() = kept.image;
             r.set_length(kBlock);
             return serverStream<st::ReadBlocksResponse>(r, &st::Storage::Stub::ReadBlocks);
         }, code(proto::errc::BAD_PARAMETER), "node_id is required", {}},
        {"list extents at a negative offset", [&] {
             st::ListExtentsRequest r;
             ids(&r, kept.image);
             r.set_offset(-1);
             r.set_length(10);
             return serverStream<st::ListExtentsResponse>(r, &st::Storage::Stub::ListExtents);
         }, code(proto::errc::BAD_PARAMETER), nullptr, {"offset", "length"}},
        {"size of a negative range", [&] {
             st::GetSizeRequest r;
             ids(&r, kept.image);
             r.set_length(-10);
             grpc::ClientContext context;
             st::GetSizeResponse response;
             return stub->GetSize(&context, r, &response);
         }, code(proto::errc::BAD_PARAMETER), nullptr, {"offset", "length"}},
        {"verify without ids", [&] {
             return serverStream<st::VerifyResponse>(st::VerifyRequest(), &st::Storage::Stub::Verify);
         }, code(proto::errc::BAD_PARAMETER), "image_id is required", {}},
        {"wrong key size", [&] {
             auto request = createRequest(node, UUID::random(), kBlock);
             request.set_wrapped_image_key(std::string(39, 'w'));
             grpc::ClientContext context;
             st::CreateResponse response;
             return stub->Create(&context, request, &response);
         }, code(proto::errc::BAD_PARAMETER), nullptr, {"wrapped_image_key"}},
        {"create over a committed image", [&] {
             auto request = createRequest(node, kept.image, 300 * 1024 + 17);
             grpc::ClientContext context;
             st::CreateResponse response;
             return stub->Create(&context, request, &response);
         }, code(proto::errc::EXISTS), nullptr, {"volume_id", "parent_id", "size"}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const status = c.call();
        ASSERT_FALSE(status.ok());
        Error const error(status);
        EXPECT_EQ(error.code().value(), c.code) << status.error_message();
        if (c.message) {
            EXPECT_NE(status.error_message().find(c.message), std::string::npos) << status.error_message();
        }
        for (auto const* detail : c.details) EXPECT_TRUE(error.details().has(detail)) << detail << ": " << status.error_message();
    }
    EXPECT_EQ(readBack(node, kept.image, static_cast<std::int64_t>(kept.bytes.size())), kept.bytes);
    EXPECT_EQ(readBack(node, other.image, static_cast<std::int64_t>(other.bytes.size())), other.bytes);
    // The open image took nothing from the refused messages and still finishes.
    auto resumed = create(node, open, size);
    EXPECT_EQ(resumed.last_image_offset(), 0);
    auto const bytes = content(size, 9);
    writeExtents(node, open, bytes, resumed);
    EXPECT_EQ(readBack(node, open, size), bytes);
    EXPECT_TRUE(writeStreams().empty()) << writeStreams().dump();
}

#ifdef ZORV_TEST_STORAGE_WRITER
// A client killed in the middle of a stream: the stream ends, its statistics entry goes, and a
// new Create resumes at the durable offset; the rest finishes the image byte for byte.
TEST_F(StorageReliabilityTest, ClientKilledMidStreamLeavesAResumableImage) {
    for (bool blocks : {false, true}) {
        SCOPED_TRACE(blocks ? "WriteBlocks" : "Write");
        UUID const image = UUID::random();
        std::int64_t const size = 16 << 20;
        ChildProgram writer(ZORV_TEST_STORAGE_WRITER,
                            {"127.0.0.1:" + std::to_string(port), to_string(node), to_string(image),
                             to_string(endpoint), std::to_string(size), blocks ? "blocks" : "extents"},
                            dir / "writer.out");
        // Killed while its stream is open and past its first MiB.
        ASSERT_TRUE(waitFor([&] {
            if (!writer.running()) return true;
            for (auto const& entry : writeStreams())
                if (entry.contains("current") && entry["current"].get<std::int64_t>() >= (1 << 20)) return true;
            return false;
        })) << writer.output();
        ASSERT_TRUE(writer.running()) << writer.output();
        writer.kill();
        ASSERT_TRUE(waitFor([&] { return writeStreams().empty(); })) << writeStreams().dump();

        ASSERT_TRUE(waitDurable(node, image));
        auto request = createRequest(node, image, size);
        request.add_supported_ciphers(cipher::AES_256_GCM_V1);
        request.add_supported_compression(enc::COMPRESS_LZ4);
        auto resumed = client->Create(request);
        ASSERT_TRUE(resumed) << resumed.error().what();
        EXPECT_EQ(UUID(resumed->image_id()), image);
        auto const image_ = *backendOf(node)->image(image);
        std::int64_t const R = resumed->last_image_offset();
        EXPECT_GT(R, 0);
        EXPECT_LE(R, image_->writeState().resumeOffset());
        auto const bytes = testContent(size);
        StreamWriter::BadBlocks none;
        std::unique_ptr<StreamWriter> rest;
        if (blocks) {
            auto suite = encryption::CipherSuite::createCipherSuite(resumed->cipher(), kBlock);
            rest = std::make_unique<BlockWriter>(channel, image, size, R, kBlock, node, resumed->compression(), suite,
                                                 resumed->image_key(), nullptr);
        } else {
            rest = std::make_unique<ExtentWriter>(channel, image, size, R, kBlock, node, nullptr, "", nullptr);
        }
        try {
            rest->Write(R, gsl::span<char const>(bytes.data() + R, static_cast<std::size_t>(size - R)),
                        StorageComparison::None, none);
            rest->Finish();
        } catch (Error const& e) {
            FAIL() << e.what() << " " << e.to_json().dump() << " R " << R;
        }
        EXPECT_EQ(readBack(node, image, size), bytes);
    }
}
#endif

// A resume replaces the image's writer: a block stream that began before it stores nothing
// more. Its blocks after the resume would finish an object past the offset the resume answered
// (with a hole where the discarded blocks were), and the new writer would be refused below it.
TEST_F(StorageReliabilityTest, AResumeEndsTheBlockStreamsThatBeganBeforeIt) {
    UUID const image = UUID::random();
    std::int64_t const size = 4 << 20;
    auto request = createRequest(node, image, size);
    request.add_supported_ciphers(cipher::AES_256_GCM_V1);
    request.add_supported_compression(enc::COMPRESS_LZ4);
    ASSERT_TRUE(client->Create(request));
    std::int64_t const O = (*backendOf(node)->image(image))->objectSize();
    ASSERT_GE(O, 16 * kBlock);
    ASSERT_LE(2 * O, size);

    grpc::ClientContext context;
    auto old = stub->WriteBlocks(&context);
    st::WriteResponse answer;
    auto send = [&](std::int64_t offset) {
        st::WriteBlocksRequest r;
        r.mutable_block()->set_offset(offset);
        r.mutable_block()->mutable_zero();
        return old->Write(r) && old->Read(&answer);
    };
    st::WriteBlocksRequest hello;
    *hello.mutable_hello()->mutable_image_id() = image;
    *hello.mutable_hello()->mutable_node_id() = node;
    ASSERT_TRUE(old->Write(hello) && old->Read(&answer));
    // The first object whole and a few blocks of the second, each answered once stored.
    std::int64_t at = 0;
    for (; at < O + 6 * kBlock; at += kBlock) ASSERT_TRUE(send(at)) << at;

    auto resumed = client->Create(request);
    ASSERT_TRUE(resumed) << resumed.error().what();
    std::int64_t const R = resumed->last_image_offset();
    EXPECT_EQ(R, O);
    // The old stream goes on to the end of the second object: refused from its first block on.
    for (; at < 2 * O && send(at); at += kBlock) {
    }
    old->WritesDone();
    auto const status = old->Finish();
    EXPECT_EQ(at, O + 6 * kBlock) << "the old stream stored after the resume";
    EXPECT_EQ(status.ok() ? 0 : Error(status).code().value(), code(proto::errc::IMAGE_NOT_WRITABLE))
        << status.error_message();

    auto const bytes = content(size, 12);
    auto suite = encryption::CipherSuite::createCipherSuite(resumed->cipher(), kBlock);
    BlockWriter rest(channel, image, size, R, kBlock, node, resumed->compression(), suite, resumed->image_key(),
                     nullptr);
    try {
        rest.Write(R, gsl::span<char const>(bytes.data() + R, static_cast<std::size_t>(size - R)),
                   StorageComparison::None, {});
        rest.Finish();
    } catch (Error const& e) {
        FAIL() << e.what() << " R " << R;
    }
    auto expected = bytes;
    std::fill_n(expected.begin(), R, '\0');
    EXPECT_EQ(readBack(node, image, size), expected);
}

// Images written while others are read and listed: every one reads back exactly.
TEST_F(StorageReliabilityTest, ConcurrentWritersAndReaders) {
    std::vector<Committed> done;
    for (std::uint32_t i = 0; i < 3; ++i) done.push_back(commit((1 << 20) + i * 777, 100 + i));
    std::atomic<bool> writing{true};
    std::atomic<int> readFailures{0}, reads{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 2; ++r) {
        readers.emplace_back([&, r] {
            while (writing) {
                auto const& c = done[static_cast<std::size_t>(reads++ + r) % done.size()];
                try {
                    if (readBack(node, c.image, static_cast<std::int64_t>(c.bytes.size())) != c.bytes) ++readFailures;
                    auto listed = client->ListExtents(c.image, node, 0, 0, kMax);
                    if (!listed) ++readFailures;
                } catch (...) {
                    ++readFailures;
                }
            }
        });
    }
    struct Written {
        UUID image;
        std::int64_t size;
        std::uint32_t seed;
    };
    std::vector<Written> written;
    std::mutex mutex;
    std::vector<std::thread> writers;
    std::atomic<int> writeFailures{0};
    for (int w = 0; w < 4; ++w) {
        writers.emplace_back([&, w] {
            for (int n = 0; n < 2; ++n) {
                Written item{UUID::random(), (3 << 20) + w * 4096 + n * 100, static_cast<std::uint32_t>(w * 10 + n)};
                try {
                    auto const bytes = content(item.size, item.seed);
                    auto answer = create(node, item.image, item.size);
                    if (w % 2 == 0) {
                        writeExtents(node, item.image, bytes, answer);
                    } else {
                        auto request = createRequest(node, item.image, item.size);
                        request.add_supported_ciphers(cipher::AES_256_GCM_V1);
                        request.add_supported_compression(enc::COMPRESS_LZ4);
                        auto again = client->Create(request);
                        if (!again) throw again.error();
                        auto suite = encryption::CipherSuite::createCipherSuite(again->cipher(), kBlock);
                        BlockWriter writer(channel, item.image, item.size, 0, kBlock, node, again->compression(),
                                           suite, again->image_key(), nullptr);
                        StreamWriter::BadBlocks none;
                        writer.Write(0, gsl::span<char const>(bytes.data(), bytes.size()), StorageComparison::None,
                                     none);
                        writer.Finish();
                    }
                    std::lock_guard lock(mutex);
                    written.push_back(item);
                } catch (Error const& e) {
                    ADD_FAILURE() << e.what();
                    ++writeFailures;
                }
            }
        });
    }
    for (auto& t : writers) t.join();
    writing = false;
    for (auto& t : readers) t.join();
    EXPECT_EQ(writeFailures, 0);
    EXPECT_EQ(readFailures, 0);
    EXPECT_GT(reads, 0);
    ASSERT_EQ(written.size(), 8u);
    for (auto const& item : written)
        EXPECT_EQ(readBack(node, item.image, item.size), content(item.size, item.seed)) << to_string(item.image);
}

// Two streams bound to one image (a resumed client's new stream while its old one lingers)
// never both take the data at one offset: whichever comes second is refused or repeats data
// already announced, and the image holds one content.
TEST_F(StorageReliabilityTest, TwoStreamsOnOneImageNeverInterleaveAtOneOffset) {
    UUID const image = UUID::random();
    std::int64_t const size = 8 << 20;
    auto const bytes = content(size, 5);
    create(node, image, size);
    std::atomic<int> refused{0};
    std::vector<std::thread> streams;
    for (int s = 0; s < 4; ++s) {
        streams.emplace_back([&] {
            grpc::ClientContext context;
            auto stream = stub->Write(&context);
            st::WriteRequest request;
            *request.mutable_image_id() = image;
            *request.mutable_node_id() = node;
            stream->Write(request);
            st::WriteResponse answer;
            if (!stream->Read(&answer)) return;
            std::int64_t offset = answer.last_offset();
            while (offset < size) {
                st::WriteRequest message;
                auto* extent = message.add_extents()->mutable_data();
                extent->set_offset(offset);
                extent->set_data(bytes.substr(static_cast<std::size_t>(offset), 256 << 10));
                if (!stream->Write(message) || !stream->Read(&answer)) break;
                offset = answer.last_offset();
            }
            stream->WritesDone();
            if (!stream->Finish().ok()) ++refused;
        });
    }
    for (auto& t : streams) t.join();
    EXPECT_TRUE((*backendOf(node)->image(image))->immutable());
    EXPECT_EQ(readBack(node, image, size), bytes);
}

#ifdef ZORV_TEST_STORAGE_SERVICE
// The serving process killed and started again over the same repository: the client's new
// Create succeeds at the offset the engine resumes from, and the image finishes byte for byte.
TEST(StorageServingProcess, KilledAndRestartedTheImageStillFinishes) {
    TempDir dir;
    ::setenv("__ZORV_MUTABLE_ROOT", (dir / "mutable").c_str(), 1);
    StorageServiceProcess served(dir / "repository", dir / "state");
    served.start();
    UUID const node = served.node();
    UUID const image = UUID::random();
    UUID const endpoint = UUID::random();
    std::int64_t const size = 12 << 20;
    auto const bytes = testContent(size, 21);
    auto request = [&] {
        st::CreateRequest r;
        *r.mutable_node_id() = node;
        *r.mutable_image_id() = image;
        *r.mutable_endpoint_id() = endpoint;
        r.set_size(size);
        r.set_block_size(kBlock);
        return r;
    };
    StreamWriter::BadBlocks none;
    {
        StorageClient client(served.channel());
        auto created = client.Create(request());
        ASSERT_TRUE(created) << created.error().what();
        ExtentWriter writer(served.channel(), image, size, 0, kBlock, node, nullptr, "", nullptr);
        writer.Write(0, gsl::span<char const>(bytes.data(), 5 << 20), StorageComparison::None, none);
        writer.flush();
        served.kill();
        writer.cancel();
    }
    served.start();
    ASSERT_EQ(served.node(), node);
    StorageClient client(served.channel());
    auto resumed = client.Create(request());
    ASSERT_TRUE(resumed) << resumed.error().what();
    EXPECT_EQ(UUID(resumed->image_id()), image);
    std::int64_t const R = resumed->last_image_offset();
    EXPECT_GE(R, 0);
    EXPECT_LE(R, 5 << 20);
    {
        ExtentWriter writer(served.channel(), image, size, R, kBlock, node, nullptr, "", nullptr);
        writer.Write(R, gsl::span<char const>(bytes.data() + R, static_cast<std::size_t>(size - R)),
                     StorageComparison::None, none);
        writer.Finish();
    }
    std::string out(static_cast<std::size_t>(size), '\0');
    ExtentReader reader(served.channel(), image, 0, size, node, 0);
    auto read = reader.readAll([&](st::ExtentData const& e) -> ex::expected<void> {
        out.replace(static_cast<std::size_t>(e.offset()), e.data().size(), e.data());
        return {};
    });
    ASSERT_TRUE(read) << read.error().what();
    EXPECT_EQ(out, bytes);
}

// The serving process killed right after it acknowledged blocks it held in memory only (the
// last ones of an object wait there for the rest of it), and started again: the writer that
// reconnects through a relay has dropped what the node lost. It fails loudly, on both streams,
// never going on above the hole: the node started again knows the unfinished image only once a
// Create resumes it, and a writer whose image was resumed meanwhile is told less than it saw
// acknowledged. The image then resumes from what the node holds and, written again from
// there, reads back whole.
TEST(StorageServingProcess, AWriterWhoseNodeLostAcknowledgedDataFailsInsteadOfLeavingAHole) {
    struct Case {
        bool blocks;
        // A Create resumes the image before the old writer reconnects.
        bool resumedFirst;
        proto::errc failure;
    };
    Case const cases[] = {
        {false, false, proto::errc::IMAGE_NOT_FOUND},
        {true, false, proto::errc::IMAGE_NOT_FOUND},
        {false, true, proto::errc::FAILED_TO_WRITE_TO_STORAGE_SERVICE},
        {true, true, proto::errc::FAILED_TO_WRITE_TO_STORAGE_SERVICE},
    };
    // Reconnects at once; the usual delay again for the tests after this one, however it ends.
    struct QuickRetries {
        QuickRetries() { streams::setFirstRetryDelay(10ms); }
        ~QuickRetries() { streams::setFirstRetryDelay(1000ms); }
    } quick;
    for (auto const& c : cases) {
        bool const blocks = c.blocks;
        SCOPED_TRACE(std::string(blocks ? "WriteBlocks" : "Write") + (c.resumedFirst ? ", resumed first" : ""));
        TempDir dir;
        ::setenv("__ZORV_MUTABLE_ROOT", (dir / "mutable").c_str(), 1);
        StorageServiceProcess served(dir / "repository", dir / "state");
        served.start();
        Relay relay(served.port());
        grpc::ChannelArguments arguments;
        StorageService::tuneChannel(arguments);
        auto const channel = grpc::CreateCustomChannel(relay.address(), grpc::InsecureChannelCredentials(), arguments);
        UUID const node = served.node();
        UUID const image = UUID::random();
        UUID const endpoint = UUID::random();
        std::int64_t const size = 4 << 20;
        auto const bytes = testContent(size, 33);
        st::CreateRequest request;
        *request.mutable_node_id() = node;
        *request.mutable_image_id() = image;
        *request.mutable_endpoint_id() = endpoint;
        request.set_size(size);
        request.set_block_size(kBlock);
        if (blocks) {
            request.add_supported_ciphers(cipher::AES_256_GCM_V1);
            request.add_supported_compression(enc::COMPRESS_LZ4);
        }
        StorageClient client(channel);
        // Creates or resumes the image; a writer from where the node says it goes on.
        auto start = [&](std::int64_t& from) -> std::unique_ptr<StreamWriter> {
            auto created = client.Create(request);
            if (!created) throw created.error();
            from = created->last_image_offset();
            if (!blocks) return std::make_unique<ExtentWriter>(channel, image, size, from, kBlock, node, nullptr, "", nullptr);
            auto suite = encryption::CipherSuite::createCipherSuite(created->cipher(), kBlock);
            return std::make_unique<BlockWriter>(channel, image, size, from, kBlock, node, created->compression(), suite,
                                                 created->image_key(), nullptr);
        };
        auto write = [&](StreamWriter& writer, std::int64_t from, std::int64_t to) {
            writer.Write(from, gsl::span<char const>(bytes.data() + from, static_cast<std::size_t>(to - from)),
                         StorageComparison::None, {});
        };

        // Whole objects and a few blocks of the next, every one acknowledged.
        std::int64_t const acknowledged = (1 << 20) + 5 * kBlock;
        std::int64_t begun = -1;
        auto writer = start(begun);
        ASSERT_EQ(begun, 0);
        write(*writer, 0, acknowledged);
        writer->flush();
        served.restart();
        relay.retarget(served.port());
        if (c.resumedFirst) {
            auto resumed = client.Create(request);
            ASSERT_TRUE(resumed) << resumed.error().what();
            ASSERT_LT(resumed->last_image_offset(), acknowledged) << "the node kept everything: nothing was lost";
        }

        std::optional<Error> failed;
        try {
            write(*writer, acknowledged, size);
            writer->Finish();
        } catch (Error const& e) {
            failed = e;
        }
        writer.reset();
        ASSERT_TRUE(failed) << "the writer finished an image whose node had lost acknowledged data";
        EXPECT_EQ(failed->code(), make_error_code(c.failure))
            << failed->what() << " " << failed->to_json().dump();

        std::int64_t R = -1;
        auto rest = start(R);
        ASSERT_LT(R, acknowledged) << "the node kept everything: nothing was lost to catch";
        try {
            write(*rest, R, size);
            rest->Finish();
        } catch (Error const& e) {
            FAIL() << e.what() << " R " << R;
        }
        EXPECT_EQ(readWhole(channel, image, node, size), bytes);
    }
}

// The serving process stopped (SIGSTOP) in the middle of a block write of 64 KiB blocks: the
// writer's blocks fill what the connection holds and its window, the peer takes nothing more,
// and after the storage timeout the writer cuts the call, whatever write it was in. Continued,
// the process serves the reconnected writer and the image finishes whole; cancelled from
// another thread during the stop, the writer ends with JOB_CANCELED instead of waiting.
TEST(StorageServingProcess, AStoppedNodeEndsTheBlockStream) {
    struct Case {
        bool cancel;
    };
    Case const cases[] = {{false}, {true}};
    struct QuickRetries {
        QuickRetries() { streams::setFirstRetryDelay(10ms); }
        ~QuickRetries() { streams::setFirstRetryDelay(1000ms); }
    } quick;
    auto& retries = zorv::StartupConfig::instance()->networkRetryCount;
    auto const keptRetries = retries;
    retries = 20;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.cancel ? "cancelled while stopped" : "continued");
        TempDir dir;
        ::setenv("__ZORV_MUTABLE_ROOT", (dir / "mutable").c_str(), 1);
        StorageServiceProcess served(dir / "repository", dir / "state");
        served.start();
        constexpr std::int64_t block = 64 << 10;
        std::int64_t const size = 64 << 20;
        auto const bytes = testContent(size, 41);
        UUID const node = served.node();
        UUID const image = UUID::random();
        st::CreateRequest request;
        *request.mutable_node_id() = node;
        *request.mutable_image_id() = image;
        *request.mutable_endpoint_id() = UUID::random();
        request.set_size(size);
        request.set_block_size(block);
        request.add_supported_ciphers(cipher::AES_256_GCM_V1);
        request.add_supported_compression(enc::COMPRESS_LZ4);
        StorageClient client(served.channel());
        auto created = client.Create(request);
        ASSERT_TRUE(created) << created.error().what();
        auto suite = encryption::CipherSuite::createCipherSuite(created->cipher(), block);
        BlockWriter writer(served.channel(), image, size, 0, block, node, created->compression(), suite,
                           created->image_key(), nullptr);
        writer.setStorageTimeout(500ms);
        std::int64_t const half = size / 2;
        writer.Write(0, gsl::span<char const>(bytes.data(), static_cast<std::size_t>(half)), StorageComparison::None,
                     {});
        ASSERT_EQ(::kill(served.pid(), SIGSTOP), 0);
        std::thread resume([&] {
            std::this_thread::sleep_for(1500ms);
            if (c.cancel) writer.cancel();
            ::kill(served.pid(), SIGCONT);
        });
        std::optional<Error> failed;
        auto const start = std::chrono::steady_clock::now();
        try {
            writer.Write(half, gsl::span<char const>(bytes.data() + half, static_cast<std::size_t>(size - half)),
                         StorageComparison::None, {});
            writer.Finish();
        } catch (Error const& e) {
            failed = e;
        }
        resume.join();
        if (c.cancel) {
            ASSERT_TRUE(failed) << "a writer cancelled during the stop finished";
            EXPECT_EQ(failed->code(), make_error_code(proto::errc::JOB_CANCELED)) << failed->what();
            EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
        } else {
            ASSERT_FALSE(failed) << failed->what() << " " << failed->to_json().dump();
            EXPECT_EQ(readWhole(served.channel(), image, node, size), bytes);
        }
    }
    retries = keptRetries;
}
#endif

// A node on a small ext4 that fills during a write, through the extent stream and the block
// stream: the stream ends with the engine's ENOSPC, committed points still read, and after
// space is freed the image resumes and finishes.
class StorageFullDiskTest : public StorageFixture {
protected:
    void TearDown() override {
        StorageFixture::TearDown();
        if (mounted) ::umount2(mountPoint.c_str(), MNT_DETACH);
        device.reset();
    }

    // A node on a fresh 96 MiB ext4 holding a committed point, with ballast that fills most of
    // the rest; empty when no loop device can be had (the reason in `skipped`).
    void fillingNode(storage::Presets presets = storage::Presets::Cloud) {
        if (auto why = LoopDevice::unavailable(); !why.empty()) {
            skipped = why;
            return;
        }
        device.emplace(dir / "disk.img", 96 << 20);
        auto made = runCommand(fs::path("/usr/sbin/mkfs.ext4"), "-q", "-F", "-L", "root", device->device());
        ASSERT_TRUE(made && made->second == 0) << (made ? made->first : made.error().what());
        mountPoint = dir / "full";
        fs::create_directories(mountPoint);
        ASSERT_EQ(::mount(device->device().c_str(), mountPoint.c_str(), "ext4", 0, nullptr), 0) << std::strerror(errno);
        mounted = true;

        StorageNodeOptions options;
        options.presets = presets;
        target = addNode(options, mountPoint / "repo");
        startServer();
        writeExtents(target, kept, keptBytes, create(target, kept, 2 << 20));
        ASSERT_TRUE(backendOf(target)->createRecoveryPoint(UUID::random(), {kept}, endpoint,
                                                           google::protobuf::Timestamp(), proto::Attributes()));
        {
            std::ofstream ballast(mountPoint / "ballast", std::ios::binary);
            auto const chunk = content(1 << 20, 4);
            for (int i = 0; i < 56; ++i) ballast.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        }
        ::sync();
    }

    static void expectNoSpace(std::optional<Error> const& failed) {
        ASSERT_TRUE(failed) << "the write must not succeed on a full disk";
        bool const noSpace = failed->code() == std::errc::no_space_on_device ||
                             failed->systemCode() == std::errc::no_space_on_device ||
                             std::string(failed->what()).find("space") != std::string::npos;
        EXPECT_TRUE(noSpace) << failed->what() << " " << failed->code().message();
    }

    // Creates the image and writes it whole through the extent stream; the failure, if any.
    std::optional<Error> tryWrite(UUID const& image, std::string const& bytes) {
        try {
            auto created = client->Create(createRequest(target, image, static_cast<std::int64_t>(bytes.size())));
            if (!created) return created.error();
            writeExtents(target, image, bytes, *created);
        } catch (Error const& e) {
            return e;
        }
        return std::nullopt;
    }

    // The MiB a full node's error says the image keeps; -1 when it does not name the image so.
    static long keptMiB(Error const& error, UUID const& image, std::string const& why) {
        std::smatch m;
        std::string const what = error.what();
        if (!std::regex_search(what, m, std::regex(to_string(image) + " keeps ([0-9]+) MiB" + why))) return -1;
        return std::stol(m[1]);
    }

    // An upload cut mid-image: `sent` bytes of an image of `size` written through the extent
    // stream and acknowledged, then the stream ends unfinished (the image kept for a resume).
    // What the node holds of it as durable once the stores behind the writer landed: the most
    // of what was sent, whole objects, which a resume starts from.
    std::int64_t cutMidWay(UUID const& image, std::int64_t size, std::int64_t sent, std::uint32_t seed) {
        create(target, image, size);
        {
            ExtentWriter cut(channel, image, size, 0, 4096, target, nullptr, "", nullptr);
            auto const bytes = content(sent, seed);
            cut.Write(0, gsl::span<char const>(bytes.data(), bytes.size()), StorageComparison::None, {});
            cut.flush();
        }
        return settled(image);
    }

    // The image's resume offset once what its writer handed on is stored.
    std::int64_t settled(UUID const& image) {
        // Not held past here: a deleted image's files go once nothing holds it.
        auto const held = *backendOf(target)->image(image);
        auto& state = held->writeState();
        if (auto failed = state.settleStores()) std::rethrow_exception(failed);
        return state.resumeOffset();
    }

    // About the MiB a full node's error tells for what an image stored.
    static long aboutMiB(std::int64_t bytes) { return std::max<long>(1, static_cast<long>((bytes + (1 << 19)) >> 20)); }

    // Another program's file that takes the rest of the file system, to its last block.
    void fillTheRest() {
        {
            std::ofstream rest(mountPoint / "rest", std::ios::binary);
            auto const chunk = content(1 << 20, 12);
            while (rest.write(chunk.data(), static_cast<std::streamsize>(chunk.size())) && rest.flush()) {
            }
        }
        ::sync();
    }

    // The command a full node's error gives, as its words (the node, then the image ids); empty
    // when it gives none.
    static std::vector<std::string> deleteCommand(Error const& error) {
        std::smatch m;
        std::string const what = error.what();
        if (!std::regex_search(what, m, std::regex("`mirrowctl delete image ([^`]*)`"))) return {};
        std::vector<std::string> words;
        std::istringstream in(m[1].str());
        for (std::string word; in >> word;) words.push_back(word);
        return words;
    }

    // mirrowctl as a user runs it against this node's server.
    CtlResult ctl(std::vector<std::string> args) {
        args.insert(args.begin(), {"-a", "127.0.0.1:" + std::to_string(port)});
        return runCtl(dir.path(), args);
    }

    long freeMiB() const {
        struct statvfs st {};
        if (::statvfs(mountPoint.c_str(), &st) != 0) return -1;
        // Free to root, as the engine's writes are.
        return static_cast<long>(st.f_bfree * st.f_frsize >> 20);
    }

    std::optional<LoopDevice> device;
    fs::path mountPoint;
    bool mounted = false;
    std::string skipped;
    UUID target;
    UUID const kept = UUID::random();
    std::string const keptBytes = content(2 << 20, 3);
};

TEST_F(StorageFullDiskTest, AFullDiskEndsTheStreamAndTheImageResumesAfterwards) {
    fillingNode();
    if (!skipped.empty()) GTEST_SKIP() << skipped;
    UUID const image = UUID::random();
    std::int64_t const size = 48 << 20;
    auto const bytes = content(size, 8);
    auto answer = create(target, image, size);
    std::optional<Error> failed;
    try {
        writeExtents(target, image, bytes, answer);
    } catch (Error const& e) {
        failed = e;
    }
    expectNoSpace(failed);
    EXPECT_EQ(readBack(target, kept, 2 << 20), keptBytes);
    auto listed = client->ListExtents(kept, target, 0, 0, kMax);
    ASSERT_TRUE(listed) << listed.error().what();

    fs::remove(mountPoint / "ballast");
    auto resumed = create(target, image, size);
    EXPECT_EQ(UUID(resumed.image_id()), image);
    writeExtents(target, image, bytes, resumed);
    EXPECT_EQ(readBack(target, image, size), bytes);
    EXPECT_EQ(readBack(target, kept, 2 << 20), keptBytes);
}

// An upload cut mid-image keeps what it stored for a resume, and on a full node that is where
// the space went: every write that then fails for want of space names the image, how much it
// keeps and the command that frees it, and the image still resumes from what it stored. Deleted
// by that id (what the command calls), it gives the space back and a write fits. The command
// names the agent's address where the tools' settings (the port of common.env in the agent's
// root, 40051 without one, on localhost) would lead elsewhere.
TEST_F(StorageFullDiskTest, WritesThatFailOnAFullNodeNameTheImageKeptForAResume) {
    fillingNode();
    if (!skipped.empty()) GTEST_SKIP() << skipped;
    UUID const holder = UUID::random();
    std::int64_t const stored = cutMidWay(holder, 48 << 20, 16 << 20, 11);
    ASSERT_GT(stored, 8 << 20);
    fillTheRest();

    // The agent's own settings as it serves (its port, its listen host) and the tools' port.
    struct Settings {
        char const* name;
        char const* port;
        char const* listenHost;
        char const* toolsPort;
        std::string options;
    } const rows[] = {
        {"the defaults", nullptr, nullptr, nullptr, ""},
        {"the defaults, later", nullptr, nullptr, nullptr, ""},
        {"common.env gives the agent's port", "40777", nullptr, "40777", ""},
        {"common.env gives no port", "40777", nullptr, nullptr, "--address localhost:40777 "},
        {"common.env gives another port", "40777", nullptr, "40051", "--address localhost:40777 "},
        {"every address", nullptr, "0.0.0.0", nullptr, ""},
        {"a host that localhost does not reach", nullptr, "127.0.0.2", nullptr, "--address 127.0.0.2:40051 "},
        {"a host with its port", nullptr, "[::1]:40778", "40778", "--address [::1]:40778 "},
    };
    auto const settings = fs::path(std::getenv("__ZORV_MUTABLE_ROOT")) / "common" / "common.env";
    fs::create_directories(settings.parent_path());
    auto const set = [](char const* name, char const* value) {
        if (value) ::setenv(name, value, 1);
        else ::unsetenv(name);
    };
    struct Restore {
        fs::path settings;
        ~Restore() {
            ::unsetenv("__ZORV_NATIVE_PORT");
            ::unsetenv("__ZORV_LISTEN_HOST");
            fs::remove(settings);
        }
    } const restore{settings};
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        set("__ZORV_NATIVE_PORT", row.port);
        set("__ZORV_LISTEN_HOST", row.listenHost);
        fs::remove(settings);
        if (row.toolsPort) std::ofstream(settings) << "GRPC_SECURE_CHANNELS=false\n__ZORV_NATIVE_PORT=" << row.toolsPort << "\n";
        std::string const command =
            "`mirrowctl " + row.options + "delete image " + to_string(target) + " " + to_string(holder) + "`";
        auto failed = tryWrite(UUID::random(), content(1 << 20, 9));
        ASSERT_TRUE(failed) << "the node has no room while the unfinished image keeps it";
        EXPECT_EQ(failed->code(), make_error_code(proto::errc::INSUFFICIENT_SPACE)) << failed->what();
        EXPECT_EQ(keptMiB(*failed, holder, " for a resume"), aboutMiB(stored)) << failed->what();
        EXPECT_NE(std::string(failed->what()).find(command), std::string::npos) << failed->what();
    }
    auto resumed = create(target, holder, 48 << 20);
    EXPECT_EQ(resumed.last_image_offset(), stored);

    // Served on a port the tools' settings do not give: the command, run as given (in a shell
    // whose settings lead nowhere), reaches this server and frees the space.
    fs::remove(settings);
    set("__ZORV_LISTEN_HOST", nullptr);
    set("__ZORV_NATIVE_PORT", std::to_string(port).c_str());
    auto failed = tryWrite(UUID::random(), content(1 << 20, 9));
    ASSERT_TRUE(failed) << "the node has no room while the unfinished image keeps it";
    std::smatch m;
    std::string const what = failed->what();
    ASSERT_TRUE(std::regex_search(what, m, std::regex("`mirrowctl ([^`]*)`"))) << what;
    std::vector<std::string> words;
    std::istringstream in(m[1].str());
    for (std::string word; in >> word;) words.push_back(word);
    ASSERT_EQ(words, (std::vector<std::string>{"--address", "localhost:" + std::to_string(port), "delete", "image",
                                               to_string(target), to_string(holder)}));
    auto const ran = runCtl(dir.path(), words);
    ASSERT_EQ(ran.status, 0) << ran.out << ran.err;
    UUID const fits = UUID::random();
    auto const bytes = content(1 << 20, 10);
    auto written = tryWrite(fits, bytes);
    ASSERT_FALSE(written) << written->what();
    EXPECT_EQ(readBack(target, fits, 1 << 20), bytes);
    EXPECT_EQ(readBack(target, kept, 2 << 20), keptBytes);
}

// A write that fills the node fails with its image given up (the engine gives up an image whose
// store failed; here on a block store, as the agent's own node is): the error names that image
// as keeping about the space the write took until it is removed, never as one to resume, and
// the command that frees it; a write while its removal still runs names it too.
TEST_F(StorageFullDiskTest, AWriteThatFillsTheNodeNamesItsImageAsKeptUntilRemoved) {
    fillingNode(storage::Presets::Primary);
    if (!skipped.empty()) GTEST_SKIP() << skipped;
    UUID const holder = UUID::random();
    long const room = freeMiB();
    auto failed = tryWrite(holder, content(48 << 20, 8));
    ASSERT_TRUE(failed) << "the write must not fit";
    EXPECT_EQ(failed->code(), make_error_code(proto::errc::INSUFFICIENT_SPACE)) << failed->what();
    long const held = keptMiB(*failed, holder, " until it is removed");
    ASSERT_GT(held, 0) << failed->what();
    // What the node's free space shrank by, give or take its metadata.
    EXPECT_NEAR(held, room - freeMiB(), 4) << failed->what();
    EXPECT_EQ(keptMiB(*failed, holder, " for a resume"), -1) << failed->what();
    std::string const command = "`mirrowctl delete image " + to_string(target) + " " + to_string(holder) + "`";
    EXPECT_NE(std::string(failed->what()).find(command), std::string::npos) << failed->what();

    // The next image's Create removes it, and the block store empties its directory in the
    // background: a write right then may still find the space taken, and then says so.
    if (auto next = tryWrite(UUID::random(), content(1 << 20, 9))) {
        EXPECT_EQ(next->code(), make_error_code(proto::errc::INSUFFICIENT_SPACE)) << next->what();
        EXPECT_NE(std::string(next->what()).find("still removing image " + to_string(holder)), std::string::npos)
            << next->what();
    }
}

// The command a full node's error gives, run as given, whatever the order of its images: an
// upload cut mid-image (kept for a resume) and a write that then filled the node (given up)
// both go, though deleting either lets the other go too, and their space comes back. An id the
// node never knew, named first, fails the command with IMAGE_NOT_FOUND naming that id, and the
// images after it still go. Rounds on one file system, each from the space the last gave back.
TEST_F(StorageFullDiskTest, TheFullNodesCommandFreesItsImagesInEitherOrder) {
    fillingNode(storage::Presets::Primary);
    if (!skipped.empty()) GTEST_SKIP() << skipped;
    struct Round {
        char const* name;
        bool reversed;
        bool unknownFirst;
        int status;
    };
    Round const rounds[] = {
        {"as given", false, false, 0},
        {"reversed", true, false, 0},
        {"an unknown id first", false, true, code(proto::errc::IMAGE_NOT_FOUND) & 0xff},
    };
    long const room = freeMiB();
    std::uint32_t seed = 20;
    for (auto const& round : rounds) {
        SCOPED_TRACE(round.name);
        UUID const cut = UUID::random();
        UUID const filling = UUID::random();
        std::int64_t const stored = cutMidWay(cut, 48 << 20, 8 << 20, ++seed);
        ASSERT_GT(stored, 0);
        auto failed = tryWrite(filling, content(64 << 20, ++seed));
        ASSERT_TRUE(failed) << "the write must not fit";
        ASSERT_EQ(failed->code(), make_error_code(proto::errc::INSUFFICIENT_SPACE)) << failed->what();
        EXPECT_EQ(keptMiB(*failed, cut, " for a resume"), aboutMiB(stored)) << failed->what();
        EXPECT_GT(keptMiB(*failed, filling, " until it is removed"), 0) << failed->what();

        auto words = deleteCommand(*failed);
        ASSERT_EQ(words.size(), 3u) << failed->what();
        EXPECT_EQ(words[0], to_string(target));
        std::vector<std::string> ids(words.begin() + 1, words.end());
        EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()),
                  (std::set<std::string>{to_string(cut), to_string(filling)}));
        if (round.reversed) std::reverse(ids.begin(), ids.end());
        UUID const unknown = UUID::random();
        if (round.unknownFirst) ids.insert(ids.begin(), to_string(unknown));
        std::vector<std::string> args{"delete", "image", words[0]};
        args.insert(args.end(), ids.begin(), ids.end());
        auto const ran = ctl(args);
        EXPECT_EQ(ran.status, round.status) << "cut " << to_string(cut) << ", filling " << to_string(filling) << "\n"
                                            << ran.out << ran.err;
        if (round.unknownFirst) {
            EXPECT_NE(ran.err.find(to_string(unknown)), std::string::npos) << ran.err;
            EXPECT_NE(ran.err.find("IMAGE_NOT_FOUND"), std::string::npos) << ran.err;
            EXPECT_EQ(ran.err.find(to_string(cut)), std::string::npos) << ran.err;
            EXPECT_EQ(ran.err.find(to_string(filling)), std::string::npos) << ran.err;
        }
        // A block store empties the directories in the background.
        EXPECT_TRUE(waitFor([&] { return freeMiB() >= room - 2; })) << freeMiB() << " MiB free of " << room;
    }
    auto const bytes = content(4 << 20, 30);
    UUID const fits = UUID::random();
    auto written = tryWrite(fits, bytes);
    ASSERT_FALSE(written) << written->what();
    EXPECT_EQ(readBack(target, fits, 4 << 20), bytes);
    EXPECT_EQ(readBack(target, kept, 2 << 20), keptBytes);
}

// Another client's upload under way keeps space too, but no resume waits for it and a Delete
// would abort it: a full node's error names it as being written now and leaves it out of the
// command, which frees only the upload cut mid-image. Run as given, the command leaves the open
// stream alone, and once there is room again that upload finishes byte for byte.
TEST_F(StorageFullDiskTest, AnUploadUnderWayIsNamedAsBeingWrittenAndLeftOutOfTheCommand) {
    fillingNode();
    if (!skipped.empty()) GTEST_SKIP() << skipped;
    UUID const cut = UUID::random();
    std::int64_t const stored = cutMidWay(cut, 16 << 20, 4 << 20, 13);
    ASSERT_GT(stored, 0);

    UUID const writing = UUID::random();
    std::int64_t const size = 16 << 20;
    auto const bytes = content(size, 14);
    create(target, writing, size);
    ExtentWriter open(channel, writing, size, 0, 4096, target, nullptr, "", nullptr);
    std::int64_t const half = size / 2;
    open.Write(0, gsl::span<char const>(bytes.data(), static_cast<std::size_t>(half)), StorageComparison::None, {});
    open.flush();
    // The stream holds back the object it is still filling; what it stored so far keeps space.
    ASSERT_TRUE(waitDurable(target, writing));
    fillTheRest();

    auto failed = tryWrite(UUID::random(), content(1 << 20, 15));
    ASSERT_TRUE(failed) << "the node has no room";
    EXPECT_EQ(failed->code(), make_error_code(proto::errc::INSUFFICIENT_SPACE)) << failed->what();
    EXPECT_GT(keptMiB(*failed, writing, " and is being written now"), 0) << failed->what();
    EXPECT_EQ(keptMiB(*failed, writing, " for a resume"), -1) << failed->what();
    EXPECT_EQ(keptMiB(*failed, cut, " for a resume"), aboutMiB(stored)) << failed->what();
    auto const words = deleteCommand(*failed);
    ASSERT_EQ(words, (std::vector<std::string>{to_string(target), to_string(cut)})) << failed->what();

    std::vector<std::string> args{"delete", "image"};
    args.insert(args.end(), words.begin(), words.end());
    auto const ran = ctl(args);
    EXPECT_EQ(ran.status, 0) << ran.out << ran.err;
    fs::remove(mountPoint / "rest");
    open.Write(half, gsl::span<char const>(bytes.data() + half, static_cast<std::size_t>(size - half)),
               StorageComparison::None, {});
    open.Finish();
    EXPECT_EQ(readBack(target, writing, size), bytes);
}

// Another program filled the file system: nothing of the node's keeps the space, and the error
// says so, naming no image of the node's (not even the one this very write was creating, which
// took no more than the slack it found) and giving no command; on an object store and on a
// block store.
class StorageFullOfOtherFilesTest : public StorageFullDiskTest, public testing::WithParamInterface<storage::Presets> {};

TEST_P(StorageFullOfOtherFilesTest, TheErrorSaysNothingOfTheNodesKeepsTheSpace) {
    fillingNode(GetParam());
    if (!skipped.empty()) GTEST_SKIP() << skipped;
    fillTheRest();
    UUID const image = UUID::random();
    auto failed = tryWrite(image, content(1 << 20, 16));
    ASSERT_TRUE(failed) << "the node has no room";
    EXPECT_EQ(failed->code(), make_error_code(proto::errc::INSUFFICIENT_SPACE)) << failed->what();
    std::string const what = failed->what();
    EXPECT_NE(what.find("No unfinished image of node " + to_string(target) + " and no removal under way keeps the space"), std::string::npos)
        << what;
    EXPECT_EQ(what.find(to_string(image)), std::string::npos) << what;
    EXPECT_EQ(what.find(to_string(kept)), std::string::npos) << what;
    EXPECT_EQ(what.find("mirrowctl"), std::string::npos) << what;
    EXPECT_EQ(what.find("removing"), std::string::npos) << what;
}

INSTANTIATE_TEST_SUITE_P(Stores, StorageFullOfOtherFilesTest,
                         testing::Values(storage::Presets::Cloud, storage::Presets::Primary),
                         [](auto const& info) { return info.param == storage::Presets::Cloud ? "ObjectStore" : "BlockStore"; });

// The block stream stores behind its reader: the store's failure still ends the stream with
// the store's own error while blocks are in flight, and the writer that resumes from what the
// node then holds finishes the image byte for byte.
TEST_F(StorageFullDiskTest, AFullDiskEndsTheBlockStreamWithItsOwnError) {
    fillingNode();
    if (!skipped.empty()) GTEST_SKIP() << skipped;
    UUID const image = UUID::random();
    std::int64_t const size = 48 << 20;
    constexpr std::int64_t kLarge = 64 << 10;
    auto const bytes = content(size, 9);
    auto request = createRequest(target, image, size, static_cast<std::int32_t>(kLarge));
    request.add_supported_compression(enc::COMPRESS_LZ4);
    request.add_supported_ciphers(cipher::AES_256_GCM_V1);
    auto write = [&] {
        auto created = client->Create(request);
        if (!created) throw created.error();
        EXPECT_EQ(UUID(created->image_id()), image);
        auto own = encryption::CipherSuite::createCipherSuite(created->cipher(), kLarge);
        BlockWriter writer(channel, image, static_cast<long>(size), static_cast<long>(created->last_image_offset()),
                           kLarge, target, created->compression(), own, created->image_key(), nullptr);
        for (std::int64_t at = created->last_image_offset(); at < size; at += 4 << 20) {
            auto const n = std::min<std::int64_t>(4 << 20, size - at);
            writer.Write(at, gsl::span<char const>(bytes.data() + at, static_cast<std::size_t>(n)),
                         StorageComparison::None, {});
        }
        writer.Finish();
    };
    std::optional<Error> failed;
    try {
        write();
    } catch (Error const& e) {
        failed = e;
    }
    expectNoSpace(failed);
    EXPECT_EQ(readBack(target, kept, 2 << 20), keptBytes);

    fs::remove(mountPoint / "ballast");
    write();
    EXPECT_EQ(readBack(target, image, size), bytes);
    EXPECT_EQ(readBack(target, kept, 2 << 20), keptBytes);
}

}  // namespace
}  // namespace zorv::test
