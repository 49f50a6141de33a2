// The object-store back ends on their loopback peers (S3 on s3rver, Azure Blob on azurite, GCS
// on gcs-standin), each beside curl on the same peer: a large object written through the back
// end's writer in 8 MiB writes and read back as lists of 1 MiB pieces (1, 4 and 16 pieces a
// call, run on the worker pool as the reader cuts them), against curl's single PUT and GET of
// the same bytes (S3 signed with --aws-sigv4, GCS with a bearer token of the stand-in's service
// account, Azure with an account signature computed here). Beside them on S3 and Azure, curl in
// the reader's and the writer's own shapes, the bound that a store with a cost per request sets
// for any client: the same ranges (1 MiB one after another; a call of four pieces, which the
// reader sends as two 2 MiB ranges at once, as 2 MiB ranges two at a time; 8 MiB two at a time)
// and the writer's own upload shape: on S3 a multipart upload of the same 8 MiB parts four at
// once with its completion, on Azure the same 8 MiB blocks put four at once with the block list
// after them; and right after each shape of the reader's calls, curl's same ranges of the very
// object the reader read, in the store's state of that moment. The reader's clock runs in its
// calls only: the comparison of every byte after each call is timed apart (curl writes to
// /dev/null and compares nothing). Then the engine bench's disk-like image written through a
// Backend on each back end and read back, beside the raw figures; and the S3 writer's peak
// resident memory while a peer holds every part upload. SMB has its own bench (bench/smb).
//
// Data lives in build/bench/remote-data (beside the program) and is removed at the end.
// ZORV_BENCH_REMOTE_MIB sets the object size (512 by default), ZORV_BENCH_REMOTE_GCS_MIB that on
// the GCS stand-in (no larger; the same by default), ZORV_BENCH_REMOTE_GIB the image size in GiB (2 by
// default; fractions allowed), ZORV_BENCH_REMOTE_BACKENDS the back ends (a list such as
// "s3,gcs"; all by default).
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <random>
#include <regex>
#include <sstream>

#include "common/diskimage.h"
#include "gcs/credentials.h"
#include "google/gcsstandin.h"
#include "os/command.h"
#include "results.h"
#include "azure/azurite.h"
#include "s3/fakestore.h"
#include "s3/s3rver.h"
#include "vfs/azure/azure.h"
#include "vfs/google/google.h"
#include "vfs/s3/detail.h"
#include "vfs/s3/s3.h"
#include "was/storage.h"

