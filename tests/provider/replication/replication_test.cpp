// Replication of recovery points between two storage sites over real repositories, each site's
// services on its own loopback server.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/config/channel.h"
#include "client/storage/blockwriter.h"
#include "client/storage/extentreader.h"
#include "client/storage/storageclient.h"
#include "client/storage/relay.h"
#include "common/freeport.h"
#include "common/logcapture.h"
#include "os/base64.h"
#include "os/log/log.h"
#include "provider/maintenance/consolidate.h"
#include "provider/jobs/job.h"
#include "provider/jobs/jobend.h"
#include "provider/replication/replication.h"
#include "provider/replication/replicationjob.h"
#include "provider/replication/replicationjobqueue.h"
#include "provider/replication/replicationsites.h"
#include "client/storage/combofixture.h"
#include "retention.grpc.pb.h"
#include "replication.grpc.pb.h"
#include "service/monitor.h"
#include "service/replication.h"
#include "storage/backend/writebehind.h"

using namespace zorv;
using namespace std::chrono_literals;
namespace pr = zorv::proto::replication;

namespace {

constexpr std::int64_t kMiB = 1 << 20;

bool hasDiagnostic(proto::job::Job const& job, proto::errc code) {
    for (auto const& d : job.diagnostics())
        if (d.code() == code) return true;
    return false;
}

proto::Error diagnostic(proto::job::Job const& job, proto::errc code) {
    for (auto const& d : job.diagnostics())
        if (d.code() == code) return d;
    return {};
}

// The copy phase of a replication job's message (empty when it has none).
proto::job::Phases::Copy copyPhase(proto::job::Job const& job) {
    for (auto const& phase : job.replication().phases())
        if (phase.has_copy()) return phase.copy();
    return {};
}

// Every job message a streamed run hands out, by job id in order of arrival.
struct Stream {
    std::mutex mutex;
    std::vector<proto::job::Job> messages;
    ReplicationProvider::Writer writer() {
        return [this](proto::job::Job const& m) {
            std::lock_guard lock(mutex);
            messages.push_back(m);
            return true;
        };
    }
    std::vector<proto::job::Job> finals() {
        std::lock_guard lock(mutex);
        std::vector<proto::job::Job> out;
        for (auto const& m : messages)
            if (m.state() == proto::job::Job::SUCCEEDED || m.state() == proto::job::Job::FAILED ||
                m.state() == proto::job::Job::CANCELED)
                out.push_back(m);
        return out;
    }
};

// A chain of one full and two incremental images of an endpoint, one point each.
struct Chain {
    std::vector<std::string> contents;
    std::vector<UUID> images;
    std::vector<proto::repository::RecoveryPoint> points;
};

class ReplicationTest : public test::ReplicationSites {
protected:
    // 3 MiB and 1000 bytes: the last block is partial.
    static constexpr std::int64_t kSize = 3 * kMiB + 1000;

    Chain makeChain(test::Site& site) {
        Chain chain;
        std::string data = test::testContent(kSize, 11);
        chain.contents.push_back(data);
        chain.images.push_back(site.writeImage(endpoint, data, UUID::null));
        chain.points.push_back(site.makePoint(endpoint, {chain.images.back()}, 1770000000));
        // Incrementals change a block-aligned range each, one of them the partial tail.
        std::vector<std::pair<long, long>> const changes[] = {{{4096, 4096 * 40}}, {{2 * kMiB, kSize}}};
        for (int i = 0; i < 2; ++i) {
            auto const& [from, to] = changes[i][0];
            std::string const fresh = test::testContent(to - from, 100 + i);
            data.replace(static_cast<std::size_t>(from), fresh.size(), fresh);
            chain.contents.push_back(data);
            chain.images.push_back(site.writeImage(endpoint, data, chain.images.back(), changes[i]));
            chain.points.push_back(site.makePoint(endpoint, {chain.images.back()}, 1770000000 + 3600 * (i + 1)));
        }
        return chain;
    }

    // Runs the request to its end; the final message of the one job it should make (an empty
    // message, with a failure, when it made another number).
    proto::job::Job runOnce(ReplicationProvider& provider, pr::StartRequest const& r) {
        Stream stream;
        EXPECT_TRUE(provider.run(r, stream.writer()).has_value());
        auto const finals = stream.finals();
        EXPECT_EQ(finals.size(), 1u);
        return finals.size() == 1 ? finals[0] : proto::job::Job();
    }

    // The job a started run made, once the source holds its read stream (empty after a minute
    // without).
    std::shared_ptr<Job> jobWhenSourceHolds(ReplicationProvider& provider) {
        std::shared_ptr<Job> job;
        for (int i = 0; i < 12000 && !(job && source->storage->holding); ++i) {
            auto jobs = provider.jobs();
            if (!jobs.empty()) job = jobs.front();
            std::this_thread::sleep_for(5ms);
        }
        return job && source->storage->holding ? job : nullptr;
    }

    void expectReplicated(Chain const& chain) {
        auto const copied = destination->points(endpoint);
        ASSERT_EQ(copied.size(), chain.points.size());
        for (std::size_t i = 0; i < copied.size(); ++i) {
            EXPECT_EQ(UUID(copied[i].id()), UUID(chain.points[i].id())) << i;
            EXPECT_EQ(copied[i].create_time().seconds(), chain.points[i].create_time().seconds()) << i;
            EXPECT_EQ(copied[i].attributes().attributes().at("machine_name"), "host-a");
            EXPECT_EQ(copied[i].attributes().attributes().at("tag"), "t");
            ASSERT_EQ(copied[i].images_size(), 1);
            EXPECT_EQ(UUID(copied[i].images(0).id()), chain.images[i]);
            EXPECT_TRUE(destination->readBack(chain.images[i], kSize) == chain.contents[i]) << "image " << i;
            EXPECT_TRUE(source->readBack(chain.images[i], kSize) == chain.contents[i]) << "source " << i;
        }
    }
};

struct PathCase {
    char const* name;
    proto::storageencoding::Compression destinationCompression;
    char const* mode;
};

class ReplicationPathTest : public ReplicationTest, public ::testing::WithParamInterface<PathCase> {};

} // namespace

