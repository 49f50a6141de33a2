// Conversions through the Convert service on loopback: the engine benchmark's disk-like image
// (64 KiB blocks, 40% random, 30% zero, 30% text) as a raw file and as a qcow2 file (made with
// `qemu-img convert`), each converted to raw beside `qemu-img convert` of the same file, and the
// raw file converted to a zbk image (QVLZH chunks, MD5 and CRC on the writer's thread) beside
// the compressors a user would pick for the same bytes: `gzip -1` on one thread, `pigz -1` and
// `zstd -1 -T0` on every core; the page cache dropped before each timed step. Also the peak
// resident memory one conversion adds.
//
// Ours is timed from the Convert call to its final answer and an fsync of the output file after
// it, so the service's own flush of a file destination is in the figure; qemu-img runs with its
// default cache mode, which flushes the output before it ends: both figures hold flushed bytes. The compressors' output files
// are not flushed; the zbk image is whenever the service flushes it before answering, which can
// only slow ours. ZORV_BENCH_CONVERT_MIB sets the image size (default
// 4096); the files go under ZORV_BENCH_CONVERT_DIR (default a fresh directory under /var/tmp).

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include <grpcpp/grpcpp.h>

#include "common/diskimage.h"
#include "common/outsideprogram.h"
#include "common/programrun.h"
#include "common/restorerun.h"
#include "convert.grpc.pb.h"
#include "os/command.h"
#include "results.h"
#include "service/convert/service.h"

namespace fs = std::filesystem;
using namespace zorv::bench::disk;
using zorv::bench::dropCaches;
using zorv::bench::envInteger;
using zorv::bench::Peer;
using zorv::bench::timed;

namespace {

void run(std::vector<std::string> const& argv, char const* what) { (void)zorv::bench::runProgram(argv, what); }

// The raw image file, written sparse where the content is zero, as a disk image file is.
void writeRaw(fs::path const& path, std::int64_t size) {
    Content content;
    int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
    if (fd < 0) throw std::runtime_error("create " + path.string());
    std::vector<char> block(BlockSize);
    for (std::int64_t at = 0; at < size; at += BlockSize) {
        if (Content::kind(BaseSeed, at / BlockSize) == Content::Zero) continue;
        content.block(BaseSeed, at / BlockSize, block.data());
        if (::pwrite(fd, block.data(), block.size(), at) != static_cast<ssize_t>(block.size()))
            throw std::runtime_error("write " + path.string());
    }
    if (::ftruncate(fd, size) != 0) throw std::runtime_error("truncate " + path.string());
    ::fsync(fd);
    ::close(fd);
}

zorv::proto::convert::Result runConversion(zorv::proto::convert::Convert::Stub& stub, zorv::proto::vfs::Target const& source,
                                     zorv::proto::vfs::Target const& destination) {
    grpc::ClientContext context;
    zorv::proto::convert::ConvertRequest request;
    *request.mutable_source() = source;
    *request.mutable_destination() = destination;
    auto stream = stub.Convert(&context, request);
    zorv::proto::convert::ConvertResponse response, last;
    while (stream->Read(&response)) last = response;
    auto status = stream->Finish();
    if (!status.ok()) throw std::runtime_error("convert: " + status.error_message());
    if (last.result().has_error()) throw std::runtime_error("convert: " + last.result().error().ShortDebugString());
    return last.result();
}

void flushFile(fs::path const& p) {
    int const fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("open " + p.string());
    int const rc = ::fsync(fd);
    ::close(fd);
    if (rc != 0) throw std::runtime_error("fsync " + p.string());
}

zorv::proto::vfs::Target file(fs::path const& p) {
    zorv::proto::vfs::Target t;
    t.set_file(p.string());
    return t;
}

}  // namespace

