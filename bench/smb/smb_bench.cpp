// Throughput of the SMB back end on a loopback smbd: a large file written through a vfs file
// in 8 MiB writes and read back in 1 MiB pieces by 1, 4 and 16 threads, beside smbclient's
// put and get of the same bytes. ZORV_BENCH_SMB_MIB sets the size (512 by default).
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <random>
#include <thread>
#include <vector>

#include "os/command.h"
#include "results.h"
#include "smbkit/ynq.h"
#include "tempdir.h"
#include "vfs/smb/filesystem.h"
#include "vfs/smb/smbserver.h"

namespace {

using Clock = std::chrono::steady_clock;

// Elapsed seconds from a steady clock reading, so a change of the system time cannot bend a rate.
double seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

// Times one whole smbclient process, from launch to exit, so connecting and logging in count
// towards the peer's figure as well as the transfer.
double smbclient(zorv::test::SmbServer const& server, std::filesystem::path const& auth, std::string const& command) {
    auto start = Clock::now();
    auto r = zorv::runCommand(std::filesystem::path("/usr/bin/smbclient"), "//127.0.0.1/" + std::string(server.Share),
                              "-p", std::to_string(server.port()), "-A", auth.string(), "-c", command);
    double t = seconds(start);
    // Two failures end here: the program could not be run (r holds an error), or it ran and exited
    // with a code other than 0.
    if (!r || r->second != 0) {
        throw std::runtime_error("smbclient failed: " + (r ? r->first : std::string(r.error().what())));
    }
    return t;
}

}  // namespace

int main() {
    int64_t const mib = std::getenv("ZORV_BENCH_SMB_MIB") ? std::atoll(std::getenv("ZORV_BENCH_SMB_MIB")) : 512;
    // The size is a whole number of MiB: the default 512 gives 536870912 bytes. The 8-byte fill
    // and the 1 MiB read pieces below rely on it to come out even.
    int64_t const size = mib << 20;
    zorv::test::SmbServer server;
    // Must precede connect() below, whose arguments carry no port.
    smbkit::testSettings().port = server.port();
    zorv::test::TempDir local;

    std::string data(static_cast<size_t>(size), '\0');
    // The fixed seed gives the same bytes on every run.
    std::mt19937_64 random(42);
    for (size_t i = 0; i + 8 <= data.size(); i += 8) {
        uint64_t v = random();
        std::memcpy(data.data() + i, &v, 8);
    }
    auto const source = local / "source.bin";
    // The stream is a temporary, flushed and closed at the end of this statement, so smbclient
    // finds the whole file.
    std::ofstream(source, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
    auto const auth = local / "auth";
    std::ofstream(auth) << "username = " << server.User << "\npassword = " << server.Password << "\n";

    double const put = smbclient(server, auth, "put " + source.string() + " peer.bin");
    // Reads the peer.bin that the put above left on the share, so the order of the two matters.
    double const get = smbclient(server, auth, "get peer.bin " + (local / "back.bin").string());
    double const putRate = double(mib) / put, getRate = double(mib) / get;

    auto fs = vfs::smb::connect("127.0.0.1", server.Share, "/", server.User, "", vfs::smb::Password(server.Password),
                                false);
    auto start = Clock::now();
    {
        auto file = fs.open("/ours.bin", static_cast<vfs::Flags>(15));
        constexpr int64_t Write = 8 << 20;
        for (int64_t offset = 0; offset < size; offset += Write) {
            // The last write may be shorter: 12 MiB goes out as 8 MiB and then 4 MiB.
            file.write(offset, vfs::WriteSpan(data.data() + offset, static_cast<size_t>(std::min(Write, size - offset))));
        }
        // The clock is read only after the sync and close, so the write rate includes both, and
        // the open too.
        file.sync();
        file.close();
    }
    zorv::bench::headline("remote", "smb-write", double(mib) / seconds(start), "MiB/s",
                          zorv::bench::Peer{"smbclient", putRate, "smbclient put"});

    for (int threads : {1, 4, 16}) {
        auto file = fs.open("/ours.bin", vfs::Read);
        constexpr int64_t Piece = 1 << 20;
        // The next unread offset, shared by all the workers of this pass.
        std::atomic<int64_t> next{0};
        std::atomic<bool> wrong{false};
        start = Clock::now();
        std::vector<std::thread> workers;
        for (int t = 0; t < threads; ++t) {
            workers.emplace_back([&] {
                std::string buffer(Piece, '\0');
                // fetch_add hands each 1 MiB piece to exactly one worker. A worker stops at its
                // first offset past the end, so 512 MiB with 16 threads leaves the counter at 528
                // MiB.
                for (int64_t offset; (offset = next.fetch_add(Piece)) < size;) {
                    int n = file.read(offset, vfs::ReadSpan(buffer.data(), buffer.size()));
                    // The comparison runs inside the timed span, against the data still held in
                    // memory.
                    if (std::memcmp(buffer.data(), data.data() + offset, static_cast<size_t>(n)) != 0) wrong = true;
                }
            });
        }
        // After the joins no worker touches the counter, the flag or the file, so the rate, the
        // close and the check can follow.
        for (auto& w : workers) w.join();
        double const rate = double(mib) / seconds(start);
        file.close();
        if (wrong) throw std::runtime_error("read back different bytes");
        // Gives smb-read, smb-read-4 and smb-read-16, all set beside the one smbclient get rate.
        std::string metric = threads == 1 ? "smb-read" : "smb-read-" + std::to_string(threads);
        zorv::bench::headline("remote", metric, rate, "MiB/s",
                              zorv::bench::Peer{"smbclient", getRate,
                                                "smbclient get (ours " + std::to_string(threads) + (threads == 1 ? " reader)" : " readers)")});
    }
    return 0;
}
