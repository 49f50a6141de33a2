// The storage data path's streams over the network: the extent and block writers and the extent
// and block readers (encoded blocks) against the agent's Storage service in a program of its own
// (zorv_test_storage_service, one local-directory node over a format-3 object store, LZ4 and
// AES-256-GCM) on a mutual-TLS loopback channel, each beside the same work done straight on a
// Backend in this process (the local path). The block writer compresses and enciphers on the
// client, on a few of the worker pool's threads; the extent writer hands plain extents to the
// server, which encodes them. The client's channel has the storage combination's arguments and
// its heap the programs' arena cap. Each figure is the median of several passes.
//
// Also: bytes the service stored per second during the block write beside fio's sequential
// write of as many bytes, with a final fsync, on the same file system; the peak resident memory
// of this process while it is only a client of the serving program; beside the reads, the
// loopback's own throughput for one TCP stream with iperf3, when installed, and beside the block
// read what one TLS connection carries with plain OpenSSL (tls-stream) and one gRPC stream over
// the reader's TLS channel from a bare server (grpc-tls-stream), and beside the block write's
// stored bytes one gRPC stream of ready-made block messages towards that server over the
// writer's channel (grpc-tls-write-stream). Against the tests'
// storage server in this process (it has the in-process channel and the forced faults the
// service lacks): both writers over its in-process channel (no socket, no TLS), and the cost of
// one forced UNAVAILABLE in the middle of a block write over mutual TLS (bytes sent again,
// seconds beyond a clean write of the same image). Those rows write at most 512 MiB and the
// resend rows 256 MiB: the test server keeps a copy of every message it takes in until cleared.
// ZORV_STORAGE_SERVICE_PROGRAM serves the streams from another build's program.
//
// ZORV_BENCH_DATAPATH_MIB sets the image size in MiB (default 2048), ZORV_BENCH_DATAPATH_PASSES
// the passes (default 3); ZORV_BENCH_DATAPATH_HEAP adds each client phase's heap peaks on
// stderr; ZORV_BENCH_DATAPATH_ONLY=streams runs the four streams alone (no peers, to profile or
// count context switches, which each stream prints on stderr); =block-write runs the block write
// and the engine's own write in this process, one after the other in each pass. Repositories
// live in fresh directories beside the program.
#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/client_interceptor.h>
#include <gsl/span>

#include "common/config/channel.h"
#include "common/config/config.h"
#include "common/config/testpeers.h"
#include "client/storage/blockreader.h"
#include "client/storage/blockwriter.h"
#include "client/storage/extentreader.h"
#include "client/storage/extentwriter.h"
#include "client/storage/testserver.h"
#include "common/loopback.h"
#include "common/fio.h"
#include "common/serviceprocess.h"
#include "os/command.h"
#include "blockmessage.h"
#include "os/heap.h"
#include "results.h"
#include "storagepeer.h"
#include "storage/backend/backend.h"
#include "storage.grpc.pb.h"