// SYNC of one full and two incremental points over plain channels: the destination gets the
// source's ids, times and attributes, every image reads back byte-identical, the incrementals
// send only their data above the common parent, and the image keys stay at the source, so that
// blocks travel decoded even when both nodes encode alike.
TEST_P(ReplicationPathTest, SyncCopiesEveryPointByteIdentical) {
    test::StorageNodeOptions destinationOptions;
    destinationOptions.compression = GetParam().destinationCompression;
    makeSites({}, destinationOptions);
    auto const chain = makeChain(*source);

    test::LogLines logs;
    ReplicationProvider provider;
    Stream stream;
    auto ran = provider.run(request(pr::StartRequest::SYNC), stream.writer());
    ASSERT_TRUE(ran.has_value()) << ran.error().what();
    auto const finals = stream.finals();
    ASSERT_EQ(finals.size(), 3u);
    for (std::size_t i = 0; i < finals.size(); ++i) {
        EXPECT_EQ(finals[i].state(), proto::job::Job::SUCCEEDED) << finals[i].DebugString();
        EXPECT_EQ(UUID(finals[i].replication().recovery_point_id()), UUID(chain.points[i].id()));
        EXPECT_TRUE(hasDiagnostic(finals[i], proto::errc::REPLICATION_PATH));
    }
    expectReplicated(chain);

    // The full image went whole; each incremental only above its parent (the common parent).
    auto const reads = source->storage->blocks();
    ASSERT_EQ(reads.size(), 3u);
    for (auto const& read : reads) {
        EXPECT_EQ(read.offset(), 0);
        // Raised to whole blocks.
        EXPECT_EQ(read.length(), (kSize + 4095) / 4096 * 4096);
        EXPECT_EQ(read.flags() == proto::storage::ReadBlocksRequest::ENCODED ? "ENCODED" : "DECODED",
                  std::string(GetParam().mode));
    }
    EXPECT_EQ(reads[0].stop_generation(), 0);
    EXPECT_GT(reads[1].stop_generation(), 0);
    EXPECT_GT(reads[2].stop_generation(), reads[1].stop_generation());
    for (std::size_t i = 1; i < finals.size(); ++i) {
        std::int64_t total = -1;
        for (auto const& phase : finals[i].replication().phases())
            if (phase.has_copy()) total = phase.copy().total_bytes();
        EXPECT_GT(total, 0);
        EXPECT_LT(total, kSize / 2) << "an incremental sends only its changes";
    }

    // Neither site's channel is mutual TLS: the source's keys never left it. Its Query keeps
    // them back, no image was created with one, and no block travelled encoded.
    EXPECT_EQ(destination->storage->createCount(), 3);
    EXPECT_EQ(destination->storage->createWithKeyCount(), 0);
    for (auto const& image : chain.images) {
        auto queried = source->combo()->QueryImage(image);
        ASSERT_TRUE(queried.has_value());
        EXPECT_TRUE(queried->encoding().unwrapped_image_key().empty());
        EXPECT_FALSE(queried->encoding().wrapped_image_key().empty());
        auto backend = source->provider->backendByImage(source->node, image);
        ASSERT_TRUE(backend.has_value());
        auto opened = (*backend)->image(image);
        ASSERT_TRUE(opened.has_value());
        auto const& own = (*opened)->info().imageKey.key;
        std::string const key(own.begin(), own.end());
        ASSERT_FALSE(key.empty());
        std::string hex, upper;
        for (unsigned char c : key) {
            static char const* digits = "0123456789abcdef";
            static char const* DIGITS = "0123456789ABCDEF";
            hex += digits[c >> 4];
            hex += digits[c & 15];
            upper += DIGITS[c >> 4];
            upper += DIGITS[c & 15];
        }
        auto const text = logs.text();
        EXPECT_EQ(text.find(hex), std::string::npos);
        EXPECT_EQ(text.find(upper), std::string::npos);
        EXPECT_EQ(text.find(base64::encode(key)), std::string::npos);
        EXPECT_EQ(text.find(key), std::string::npos);
    }
    EXPECT_TRUE(logs.has("Replication completed"));

    // A second SYNC finds every point there: no job.
    Stream again;
    ASSERT_TRUE(provider.run(request(pr::StartRequest::SYNC), again.writer()).has_value());
    EXPECT_TRUE(again.messages.empty());
    // The source points are unlocked after the jobs.
    for (auto const& p : chain.points) {
        auto q = source->combo()->QueryRecoveryPoint(UUID(p.id()));
        ASSERT_TRUE(q.has_value());
        EXPECT_EQ(q->locks_size(), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Paths, ReplicationPathTest,
                         ::testing::Values(PathCase{"SameSuite", proto::storageencoding::COMPRESS_LZ4, "DECODED"},
                                           PathCase{"OtherCompression", proto::storageencoding::COMPRESS_ZSTD,
                                                    "DECODED"}),
                         [](auto const& info) { return std::string(info.param.name); });

// Each run of a replication names itself on every Create it sends to the destination, by one
// writer id of its own (the destination keeps the run's finished images for its point while the
// run works): a run that failed mid-image and the run that resumes it are two writers. The
// resumed image's part below its offset is the source's, so the run takes it.
TEST_F(ReplicationTest, EachRunNamesOneWriterOnEveryCreate) {
    makeSites({}, {});
    std::vector<std::string> contents;
    std::vector<UUID> images;
    for (std::uint32_t i = 0; i < 2; ++i) {
        contents.push_back(test::testContent(8 * kMiB, 40 + i));
        images.push_back(source->writeImage(endpoint, contents.back(), UUID::null));
    }
    auto const point = source->makePoint(endpoint, images, 1770000000);

    ReplicationProvider provider;
    source->storage->cutAfter = 6 * kMiB;
    auto last = runOnce(provider, request(pr::StartRequest::LATEST));
    ASSERT_EQ(last.state(), proto::job::Job::FAILED) << last.DebugString();
    auto const first = destination->storage->writers();
    last = runOnce(provider, request(pr::StartRequest::LATEST));
    ASSERT_EQ(last.state(), proto::job::Job::SUCCEEDED) << last.DebugString();
    EXPECT_TRUE(hasDiagnostic(last, proto::errc::RESUMING_IMAGE_TRANSFER)) << last.DebugString();
    auto all = destination->storage->writers();
    std::vector<UUID> const second(all.begin() + static_cast<std::ptrdiff_t>(first.size()), all.end());

    ASSERT_FALSE(first.empty());
    ASSERT_GE(second.size(), 2u) << "the resumed image and the other one";
    for (auto const* run : {&first, &second}) {
        EXPECT_NE(run->front(), UUID::null);
        for (auto const& writer : *run) EXPECT_EQ(writer, run->front());
    }
    EXPECT_NE(first.front(), second.front());
    for (std::size_t i = 0; i < images.size(); ++i)
        EXPECT_TRUE(destination->readBack(images[i], 8 * kMiB) == contents[i]) << "image " << i;
    ASSERT_EQ(destination->points(endpoint).size(), 1u);
    EXPECT_EQ(UUID(destination->points(endpoint)[0].id()), UUID(point.id()));
}

// A source read cut mid-image fails the job with the storage error and leaves the destination
// image unfinished; the next run resumes it from the offset the destination holds, reading the
// source only from there, and the point reads back byte-identical.
TEST_F(ReplicationTest, ResumesAnImageCutMidCopy) {
    makeSites({}, {});
    std::string const data = test::testContent(24 * kMiB, 5);
    auto const [image, point] = sourcePoint(data);

    ReplicationProvider provider;
    source->storage->cutAfter = 12 * kMiB;
    auto last = runOnce(provider, request(pr::StartRequest::LATEST));
    EXPECT_EQ(last.state(), proto::job::Job::FAILED);
    EXPECT_TRUE(hasDiagnostic(last, proto::errc::DATA_CORRUPTION)) << last.DebugString();
    EXPECT_TRUE(destination->points(endpoint).empty());
    auto const q = source->combo()->QueryRecoveryPoint(UUID(point.id()));
    ASSERT_TRUE(q.has_value());
    EXPECT_EQ(q->locks_size(), 0) << "the failed job unlocked the source point";

    last = runOnce(provider, request(pr::StartRequest::LATEST));
    ASSERT_EQ(last.state(), proto::job::Job::SUCCEEDED) << last.DebugString();
    auto const resumed = diagnostic(last, proto::errc::RESUMING_IMAGE_TRANSFER);
    ASSERT_EQ(resumed.code(), proto::errc::RESUMING_IMAGE_TRANSFER);
    std::int64_t const offset = std::stoll(resumed.details().at("offset"));
    EXPECT_GT(offset, 0);
    EXPECT_LE(offset, 12 * kMiB);
    EXPECT_EQ(resumed.details().at("image_id"), to_string(image));
    EXPECT_NE(resumed.details().at("percent").find('.'), std::string::npos);

    auto const reads = source->storage->blocks();
    ASSERT_EQ(reads.size(), 2u);
    EXPECT_EQ(reads[1].offset(), offset);
    EXPECT_EQ(reads[1].length(), 24 * kMiB - offset);

    auto const copied = destination->points(endpoint);
    ASSERT_EQ(copied.size(), 1u);
    EXPECT_EQ(UUID(copied[0].id()), UUID(point.id()));
    EXPECT_TRUE(destination->readBack(image, 24 * kMiB) == data);
}

// The connection to the destination breaks mid-image, and every later one too, until the job
// fails; the next run resumes where the destination stands. Over both runs the source serves
// the image's data once, and beyond it no more than one writer window: what was in flight to
// the destination, or taken by it and not yet stored, when the connection broke.
TEST_F(ReplicationTest, ResumedCopyServesTheImageOncePlusOneWindow) {
    // The destination's stores of one image in flight at once, a part of its window: 1 MiB here.
    std::int64_t const uploads = kMiB;
    StartupConfig::instance()->storageOpts = "storage_timeout_ms=20000;max_image_upload_bytes=" + std::to_string(uploads);
    makeSites({}, {});
    std::int64_t const size = 48 * kMiB;
    std::string const data = test::testContent(size, 8);
    auto const [image, point] = sourcePoint(data);
    source->served.reset();

    test::Relay relay(destination->port);
    auto r = request(pr::StartRequest::LATEST);
    r.mutable_destination()->mutable_server()->set_address(relay.address());
    std::atomic<bool> cut{false}, done{false};
    std::thread watcher([&] {
        while (!done && relay.bytes() < size / 2) std::this_thread::sleep_for(1ms);
        if (done) return;
        relay.cutAfter(100, 1000);
        relay.cutAll();
        cut = true;
    });
    ReplicationProvider provider;
    auto last = runOnce(provider, r);
    done = true;
    watcher.join();
    ASSERT_TRUE(cut) << "the copy was never seen under way";
    EXPECT_EQ(last.state(), proto::job::Job::FAILED) << last.DebugString();
    // The source's read stream may send on until it sees its caller gone: counted once it ended.
    auto readsEnded = [] {
        auto& document = MonitorService::data();
        std::lock_guard lock(document.mutex);
        auto const service = document.json.find("storage_service");
        if (service == document.json.end()) return true;
        auto const reads = service->find("read_streams");
        return reads == service->end() || reads->empty();
    };
    for (int i = 0; i < 6000 && !readsEnded(); ++i) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(readsEnded());
    std::int64_t const firstRun = source->served.total();
    EXPECT_GE(firstRun, size / 2 - 4 * kMiB) << "the first run got under way";
    // What the job handed to the destination's writer before the connection broke.
    std::int64_t const handed = copyPhase(last).bytes_processed();

    relay.clearCuts();
    last = runOnce(provider, r);
    ASSERT_EQ(last.state(), proto::job::Job::SUCCEEDED) << last.DebugString();
    auto const resumed = diagnostic(last, proto::errc::RESUMING_IMAGE_TRANSFER);
    ASSERT_EQ(resumed.code(), proto::errc::RESUMING_IMAGE_TRANSFER) << last.DebugString();
    std::int64_t const offset = std::stoll(resumed.details().at("offset"));
    EXPECT_GT(offset, 0);
    auto const reads = source->storage->blocks();
    ASSERT_EQ(reads.size(), 2u);
    EXPECT_EQ(reads[1].offset(), offset);

    // One writer window, with 4 KiB blocks and objects of 64 blocks: the blocks the writer may
    // hold unacknowledged or encoding; those the node took and has not stored yet (the object
    // it fills, a batch of 16 blocks being handed on and one being stored, the 64 blocks its
    // stores keep waiting, and the stores in flight, up to their bound and one object more).
    std::int64_t const B = 4096;
    std::int64_t const object = 64 * B;
    std::int64_t const window =
        static_cast<std::int64_t>(BlockWriter::kMaxInflightBlocks + BlockWriter::kEncodeAhead) * B + object +
        2 * 16 * B + static_cast<std::int64_t>(storage::WriteBehind::kBlocksAhead) * B + uploads + object;
    // The copy's block reads, and the Read that compares what the destination holds below its
    // offset with the source before anything more is sent.
    std::int64_t const served = source->served.blocks();
    EXPECT_EQ(served - firstRun, size - offset) << "the second run copies from the destination's offset on";
    EXPECT_EQ(source->served.extents(), offset) << "what stands below the offset is compared once";
    // Of what the writer took, the destination lost at most one window.
    EXPECT_LE(offset, handed);
    EXPECT_LE(handed - offset, window) << "handed " << handed << ", resumed at " << offset;
    // Beyond that the source served only what its read stream had in flight towards the job
    // when the job failed: the stream's flow-control windows (gRPC lets the HTTP/2 window grow
    // to a few MiB; the loopback sockets buffer theirs), never the rest of the image.
    EXPECT_LE(served, size + window + 16 * kMiB) << "first run " << firstRun << ", handed " << handed;

    EXPECT_TRUE(destination->readBack(image, size) == data);
    ASSERT_EQ(destination->points(endpoint).size(), 1u);
    EXPECT_EQ(UUID(destination->points(endpoint)[0].id()), UUID(point.id()));
    provider.shutdown(std::chrono::system_clock::now() + 60s);
}

// An image the destination holds whole but unfinished (every byte written, never closed) is
// finished by the copy without data, and the point is made over a finished image.
TEST_F(ReplicationTest, FinishesAnImageHeldWholeButUnfinished) {
    makeSites({}, {});
    std::string const data = test::testContent(2 * kMiB, 9);
    auto const [image, point] = sourcePoint(data);

    // The destination image: created under the same id, all bytes written, no Finish.
    {
        auto c = destination->combo();
        proto::storage::CreateRequest create;
        *create.mutable_endpoint_id() = endpoint;
        *create.mutable_image_id() = image;
        create.set_size(static_cast<std::int64_t>(data.size()));
        create.set_block_size(4096);
        long resume = 0;
        auto started = c->StartImage(create, "host-a", resume, std::nullopt, std::nullopt, StorageComparison::None);
        ASSERT_TRUE(started.has_value());
        StreamWriter::BadBlocks none;
        started->first->Write(0, gsl::span<char const>(data.data(), data.size()), StorageComparison::None, none);
        started->first->flush();
        started->first->cancel();
    }

    ReplicationProvider provider;
    auto const last = runOnce(provider, request(pr::StartRequest::LATEST));
    ASSERT_EQ(last.state(), proto::job::Job::SUCCEEDED) << last.DebugString();
    EXPECT_TRUE(hasDiagnostic(last, proto::errc::IMAGE_ALREADY_TRANSFERRED));
    auto queried = destination->combo()->QueryImage(image);
    ASSERT_TRUE(queried.has_value());
    EXPECT_TRUE(queried->image().immutable());
    EXPECT_TRUE(destination->readBack(image, static_cast<std::int64_t>(data.size())) == data);
    EXPECT_EQ(UUID(destination->points(endpoint).at(0).id()), UUID(point.id()));
}

// The Replication service on loopback: Start answers with no jobs; Replicate streams the jobs
// of three points one after the other, oldest first, each ending SUCCEEDED; an unspecified type
// ends the call with BAD_PARAMETER and no message.
TEST_F(ReplicationTest, ReplicateStreamsEachJobInTurn) {
    makeSites({}, {});
    auto const chain = makeChain(*source);
    ReplicationService service;
    test::LoopbackServer server(&service);
    auto stub = pr::Replication::NewStub(server.channel());

    {
        grpc::ClientContext context;
        auto bad = request(pr::StartRequest::TYPE_UNSPECIFIED);
        auto reader = stub->Replicate(&context, bad);
        proto::job::Job message;
        EXPECT_FALSE(reader->Read(&message));
        auto const status = reader->Finish();
        ASSERT_FALSE(status.ok());
        EXPECT_EQ(Error(status).code(), proto::make_error_code(proto::errc::BAD_PARAMETER));
    }

    grpc::ClientContext context;
    auto reader = stub->Replicate(&context, request(pr::StartRequest::SYNC));
    std::vector<std::string> order;
    std::vector<proto::job::Job> finals;
    proto::job::Job message;
    while (reader->Read(&message)) {
        auto const id = to_string(UUID(message.id()));
        if (order.empty() || order.back() != id) order.push_back(id);
        if (message.state() == proto::job::Job::SUCCEEDED || message.state() == proto::job::Job::FAILED)
            finals.push_back(message);
    }
    ASSERT_TRUE(reader->Finish().ok());
    ASSERT_EQ(order.size(), 3u) << "the messages of one job all come before the next's";
    ASSERT_EQ(finals.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(finals[i].state(), proto::job::Job::SUCCEEDED);
        EXPECT_EQ(UUID(finals[i].replication().recovery_point_id()), UUID(chain.points[i].id()));
    }
    expectReplicated(chain);

    // Nothing left to copy; Start answers at once with an empty job list.
    grpc::ClientContext startContext;
    pr::StartResponse started;
    ASSERT_TRUE(stub->Start(&startContext, request(pr::StartRequest::SYNC), &started).ok());
    EXPECT_EQ(started.jobs_size(), 0);
    // Its check ends with the endpoint leaving the destination's set.
    auto const key = to_string(destination->node);
    bool left = false;
    for (int i = 0; i < 6000 && !left; ++i) {
        {
            auto& document = MonitorService::data();
            std::lock_guard lock(document.mutex);
            auto const& entry = document.json["replication_provider"][key];
            left = entry.contains("start_count") && entry["active_endpoints"].empty();
        }
        if (!left) std::this_thread::sleep_for(5ms);
    }
    EXPECT_TRUE(left);
    service.provider().shutdown(std::chrono::system_clock::now() + 60s);
    EXPECT_TRUE(service.provider().wait(std::chrono::system_clock::now() + 1s));
}

// A cancel while the source stream waits for data cuts the stream at once: the job ends
// CANCELED, the source point is unlocked, and the destination holds no point.
TEST_F(ReplicationTest, CancelDuringAReadStopsTheStream) {
    makeSites({}, {});
    std::string const data = test::testContent(8 * kMiB, 3);
    auto const [image, point] = sourcePoint(data);

    ReplicationProvider provider;
    source->storage->holdAfter = 1 * kMiB;
    ASSERT_TRUE(provider.start(request(pr::StartRequest::LATEST)).has_value());
    auto const job = jobWhenSourceHolds(provider);
    ASSERT_TRUE(job) << "the job reads and the source holds the stream";
    auto const cancelled = std::chrono::steady_clock::now();
    ASSERT_TRUE(provider.cancel(job->id()).has_value());
    test::waitEnded(*job);
    EXPECT_EQ(job->state(), Job::CANCELED) << job->toMessage().DebugString();
    EXPECT_LT(std::chrono::steady_clock::now() - cancelled, 20s);
    for (int i = 0; i < 2000 && source->storage->holding; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_FALSE(source->storage->holding) << "the source stream ended";
    auto const q = source->combo()->QueryRecoveryPoint(UUID(point.id()));
    ASSERT_TRUE(q.has_value());
    EXPECT_EQ(q->locks_size(), 0);
    EXPECT_TRUE(destination->points(endpoint).empty());
    provider.shutdown(std::chrono::system_clock::now() + 60s);
}

// A cancel while the destination takes nothing more (the writer waits for an answer or for room
// in its window, with blocks in flight) ends the job at once rather than at the writer's storage
// timeout; the destination holds no point, and the next run copies the image whole.
TEST_F(ReplicationTest, CancelWhileTheDestinationStallsEndsTheJob) {
    makeSites({}, {});
    StartupConfig::instance()->storageOpts = "storage_timeout_ms=120000";
    std::string const data = test::testContent(8 * kMiB, 6);
    auto const [image, point] = sourcePoint(data);

    ReplicationProvider provider;
    auto& served = destination->served;
    served.stallWrites = true;
    struct Release {
        test::ServedBytes& served;
        ~Release() { served.stallWrites = false; }
    } release{served};
    ASSERT_TRUE(provider.start(request(pr::StartRequest::LATEST)).has_value());
    std::shared_ptr<Job> job;
    for (int i = 0; i < 12000 && !(job && served.stalled > 0); ++i) {
        auto jobs = provider.jobs();
        if (!jobs.empty()) job = jobs.front();
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(job && served.stalled > 0) << "the job writes and the destination holds the stream";
    auto const cancelled = std::chrono::steady_clock::now();
    ASSERT_TRUE(provider.cancel(job->id()).has_value());
    test::waitEnded(*job);
    EXPECT_EQ(job->state(), Job::CANCELED) << job->toMessage().DebugString();
    EXPECT_LT(std::chrono::steady_clock::now() - cancelled, 30s);
    served.stallWrites = false;
    EXPECT_TRUE(destination->points(endpoint).empty());

    auto const last = runOnce(provider, request(pr::StartRequest::LATEST));
    ASSERT_EQ(last.state(), proto::job::Job::SUCCEEDED) << last.DebugString();
    EXPECT_TRUE(destination->readBack(image, 8 * kMiB) == data);
    provider.shutdown(std::chrono::system_clock::now() + 60s);
}

// A destination whose agent does not serve (every connection refused): the job asks again
// within its retries, and a cancel during a retry's wait ends it at once, CANCELED, with no
// point.
TEST_F(ReplicationTest, CancelWhileTheDestinationIsAwayEndsTheJob) {
    makeSites({}, {});
    auto* config = StartupConfig::instance();
    // Retries enough for an hour: only the cancel ends the job.
    config->networkRetryCount = 50;
    streams::setFirstRetryDelay(1000ms);
    test::LogCapture log;
    auto const [image, point] = sourcePoint(test::testContent(64 * 1024, 8));
    (void)image;
    auto r = request(pr::StartRequest::LATEST);
    r.mutable_destination()->mutable_server()->set_address("127.0.0.1:" + std::to_string(test::freePort()));
    // The job itself: the replication check would not queue one for a destination it cannot list.
    auto job = std::make_shared<ReplicationJob>(r, point, proto::job::UpdateConfig());
    std::thread runner([&] { job->executeInCurrentThread(); });
    for (int i = 0; i < 12000 && log.count("Destination did not answer; asking again once it serves") == 0; ++i)
        std::this_thread::sleep_for(5ms);
    bool const asking = log.count("Destination did not answer; asking again once it serves") > 0;
    auto const cancelled = std::chrono::steady_clock::now();
    job->cancel();
    runner.join();
    ASSERT_TRUE(asking) << log.text();
    EXPECT_EQ(job->state(), Job::CANCELED) << job->toMessage().DebugString();
    EXPECT_LT(std::chrono::steady_clock::now() - cancelled, 30s);
    EXPECT_TRUE(destination->points(endpoint).empty());
}

// A point whose images the destination holds complete: nothing is copied (a Copy total of 0,
// IMAGE_ALREADY_TRANSFERRED for the image), and the point is still created there.
TEST_F(ReplicationTest, PointOfImagesAlreadyThereIsCreatedWithoutCopying) {
    makeSites({}, {});
    std::string const data = test::testContent(1 * kMiB, 4);
    UUID const image = sourcePoint(data).image;
    ReplicationProvider provider;
    auto const first = runOnce(provider, request(pr::StartRequest::LATEST));
    ASSERT_EQ(first.state(), proto::job::Job::SUCCEEDED) << first.DebugString();

    auto const second = source->makePoint(endpoint, {image}, 1770003600);
    auto const readsBefore = source->storage->blocks().size();
    auto const last = runOnce(provider, request(pr::StartRequest::LATEST));
    ASSERT_EQ(last.state(), proto::job::Job::SUCCEEDED) << last.DebugString();
    EXPECT_TRUE(hasDiagnostic(last, proto::errc::IMAGE_ALREADY_TRANSFERRED));
    EXPECT_FALSE(hasDiagnostic(last, proto::errc::RESUMING_IMAGE_TRANSFER));
    for (auto const& phase : last.replication().phases()) {
        if (phase.has_copy()) {
            EXPECT_EQ(phase.copy().total_bytes(), 0);
        }
    }
    EXPECT_EQ(source->storage->blocks().size(), readsBefore) << "no data read";
    auto const copied = destination->points(endpoint);
    ASSERT_EQ(copied.size(), 2u);
    EXPECT_EQ(UUID(copied[1].id()), UUID(second.id()));
    EXPECT_EQ(UUID(copied[1].images(0).id()), image);
}

// The destination makes the point and its answer is lost (the relay passes nothing more of the
// destination's once the point's request went through, and cuts the connection a second later):
// the job asks again by its own id, finds the point it made, and succeeds with that one point.
TEST_F(ReplicationTest, APointWhoseAnswerIsLostIsTheJobsSuccess) {
    makeSites({}, {});
    std::string const data = test::testContent(2 * kMiB + 1000, 6);
    auto const [image, point] = sourcePoint(data);
    test::Relay relay(destination->port);
    // The point's attributes travel in its request alone.
    relay.loseAnswerTo("host-a");
    auto r = request(pr::StartRequest::LATEST);
    r.mutable_destination()->mutable_server()->set_address(relay.address());
    ReplicationProvider provider;
    auto const last = runOnce(provider, r);
    EXPECT_EQ(relay.answersLost(), 1);
    ASSERT_EQ(last.state(), proto::job::Job::SUCCEEDED) << last.DebugString();
    auto const copied = destination->points(endpoint);
    ASSERT_EQ(copied.size(), 1u);
    EXPECT_EQ(UUID(copied[0].id()), UUID(point.id()));
    ASSERT_EQ(copied[0].images_size(), 1);
    EXPECT_EQ(UUID(copied[0].images(0).id()), image);
    EXPECT_TRUE(destination->readBack(image, static_cast<std::int64_t>(data.size())) == data);
    provider.shutdown(std::chrono::system_clock::now() + 60s);
}

// A finished image under the job's image id on the destination (an earlier run's, or another
// runner's, whose point is not made yet) is the job's when it is the same image: nothing is
// copied and the point names it. One of another size is another image: the job fails with
// EXISTS naming both sizes, and the destination keeps that image as it was, in no point.
TEST_F(ReplicationTest, AFinishedImageOfTheJobsIdIsTheJobsOnlyWhenItIsTheSameImage) {
    makeSites({}, {});
    std::int64_t const size = 256 * 1024;
    struct Case {
        char const* what;
        std::int64_t heldSize;
    };
    std::vector<Case> const cases{{"the same image", size}, {"an image of another size", size / 2}};
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        bool const same = c.heldSize == size;
        endpoint = UUID::random();
        std::string const data = test::testContent(size, 9);
        auto const [image, point] = sourcePoint(data);
        std::string const held = same ? data : test::testContent(c.heldSize, 10);
        destination->writeImage(endpoint, held, UUID::null, {}, 4096, image);
        auto const readsBefore = source->storage->blocks().size();
        auto job = std::make_shared<ReplicationJob>(request(pr::StartRequest::LATEST), point, proto::job::UpdateConfig());
        job->executeInCurrentThread();
        auto const message = job->toMessage();
        EXPECT_EQ(job->state(), same ? Job::SUCCEEDED : Job::FAILED) << message.DebugString();
        EXPECT_EQ(source->storage->blocks().size(), readsBefore) << "nothing copied";
        EXPECT_TRUE(destination->readBack(image, c.heldSize) == held);
        auto const points = destination->points(endpoint);
        if (same) {
            EXPECT_TRUE(hasDiagnostic(message, proto::errc::IMAGE_ALREADY_TRANSFERRED)) << message.DebugString();
            ASSERT_EQ(points.size(), 1u);
            EXPECT_EQ(UUID(points[0].id()), UUID(point.id()));
            ASSERT_EQ(points[0].images_size(), 1);
            EXPECT_EQ(UUID(points[0].images(0).id()), image);
            continue;
        }
        EXPECT_TRUE(points.empty());
        std::optional<proto::Error> refused;
        for (auto const& d : message.diagnostics())
            if (d.code() == proto::errc::EXISTS) refused = d;
        ASSERT_TRUE(refused.has_value()) << message.DebugString();
        EXPECT_EQ(refused->details().at("image_id"), to_string(image));
        EXPECT_EQ(refused->details().at("size"), std::to_string(c.heldSize));
        EXPECT_EQ(refused->details().at("expected_size"), std::to_string(size));
    }
}

// Another writer takes the destination image over mid-copy (its Create resumes the image, and
// the job's stream is refused at its next message): the job waits it out. When that writer
// finishes the image, the job takes it as transferred; when it goes away and leaves the image
// standing still, the job writes the rest itself. Either way the job succeeds with its one
// point, byte-equal.
TEST_F(ReplicationTest, AnImageAnotherWriterTakesOverIsWaitedFor) {
    makeSites({}, {});
    struct Case {
        char const* what;
        bool finishes;
    };
    std::vector<Case> const cases{{"the other writer finishes the image", true}, {"the other writer goes away", false}};
    // One capture for the whole test: the sites' threads log on while it is swapped.
    test::LogCapture log;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        endpoint = UUID::random();
        std::int64_t const size = 4 * kMiB;
        std::string const data = test::testContent(size, 12);
        auto const [image, point] = sourcePoint(data);
        int const waitsBefore = log.count("Another writer holds the destination image; waiting for it");
        int const goneBefore = log.count("The other writer of the destination image is gone; copying it again");
        destination->served.writeMessages = 0;
        source->storage->holdAfter = 1 * kMiB;
        auto job = std::make_shared<ReplicationJob>(request(pr::StartRequest::LATEST), point, proto::job::UpdateConfig());
        std::thread runner([&] { job->executeInCurrentThread(); });
        for (int i = 0; i < 12000 && !(source->storage->holding && destination->served.writeMessages > 1); ++i)
            std::this_thread::sleep_for(5ms);
        bool const underWay = source->storage->holding && destination->served.writeMessages > 1;
        if (underWay) {
            proto::storage::CreateRequest create;
            *create.mutable_endpoint_id() = endpoint;
            *create.mutable_image_id() = image;
            create.set_size(size);
            create.set_block_size(4096);
            long resume = 0;
            auto other = destination->combo()->StartImage(create, "host-a", resume, std::nullopt, std::nullopt,
                                                          StorageComparison::None);
            EXPECT_TRUE(other) << other.error();
            if (other && c.finishes) {
                StreamWriter::BadBlocks none;
                for (long offset = resume; offset < size; offset += 1 << 20) {
                    long const n = std::min<long>(1 << 20, size - offset);
                    other->first->Write(offset, gsl::span<char const>(data.data() + offset, static_cast<std::size_t>(n)),
                                        StorageComparison::None, none);
                }
                other->first->Finish();
            }
        }
        source->storage->release = true;
        runner.join();
        ASSERT_TRUE(underWay) << "the job's copy was never seen under way";
        auto const message = job->toMessage();
        ASSERT_EQ(job->state(), Job::SUCCEEDED) << message.DebugString() << log.text();
        EXPECT_EQ(log.count("Another writer holds the destination image; waiting for it") - waitsBefore, 1)
            << log.text();
        EXPECT_EQ(hasDiagnostic(message, proto::errc::IMAGE_ALREADY_TRANSFERRED), c.finishes) << message.DebugString();
        EXPECT_EQ(log.count("The other writer of the destination image is gone; copying it again") - goneBefore,
                  c.finishes ? 0 : 1)
            << log.text();
        EXPECT_TRUE(destination->readBack(image, size) == data);
        auto const points = destination->points(endpoint);
        ASSERT_EQ(points.size(), 1u);
        EXPECT_EQ(UUID(points[0].id()), UUID(point.id()));
        ASSERT_EQ(points[0].images_size(), 1);
        EXPECT_EQ(UUID(points[0].images(0).id()), image);
    }
}

// A point asked for again by its id is the earlier try's only when it names the same images of
// the same endpoint: anything else is still refused, and the point stays as it was. A job's
// first try is one such: a point of the job's id that stands already (another runner of the
// same replication made it) is the job's success when it names the job's images, and the
// job's failure with EXISTS when it names others.
TEST_F(ReplicationTest, APointAskedForAgainIsTheEarlierOneOnlyWhenItNamesTheSameImages) {
    makeSites({}, {});
    UUID const a = destination->writeImage(endpoint, test::testContent(64 * 1024, 1), UUID::null);
    UUID const b = destination->writeImage(endpoint, test::testContent(64 * 1024, 2), UUID::null);
    UUID const other = UUID::random();
    UUID const elsewhere = destination->writeImage(other, test::testContent(64 * 1024, 3), UUID::null);
    UUID const id = UUID::random();
    google::protobuf::Timestamp time;
    time.set_seconds(1770000000);
    auto combo = destination->combo();
    auto made = combo->CreateRecoveryPoint(endpoint, {a}, {{"machine_name", "host-a"}}, time, id);
    ASSERT_TRUE(made) << made.error();
    struct Case {
        char const* what;
        UUID endpoint;
        std::vector<UUID> images;
        bool earlier;
    };
    std::vector<Case> const cases{
        {"the same image", endpoint, {a}, true},
        {"another image", endpoint, {b}, false},
        {"one image more", endpoint, {a, b}, false},
        {"another endpoint's image", other, {elsewhere}, false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        auto again = combo->CreateRecoveryPointAgain(c.endpoint, c.images, {{"machine_name", "host-a"}}, time, id);
        if (c.earlier) {
            ASSERT_TRUE(again) << again.error();
            EXPECT_EQ(UUID(again->id()), id);
        } else {
            ASSERT_FALSE(again);
            EXPECT_EQ(again.error().code(), proto::make_error_code(proto::errc::EXISTS)) << again.error();
        }
    }
    auto const points = destination->points(endpoint);
    ASSERT_EQ(points.size(), 1u);
    EXPECT_EQ(UUID(points[0].id()), id);
    ASSERT_EQ(points[0].images_size(), 1);
    EXPECT_EQ(UUID(points[0].images(0).id()), a);
    EXPECT_TRUE(destination->points(other).empty());

    struct JobCase {
        char const* what;
        bool theJobsImages;
        Job::State state;
    };
    std::vector<JobCase> const jobCases{
        {"a job whose point stands with its images", true, Job::SUCCEEDED},
        {"a job whose point's id stands with another image", false, Job::FAILED},
    };
    for (auto const& c : jobCases) {
        SCOPED_TRACE(c.what);
        std::string const data = test::testContent(64 * 1024, 7);
        auto const [image, point] = sourcePoint(data);
        // What the other runner left: the job's image under its own id, or another one, in a
        // point of the job's id.
        UUID const held = c.theJobsImages ? destination->writeImage(endpoint, data, UUID::null, {}, 4096, image) : b;
        auto stands = combo->CreateRecoveryPoint(endpoint, {held}, {{"machine_name", "host-a"}}, point.create_time(),
                                                 UUID(point.id()));
        ASSERT_TRUE(stands) << stands.error();
        auto job = std::make_shared<ReplicationJob>(request(pr::StartRequest::LATEST), point, proto::job::UpdateConfig());
        job->executeInCurrentThread();
        auto const message = job->toMessage();
        EXPECT_EQ(job->state(), c.state) << message.DebugString();
        EXPECT_EQ(hasDiagnostic(message, proto::errc::EXISTS), !c.theJobsImages) << message.DebugString();
        auto const after = combo->QueryRecoveryPoint(UUID(point.id()));
        ASSERT_TRUE(after) << after.error();
        ASSERT_EQ(after->point().images_size(), 1);
        EXPECT_EQ(UUID(after->point().images(0).id()), held);
        EXPECT_TRUE(destination->readBack(held, c.theJobsImages ? static_cast<std::int64_t>(data.size()) : 64 * 1024) ==
                    (c.theJobsImages ? data : test::testContent(64 * 1024, 2)));
    }
}

namespace {

// The Replication service, keeping the context of its streaming call.
class WatchedReplicationService : public ReplicationService {
public:
    grpc::Status Replicate(grpc::ServerContext* context, pr::StartRequest const* request,
                           grpc::ServerWriter<proto::job::Job>* writer) override {
        call = context;
        auto status = ReplicationService::Replicate(context, request, writer);
        call = nullptr;
        return status;
    }
    std::atomic<grpc::ServerContext*> call{nullptr};
};

} // namespace

// A Replicate caller that goes away during the first job's copy: the copy's next progress
// publication fails and cancels that job, whose point is never made; the next job's first
// message fails and cancels it too.
TEST_F(ReplicationTest, GoneReplicateCallerCancelsItsJobs) {
    makeSites({}, {});
    UUID const first = source->writeImage(endpoint, test::testContent(16 * kMiB, 1), UUID::null);
    source->makePoint(endpoint, {first}, 1770000000);
    UUID const second = source->writeImage(endpoint, test::testContent(1 * kMiB, 2), UUID::null);
    source->makePoint(endpoint, {second}, 1770003600);

    WatchedReplicationService service;
    {
        // Progress goes out after every millisecond of copying.
        std::lock_guard lock(service.provider().mutex);
        auto* update = service.provider().config.mutable_update_config();
        update->set_time(1);
        update->set_min_time(1);
    }
    test::LoopbackServer server(&service);
    auto stub = pr::Replication::NewStub(server.channel());
    source->storage->holdAfter = 1 * kMiB;
    grpc::ClientContext context;
    auto reader = stub->Replicate(&context, request(pr::StartRequest::SYNC));
    proto::job::Job message;
    ASSERT_TRUE(reader->Read(&message));
    for (int i = 0; i < 12000 && !source->storage->holding; ++i) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(source->storage->holding);
    context.TryCancel();
    for (int i = 0; i < 12000 && !(service.call.load() && service.call.load()->IsCancelled()); ++i)
        std::this_thread::sleep_for(5ms);
    source->storage->release = true;
    while (reader->Read(&message)) {
    }
    (void)reader->Finish();
    for (int i = 0; i < 12000 && service.call.load(); ++i) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(service.call.load(), nullptr) << "the call ended";
    EXPECT_TRUE(destination->points(endpoint).empty()) << "no job of the gone caller made its point";
}

// The provider's shutdown while a streamed Replicate copies: the run's job is cancelled and the
// shutdown returns only once the run has ended (its job, and the job's lock on the source
// point, gone), so that the agent's server and channels can stop after it; a Replicate that
// comes later is refused.
TEST_F(ReplicationTest, ShutdownCancelsAndWaitsForAStreamedRun) {
    makeSites({}, {});
    UUID const image = source->writeImage(endpoint, test::testContent(4 * kMiB, 1), UUID::null);
    source->makePoint(endpoint, {image}, 1770000000);

    WatchedReplicationService service;
    test::LoopbackServer server(&service);
    auto stub = pr::Replication::NewStub(server.channel());
    source->storage->holdAfter = 1 * kMiB;
    std::vector<proto::job::Job> messages;
    std::thread caller([&] {
        grpc::ClientContext context;
        context.set_deadline(std::chrono::system_clock::now() + 120s);
        auto reader = stub->Replicate(&context, request(pr::StartRequest::LATEST));
        proto::job::Job message;
        while (reader->Read(&message)) messages.push_back(message);
        (void)reader->Finish();
    });
    for (int i = 0; i < 12000 && !source->storage->holding; ++i) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(source->storage->holding);
    EXPECT_EQ(service.provider().streamedRunCount(), 1u);

    service.provider().shutdown(std::chrono::system_clock::now() + 60s);
    EXPECT_EQ(service.provider().streamedRunCount(), 0u) << "the shutdown waited for the run";
    caller.join();
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.back().state(), proto::job::Job::CANCELED) << messages.back().DebugString();
    EXPECT_TRUE(destination->points(endpoint).empty());

    Stream stream;
    auto refused = service.provider().run(request(pr::StartRequest::LATEST), stream.writer());
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code(), proto::make_error_code(proto::errc::SERVICE_SHUTTING_DOWN));
}

// The consolidation provider's shutdown while a streamed Consolidate runs on its caller's
// thread: the job is cancelled and the shutdown returns only after the run has ended; a
// Consolidate that comes later is refused.
TEST_F(ReplicationTest, ConsolidationShutdownCancelsAndWaitsForAStreamedRun) {
    makeSites({}, {});
    UUID const image = source->writeImage(endpoint, test::testContent(64 * 1024, 1), UUID::null);
    source->makePoint(endpoint, {image}, 1770000000);
    ConsolidateProvider provider(*source->provider, 1);
    proto::consolidate::StartRequest request;
    *request.mutable_node_id() = source->node;
    *request.mutable_endpoint_id() = endpoint;

    // The stream's first write waits for the test: the run is then surely under way.
    std::mutex mutex;
    std::condition_variable changed;
    bool entered = false, release = false;
    std::vector<proto::job::Job> messages;
    std::optional<ex::expected<Job::State>> result;
    std::thread caller([&] {
        result = provider.run(request, [&](proto::job::Job& message) {
            std::unique_lock lock(mutex);
            messages.push_back(message);
            entered = true;
            changed.notify_all();
            changed.wait_for(lock, 30s, [&] { return release; });
            return true;
        });
    });
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, 30s, [&] { return entered; }));
    }
    EXPECT_EQ(provider.streamedCount(), 1u);
    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
        provider.shutdown(std::chrono::system_clock::now() + 60s);
        stopped = true;
    });
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(stopped.load()) << "the shutdown waits for the streamed run";
    {
        std::lock_guard lock(mutex);
        release = true;
    }
    changed.notify_all();
    stopper.join();
    caller.join();
    EXPECT_EQ(provider.streamedCount(), 0u);
    ASSERT_TRUE(result.has_value() && result->has_value());
    EXPECT_EQ(**result, Job::CANCELED);
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.back().state(), proto::job::Job::CANCELED) << messages.back().DebugString();

    auto refused = provider.run(request, [](proto::job::Job&) { return true; });
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code(), proto::make_error_code(proto::errc::SERVICE_SHUTTING_DOWN));
}

