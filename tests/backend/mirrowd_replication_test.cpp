// Replication between two real mirrowd processes on loopback, each serving over mutual TLS with
// certificates made by the openssl program, each with a local-directory node over a real
// repository. The test itself talks to both agents as a third holder of a certificate of the
// same CA.

#include <gtest/gtest.h>
#include <grpcpp/grpcpp.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <atomic>
#include <functional>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <google/protobuf/timestamp.pb.h>
#include <gsl/span>

#include "backend/replicationagents.h"
#include "client/storage/relay.h"
#include "common/config/config.h"
#include "client/storage/extentreader.h"
#include "client/storage/storagecombo.h"
#include "client/storage/streambase.h"
#include "os/base64.h"
#include "os/command.h"
#include "os/errors/error.h"
#include "replication.grpc.pb.h"
#include "service/superstandin.h"
#include "storage.grpc.pb.h"
#include "tempdir.h"

using namespace std::chrono_literals;
namespace pr = zorv::proto::replication;

namespace zorv::test {
namespace {

std::optional<proto::Error> diagnostic(proto::job::Job const& job, proto::errc code) {
    for (auto const& d : job.diagnostics())
        if (d.code() == code) return d;
    return std::nullopt;
}
// The offsets of the block reads the source agent's jobs logged, in order.
std::vector<std::int64_t> readOffsets(std::string const& log) {
    std::vector<std::int64_t> out;
    for (auto at = log.find("Reading image blocks"); at != std::string::npos;
         at = log.find("Reading image blocks", at + 1)) {
        auto const line = log.substr(at, log.find('\n', at) - at);
        auto const o = line.find("offset:");
        if (o != std::string::npos) out.push_back(std::stoll(line.substr(o + 7)));
    }
    return out;
}


// The job carries the storage error that ended it: the transport's, as the cut left it.
bool hasError(proto::job::Job const& job) {
    for (auto const& d : job.diagnostics())
        if (d.severity() == proto::Error::SEV_ERROR || d.code() == proto::errc::GRPC_UNAVAILABLE) return true;
    return false;
}

class TwoAgents : public ::testing::Test {
protected:
    void SetUp() override {
        pki.emplace(dir.path() / "pki");
        // The test directs both agents (it adds their nodes): it holds the director's name.
        pki->issue("director@" + to_string(clientId), dir.path() / "client" / "backend" / "auth");
        ::setenv("__ZORV_MUTABLE_ROOT", (dir.path() / "client").c_str(), 1);
        auto* config = StartupConfig::instance();
        saved = {config->serviceNodeId, config->grpcSecureChannels, config->useGrpcSslTargetNameOverride};
        config->serviceNodeId = clientId;
        config->grpcSecureChannels = true;
        config->useGrpcSslTargetNameOverride = true;
        streams::setFirstRetryDelay(10ms);
    }
public:
    // Suite and compression of the source node and of the destination node.
    struct Ends {
        proto::storageencryption::CipherSuite sourceSuite = proto::storageencryption::AES_256_GCM_V1;
        proto::storageencoding::Compression sourceCompression = proto::storageencoding::COMPRESS_LZ4;
        proto::storageencryption::CipherSuite destinationSuite = proto::storageencryption::AES_256_GCM_V1;
        proto::storageencoding::Compression destinationCompression = proto::storageencoding::COMPRESS_LZ4;
    };

protected:
    // Agent A holds the source node, agent B the destination node; A runs the jobs.
    void startAgents(proto::storageencoding::Compression destinationCompression, MirrowdProcess::Env sourceEnv = {},
                     MirrowdProcess::Env destinationEnv = {}) {
        Ends ends;
        ends.destinationCompression = destinationCompression;
        startAgents(ends, std::move(sourceEnv), std::move(destinationEnv));
    }
    void startAgents(Ends const& ends, MirrowdProcess::Env sourceEnv = {}, MirrowdProcess::Env destinationEnv = {}) {
        source = std::make_unique<AgentSite>(dir.path() / "a", *pki, ends.sourceCompression, ends.sourceSuite);
        destination =
            std::make_unique<AgentSite>(dir.path() / "b", *pki, ends.destinationCompression, ends.destinationSuite);
        source->extraEnv = std::move(sourceEnv);
        destination->extraEnv = std::move(destinationEnv);
        for (auto* site : {source.get(), destination.get()})
            site->extraEnv.emplace("DIRECTOR_SERVICE_NODE_ID", to_string(clientId));
        source->start();
        destination->start();
    }
    void TearDown() override {
        for (auto* site : {source.get(), destination.get()}) {
            if (site && site->process) {
                site->process->signal(SIGTERM);
                EXPECT_EQ(site->process->wait(), 0) << site->log();
            }
        }
        auto* config = StartupConfig::instance();
        config->serviceNodeId = saved.serviceNodeId;
        config->grpcSecureChannels = saved.secure;
        config->useGrpcSslTargetNameOverride = saved.override;
        streams::setFirstRetryDelay(1000ms);
    }

    pr::StartRequest request(pr::StartRequest::ReplicationType type) const {
        pr::StartRequest r;
        *r.mutable_endpoint_id() = endpoint;
        *r.mutable_source() = source->description();
        *r.mutable_destination() = destination->description();
        if (!destinationAddress.empty()) r.mutable_destination()->mutable_server()->set_address(destinationAddress);
        r.set_type(type);
        return r;
    }