namespace {

namespace fs = std::filesystem;
namespace b = zorv::bench;
using namespace zorv::bench::disk;
using vfs::FileSystem;

std::int64_t envNumber(char const* name, double fallback, double unit) {
    double value = fallback;
    if (char const* text = std::getenv(name); text && *text) value = std::atof(text);
    return static_cast<std::int64_t>(value * unit);
}

void goal(std::string const& what, double ratio, double wanted) {
    std::printf("%-44s %6.2fx  (goal >= %.2fx: %s)\n", what.c_str(), ratio, wanted, ratio >= wanted ? "met" : "MISSED");
}

// curl with its secrets in a private config file rather than on the command line, where any
// local user could read them.
double curl(fs::path const& config, std::vector<std::string> const& args) {
    std::vector<zorv::detail::CommandElement> elements{{"/usr/bin/curl", true}, {"-sSf", false}, {"-K", false},
                                                       {config.string(), false}};
    for (auto const& arg : args) elements.push_back({arg, false});
    auto start = Clock::now();
    auto r = zorv::detail::runCommandSeparately(elements);
    double const t = std::chrono::duration<double>(Clock::now() - start).count();
    if (!r) throw std::runtime_error(std::string("curl could not run: ") + r.error().what());
    if (r->exitCode != 0) throw std::runtime_error("curl failed (exit " + std::to_string(r->exitCode) + "): " + r->err);
    return t;
}

void writeConfig(fs::path const& file, std::string const& text) {
    std::ofstream out(file, std::ios::trunc);
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
    out << text;
}

// A peer of the raw figures: what curl's PUT and GET of the object took, in MiB/s.
struct CurlFigures {
    double put = 0;
    double get = 0;
};

// The bare peers of the reader's own request shapes, where the store's cost per request
// bounds what any client gets: curl fetching the same ranges one after another (a call of one
// 1 MiB piece) and two at a time (a call of four, which the reader sends as two 2 MiB ranges at
// once; a call of sixteen: two 8 MiB ranges).
struct CurlRanges {
    double oneMiB = 0;
    double twoMiBTwo = 0;
    double eightMiBTwo = 0;
};

// curl fetching [0, size) as ranges of `step` on one connection, `parallel` at a time. Each
// transfer is a section of its own in the config file, after the lines every request needs.
double curlRanges(fs::path const& dir, std::string const& base, std::string const& url, std::int64_t size,
                  std::int64_t step, int parallel) {
    std::string text;
    for (std::int64_t at = 0; at < size; at += step) {
        if (at) text += "next\n";
        text += base + "url = \"" + url + "\"\nrange = \"" + std::to_string(at) + "-" +
                std::to_string(std::min(size, at + step) - 1) + "\"\noutput = \"/dev/null\"\n";
    }
    writeConfig(dir / "curl-ranges", text);
    std::vector<std::string> args;
    if (parallel > 1) args = {"-Z", "--parallel-max", std::to_string(parallel)};
    double const seconds = curl(dir / "curl-ranges", args);
    fs::remove(dir / "curl-ranges");
    return mibPerSecond(size, seconds);
}

// curl in the shape of the reader's calls of `pieces` 1 MiB pieces (1, 4 or 16).
double curlShape(fs::path const& dir, std::string const& base, std::string const& url, std::int64_t size, int pieces) {
    if (pieces == 1) return curlRanges(dir, base, url, size, MiB, 1);
    if (pieces == 4) return curlRanges(dir, base, url, size, 2 * MiB, 2);
    return curlRanges(dir, base, url, size, 8 * MiB, 2);
}

CurlRanges curlShapes(fs::path const& dir, std::string const& base, std::string const& url, std::int64_t size) {
    CurlRanges r;
    r.oneMiB = curlShape(dir, base, url, size, 1);
    r.twoMiBTwo = curlShape(dir, base, url, size, 4);
    r.eightMiBTwo = curlShape(dir, base, url, size, 16);
    return r;
}

struct RawFigures {
    double write = 0;
    // The part of the write's time spent in close: parts still running and the store's own
    // completion of the object (s3rver copies every part into the object there).
    double closeShare = 0;
    // By pieces a call: the time in the reads, and the same with the comparison of every byte
    // that follows each read (curl's peers write to /dev/null and compare nothing).
    std::map<int, double> read;
    std::map<int, double> readChecked;
    // curl's same ranges of the object the reader read, run right after the reader's calls of
    // that shape: the peer in the store's state of the moment, on an object written in parts.
    std::map<int, double> sameObject;
};

void reportShapes(std::string const& name, RawFigures const& r, CurlRanges const& c) {
    auto const& read = r.read;
    b::record("remote", name + "-read-vs-same-ranges", read.at(1), "MiB/s",
              b::Peer{"curl 1 MiB ranges", c.oneMiB, "curl, 1 MiB ranges one after another"});
    b::record("remote", name + "-read-4-vs-same-ranges", read.at(4), "MiB/s",
              b::Peer{"curl 2 MiB ranges two at a time", c.twoMiBTwo, "curl -Z, 2 MiB ranges two at a time"});
    b::record("remote", name + "-read-16-vs-same-ranges", read.at(16), "MiB/s",
              b::Peer{"curl 8 MiB ranges two at a time", c.eightMiBTwo, "curl -Z, 8 MiB ranges two at a time"});
    std::printf("%-44s %6.0f / %.0f / %.0f MiB/s\n", (name + ": curl's same ranges (1, 2x2, 8x2 MiB)").c_str(),
                c.oneMiB, c.twoMiBTwo, c.eightMiBTwo);
    goal(name + "-read / curl 1 MiB ranges", read.at(1) / c.oneMiB, 0.9);
    goal(name + "-read-4 / curl 2 MiB ranges, two at a time", read.at(4) / c.twoMiBTwo, 0.9);
    goal(name + "-read-16 / curl 8 MiB ranges, two at a time", read.at(16) / c.eightMiBTwo, 0.9);
    std::printf("%-44s %6.0f / %.0f / %.0f MiB/s\n", (name + "-read (1, 4, 16): with the byte check timed").c_str(),
                r.readChecked.at(1), r.readChecked.at(4), r.readChecked.at(16));
    if (r.sameObject.empty()) return;
    for (int pieces : {1, 4, 16}) {
        std::string const metric =
            name + "-read" + (pieces == 1 ? "" : "-" + std::to_string(pieces)) + "-vs-same-object";
        b::record("remote", metric, read.at(pieces), "MiB/s",
                  b::Peer{"curl's same ranges of that object, right after", r.sameObject.at(pieces),
                          pieces == 1   ? "curl, the same 1 MiB ranges of our object"
                          : pieces == 4 ? "curl -Z, the same 2 MiB ranges two at a time, our object"
                                        : "curl -Z, the same 8 MiB ranges two at a time, our object"});
    }
    std::printf("%-44s %6.0f / %.0f / %.0f MiB/s (%.2fx / %.2fx / %.2fx)\n",
                (name + ": the same ranges of the same object").c_str(), r.sameObject.at(1), r.sameObject.at(4),
                r.sameObject.at(16), read.at(1) / r.sameObject.at(1), read.at(4) / r.sameObject.at(4),
                read.at(16) / r.sameObject.at(16));
}

// The object through the back end: one writer, 8 MiB writes; then list reads of `pieces`
// 1 MiB pieces a call, every byte compared after the read's clock stops; after each shape,
// `sameRanges(pieces)`, when given, times curl's same ranges of the object.
RawFigures raw(FileSystem const& fsys, std::string const& data, std::function<double(int)> const& sameRanges = {}) {
    RawFigures figures;
    std::int64_t const size = static_cast<std::int64_t>(data.size());
    auto start = Clock::now();
    {
        auto file = fsys.open("/ours.bin", static_cast<vfs::Flags>(15));
        constexpr std::int64_t Write = 8 * MiB;
        for (std::int64_t offset = 0; offset < size; offset += Write) {
            file.write(offset, vfs::WriteSpan(data.data() + offset, static_cast<size_t>(std::min(Write, size - offset))));
        }
        file.sync();
        auto const closing = Clock::now();
        file.close();
        figures.closeShare = std::chrono::duration<double>(Clock::now() - closing).count();
    }
    double const writeSeconds = std::chrono::duration<double>(Clock::now() - start).count();
    figures.write = mibPerSecond(size, writeSeconds);
    figures.closeShare /= writeSeconds;
    for (int pieces : {1, 4, 16}) {
        auto file = fsys.open("/ours.bin", vfs::Read);
        std::string buffer(static_cast<size_t>(pieces * MiB), '\0');
        start = Clock::now();
        double reading = 0;
        bool wrong = false;
        for (std::int64_t offset = 0; offset < size; offset += pieces * MiB) {
            vfs::ReadRequests list;
            for (int i = 0; i < pieces && offset + i * MiB < size; ++i) {
                std::int64_t at = offset + i * MiB;
                list.emplace_back(at, vfs::ReadSpan(buffer.data() + i * MiB, static_cast<size_t>(std::min(MiB, size - at))));
            }
            std::int64_t const want = std::min<std::int64_t>(pieces * MiB, size - offset);
            auto const called = Clock::now();
            int n = file.read(list);
            reading += std::chrono::duration<double>(Clock::now() - called).count();
            if (n != want || std::memcmp(buffer.data(), data.data() + offset, static_cast<size_t>(want)) != 0) wrong = true;
        }
        figures.readChecked[pieces] = mibPerSecond(size, std::chrono::duration<double>(Clock::now() - start).count());
        figures.read[pieces] = mibPerSecond(size, reading);
        file.close();
        if (wrong) throw std::runtime_error("list reads gave other bytes");
        if (sameRanges) figures.sameObject[pieces] = sameRanges(pieces);
    }
    return figures;
}

struct EngineFigures {
    double write = 0;
    double read = 0;
};

// The disk-like image into a fresh object-store repository on the back end and back.
EngineFigures engine(FileSystem const& fsys, Content const& content, std::int64_t size) {
    EngineFigures figures;
    auto backend = std::make_unique<Backend>([] { return 16; }, fsys, "/repo", "");
    zorv::encryption::AtRestCredentials credentials;
    credentials.password = zorv::secure_string("remote-bench");
    must(backend->provision(UUID::random(), credentials, zorv::proto::storageencryption::AES_256_GCM_V1,
                            zorv::storage::Presets::Cloud),
         "provision");
    must(backend->setCompression(zorv::proto::storageencoding::COMPRESS_LZ4), "compression");
    UUID const id = UUID::random();
    auto start = Clock::now();
    auto image = writeImage(*backend, content, BaseSeed, wholeImage(size), imageMessage(id, size));
    figures.write = mibPerSecond(size, std::chrono::duration<double>(Clock::now() - start).count());
    recoveryPoint(*backend, id);
    auto expected = [&content](std::int64_t offset, gsl::span<char> out) { content.fill(BaseSeed, offset, out); };
    figures.read = mibPerSecond(size, readImage(*backend, image, size, expected));
    image.reset();
    backend->stop();
    return figures;
}

void report(std::string const& name, RawFigures const& r, CurlFigures const& c, EngineFigures const& e) {
    // One object written and read whole, as a user would with curl: the headline rows.
    b::headline("remote", name + "-write", r.write, "MiB/s",
                b::Peer{"curl", c.put, name == "gcs" ? "curl -T, one media upload" : "curl -T, one PUT"});
    for (auto [pieces, rate] : r.read) {
        std::string metric = name + "-read" + (pieces == 1 ? "" : "-" + std::to_string(pieces));
        b::headline("remote", metric, rate, "MiB/s",
                    b::Peer{"curl", c.get, "curl, one GET of the object (ours " + std::to_string(pieces) + " MiB a call)"});
    }
    b::record("remote", "engine-" + name + "-write", e.write, "MiB/s",
              b::Peer{"raw", r.write, "the back end's writer, raw bytes"});
    b::record("remote", "engine-" + name + "-read", e.read, "MiB/s",
              b::Peer{"raw", r.read.at(1), "the back end's reader, 1 MiB a call"});
    std::printf("%-44s %6.0f%%\n", (name + "-write: time in close").c_str(), 100 * r.closeShare);
    goal(name + "-write / curl put", r.write / c.put, 0.9);
    goal(name + "-read-16 / curl get", r.read.at(16) / c.get, 1.5);
    goal("engine-" + name + "-write / raw write", e.write / r.write, 0.6);
    goal("engine-" + name + "-read / raw read (1 piece)", e.read / r.read.at(1), 0.6);
}

std::string utc(std::chrono::system_clock::time_point when) {
    std::time_t t = std::chrono::system_clock::to_time_t(when);
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return text;
}

std::string urlEncode(std::string const& text) {
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", c);
            out += hex;
        }
    }
    return out;
}