// The agent's in-process channel once withdrawn: a combination's client that still holds it
// gets its calls refused with SERVICE_SHUTTING_DOWN instead of creating them, also once the
// server has stopped (creating a call there would crash in gRPC's in-process transport).
TEST_F(ReplicationTest, WithdrawnInProcessChannelRefusesItsCalls) {
    makeSites({}, {});
    UUID const image = source->writeImage(endpoint, test::testContent(64 * 1024, 1), UUID::null);
    UUID const point = UUID(source->makePoint(endpoint, {image}, 1770000000).id());

    grpc::ServerBuilder builder;
    builder.RegisterService(source->storage.get());
    builder.RegisterService(source->repository.get());
    auto server = builder.BuildAndStart();
    ASSERT_TRUE(server);
    std::shared_ptr<grpc::ChannelInterface> const inProcess = server->InProcessChannel(grpc::ChannelArguments());
    proto::setInProcessChannel(inProcess);
    StorageClient storage(inProcess);
    auto const there = storage.Query(image, source->node);
    ASSERT_TRUE(there.has_value()) << there.error().what();

    ASSERT_TRUE(proto::withdrawInProcessChannel(std::chrono::system_clock::now() + 10s));
    EXPECT_EQ(proto::inProcessChannel(), nullptr);
    auto const expectRefused = [&](auto const& result, char const* what) {
        ASSERT_FALSE(result.has_value()) << what;
        EXPECT_EQ(result.error().code(), proto::make_error_code(proto::errc::SERVICE_SHUTTING_DOWN)) << what;
    };
    expectRefused(storage.Query(image, source->node), "query");
    server->Shutdown(std::chrono::system_clock::now() + 5s);
    server->Wait();
    server.reset();
    expectRefused(storage.Query(image, source->node), "query after the server stopped");
    auto repository = storage.repositoryClient();
    expectRefused(repository->Unlock(point, UUID::random(), source->node), "point unlock");
    expectRefused(repository->List(source->node, endpoint), "point listing");
    // A stream on it fails as cleanly, with a zorv::Error thrown.
    EXPECT_THROW(
        {
            ExtentReader reader(inProcess, image, 0, 4096, source->node, 0);
            (void)reader.readAll([](proto::storage::ExtentData const&) -> ex::expected<void> { return {}; });
        },
        Error);
}