namespace {

namespace fs = std::filesystem;
namespace st = zorv::proto::storage;
namespace enc = zorv::proto::storageencoding;
namespace cipher = zorv::proto::storageencryption;
using Clock = std::chrono::steady_clock;
using zorv::UUID;

constexpr std::int64_t MiB = 1 << 20;
constexpr std::int64_t BlockSize = 64 << 10;
constexpr std::int64_t Chunk = 4 * MiB;

std::int64_t envNumber(char const* name, std::int64_t fallback) {
    char const* text = std::getenv(name);
    return text && *text ? std::atoll(text) : fallback;
}

std::uint64_t mix(std::uint64_t x) {
    x += 0x9e3779b97f4a7c15ull;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
    return x ^ (x >> 31);
}

// The text that fill() copies its compressible blocks from (4 MiB, always the same). Made
// before the writes and let go of before the reads: the bench's own content source is no part of
// the client's memory while it reads.
std::string& textSource() {
    static std::string text;
    return text;
}

std::string const& makeText() {
    std::string& t = textSource();
    if (!t.empty()) return t;
    t.reserve(static_cast<std::size_t>(4 * MiB + 16));
    std::uint64_t x = 3;
    while (t.size() < 4 * MiB) {
        x = mix(x);
        for (int i = 0; i < 2 + static_cast<int>(x % 8); ++i) t += static_cast<char>('a' + (mix(x + i) % 26));
        t += ' ';
    }
    return t;
}

void dropText() { std::string().swap(textSource()); }

// Disk-like content: per 64 KiB block, 40% random, 30% zeros, 30% text that compresses.
void fill(std::int64_t offset, gsl::span<char> out) {
    std::string const& text = makeText();
    for (std::int64_t at = 0; at < static_cast<std::int64_t>(out.size()); at += BlockSize) {
        std::int64_t const index = (offset + at) / BlockSize;
        std::uint64_t const h = mix(static_cast<std::uint64_t>(index));
        char* p = out.data() + at;
        std::int64_t const n = std::min<std::int64_t>(BlockSize, static_cast<std::int64_t>(out.size()) - at);
        switch (h % 10) {
        case 0: case 1: case 2: case 3: {
            std::uint64_t x = h | 1;
            for (std::int64_t i = 0; i + 8 <= n; i += 8) {
                x ^= x << 13, x ^= x >> 7, x ^= x << 17;
                std::memcpy(p + i, &x, 8);
            }
            break;
        }
        case 4: case 5: case 6: std::memset(p, 0, static_cast<std::size_t>(n)); break;
        default: std::memcpy(p, text.data() + h % (text.size() - BlockSize), static_cast<std::size_t>(n));
        }
    }
}

double mibPerSecond(std::int64_t bytes, Clock::duration d) {
    return double(bytes) / double(MiB) / std::chrono::duration<double>(d).count();
}

double mibPerSecond(std::int64_t bytes, double seconds) { return double(bytes) / double(MiB) / seconds; }

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

template <typename T>
T must(zorv::ex::expected<T> value, char const* what) {
    if (!value) throw std::runtime_error(std::string(what) + ": " + value.error().what());
    return std::move(*value);
}
void must(zorv::ex::expected<void> value, char const* what) {
    if (!value) throw std::runtime_error(std::string(what) + ": " + value.error().what());
}

using Remote = zorv::bench::StoragePeer;

// Writes the image through a stream writer, chunk by chunk.
Clock::duration writeThrough(StreamWriter& writer, std::int64_t size) {
    std::string chunk(static_cast<std::size_t>(Chunk), '\0');
    StreamWriter::BadBlocks none;
    auto const start = Clock::now();
    for (std::int64_t offset = 0; offset < size; offset += Chunk) {
        std::int64_t const n = std::min(Chunk, size - offset);
        fill(offset, gsl::span<char>(chunk.data(), static_cast<std::size_t>(n)));
        writer.Write(offset, gsl::span<char const>(chunk.data(), static_cast<std::size_t>(n)), StorageComparison::None,
                     none);
    }
    writer.Finish();
    return Clock::now() - start;
}

Clock::duration writeLocal(zorv::storage::Backend& backend, UUID const& image, std::int64_t size) {
    st::Image message;
    *message.mutable_id() = image;
    *message.mutable_parent_id() = UUID::null;
    *message.mutable_volume_id() = UUID::null;
    message.mutable_attributes();
    message.set_size(size);
    message.set_block_size(static_cast<std::int32_t>(BlockSize));
    std::string chunk(static_cast<std::size_t>(Chunk), '\0');
    auto const start = Clock::now();
    auto created = must(backend.createImage(message, std::nullopt), "createImage");
    for (std::int64_t offset = 0; offset < size; offset += Chunk) {
        std::int64_t const n = std::min(Chunk, size - offset);
        fill(offset, gsl::span<char>(chunk.data(), static_cast<std::size_t>(n)));
        must(backend.write(created, offset, gsl::span<char const>(chunk.data(), static_cast<std::size_t>(n)), false,
                           {}, {}),
             "write");
    }
    must(backend.finishImage(created), "finishImage");
    return Clock::now() - start;
}

Clock::duration readLocal(zorv::storage::Backend& backend, UUID const& image, std::int64_t size, bool blocks) {
    auto const start = Clock::now();
    std::int64_t seen = 0;
    if (blocks) {
        must(zorv::storage::retryProjection(backend,
                                            [&](zorv::storage::Backend& b, auto const& collect) {
                                                auto projection = must(b.imageProjection(image, std::int64_t{0}, 0, size, collect),
                                                                       "projection");
                                                return b.readBlocks(projection, 0, size, false, [&](st::Block& block) {
                                                    seen += block.data().data().size();
                                                });
                                            }),
             "readBlocks");
    } else {
        std::string buffer(static_cast<std::size_t>(MiB), '\0');
        auto projection = must(backend.imageProjection(image, std::int64_t{0}, 0, size), "projection");
        zorv::storage::Backend::BadBlocks bad;
        std::int64_t offset = 0;
        while (offset < size) {
            std::int64_t const n = std::min(MiB, size - offset);
            std::int64_t const before = offset;
            auto got = must(backend.read(projection, offset, gsl::span<char>(buffer.data(), static_cast<std::size_t>(n)),
                                         bad),
                            "read");
            seen += got;
            offset += got;
            if (got == 0 && offset == before) offset += n;
        }
    }
    if (seen < 0) std::printf("nothing read\n");
    return Clock::now() - start;
}

// Bytes the files under dir take on disk.
std::int64_t storedBytes(fs::path const& dir) {
    std::int64_t total = 0;
    for (auto const& entry : fs::recursive_directory_iterator(dir)) {
        struct stat st {};
        if (entry.is_regular_file() && ::lstat(entry.path().c_str(), &st) == 0) total += std::int64_t(st.st_blocks) * 512;
    }
    return total;
}

// fio's one-job sequential write of `bytes` in 1 MiB pieces with one fsync at the end, in dir;
// MiB/s, or nullopt without fio.
std::optional<double> fioSequential(fs::path const& dir, std::int64_t bytes) {
    if (!zorv::bench::fioInstalled()) {
        std::fprintf(stderr, "fio is not installed; stored-write has no peer\n");
        return std::nullopt;
    }
    fs::create_directories(dir);
    auto const rate = zorv::bench::runFio(zorv::bench::FioJob("seq", "write", "1M", bytes).inDirectory(dir).with("--end_fsync=1"));
    fs::remove_all(dir);
    return rate;
}

// Marks on standard error with the monotonic clock, to line a profile (perf record -k mono) of
// either process up with the streams.
void mark(char const* step, int pass) {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    std::fprintf(stderr, "pass %d %s at %ld.%06ld\n", pass, step, static_cast<long>(now.tv_sec), now.tv_nsec / 1000);
}

// The process's peak resident set so far (VmHWM), in MiB.
double peakRssMiB() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmHWM:", 0) == 0) return double(std::atoll(line.c_str() + 6)) / 1024.0;
    return 0;
}

// Starts the peak resident set afresh from the current one.
void resetPeakRss() {
    std::ofstream out("/proc/self/clear_refs");
    out << "5";
}

// The process's resident set now (VmRSS), in MiB.
double rssMiB() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return double(std::atoll(line.c_str() + 6)) / 1024.0;
    return 0;
}