    // Every job message of a Replicate call to the source agent; the call's status in `status`.
    // `each` sees every message as it comes.
    std::vector<proto::job::Job> replicate(StorageCombo& through, pr::StartRequest const& r, grpc::Status& status,
                                           std::function<void(proto::job::Job const&)> each = {}) {
        auto stub = pr::Replication::NewStub(through.channel());
        grpc::ClientContext context;
        context.set_deadline(std::chrono::system_clock::now() + 300s);
        auto reader = stub->Replicate(&context, r);
        std::vector<proto::job::Job> messages;
        proto::job::Job message;
        while (reader->Read(&message)) {
            if (each) each(message);
            messages.push_back(message);
        }
        status = reader->Finish();
        return messages;
    }
    // One full image of `size` bytes on the source, in one point.
    std::pair<UUID, std::string> sourcePoint(StorageCombo& a, std::int64_t size) {
        std::string data = content(size, 21);
        UUID const image = writeImage(a, endpoint, data, UUID::null);
        google::protobuf::Timestamp time;
        time.set_seconds(1770000000);
        auto made = a.CreateRecoveryPoint(endpoint, {image}, {{"machine_name", "host-a"}}, time, UUID::random());
        if (!made) throw made.error();
        pointId = UUID(made->id());
        return {image, std::move(data)};
    }
    static std::vector<proto::job::Job> finals(std::vector<proto::job::Job> const& messages) {
        std::vector<proto::job::Job> out;
        for (auto const& m : messages)
            if (m.state() == proto::job::Job::SUCCEEDED || m.state() == proto::job::Job::FAILED ||
                m.state() == proto::job::Job::CANCELED)
                out.push_back(m);
        return out;
    }

