// Consolidation of image chains through the Consolidate service on a loopback server, over a
// real repository on a local-directory node: queued and streamed runs, dry runs, failed steps
// and automatic consolidation switched off.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/config/config.h"
#include "consolidate.grpc.pb.h"
#include "errors.pb.h"
#include "provider/storage/providerfixture.h"
#include "service/consolidate.h"
#include "service/loopback.h"
#include "storage/backend/backend.h"
#include "storage/engine/image.h"

namespace zorv::test {
namespace {

using proto::job::Job;
// Block size in bytes. Every write in these tests is one whole block at a multiple of it.
constexpr std::int64_t B = 4096;
// Blocks per image, which makes each image 24 * 4096 = 98304 bytes.
constexpr std::int64_t Blocks = 24;

// Unwraps a result or throws its error text. GoogleTest reports an escaped exception as a failure
// of the test, so this also works in helpers that return a value, where ASSERT macros cannot be
// used.
template <typename T>
T must(ex::expected<T> result) {
    if (!result) throw std::runtime_error(result.error().what());
    return std::move(*result);
}
inline void must(ex::expected<void> result) {
    if (!result) throw std::runtime_error(result.error().what());
}

// Pseudo-random bytes that depend on the seed alone: equal seeds give equal data on every run, and
// different blocks can be told apart when an image is read back.
std::string noise(std::size_t n, std::uint32_t seed) {
    std::mt19937 random(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(random());
    return s;
}

std::string readImage(storage::Backend& backend, UUID const& id) {
    auto projection = must(backend.imageProjection(id, UUID::null, 0, std::numeric_limits<std::int64_t>::max()));
    // Prefilled with 0xff, while blocks never written are expected as zeros. A range that the read
    // leaves untouched therefore shows up as a difference instead of passing for an empty block.
    std::string out(static_cast<std::size_t>(projection.image()->size()), '\xff');
    storage::Backend::BadBlocks bad;
    auto n = backend.readExtent(projection, 0, {out.data(), out.size()}, bad);
    if (!n) throw std::runtime_error(n.error().what());
    return out;
}

// Every file below a directory with its bytes.
std::map<std::string, std::string> filesBelow(fs::path const& root) {
    // Keyed by full path, so comparing two of these maps finds files added, removed or changed.
    // Directories are skipped, and an empty one goes unnoticed.
    std::map<std::string, std::string> files;
    for (auto const& entry : fs::recursive_directory_iterator(root)) {
        if (!entry.is_regular_file()) continue;
        std::ifstream in(entry.path(), std::ios::binary);
        files[entry.path().string()] = std::string(std::istreambuf_iterator<char>(in), {});
    }
    return files;
}

// One disk's chain: four images, each with a point, the middle two points deleted later.
struct Disk {
    // The three vectors run in parallel, indexed by generation: index 0 is the base image and 3
    // the newest.
    std::vector<UUID> ids;
    // The whole disk as it should read at that generation, with the blocks inherited from earlier
    // ones included.
    std::vector<std::string> views;
    // The blocks that this generation itself wrote, without the inherited ones.
    std::vector<std::set<std::int64_t>> written;
};

// Runs the service against a real repository in a temporary directory. The tests build chains
// directly through the backend, start runs through the stub or the provider, and then judge the
// result from the repository as well as from the job's messages.
class ConsolidateServiceTest : public ProviderFixture {
protected:
    void SetUp() override {
        ProviderFixture::SetUp();
        // The configuration outlives a single test, and one test here switches consolidation off
        // through this string, so it is cleared both before and after each test.
        config()->gcOpts.clear();
        fs::create_directories(dir / "repo");
        node = add(localDirectory(dir / "repo"));
        ASSERT_TRUE(node->provision(StorageNode::RemoteMountStrategy::Once));
        backend = must(node->backendBySet(setId));
        service = std::make_unique<ConsolidateService>(*provider);
        // The server is given a raw pointer to the service, so the service has to outlive it.
        server = std::make_unique<LoopbackServer>(service.get());
        stub = proto::consolidate::Consolidate::NewStub(server->channel());
    }
    void TearDown() override {
        // Taken down in reverse order of SetUp: the server goes before the service it calls, and
        // the backend before its node. The base fixture goes last.
        server.reset();
        service.reset();
        backend.reset();
        node.reset();
        config()->gcOpts.clear();
        ProviderFixture::TearDown();
    }

    // Two disks, four points of both; the points 1 and 2 are deleted, which leaves their
    // images to be merged into the newest ones.
    void buildChains() {
        std::vector<std::function<bool(std::int64_t)>> const writes = {
            [](std::int64_t b) { return b % 7 != 6; },
            [](std::int64_t b) { return b % 3 == 1; },
            [](std::int64_t b) { return b % 4 == 2; },
            [](std::int64_t b) { return b % 5 == 0; },
        };
        // The outer loop runs over generations and the inner one over disks, so each recovery
        // point covers one image of both disks. Generation 0 writes 21 blocks and leaves 6, 13 and
        // 20 empty; the later ones write 8, 6 and 5 blocks, each filling one of those gaps.
        for (std::size_t generation = 0; generation < writes.size(); ++generation) {
            std::set<UUID> pointImages;
            for (std::size_t d = 0; d < disks.size(); ++d) {
                auto& disk = disks[d];
                UUID const id = UUID::random();
                UUID const parent = disk.ids.empty() ? UUID::null : disk.ids.back();
                // Starts from the parent's view, or from zeros for the base, and is then overlaid
                // with this generation's blocks.
                std::string view =
                    disk.views.empty() ? std::string(static_cast<std::size_t>(Blocks * B), '\0') : disk.views.back();
                proto::storage::Image message;
                *message.mutable_id() = id;
                if (parent != UUID::null) *message.mutable_parent_id() = parent;
                *message.mutable_volume_id() = volumes[d];
                message.set_size(Blocks * B);
                message.set_block_size(static_cast<std::int32_t>(B));
                auto image = must(backend->createImage(message, std::nullopt));
                std::set<std::int64_t> blocks;
                for (std::int64_t b = 0; b < Blocks; ++b) {
                    if (!writes[generation](b)) continue;
                    // The seed is unique for each generation, disk and block: generation 3, disk
                    // 1, block 20 gives 3120. As b stays below 24 and d below 2, no two blocks
                    // share data, and a block taken from the wrong image or disk is noticed.
                    auto data = noise(B, static_cast<std::uint32_t>(generation * 1000 + d * 100 + b));
                    view.replace(static_cast<std::size_t>(b * B), static_cast<std::size_t>(B), data);
                    must(backend->write(image, b * B, {data.data(), data.size()}, false, {}, {}));
                    blocks.insert(b);
                }
                // The image is finished before the recovery point that refers to it is created.
                must(backend->finishImage(image));
                disk.ids.push_back(id);
                disk.views.push_back(std::move(view));
                disk.written.push_back(std::move(blocks));
                pointImages.insert(id);
            }
            UUID const pointId = UUID::random();
            auto point = must(backend->createRecoveryPoint(pointId, pointImages, setId, {}, {}));
            must(backend->updateRecoveryChain(setId, point));
            points.push_back(pointId);
        }
        // Deleted only after the whole chain exists. Images 1 and 2 then belong to no point, yet
        // image 3 still reads through them, which is the state that a run is meant to resolve.
        must(backend->deleteRecoveryPoint(points[1]));
        must(backend->deleteRecoveryPoint(points[2]));
    }

    proto::consolidate::StartRequest request(bool dryRun = false) const {
        proto::consolidate::StartRequest r;
        *r.mutable_node_id() = node->id();
        *r.mutable_endpoint_id() = setId;
        r.set_dry_run(dryRun);
        return r;
    }

    struct Streamed {
        grpc::Status status;
        std::vector<Job> messages;
    };
    // Collects all messages in order of arrival. The loop ends when the server closes the stream,
    // and only then can Finish return the status; the deadline bounds a run that hangs.
    Streamed stream(proto::consolidate::StartRequest const& r) {
        Streamed out;
        grpc::ClientContext context;
        context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(120));
        auto reader = stub->Consolidate(&context, r);
        Job message;
        while (reader->Read(&message)) out.messages.push_back(message);
        out.status = reader->Finish();
        return out;
    }

    // Asks the storage driver directly whether the image exists, so the answer does not rest on
    // the chain that the other checks read.
    bool onStorage(UUID const& id) const { return must(backend->storageDriver()->imageExists(id)); }
    UUID parentOf(UUID const& id) const { return must(backend->image(id))->parentId(); }

    // The kept points (0 and 3) read back what was written into them.
    void expectKeptPointsIntact() const {
        for (auto const& disk : disks) {
            for (std::size_t i : {std::size_t{0}, std::size_t{3}}) {
                // Compared inside EXPECT_TRUE because EXPECT_EQ would print both 98304-byte binary
                // strings on a mismatch.
                EXPECT_TRUE(readImage(*backend, disk.ids[i]) == disk.views[i]) << "image " << i << " changed";
            }
        }
    }
    // After a merge the newest image hangs directly on the base and the two middle images are gone
    // from storage.
    void expectMerged(Disk const& disk) const {
        EXPECT_EQ(parentOf(disk.ids[3]), disk.ids[0]);
        EXPECT_FALSE(onStorage(disk.ids[1]));
        EXPECT_FALSE(onStorage(disk.ids[2]));
    }
    // The untouched chain: the newest image still has image 2 as its parent, and both middle
    // images exist.
    void expectUnmerged(Disk const& disk) const {
        EXPECT_EQ(parentOf(disk.ids[3]), disk.ids[2]);
        EXPECT_TRUE(onStorage(disk.ids[1]));
        EXPECT_TRUE(onStorage(disk.ids[2]));
    }

    static std::vector<std::string> phaseNames(Job const& job) {
        std::vector<std::string> names;
        for (auto const& phase : job.consolidate().phases()) {
            switch (phase.phase_case()) {
                case proto::job::Consolidate::Phase::kStartup: names.push_back("startup"); break;
                case proto::job::Consolidate::Phase::kCopy: names.push_back("copy"); break;
                case proto::job::Consolidate::Phase::kCleanup: names.push_back("cleanup"); break;
                // A phase of any other kind, or one with no kind set, becomes "-", so it breaks
                // the comparison of the list instead of being dropped silently.
                default: names.push_back("-"); break;
            }
        }
        return names;
    }
    static std::vector<proto::Error> diagnosticsOf(Job const& job, proto::Error::Severity severity) {
        std::vector<proto::Error> out;
        for (auto const& d : job.diagnostics())
            if (d.severity() == severity) out.push_back(d);
        return out;
    }

    // Serves both as the backend's set and as the endpoint id in the requests, which is how a run
    // finds the chains built here.
    UUID const setId = UUID::random();
    // Matched to disks by index: volumes[d] is the volume of every image in disks[d].
    std::vector<UUID> const volumes{UUID::random(), UUID::random()};
    std::shared_ptr<StorageNode> node;
    std::shared_ptr<storage::Backend> backend;
    std::unique_ptr<ConsolidateService> service;
    std::unique_ptr<LoopbackServer> server;
    std::unique_ptr<proto::consolidate::Consolidate::Stub> stub;
    // Makes two empty disks: an int does not convert to Disk, so the braces select the vector's
    // size constructor.
    std::vector<Disk> disks{2};
    std::vector<UUID> points;
};

TEST_F(ConsolidateServiceTest, StreamedRunMergesUnreferencedImagesAndEndsOkWithTheOutcomeLast) {
    buildChains();
    // A backup writing on the same node meanwhile: the run must leave the node's backend
    // serving it.
    proto::storage::Image writing;
    *writing.mutable_id() = UUID::random();
    writing.set_size(Blocks * B);
    writing.set_block_size(static_cast<std::int32_t>(B));
    // Stays open and unfinished throughout the run; the write and the finish follow after it. It
    // belongs to no recovery point and is not part of either chain.
    auto open = must(backend->createImage(writing, std::nullopt));

    auto const result = stream(request());
    ASSERT_TRUE(result.status.ok()) << result.status.error_message();
    // At least the message for the created job and the one with its outcome; how many progress
    // messages come between them is left open.
    ASSERT_GE(result.messages.size(), 2u);
    EXPECT_EQ(result.messages.front().state(), Job::CREATED);
    auto const& last = result.messages.back();
    EXPECT_EQ(last.state(), Job::SUCCEEDED);
    EXPECT_EQ(UUID(last.consolidate().endpoint_id()), setId);
    EXPECT_FALSE(last.consolidate().has_stats()) << "statistics belong to dry runs";
    EXPECT_EQ(phaseNames(last), (std::vector<std::string>{"startup", "copy", "cleanup"}));
    // Each newest image lies over a merged run: its size counts once.
    auto const& copy = last.consolidate().phases(1).copy();
    // Progress counts an image's full size rather than the blocks written: 2 * 24 * 4096 = 196608
    // bytes for the two disks.
    EXPECT_EQ(copy.total_bytes(), 2 * Blocks * B);
    EXPECT_EQ(copy.bytes_processed(), copy.total_bytes());
    // Every message describes one and the same job, so a caller may follow it by id.
    for (auto const& m : result.messages) EXPECT_EQ(UUID(m.id()), UUID(last.id()));

    for (auto const& disk : disks) expectMerged(disk);
    expectKeptPointsIntact();

    auto const data = noise(B, 7);
    // Fails if the run closed or replaced the backend under a writer that was still at work.
    EXPECT_TRUE(backend->write(open, 0, {data.data(), data.size()}, false, {}, {}));
    EXPECT_TRUE(backend->finishImage(open));
    EXPECT_TRUE(readImage(*backend, UUID(writing.id())).substr(0, B) == data);

    // A streamed job is in no queue.
    grpc::ClientContext context;
    proto::consolidate::ListResponse listed;
    ASSERT_TRUE(stub->List(&context, {}, &listed).ok());
    EXPECT_EQ(listed.jobs_size(), 0);

    // Nothing is left to merge; the node's backend still serves after the run.
    auto again = stream(request());
    ASSERT_TRUE(again.status.ok());
    EXPECT_EQ(again.messages.back().state(), Job::SUCCEEDED);
    // The copy phase is still reported when there is nothing to merge, with a total of zero, so
    // phases(1) is valid here too.
    EXPECT_EQ(again.messages.back().consolidate().phases(1).copy().total_bytes(), 0);
    expectKeptPointsIntact();
}

TEST_F(ConsolidateServiceTest, QueuedStartRunsOnTheQueueAndAnswersAtOnce) {
    buildChains();
    grpc::ClientContext context;
    proto::consolidate::StartResponse started;
    auto status = stub->Start(&context, request(), &started);
    ASSERT_TRUE(status.ok()) << status.error_message();
    ASSERT_TRUE(started.has_job());
    // Taken from the answer, as the job may end and leave the queue at any moment afterwards.
    UUID const id(started.job().id());

    // The queue drops a job once it has ended: Query then answers JOB_NOT_FOUND.
    bool ended = eventually([&] {
        // Each poll needs a context of its own, because a ClientContext cannot be used for a
        // second call.
        grpc::ClientContext c;
        proto::consolidate::QueryRequest q;
        *q.mutable_id() = id;
        proto::consolidate::QueryResponse r;
        // Any status other than OK ends the wait. It tells nothing about the job's outcome, so
        // success is judged below from the repository itself.
        return stub->Query(&c, q, &r).error_code() != grpc::StatusCode::OK;
    });
    ASSERT_TRUE(ended);
    for (auto const& disk : disks) expectMerged(disk);
    expectKeptPointsIntact();
}

TEST_F(ConsolidateServiceTest, DryRunMeasuresAndChangesNoFileOfTheRepository) {
    buildChains();
    // Taken after the chains are built and before the run, so any difference found later comes
    // from the dry run.
    auto const before = filesBelow(dir / "repo");
    auto const result = stream(request(true));
    ASSERT_TRUE(result.status.ok()) << result.status.error_message();
    auto const& last = result.messages.back();
    EXPECT_EQ(last.state(), Job::SUCCEEDED);
    // A dry run has no copy phase, which moves cleanup up to index 1.
    EXPECT_EQ(phaseNames(last), (std::vector<std::string>{"startup", "cleanup"}));
    ASSERT_TRUE(last.consolidate().has_stats());
    auto const& stats = last.consolidate().stats();

    // The expected figures are worked out from the images and from the test's own record of
    // writes, not from what the job reports.
    std::int64_t written = 0;
    std::int64_t merged = 0;
    for (auto const& disk : disks) {
        for (auto const& id : disk.ids) written += must(backend->image(id))->bytesWritten();
        // A set, so a block written by several generations counts once. The later generations
        // write 8 + 6 + 5 = 19 blocks, but 10 is written three times and 22 twice, which leaves
        // 16. With the base's 21 that is 37 blocks, or 151552 bytes, for each disk.
        std::set<std::int64_t> above;
        for (std::size_t i = 1; i < 4; ++i) above.insert(disk.written[i].begin(), disk.written[i].end());
        // The base over nothing, the newest over the base.
        merged += static_cast<std::int64_t>(disk.written[0].size() + above.size()) * B;
    }
    EXPECT_EQ(stats.extent_bytes(), written);
    EXPECT_EQ(stats.delta_bytes(), merged);
    EXPECT_GT(stats.compressed_extent_bytes(), 0);
    EXPECT_GT(stats.consolidated_bytes(), 0) << "merging the run would free the blocks it overwrites";

    EXPECT_TRUE(filesBelow(dir / "repo") == before) << "a dry run changed the repository";
    for (auto const& disk : disks) expectUnmerged(disk);
}

TEST_F(ConsolidateServiceTest, UnknownNodeIsRefusedOnBothRoadsWithNothingQueuedOrStreamed) {
    auto r = request();
    *r.mutable_node_id() = UUID::random();
    grpc::ClientContext context;
    proto::consolidate::StartResponse started;
    auto status = stub->Start(&context, r, &started);
    auto const notFound = proto::make_error_code(proto::errors::STORAGE_NOT_FOUND);
    // Error rebuilds the service's error from the gRPC status, so the comparison is with the
    // specific code and not just a general failure.
    EXPECT_EQ(Error(status).code(), notFound);
    EXPECT_FALSE(started.has_job());
    // The refusal has to come before a job is queued, or a caller told of an error would still
    // leave work behind.
    EXPECT_TRUE(service->provider().jobs().empty());

    auto result = stream(r);
    EXPECT_EQ(Error(result.status).code(), notFound);
    EXPECT_TRUE(result.messages.empty());
}

// A step that cannot build its delta: a file where the step's working directory goes.
TEST_F(ConsolidateServiceTest, FailedStepEndsTheJobFailedAndKeepsEveryPointReadable) {
    struct Case {
        std::string name;
        // Indexed by disk: true puts an obstacle in the way of that disk's merge.
        std::vector<bool> obstructed;
    };
    for (auto const& c : {Case{"first disk", {true, false}}, Case{"second disk", {false, true}},
                         Case{"both disks", {true, true}}}) {
        SCOPED_TRACE(c.name);
        // The cases share one fixture and repository. Clearing the records makes buildChains start
        // again from a base without a parent, and keeps points[1] and points[2] pointing at this
        // case's own points.
        disks.assign(2, {});
        points.clear();
        buildChains();
        std::vector<fs::path> obstacles;
        for (std::size_t d = 0; d < disks.size(); ++d) {
            if (!c.obstructed[d]) continue;
            // The working path is made from the newest image and its future parent, here images 3
            // and 0, so the obstacle blocks the merge of this one disk and leaves the other alone.
            auto path = backend->storageDriver()->paths().imageConsolidating(disks[d].ids[3], disks[d].ids[0]);
            fs::create_directories(path.parent_path());
            // A regular file at this path keeps a directory of the same name from being created.
            // Its parent directory must exist first, or the file would not be written.
            std::ofstream(path) << "in the way";
            obstacles.push_back(path);
        }

        auto const result = stream(request());
        // The gRPC status tells whether the run could be carried out and reported; whether it
        // succeeded is found only in the last message's state.
        ASSERT_TRUE(result.status.ok()) << "a failed job still answers OK";
        auto const& last = result.messages.back();
        EXPECT_EQ(last.state(), Job::FAILED);
        // One error per failed step; the first is the job's outcome, and a later successful
        // step does not replace it.
        std::size_t failedSteps = 0;
        // Adds the flags up as 0 or 1, giving 1, 1 and 2 for the three cases.
        for (bool o : c.obstructed) failedSteps += o;
        EXPECT_EQ(diagnosticsOf(last, proto::Error::SEV_ERROR).size(), failedSteps);

        for (auto const& p : obstacles) fs::remove(p);
        // The disks are independent: a blocked one keeps its old chain whole, while the other is
        // merged in the same run, whichever of them comes first.
        for (std::size_t d = 0; d < disks.size(); ++d) {
            if (c.obstructed[d]) expectUnmerged(disks[d]);
            else expectMerged(disks[d]);
        }
        expectKeptPointsIntact();

        // With the way clear, the next run merges what is left.
        auto again = stream(request());
        // A failed step must leave nothing behind that would block a later attempt on the same
        // images.
        EXPECT_EQ(again.messages.back().state(), Job::SUCCEEDED);
        for (auto const& disk : disks) expectMerged(disk);
        expectKeptPointsIntact();
    }
}

TEST_F(ConsolidateServiceTest, AutomaticConsolidationOffMergesNothingAndWarns) {
    buildChains();
    // Set after the chains are built and before the run starts; TearDown clears it again.
    config()->gcOpts = "auto_consolidation=0";
    auto const result = stream(request());
    ASSERT_TRUE(result.status.ok());
    auto const& last = result.messages.back();
    // Being switched off is no failure: the job succeeds, and the single warning is what tells the
    // caller that nothing was merged.
    EXPECT_EQ(last.state(), Job::SUCCEEDED);
    auto const warnings = diagnosticsOf(last, proto::Error::SEV_WARNING);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].code(), proto::errors::PRE_CONDITION_FAILED);
    EXPECT_EQ(warnings[0].message(), "Automatic consolidation disabled.");
    for (auto const& disk : disks) expectUnmerged(disk);
    expectKeptPointsIntact();
}

// The caller going away cancels the job at its next update; the chain stays readable.
TEST_F(ConsolidateServiceTest, CallerGoingAwayCancelsTheStreamedJob) {
    buildChains();
    auto r = request();
    // Made through the provider and not through the stub, so that the test supplies the progress
    // handler itself and decides at which update the caller is gone.
    std::shared_ptr<ConsolidateJob> job = must(service->provider().makeJob(r));
    int calls = 0;
    // Returning false asks the job to stop. The first update returns true and the second false, so
    // the job is already under way when it is canceled.
    job->setJobProgressHandler([&](Job&) { return ++calls < 2; });
    // Runs to its end on this thread, so the counter needs no locking and the state below is
    // final.
    job->executeInCurrentThread();
    // Qualified because plain Job means the protobuf message in this file.
    EXPECT_EQ(job->state(), zorv::Job::CANCELED);
    // Whether a disk was already merged at the moment of canceling is not checked; what has to
    // hold either way is that both kept points still read back unchanged.
    expectKeptPointsIntact();
}

}  // namespace
}  // namespace zorv::test
