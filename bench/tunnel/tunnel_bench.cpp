// Lanes through two tunnel servers on loopback, plain and TLS: one lane's throughput (a client
// writing into the entrance, a sink behind the exit), 16 lanes at once, a 1-byte echo's round
// trip, CPU seconds per GiB, and memory with a stalled reader; beside them the same client and
// sink through two chained socat relays (the same two hops), the client straight into the sink
// (one stream and 16 at once: what the machine carries without any relay), and iperf3 direct,
// when installed. The socat chain runs with socat's default 8 KiB buffer ("lane-plain") and again
// with -b 262144 ("lane-plain-vs-socat-256k").
//
// CPU per GiB: "cpu-s-per-gib-chain" is the like-for-like row, the client and sink counted on
// both sides; "cpu-s-per-gib-ours-with-ends-vs-relays" is this process (client, both tunnel
// ends, sink) beside the two socat relays alone.
// The lanes-16-* rows split the 16 lanes' CPU beside one lane's: each tunnel end's I/O thread
// per GiB, the busier thread's share of the wall time (near 1: that thread sets the pace) and
// the clients' and sinks' own CPU per GiB.
//
// ZORV_BENCH_TUNNEL_MIB sets the volume of one run (1024 by default).

#include <pthread.h>
#include <time.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iostream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "../../standins/director/pki.h"
#include "../../tests/zave/tunnelfixture.h"
#include "os/log/logger.h"
#include "results.h"

extern char** environ;

using namespace std::chrono_literals;
using namespace zorv::test;
namespace zd = zave::detail;