// The length asked from the source is raised to whole blocks of the image's block size, and the
// image reads back byte-identical.
TEST_F(ReplicationTest, BlockReadsAreRaisedToWholeBlocks) {
    for (std::int32_t const block : {4096, 8192, 65536}) {
        SCOPED_TRACE(block);
        endpoint = UUID::random();
        makeSites({}, {});
        // 10 bytes past the last whole block.
        std::string const data = test::testContent(2 * kMiB + 10, 23);
        UUID const image = source->writeImage(endpoint, data, UUID::null, {}, block);
        source->makePoint(endpoint, {image}, 1770000000);
        ReplicationProvider provider;
        auto const last = runOnce(provider, request(pr::StartRequest::LATEST));
        ASSERT_EQ(last.state(), proto::job::Job::SUCCEEDED) << last.DebugString();
        auto const blocks = source->storage->blocks();
        ASSERT_EQ(blocks.size(), 1u);
        EXPECT_TRUE(source->storage->extents().empty());
        EXPECT_EQ(blocks[0].length(), 2 * kMiB + block);
        EXPECT_TRUE(destination->readBack(image, static_cast<std::int64_t>(data.size())) == data);
        provider.shutdown(std::chrono::system_clock::now() + 60s);
        destination.reset();
        source.reset();
    }
}

