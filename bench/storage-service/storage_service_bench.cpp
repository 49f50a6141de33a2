// The Storage service in a process of its own on loopback TCP (one local-directory node over a
// format-3 object store: cloud presets with "refs" "proto", LZ4, AES-256-GCM), driven by the
// data path's clients: the engine benchmark's disk-like image (64 KiB blocks, 40% random, 30%
// zero, 30% text) written through Write by the extent writer and read back through Read by the
// extent reader, beside the same image written and read with the engine called directly in this
// process; WriteBlocks with client-encoded blocks; ReadBlocks of the stored blocks; Read with
// 1 MiB and 64 KiB packets; four readers of a quarter each, on connections of their own and on one;
// and the serving process's peak resident memory, alone and with four streams. Beside the one
// stream and the four readers, the loopback's own throughput with iperf3 (one TCP stream and
// four), when it is installed, and the CPU seconds per GiB of the serving process and the client
// for the one stream and the four readers.
// ZORV_STORAGE_SERVICE_PROGRAM serves from another build's program.
//
// ZORV_BENCH_STORAGE_SERVICE_MIB sets the image size in MiB (default 4096). Repositories live in
// fresh directories beside the program (or under ZORV_BENCH_STORAGE_SERVICE_DIR) and are
// removed afterwards. ZORV_BENCH_STORAGE_SERVICE_ONLY=read
// runs the engine directly and one Write and one Read stream only (to profile the read path);
// =readers adds the four readers.

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "client/storage/blockreader.h"
#include "client/storage/blockwriter.h"
#include "client/storage/extentreader.h"
#include "client/storage/extentwriter.h"
#include "common/config/config.h"
#include "common/crypto/ciphersuite.h"
#include "common/diskimage.h"
#include "common/loopback.h"
#include "common/serviceprocess.h"
#include "datapath/blockmessage.h"
#include "results.h"
#include "service/storage.h"
#include "storage.grpc.pb.h"
#include "vfs/local.h"