int main() {
    std::int64_t const size = envInteger("ZORV_BENCH_CONVERT_MIB", 4096) * MiB;
    fs::path dir;
    if (char const* d = std::getenv("ZORV_BENCH_CONVERT_DIR"); d && *d) {
        dir = d;
    } else {
        std::string tmpl = "/var/tmp/zorv-convert-bench-XXXXXX";
        if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
        dir = tmpl;
    }
    fs::create_directories(dir);
    try {
        writeRaw(dir / "disk.raw", size);
        run({"/usr/bin/qemu-img", "convert", "-f", "raw", "-O", "qcow2", (dir / "disk.raw").string(),
             (dir / "disk.qcow2").string()},
            "qemu-img convert to qcow2");

        convert::Service service;
        grpc::ServerBuilder builder;
        int port = 0;
        builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
        builder.RegisterService(&service);
        auto server = builder.BuildAndStart();
        auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials());
        auto stub = zorv::proto::convert::Convert::NewStub(channel);
        double const mib = double(size) / double(MiB);

        // Raw to raw, then qcow2 to raw, each beside qemu-img.
        for (auto [metric, sourceName, format] :
             {std::tuple{"raw-raw", "disk.raw", "raw"}, std::tuple{"qcow2-raw", "disk.qcow2", "qcow2"}}) {
            fs::remove(dir / "out.raw");
            dropCaches();
            auto source = dir / sourceName;
            zorv::proto::vfs::Target src;
            if (std::string(format) == "qcow2")
                src.mutable_qcow()->set_path(source.string());
            else
                src.set_file(source.string());
            // The call to its final answer, then an fsync of the output: next to nothing once Convert
            // has flushed the file itself before answering, and the flush qemu-img does at its
            // close when it has not, so that both figures always hold flushed bytes.
            double ours = timed([&] {
                runConversion(*stub, src, file(dir / "out.raw"));
                flushFile(dir / "out.raw");
            });
            fs::remove(dir / "peer.raw");
            dropCaches();
            double peer = timed([&] {
                run({"/usr/bin/qemu-img", "convert", "-f", format, "-O", "raw", source.string(), (dir / "peer.raw").string()},
                    "qemu-img convert");
            });
            zorv::bench::headline("convert", metric, mib / ours, "MiB/s",
                                  Peer{"qemu-img", mib / peer,
                                       std::string("qemu-img convert -O raw, default cache (both flush before the end)")});
        }

        // Raw file to zbk beside gzip -1 of the same bytes.
        fs::remove(dir / "out.zbk");
        dropCaches();
        zorv::proto::vfs::Target zbk;
        zbk.mutable_zbk()->add_paths((dir / "out.zbk").string());
        double peak = 0;
        double ours = 0;
        {
            PeakMemory memory;
            // What the process holds before the conversion is not the conversion's.
            double const before = double(statusKiB("VmRSS")) / 1024;
            ours = timed([&] { runConversion(*stub, file(dir / "disk.raw"), zbk); });
            peak = memory.stop() - before;
        }
        // Each compressor streams its output into a file, as `gzip -1 -c disk.raw > peer.gz` would.
        auto compressor = [&](std::vector<std::string> const& argv, char const* what) {
            fs::remove(dir / "peer.out");
            dropCaches();
            double const secs = timed([&] {
                zorv::bench::runRedirected(argv, "/dev/null", dir / "peer.out", dir / "peer.log");
            });
            std::printf("convert: %s %.2f s, %.0f MiB out\n", what, secs, double(fs::file_size(dir / "peer.out")) / double(MiB));
            fs::remove(dir / "peer.out");
            return mib / secs;
        };
        std::string const raw = (dir / "disk.raw").string();
        zorv::bench::headline("convert", "file-zbk", mib / ours, "MiB/s",
                              Peer{"gzip-1", compressor({"/usr/bin/gzip", "-1", "-c", raw}, "gzip -1"),
                                   "gzip -1 -c > file (one thread)"});
        if (fs::exists("/usr/bin/pigz"))
            zorv::bench::headline("convert", "file-zbk-vs-pigz", mib / ours, "MiB/s",
                                  Peer{"pigz-1", compressor({"/usr/bin/pigz", "-1", "-c", raw}, "pigz -1"),
                                       "pigz -1 -c > file (every core)"});
        else
            std::printf("convert: pigz is not installed; no row beside it\n");
        zorv::bench::headline("convert", "file-zbk-vs-zstd", mib / ours, "MiB/s",
                              Peer{"zstd-1-T0", compressor({"/usr/bin/zstd", "-1", "-T0", "-q", "-c", raw}, "zstd -1 -T0"),
                                   "zstd -1 -T0 -c > file (every core)"});
        zorv::bench::record("convert", "peak-rss-mib", peak, "MiB", Peer{"goal", 64});
        server->Shutdown();
    } catch (std::exception const& e) {
        std::fprintf(stderr, "convert bench: %s\n", e.what());
        fs::remove_all(dir);
        return 1;
    }
    fs::remove_all(dir);
    return 0;
}