// An account signature over the blob service for the next hour, from the Base64 account key.
std::string accountSas(std::string const& account, std::string const& keyText) {
    std::string decoded(keyText.size(), '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(decoded.data()),
                            reinterpret_cast<unsigned char const*>(keyText.data()), static_cast<int>(keyText.size()));
    if (n < 0) throw std::runtime_error("the account key is not Base64");
    std::size_t padding = 0;
    for (auto it = keyText.rbegin(); it != keyText.rend() && *it == '='; ++it) ++padding;
    zorv::secure_string key(decoded.data(), static_cast<std::size_t>(n) - padding);
    std::string const expiry = utc(std::chrono::system_clock::now() + std::chrono::hours(1));
    std::string const version = azure::storage::service_version;
    std::string const signature =
        azure::storage::hmac_sha256_base64(key, account + "\nrwdlac\nb\nsco\n\n" + expiry + "\n\n\n" + version + "\n\n");
    return "sv=" + version + "&ss=b&srt=sco&sp=rwdlac&se=" + urlEncode(expiry) + "&sig=" + urlEncode(signature);
}

// How long s3rver takes to complete a multipart upload of the object, timed alone: it copies
// every part into the object there, which on S3 itself is a step of bookkeeping. The parts go
// as the writer sends them (8 MiB, four at once), untimed.
double s3Completion(std::string const& endpoint, std::string const& data) {
    namespace m = Aws::S3::Model;
    auto setup = vfs::s3::detail::clientSetup(vfs::s3::bucket::LOCALHOST, "ignored", zorv::secure_string("ignored"), "");
    auto client = vfs::s3::detail::makeClient(setup);
    auto created = client.CreateMultipartUpload({"bench", "completion.bin"});
    if (!created.IsSuccess()) throw std::runtime_error("no multipart upload on " + endpoint);
    m::CompleteMultipartUploadRequest complete{"bench", "completion.bin", created.GetResult().UploadId, {}};
    constexpr std::int64_t Part = 8 * MiB;
    std::int64_t const size = static_cast<std::int64_t>(data.size());
    for (std::int64_t offset = 0; offset < size; offset += 4 * Part) {
        std::vector<std::pair<int, std::future<m::UploadPartOutcome>>> running;
        for (std::int64_t at = offset; at < std::min(size, offset + 4 * Part); at += Part) {
            m::UploadPartRequest part;
            part.Bucket = "bench";
            part.Key = "completion.bin";
            part.UploadId = complete.UploadId;
            part.PartNumber = static_cast<int>(at / Part) + 1;
            part.Body = std::make_shared<std::string const>(data.substr(static_cast<size_t>(at), static_cast<size_t>(Part)));
            part.ContentLength = static_cast<std::int64_t>(part.Body->size());
            running.emplace_back(part.PartNumber, client.UploadPartCallable(part));
        }
        for (auto& [number, outcome] : running) {
            auto done = outcome.get();
            if (!done.IsSuccess()) throw std::runtime_error("a part upload failed: " + done.GetError().GetMessage());
            complete.Parts.push_back({done.GetResult().ETag, number});
        }
    }
    auto start = Clock::now();
    auto completed = client.CompleteMultipartUpload(complete);
    double const seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (!completed.IsSuccess()) throw std::runtime_error("completion failed: " + completed.GetError().GetMessage());
    client.DeleteObject({"bench", "completion.bin"});
    return seconds;
}