namespace {

// An image started on `site` under `image` (a fresh id when nil) whose blocks `write` puts
// through the block writer; finished unless `finish` is false (then left unfinished there).
UUID writeThroughBlocks(test::Site& site, UUID const& endpoint, UUID const& image, std::int64_t size,
                        UUID const& parent, std::function<void(BlockWriter&)> const& write, bool finish = true) {
    auto c = site.combo();
    proto::storage::CreateRequest create;
    *create.mutable_endpoint_id() = endpoint;
    if (image != UUID::null) *create.mutable_image_id() = image;
    if (parent != UUID::null) *create.mutable_parent_id() = parent;
    create.set_size(size);
    create.set_block_size(4096);
    long resume = 0;
    auto started = c->StartImage(create, "host-a", resume, std::nullopt, std::nullopt, StorageComparison::None);
    if (!started) throw started.error();
    auto* blocks = dynamic_cast<BlockWriter*>(started->first.get());
    if (!blocks) throw std::runtime_error("the site did not hand out a block writer");
    write(*blocks);
    if (finish) {
        blocks->Finish();
    } else {
        blocks->flush();
        blocks->cancel();
    }
    return UUID(started->first->imageId());
}

} // namespace

// The destination resumes an image it started over a parent of its own that the source never
// held: the copy follows that parent, finds the base along the destination's chain (the source's
// full image both hold), sends only the data above it, and the image reads back byte-identical.
TEST_F(ReplicationTest, FollowsAParentTheDestinationChose) {
    makeSites({}, {});
    constexpr std::int64_t kImage = 2 * kMiB;
    std::string const base = test::testContent(kImage, 31);
    UUID const full = source->writeImage(endpoint, base, UUID::null);
    source->makePoint(endpoint, {full}, 1770000000);
    ReplicationProvider provider;
    {
        auto const first = runOnce(provider, request(pr::StartRequest::LATEST));
        ASSERT_EQ(first.state(), proto::job::Job::SUCCEEDED) << first.DebugString();
    }

    // The source's incremental changes [64 KiB, 320 KiB).
    std::string changed = base;
    std::string const fresh = test::testContent(256 * 1024, 32);
    changed.replace(64 * 1024, fresh.size(), fresh);
    UUID const incremental = source->writeImage(endpoint, changed, full, {{64 * 1024, 320 * 1024}});
    auto const point = source->makePoint(endpoint, {incremental}, 1770003600);

    // The destination's own image over the full one, with other bytes inside that range, and
    // the incremental started there over it, its first 64 KiB (unchanged data) written.
    std::string other = base;
    std::string const stray = test::testContent(64 * 1024, 33);
    other.replace(128 * 1024, stray.size(), stray);
    UUID const own = destination->writeImage(endpoint, other, full, {{128 * 1024, 192 * 1024}});
    writeThroughBlocks(
        *destination, endpoint, incremental, kImage, own,
        [&](BlockWriter& w) {
            StreamWriter::BadBlocks none;
            w.Write(0, gsl::span<char const>(changed.data(), 64 * 1024), StorageComparison::None, none);
        },
        false);

    test::LogLines logs;
    auto const last = runOnce(provider, request(pr::StartRequest::LATEST));
    ASSERT_EQ(last.state(), proto::job::Job::SUCCEEDED) << last.DebugString();
    EXPECT_TRUE(logs.has("Storage requested different parent"));

    auto const queried = destination->combo()->QueryImage(incremental);
    ASSERT_TRUE(queried.has_value());
    EXPECT_TRUE(queried->image().immutable());
    EXPECT_EQ(UUID(queried->image().parent_id()), own) << "the destination keeps the parent it chose";
    EXPECT_TRUE(destination->readBack(incremental, kImage) == changed);
    EXPECT_EQ(UUID(destination->points(endpoint).back().id()), UUID(point.id()));

    // Only the data above the full image left the source.
    auto const fullGeneration = source->combo()->QueryImage(full);
    ASSERT_TRUE(fullGeneration.has_value());
    auto const reads = source->storage->blocks();
    ASSERT_FALSE(reads.empty());
    EXPECT_EQ(UUID(reads.back().image_id()), incremental);
    EXPECT_EQ(reads.back().stop_generation(), fullGeneration->image().generation() + 1);
    auto const above = source->combo()->GetImageSize(incremental, fullGeneration->image().generation() + 1, 0, kImage);
    ASSERT_TRUE(above.has_value());
    auto const copy = copyPhase(last);
    EXPECT_EQ(copy.total_bytes(), *above);
    EXPECT_LT(copy.total_bytes(), kImage / 2);
}

