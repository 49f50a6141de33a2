// Replication between real mirrowd processes on loopback over mutual TLS: the engine
// benchmark's disk-like image (64 KiB blocks, 40% random, 30% zero, 30% text) as one point on
// agent A's node, replicated to agent B (same suite and compression: ENCODED) and to agent C
// (other compression: DECODED), then a 5% incremental to B. Beside them `rsync -a` of A's
// repository into an empty directory, and again after the incremental. Also the peak resident
// memory of each agent. ZORV_BENCH_REPLICATION_MIB sets the image size (default 4096); the
// agents live under ZORV_BENCH_REPLICATION_DIR (default a fresh directory under /var/tmp).
// ZORV_BENCH_REPLICATION_QUICK=1 runs the three replications and the engine's own copies and
// prints their rates and CPU seconds, without the other peers or result rows. Each full copy is
// also measured beside a bare stream of its shape (see bareStreamMiBs).

#include <time.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>

#include "backend/replicationagents.h"
#include "common/crypto/compression.h"
#include "common/loopback.h"
#include "datapath/blockmessage.h"
#include "common/config/config.h"
#include "client/storage/blockwriter.h"
#include "client/storage/streambase.h"
#include "common/diskimage.h"
#include "common/programrun.h"
#include "common/freeport.h"
#include "replication.grpc.pb.h"
#include "results.h"
#include "storage/backend/backend.h"
#include "vfs/local.h"

namespace fs = std::filesystem;
namespace pr = zorv::proto::replication;
using namespace zorv::bench::disk;
using zorv::bench::Peer;
using zorv::bench::envInteger;
using zorv::test::AgentSite;