// With ZORV_BENCH_DATAPATH_HEAP set, the most of the heap in use and the most it held (both
// with the mapped chunks) during each phase, sampled every few milliseconds: a peak held but not
// in use points at the heap's thresholds, one in use at the streams' buffers.
class HeapSampler {
public:
    HeapSampler() {
        if (std::getenv("ZORV_BENCH_DATAPATH_HEAP")) m_thread = std::thread([this] { run(); });
    }
    ~HeapSampler() {
        m_stop = true;
        if (m_thread.joinable()) m_thread.join();
    }
    // Since the last call, on stderr.
    void report(char const* phase, int pass) {
        if (!m_thread.joinable()) return;
        std::fprintf(stderr, "pass %d %-12s heap in use at most %7.1f MiB, held at most %7.1f MiB\n", pass, phase,
                     double(m_used.exchange(0)) / double(MiB), double(m_held.exchange(0)) / double(MiB));
    }

private:
    void run() {
        while (!m_stop) {
            struct mallinfo2 const info = ::mallinfo2();
            m_used = std::max<std::size_t>(m_used, info.uordblks + info.hblkhd);
            m_held = std::max<std::size_t>(m_held, info.arena + info.hblkhd);
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
        }
    }

    std::atomic<std::size_t> m_used{0};
    std::atomic<std::size_t> m_held{0};
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// The peak of one phase of the client's work, and what it left resident, on stderr, so that a
// growing peak can be traced to the stream that keeps memory. Returns the phase's peak and
// starts the next phase's afresh.
double phasePeak(char const* phase, int pass, HeapSampler& heap) {
    double const peak = peakRssMiB();
    heap.report(phase, pass);
    std::fprintf(stderr, "pass %d %-12s peak %7.1f MiB, resident after %7.1f MiB\n", pass, phase, peak, rssMiB());
    resetPeakRss();
    return peak;
}

// Context switches (voluntary and not, over all threads) of a process so far. Per MiB of a
// stream they count how often its threads wait on each other, which the machine's load does not
// change as it changes the throughput.
std::int64_t contextSwitches(std::string const& pid) {
    std::int64_t total = 0;
    std::error_code ec;
    for (fs::directory_iterator task("/proc/" + pid + "/task", ec), end; !ec && task != end; task.increment(ec)) {
        std::ifstream in(task->path() / "status");
        std::string line;
        while (std::getline(in, line))
            if (line.find("ctxt_switches:") != std::string::npos) total += std::atoll(line.c_str() + line.find(':') + 1);
    }
    return total;
}

// The context switches per MiB of one stream, of the serving process and of this client, on
// stderr.
struct Switches {
    std::string server;
    std::int64_t serverStart = contextSwitches(server);
    std::int64_t clientStart = contextSwitches("self");
    void report(char const* phase, int pass, std::int64_t bytes) const {
        double const mib = double(bytes) / double(MiB);
        std::fprintf(stderr, "pass %d %-12s context switches per MiB: serving %.1f, client %.1f\n", pass, phase,
                     double(contextSwitches(server) - serverStart) / mib,
                     double(contextSwitches("self") - clientStart) / mib);
    }
};

// Counts the serialized bytes of every message a channel's calls send.
class SentBytes : public grpc::experimental::Interceptor {
public:
    explicit SentBytes(std::atomic<std::int64_t>& total) : m_total(total) {}
    void Intercept(grpc::experimental::InterceptorBatchMethods* methods) override {
        if (methods->QueryInterceptionHookPoint(grpc::experimental::InterceptionHookPoints::PRE_SEND_MESSAGE))
            if (auto* buffer = methods->GetSerializedSendMessage())
                m_total += static_cast<std::int64_t>(buffer->Length());
        methods->Proceed();
    }

private:
    std::atomic<std::int64_t>& m_total;
};

class SentBytesFactory : public grpc::experimental::ClientInterceptorFactoryInterface {
public:
    explicit SentBytesFactory(std::atomic<std::int64_t>& total) : m_total(total) {}
    grpc::experimental::Interceptor* CreateClientInterceptor(grpc::experimental::ClientRpcInfo*) override {
        return new SentBytes(m_total);
    }

private:
    std::atomic<std::int64_t>& m_total;
};

// A mutual-TLS channel to the server's TLS port, as its own tlsChannel makes, that counts the
// bytes it sends into total.
std::shared_ptr<grpc::Channel> countingTlsChannel(zorv::test::TestStorageServer& server,
                                                  std::atomic<std::int64_t>& total) {
    grpc::SslCredentialsOptions tls;
    tls.pem_root_certs = server.ca().certPem();
    tls.pem_private_key = server.clientKeys().keyPem;
    tls.pem_cert_chain = server.clientKeys().certPem;
    grpc::ChannelArguments arguments;
    arguments.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    arguments.SetMaxReceiveMessageSize(-1);
    std::vector<std::unique_ptr<grpc::experimental::ClientInterceptorFactoryInterface>> factories;
    factories.push_back(std::make_unique<SentBytesFactory>(total));
    return grpc::experimental::CreateCustomChannelWithInterceptors(server.tlsAddress(), grpc::SslCredentials(tls),
                                                                   arguments, std::move(factories));
}

// The serving program's identity and its client's, from a CA of the bench's own: the program
// serves mutual TLS from the files in dir, as the agent does with its certificates.
struct ServiceTls {
    zorv::test::TestCA ca;
    zorv::test::KeyPair server = ca.issue("localhost", {"localhost", "127.0.0.1"});
    zorv::test::KeyPair client = ca.issue("bench-client", {"bench-client"});

    std::vector<std::string> arguments(fs::path const& dir) const {
        fs::create_directories(dir);
        auto put = [&](char const* name, std::string const& text) {
            auto const path = dir / name;
            std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
            return path.string();
        };
        return {"--ca", put("ca.pem", ca.certPem()), "--cert", put("server.pem", server.certPem), "--key",
                put("server.key", server.keyPem)};
    }