namespace {

namespace fs = std::filesystem;
namespace st = zorv::proto::storage;
namespace enc = zorv::proto::storageencoding;
namespace cipher = zorv::proto::storageencryption;
namespace disk = zorv::bench::disk;
using disk::Clock;
using disk::MiB;
using zorv::UUID;
using zorv::bench::Peer;

std::int64_t envNumber(char const* name, std::int64_t fallback) {
    char const* text = std::getenv(name);
    return text && *text ? std::atoll(text) : fallback;
}

// The serving process's resident memory: its high-water mark since the last reset.
double peakRssMiB(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmHWM:", 0) == 0) return double(std::atoll(line.c_str() + 6)) / 1024.0;
    return 0;
}
// Marks on standard error with the monotonic clock, to line a profile of the serving process
// up with the steps.
void mark(char const* step) {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    std::fprintf(stderr, "step %s at %ld.%06ld\n", step, static_cast<long>(now.tv_sec), now.tv_nsec / 1000);
}

// CPU seconds a process has used (user and system, all threads): the serving process's and this
// one's, beside a read's throughput, tell whether the cores or the loopback set its pace.
double cpuSeconds(std::string const& pid) {
    std::ifstream in("/proc/" + pid + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Past the command's closing parenthesis: fields 3 onwards; utime and stime are 14 and 15.
    auto const close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    double ticks = 0;
    for (int n = 3; n <= 15 && fields >> field; ++n)
        if (n >= 14) ticks += std::atof(field.c_str());
    return ticks / double(::sysconf(_SC_CLK_TCK));
}

// The engine called directly, read as the restoring reader and the Read stream read it: a
// chunk after the other through one projection. Wall-clock seconds; `cpu` gets this process's
// CPU seconds over the same pass (nothing else runs in it meanwhile).
double readDirect(zorv::storage::Backend& backend, std::shared_ptr<zorv::storage::Image> const& image,
                  std::int64_t size, double& cpu) {
    auto projection = disk::must(backend.imageProjection(image, UUID::null, 0, size), "image projection");
    std::string got(disk::ChunkSize, '\0');
    double const cpuStart = cpuSeconds("self");
    auto const start = Clock::now();
    for (std::int64_t offset = 0; offset < size; offset += disk::ChunkSize) {
        zorv::storage::Backend::BadBlocks badBlocks;
        auto const n = disk::must(backend.readExtent(projection, offset, got, badBlocks), "read");
        if (n != disk::ChunkSize || badBlocks.size() != 0) throw std::runtime_error("short or damaged read");
    }
    double const elapsed = disk::seconds(Clock::now() - start);
    cpu = cpuSeconds("self") - cpuStart;
    return elapsed;
}

// The CPU seconds per GiB read of the serving process and of this client over one step, and the
// cores both kept busy on average meanwhile. Returns the two per-GiB figures' sum.
struct CpuMeter {
    int server;
    double serverStart = cpuSeconds(std::to_string(server));
    double clientStart = cpuSeconds("self");
    Clock::time_point start = Clock::now();
    double report(char const* step, std::int64_t bytes) const {
        double const gib = double(bytes) / double(1 << 30);
        double const elapsed = disk::seconds(Clock::now() - start);
        double const serverCpu = cpuSeconds(std::to_string(server)) - serverStart;
        double const clientCpu = cpuSeconds("self") - clientStart;
        zorv::bench::record("storage-service", std::string(step) + "-server-cpu-s-per-gib", serverCpu / gib, "s");
        zorv::bench::record("storage-service", std::string(step) + "-client-cpu-s-per-gib", clientCpu / gib, "s");
        zorv::bench::record("storage-service", std::string(step) + "-cores-busy", (serverCpu + clientCpu) / elapsed,
                            "cores");
        // Before the next child starts: a child that reopens its standard output would write
        // what is still buffered here once more.
        std::fflush(stdout);
        return (serverCpu + clientCpu) / gib;
    }
};

// What a read at `fraction` of the engine called directly would keep busy at the CPU per GiB
// measured (serving process and client together), beside the machine's cores: whether the
// cores can carry the goal at all.
void coresAtGoal(char const* step, double fraction, double directMiBs, double cpuPerGiB) {
    zorv::bench::record("storage-service", std::string(step) + "-cores-needed-at-" + std::to_string(fraction).substr(0, 3) + "x",
                        fraction * directMiBs / 1024 * cpuPerGiB, "cores",
                        Peer{"machine-cores", double(std::thread::hardware_concurrency()), "the machine's cores"});
    std::fflush(stdout);
}

void resetPeakRss(int pid) { std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5"; }

// The serving program over a repository of its own, and the benchmark's peer of it.
struct ServiceProcess : zorv::bench::ServiceProcess {
    ServiceProcess(fs::path const& root, std::vector<std::string> knobs)
        : zorv::bench::ServiceProcess(root, std::move(knobs), [](auto& served) { return served.channel(); }) {}
    st::CreateResponse create(UUID const& image, std::int64_t size, bool clientEncodes) const {
        return zorv::bench::ServiceProcess::create(image, size, disk::BlockSize, clientEncodes);
    }
};

// Seconds to write the image through the writer, fed ahead by the content generator.
double writeThrough(StreamWriter& writer, disk::Content const& content, std::int64_t size) {
    disk::Feeder feeder(content, disk::BaseSeed, disk::wholeImage(size));
    StreamWriter::BadBlocks none;
    auto const start = Clock::now();
    while (auto chunk = feeder.next()) {
        writer.Write(chunk->offset, chunk->data, StorageComparison::None, none);
        feeder.done(std::move(chunk));
    }
    writer.Finish();
    return disk::seconds(Clock::now() - start);
}

double writeExtents(ServiceProcess& service, disk::Content const& content, UUID const& image, std::int64_t size) {
    auto const answer = service.create(image, size, false);
    ExtentWriter writer(service.peer.channel, image, size, 0, answer.block_size(), service.peer.node, nullptr, "", {});
    return writeThrough(writer, content, size);
}

double writeBlocks(ServiceProcess& service, disk::Content const& content, UUID const& image, std::int64_t size) {
    auto const answer = service.create(image, size, true);
    if (answer.cipher() != cipher::AES_256_GCM_V1 || answer.compression() != enc::COMPRESS_LZ4)
        throw std::runtime_error("the service did not hand the encoding to the client");
    auto suite = zorv::encryption::CipherSuite::createCipherSuite(answer.cipher(), answer.block_size());
    BlockWriter writer(service.peer.channel, image, size, 0, answer.block_size(), service.peer.node, answer.compression(),
                       suite, answer.image_key(), {});
    return writeThrough(writer, content, size);
}

// What one Write stream carries over the service's loopback channel (its channel tuning) when
// neither end does more than gRPC's own work: ready-made extent messages of up to 1 MiB (the
// extent writer's), sent to the bare stream server (bench/datapath's), which takes each as a
// byte buffer and answers each with one ready-made answer, as the service answers. With a
// window, at most that many bytes stay unanswered and a message takes what room there is, in
// blocks, as the extent writer does within the window the service grants; with none, the
// client writes without waiting. MiB/s; nothing when a step failed.
std::optional<double> bareWriteStreamMiBs(fs::path const& dir, std::int64_t bytes, std::int64_t window) {
    zorv::bench::loopback::PortServer const server({ZORV_BENCH_STREAM_SERVER, "--insecure"}, dir);
    if (server.address().empty()) {
        std::fprintf(stderr, "the bare stream server did not start\n");
        return std::nullopt;
    }
    grpc::ChannelArguments arguments;
    StorageService::tuneChannel(arguments);
    auto const channel = grpc::CreateCustomChannel(server.address(), grpc::InsecureChannelCredentials(), arguments);
    // One message per size in blocks, over one buffer of bytes that do not compress.
    std::int64_t const most = 1 << 20;
    std::string const data = zorv::bench::incompressibleBytes(static_cast<std::size_t>(most));
    std::vector<grpc::ByteBuffer> messages;
    for (std::int64_t n = disk::BlockSize; n <= most; n += disk::BlockSize) {
        st::WriteRequest request;
        auto* extent = request.add_extents()->mutable_data();
        extent->set_offset(0);
        extent->set_data(data.data(), static_cast<std::size_t>(n));
        grpc::Slice whole(request.SerializeAsString());
        messages.emplace_back(&whole, 1);
    }
    grpc::internal::RpcMethod const method("/zorv.proto.storage.Storage/Write",
                                           grpc::internal::RpcMethod::BIDI_STREAMING);
    grpc::ClientContext context;
    std::unique_ptr<grpc::ClientReaderWriter<grpc::ByteBuffer, grpc::ByteBuffer>> stream(
        grpc::internal::ClientReaderWriterFactory<grpc::ByteBuffer, grpc::ByteBuffer>::Create(channel.get(), method,
                                                                                              &context));
    std::mutex mutex;
    std::condition_variable answered;
    std::deque<std::int64_t> unanswered;
    std::int64_t inFlight = 0, answers = 0, written = 0;
    bool ended = false;
    std::thread reader([&] {
        grpc::ByteBuffer answer;
        while (stream->Read(&answer)) {
            std::lock_guard lock(mutex);
            if (!unanswered.empty()) {
                inFlight -= unanswered.front();
                unanswered.pop_front();
            }
            ++answers;
            answered.notify_all();
        }
        std::lock_guard lock(mutex);
        ended = true;
        answered.notify_all();
    });
    auto const start = Clock::now();
    std::int64_t sent = 0;
    bool ok = true;
    while (ok && sent < bytes) {
        std::int64_t n = std::min(most, bytes - sent);
        {
            std::unique_lock lock(mutex);
            if (window > 0) {
                answered.wait(lock, [&] { return ended || window - inFlight >= disk::BlockSize; });
                if (ended) break;
                std::int64_t const room = window - inFlight;
                n = std::min(n, room - room % disk::BlockSize);
            }
            unanswered.push_back(n);
            inFlight += n;
        }
        ok = stream->Write(messages[static_cast<std::size_t>(n / disk::BlockSize - 1)]);
        if (ok) sent += n, ++written;
    }
    stream->WritesDone();
    reader.join();
    auto const status = stream->Finish();
    if (sent == bytes && answers == written && status.ok())
        return disk::mibPerSecond(bytes, disk::seconds(Clock::now() - start));
    std::fprintf(stderr, "the bare Write stream ended after %lld bytes, %lld answers: %s\n",
                 static_cast<long long>(sent), static_cast<long long>(answers), status.error_message().c_str());
    return std::nullopt;
}

// The Write stream beside its bare references of the same run: the protocol's shape (the
// window the service grants, one answer per message) and one gRPC stream without a window.
void bareWriteBeside(fs::path const& dir, double write, std::int64_t size) {
    auto const windowed = bareWriteStreamMiBs(dir, size, 40 * disk::BlockSize);
    auto const unwindowed = bareWriteStreamMiBs(dir, size, 0);
    if (windowed)
        zorv::bench::record("storage-service", "write-beside-bare-write-stream", write, "MiB/s",
                            Peer{"bare-write-stream-40-block-window", *windowed, "a bare Write stream of ready-made messages, 40-block window"});
    if (unwindowed)
        zorv::bench::record("storage-service", "write-beside-bare-stream", write, "MiB/s",
                            Peer{"bare-write-stream-no-window", *unwindowed, "one gRPC stream of ready-made messages, no window"});
    std::error_code ec;
    fs::remove_all(dir, ec);
    std::fflush(stdout);
}

using Extent = zorv::storage::ReadReply::Extent;

// Whether the extent's data, as the reader received it, is the content at its offset.
bool holds(disk::Content const& content, Extent const& extent, std::string& want) {
    want.resize(static_cast<std::size_t>(extent.size));
    content.fill(disk::BaseSeed, extent.offset(), want);
    std::size_t at = 0;
    for (auto const piece : extent.data) {
        if (want.compare(at, piece.size(), piece) != 0) return false;
        at += piece.size();
    }
    return true;
}

// Seconds to read the image through Read; every eighth chunk is checked against the content.
double readExtents(ServiceProcess& service, disk::Content const& content, UUID const& image, std::int64_t size) {
    ExtentReader reader(service.peer.channel, image, 0, size, service.peer.node, 0);
    std::string want;
    std::int64_t seen = 0;
    bool wrong = false;
    auto const start = Clock::now();
    auto read = reader.readViews([&](Extent const& extent) -> zorv::ex::expected<void> {
        seen += extent.size;
        if ((extent.offset() / disk::ChunkSize) % 8 == 0 && !holds(content, extent, want)) wrong = true;
        return {};
    });
    double const elapsed = disk::seconds(Clock::now() - start);
    if (!read) throw std::runtime_error(std::string("Read: ") + read.error().what());
    if (wrong) throw std::runtime_error("Read gave other bytes than were written");
    if (seen <= 0 || seen > size) throw std::runtime_error("Read gave " + std::to_string(seen) + " bytes");
    return elapsed;
}

// MiB/s of four readers of a quarter of the image each, at once: each on a connection of its
// own, or all four on the peer's one channel.
double readQuarters(ServiceProcess& service, disk::Content const& content, UUID const& image, std::int64_t size,
                    bool ownConnections) {
    std::int64_t const quarter = (size / 4 + disk::ChunkSize - 1) / disk::ChunkSize * disk::ChunkSize;
    std::vector<std::thread> readers;
    std::atomic<int> errors{0};
    auto const start = Clock::now();
    for (int q = 0; q < 4; ++q) {
        std::shared_ptr<grpc::ChannelInterface> channel = service.peer.channel;
        if (ownConnections) {
            grpc::ChannelArguments arguments;
            StorageService::tuneChannel(arguments);
            arguments.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
            channel = grpc::CreateCustomChannel(service.process.address(), grpc::InsecureChannelCredentials(), arguments);
        }
        readers.emplace_back([&, q, channel] {
            std::int64_t const from = std::min(size, q * quarter), to = std::min(size, from + quarter);
            ExtentReader reader(channel, image, from, to - from, service.peer.node, 0);
            std::string want;
            bool wrong = false;
            auto read = reader.readViews([&](Extent const& extent) -> zorv::ex::expected<void> {
                if ((extent.offset() / disk::ChunkSize) % 8 == 0 && !holds(content, extent, want)) wrong = true;
                return {};
            });
            if (!read || wrong) {
                std::fprintf(stderr, "quarter %d: %s\n", q, read ? "other bytes than were written" : read.error().what());
                ++errors;
            }
        });
    }
    for (auto& t : readers) t.join();
    double const elapsed = disk::seconds(Clock::now() - start);
    if (errors) throw std::runtime_error("a reader of the four failed");
    return disk::mibPerSecond(size, elapsed);
}

// Decoded: stored blocks carry their image keys and go only to callers with a verified
// certificate, and this bench's channel is plain.
double readBlocks(ServiceProcess& service, UUID const& image, std::int64_t size) {
    BlockReader reader(service.peer.channel, image, 0, size, service.peer.node, 0, st::ReadBlocksRequest::DECODED);
    std::int64_t blocks = 0;
    auto const start = Clock::now();
    auto read = reader.readAll([&](st::Block&) -> zorv::ex::expected<void> {
        ++blocks;
        return {};
    });
    double const elapsed = disk::seconds(Clock::now() - start);
    if (!read) throw std::runtime_error(std::string("ReadBlocks: ") + read.error().what());
    if (blocks == 0) throw std::runtime_error("ReadBlocks gave no blocks");
    return elapsed;
}

// CPU seconds of the children waited for so far (user and system).
double childrenCpuSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_CHILDREN, &usage);
    auto const seconds = [](timeval const& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// A read figure beside the loopback's own, iperf3 with as many TCP streams, measured now, and
// the CPU seconds per GiB that iperf3's senders and receivers took together for the TCP copies
// alone: the floor of what the serving process and the client spend on the wire. The iperf3
// processes are the only children waited for meanwhile, so the children's CPU counts them.
void besideLoopback(fs::path const& dir, char const* metric, double read, int streams) {
    constexpr int kSeconds = 3;
    double const cpuStart = childrenCpuSeconds();
    auto const loopback = zorv::bench::loopbackMiBs(dir, streams, kSeconds);
    if (!loopback) {
        std::printf("storage-service %s: no loopback figure (iperf3 is not installed or did not run)\n", metric);
        return;
    }
    zorv::bench::record("storage-service", metric, read, "MiB/s",
                        Peer{streams == 1 ? "iperf3-1-stream" : "iperf3-4-pairs", *loopback,
                             streams == 1 ? "iperf3, one TCP stream on loopback" : "iperf3, four pairs on loopback"});
    double const gib = *loopback * kSeconds / 1024;
    if (gib > 0)
        zorv::bench::record("storage-service", std::string(metric) + "-iperf3-cpu-s-per-gib",
                            (childrenCpuSeconds() - cpuStart) / gib, "s");
}

}  // namespace

int main() {
    std::int64_t const size = envNumber("ZORV_BENCH_STORAGE_SERVICE_MIB", 4096) * MiB;
    char const* place = std::getenv("ZORV_BENCH_STORAGE_SERVICE_DIR");
    fs::path const root =
        fs::path(place && *place ? place : PROGRAM_DIR) / ("storage-service-" + to_string(UUID::random()));
    fs::create_directories(root);
    disk::Content const content;
    char const* only = std::getenv("ZORV_BENCH_STORAGE_SERVICE_ONLY");
    std::string const steps = only ? only : "";
    int failed = 0;
    try {
        // The engine called directly, on a repository of the same kind.
        double directWrite = 0, directRead = 0;
        {
            zorv::storage::Backend backend([] { return 64; }, vfs::local::filesystem(), root / "direct", "");
            fs::create_directories(root / "direct");
            zorv::encryption::AtRestCredentials credentials;
            std::string const password = "storage fixture";
            credentials.password = zorv::secure_string(password.begin(), password.end());
            disk::must(backend.provision(UUID::random(), credentials, cipher::AES_256_GCM_V1,
                                         zorv::storage::Presets::Cloud),
                       "provision");
            disk::must(backend.setCompression(enc::COMPRESS_LZ4), "compression");
            UUID const image = UUID::random();
            auto const start = Clock::now();
            auto written = disk::writeImage(backend, content, disk::BaseSeed, disk::wholeImage(size),
                                            disk::imageMessage(image, size));
            directWrite = disk::mibPerSecond(size, disk::seconds(Clock::now() - start));
            disk::recoveryPoint(backend, image);
            auto const expected = [&](std::int64_t offset, gsl::span<char> out) {
                content.fill(disk::BaseSeed, offset, out);
            };
            // The CPU figure covers the timed pass alone: the engine's own read and decode, which
            // the serving process does too, without the check's second pass and its expected bytes.
            double cpu = 0;
            directRead = disk::mibPerSecond(size, readDirect(backend, written, size, cpu));
            zorv::bench::record("storage-service", "engine-direct-read-cpu-s-per-gib",
                                cpu / (double(size) / double(1 << 30)), "s");
            zorv::bench::record("storage-service", "engine-direct-read-cores-busy",
                                cpu / (double(size) / double(MiB) / directRead), "cores");
            std::fflush(stdout);
            disk::checkImage(backend, written, size, expected);
        }
        fs::remove_all(root / "direct");

        double write = 0, read = 0, blocksWrite = 0, blocksRead = 0, bigPackets = 0, smallPackets = 0, peak = 0,
               peak4 = 0, ownConnections = 0, oneConnection = 0, peakReaders = 0;
        {
            ServiceProcess service(root / "service", {});
            int const pid = service.process.pid();
            resetPeakRss(pid);
            UUID const image = UUID::random();
            mark("write");
            write = disk::mibPerSecond(size, writeExtents(service, content, image, size));
            mark("read");
            CpuMeter oneReader{pid};
            read = disk::mibPerSecond(size, readExtents(service, content, image, size));
            coresAtGoal("read", 0.4, directRead, oneReader.report("read", size));
            if (!steps.empty()) {
                std::printf("storage-service read: %.1f MiB/s (engine-direct %.1f, %.2fx); write %.1f (engine-direct %.1f)\n",
                            read, directRead, read / directRead, write, directWrite);
                bareWriteBeside(root / "bare", write, size);
                besideLoopback(root / "iperf3", "read-beside-loopback", read, 1);
                if (steps == "readers") {
                    mark("four-readers");
                    resetPeakRss(pid);
                    CpuMeter fourReaders{pid};
                    ownConnections = readQuarters(service, content, image, size, true);
                    coresAtGoal("read-4-connections", 0.8, directRead, fourReaders.report("read-4-connections", size));
                    peakReaders = peakRssMiB(pid);
                    std::printf("storage-service four readers on their own connections: %.1f MiB/s (%.2fx), peak %.1f MiB\n",
                                ownConnections, ownConnections / directRead, peakReaders);
                    besideLoopback(root / "iperf3", "read-4-connections-beside-loopback", ownConnections, 4);
                }
                std::error_code ec;
                fs::remove_all(root, ec);
                return 0;
            }
            UUID const encoded = UUID::random();
            mark("write-blocks");
            blocksWrite = disk::mibPerSecond(size, writeBlocks(service, content, encoded, size));
            mark("read-blocks");
            blocksRead = disk::mibPerSecond(size, readBlocks(service, encoded, size));
            mark("four-streams");
            peak = peakRssMiB(pid);

            // Four streams at once: two writers of a quarter image each and two whole-image readers.
            resetPeakRss(pid);
            std::vector<std::thread> streams;
            std::atomic<int> errors{0};
            for (int s = 0; s < 4; ++s) {
                streams.emplace_back([&, s] {
                    try {
                        UUID const id = UUID::random();
                        if (s % 2 == 0) {
                            writeExtents(service, content, id, size / 4);
                        } else {
                            readExtents(service, content, image, size);
                        }
                    } catch (std::exception const& e) {
                        std::fprintf(stderr, "stream %d: %s\n", s, e.what());
                        ++errors;
                    }
                });
            }
            for (auto& t : streams) t.join();
            if (errors) throw std::runtime_error("a stream of the four failed");
            peak4 = peakRssMiB(pid);

            mark("four-readers");
            resetPeakRss(pid);
            CpuMeter fourReaders{pid};
            ownConnections = readQuarters(service, content, image, size, true);
            coresAtGoal("read-4-connections", 0.8, directRead, fourReaders.report("read-4-connections", size));
            peakReaders = peakRssMiB(pid);
            oneConnection = readQuarters(service, content, image, size, false);
        }
        fs::remove_all(root / "service");
        {
            ServiceProcess service(root / "packets", {"--knobs", "max_read_packet_bytes=1048576"});
            UUID const image = UUID::random();
            writeExtents(service, content, image, size);
            bigPackets = disk::mibPerSecond(size, readExtents(service, content, image, size));
        }
        fs::remove_all(root / "packets");
        {
            ServiceProcess service(root / "small", {"--knobs", "max_read_packet_bytes=65536"});
            UUID const image = UUID::random();
            writeExtents(service, content, image, size);
            smallPackets = disk::mibPerSecond(size, readExtents(service, content, image, size));
        }
        zorv::bench::record("storage-service", "write", write, "MiB/s", Peer{"engine-direct", directWrite, "the engine called in process, same image"});
        bareWriteBeside(root / "bare", write, size);
        zorv::bench::record("storage-service", "read", read, "MiB/s", Peer{"engine-direct", directRead, "the engine called in process, same image"});
        zorv::bench::record("storage-service", "write-blocks", blocksWrite, "MiB/s");
        zorv::bench::record("storage-service", "read-blocks", blocksRead, "MiB/s");
        zorv::bench::record("storage-service", "read-1mib-packets", bigPackets, "MiB/s");
        zorv::bench::record("storage-service", "read-64kib-packets", smallPackets, "MiB/s");
        zorv::bench::record("storage-service", "read-4-connections", ownConnections, "MiB/s",
                            Peer{"engine-direct", directRead, "the engine called in process, same image"});
        zorv::bench::record("storage-service", "read-4-on-1-connection", oneConnection, "MiB/s",
                            Peer{"engine-direct", directRead, "the engine called in process, same image"});
        zorv::bench::record("storage-service", "peak-rss-mib-4-readers", peakReaders, "MiB");
        // The loopback's own limit, measured after the streams in the same run.
        besideLoopback(root / "iperf3", "read-beside-loopback", read, 1);
        besideLoopback(root / "iperf3", "read-4-connections-beside-loopback", ownConnections, 4);
        // The worst of the two: four streams at once, beside one stream at a time.
        zorv::bench::record("storage-service", "peak-rss-mib", peak4, "MiB", Peer{"one-stream", peak, "the serving process with one stream at a time"});
    } catch (std::exception const& e) {
        std::fprintf(stderr, "storage-service bench: %s\n", e.what());
        failed = 1;
    }
    std::error_code ec;
    fs::remove_all(root, ec);
    return failed;
}