// curl's multipart upload of the same bytes in the writer's shape, the peer of the writer on a
// store whose completion of an upload is most of the upload's time (s3rver copies every part
// into the object there): 8 MiB parts from files, four at once, then the completion. The part
// files are made before the clock starts, as curl's PUT has its source file.
double curlMultipart(fs::path const& dir, std::string const& base, std::string const& url, std::string const& data) {
    constexpr std::int64_t Part = 8 * MiB;
    std::int64_t const size = static_cast<std::int64_t>(data.size());
    std::string body = "<CompleteMultipartUpload>";
    int parts = 0;
    for (std::int64_t at = 0; at < size; at += Part, ++parts) {
        std::string_view const part(data.data() + at, static_cast<size_t>(std::min(Part, size - at)));
        std::ofstream(dir / ("part-" + std::to_string(parts + 1)), std::ios::binary)
            .write(part.data(), static_cast<std::streamsize>(part.size()));
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        EVP_Digest(part.data(), part.size(), digest, &length, EVP_md5(), nullptr);
        std::string hex;
        for (unsigned i = 0; i < length; ++i) {
            char two[3];
            std::snprintf(two, sizeof two, "%02x", digest[i]);
            hex += two;
        }
        body += "<Part><PartNumber>" + std::to_string(parts + 1) + "</PartNumber><ETag>\"" + hex + "\"</ETag></Part>";
    }
    body += "</CompleteMultipartUpload>";
    std::ofstream(dir / "complete.xml") << body;
    writeConfig(dir / "curl-multipart", base);
    auto const start = Clock::now();
    curl(dir / "curl-multipart", {"-X", "POST", "-o", (dir / "created.xml").string(), url + "?uploads"});
    std::stringstream created;
    created << std::ifstream(dir / "created.xml").rdbuf();
    std::smatch match;
    std::string const answer = created.str();
    if (!std::regex_search(answer, match, std::regex("<UploadId>([^<]+)</UploadId>")))
        throw std::runtime_error("curl's multipart upload got no upload id");
    std::string const id = match[1];
    std::string sections;
    for (int n = 1; n <= parts; ++n) {
        if (n > 1) sections += "next\n";
        sections += base + "upload-file = \"" + (dir / ("part-" + std::to_string(n))).string() + "\"\nurl = \"" + url +
                    "?partNumber=" + std::to_string(n) + "&uploadId=" + id + "\"\noutput = \"/dev/null\"\n";
    }
    writeConfig(dir / "curl-parts", sections);
    curl(dir / "curl-parts", {"-Z", "--parallel-max", "4"});
    curl(dir / "curl-multipart", {"-X", "POST", "-H", "Content-Type: application/xml", "--data-binary",
                                  "@" + (dir / "complete.xml").string(), "-o", "/dev/null", url + "?uploadId=" + id});
    double const seconds = std::chrono::duration<double>(Clock::now() - start).count();
    for (int n = 1; n <= parts; ++n) fs::remove(dir / ("part-" + std::to_string(n)));
    for (char const* name : {"complete.xml", "created.xml", "curl-parts", "curl-multipart"}) fs::remove(dir / name);
    return mibPerSecond(size, seconds);
}

