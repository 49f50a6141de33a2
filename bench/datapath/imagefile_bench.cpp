// The remote image file over a mutual-TLS loopback channel to the tests' Storage server
// program (format-3 object store, LZ4, AES-256-GCM): a disk-like image read in 1 MiB pieces
// through the block cache, beside the same image read as one extent stream; and the latency
// of one 64 KiB read, each its own stream. ZORV_BENCH_IMAGE_MIB sets the image size (2048).

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <gsl/span>

#include "client/storage/extentreader.h"
#include "client/storage/extentwriter.h"
#include "client/storage/storageclient.h"
#include "client/storage/testserver.h"
#include "os/errors/error.h"
#include "os/heap.h"
#include "results.h"
#include "storage.pb.h"
#include "vfs/cache.h"
#include "vfs/image/image.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr long kMiB = 1 << 20;
constexpr long kBlock = 65536;

double seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

// One MiB piece of a disk-like image, the same for an index every time: zeros (left sparse),
// incompressible runs, or text-like data that compresses well, in a fixed mix.
bool piece(long index, std::string& out) {
    out.assign(kMiB, '\0');
    switch (index % 8) {
    case 0:
    case 5:
        return false;
    case 1:
    case 6: {
        std::mt19937_64 random(static_cast<std::uint64_t>(index));
        for (long i = 0; i < kMiB; i += 8) {
            auto v = random();
            std::memcpy(out.data() + i, &v, 8);
        }
        return true;
    }
    default: {
        static char const words[] = "the quick brown fox jumps over the lazy dog 0123456789 ";
        for (long i = 0; i < kMiB; ++i) out[i] = words[(i * 7 + index + i / 512) % (sizeof words - 1)];
        return true;
    }
    }
}

std::size_t digest(char const* data, std::size_t size) { return std::hash<std::string_view>()({data, size}); }

}  // namespace

int main() {
    // As the agent does: the client's figures are the programs' figures.
    zorv::heap::limitArenas();
    long const imageMiB = std::getenv("ZORV_BENCH_IMAGE_MIB") ? std::atol(std::getenv("ZORV_BENCH_IMAGE_MIB")) : 2048;
    long const size = imageMiB * kMiB;
    try {
        zorv::test::StorageServerProcess::Options options;
        options.presets = 3;
        options.suite = zorv::proto::storageencryption::AES_256_GCM_V1;
        options.compression = zorv::proto::storageencoding::COMPRESS_LZ4;
        options.tls = true;
        zorv::test::StorageServerProcess server(options);
        server.start();
        auto channel = server.channel();
        zorv::UUID const node = server.node();
        zorv::UUID const image = zorv::UUID::random();

        StorageClient client(channel);
        zorv::proto::storage::CreateRequest request;
        *request.mutable_image_id() = image;
        *request.mutable_endpoint_id() = zorv::UUID::random();
        *request.mutable_node_id() = node;
        request.set_size(size);
        request.set_block_size(static_cast<std::int32_t>(kBlock));
        auto created = client.Create(request);
        if (!created) throw created.error();
        // What each MiB should read back as.
        std::vector<std::size_t> expected(static_cast<std::size_t>(imageMiB));
        {
            auto writer = client.extentWriter(image, size, 0, kBlock, node, nullptr, "", {});
            std::string bytes;
            StreamWriter::BadBlocks none;
            for (long i = 0; i < imageMiB; ++i) {
                if (piece(i, bytes))
                    writer->Write(i * kMiB, gsl::span<char const>(bytes.data(), bytes.size()), StorageComparison::None,
                                  none);
                expected[static_cast<std::size_t>(i)] = digest(bytes.data(), bytes.size());
            }
            writer->Finish();
        }

        // The peer: the whole image as one extent stream, each extent copied out once.
        std::vector<char> scratch;
        auto start = Clock::now();
        {
            auto reader = client.reader(image, 0, size, node, 0);
            auto done = reader->readAll([&](zorv::proto::storage::ExtentData const& e) -> zorv::ex::expected<void> {
                if (scratch.size() < e.data().size()) scratch.resize(e.data().size());
                std::memcpy(scratch.data(), e.data().data(), e.data().size());
                return {};
            });
            if (!done) throw done.error();
        }
        double const streamMiBs = static_cast<double>(imageMiB) / seconds(start);

        vfs::File const file = vfs::cache::lru::open(vfs::image::open(node, image, channel));
        std::vector<char> buffer(kMiB);
        double reading = 0;
        long mismatches = 0;
        for (long i = 0; i < imageMiB; ++i) {
            start = Clock::now();
            file.read(i * kMiB, vfs::ReadSpan(buffer.data(), buffer.size()));
            reading += seconds(start);
            if (digest(buffer.data(), buffer.size()) != expected[static_cast<std::size_t>(i)]) ++mismatches;
        }
        double const fileMiBs = static_cast<double>(imageMiB) / reading;
        if (mismatches) std::fprintf(stderr, "%ld pieces read back differently\n", mismatches);
        zorv::bench::record("datapath", "image-file-read", fileMiBs, "MiB/s", zorv::bench::Peer{"extent-reader", streamMiBs, "the same image read as one extent stream"});

        // Uncached 64 KiB reads at random aligned offsets: one stream each.
        vfs::File const raw = vfs::image::open(node, image, channel);
        std::mt19937_64 random(7);
        int const reads = 500;
        std::vector<char> small(kBlock);
        start = Clock::now();
        for (int i = 0; i < reads; ++i) {
            long const at = static_cast<long>(random() % static_cast<std::uint64_t>(size / kBlock)) * kBlock;
            raw.read(at, vfs::ReadSpan(small.data(), small.size()));
        }
        zorv::bench::record("datapath", "image-file-64k-us", seconds(start) * 1e6 / reads, "us");
        return mismatches ? 1 : 0;
    } catch (zorv::Error const& e) {
        std::fprintf(stderr, "image file bench failed: %s\n", e.what());
        return 1;
    }
}