// The destination chooses a parent the source never held, with blocks of another size than the
// source's image: the copy goes as plain extents, compared with that parent (comparison mode
// 1), so that blocks equal to the parent's are not stored again; the image reads back
// byte-identical, above the base both hold only the changed data leaving the source.
TEST_F(ReplicationTest, ExtentsComparedWithAParentTheDestinationChose) {
    makeSites({}, {});
    constexpr std::int64_t kImage = 2 * kMiB;
    constexpr std::int64_t kK = 1024;
    std::string const base = test::testContent(kImage, 51);
    UUID const full = source->writeImage(endpoint, base, UUID::null);
    source->makePoint(endpoint, {full}, 1770000000);
    // The destination holds the full image under its id with 8 KiB blocks, and an image of its
    // own over it whose [136 KiB, 200 KiB) holds other bytes.
    destination->writeImage(endpoint, base, UUID::null, {}, 8192, full);
    std::string other = base;
    std::string const stray = test::testContent(64 * kK, 52);
    other.replace(136 * kK, stray.size(), stray);
    UUID const own = destination->writeImage(endpoint, other, full, {{128 * kK, 208 * kK}}, 8192);

    // The source's incremental changes [68 KiB, 324 KiB) (not on 8 KiB bounds), and inside it
    // takes the bytes the destination's own image holds at [136 KiB, 200 KiB).
    std::string changed = base;
    std::string const fresh = test::testContent(256 * kK, 53);
    changed.replace(68 * kK, fresh.size(), fresh);
    changed.replace(136 * kK, stray.size(), stray);
    UUID const incremental = source->writeImage(endpoint, changed, full, {{68 * kK, 324 * kK}});
    auto const point = source->makePoint(endpoint, {incremental}, 1770003600);

    test::LogLines logs;
    ReplicationProvider provider;
    auto const last = runOnce(provider, request(pr::StartRequest::LATEST));
    ASSERT_EQ(last.state(), proto::job::Job::SUCCEEDED) << last.DebugString();
    EXPECT_TRUE(logs.has("Storage requested different parent"));
    EXPECT_TRUE(logs.has("Using ExtentWriter"));

    auto const queried = destination->combo()->QueryImage(incremental);
    ASSERT_TRUE(queried.has_value());
    EXPECT_TRUE(queried->image().immutable());
    EXPECT_EQ(UUID(queried->image().parent_id()), own);
    EXPECT_EQ(queried->image().block_size(), 8192);
    EXPECT_TRUE(destination->readBack(incremental, kImage) == changed);
    EXPECT_EQ(UUID(destination->points(endpoint).back().id()), UUID(point.id()));

    // The image went as extents, from above the full image only: its changed bytes.
    auto const fullGeneration = source->combo()->QueryImage(full);
    ASSERT_TRUE(fullGeneration.has_value());
    for (auto const& read : source->storage->blocks()) EXPECT_NE(UUID(read.image_id()), incremental);
    {
        auto const text = logs.text();
        auto const at = text.find("Reading image data");
        ASSERT_NE(at, std::string::npos);
        auto const line = text.substr(at, text.find('\n', at) - at);
        EXPECT_NE(line.find("generation:" + std::to_string(fullGeneration->image().generation() + 1)),
                  std::string::npos)
            << line;
    }
    EXPECT_EQ(source->served.extents(), 256 * kK);
    auto const above = source->combo()->GetImageSize(incremental, fullGeneration->image().generation() + 1, 0, kImage);
    ASSERT_TRUE(above.has_value());
    EXPECT_EQ(copyPhase(last).total_bytes(), *above);

    // Compared with the parent: the blocks equal to its own were not stored again. The image
    // holds its changed 8 KiB blocks, [64 KiB, 136 KiB) and [200 KiB, 328 KiB), and none of
    // the 64 KiB the parent holds alike.
    auto const ownImage = destination->combo()->QueryImage(own);
    ASSERT_TRUE(ownImage.has_value());
    auto const stored =
        destination->combo()->GetImageSize(incremental, ownImage->image().generation() + 1, 0, kImage);
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(*stored, (136 - 64 + 328 - 200) * kK);
}