// curl in the Azure writer's shape: the same 8 MiB blocks from files, four Put Block calls at
// once, then the Put Block List that commits them, as the writer's close does. `url` is the
// blob's address with its signature (a query already); the block files are made before the clock
// starts, as curl's PUT has its source file.
double curlBlocks(fs::path const& dir, std::string const& base, std::string const& url, std::string const& data) {
    constexpr std::int64_t Block = 8 * MiB;
    std::int64_t const size = static_cast<std::int64_t>(data.size());
    std::string list = "<?xml version=\"1.0\" encoding=\"utf-8\"?><BlockList>";
    std::string sections;
    int blocks = 0;
    for (std::int64_t at = 0; at < size; at += Block, ++blocks) {
        std::string_view const block(data.data() + at, static_cast<size_t>(std::min(Block, size - at)));
        fs::path const file = dir / ("block-" + std::to_string(blocks));
        std::ofstream(file, std::ios::binary).write(block.data(), static_cast<std::streamsize>(block.size()));
        // Block ids of one blob have one length: six characters, eight in Base64 with no padding.
        char name[8];
        std::snprintf(name, sizeof name, "b%05d", blocks);
        unsigned char id[16] = {};
        EVP_EncodeBlock(id, reinterpret_cast<unsigned char const*>(name), 6);
        std::string const blockId(reinterpret_cast<char const*>(id));
        list += "<Latest>" + blockId + "</Latest>";
        if (blocks) sections += "next\n";
        sections += base + "upload-file = \"" + file.string() + "\"\nurl = \"" + url + "&comp=block&blockid=" +
                    urlEncode(blockId) + "\"\noutput = \"/dev/null\"\n";
    }
    list += "</BlockList>";
    std::ofstream(dir / "blocklist.xml") << list;
    writeConfig(dir / "curl-blocks", sections);
    writeConfig(dir / "curl-blocklist", base);
    auto const start = Clock::now();
    curl(dir / "curl-blocks", {"-Z", "--parallel-max", "4"});
    curl(dir / "curl-blocklist", {"-X", "PUT", "-H", "Content-Type: application/xml", "--data-binary",
                                  "@" + (dir / "blocklist.xml").string(), "-o", "/dev/null", url + "&comp=blocklist"});
    double const seconds = std::chrono::duration<double>(Clock::now() - start).count();
    for (int n = 0; n < blocks; ++n) fs::remove(dir / ("block-" + std::to_string(n)));
    for (char const* name : {"blocklist.xml", "curl-blocks", "curl-blocklist"}) fs::remove(dir / name);
    return mibPerSecond(size, seconds);
}