namespace {

double timedRun(std::vector<std::string> const& argv, char const* what, std::string* out = nullptr) {
    std::vector<zorv::detail::CommandElement> elements;
    for (auto const& a : argv) elements.push_back({a, elements.empty()});
    auto const start = Clock::now();
    auto result = zorv::detail::runCommandSeparately(elements);
    double const secs = seconds(Clock::now() - start);
    if (!result) throw std::runtime_error(std::string(what) + ": " + result.error().what());
    if (result.value().exitCode != 0) throw std::runtime_error(std::string(what) + " failed: " + result.value().err);
    if (out) *out = result.value().out;
    return secs;
}

// What rsync moves: the repository's bytes (compressed, without the image's zero blocks), and
// how fast one thread reads them back from the page cache, which bounds a copy of them.
struct RepositoryRead {
    std::int64_t bytes = 0;
    std::int64_t files = 0;
    double seconds = 0;
};

RepositoryRead readRepository(fs::path const& dir) {
    RepositoryRead r;
    std::vector<char> buffer(1 << 20);
    auto const start = Clock::now();
    for (auto const& entry : fs::recursive_directory_iterator(dir)) {
        if (!entry.is_regular_file()) continue;
        std::ifstream in(entry.path(), std::ios::binary);
        while (in.read(buffer.data(), std::streamsize(buffer.size())) || in.gcount() > 0) r.bytes += in.gcount();
        ++r.files;
    }
    r.seconds = seconds(Clock::now() - start);
    return r;
}

// Plain TCP over loopback with iperf3, one stream for 3 s: the network path's own limit beside
// the replication's one mutual-TLS stream. Returns MiB/s, or a negative value without iperf3.
double loopbackMiBs(fs::path const& dir) {
    if (!fs::exists("/usr/bin/iperf3")) return -1;
    fs::create_directories(dir);
    int const port = zorv::test::freePort();
    zorv::test::MirrowdProcess server("/usr/bin/iperf3", dir,
                                      {"-s", "-1", "-B", "127.0.0.1", "-p", std::to_string(port)}, {});
    std::string out;
    for (int attempt = 0;; ++attempt) {
        try {
            timedRun({"/usr/bin/iperf3", "-c", "127.0.0.1", "-p", std::to_string(port), "-t", "3", "-f", "m"},
                     "iperf3", &out);
            break;
        } catch (std::exception const&) {
            // The server may not listen yet.
            if (attempt >= 50) throw;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    // The receiver's summary: "... 12345 Mbits/sec ... receiver".
    auto const at = out.rfind("receiver");
    if (at == std::string::npos) return -1;
    auto const line = out.rfind('\n', at);
    std::string const tail = out.substr(line == std::string::npos ? 0 : line, at - (line == std::string::npos ? 0 : line));
    auto const unit = tail.find("Mbits/sec");
    if (unit == std::string::npos) return -1;
    auto const number = tail.rfind(' ', unit - 2);
    return std::atof(tail.substr(number + 1, unit - number - 1).c_str()) * 1e6 / 8 / double(MiB);
}

// Writes the blocks `which` selects with the content of `seed` through the combination, as a
// backup writes them (zero blocks of a full image are left out).
zorv::UUID writeImage(StorageCombo& combo, zorv::UUID const& endpoint, std::int64_t size, std::uint64_t seed,
                      zorv::UUID const& parent, std::function<bool(std::int64_t)> which, std::int64_t& written) {
    Content content;
    zorv::proto::storage::CreateRequest create;
    *create.mutable_endpoint_id() = endpoint;
    create.set_size(size);
    create.set_block_size(BlockSize);
    if (parent != zorv::UUID::null) *create.mutable_parent_id() = parent;
    long resume = 0;
    auto started = combo.StartImage(create, "host-a", resume, std::nullopt, std::nullopt, StorageComparison::None);
    if (!started) throw started.error();
    auto& writer = started->first;
    StreamWriter::BadBlocks none;
    std::vector<char> block(BlockSize);
    written = 0;
    for (std::int64_t n = 0; n * BlockSize < size; ++n) {
        if (!which(n)) continue;
        content.block(seed, n, block.data());
        writer->Write(static_cast<long>(n * BlockSize), gsl::span<char const>(block.data(), block.size()),
                      StorageComparison::None, none);
        written += BlockSize;
    }
    writer->Finish();
    return zorv::UUID(writer->imageId());
}

// The incremental over `full` with 5% of the blocks changed (every twentieth) and its point an
// hour after the full one's; the bytes it changed.
std::int64_t incrementalPoint(StorageCombo& combo, zorv::UUID const& endpoint, std::int64_t size, zorv::UUID const& full) {
    std::int64_t changed = 0;
    zorv::UUID const incremental = writeImage(
        combo, endpoint, size, BaseSeed + 1, full, [](std::int64_t n) { return n % 20 == 7; }, changed);
    google::protobuf::Timestamp time;
    time.set_seconds(1770003600);
    if (auto made = combo.CreateRecoveryPoint(endpoint, {incremental}, {{"machine_name", "host-a"}}, time); !made)
        throw made.error();
    return changed;
}

struct Run {
    double seconds = 0;
    std::int64_t copyTotal = 0;
};

Run replicate(StorageCombo& through, pr::StartRequest const& request) {
    auto stub = pr::Replication::NewStub(through.channel());
    grpc::ClientContext context;
    auto const start = Clock::now();
    auto reader = stub->Replicate(&context, request);
    zorv::proto::job::Job message;
    Run run;
    int succeeded = 0;
    while (reader->Read(&message)) {
        if (message.state() == zorv::proto::job::Job::FAILED) throw std::runtime_error("job failed: " + message.DebugString());
        if (message.state() != zorv::proto::job::Job::SUCCEEDED) continue;
        ++succeeded;
        for (auto const& phase : message.replication().phases())
            if (phase.has_copy()) run.copyTotal += phase.copy().total_bytes();
    }
    auto status = reader->Finish();
    run.seconds = seconds(Clock::now() - start);
    if (!status.ok()) throw std::runtime_error("Replicate: " + status.error_message());
    if (succeeded == 0) throw std::runtime_error("Replicate made no job");
    return run;
}

// The limit: the engine copying the image between two Backends of one process, its blocks as
// stored (encoded, under the source's key) or decoded and encoded again. Returns seconds.
struct EngineCopy {
    double encoded = 0;
    double decoded = 0;
};

EngineCopy engineCopy(fs::path const& dir, std::int64_t size) {
    namespace cipher = zorv::proto::storageencryption;
    namespace enc = zorv::proto::storageencoding;
    auto repository = [&](fs::path const& at, enc::Compression compression) {
        fs::create_directories(at);
        auto backend = std::make_unique<zorv::storage::Backend>([] { return 64; }, vfs::local::filesystem(), at, "");
        zorv::encryption::AtRestCredentials credentials;
        credentials.password = zorv::secure_string("engine copy");
        must(backend->provision(zorv::UUID::random(), credentials, cipher::AES_256_GCM_V1,
                                zorv::storage::Presets::Cloud),
             "provision");
        must(backend->setCompression(compression), "compression");
        return backend;
    };
    auto from = repository(dir / "x", enc::COMPRESS_LZ4);
    Content content;
    zorv::UUID const id = zorv::UUID::random();
    auto image = writeImage(*from, content, BaseSeed, wholeImage(size), imageMessage(id, size));
    auto const key = image->info().imageKey;
    EngineCopy out;
    for (bool const decoded : {false, true}) {
        auto to = repository(dir / (decoded ? "z" : "y"), decoded ? enc::COMPRESS_ZSTD : enc::COMPRESS_LZ4);
        auto const start = Clock::now();
        std::optional<zorv::crypt::SymmetricKey> given;
        if (!decoded) given = zorv::crypt::SymmetricKey{key.key, {}};
        auto target = must(to->createImage(imageMessage(id, size), given), "create copy");
        auto projection = must(from->imageProjection(id, std::int64_t(0), 0, size), "projection");
        std::optional<std::string> failed;
        must(from->readBlocks(projection, 0, size, decoded,
                              [&](zorv::proto::storage::Block& block) {
                                  if (failed) return;
                                  if (auto w = to->writeBlock(target, block); !w) failed = w.error().what();
                              }),
             "read blocks");
        if (failed) throw std::runtime_error("write block: " + *failed);
        must(to->finishImage(target), "finish copy");
        (decoded ? out.decoded : out.encoded) = seconds(Clock::now() - start);
        to->stop();
    }
    from->stop();
    return out;
}

// What one WriteBlocks-shaped stream carries from this process to another over mutual TLS, with
// nothing parsed or stored at either end: the bare stream server answers every message as the
// service does, with a window of 40 blocks, and this client keeps as many messages unanswered as
// the block writer does, hinting a write to wait for the next as it does. The messages are those
// of a full copy of the bench's image: a hello, then for each block written one data block as
// the copy sends it (below), then an end of line; the data comes from one buffer, not copied.
// Certificates and channel arguments are those of the agents' storage channels. Returns the
// image's MiB per second, or nothing when a step failed.
std::optional<double> bareStreamMiBs(fs::path const& dir, zorv::test::Pki const& pki, fs::path const& clientAuth,
                                     std::int64_t size, bool encoded, std::size_t window) {
    namespace st = zorv::proto::storage;
    std::string const name = "backend@" + to_string(zorv::UUID::random());
    pki.issue(name, dir / "auth");
    zorv::bench::loopback::PortServer server({ZORV_BENCH_STREAM_SERVER, (dir / "auth" / "ca-certificate.pem").string(),
                                              (dir / "auth" / "certificate.pem").string(),
                                              (dir / "auth" / "key.pem").string(), "--answer-blocks"},
                                             dir);
    if (server.address().empty()) {
        std::fprintf(stderr, "the bare stream's server did not start\n");
        return std::nullopt;
    }
    auto const text = [](fs::path const& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    grpc::SslCredentialsOptions tls;
    tls.pem_root_certs = text(clientAuth / "ca-certificate.pem");
    tls.pem_cert_chain = text(clientAuth / "certificate.pem");
    tls.pem_private_key = text(clientAuth / "key.pem");
    auto args = zorv::streams::channelArguments();
    args.SetSslTargetNameOverride(name);
    auto const channel = grpc::CreateCustomChannel(server.address(), grpc::SslCredentials(tls), args);

    // The messages, made before the clock starts.
    Content content;
    std::vector<char> raw(BlockSize);
    std::vector<char> packed(static_cast<std::size_t>(2 * BlockSize));
    std::string const bytes = zorv::bench::incompressibleBytes(static_cast<std::size_t>(BlockSize));
    // ENCODED: the blocks as the source stores them, LZ4 and sealed, with their tag and the image
    // key. DECODED: the destination of another compression takes plain blocks, raw and whole,
    // and encodes them itself.
    auto const compression =
        encoded ? zorv::proto::storageencoding::COMPRESS_LZ4 : zorv::proto::storageencoding::COMPRESS_OFF;
    st::DataBlock fields;
    if (encoded) {
        fields.set_hash(std::string(16, 'h'));
        fields.mutable_encoding()->set_cipher(zorv::proto::storageencryption::AES_256_GCM_V1);
        fields.mutable_encoding()->set_unwrapped_image_key(std::string(32, 'k'));
    } else {
        fields.mutable_encoding()->set_cipher(zorv::proto::storageencryption::NULL_CIPHER);
    }
    std::string restPacked, restRaw;
    fields.mutable_encoding()->set_compression(compression);
    fields.SerializeToString(&restPacked);
    fields.mutable_encoding()->set_compression(zorv::proto::storageencoding::COMPRESS_OFF);
    fields.SerializeToString(&restRaw);
    std::vector<grpc::ByteBuffer> messages;
    {
        st::WriteBlocksRequest hello;
        *hello.mutable_hello()->mutable_image_id() = zorv::UUID::random();
        *hello.mutable_hello()->mutable_node_id() = zorv::UUID::random();
        grpc::Slice whole(hello.SerializeAsString());
        messages.emplace_back(&whole, 1);
    }
    for (std::int64_t n = 0; n * BlockSize < size; ++n) {
        auto const kind = Content::kind(BaseSeed, n);
        if (kind == Content::Zero) continue;
        std::size_t kept = static_cast<std::size_t>(BlockSize);
        if (kind == Content::Text && encoded) {
            content.block(BaseSeed, n, raw.data());
            auto const packedSize = compressBlock(gsl::span<char const>(raw.data(), raw.size()),
                                                  gsl::span<char>(packed.data(), packed.size()), compression, n);
            if (packedSize < BlockSize) kept = static_cast<std::size_t>(packedSize);
        }
        messages.push_back(zorv::bench::writeBlocksMessage(n * BlockSize, std::string_view(bytes.data(), kept),
                                                           kept < bytes.size() ? restPacked : restRaw));
    }
    {
        st::WriteBlocksRequest eol;
        eol.mutable_eol();
        grpc::Slice whole(eol.SerializeAsString());
        messages.emplace_back(&whole, 1);
    }

    grpc::internal::RpcMethod const method("/zorv.proto.storage.Storage/WriteBlocks",
                                           grpc::internal::RpcMethod::BIDI_STREAMING);
    grpc::ClientContext context;
    std::unique_ptr<grpc::ClientReaderWriter<grpc::ByteBuffer, grpc::ByteBuffer>> stream(
        grpc::internal::ClientReaderWriterFactory<grpc::ByteBuffer, grpc::ByteBuffer>::Create(channel.get(), method,
                                                                                              &context));
    std::mutex mutex;
    std::condition_variable answered;
    std::size_t answers = 0;
    bool ended = false;
    std::thread reader([&] {
        grpc::ByteBuffer answer;
        for (;;) {
            bool const got = stream->Read(&answer);
            std::lock_guard lock(mutex);
            if (got) ++answers;
            else ended = true;
            answered.notify_all();
            if (!got) return;
        }
    });
    auto const start = Clock::now();
    std::size_t written = 0;
    // The hello's answer first, as the writer waits for it.
    auto const waitFor = [&](std::size_t count) {
        std::unique_lock lock(mutex);
        answered.wait(lock, [&] { return ended || answers >= count; });
        return answers >= count;
    };
    bool ok = stream->Write(messages[0]) && waitFor(1);
    written = 1;
    std::size_t const last = messages.size() - 1;
    while (ok && written < last) {
        if (!waitFor(written + 1 > window ? written + 1 - window : 0)) {
            ok = false;
            break;
        }
        std::size_t inflight;
        {
            std::lock_guard lock(mutex);
            inflight = written + 1 - answers;
        }
        grpc::WriteOptions options;
        if (written + 1 < last && inflight < window) options.set_buffer_hint();
        ok = stream->Write(messages[written], options);
        ++written;
    }
    ok = ok && waitFor(last) && stream->Write(messages[last]) && waitFor(last + 1);
    double const secs = seconds(Clock::now() - start);
    stream->WritesDone();
    reader.join();
    auto const status = stream->Finish();
    if (!ok || !status.ok()) {
        std::fprintf(stderr, "the bare stream ended after %zu messages: %s\n", written, status.error_message().c_str());
        return std::nullopt;
    }
    return double(size) / double(MiB) / secs;
}

std::int64_t peakRssMiB(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::atoll(line.c_str() + 6) / 1024;
    return -1;
}

// User plus system CPU seconds the process has used so far.
double cpuSeconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto const close = text.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i)
        if (i == 14 || i == 15) ticks += std::atof(field.c_str());
    return ticks / double(::sysconf(_SC_CLK_TCK));
}

std::string loadText() {
    std::ifstream in("/proc/loadavg");
    std::string one;
    in >> one;
    return one;
}

// A phase boundary on the monotonic clock (what `perf record -k CLOCK_MONOTONIC` stamps), with
// the 1-minute load, so that a profile of the whole run can be cut by phase.
void mark(char const* what) {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    std::printf("mark %-22s %.3f load %s\n", what, double(now.tv_sec) + double(now.tv_nsec) / 1e9, loadText().c_str());
    std::fflush(stdout);
}

}  // namespace

int main() {
    try {
        std::int64_t const size = envInteger("ZORV_BENCH_REPLICATION_MIB", 4096) * MiB;
        fs::path base;
        if (char const* d = std::getenv("ZORV_BENCH_REPLICATION_DIR"); d && *d) {
            base = d;
            fs::create_directories(base);
        } else {
            std::string tmpl = "/var/tmp/zorv-bench-replication-XXXXXX";
            if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
            base = tmpl;
        }
        zorv::UUID const clientId = zorv::UUID::random();
        zorv::test::Pki pki(base / "pki");
        // The bench directs the agents (it adds their nodes), so it holds the director's name.
        pki.issue("director@" + to_string(clientId), base / "client" / "backend" / "auth");
        ::setenv("__ZORV_MUTABLE_ROOT", (base / "client").c_str(), 1);
        auto* config = zorv::StartupConfig::instance();
        config->serviceNodeId = clientId;
        config->grpcSecureChannels = true;
        config->useGrpcSslTargetNameOverride = true;

        AgentSite a(base / "a", pki, zorv::proto::storageencoding::COMPRESS_LZ4);
        AgentSite b(base / "b", pki, zorv::proto::storageencoding::COMPRESS_LZ4);
        AgentSite c(base / "c", pki, zorv::proto::storageencoding::COMPRESS_ZSTD);
        for (auto* site : {&a, &b, &c}) {
            site->extraEnv.emplace("DIRECTOR_SERVICE_NODE_ID", to_string(clientId));
            site->logLevel = "2";
            site->start();
        }
        std::printf("agents: a pid %d, b pid %d, c pid %d, bench pid %d\n", int(a.process->pid()),
                    int(b.process->pid()), int(c.process->pid()), int(::getpid()));
        auto sourceCombo = a.combo();
        (void)b.combo();
        (void)c.combo();
        zorv::UUID const endpoint = zorv::UUID::random();

        std::int64_t written = 0;
        zorv::UUID const full = writeImage(
            *sourceCombo, endpoint, size, BaseSeed, zorv::UUID::null,
            [](std::int64_t n) { return Content::kind(BaseSeed, n) != Content::Zero; }, written);
        google::protobuf::Timestamp time;
        time.set_seconds(1770000000);
        if (auto made = sourceCombo->CreateRecoveryPoint(endpoint, {full}, {{"machine_name", "host-a"}}, time); !made)
            throw made.error();
        double const mib = double(size) / double(MiB);
        std::printf("image %.0f MiB (%.0f MiB of data) under %s\n", mib, double(written) / double(MiB), base.c_str());

        auto request = [&](AgentSite const& to) {
            pr::StartRequest r;
            *r.mutable_endpoint_id() = endpoint;
            *r.mutable_source() = a.description();
            *r.mutable_destination() = to.description();
            r.set_type(pr::StartRequest::SYNC);
            return r;
        };

        // The bare stream of a copy's shape, at the server's window and at the writer's.
        fs::path const clientAuth = base / "client" / "backend" / "auth";
        auto bareRun = [&](char const* what, bool encoded, std::size_t window) {
            mark("bare-stream");
            std::string const load = loadText();
            fs::path const dir = base / ("bare-" + std::string(what) + "-" + std::to_string(window));
            auto const rate = bareStreamMiBs(dir, pki, clientAuth, size, encoded, window);
            fs::remove_all(dir);
            std::printf("bare stream %-11s window %3zu %7.1f MiB/s, load %s -> %s\n", what, window, rate.value_or(0),
                        load.c_str(), loadText().c_str());
            std::fflush(stdout);
            return rate;
        };
        // The server grants 40 blocks; the block writer keeps up to 100 in flight.
        struct Bare {
            std::optional<double> served, writer;
        };
        auto bare = [&](char const* what, bool encoded) {
            return Bare{bareRun(what, encoded, 40), bareRun(what, encoded, BlockWriter::kMaxInflightBlocks)};
        };

        mark("engine-copy");
        if (envInteger("ZORV_BENCH_REPLICATION_QUICK", 0) != 0) {
            // The replications alone, with each agent's CPU seconds: for comparing builds back to
            // back on a busy machine, where the peers' figures would come from other moments.
            // Each full copy beside the engine's own copy of the same image, made just before it.
            auto timed = [&](char const* what, AgentSite const& to, double megabytes, double engineSeconds) {
                std::string const load = loadText();
                mark(what);
                double const cpuA = cpuSeconds(a.process->pid());
                double const cpuTo = cpuSeconds(to.process->pid());
                auto const run = replicate(*sourceCombo, request(to));
                std::printf("quick %-11s %7.1f MiB/s %6.2f s, cpu source %.2f s, destination %.2f s, load %s -> %s\n",
                            what, megabytes / run.seconds, run.seconds, cpuSeconds(a.process->pid()) - cpuA,
                            cpuSeconds(to.process->pid()) - cpuTo, load.c_str(), loadText().c_str());
                mark("done");
                if (engineSeconds > 0)
                    std::printf("quick %-11s engine's own copy %7.1f MiB/s: %.2fx\n", what, megabytes / engineSeconds,
                                engineSeconds / run.seconds);
            };
            auto const limit = engineCopy(base / "engine", size);
            timed("encoded", b, mib, limit.encoded);
            bare("encoded", true);
            timed("decoded", c, mib, limit.decoded);
            bare("decoded", false);
            std::int64_t const changed = incrementalPoint(*sourceCombo, endpoint, size, full);
            timed("incremental", b, double(changed) / double(MiB), 0);
            for (auto* site : {&a, &b, &c}) {
                site->process->signal(SIGTERM);
                site->process->wait();
            }
            if (!std::getenv("ZORV_BENCH_REPLICATION_DIR")) fs::remove_all(base);
            return 0;
        }
        auto const limit = engineCopy(base / "engine", size);
        std::printf("engine copy: encoded %.1f s, decoded %.1f s\n", limit.encoded, limit.decoded);

        std::string const loadBefore = loadText();
        mark("rsync");
        double const rsyncFull = timedRun({"/usr/bin/rsync", "-a", (a.dir / "storage").string() + "/",
                                           (base / "rsync").string() + "/"},
                                          "rsync");
        auto const repository = readRepository(a.dir / "storage");
        double const repositoryMib = double(repository.bytes) / double(MiB);
        std::printf("rsync: %.0f MiB in %lld files in %.2f s (%.0f MiB/s of repository bytes); one thread reads them "
                    "from the page cache at %.0f MiB/s\n",
                    repositoryMib, static_cast<long long>(repository.files), rsyncFull, repositoryMib / rsyncFull,
                    repositoryMib / repository.seconds);
        mark("encoded");
        auto const encoded = replicate(*sourceCombo, request(b));
        auto const bareEncoded = bare("encoded", true);
        mark("decoded");
        auto const decoded = replicate(*sourceCombo, request(c));
        auto const bareDecoded = bare("decoded", false);
        mark("full-copies-done");
        std::printf("encoded %.2f s, decoded %.2f s\n", encoded.seconds, decoded.seconds);
        double const loopback = loopbackMiBs(base / "iperf3");
        std::printf("iperf3 loopback, one TCP stream: %.0f MiB/s\n", loopback);
        std::printf("load (1 min) %s before, %s after the full copies\n", loadBefore.c_str(), loadText().c_str());
        // rsync copies the repository's files on this machine, with no channel between two agents:
        // beside it, not like for like.
        zorv::bench::record("replication", "encoded", mib / encoded.seconds, "MiB/s",
                            Peer{"rsync", mib / rsyncFull, "rsync -a of the repository folder, local, no TLS"});
        zorv::bench::record("replication", "encoded-limit", mib / encoded.seconds, "MiB/s",
                            Peer{"engine-copy", mib / limit.encoded, "the engine's own copy of the image, in process"});
        zorv::bench::record("replication", "decoded", mib / decoded.seconds, "MiB/s",
                            Peer{"engine-copy", mib / limit.decoded, "the engine's own decoded copy, in process"});
        // How far the stream's shape itself bounds each copy: the same messages over the same kind
        // of channel, with nothing parsed or stored.
        for (auto const& [name, took, figures] :
             {std::tuple{"encoded", encoded.seconds, bareEncoded}, std::tuple{"decoded", decoded.seconds, bareDecoded}}) {
            std::string const row = std::string(name) + "-beside-bare-stream";
            if (figures.served)
                zorv::bench::record("replication", row, mib / took, "MiB/s",
                                    Peer{"bare-stream-window-40", *figures.served,
                                         "bare stream of the same messages, 40-block window"});
            if (figures.writer)
                zorv::bench::record("replication", row + "-writer-window", mib / took, "MiB/s",
                                    Peer{"bare-stream-window-100", *figures.writer,
                                         "bare stream of the same messages, 100-block window"});
        }

        // 5% of the blocks changed: every twentieth.
        std::int64_t const changed = incrementalPoint(*sourceCombo, endpoint, size, full);
        mark("rsync-incremental");
        double const rsyncIncremental = timedRun({"/usr/bin/rsync", "-a", (a.dir / "storage").string() + "/",
                                                  (base / "rsync").string() + "/"},
                                                 "rsync again");
        mark("incremental");
        auto const sent = replicate(*sourceCombo, request(b));
        mark("incremental-done");
        double const changedMib = double(changed) / double(MiB);
        std::printf("load (1 min) %s after the incremental\n", loadText().c_str());
        zorv::bench::record("replication", "incremental", changedMib / sent.seconds, "MiB/s",
                            Peer{"rsync", changedMib / rsyncIncremental,
                                 "rsync -a of the repository folder again, local, no TLS"});
        zorv::bench::record("replication", "incremental-sent-ratio", double(sent.copyTotal) / double(changed), "x");

        std::int64_t peak = 0;
        for (auto* site : {&a, &b, &c}) peak = std::max(peak, peakRssMiB(site->process->pid()));
        zorv::bench::record("replication", "peak-rss-mib", double(peak), "MiB", Peer{"goal", 256});

        for (auto* site : {&a, &b, &c}) {
            site->process->signal(SIGTERM);
            site->process->wait();
        }
        if (!std::getenv("ZORV_BENCH_REPLICATION_DIR")) fs::remove_all(base);
        return 0;
    } catch (std::exception const& e) {
        std::fprintf(stderr, "bench_replication: %s\n", e.what());
        return 1;
    }
}