// Blocks the source holds as damaged come with a DATA_CORRUPTION warning each (their image, job,
// offset and block length); they and the rest of the image are still copied and the job
// succeeds.
TEST_F(ReplicationTest, DamagedBlocksWarnAndTheImageStillCopies) {
    makeSites({}, {});
    constexpr std::int64_t kImage = 2 * kMiB;
    std::string const data = test::testContent(kImage, 41);
    StreamWriter::BadBlocks bad;
    auto* one = bad.Add();
    one->set_offset(8192);
    one->set_length(4096);
    auto* two = bad.Add();
    two->set_offset(kMiB);
    two->set_length(8192);
    UUID const image = writeThroughBlocks(*source, endpoint, UUID::null, kImage, UUID::null, [&](BlockWriter& w) {
        w.Write(0, gsl::span<char const>(data.data(), data.size()), StorageComparison::None, bad);
    });
    source->makePoint(endpoint, {image}, 1770000000);

    ReplicationProvider provider;
    auto const last = runOnce(provider, request(pr::StartRequest::LATEST));
    ASSERT_EQ(last.state(), proto::job::Job::SUCCEEDED) << last.DebugString();
    std::vector<std::int64_t> offsets;
    for (auto const& d : last.diagnostics()) {
        if (d.code() != proto::errc::DATA_CORRUPTION) continue;
        EXPECT_EQ(d.severity(), proto::Error::SEV_WARNING);
        EXPECT_EQ(d.details().at("image_id"), to_string(image));
        EXPECT_EQ(d.details().at("job_id"), to_string(UUID(last.id())));
        EXPECT_EQ(d.details().at("length"), "4096");
        offsets.push_back(std::stoll(d.details().at("offset")));
    }
    std::sort(offsets.begin(), offsets.end());
    EXPECT_EQ(offsets, (std::vector<std::int64_t>{8192, kMiB, kMiB + 4096}));
    EXPECT_TRUE(destination->readBack(image, kImage) == data);
    EXPECT_EQ(copyPhase(last).bytes_processed(), kImage);
}