void s3(fs::path const& dir, std::string const& data, Content const& content, std::int64_t imageSize) {
    vfs::s3::test::S3rver server;
    vfs::s3::setSettings(server.settings());
    vfs::s3::bucket::container::create("bench");
    auto fsys = vfs::s3::bucket::open(vfs::s3::bucket::LOCALHOST, "ignored", zorv::secure_string("ignored"), "", "bench");
    std::string const url = "http://" + server.endpoint() + "/bench/peer.bin";
    std::string const key = vfs::s3::test::S3rverKey;
    std::string const base = "user = \"" + key + ":" + key + "\"\naws-sigv4 = \"aws:amz:us-east-1:s3\"\n"
                             // s3rver wants the header, which this curl does not add.
                             "header = \"x-amz-content-sha256: UNSIGNED-PAYLOAD\"\n";
    writeConfig(dir / "curl-s3", base);
    CurlFigures c;
    c.put = mibPerSecond(std::int64_t(data.size()), curl(dir / "curl-s3", {"-T", (dir / "source.bin").string(), url}));
    c.get = mibPerSecond(std::int64_t(data.size()), curl(dir / "curl-s3", {"-o", (dir / "back.bin").string(), url}));
    fs::remove(dir / "back.bin");
    CurlRanges const shapes = curlShapes(dir, base, url, std::int64_t(data.size()));
    double const multipart = curlMultipart(dir, base, "http://" + server.endpoint() + "/bench/peer-parts.bin", data);
    auto r = raw(fsys, data, [&](int pieces) {
        std::string const ours = "http://" + server.endpoint() + "/bench/ours.bin";
        return curlShape(dir, base, ours, std::int64_t(data.size()), pieces);
    });
    double const completion = s3Completion(server.endpoint(), data);
    auto e = engine(fsys, content, imageSize);
    report("s3", r, c, e);
    reportShapes("s3", r, shapes);
    b::record("remote", "s3-write-vs-multipart", r.write, "MiB/s",
              b::Peer{"curl multipart", multipart, "curl -Z, 8 MiB parts four at once, then the completion"});
    goal("s3-write / curl multipart (8 MiB parts, 4 at once)", r.write / multipart, 0.9);
    // The writer's time less the store's own completion of the object.
    double const writeSeconds = double(data.size()) / double(MiB) / r.write;
    std::printf("%-44s %6.2fs of %.2fs (without it: %.1f MiB/s, %.2fx curl put)\n", "s3-write: s3rver's completion alone",
                completion, writeSeconds, double(data.size()) / double(MiB) / (writeSeconds - completion),
                double(data.size()) / double(MiB) / (writeSeconds - completion) / c.put);
}