    // A mutual-TLS channel to the program with the arguments the storage combination gives its
    // channels.
    std::shared_ptr<grpc::Channel> channel(std::string const& address) const {
        return channel(address, zorv::streams::channelArguments());
    }
    // The same with the arguments of the combination's reader channel.
    std::shared_ptr<grpc::Channel> readerChannel(std::string const& address) const {
        return channel(address, zorv::streams::readerChannelArguments());
    }
    std::shared_ptr<grpc::Channel> channel(std::string const& address, grpc::ChannelArguments arguments) const {
        grpc::SslCredentialsOptions tls;
        tls.pem_root_certs = ca.certPem();
        tls.pem_private_key = client.keyPem;
        tls.pem_cert_chain = client.certPem;
        arguments.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
        return grpc::CreateCustomChannel(address, grpc::SslCredentials(tls), arguments);
    }
};

// What one mutual-TLS connection over loopback TCP carries without gRPC: plain OpenSSL, one
// thread sending `bytes` in 64 KiB writes and one receiving them, with the certificates of the
// bench's channel and the version and cipher that channel negotiates with the serving program
// (TLS 1.3, TLS_AES_256_GCM_SHA384). MiB/s from the end of the handshake to the last byte
// received; nothing when a step failed (the step on standard error).
std::optional<double> tlsStreamMiBs(ServiceTls const& tls, std::int64_t bytes) {
    auto const context = [&](bool server) -> SSL_CTX* {
        SSL_CTX* ctx = SSL_CTX_new(server ? TLS_server_method() : TLS_client_method());
        auto const& own = server ? tls.server : tls.client;
        BIO* certIn = BIO_new_mem_buf(own.certPem.data(), static_cast<int>(own.certPem.size()));
        BIO* keyIn = BIO_new_mem_buf(own.keyPem.data(), static_cast<int>(own.keyPem.size()));
        std::string const caPem = tls.ca.certPem();
        BIO* caIn = BIO_new_mem_buf(caPem.data(), static_cast<int>(caPem.size()));
        X509* cert = PEM_read_bio_X509(certIn, nullptr, nullptr, nullptr);
        EVP_PKEY* key = PEM_read_bio_PrivateKey(keyIn, nullptr, nullptr, nullptr);
        X509* ca = PEM_read_bio_X509(caIn, nullptr, nullptr, nullptr);
        bool const ok = ctx && cert && key && ca && SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION) == 1 &&
                        SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) == 1 &&
                        SSL_CTX_set_ciphersuites(ctx, "TLS_AES_256_GCM_SHA384") == 1 &&
                        SSL_CTX_use_certificate(ctx, cert) == 1 && SSL_CTX_use_PrivateKey(ctx, key) == 1 &&
                        X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx), ca) == 1;
        X509_free(cert), EVP_PKEY_free(key), X509_free(ca), BIO_free(certIn), BIO_free(keyIn), BIO_free(caIn);
        if (!ok) {
            SSL_CTX_free(ctx);
            return nullptr;
        }
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
        // Records taken from the socket in large reads, as gRPC's transport reads them.
        SSL_CTX_set_read_ahead(ctx, 1);
        return ctx;
    };
    SSL_CTX* serverContext = context(true);
    SSL_CTX* clientContext = context(false);
    int const listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    bool ready = serverContext && clientContext && listener >= 0 &&
                 ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                 ::listen(listener, 1) == 0 &&
                 ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) == 0;
    std::atomic<bool> sent{false};
    std::thread sender;
    if (ready) {
        sender = std::thread([&] {
            int const fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) return;
            int const one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            SSL* ssl = SSL_new(serverContext);
            SSL_set_fd(ssl, fd);
            std::string block(static_cast<std::size_t>(BlockSize), '\0');
            fill(0, gsl::span<char>(block.data(), block.size()));
            std::int64_t left = SSL_accept(ssl) == 1 ? bytes : 0;
            while (left > 0) {
                int const n = SSL_write(ssl, block.data(), static_cast<int>(std::min<std::int64_t>(left, BlockSize)));
                if (n <= 0) break;
                left -= n;
            }
            sent = left == 0 && bytes > 0;
            SSL_shutdown(ssl);
            SSL_free(ssl);
            ::close(fd);
        });
    }
    std::optional<double> rate;
    int const fd = ready ? ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0) : -1;
    int const one = 1;
    if (fd >= 0 && ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) == 0 &&
        ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        SSL* ssl = SSL_new(clientContext);
        SSL_set_fd(ssl, fd);
        if (SSL_connect(ssl) == 1) {
            std::printf("datapath tls-stream: %s %s\n", SSL_get_version(ssl), SSL_get_cipher_name(ssl));
            std::vector<char> buffer(static_cast<std::size_t>(BlockSize));
            std::int64_t got = 0;
            auto const start = Clock::now();
            while (got < bytes) {
                int const n = SSL_read(ssl, buffer.data(), static_cast<int>(buffer.size()));
                if (n <= 0) break;
                got += n;
            }
            if (got == bytes) rate = mibPerSecond(bytes, Clock::now() - start);
        }
        SSL_free(ssl);
    }
    if (fd >= 0) ::close(fd);
    // Wakes a sender still waiting for a connection that never came.
    if (listener >= 0) ::shutdown(listener, SHUT_RDWR);
    if (sender.joinable()) sender.join();
    if (listener >= 0) ::close(listener);
    SSL_CTX_free(serverContext);
    SSL_CTX_free(clientContext);
    if (!rate || !sent) {
        std::fprintf(stderr, "the TLS stream did not carry its bytes\n");
        return std::nullopt;
    }
    return rate;
}