// Progress counts data and zero blocks whole and nothing for sparse or trimmed ones; the copy
// reads back with the zeros and the data in place.
TEST_F(ReplicationTest, SparseAndTrimmedBlocksAddNoProgress) {
    makeSites({}, {});
    constexpr std::int64_t kImage = 1 * kMiB;
    constexpr long B = 4096;
    std::string expected(static_cast<std::size_t>(kImage), '\0');
    std::string const data = test::testContent(kImage, 51);
    // Blocks 0-9 data, 10-19 zero, 20-29 trimmed, 40-44 data; the rest never written (sparse).
    UUID const image = writeThroughBlocks(*source, endpoint, UUID::null, kImage, UUID::null, [&](BlockWriter& w) {
        StreamWriter::BadBlocks none;
        w.Write(0, gsl::span<char const>(data.data(), 10 * B), StorageComparison::None, none);
        for (long i = 10; i < 30; ++i) {
            proto::storage::Block block;
            block.set_offset(i * B);
            if (i < 20) block.mutable_zero();
            else block.mutable_trim();
            w.WriteDecodedBlock(block);
        }
        w.Write(30 * B, gsl::span<char const>(data.data() + 30 * B, 5 * B), StorageComparison::None, none);
    });
    expected.replace(0, 10 * B, data.substr(0, 10 * B));
    expected.replace(30 * B, 5 * B, data.substr(30 * B, 5 * B));
    source->makePoint(endpoint, {image}, 1770000000);

    ReplicationProvider provider;
    // The source serves every written block, then holds the stream: the progress then is what
    // the blocks counted, before the end of the copy rounds it up to the total.
    source->storage->holdAfter = 35 * B;
    ASSERT_TRUE(provider.start(request(pr::StartRequest::LATEST)).has_value());
    auto const job = jobWhenSourceHolds(provider);
    ASSERT_TRUE(job);
    std::int64_t processed = 0;
    for (int i = 0; i < 4000 && processed < 25 * B; ++i) {
        processed = copyPhase(job->toMessage()).bytes_processed();
        if (processed < 25 * B) std::this_thread::sleep_for(5ms);
    }
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(copyPhase(job->toMessage()).bytes_processed(), 25 * B) << "ten data, ten zero and five data blocks";
    source->storage->release = true;
    test::waitEnded(*job);
    auto const final = job->toMessage();
    ASSERT_EQ(job->state(), Job::SUCCEEDED) << final.DebugString();
    EXPECT_TRUE(destination->readBack(image, kImage) == expected);
    EXPECT_FALSE(hasDiagnostic(final, proto::errc::DATA_CORRUPTION));
    provider.shutdown(std::chrono::system_clock::now() + 60s);
}

namespace {

// The source agent's Retention service: records the Start calls and answers with `status`.
class RecordingRetention : public proto::retention::Retention::Service {
public:
    grpc::Status Start(grpc::ServerContext*, proto::retention::StartRequest const* request,
                       proto::retention::StartResponse*) override {
        std::lock_guard lock(mutex);
        starts.push_back(*request);
        return status;
    }
    std::mutex mutex;
    std::vector<proto::retention::StartRequest> starts;
    grpc::Status status;
};

} // namespace

// A point copied to the cloud asks the source's agent for a retention run of the endpoint on that
// destination; its answer, even a refusal, leaves the job's outcome alone.
TEST_F(ReplicationTest, CloudDestinationStartsRetentionOnTheSource) {
    for (bool const refuse : {false, true}) {
        SCOPED_TRACE(refuse);
        endpoint = UUID::random();
        RecordingRetention retention;
        if (refuse) retention.status = grpc::Status(grpc::StatusCode::UNAVAILABLE, "retention is busy");
        sourceServices = {&retention};
        // A cloud node's channel is TLS under the system's authorities.
        serveDestinationOverTls();
        makeSites({}, {});
        test::CloudSeam seam;
        seam.halvern->storageAddress = "127.0.0.1:" + std::to_string(destination->tlsPort);
        UUID const image = source->writeImage(endpoint, test::testContent(kMiB, 61), UUID::null);
        source->makePoint(endpoint, {image}, 1770000000);

        auto r = request(pr::StartRequest::LATEST);
        auto cloud = test::cloudNode();
        *cloud.mutable_node_id() = destination->node;
        *r.mutable_destination() = cloud;
        ReplicationProvider provider;
        auto const last = runOnce(provider, r);
        EXPECT_EQ(last.state(), proto::job::Job::SUCCEEDED) << last.DebugString();
        {
            std::lock_guard lock(retention.mutex);
            ASSERT_EQ(retention.starts.size(), 1u);
            EXPECT_EQ(UUID(retention.starts[0].endpoint_id()), endpoint);
            EXPECT_TRUE(retention.starts[0].storage_node().has_zorv_cloud());
            EXPECT_EQ(UUID(retention.starts[0].storage_node().node_id()), destination->node);
            // Nothing more: the source's agent serves this form, and only this one, to every
            // enrolled machine.
            EXPECT_FALSE(retention.starts[0].has_policy());
            EXPECT_FALSE(retention.starts[0].has_now());
        }
        EXPECT_EQ(destination->points(endpoint).size(), 1u);
        provider.shutdown(std::chrono::system_clock::now() + 60s);
        destination.reset();
        source.reset();
    }
}