void azure(fs::path const& dir, std::string const& data, Content const& content, std::int64_t imageSize) {
    vfs::azure::test::Azurite server;
    vfs::azure::setSettings(server.settings());
    auto fsys = vfs::azure::container::create(server.connectionString(), "bench");
    std::string const url = server.blobEndpoint() + "/bench/peer.bin?" + accountSas(server.account, server.key);
    std::string const version = std::string("header = \"x-ms-version: ") + azure::storage::service_version + "\"\n";
    writeConfig(dir / "curl-azure", "url = \"" + url + "\"\nheader = \"x-ms-blob-type: BlockBlob\"\n" + version);
    CurlFigures c;
    c.put = mibPerSecond(std::int64_t(data.size()), curl(dir / "curl-azure", {"-T", (dir / "source.bin").string()}));
    c.get = mibPerSecond(std::int64_t(data.size()), curl(dir / "curl-azure", {"-o", (dir / "back.bin").string()}));
    fs::remove(dir / "back.bin");
    CurlRanges const shapes = curlShapes(dir, version, url, std::int64_t(data.size()));
    double const blocks =
        curlBlocks(dir, version, server.blobEndpoint() + "/bench/peer-blocks.bin?" + accountSas(server.account, server.key), data);
    std::string const ours = server.blobEndpoint() + "/bench/ours.bin?" + accountSas(server.account, server.key);
    auto r = raw(fsys, data,
                 [&](int pieces) { return curlShape(dir, version, ours, std::int64_t(data.size()), pieces); });
    auto e = engine(fsys, content, imageSize);
    report("azure", r, c, e);
    reportShapes("azure", r, shapes);
    b::record("remote", "azure-write-vs-blocks", r.write, "MiB/s",
              b::Peer{"curl put blocks", blocks, "curl -Z, 8 MiB Put Block four at once, then Put Block List"});
    goal("azure-write / curl's 8 MiB blocks, 4 at once", r.write / blocks, 0.9);
}