// The bare stream server (stream_server_main.cpp) in a program of its own, over mutual TLS, for
// one reference: its address (empty when it did not start); stopped when this goes.
class BareStreamServer : public zorv::bench::loopback::PortServer {
public:
    BareStreamServer(ServiceTls const& tls, fs::path const& dir) : PortServer(arguments(tls, dir), dir) {
        if (address().empty()) std::fprintf(stderr, "the gRPC stream's server did not start\n");
    }

private:
    static std::vector<std::string> arguments(ServiceTls const& tls, fs::path const& dir) {
        auto const files = tls.arguments(dir);
        return {ZORV_BENCH_STREAM_SERVER, files[1], files[3], files[5]};
    }
};

// What one gRPC server stream carries over the block reader's mutual-TLS channel (the same
// certificates and channel arguments), from the bare stream server: the ceiling of any gRPC
// reader over TLS here. The messages arrive as byte buffers, parsed by nothing but gRPC's own
// transport. MiB/s of the blocks' bytes; nothing when a step failed.
std::optional<double> grpcTlsStreamMiBs(ServiceTls const& tls, fs::path const& dir, std::int64_t bytes) {
    BareStreamServer const server(tls, dir);
    std::optional<double> rate;
    if (!server.address().empty()) {
        auto const channel = tls.readerChannel(server.address());
        grpc::internal::RpcMethod const method("/zorv.proto.storage.Storage/ReadBlocks",
                                               grpc::internal::RpcMethod::SERVER_STREAMING);
        std::int64_t blocks = 0;
        int quotaCancels = 0;
        grpc::Status status;
        auto const start = Clock::now();
        // As the readers do: a stream cut by the channel's memory quota asks again for the rest.
        do {
            grpc::ClientContext context;
            st::ReadBlocksRequest request;
            request.set_length(bytes - blocks * BlockSize);
            std::unique_ptr<grpc::ClientReader<grpc::ByteBuffer>> reader(
                grpc::internal::ClientReaderFactory<grpc::ByteBuffer>::Create(channel.get(), method, &context, request));
            grpc::ByteBuffer message;
            while (reader->Read(&message)) ++blocks;
            status = reader->Finish();
        } while (zorv::streams::isQuotaCancel(status) && ++quotaCancels < 100);
        if (status.ok() && blocks == bytes / BlockSize) {
            rate = mibPerSecond(blocks * BlockSize, Clock::now() - start);
            std::printf("datapath grpc-tls-stream: %d quota cancels\n", quotaCancels);
        } else {
            std::fprintf(stderr, "the gRPC stream ended after %lld blocks: %s\n", static_cast<long long>(blocks),
                         status.error_message().c_str());
        }
    }
    return rate;
}

// What one gRPC client stream of block messages carries towards a server over the block
// writer's mutual-TLS channel (the same certificates and channel arguments): one ready-made
// message of a 64 KiB block of bytes that do not compress, written bytes / 64 KiB times with
// the buffer hint on runs of 16, to the bare stream server, which takes each as a byte buffer
// and answers once when the client is done. No window, no answers to wait for: the ceiling of
// any block writer over one TLS connection here. MiB/s of the blocks' bytes; nothing when a
// step failed.
std::optional<double> grpcTlsWriteStreamMiBs(ServiceTls const& tls, fs::path const& dir, std::int64_t bytes) {
    BareStreamServer const server(tls, dir);
    if (server.address().empty()) return std::nullopt;
    auto const channel = tls.channel(server.address());
    auto const message = zorv::bench::blockMessage<st::WriteBlocksRequest>(BlockSize, static_cast<std::size_t>(BlockSize));
    grpc::internal::RpcMethod const method("/zorv.proto.storage.Storage/WriteBlocks",
                                           grpc::internal::RpcMethod::BIDI_STREAMING);
    grpc::ClientContext context;
    std::unique_ptr<grpc::ClientReaderWriter<grpc::ByteBuffer, grpc::ByteBuffer>> stream(
        grpc::internal::ClientReaderWriterFactory<grpc::ByteBuffer, grpc::ByteBuffer>::Create(channel.get(), method,
                                                                                              &context));
    std::int64_t const count = bytes / BlockSize;
    std::int64_t written = 0;
    auto const start = Clock::now();
    for (; written < count; ++written) {
        bool const hinted = written + 1 < count && (written + 1) % 16 != 0;
        if (!stream->Write(message, hinted ? grpc::WriteOptions().set_buffer_hint() : grpc::WriteOptions())) break;
    }
    stream->WritesDone();
    grpc::ByteBuffer answer;
    bool const answered = stream->Read(&answer);
    auto const status = stream->Finish();
    if (written != count || !answered || !status.ok()) {
        std::fprintf(stderr, "the gRPC write stream ended after %lld blocks: %s\n", static_cast<long long>(written),
                     status.error_message().c_str());
        return std::nullopt;
    }
    return mibPerSecond(count * BlockSize, Clock::now() - start);
}

// One block write of `size` bytes to server over channel; seconds.
double blockWriteOver(Remote& remote, std::int64_t size) {
    UUID const image = UUID::random();
    auto const encoded = remote.create(image, size, BlockSize, true);
    auto suite = zorv::encryption::CipherSuite::createCipherSuite(encoded.cipher(), encoded.block_size());
    BlockWriter writer(remote.channel, image, size, 0, encoded.block_size(), remote.node, encoded.compression(), suite,
                       encoded.image_key(), {});
    return std::chrono::duration<double>(writeThrough(writer, size)).count();
}

} // namespace