namespace {

std::size_t const kMiB = 1u << 20;

std::size_t volume() {
    char const* v = std::getenv("ZORV_BENCH_TUNNEL_MIB");
    return (v && std::atoi(v) > 0 ? std::atoi(v) : 1024) * kMiB;
}

double cpuSeconds(int who) {
    rusage u{};
    ::getrusage(who, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// A sink that reads everything it is sent.
LocalService::Serve sink() {
    return [](tcp::socket& s) {
        std::vector<char> buf(256 << 10);
        boost::system::error_code ec;
        while (!ec) s.read_some(asio::buffer(buf), ec);
    };
}

// Writes `bytes` to the port and waits for the far end to close; MiB/s.
double push(std::uint16_t port, std::size_t bytes) {
    asio::io_context io;
    tcp::socket s(io);
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    std::vector<char> block(256 << 10, 'x');
    auto const start = std::chrono::steady_clock::now();
    for (std::size_t sent = 0; sent < bytes; sent += block.size()) asio::write(s, asio::buffer(block));
    s.shutdown(tcp::socket::shutdown_send);
    char c;
    boost::system::error_code ec;
    s.read_some(asio::buffer(&c, 1), ec);
    double const seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return bytes / double(kMiB) / seconds;
}

double echoMicros(std::uint16_t port, int rounds = 2000) {
    asio::io_context io;
    tcp::socket s(io);
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    s.set_option(tcp::no_delay(true));
    char c = 'x';
    for (int i = 0; i < 50; ++i) {
        asio::write(s, asio::buffer(&c, 1));
        asio::read(s, asio::buffer(&c, 1));
    }
    auto const start = std::chrono::steady_clock::now();
    for (int i = 0; i < rounds; ++i) {
        asio::write(s, asio::buffer(&c, 1));
        asio::read(s, asio::buffer(&c, 1));
    }
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() / rounds;
}

bool have(std::string const& tool) { return std::system(("command -v " + tool + " >/dev/null 2>&1").c_str()) == 0; }

pid_t spawn(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
    return pid;
}

void reap(pid_t pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    int st = 0;
    ::waitpid(pid, &st, 0);
}

std::uint16_t freeLoopbackPort() {
    asio::io_context io;
    tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    return a.local_endpoint().port();
}

// Waits up to five seconds for a child to end on its own, then ends it.
void await(pid_t pid) {
    if (pid <= 0) return;
    int st = 0;
    for (int i = 0; i < 500; ++i) {
        if (::waitpid(pid, &st, WNOHANG) == pid) return;
        std::this_thread::sleep_for(10ms);
    }
    reap(pid);
}

// Two chained socat relays in front of a target port: the client's port. Each relays one
// connection and ends with it (no fork), so that its CPU time is all counted once it is reaped.
// `buffer` is socat's -b (0: its default of 8 KiB).
struct SocatChain {
    explicit SocatChain(std::uint16_t target, std::size_t buffer = 0) {
        auto const p2 = freeLoopbackPort();
        port = freeLoopbackPort();
        auto relay = [buffer](std::uint16_t listen, std::uint16_t to) {
            std::vector<std::string> args{"socat"};
            if (buffer) args.insert(args.end(), {"-b", std::to_string(buffer)});
            args.push_back("TCP-LISTEN:" + std::to_string(listen) + ",bind=127.0.0.1,reuseaddr");
            args.push_back("TCP:127.0.0.1:" + std::to_string(to));
            return spawn(args);
        };
        second = relay(p2, target);
        first = relay(port, p2);
        std::this_thread::sleep_for(300ms);
    }
    ~SocatChain() {
        await(first);
        await(second);
    }
    std::uint16_t port = 0;
    pid_t first = -1, second = -1;
};

double rssMiB() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
    return 0;
}

// Names the two endpoints' I/O threads, for a profiler: "entrance" takes the client's bytes,
// "exit" hands them to the sink.
template <typename E>
void name(E& entrance, E& exit) {
    entrance->call([] { ::pthread_setname_np(::pthread_self(), "entrance"); });
    exit->call([] { ::pthread_setname_np(::pthread_self(), "exit"); });
}

// The CPU clock of an endpoint's I/O thread.
template <typename E>
clockid_t ioClock(E& endpoint) {
    return endpoint->call([] {
        clockid_t c{};
        ::pthread_getcpuclockid(::pthread_self(), &c);
        return c;
    });
}

double clockSeconds(clockid_t c) {
    timespec ts{};
    ::clock_gettime(c, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

// Where the CPU of one transfer through a tunnel goes: each I/O thread's seconds per GiB, the
// busier one's share of the wall time (near 1: it is the limit), and the rest of the process
// (the clients and sinks) per GiB.
struct IoShare {
    double entrance = 0, exit = 0, busiest = 0, ends = 0;
};

template <typename E>
class IoMeter {
public:
    IoMeter(E& entrance, E& exit)
        : m_entrance(ioClock(entrance)), m_exit(ioClock(exit)), m_e0(clockSeconds(m_entrance)),
          m_x0(clockSeconds(m_exit)), m_p0(cpuSeconds(RUSAGE_SELF)), m_t0(std::chrono::steady_clock::now()) {}
    IoShare done(std::size_t bytes) const {
        double const gib = bytes / double(1u << 30);
        double const wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - m_t0).count();
        double const e = clockSeconds(m_entrance) - m_e0, x = clockSeconds(m_exit) - m_x0;
        double const all = cpuSeconds(RUSAGE_SELF) - m_p0;
        return {e / gib, x / gib, std::max(e, x) / wall, (all - e - x) / gib};
    }

private:
    clockid_t m_entrance, m_exit;
    double m_e0, m_x0, m_p0;
    std::chrono::steady_clock::time_point m_t0;
};

template <typename Make>
double lane(Make&& make, std::size_t bytes, std::uint16_t sinkPort, double* cpu = nullptr, IoShare* io = nullptr) {
    auto [a, b] = make();
    name(*b, *a);
    a->connect(b->port());
    auto const port = a->open(zd::text(b->server().id()), zave::TcpTarget{"127.0.0.1", sinkPort, ""}, std::uint16_t(0));
    double const before = cpuSeconds(RUSAGE_SELF);
    IoMeter meter(*b, *a);
    double const rate = push(port, bytes);
    if (io) *io = meter.done(bytes);
    if (cpu) *cpu = (cpuSeconds(RUSAGE_SELF) - before) / (bytes / double(1u << 30));
    return rate;
}

} // namespace

int main() {
    // ZORV_BENCH_LOG=1 (with QYRE_AGENT_LOG_STDERR=1) shows the tunnel's warnings.
    if (std::getenv("ZORV_BENCH_LOG")) zorv::initDebugLogging(4);
    TempDir tmp;
    auto const bytes = volume();
    LocalService sinkService(sink());
    LocalService echo(LocalService::echo);
    uuid const idA = idOf("aaaaaaaa-3333-4333-8333-000000000001"), idB = idOf("bbbbbbbb-3333-4333-8333-000000000002");

    auto plain = [&] {
        return std::pair{std::make_unique<Endpoint<>>(idA, tmp / "pa"), std::make_unique<Endpoint<>>(idB, tmp / "pb")};
    };
    auto const ca = standin::makeCA("bench CA");
    auto write = [&](std::string const& name, std::string const& cn) {
        auto const k = standin::makeServer(ca, cn);
        return std::tuple{tmp.write(name + "/c.pem", k.certPem), tmp.write(name + "/k.pem", k.keyPem),
                          tmp.write(name + "/ca.pem", ca.certPem)};
    };
    auto const [ca1, ka1, aa1] = write("ta", "agent@" + zd::text(idA));
    auto const [cb1, kb1, ab1] = write("tb", "agent@" + zd::text(idB));
    auto tls = [&] {
        return std::pair{std::make_unique<Endpoint<zave::TlsStream>>(idA, tmp / "ta", ca1, ka1, aa1),
                         std::make_unique<Endpoint<zave::TlsStream>>(idB, tmp / "tb", cb1, kb1, ab1)};
    };

    // 16 lanes at once on one tunnel.
    auto lanes16 = [&](double one, IoShare const& oneIo) {
        auto [a, b] = plain();
        name(*b, *a);
        a->connect(b->port());
        auto const port = a->open(zd::text(idB), zave::TcpTarget{"127.0.0.1", sinkService.port(), ""}, std::uint16_t(0));
        IoMeter meter(*b, *a);
        auto const start = std::chrono::steady_clock::now();
        std::vector<std::future<double>> lanes;
        for (int i = 0; i < 16; ++i)
            lanes.push_back(std::async(std::launch::async, [&] { return push(port, bytes / 16); }));
        double slowest = 1e300, sum = 0;
        for (auto& l : lanes) {
            double const r = l.get();
            slowest = std::min(slowest, r);
            sum += r;
        }
        double const seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        zorv::bench::record("tunnel", "lanes-16", bytes / double(kMiB) / seconds, "MiB/s",
                            zorv::bench::Peer{"lane-plain", one});
        std::printf("tunnel lanes-16: slowest lane %.1f MiB/s, mean %.1f MiB/s\n", slowest, sum / 16);
        auto const io = meter.done(bytes);
        zorv::bench::record("tunnel", "lanes-16-entrance-cpu-s-per-gib", io.entrance, "s",
                            zorv::bench::Peer{"one-lane", oneIo.entrance, "one lane, the same measure"});
        zorv::bench::record("tunnel", "lanes-16-exit-cpu-s-per-gib", io.exit, "s",
                            zorv::bench::Peer{"one-lane", oneIo.exit, "one lane, the same measure"});
        zorv::bench::record("tunnel", "lanes-16-io-busy", io.busiest, "share",
                            zorv::bench::Peer{"one-lane", oneIo.busiest, "one lane, the same measure"});
        zorv::bench::record("tunnel", "lanes-16-ends-cpu-s-per-gib", io.ends, "s",
                            zorv::bench::Peer{"one-lane", oneIo.ends, "one lane, the same measure"});
    };
    // ZORV_BENCH_TUNNEL_ONLY=lane-plain or lanes-16 runs that part alone, for a profiler.
    std::string const only = std::getenv("ZORV_BENCH_TUNNEL_ONLY") ? std::getenv("ZORV_BENCH_TUNNEL_ONLY") : "";
    if (only == "lane-plain") {
        IoShare io;
        std::printf("tunnel lane-plain: %.1f MiB/s\n", lane(plain, bytes, sinkService.port(), nullptr, &io));
        std::printf("tunnel lane-plain: entrance %.2f s/GiB, exit %.2f s/GiB, busiest %.2f, ends %.2f s/GiB\n",
                    io.entrance, io.exit, io.busiest, io.ends);
        return 0;
    }
    if (only == "lanes-16") {
        lanes16(0, IoShare{});
        return 0;
    }

    double const gib = bytes / double(1u << 30);
    // The client straight into the sink: the ends' own share of every chain below.
    double const bareBefore = cpuSeconds(RUSAGE_SELF);
    double const bare = push(sinkService.port(), bytes);
    double const bareCpu = (cpuSeconds(RUSAGE_SELF) - bareBefore) / gib;

    // One lane, plain, against two socat relays.
    double cpuTunnel = 0;
    IoShare oneIo;
    double const one = lane(plain, bytes, sinkService.port(), &cpuTunnel, &oneIo);
    zorv::bench::record("tunnel", "bare-stream", bare, "MiB/s", zorv::bench::Peer{"lane-plain", one});
    zorv::bench::record("tunnel", "bare-stream-cpu-s-per-gib", bareCpu, "s", zorv::bench::Peer{"lane-plain", cpuTunnel});
    if (have("socat")) {
        double socatRate = 0, socatCpu = 0, socatRtt = 0, socatEnds = 0;
        double const before = cpuSeconds(RUSAGE_CHILDREN);
        {
            SocatChain chain(sinkService.port());
            double const self = cpuSeconds(RUSAGE_SELF);
            socatRate = push(chain.port, bytes);
            socatEnds = (cpuSeconds(RUSAGE_SELF) - self) / gib;
        }
        // The relays' CPU counts once they are reaped.
        socatCpu = (cpuSeconds(RUSAGE_CHILDREN) - before) / gib;
        zorv::bench::headline("tunnel", "cpu-s-per-gib-chain", cpuTunnel, "s",
                              zorv::bench::Peer{"socat", socatCpu + socatEnds,
                                                "two socat relays, client and sink counted on both sides"});
        {
            SocatChain chain(echo.port());
            socatRtt = echoMicros(chain.port);
        }
        double socatWide = 0;
        {
            SocatChain chain(sinkService.port(), 262144);
            socatWide = push(chain.port, bytes);
        }
        zorv::bench::headline("tunnel", "lane-plain", one, "MiB/s",
                              zorv::bench::Peer{"socat", socatRate, "two socat relays, default 8 KiB buffer"});
        zorv::bench::headline("tunnel", "lane-plain-vs-socat-256k", one, "MiB/s",
                              zorv::bench::Peer{"socat -b 262144", socatWide, "two socat relays, -b 262144"});
        zorv::bench::record("tunnel", "cpu-s-per-gib-ours-with-ends-vs-relays", cpuTunnel, "s",
                            zorv::bench::Peer{"socat", socatCpu,
                                              "two socat relays alone (ours counts client and sink too)"});
        auto [a, b] = plain();
        a->connect(b->port());
        auto const port = a->open(zd::text(idB), zave::TcpTarget{"127.0.0.1", echo.port(), ""}, std::uint16_t(0));
        zorv::bench::headline("tunnel", "rtt-us", echoMicros(port), "us",
                              zorv::bench::Peer{"socat", socatRtt, "1-byte echo through two socat relays"});
    } else {
        zorv::bench::record("tunnel", "lane-plain", one, "MiB/s");
        zorv::bench::record("tunnel", "cpu-s-per-gib-ours-with-ends", cpuTunnel, "s");
        auto [a, b] = plain();
        a->connect(b->port());
        auto const port = a->open(zd::text(idB), zave::TcpTarget{"127.0.0.1", echo.port(), ""}, std::uint16_t(0));
        zorv::bench::record("tunnel", "rtt-us", echoMicros(port), "us");
    }
    if (have("iperf3")) {
        auto const port = freeLoopbackPort();
        pid_t server = spawn({"iperf3", "-s", "-1", "-p", std::to_string(port), "-B", "127.0.0.1", "--logfile", "/dev/null"});
        std::this_thread::sleep_for(500ms);
        FILE* out = ::popen(("iperf3 -c 127.0.0.1 -p " + std::to_string(port) + " -t 3 -f m").c_str(), "r");
        std::string text;
        char buf[512];
        while (out && std::fgets(buf, sizeof buf, out)) text += buf;
        if (out) ::pclose(out);
        reap(server);
        std::smatch m;
        double limit = 0;
        if (std::regex_search(text, m, std::regex("([0-9.]+) Mbits/sec.*receiver"))) limit = std::stod(m[1]) / 8.0 / 1.048576;
        zorv::bench::record("tunnel", "lane-plain-limit", one, "MiB/s", zorv::bench::Peer{"iperf3", limit});
    }

    double const secure = lane(tls, bytes, sinkService.port());
    zorv::bench::record("tunnel", "lane-tls", secure, "MiB/s", zorv::bench::Peer{"lane-plain", one});
    lanes16(one, oneIo);

    // The same 16 clients straight into the sink.
    {
        auto const start = std::chrono::steady_clock::now();
        std::vector<std::future<double>> streams;
        for (int i = 0; i < 16; ++i)
            streams.push_back(std::async(std::launch::async, [&] { return push(sinkService.port(), bytes / 16); }));
        for (auto& f : streams) f.get();
        double const seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        zorv::bench::record("tunnel", "bare-streams-16", bytes / double(kMiB) / seconds, "MiB/s",
                            zorv::bench::Peer{"bare-stream", bare});
    }

    // A reader that never reads: memory stays bounded by the lane's queue.
    {
        std::promise<void> release;
        auto released = release.get_future().share();
        LocalService stalled([released](tcp::socket&) { released.wait(); });
        auto [a, b] = plain();
        a->connect(b->port());
        auto const port = a->open(zd::text(idB), zave::TcpTarget{"127.0.0.1", stalled.port(), ""}, std::uint16_t(0));
        double const before = rssMiB();
        asio::io_context io;
        tcp::socket s(io);
        s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
        std::vector<char> block(1 << 20, 'y');
        boost::system::error_code ec;
        double peak = before;
        for (int i = 0; i < 256 && !ec; ++i) {
            asio::write(s, asio::buffer(block), ec);
            peak = std::max(peak, rssMiB());
        }
        zorv::bench::record("tunnel", "stalled-rss-mib", peak - before, "MiB",
                            zorv::bench::Peer{"goal", zd::kLaneQueueBound / double(kMiB) + 32});
        release.set_value();
    }
    return 0;
}