void gcs(fs::path const& dir, std::string const& data, Content const& content, std::int64_t imageSize) {
    std::ofstream(dir / "source-gcs.bin", std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
    vfs::google::test::Standin standin;
    vfs::google::Settings settings;
    settings.endpoint = standin.endpoint();
    settings.projectId = "bench-project";
    vfs::google::setSettings(settings);
    auto fsys = vfs::google::bucket::create("bench", standin.keyJson);
    auto credentials = gcs::oauth2::CreateServiceAccountCredentialsFromJsonContents(standin.keyJson);
    if (!credentials) throw std::runtime_error("the stand-in's key is refused");
    auto header = (*credentials)->AuthorizationHeader();
    if (!header) throw std::runtime_error("no token from the stand-in");
    writeConfig(dir / "curl-gcs", "header = \"Authorization: " + *header + "\"\n");
    CurlFigures c;
    c.put = mibPerSecond(std::int64_t(data.size()),
                         curl(dir / "curl-gcs", {"-X", "POST", "-H", "Content-Type: application/octet-stream", "-T",
                                                 (dir / "source-gcs.bin").string(),
                                                 standin.endpoint() + "/upload/storage/v1/b/bench/o?uploadType=media&name=peer.bin",
                                                 "-o", "/dev/null"}));
    c.get = mibPerSecond(std::int64_t(data.size()),
                         curl(dir / "curl-gcs", {"-o", (dir / "back.bin").string(),
                                                 standin.endpoint() + "/storage/v1/b/bench/o/peer.bin?alt=media"}));
    fs::remove(dir / "back.bin");
    auto r = raw(fsys, data);
    auto e = engine(fsys, content, imageSize);
    report("gcs", r, c, e);
}

// A child process serving the fake S3 endpoint that holds every part upload, so that what it
// keeps of the bodies is not counted in this process; its port comes back through a pipe.
struct HeldPeer {
    pid_t pid = -1;
    int port = 0;
    HeldPeer() {
        int p[2];
        if (::pipe(p) != 0) throw std::runtime_error("pipe failed");
        pid = ::fork();
        if (pid < 0) throw std::runtime_error("fork failed");
        if (pid == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            ::close(p[0]);
            vfs::s3::test::FakeStore store;
            store.holdMs = 250;
            int const port = store.port;
            if (::write(p[1], &port, sizeof port) != sizeof port) ::_exit(1);
            ::close(p[1]);
            for (;;) ::pause();
        }
        ::close(p[1]);
        if (::read(p[0], &port, sizeof port) != sizeof port) port = 0;
        ::close(p[0]);
        if (port <= 0) throw std::runtime_error("the holding peer did not start");
    }
    ~HeldPeer() {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
};

// The S3 writer's peak resident memory (the whole process) while the peer holds each part: run
// first, before anything large is allocated here.
struct HeldFigures {
    double peakMiB = 0;
    double baseMiB = 0;
};

HeldFigures heldWriterPeak() {
    HeldPeer peer;
    vfs::s3::Settings settings;
    settings.testEndpoint = "127.0.0.1:" + std::to_string(peer.port);
    settings.testKey = zorv::secure_string("held");
    vfs::s3::setSettings(settings);
    auto fsys = vfs::s3::bucket::open(vfs::s3::bucket::LOCALHOST, "ignored", zorv::secure_string("ignored"), "", "held");
    std::string block(static_cast<size_t>(8 * MiB), '\0');
    std::mt19937_64 random(7);
    for (size_t i = 0; i + 8 <= block.size(); i += 8) {
        std::uint64_t v = random();
        std::memcpy(block.data() + i, &v, 8);
    }
    HeldFigures figures;
    ::malloc_trim(0);
    figures.baseMiB = double(statusKiB("VmRSS")) / 1024;
    PeakMemory peak;
    {
        auto file = fsys.open("/held.bin", static_cast<vfs::Flags>(15));
        for (std::int64_t offset = 0; offset < 24 * 8 * MiB; offset += 8 * MiB) {
            block[0] = static_cast<char>(offset >> 23);
            file.write(offset, vfs::WriteSpan(block.data(), block.size()));
        }
        file.close();
    }
    figures.peakMiB = peak.stop();
    return figures;
}

int run(fs::path const& dir) {
    HeldFigures const held = heldWriterPeak();
    std::int64_t const size = envNumber("ZORV_BENCH_REMOTE_MIB", 512, double(MiB));
    std::int64_t const imageSize = std::max(ChunkSize, envNumber("ZORV_BENCH_REMOTE_GIB", 2, double(GiB)) / ChunkSize * ChunkSize);
    std::printf("object %lld MiB, image %.2f GiB, %u cores\n", static_cast<long long>(size / MiB),
                double(imageSize) / double(GiB), std::thread::hardware_concurrency());
    std::string data(static_cast<size_t>(size), '\0');
    std::mt19937_64 random(42);
    for (size_t i = 0; i + 8 <= data.size(); i += 8) {
        std::uint64_t v = random();
        std::memcpy(data.data() + i, &v, 8);
    }
    std::ofstream(dir / "source.bin", std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
    Content const content;
    auto const chosen = [](char const* name) {
        char const* list = std::getenv("ZORV_BENCH_REMOTE_BACKENDS");
        return !list || !*list || (std::string(",") + list + ",").find(std::string(",") + name + ",") != std::string::npos;
    };
    if (chosen("s3")) s3(dir, data, content, imageSize);
    if (chosen("azure")) azure(dir, data, content, imageSize);
    std::int64_t const gcsSize = std::min(size, envNumber("ZORV_BENCH_REMOTE_GCS_MIB", double(size) / double(MiB), double(MiB)));
    std::printf("gcs object %lld MiB\n", static_cast<long long>(gcsSize / MiB));
    if (chosen("gcs")) gcs(dir, data.substr(0, static_cast<size_t>(gcsSize)), content, imageSize);
    // The writer keeps at most four parts in flight and the one it fills: five 8 MiB windows.
    double const bound = 5 * 8 + 32;
    // The peer of the peak is the process before the writer opened: the part the writer adds
    // is the difference.
    b::record("remote", "s3-writer-peak-rss-mib", held.peakMiB, "MiB", b::Peer{"before the writer", held.baseMiB});
    double const added = held.peakMiB - held.baseMiB;
    std::printf("%-44s %6.0f MiB (goal < %.0f MiB: %s)\n", "S3 writer's added peak with parts held", added, bound,
                added < bound ? "met" : "MISSED");
    return 0;
}

}  // namespace

int main(int, char** argv) {
    // Lines come as they are made, also into a log file.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    fs::path const dir = fs::absolute(fs::path(argv[0])).parent_path() / "remote-data";
    std::error_code ignored;
    fs::remove_all(dir, ignored);
    fs::create_directories(dir);
    int status = 1;
    try {
        status = run(dir);
    } catch (std::exception const& e) {
        std::fprintf(stderr, "remote benchmark failed: %s\n", e.what());
    }
    fs::remove_all(dir, ignored);
    return status;
}