int main() {
    // As the agent does: the client's figures are the programs' figures.
    zorv::heap::limitArenas();
    std::int64_t const size = envNumber("ZORV_BENCH_DATAPATH_MIB", 2048) * MiB;
    int const passes = static_cast<int>(std::max<std::int64_t>(1, envNumber("ZORV_BENCH_DATAPATH_PASSES", 3)));
    char const* only = std::getenv("ZORV_BENCH_DATAPATH_ONLY");
    bool const streamsOnly = only && std::string(only) == "streams";
    fs::path const root = fs::path(PROGRAM_DIR) / ("datapath-" + to_string(UUID::random()));
    fs::create_directories(root);
    try {
        ServiceTls const tls;
        if (only && std::string(only) == "references") {
            // The TLS references alone, each once a pass.
            for (int pass = 0; pass < passes; ++pass) {
                auto const one = tlsStreamMiBs(tls, size);
                auto const grpc = grpcTlsStreamMiBs(tls, root / "stream", size);
                auto const towards = grpcTlsWriteStreamMiBs(tls, root / "stream", size);
                std::printf("pass %d tls-stream %.1f grpc-tls-stream %.1f grpc-tls-write-stream %.1f MiB/s\n", pass,
                            one.value_or(0), grpc.value_or(0), towards.value_or(0));
            }
            fs::remove_all(root);
            return 0;
        }
        auto const tlsArguments = tls.arguments(root / "certs");
        if (only && std::string(only) == "block-write") {
            // The block write beside the engine's own write in this process, pass by pass, so
            // that a change to the writer or its server is judged against the engine in one run.
            zorv::test::TestServerOptions localOptions;
            localOptions.node.presets = 3;
            localOptions.insecure = false;
            localOptions.tls = true;
            std::vector<double> writes, engine;
            for (int pass = 0; pass < passes; ++pass) {
                fs::path const served = root / ("remote-" + std::to_string(pass));
                double rate = 0;
                {
                    zorv::bench::ServiceProcess service(served, tlsArguments,
                                                        [&](auto& process) { return tls.channel(process.address()); });
                    Switches const bwSwitches{std::to_string(service.process.pid())};
                    rate = mibPerSecond(size, blockWriteOver(service.peer, size));
                    bwSwitches.report("block-write", pass, size);
                }
                fs::remove_all(served);
                double local = 0;
                fs::path const localRoot = root / ("local-" + std::to_string(pass));
                {
                    // No server in this process while the stream ran: its pollers would serve
                    // the client's connection too.
                    localOptions.node.root = localRoot;
                    zorv::test::TestStorageServer server(localOptions);
                    local = mibPerSecond(size, writeLocal(*server.backend(), UUID::random(), size));
                }
                fs::remove_all(localRoot);
                writes.push_back(rate);
                engine.push_back(local);
                std::printf("pass %d block-write %.1f engine %.1f MiB/s (%.3fx)\n", pass, rate, local, rate / local);
                std::fflush(stdout);
            }
            zorv::bench::record("datapath", "block-write", median(writes), "MiB/s",
                                zorv::bench::Peer{"local-backend", median(engine)});
            fs::remove_all(root);
            return 0;
        }
        std::int64_t storedAll = 0;

        std::vector<double> extentWrite, blockWrite, extentRead, blockRead, localWrite, localRead, localBlocks;
        std::vector<double> stored, tlsStream, grpcStream, grpcWriteStream, blockWire;
        std::vector<UUID> localImages;
        std::fprintf(stderr, "client resident before the streams %7.1f MiB\n", rssMiB());
        std::optional<HeapSampler> heap(std::in_place);
        resetPeakRss();
        double clientPeak = 0;
        for (int pass = 0; pass < passes; ++pass) {
            // A serving program over a fresh repository per pass, removed after it: the passes'
            // images together would take several times the image size of a shared disk.
            fs::path const served = root / ("remote-" + std::to_string(pass));
            std::optional<zorv::bench::ServiceProcess> service(std::in_place, served, tlsArguments, [&](auto& process) {
                return tls.channel(process.address());
            });
            Remote& remote = service->peer;
            fs::path const repository = service->repository();
            std::string const serverPid = std::to_string(service->process.pid());
            std::fprintf(stderr, "serving process %s\n", serverPid.c_str());
            resetPeakRss();

            UUID const extentImage = UUID::random();
            auto const plain = remote.create(extentImage, size, BlockSize, false);
            // Each writer goes once it has finished, as a program's would: nothing it keeps is
            // counted in the reads' peak.
            std::optional<ExtentWriter> extents(std::in_place, remote.channel, extentImage, size, 0,
                                                plain.block_size(), remote.node, nullptr, "",
                                                std::function<void()>{});
            makeText();
            mark("extent-write", pass);
            Switches const ewSwitches{serverPid};
            extentWrite.push_back(mibPerSecond(size, writeThrough(*extents, size)));
            extents.reset();
            clientPeak = std::max(clientPeak, phasePeak("extent-write", pass, *heap));
            ewSwitches.report("extent-write", pass, size);

            UUID const blockImage = UUID::random();
            auto const encoded = remote.create(blockImage, size, BlockSize, true);
            auto suite = zorv::encryption::CipherSuite::createCipherSuite(encoded.cipher(), encoded.block_size());
            std::optional<BlockWriter> blocks(std::in_place, remote.channel, blockImage, size, 0, encoded.block_size(),
                                              remote.node, encoded.compression(), suite, encoded.image_key(),
                                              std::function<void()>{});
            std::int64_t const storedBefore = storedBytes(repository);
            mark("block-write", pass);
            Switches const bwSwitches{serverPid};
            auto const blockTime = writeThrough(*blocks, size);
            blocks.reset();
            blockWrite.push_back(mibPerSecond(size, blockTime));
            stored.push_back(mibPerSecond(storedBytes(repository) - storedBefore, blockTime));
            clientPeak = std::max(clientPeak, phasePeak("block-write", pass, *heap));
            bwSwitches.report("block-write", pass, size);
            dropText();

            mark("extent-read", pass);
            Switches const erSwitches{serverPid};
            auto const readStart = Clock::now();
            // Reads over a channel of their own, as the storage combination's readers.
            auto const readerChannel = tls.readerChannel(service->process.address());
            ExtentReader reader(readerChannel, extentImage, 0, size, remote.node, 0);
            must(reader.readViews([](auto const&) -> zorv::ex::expected<void> { return {}; }), "readViews");
            extentRead.push_back(mibPerSecond(size, Clock::now() - readStart));
            clientPeak = std::max(clientPeak, phasePeak("extent-read", pass, *heap));
            erSwitches.report("extent-read", pass, size);

            mark("block-read", pass);
            Switches const brSwitches{serverPid};
            auto const blocksStart = Clock::now();
            BlockReader blockReader(readerChannel, extentImage, 0, size, remote.node, 0, st::ReadBlocksRequest::ENCODED);
            std::int64_t wire = 0;
            must(blockReader.readAll([&](st::Block& block) -> zorv::ex::expected<void> {
                     wire += static_cast<std::int64_t>(block.data().data().size());
                     return {};
                 }),
                 "readAll blocks");
            auto const blocksTime = Clock::now() - blocksStart;
            blockRead.push_back(mibPerSecond(size, blocksTime));
            // The stored blocks are compressed and zero blocks carry no bytes: the stream carries
            // fewer bytes than the image holds, which the references beside it do not.
            blockWire.push_back(mibPerSecond(wire, blocksTime));
            std::fprintf(stderr, "pass %d block-read   %.3f of the image's bytes on the wire\n", pass,
                         double(wire) / double(size));
            clientPeak = std::max(clientPeak, phasePeak("block-read", pass, *heap));
            brSwitches.report("block-read", pass, size);
            mark("streams-done", pass);
            // Only the client has run in this process so far: the server is the child.
            storedAll += storedBytes(repository);
            service.reset();
            fs::remove_all(served);
        }
        heap.reset();
        makeText();
        // One TLS connection's references beside the block read, once a pass, after the passes:
        // the memory they leave in this process stays out of the client's peak.
        for (int pass = 0; pass < passes; ++pass) {
            if (auto const rate = tlsStreamMiBs(tls, size)) tlsStream.push_back(*rate);
            if (auto const rate = grpcTlsStreamMiBs(tls, root / "stream", size)) grpcStream.push_back(*rate);
            if (auto const rate = grpcTlsWriteStreamMiBs(tls, root / "stream", size)) grpcWriteStream.push_back(*rate);
        }
        std::int64_t const storedPerPass = storedAll / passes;
        // The loopback's own limit for one stream, measured in the same run (the reads are one
        // stream each, over mutual TLS), and what one TLS connection and one gRPC stream over
        // TLS carry: the block read's bytes on the wire beside each.
        auto const loopback = zorv::bench::loopbackMiBs(root / "iperf3", 1);
        auto const references = [&] {
            using zorv::bench::Peer;
            if (!tlsStream.empty())
                zorv::bench::record("datapath", "tls-stream", median(tlsStream), "MiB/s",
                                    loopback ? std::optional(Peer{"iperf3-1-stream", *loopback, "iperf3, one TCP stream on loopback"}) : std::nullopt);
            if (!grpcStream.empty()) {
                zorv::bench::record("datapath", "grpc-tls-stream", median(grpcStream), "MiB/s",
                                    tlsStream.empty() ? std::nullopt : std::optional(Peer{"tls-stream", median(tlsStream)}));
                zorv::bench::record("datapath", "block-read-wire-beside-grpc-tls-stream", median(blockWire), "MiB/s",
                                    Peer{"grpc-tls-stream", median(grpcStream)});
            }
            if (!tlsStream.empty())
                zorv::bench::record("datapath", "block-read-wire-beside-tls-stream", median(blockWire), "MiB/s",
                                    Peer{"tls-stream", median(tlsStream)});
            // The block write's stored bytes stand for what it put on the wire: its blocks go
            // compressed and enciphered, as the node stores them.
            if (!grpcWriteStream.empty()) {
                zorv::bench::record("datapath", "grpc-tls-write-stream", median(grpcWriteStream), "MiB/s",
                                    tlsStream.empty() ? std::nullopt : std::optional(Peer{"tls-stream", median(tlsStream)}));
                zorv::bench::record("datapath", "block-write-stored-beside-grpc-tls-write-stream", median(stored), "MiB/s",
                                    Peer{"grpc-tls-write-stream", median(grpcWriteStream)});
            }
        };
        if (streamsOnly) {
            zorv::bench::record("datapath", "extent-write", median(extentWrite), "MiB/s");
            zorv::bench::record("datapath", "block-write", median(blockWrite), "MiB/s");
            zorv::bench::record("datapath", "extent-read", median(extentRead), "MiB/s");
            zorv::bench::record("datapath", "block-read", median(blockRead), "MiB/s");
            zorv::bench::record("datapath", "client-peak-rss-mib", clientPeak, "MiB", zorv::bench::Peer{"goal", 64});
            if (loopback) std::printf("datapath iperf3-1-stream: %.3f MiB/s\n", *loopback);
            references();
            fs::remove_all(root);
            return 0;
        }

        // The local path and the rows that need the test server, from here on: a server in this
        // process during the streams would have its threads poll the client's connection too
        // (gRPC's pollers serve every socket of the process) and its memory in the client's peak.
        zorv::test::TestServerOptions localOptions;
        localOptions.node.presets = 3;
        localOptions.node.root = root / "local";
        localOptions.insecure = false;
        localOptions.tls = true;
        zorv::test::TestStorageServer local(localOptions);
        auto backend = local.backend();

        for (int pass = 0; pass < passes; ++pass) {
            UUID const localImage = UUID::random();
            localWrite.push_back(mibPerSecond(size, writeLocal(*backend, localImage, size)));
            localRead.push_back(mibPerSecond(size, readLocal(*backend, localImage, size, false)));
            localBlocks.push_back(mibPerSecond(size, readLocal(*backend, localImage, size, true)));
        }

        // The in-process channel. The test server records every message it takes in; clearing
        // after each image keeps that record from holding the whole image.
        std::vector<double> inprocessExtents, inprocessBlocks;
        Remote inprocess(local.inProcessChannel(), local.defaultNode());
        // As the agent's own node is reached: a socketless channel has no connectivity state.
        zorv::proto::setInProcessChannel(inprocess.channel);
        std::int64_t const inprocessSize = std::min<std::int64_t>(size, 512 * MiB);
        for (int pass = 0; pass < passes; ++pass) {
            UUID const extentImage = UUID::random();
            auto const plain = inprocess.create(extentImage, inprocessSize, BlockSize, false);
            ExtentWriter extents(inprocess.channel, extentImage, inprocessSize, 0, plain.block_size(), inprocess.node,
                                 nullptr, "", {});
            inprocessExtents.push_back(mibPerSecond(inprocessSize, writeThrough(extents, inprocessSize)));
            local.clearRequests();
            inprocessBlocks.push_back(mibPerSecond(inprocessSize, blockWriteOver(inprocess, inprocessSize)));
            local.clearRequests();
        }

        // One forced UNAVAILABLE half way through a block write over mutual TLS, beside a clean
        // write of the same content: the bytes sent beyond the clean write's were sent again.
        std::atomic<std::int64_t> sentBytes{0};
        Remote counted(countingTlsChannel(local, sentBytes), local.defaultNode());
        std::int64_t const resendSize = std::min<std::int64_t>(size, 256 * MiB);
        double const cleanSeconds = blockWriteOver(counted, resendSize);
        std::int64_t const cleanBytes = sentBytes.exchange(0);
        local.clearRequests();
        local.failStreamsAfter("Storage.WriteBlocks", static_cast<int>(resendSize / BlockSize / 2));
        double const faultSeconds = blockWriteOver(counted, resendSize);
        std::int64_t const faultBytes = sentBytes.exchange(0);
        std::set<std::uint64_t> streams;
        for (auto const& r : local.requests("Storage.WriteBlocks")) streams.insert(r.stream);
        local.clearRequests();
        if (streams.size() < 2) throw std::runtime_error("the forced UNAVAILABLE did not end a stream");
        std::int64_t const resent = faultBytes - cleanBytes;

        auto const fio = fioSequential(root / "fio", std::max<std::int64_t>(storedPerPass, 64 * MiB));
        using zorv::bench::Peer;
        zorv::bench::record("datapath", "extent-write", median(extentWrite), "MiB/s", Peer{"local-backend", median(localWrite), "the engine's Backend in this process, no transport"});
        zorv::bench::record("datapath", "block-write", median(blockWrite), "MiB/s", Peer{"local-backend", median(localWrite), "the engine's Backend in this process, no transport"});
        zorv::bench::record("datapath", "extent-read", median(extentRead), "MiB/s", Peer{"local-backend", median(localRead), "the engine's Backend in this process, no transport"});
        zorv::bench::record("datapath", "block-read", median(blockRead), "MiB/s", Peer{"local-backend", median(localBlocks), "the engine's Backend in this process, blocks, no transport"});
        if (loopback) {
            zorv::bench::record("datapath", "extent-read-beside-loopback", median(extentRead), "MiB/s",
                                Peer{"iperf3-1-stream", *loopback, "iperf3, one TCP stream on loopback"});
            zorv::bench::record("datapath", "block-read-beside-loopback", median(blockRead), "MiB/s",
                                Peer{"iperf3-1-stream", *loopback, "iperf3, one TCP stream on loopback"});
        } else {
            std::printf("datapath reads: no loopback figure (iperf3 is not installed or did not run)\n");
        }
        zorv::bench::record("datapath", "inprocess-extent-write", median(inprocessExtents), "MiB/s",
                            Peer{"local-backend", median(localWrite), "the engine's Backend in this process, no transport"});
        zorv::bench::record("datapath", "inprocess-block-write", median(inprocessBlocks), "MiB/s",
                            Peer{"local-backend", median(localWrite), "the engine's Backend in this process, no transport"});
        if (fio)
            zorv::bench::record("datapath", "stored-write", median(stored), "MiB/s", Peer{"fio", *fio});
        else
            zorv::bench::record("datapath", "stored-write", median(stored), "MiB/s");
        zorv::bench::record("datapath", "resend-mib", double(resent) / double(MiB), "MiB",
                            Peer{"image-mib", double(resendSize) / double(MiB), "the image's size"});
        zorv::bench::record("datapath", "resend-extra-s", faultSeconds - cleanSeconds, "s",
                            Peer{"clean-write-s", cleanSeconds, "a clean block write of the same image"});
        references();
        zorv::bench::record("datapath", "client-peak-rss-mib", clientPeak, "MiB", Peer{"goal", 64});
    } catch (zorv::Error const& e) {
        // Many of the data path's errors carry their meaning in the code alone.
        std::fprintf(stderr, "datapath bench failed: %s (%s, %d)\n", e.what(), e.code().message().c_str(),
                     e.code().value());
        fs::remove_all(root);
        return 1;
    } catch (std::exception const& e) {
        std::fprintf(stderr, "datapath bench failed: %s\n", e.what());
        fs::remove_all(root);
        return 1;
    }
    fs::remove_all(root);
    return 0;
}