    TempDir dir;
    UUID const clientId = UUID::random();
    std::optional<Pki> pki;
    std::unique_ptr<AgentSite> source;
    std::unique_ptr<AgentSite> destination;
    UUID endpoint = UUID::random();
    UUID pointId;
    // Where A reaches B, when not at B's own port (a relay).
    std::string destinationAddress;
    struct {
        UUID serviceNodeId;
        bool secure;
        bool override;
    } saved;
};

struct PathCase {
    char const* name;
    TwoAgents::Ends ends;
};
void PrintTo(PathCase const& c, std::ostream* out) { *out << c.name; }

class MirrowdReplication : public TwoAgents, public ::testing::WithParamInterface<PathCase> {
protected:
    void SetUp() override {
        TwoAgents::SetUp();
        startAgents(GetParam().ends);
    }
};

// SYNC of one full and two incremental points from agent A to agent B, one row per pairing of
// the nodes' suites and compressions: B's points keep A's ids, creation times and attributes,
// every image reads back byte-identical, blocks travel encoded exactly when both nodes encode
// alike, the source's image key goes with an image exactly when both nodes seal with the same
// suite (a node of another suite refuses a key of another size), and no image key shows in
// either agent's log.
TEST_P(MirrowdReplication, SyncCopiesEveryPointByteIdentical) {
    auto const& ends = GetParam().ends;
    bool const sameSuite = ends.sourceSuite == ends.destinationSuite;
    bool const alike = sameSuite && ends.sourceCompression == ends.destinationCompression;
    bool const sourceKeyed = ends.sourceSuite == proto::storageencryption::AES_256_GCM_V1;
    auto a = source->combo();
    auto b = destination->combo();

    std::int64_t const size = 6 * kMiB + 1000;
    std::vector<std::string> contents;
    std::vector<UUID> images;
    std::vector<proto::repository::RecoveryPoint> points;
    std::string data = content(size, 11);
    std::vector<std::vector<std::pair<long, long>>> const changes{{}, {{4096, 4096 * 80}}, {{4 * kMiB, size}}};
    for (std::size_t i = 0; i < changes.size(); ++i) {
        for (auto const& [from, to] : changes[i]) {
            std::string const fresh = content(to - from, static_cast<std::uint32_t>(100 + i));
            data.replace(static_cast<std::size_t>(from), fresh.size(), fresh);
        }
        contents.push_back(data);
        images.push_back(writeImage(*a, endpoint, data, images.empty() ? UUID::null : images.back(), changes[i]));
        google::protobuf::Timestamp time;
        time.set_seconds(1770000000 + 3600 * static_cast<std::int64_t>(i));
        time.set_nanos(250000000);
        auto made = a->CreateRecoveryPoint(endpoint, {images.back()},
                                           {{"machine_name", "host-a"}, {"tag", "t" + std::to_string(i)}}, time,
                                           UUID::random());
        ASSERT_TRUE(made.has_value()) << made.error().what();
        points.push_back(*made);
    }

    grpc::Status status;
    auto const messages = replicate(*a, request(pr::StartRequest::SYNC), status);
    ASSERT_TRUE(status.ok()) << status.error_message() << "\n" << source->log();
    auto const ended = finals(messages);
    ASSERT_EQ(ended.size(), 3u) << source->log();
    for (std::size_t i = 0; i < ended.size(); ++i) {
        EXPECT_EQ(ended[i].state(), proto::job::Job::SUCCEEDED) << ended[i].DebugString();
        EXPECT_EQ(UUID(ended[i].replication().recovery_point_id()), UUID(points[i].id()));
    }

    auto copied = b->ListRecoveryPoints(endpoint, std::nullopt, RepositoryClient::PointListSort::CreateAscending);
    ASSERT_TRUE(copied.has_value()) << copied.error().what();
    ASSERT_EQ(copied->size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        auto const& p = (*copied)[i];
        EXPECT_EQ(UUID(p.id()), UUID(points[i].id())) << i;
        EXPECT_EQ(p.create_time().seconds(), points[i].create_time().seconds()) << i;
        EXPECT_EQ(p.create_time().nanos(), points[i].create_time().nanos()) << i;
        EXPECT_EQ(p.attributes().attributes().at("machine_name"), "host-a");
        EXPECT_EQ(p.attributes().attributes().at("tag"), "t" + std::to_string(i));
        ASSERT_EQ(p.images_size(), 1);
        EXPECT_EQ(UUID(p.images(0).id()), images[i]);
        EXPECT_TRUE(readBack(*b, images[i], size) == contents[i]) << "image " << i;
    }

    // The path each image took, as the source agent's job logged it.
    auto const logA = source->log();
    auto const logB = destination->log();
    std::size_t encoded = 0, decoded = 0;
    for (std::size_t at = logA.find("Reading image blocks"); at != std::string::npos;
         at = logA.find("Reading image blocks", at + 1)) {
        auto const line = logA.substr(at, logA.find('\n', at) - at);
        if (line.find("ENCODED") != std::string::npos) ++encoded;
        if (line.find("DECODED") != std::string::npos) ++decoded;
    }
    EXPECT_EQ(encoded, alike ? 3u : 0u) << logA;
    EXPECT_EQ(decoded, alike ? 0u : 3u) << logA;

    // The image keys went between the agents over mutual TLS and into no log line.
    for (auto const& image : images) {
        auto queried = a->QueryImage(image);
        ASSERT_TRUE(queried.has_value());
        std::string const key = queried->encoding().unwrapped_image_key();
        EXPECT_EQ(key.empty(), !sourceKeyed) << "a caller with a certificate gets the key of a sealing suite";
        auto there = b->QueryImage(image);
        ASSERT_TRUE(there.has_value());
        EXPECT_EQ(there->encoding().cipher(), ends.destinationSuite);
        // Over mutual TLS the destination image takes the source's key where it seals alike,
        // whichever the path.
        if (sourceKeyed && sameSuite) {
            EXPECT_TRUE(there->encoding().unwrapped_image_key() == key);
        } else if (!key.empty()) {
            EXPECT_FALSE(there->encoding().unwrapped_image_key() == key);
        }
        if (key.empty()) continue;
        for (auto const& form : {hex(key, false), hex(key, true), base64::encode(key), key}) {
            EXPECT_EQ(logA.find(form), std::string::npos);
            EXPECT_EQ(logB.find(form), std::string::npos);
        }
    }
}

namespace enc = proto::storageencryption;
namespace cmp = proto::storageencoding;
INSTANTIATE_TEST_SUITE_P(
    Pairings, MirrowdReplication,
    ::testing::Values(PathCase{"GcmLz4ToGcmLz4", {enc::AES_256_GCM_V1, cmp::COMPRESS_LZ4, enc::AES_256_GCM_V1, cmp::COMPRESS_LZ4}},
                      PathCase{"GcmLz4ToGcmZstd", {enc::AES_256_GCM_V1, cmp::COMPRESS_LZ4, enc::AES_256_GCM_V1, cmp::COMPRESS_ZSTD}},
                      PathCase{"GcmLz4ToXxHashLz4", {enc::AES_256_GCM_V1, cmp::COMPRESS_LZ4, enc::XX_HASH_V1, cmp::COMPRESS_LZ4}},
                      PathCase{"GcmLz4ToNullUncompressed", {enc::AES_256_GCM_V1, cmp::COMPRESS_LZ4, enc::NULL_CIPHER, cmp::COMPRESS_NONE}},
                      PathCase{"XxHashZstdToGcmLz4", {enc::XX_HASH_V1, cmp::COMPRESS_ZSTD, enc::AES_256_GCM_V1, cmp::COMPRESS_LZ4}}),
    [](auto const& info) { return std::string(info.param.name); });

// Checks a second run after a failed one: it resumes from the offset the destination holds,
// the source is read from there on, and the point reads back byte-identical.
void expectResumed(TwoAgents& t, std::vector<proto::job::Job> const& ended, UUID const& image,
                   std::string const& data, std::size_t readsBefore, std::string const& log) {
    ASSERT_EQ(ended.size(), 1u) << log;
    ASSERT_EQ(ended[0].state(), proto::job::Job::SUCCEEDED) << ended[0].DebugString();
    auto const resumed = diagnostic(ended[0], proto::errc::RESUMING_IMAGE_TRANSFER);
    ASSERT_TRUE(resumed.has_value()) << ended[0].DebugString() << log;
    std::int64_t const offset = std::stoll(resumed->details().at("offset"));
    EXPECT_GT(offset, 0);
    EXPECT_LT(offset, static_cast<std::int64_t>(data.size()));
    EXPECT_EQ(resumed->details().at("image_id"), to_string(image));
    auto const reads = readOffsets(log);
    ASSERT_EQ(reads.size(), readsBefore + 1) << log;
    EXPECT_EQ(reads.back(), offset) << "the source is read from the destination's offset on";
    (void)t;
}

class MirrowdResume : public TwoAgents {};

// The connection to the destination is cut mid-image by a relay that resets both sides, every
// time it is made, until the job gives up with the storage error; the next run resumes.
TEST_F(MirrowdResume, CutConnectionResumesWhereTheDestinationStands) {
    startAgents(proto::storageencoding::COMPRESS_LZ4, {{"NETWORK_RETRY_COUNT", "2"}});
    auto a = source->combo();
    auto b = destination->combo();
    std::int64_t const size = 160 * kMiB;
    auto const [image, data] = sourcePoint(*a, size);

    Relay relay(destination->port);
    destinationAddress = relay.address();
    // Once a quarter of the image has passed the connections break, and every later one breaks
    // before its handshake is through.
    std::atomic<bool> cut{false}, done{false};
    std::thread watcher([&] {
        while (!done && relay.bytes() < size / 4) std::this_thread::sleep_for(1ms);
        if (done) return;
        relay.cutAfter(100, 1000);
        relay.cutAll();
        cut = true;
    });
    grpc::Status status;
    auto ended = finals(replicate(*a, request(pr::StartRequest::LATEST), status));
    done = true;
    watcher.join();
    ASSERT_TRUE(cut) << "the copy was never seen under way";
    ASSERT_TRUE(status.ok()) << status.error_message();
    ASSERT_EQ(ended.size(), 1u) << source->log();
    EXPECT_EQ(ended[0].state(), proto::job::Job::FAILED) << ended[0].DebugString();
    EXPECT_TRUE(hasError(ended[0])) << ended[0].DebugString();
    EXPECT_GT(relay.cuts(), 0);
    auto listed = b->ListRecoveryPoints(endpoint, std::nullopt, RepositoryClient::PointListSort::CreateAscending);
    ASSERT_TRUE(listed.has_value());
    EXPECT_TRUE(listed->empty()) << "no point over an unfinished image";
    auto const readsBefore = readOffsets(source->log()).size();

    relay.clearCuts();
    ended = finals(replicate(*a, request(pr::StartRequest::LATEST), status));
    ASSERT_TRUE(status.ok()) << status.error_message();
    expectResumed(*this, ended, image, data, readsBefore, source->log());
    EXPECT_TRUE(readBack(*b, image, size) == data);
    listed = b->ListRecoveryPoints(endpoint, std::nullopt, RepositoryClient::PointListSort::CreateAscending);
    ASSERT_TRUE(listed.has_value());
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ(UUID((*listed)[0].id()), pointId);
}

// The destination agent is killed (SIGKILL) mid-image: the job fails with the storage error;
// once the agent is back, the next run copies the point, which reads back byte-identical. The
// repository does not keep an unfinished image across a restart of its agent: its start-up
// checks remove an image that no point and no child refers to (an unfinished image's key and
// size are saved only once it is finished, so what it stored could not be read anyway), and
// that run starts the image afresh rather than resuming it.
TEST_F(MirrowdResume, KilledDestinationCopiesAgainAfterRestart) {
    startAgents(proto::storageencoding::COMPRESS_LZ4, {{"NETWORK_RETRY_COUNT", "2"}});
    auto a = source->combo();
    std::int64_t const size = 160 * kMiB;
    auto const [image, data] = sourcePoint(*a, size);

    // A relay that only counts: the agent dies once a quarter of the image has gone to it.
    Relay relay(destination->port);
    destinationAddress = relay.address();
    std::atomic<bool> killed{false}, done{false};
    std::thread watcher([&] {
        while (!done && relay.bytes() < size / 4) std::this_thread::sleep_for(1ms);
        if (done) return;
        destination->process->signal(SIGKILL);
        killed = true;
    });
    grpc::Status status;
    auto ended = finals(replicate(*a, request(pr::StartRequest::LATEST), status));
    done = true;
    watcher.join();
    ASSERT_TRUE(status.ok()) << status.error_message();
    ASSERT_TRUE(killed) << "the copy was never seen under way";
    ASSERT_EQ(ended.size(), 1u) << source->log();
    EXPECT_EQ(ended[0].state(), proto::job::Job::FAILED) << ended[0].DebugString();
    EXPECT_TRUE(hasError(ended[0])) << ended[0].DebugString();
    destination->process->wait();
    auto const readsBefore = readOffsets(source->log()).size();

    destination->start();
    auto b = destination->combo();
    ended = finals(replicate(*a, request(pr::StartRequest::LATEST), status));
    ASSERT_TRUE(status.ok()) << status.error_message();
    ASSERT_EQ(ended.size(), 1u) << source->log();
    ASSERT_EQ(ended[0].state(), proto::job::Job::SUCCEEDED) << ended[0].DebugString();
    EXPECT_FALSE(diagnostic(ended[0], proto::errc::RESUMING_IMAGE_TRANSFER).has_value()) << ended[0].DebugString();
    bool removed = false;
    auto const logB = destination->log();
    for (auto at = logB.find("Inspected image is unreferenced"); at != std::string::npos && !removed;
         at = logB.find("Inspected image is unreferenced", at + 1))
        removed = logB.substr(at, logB.find('\n', at) - at).find(to_string(image)) != std::string::npos;
    EXPECT_TRUE(removed) << "the restarted agent's start-up checks removed the unfinished image\n" << logB;
    EXPECT_EQ(readOffsets(source->log()).size(), readsBefore + 1);
    EXPECT_EQ(readOffsets(source->log()).back(), 0);
    EXPECT_TRUE(readBack(*b, image, size) == data);
    auto listed = b->ListRecoveryPoints(endpoint, std::nullopt, RepositoryClient::PointListSort::CreateAscending);
    ASSERT_TRUE(listed.has_value());
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ(UUID((*listed)[0].id()), pointId);
}

// SIGTERM to the destination agent mid-image, started again as soon as it has stopped: its
// stop ends the write stream within seconds; the job's writer asks again once the agent serves,
// the image that the restart no longer holds unfinished is written again from what the
// destination holds, and the point is made. The job succeeds, the image reads back
// byte-identical, and the source's point is the destination's one point.
TEST_F(MirrowdResume, StoppedDestinationBackAtOnceTheJobGoesOn) {
    startAgents(proto::storageencoding::COMPRESS_LZ4);
    auto a = source->combo();
    std::int64_t const size = 160 * kMiB;
    auto const [image, data] = sourcePoint(*a, size);

    // Paced, so that the stop comes mid-image.
    Relay relay(destination->port);
    relay.throttleUpload(32 << 20);
    destinationAddress = relay.address();
    // The agent is started again from this thread: a child dies with the thread that forked it.
    std::atomic<bool> done{false};
    grpc::Status status;
    std::vector<proto::job::Job> ended;
    std::thread caller([&] {
        ended = finals(replicate(*a, request(pr::StartRequest::LATEST), status));
        done = true;
    });
    std::optional<std::chrono::steady_clock::duration> stopTook;
    int stopStatus = -2;
    auto const until = std::chrono::steady_clock::now() + 120s;
    while (!done && relay.bytes() < size / 8 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(1ms);
    if (!done && relay.bytes() >= size / 8) {
        auto const began = std::chrono::steady_clock::now();
        destination->process->signal(SIGTERM);
        stopStatus = destination->process->wait(std::chrono::seconds(90));
        stopTook = std::chrono::steady_clock::now() - began;
        destination->start();
    }
    caller.join();
    ASSERT_TRUE(stopTook) << "the copy was never seen under way";
    EXPECT_EQ(stopStatus, 0) << destination->log();
    // A few seconds, not the stop's deadline.
    EXPECT_LT(*stopTook, std::chrono::seconds(15));
    ASSERT_TRUE(status.ok()) << status.error_message();
    ASSERT_EQ(ended.size(), 1u) << source->log();
    ASSERT_EQ(ended[0].state(), proto::job::Job::SUCCEEDED) << ended[0].DebugString() << source->log();
    EXPECT_NE(source->log().find("Destination lost the image with its agent's restart; copying it again"),
              std::string::npos)
        << source->log();
    auto b = destination->combo();
    EXPECT_TRUE(readBack(*b, image, size) == data);
    auto listed = b->ListRecoveryPoints(endpoint, std::nullopt, RepositoryClient::PointListSort::CreateAscending);
    ASSERT_TRUE(listed.has_value());
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ(UUID((*listed)[0].id()), pointId);
}

// The destination agent stopped or killed at one step of a replication and started again at
// once, from this thread (a child dies with the thread that forked it).
struct RestartCase {
    char const* name;
    int images;
    std::int64_t imageSize;
    int signal;
    enum Step {
        // As it logs an image finished, its first since it started.
        ImageFinished,
        // About 60 ms into the second image's copy.
        SecondImage,
        // In the point step, by the agent's own test hook (__ZORV_TEST_POINT_KILL_AT).
        Point,
        // Before the replication starts; started again once the replication check has asked it
        // for its points.
        Start,
    } step;
    char const* killAt = nullptr;
    // Stopped this many times, each time at the step's next occurrence in the agent started
    // again.
    int stops = 1;
};
void PrintTo(RestartCase const& c, std::ostream* out) { *out << c.name; }

class MirrowdDestinationRestart : public TwoAgents, public ::testing::WithParamInterface<RestartCase> {};

// Whatever step the destination's agent went away in, the job asks again once it serves and
// ends SUCCEEDED, with the source's point as the destination's one point and every image
// byte-equal: before the start (the replication check's listing asked again once the agent
// serves, not after the cloud listing's half-minute delays), between images (the next image's
// Create met the agent away), mid-image (the unfinished image is written again), as images
// finish, again and again (an image the agent finished and kept is the job's, taken as
// transferred), and in the point step (the point asked for again by the job's id, its finished
// images kept across the crash).
TEST_P(MirrowdDestinationRestart, TheJobAsksAgainOnceTheAgentServes) {
    auto const& c = GetParam();
    MirrowdProcess::Env destinationEnv;
    if (c.killAt) destinationEnv["__ZORV_TEST_POINT_KILL_AT"] = c.killAt;
    startAgents(proto::storageencoding::COMPRESS_LZ4, {}, destinationEnv);
    auto a = source->combo();
    std::vector<std::string> contents;
    std::vector<UUID> images;
    for (int i = 0; i < c.images; ++i) {
        contents.push_back(content(c.imageSize, static_cast<std::uint32_t>(31 + i)));
        images.push_back(writeImage(*a, endpoint, contents.back(), UUID::null));
    }
    google::protobuf::Timestamp time;
    time.set_seconds(1770000000);
    auto made = a->CreateRecoveryPoint(endpoint, images, {{"machine_name", "host-a"}}, time, UUID::random());
    ASSERT_TRUE(made.has_value()) << made.error().what();
    pointId = UUID(made->id());

    std::vector<int> stopped;
    if (c.step == RestartCase::Start) {
        destination->process->signal(c.signal);
        stopped.push_back(destination->process->wait(std::chrono::seconds(90)));
    }
    std::atomic<bool> done{false};
    grpc::Status status;
    std::vector<proto::job::Job> ended;
    auto const began = std::chrono::steady_clock::now();
    std::thread caller([&] {
        ended = finals(replicate(*a, request(pr::StartRequest::LATEST), status));
        done = true;
    });
    // Until the agent's log holds the text, the job ended or time ran out.
    auto const logged = [&](AgentSite const& site, char const* text) {
        auto const until = std::chrono::steady_clock::now() + 240s;
        while (!done && site.log().find(text) == std::string::npos && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(10ms);
        return site.log().find(text) != std::string::npos;
    };
    std::string logBefore;
    int stops = 0;
    for (; stops < c.stops; ++stops) {
        bool const seen = [&] {
            switch (c.step) {
            case RestartCase::ImageFinished:
                return logged(*destination, "Image creation complete.");
            case RestartCase::SecondImage: {
                // The source's job logs each image's read as it begins.
                auto const until = std::chrono::steady_clock::now() + 240s;
                while (!done && readOffsets(source->log()).size() < 2 && std::chrono::steady_clock::now() < until)
                    std::this_thread::sleep_for(5ms);
                std::this_thread::sleep_for(60ms);
                return !done && readOffsets(source->log()).size() >= 2;
            }
            case RestartCase::Point: {
                // The hook ends the agent itself.
                auto const until = std::chrono::steady_clock::now() + 240s;
                while (!done && !destination->process->exited() && std::chrono::steady_clock::now() < until)
                    std::this_thread::sleep_for(5ms);
                return destination->process->exited();
            }
            case RestartCase::Start:
                // The check has met the agent away.
                if (!logged(*source, "Replication: Querying destination repository")) return false;
                std::this_thread::sleep_for(500ms);
                return !done;
            }
            return false;
        }();
        if (!seen) break;
        if (c.step == RestartCase::ImageFinished || c.step == RestartCase::SecondImage)
            destination->process->signal(c.signal);
        if (c.step != RestartCase::Start) stopped.push_back(destination->process->wait(std::chrono::seconds(90)));
        logBefore += destination->log();
        destination->extraEnv.erase("__ZORV_TEST_POINT_KILL_AT");
        destination->start();
    }
    caller.join();
    auto const took = std::chrono::steady_clock::now() - began;
    ASSERT_EQ(stops, c.stops) << "the destination was not stopped at its step\n"
                              << source->log() << logBefore << destination->log();
    for (int s : stopped) EXPECT_EQ(s, c.signal == SIGTERM ? 0 : 1000 + c.signal) << logBefore;
    ASSERT_TRUE(status.ok()) << status.error_message();
    ASSERT_EQ(ended.size(), 1u) << source->log();
    ASSERT_EQ(ended[0].state(), proto::job::Job::SUCCEEDED)
        << ended[0].DebugString() << source->log() << logBefore << destination->log();
    if (c.step == RestartCase::Start) {
        EXPECT_NE(source->log().find("Destination did not answer the listing; asking again once it serves"),
                  std::string::npos)
            << source->log();
        // The cloud listing's policy waits half a minute and more before its first retry.
        EXPECT_LT(took, 30s);
    }
    auto b = destination->combo();
    auto listed = b->ListRecoveryPoints(endpoint, std::nullopt, RepositoryClient::PointListSort::CreateAscending);
    ASSERT_TRUE(listed.has_value()) << listed.error().what();
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ(UUID((*listed)[0].id()), pointId);
    // A point holds its images as a set: in no particular order.
    std::set<UUID> named;
    for (auto const& image : (*listed)[0].images()) named.insert(UUID(image.id()));
    EXPECT_EQ(named, std::set<UUID>(images.begin(), images.end()));
    for (int i = 0; i < c.images; ++i)
        EXPECT_TRUE(readBack(*b, images[i], c.imageSize) == contents[i]) << "image " << i;
}

INSTANTIATE_TEST_SUITE_P(
    Steps, MirrowdDestinationRestart,
    ::testing::Values(
        RestartCase{"TermedAsTheFirstImageFinishes", 2, 128 * kMiB, SIGTERM, RestartCase::ImageFinished},
        RestartCase{"KilledIntoTheSecondImage", 2, 128 * kMiB, SIGKILL, RestartCase::SecondImage},
        RestartCase{"KilledAsThePointIsAskedFor", 1, 16 * kMiB, SIGKILL, RestartCase::Point, "create"},
        RestartCase{"KilledBeforeThePointIsSaved", 1, 16 * kMiB, SIGKILL, RestartCase::Point, "save"},
        RestartCase{"KilledInTheChainUpdate", 1, 16 * kMiB, SIGKILL, RestartCase::Point, "chain"},
        RestartCase{"KilledAsEachOfTwoImagesFinishes", 3, 32 * kMiB, SIGKILL, RestartCase::ImageFinished, nullptr, 2},
        RestartCase{"TermedAsEachOfTwoImagesFinishes", 3, 32 * kMiB, SIGTERM, RestartCase::ImageFinished, nullptr, 2},
        RestartCase{"AwayAsTheReplicationStarts", 1, 16 * kMiB, SIGTERM, RestartCase::Start}),
    [](auto const& info) { return std::string(info.param.name); });

// A destination killed as the first of two images finishes and kept down past the runner's two
// retries fails the job plainly, with no point. The same replication run again, its destination
// killed as that run's first image finishes and started again at once, succeeds: an image that
// the earlier run finished there is the job's (the same id and size, its point never made), and
// the point names both images, byte-equal.
TEST_F(MirrowdResume, AnImageFinishedByAFailedRunIsTakenByTheNext) {
    startAgents(proto::storageencoding::COMPRESS_LZ4, {{"NETWORK_RETRY_COUNT", "2"}});
    auto a = source->combo();
    std::int64_t const size = 32 * kMiB;
    std::vector<std::string> contents;
    std::vector<UUID> images;
    for (int i = 0; i < 2; ++i) {
        contents.push_back(content(size, static_cast<std::uint32_t>(51 + i)));
        images.push_back(writeImage(*a, endpoint, contents.back(), UUID::null));
    }
    google::protobuf::Timestamp time;
    time.set_seconds(1770000000);
    auto made = a->CreateRecoveryPoint(endpoint, images, {{"machine_name", "host-a"}}, time, UUID::random());
    ASSERT_TRUE(made.has_value()) << made.error().what();
    pointId = UUID(made->id());

    // One run; the destination killed as it logs an image finished, started again at once when
    // `again`, else once the run has ended.
    auto const run = [&](bool again) {
        std::atomic<bool> done{false};
        grpc::Status status;
        std::vector<proto::job::Job> ended;
        std::thread caller([&] {
            ended = finals(replicate(*a, request(pr::StartRequest::LATEST), status));
            done = true;
        });
        auto const until = std::chrono::steady_clock::now() + 240s;
        while (!done && destination->log().find("Image creation complete.") == std::string::npos &&
               std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(10ms);
        bool const seen = destination->log().find("Image creation complete.") != std::string::npos;
        int stopped = -2;
        if (seen) {
            destination->process->signal(SIGKILL);
            stopped = destination->process->wait(std::chrono::seconds(90));
            if (again) destination->start();
        }
        caller.join();
        if (seen && !again) destination->start();
        EXPECT_TRUE(seen) << "the destination never finished an image\n" << source->log() << destination->log();
        EXPECT_EQ(stopped, 1000 + SIGKILL);
        EXPECT_TRUE(status.ok()) << status.error_message();
        return ended;
    };

    auto const first = run(false);
    ASSERT_EQ(first.size(), 1u) << source->log();
    EXPECT_EQ(first[0].state(), proto::job::Job::FAILED) << first[0].DebugString();
    EXPECT_TRUE(hasError(first[0])) << first[0].DebugString();
    auto b = destination->combo();
    auto listed = b->ListRecoveryPoints(endpoint, std::nullopt, RepositoryClient::PointListSort::CreateAscending);
    ASSERT_TRUE(listed.has_value()) << listed.error().what();
    EXPECT_TRUE(listed->empty());

    auto const second = run(true);
    ASSERT_EQ(second.size(), 1u) << source->log();
    ASSERT_EQ(second[0].state(), proto::job::Job::SUCCEEDED) << second[0].DebugString() << source->log();
    b = destination->combo();
    listed = b->ListRecoveryPoints(endpoint, std::nullopt, RepositoryClient::PointListSort::CreateAscending);
    ASSERT_TRUE(listed.has_value()) << listed.error().what();
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ(UUID((*listed)[0].id()), pointId);
    std::set<UUID> named;
    for (auto const& image : (*listed)[0].images()) named.insert(UUID(image.id()));
    EXPECT_EQ(named, std::set<UUID>(images.begin(), images.end()));
    for (std::size_t i = 0; i < images.size(); ++i)
        EXPECT_TRUE(readBack(*b, images[i], size) == contents[i]) << "image " << i;
}

// Two runners of one replication: the same Replicate given to both agents at once, each run a
// point of its own. Both write the same destination image under one id and ask for the point by
// the source's id: whichever writer loses the image to the other waits it out and takes it as
// transferred, and whichever finds the point made names the same image. Both jobs end
// SUCCEEDED, with one point on the destination, byte-equal.
TEST_F(TwoAgents, TwoRunnersOfOneReplicationBothSucceedWithOnePoint) {
    startAgents(proto::storageencoding::COMPRESS_LZ4);
    auto a = source->combo();
    auto b = destination->combo();
    std::int64_t const size = 32 * kMiB;
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        endpoint = UUID::random();
        auto const [image, data] = sourcePoint(*a, size);
        auto const r = request(pr::StartRequest::LATEST);
        grpc::Status statusA, statusB;
        std::vector<proto::job::Job> endedA, endedB;
        std::thread viaB([&] { endedB = finals(replicate(*b, r, statusB)); });
        endedA = finals(replicate(*a, r, statusA));
        viaB.join();
        for (auto const* status : {&statusA, &statusB}) ASSERT_TRUE(status->ok()) << status->error_message();
        for (auto const* ended : {&endedA, &endedB}) {
            ASSERT_EQ(ended->size(), 1u) << source->log() << destination->log();
            EXPECT_EQ((*ended)[0].state(), proto::job::Job::SUCCEEDED)
                << (*ended)[0].DebugString() << source->log() << destination->log();
            EXPECT_EQ(UUID((*ended)[0].replication().recovery_point_id()), pointId);
        }
        auto listed = b->ListRecoveryPoints(endpoint, std::nullopt, RepositoryClient::PointListSort::CreateAscending);
        ASSERT_TRUE(listed.has_value()) << listed.error().what();
        ASSERT_EQ(listed->size(), 1u);
        EXPECT_EQ(UUID((*listed)[0].id()), pointId);
        ASSERT_EQ((*listed)[0].images_size(), 1);
        EXPECT_EQ(UUID((*listed)[0].images(0).id()), image);
        EXPECT_TRUE(readBack(*b, image, size) == data);
        if (HasFailure()) break;
    }
}

// A replication that runs several of the destination's grace periods (3 s here) past its first
// image's finish, over a relay that passes its bytes at 2 MiB/s, while other writers' images are
// made on the destination meanwhile (which sets its collection going): every Create of the run
// names the run as the images' writer, and the destination keeps the run's finished images for
// its point while the run writes on. The job succeeds, its point byte-equal.
TEST_F(TwoAgents, AJobLongerThanTheGracePeriodKeepsTheImagesItFinished) {
    startAgents(proto::storageencoding::COMPRESS_LZ4, {}, {{"STORAGE_OPTS", "kept_image_grace_seconds=3"}});
    auto a = source->combo();
    auto b = destination->combo();
    std::int64_t const size = 48 * kMiB;
    std::vector<std::string> contents;
    std::vector<UUID> images;
    for (std::uint32_t i = 0; i < 2; ++i) {
        contents.push_back(content(size, 61 + i));
        images.push_back(writeImage(*a, endpoint, contents.back(), UUID::null));
    }
    google::protobuf::Timestamp time;
    time.set_seconds(1770000000);
    auto made = a->CreateRecoveryPoint(endpoint, images, {{"machine_name", "host-a"}}, time, UUID::random());
    ASSERT_TRUE(made.has_value()) << made.error().what();
    pointId = UUID(made->id());

    Relay relay(destination->port);
    relay.throttleUpload(2 * kMiB);
    destinationAddress = relay.address();
    std::atomic<bool> done{false};
    std::thread others([&] {
        auto const began = std::chrono::steady_clock::now();
        UUID const elsewhere = UUID::random();
        for (int n = 0; !done; ++n) {
            auto const due = began + 10s + n * 5s;
            while (!done && std::chrono::steady_clock::now() < due) std::this_thread::sleep_for(20ms);
            if (done) break;
            (void)writeImage(*b, elsewhere, content(kMiB, static_cast<std::uint32_t>(300 + n)), UUID::null);
        }
    });
    grpc::Status status;
    auto ended = finals(replicate(*a, request(pr::StartRequest::LATEST), status));
    done = true;
    others.join();
    ASSERT_TRUE(status.ok()) << status.error_message();
    ASSERT_EQ(ended.size(), 1u) << source->log();
    ASSERT_EQ(ended[0].state(), proto::job::Job::SUCCEEDED) << ended[0].DebugString() << destination->log();
    auto listed = b->ListRecoveryPoints(endpoint, std::nullopt, RepositoryClient::PointListSort::CreateAscending);
    ASSERT_TRUE(listed.has_value()) << listed.error().what();
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ(UUID((*listed)[0].id()), pointId);
    for (std::size_t i = 0; i < images.size(); ++i)
        EXPECT_TRUE(readBack(*b, images[i], size) == contents[i]) << "image " << i;
}

// An image that stands on the destination under the source image's id, of the same size and
// volume, finished or unfinished (its first half written), is the job's only when its bytes are
// the source's (as another runner of the replication leaves it): then it is taken, or resumed,
// and the point reads back byte-equal. With other bytes the job refuses it naming the image and
// the first block that differs, makes no point, and the destination keeps the image as it was.
TEST_F(TwoAgents, AnImagePlantedUnderTheSourcesIdIsTakenOnlyWithTheSourcesBytes) {
    startAgents(proto::storageencoding::COMPRESS_LZ4);
    auto a = source->combo();
    auto b = destination->combo();
    std::int64_t const size = 16 * kMiB;
    struct Case {
        char const* what;
        bool finished;
        bool sourceBytes;
    };
    std::vector<Case> const cases{{"finished, other bytes", true, false},
                                  {"unfinished, other bytes", false, false},
                                  {"finished, the source's bytes", true, true},
                                  {"unfinished, the source's bytes", false, true}};
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        endpoint = UUID::random();
        auto const [image, data] = sourcePoint(*a, size);
        std::string const planted = c.sourceBytes ? data : content(size, 77);
        std::int64_t const written = c.finished ? size : size / 2;
        {
            proto::storage::CreateRequest create;
            *create.mutable_endpoint_id() = endpoint;
            *create.mutable_image_id() = image;
            create.set_size(size);
            create.set_block_size(4096);
            long resume = 0;
            auto started = b->StartImage(create, "host-a", resume, std::nullopt, std::nullopt, StorageComparison::None);
            ASSERT_TRUE(started.has_value()) << started.error().what();
            StreamWriter::BadBlocks none;
            for (std::int64_t at = 0; at < written; at += kMiB)
                started->first->Write(static_cast<long>(at), gsl::span<char const>(planted.data() + at, kMiB),
                                      StorageComparison::None, none);
            if (c.finished) {
                started->first->Finish();
            } else {
                started->first->flush();
                started->first->cancel();
            }
        }
        grpc::Status status;
        auto ended = finals(replicate(*a, request(pr::StartRequest::LATEST), status));
        ASSERT_TRUE(status.ok()) << status.error_message();
        ASSERT_EQ(ended.size(), 1u) << source->log();
        auto listed = b->ListRecoveryPoints(endpoint, std::nullopt, RepositoryClient::PointListSort::CreateAscending);
        ASSERT_TRUE(listed.has_value()) << listed.error().what();
        if (c.sourceBytes) {
            ASSERT_EQ(ended[0].state(), proto::job::Job::SUCCEEDED) << ended[0].DebugString();
            EXPECT_TRUE(diagnostic(ended[0], c.finished ? proto::errc::IMAGE_ALREADY_TRANSFERRED
                                                        : proto::errc::RESUMING_IMAGE_TRANSFER)
                            .has_value())
                << ended[0].DebugString();
            ASSERT_EQ(listed->size(), 1u);
            EXPECT_EQ(UUID((*listed)[0].id()), pointId);
            EXPECT_TRUE(readBack(*b, image, size) == data);
            continue;
        }
        EXPECT_EQ(ended[0].state(), proto::job::Job::FAILED) << ended[0].DebugString();
        auto const refused = diagnostic(ended[0], proto::errc::EXISTS);
        ASSERT_TRUE(refused.has_value()) << ended[0].DebugString();
        EXPECT_EQ(refused->details().at("image_id"), to_string(image));
        EXPECT_NE(refused->message().find(to_string(image)), std::string::npos) << refused->message();
        // content() begins every 64 KiB with the same 8 KiB of 'z': the first block that differs
        // is the third.
        EXPECT_EQ(refused->details().at("offset"), "8192");
        EXPECT_TRUE(listed->empty());
        auto held = b->QueryImage(image);
        ASSERT_TRUE(held.has_value()) << held.error().what();
        EXPECT_EQ(held->image().immutable(), c.finished);
        EXPECT_EQ(held->image().last_image_offset(), written);
        EXPECT_TRUE(readBack(*b, image, written) == planted.substr(0, static_cast<std::size_t>(written)));
    }
}

// SIGTERM to the agent that runs a streamed Replicate while the job's copy is under way (its
// destination connection keeps breaking, so the job is held in its retries): the shutdown
// cancels the job and waits for it before the server stops, the process ends with 0 (no crash
// on a call over the withdrawn in-process channel, which the job's source combination uses),
// and no point appears on the destination.
TEST_F(TwoAgents, StopDuringAStreamedReplicateCancelsTheJobFirst) {
    startAgents(proto::storageencoding::COMPRESS_ZSTD,
                {{"NETWORK_RETRY_COUNT", "50"}, {"__ZORV_TEST_SHUTDOWN_DEADLINE_MS", "20000"}});
    auto a = source->combo();
    auto b = destination->combo();
    std::int64_t const size = 64 * kMiB;
    (void)sourcePoint(*a, size);

    Relay relay(destination->port);
    destinationAddress = relay.address();
    std::atomic<bool> done{false};
    std::thread watcher([&] {
        while (!done && relay.bytes() < 4 * kMiB) std::this_thread::sleep_for(1ms);
        if (done) return;
        relay.cutAfter(100, 1000);
        relay.cutAll();
    });
    grpc::Status status;
    std::thread caller([&] { (void)replicate(*a, request(pr::StartRequest::LATEST), status); });
    bool const retrying = source->process->waitForLog("Connection lost, retrying.", 120s);
    done = true;
    watcher.join();
    ASSERT_TRUE(retrying) << source->log();

    source->process->signal(SIGTERM);
    EXPECT_EQ(source->process->wait(std::chrono::seconds(60)), 0) << source->log();
    caller.join();
    auto const log = source->log();
    auto const canceled = log.find("Job canceled.");
    auto const serverStop = log.find("Stopping gRPC server");
    ASSERT_NE(canceled, std::string::npos) << log;
    ASSERT_NE(serverStop, std::string::npos) << log;
    EXPECT_LT(canceled, serverStop) << "the job ended before the server stopped\n" << log;
    EXPECT_NE(log.find("Agent shutdown complete"), std::string::npos) << log;
    auto listed = b->ListRecoveryPoints(endpoint, std::nullopt, RepositoryClient::PointListSort::CreateAscending);
    ASSERT_TRUE(listed.has_value());
    EXPECT_TRUE(listed->empty());
}

}  // namespace
}  // namespace zorv::test
