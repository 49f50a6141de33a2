// stowcmd: a command-line client of one storage node's Storage service. Lists the recovery
// points and images of an endpoint (JSON or a Graphviz graph), copies an image into a local
// file or lists its block hashes, uploads a file as a new image in a new recovery point, and
// streams the node's verification of an image.

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iomanip>
#include <iterator>
#include <locale>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <argh.h>
#include <fmt/format.h>
#include <google/protobuf/util/json_util.h>
#include <google/protobuf/util/time_util.h>
#include <grpcpp/channel.h>
#include <nlohmann/json.hpp>

#include "backend/secretdash.h"
#include "os/secretinput.h"
#include "os/startuperror.h"
#include "client/cloud/comboclients.h"
#include "client/grpc/grpcclient.h"
#include "client/storage/extentreader.h"
#include "client/storage/readreply.h"
#include "client/storage/storagecombo.h"
#include "client/storage/streamwriter.h"
#include "common/config/config.h"
#include "os/crypto/hasher.h"
#include "os/errors/error.h"
#include "os/errors/expected.h"
#include "os/log/log.h"
#include "os/log/logger.h"
#include "os/throughput.h"
#include "os/uuid.h"

using namespace zorv;
using json = nlohmann::json;

namespace {

bool g_verbose = false;
bool g_quiet = false;
bool g_insecure = false;

constexpr long kReadBlock = 4096;
// The exit status of a read or verify that met blocks the node found damaged: not 255, which
// is any failure, since the copy is whole and only those ranges are not the image's.
constexpr int kDamagedExit = 3;
// Damaged ranges named one a line; the rest are counted.
constexpr std::size_t kDamagedLines = 100;

char const kUsage[] =
    "Usage: stowcmd (list|read|write|verify) [-talq <talq url> -username <username> -password <password>|-address <address:port>]\n"
    "   -filename     Filename\n"
    "   -address      Connect direct to storage service\n"
    "   -tno          SSL Target Name Override\n"
    "   -talq         Connect to the cloud\n"
    "   -insecure     Connect insecurely\n"
    "   -username     Cloud username\n"
    "   -password     Cloud password\n"
    "   -node-id      Storage Node UUID\n"
    "   -endpoint-id  Endpoint UUID\n"
    "   -volume-id    Volume UUID\n"
    "   -image-id     Image UUID\n"
    "   -parent-id    Parent image UUID (write: the image this one is an increment of)\n"
    "   -point-id     Recovery point UUID (write: the point to make, as a failed write's advice names it)\n"
    "   -hash         Image Password Hash\n"
    "   -format       Format 'dot' or 'json'; implies list\n"
    "   -hashes-only  Generate hashes instead of generating an image\n"
    "   -h\n"
    "Exit status: 0 done; 3 read or verify found damaged data (read still writes every byte delivered\n"
    "and names each damaged range); 255 any other failure\n";

[[noreturn]] void usage() {
    std::cout << kUsage << std::flush;
    std::exit(-1);
}

Error badParameter(std::string const& message) {
    return Error(proto::make_error_code(proto::errc::BAD_PARAMETER), message, proto::Error::SEV_ERROR);
}

template <typename Message>
json toJSON(Message const& message) {
    google::protobuf::util::JsonPrintOptions options;
    options.add_whitespace = false;
    options.always_print_primitive_fields = true;
    options.always_print_enums_as_ints = false;
    options.preserve_proto_field_names = false;
    std::string text;
    auto status = google::protobuf::util::MessageToJsonString(message, &text, options);
    if (!status.ok()) throw badParameter("Failed to convert message to JSON: " + std::string(status.message()));
    return json::parse(text);
}

json nodeJSON(UUID const& endpoint, StorageCombo& combo) {
    auto points = combo.ListRecoveryPoints(endpoint, std::nullopt, RepositoryClient::PointListSort::CreateAscending);
    if (!points) throw points.error();
    json result;
    for (auto const& point : *points) {
        json p = toJSON(point);
        json images;
        for (auto const& image : point.images()) images.push_back(toJSON(image));
        p["images"] = images;
        result.push_back(p);
    }
    return result;
}

void listImagesJSON(StorageCombo& combo, UUID const& endpoint) {
    json result;
    auto nodes = combo.node()->List();
    if (nodes) {
        for (auto const& node : *nodes) {
            json entry;
            if (node.state() == proto::storagenode::Node::PROVISIONED) entry["points"] = nodeJSON(endpoint, combo);
            entry["node"] = toJSON(node);
            result.push_back(entry);
        }
    } else {
        json entry;
        entry["points"] = nodeJSON(endpoint, combo);
        result.push_back(entry);
    }
    std::cout << result.dump(4) << std::endl;
}

std::string shortId(UUID const& id) { return to_string(id).substr(0, 8); }

void link(std::string const& k1, UUID const& a, std::string const& k2, UUID const& b) {
    std::cout << k1 << "_" << shortId(a) << " -- " << k2 << "_" << shortId(b) << ";\n" << std::flush;
}

void style(std::string const& k, UUID const& a, std::string const& attributes) {
    std::cout << k << "_" << shortId(a) << " [" << attributes << "]\n" << std::flush;
}

void rpLink(StorageCombo::RecoveryPoint const& point, UUID const& image) {
    UUID const id(point.id());
    link("rp", id, "img", image);
    style("rp", id,
          "style=filled, fillcolor=lightblue, label=\"" + to_string(id) + "&#92;n" +
              to_string(UUID(point.endpoint_id())) + "&#92;n" +
              google::protobuf::util::TimeUtil::ToString(point.create_time()) + "&#92;n\"");
}

void listImagesDOT(StorageCombo& combo, UUID const& endpoint) {
    std::cout << "graph {\n" << "node [shape=box]\n";
    auto points = combo.ListRecoveryPoints(endpoint, std::nullopt, RepositoryClient::PointListSort::CreateAscending);
    if (!points) throw points.error();
    std::map<UUID, proto::storage::Image> seen;
    auto imageStep = [&](proto::storage::Image const& image) {
        UUID const i(image.id());
        UUID const p(image.parent_id());
        link("img", i, "img", p);
        style("img", i,
              std::string("style=filled, shape=") + (image.immutable() ? "box" : "oval") +
                  ", fillcolor=" + (image.last_image_offset() == image.size() ? "greenyellow" : "red") +
                  ", label=\"" + to_string(i) + "&#92;n" + "size: " + std::to_string(image.size()) + "&#92;n" +
                  "last_image_offset: " + std::to_string(image.last_image_offset()) + "&#92;n\"");
        seen[i] = image;
    };
    for (auto const& point : *points) {
        for (auto const& image : point.images()) {
            rpLink(point, UUID(image.id()));
            imageStep(image);
        }
    }
    for (bool added = true; added;) {
        added = false;
        std::vector<UUID> missing;
        for (auto const& [id, image] : seen) {
            UUID const parent(image.parent_id());
            if (parent != UUID::null && !seen.count(parent)) missing.push_back(parent);
        }
        for (auto const& parent : missing) {
            if (seen.count(parent)) continue;
            auto queried = combo.QueryImage(parent);
            if (!queried) throw queried.error();
            imageStep(queried->image());
            added = true;
        }
    }
    std::cout << "}\n" << std::flush;
}

std::string hashLine(long offset, gsl::span<char const> block) {
    XXHash hasher;
    hasher.update(gsl::as_bytes(block));
    auto const digest = hasher.digest();
    std::uint64_t value = 0;
    // The hasher gives the value least significant byte first.
    for (std::size_t i = 0; i < digest.size() && i < 8; ++i)
        value |= static_cast<std::uint64_t>(static_cast<unsigned char>(digest[i])) << (8 * i);
    return fmt::format("{:010}:{:016x}\n", offset, value);
}

// The locale of the progress lines, built once: a locale the environment names but the
// machine lacks must not fail a read, least of all after the output was truncated.
std::locale progressLocale() {
    try {
        return std::locale("");
    } catch (std::exception const& e) {
        log::impl(4, false, "The environment's locale is not available; progress uses the classic one", "why",
                  e.what());
        return std::locale::classic();
    }
}

// The output of read: whole extents go out in one positioned write each, from the pieces the
// reply arrived in, so a read costs a system call per extent rather than two per block. An
// output that cannot seek (a pipe, a terminal: -filename=/dev/stdout | sha256sum) is written
// in order instead, what lies between the writes as zeros, so that it gets the image whole.
class OutputFile {
public:
    explicit OutputFile(std::string const& fileName) : m_name(fileName) {
        m_fd = ::open(fileName.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (m_fd < 0) throw failure(errno, "Cannot create the output file");
        m_stream = ::lseek(m_fd, 0, SEEK_CUR) < 0 && errno == ESPIPE;
    }
    ~OutputFile() {
        if (m_fd >= 0) ::close(m_fd);
    }
    OutputFile(OutputFile const&) = delete;
    OutputFile& operator=(OutputFile const&) = delete;

    // Whether the output is written in order (it cannot seek).
    bool stream() const { return m_stream; }
    // The bytes an output written in order has taken.
    long streamed() const { return m_streamed; }

    // Writes the pieces, in order, starting at `offset`. Into an output written in order,
    // offsets must not go back: what lies before the bytes already written is passed over (a
    // read asked again from where it got to may deliver them again), a gap is zeros.
    void write(long offset, std::vector<std::string_view> const& pieces) {
        std::vector<iovec> iov;
        iov.reserve(pieces.size());
        for (auto const& piece : pieces)
            if (!piece.empty()) iov.push_back({const_cast<char*>(piece.data()), piece.size()});
        if (m_stream) {
            writeInOrder(offset, iov);
            return;
        }
        std::size_t first = 0;
        while (first < iov.size()) {
            int const count = static_cast<int>(std::min<std::size_t>(iov.size() - first, IOV_MAX));
            ssize_t const written = ::pwritev(m_fd, iov.data() + first, count, offset);
            if (written < 0) {
                if (errno == EINTR) continue;
                throw failure(errno, "Cannot write the output file");
            }
            if (written == 0) throw failure(EIO, "Cannot write the output file");
            offset += written;
            // Past what went out: whole pieces dropped, a partly written one shortened.
            auto left = static_cast<std::size_t>(written);
            while (left > 0 && left >= iov[first].iov_len) left -= iov[first++].iov_len;
            if (left > 0) {
                iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + left;
                iov[first].iov_len -= left;
            }
        }
    }
    void write(long offset, std::string_view bytes) { write(offset, std::vector<std::string_view>{bytes}); }
    // Appends text (the hash list).
    void append(std::string_view text) {
        write(m_end, text);
        m_end += static_cast<long>(text.size());
    }
    // Whether `fd` is open on the same file (or pipe) as the output.
    bool sameFileAs(int fd) const {
        struct stat mine {}, theirs {};
        return ::fstat(m_fd, &mine) == 0 && ::fstat(fd, &theirs) == 0 && mine.st_dev == theirs.st_dev &&
               mine.st_ino == theirs.st_ino;
    }
    void close() {
        int const fd = m_fd;
        m_fd = -1;
        if (::close(fd) != 0 && errno != EINTR) throw failure(errno, "Cannot write the output file");
    }

private:
    Error failure(int code, std::string const& message) const {
        Error error(std::error_code(code ? code : EIO, std::generic_category()), message, proto::Error::SEV_ERROR);
        error.details()["path"] = m_name;
        return error;
    }

    // Writes all of iov[first, end) in order, however much each call takes.
    void writeAll(std::vector<iovec>& iov, std::size_t first) {
        while (first < iov.size()) {
            int const count = static_cast<int>(std::min<std::size_t>(iov.size() - first, IOV_MAX));
            ssize_t const written = ::writev(m_fd, iov.data() + first, count);
            if (written < 0) {
                if (errno == EINTR) continue;
                throw failure(errno, "Cannot write the output file");
            }
            if (written == 0) throw failure(EIO, "Cannot write the output file");
            m_streamed += written;
            auto left = static_cast<std::size_t>(written);
            while (left > 0 && left >= iov[first].iov_len) left -= iov[first++].iov_len;
            if (left > 0) {
                iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + left;
                iov[first].iov_len -= left;
            }
        }
    }

    void writeInOrder(long offset, std::vector<iovec>& iov) {
        static std::array<char, 65536> const zeros{};
        while (offset > m_streamed) {
            std::vector<iovec> gap;
            for (long left = offset - m_streamed; left > 0 && gap.size() < IOV_MAX;) {
                auto const length = static_cast<std::size_t>(std::min<long>(left, zeros.size()));
                gap.push_back({const_cast<char*>(zeros.data()), length});
                left -= static_cast<long>(length);
            }
            writeAll(gap, 0);
        }
        // Bytes already written are passed over.
        std::size_t first = 0;
        for (auto behind = static_cast<std::size_t>(std::max(0L, m_streamed - offset)); behind > 0 && first < iov.size();) {
            if (behind >= iov[first].iov_len) {
                behind -= iov[first++].iov_len;
                continue;
            }
            iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + behind;
            iov[first].iov_len -= behind;
            behind = 0;
        }
        writeAll(iov, first);
    }

    std::string m_name;
    int m_fd = -1;
    long m_end = 0;
    bool m_stream = false;
    long m_streamed = 0;
};

// Puts extents into the output on a thread of its own, so that the next reply arrives while
// one is being written. Each extent is copied out of the reply (its pieces live only during
// the reader's call); at most kQueued copies wait, buffers are reused.
class BackgroundWriter {
public:
    explicit BackgroundWriter(OutputFile& out) : m_out(out), m_thread([this] { run(); }) {}
    ~BackgroundWriter() {
        stop();
    }
    BackgroundWriter(BackgroundWriter const&) = delete;
    BackgroundWriter& operator=(BackgroundWriter const&) = delete;

    // Throws the writer's failure, if it had one, instead of queueing more.
    void push(long offset, std::vector<std::string_view> const& pieces) {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [&] { return m_failure || m_queue.size() < kQueued; });
        if (m_failure) std::rethrow_exception(m_failure);
        std::string buffer;
        if (!m_free.empty()) {
            buffer = std::move(m_free.back());
            m_free.pop_back();
        }
        lock.unlock();
        std::size_t size = 0;
        for (auto const& piece : pieces) size += piece.size();
        buffer.resize(size);
        std::size_t at = 0;
        for (auto const& piece : pieces) {
            std::memcpy(buffer.data() + at, piece.data(), piece.size());
            at += piece.size();
        }
        lock.lock();
        m_queue.emplace_back(offset, std::move(buffer));
        m_changed.notify_all();
    }
    // Waits for everything queued to be written; throws the writer's failure.
    void finish() {
        stop();
        if (m_failure) std::rethrow_exception(m_failure);
    }

private:
    static constexpr std::size_t kQueued = 8;

    void stop() {
        {
            std::lock_guard lock(m_mutex);
            m_done = true;
            m_changed.notify_all();
        }
        if (m_thread.joinable()) m_thread.join();
    }
    void run() {
        std::unique_lock lock(m_mutex);
        for (;;) {
            m_changed.wait(lock, [&] { return m_done || !m_queue.empty(); });
            if (m_queue.empty()) return;
            auto [offset, buffer] = std::move(m_queue.front());
            m_queue.pop_front();
            lock.unlock();
            std::exception_ptr failure;
            try {
                m_out.write(offset, std::string_view(buffer));
            } catch (...) {
                failure = std::current_exception();
            }
            lock.lock();
            if (failure) {
                // Nothing more is written: what is queued is dropped and the reader told.
                m_failure = failure;
                m_queue.clear();
                m_changed.notify_all();
                return;
            }
            m_free.push_back(std::move(buffer));
            m_changed.notify_all();
        }
    }

    OutputFile& m_out;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<std::pair<long, std::string>> m_queue;
    std::vector<std::string> m_free;
    std::exception_ptr m_failure;
    bool m_done = false;
    std::thread m_thread;
};

// What a read met and left behind: the ranges the node flagged as damaged (merged, inside the
// image), and how far the output got, for the lines that end the read whether it failed or not.
struct ReadOutcome {
    UUID imageId;
    std::string path;
    bool hashesOnly = false;
    // The read has begun: its failures are a read's.
    bool reading = false;
    bool created = false;
    // An output written in order (a pipe), and the bytes it took.
    bool stream = false;
    long streamed = 0;
    long size = 0;
    // The image's bytes delivered in order from its start.
    long reached = 0;
    // Start to end, none touching another.
    std::map<long, long> damaged;

    void addDamage(long offset, long length) {
        long end = 0;
        if (__builtin_add_overflow(offset, std::max(length, 1L), &end)) end = LONG_MAX;
        long from = std::clamp(offset, 0L, size);
        long to = std::clamp(end, 0L, size);
        if (to <= from) return;
        auto it = damaged.upper_bound(from);
        if (it != damaged.begin() && std::prev(it)->second >= from) --it;
        while (it != damaged.end() && it->first <= to) {
            from = std::min(from, it->first);
            to = std::max(to, it->second);
            it = damaged.erase(it);
        }
        damaged.emplace(from, to);
    }

    // One line per damaged range (the first kDamagedLines), then what they amount to. Numbers
    // are formatted here: the stream has the progress lines' locale, whose grouping would split
    // them.
    void reportDamage(std::ostream& err) const {
        if (damaged.empty()) return;
        long bytes = 0;
        std::size_t shown = 0;
        std::string text;
        for (auto const& [from, to] : damaged) {
            bytes += to - from;
            if (shown++ < kDamagedLines)
                text += fmt::format("stowcmd: damaged data in image {} at offset {}, length {}\n", to_string(imageId),
                                    from, to - from);
        }
        if (damaged.size() > kDamagedLines)
            text += fmt::format("stowcmd: and {} more damaged ranges\n", damaged.size() - kDamagedLines);
        text += fmt::format("stowcmd: {} damaged {}, {} bytes: the node's check of those blocks failed; {} {}, the rest "
                            "is as stored\n",
                            damaged.size(), damaged.size() == 1 ? "range" : "ranges", bytes, path,
                            hashesOnly ? "lists the hashes of their bytes as delivered" : "holds their bytes as delivered");
        err << text << std::flush;
    }

    // The line a read that gave up on a lost agent leads with: the error alone names neither
    // the agent nor what was tried.
    std::optional<std::string> lostLine(Error const& error, std::string const& peer) const {
        if (!reading || error.code() != proto::make_error_code(proto::errc::CONNECTION_LOST_FAIL)) return std::nullopt;
        std::string line = "stowcmd: " + (peer.empty() ? std::string("the agent") : peer) +
                           " went away during the read (its connection was lost)";
        if (*error.what()) {
            line += ": " + std::string(error.what());
        } else {
            auto const retries = StartupConfig::instance()->networkRetryCount;
            line += retries > 0 ? fmt::format(" and did not serve again within the read's {} {}", retries,
                                              retries == 1 ? "retry" : "retries")
                                : std::string(" and the read has no retries (NETWORK_RETRY_COUNT=0)");
        }
        for (auto& c : line)
            if (c == '\n' || c == '\r') c = ' ';
        return line + "\n";
    }

    // The last line of a read that failed: what it left under the name given.
    void reportPartial(std::ostream& err) const {
        if (!created) return;
        // Written in order from the start: what it took is the image's first bytes (or their
        // hashes), and nothing else reached it.
        if (stream) {
            err << fmt::format("stowcmd: the read did not finish; {} took {} bytes, {}the image's first {} of {} bytes\n",
                               path, streamed, hashesOnly ? "the hashes of " : "", hashesOnly ? reached : streamed, size)
                << std::flush;
            return;
        }
        std::error_code ec;
        auto const bytes = static_cast<long>(std::filesystem::file_size(path, ec));
        // No regular file (a device, say): its size says nothing of what it took.
        if (ec) {
            err << fmt::format("stowcmd: the read did not finish, {} of the image's {} bytes read; what reached {} "
                               "stays there\n",
                               reached, size, path)
                << std::flush;
            return;
        }
        // What went out in order; a failed write leaves no more than the file holds.
        long const covered = hashesOnly ? reached : std::min(reached, bytes);
        err << fmt::format("stowcmd: the read did not finish; {} is left with {} bytes, {}the image's first {} of {} bytes\n",
                           path, bytes, hashesOnly ? "the hashes of " : "", covered, size)
            << std::flush;
    }
};

void readImage(std::string const& fileName, bool hashesOnly, UUID const& imageId, StorageCombo& combo,
               ReadOutcome& outcome) {
    auto queried = combo.QueryImage(imageId);
    if (!queried) throw queried.error();
    long const size = queried->image().size();
    outcome.reading = true;
    outcome.imageId = imageId;
    outcome.path = fileName;
    outcome.hashesOnly = hashesOnly;
    outcome.size = size;

    std::cerr.imbue(progressLocale());
    // The output must exist before any transfer starts: a path that cannot be created fails
    // here instead of after a whole read that reached nothing.
    OutputFile out(fileName);
    outcome.created = true;
    // What an output written in order took is all it holds, for the line of a failed read.
    struct Taken {
        ReadOutcome& outcome;
        OutputFile const& out;
        ~Taken() {
            outcome.stream = out.stream();
            outcome.streamed = out.streamed();
        }
    } const taken{outcome, out};

    // Into the output they would land among the image's bytes (-filename=/dev/stdout).
    std::ostream& diagnostics = out.sameFileAs(STDOUT_FILENO) ? std::cerr : std::cout;
    combo.setDiagnostic([&diagnostics](Error const& e) { diagnostics << e << std::endl; });
    auto reader = combo.reader(imageId, 0, size, 0);

    // A gap is not written: one zero byte at its end makes the file reach it, sparse (an
    // output written in order gets the zeros before it).
    auto gapByte = [](long offset, long length) { return offset + length - 1; };
    auto writeGap = [&](long offset, long length) {
        if (hashesOnly)
            out.append(fmt::format("{:010}: SKIP {}\n", offset, length / kReadBlock));
        else
            out.write(gapByte(offset, length), std::string_view("\0", 1));
    };
    auto progress = [&](long from, long end) {
        if (!g_verbose) return;
        for (long at = from; at < end; at += kReadBlock)
            std::cerr << "Offset: " << at << " " << std::setprecision(2)
                      << (size ? static_cast<double>(at) * 100 / static_cast<double>(size) : 100.0) << "%    \r";
    };

    long position = 0;
    ex::expected<void> read;
    if (hashesOnly) {
        // Hashed block by block from the extent in one piece; the extent's lines go out together.
        std::string lines;
        read = reader->readAll([&](proto::storage::ExtentData const& extent) -> ex::expected<void> {
            long const offset = extent.offset();
            auto const& data = extent.data();
            long const end = offset + static_cast<long>(data.size());
            for (auto const& bad : extent.bad_blocks()) outcome.addDamage(bad.offset(), bad.length());
            if (position < offset) {
                writeGap(position, offset - position);
                position = offset;
            }
            lines.clear();
            for (long at = position; at < end; at += kReadBlock) {
                long const length = std::min(kReadBlock, end - at);
                lines += hashLine(at, gsl::span<char const>(data.data() + (at - offset), static_cast<std::size_t>(length)));
            }
            out.append(lines);
            progress(position, end);
            position = std::max(position, end);
            outcome.reached = position;
            return {};
        });
    } else {
        BackgroundWriter writer(out);
        read = reader->readViews([&](zorv::storage::ReadReply::Extent const& extent) -> ex::expected<void> {
            long const offset = extent.offset();
            long const end = offset + static_cast<long>(extent.size);
            // Every byte is written as delivered, the damaged ones too: what can be saved is.
            for (auto const& bad : extent.fields.bad_blocks()) outcome.addDamage(bad.offset(), bad.length());
            if (position < offset) {
                // Queued behind the extents before it: the writer keeps their order.
                writer.push(gapByte(position, offset - position), {std::string_view("\0", 1)});
                position = offset;
            }
            writer.push(offset, extent.data);
            progress(position, end);
            position = std::max(position, end);
            outcome.reached = position;
            return {};
        });
        // A failed read still has its writes finished (or their failure, which comes first).
        writer.finish();
    }
    if (!read) throw read.error();
    if (position < size) {
        writeGap(position, size - position);
        position = size;
    }
    out.close();
    outcome.reached = size;
    outcome.created = false;
}

// The waits of a write whose agent went away, shared by all its steps: NETWORK_RETRY_COUNT of
// them, each twice the one before (from a second, with up to a second of jitter), each cut short
// once the channel, not connected when the wait began, connects again: an agent that serves
// again is asked at once.
class AgentWait {
public:
    explicit AgentWait(std::shared_ptr<grpc::ChannelInterface> channel) : m_channel(std::move(channel)) { reset(); }

    void reset() {
        m_left = StartupConfig::instance()->networkRetryCount;
        m_delayMs = streams::firstRetryDelay().count();
    }
    // Spends one without a wait (the agent serves); false when none is left.
    bool spend() { return m_left-- > 0; }
    // Spends one; false when none is left.
    bool next() {
        if (m_left-- <= 0) return false;
        std::atomic<bool> const never{false};
        streams::waitForAgent(m_channel.get(), std::chrono::milliseconds(m_delayMs), never);
        m_delayMs = streams::nextRetryDelay(m_delayMs);
        return true;
    }

private:
    std::shared_ptr<grpc::ChannelInterface> m_channel;
    int m_left = 0;
    std::int64_t m_delayMs = 0;
};

bool hasCode(Error const& error, proto::errc code) { return error.code() == proto::make_error_code(code); }

// What one pass of the upload left: how its writer last lost the agent, and how far the node
// had the image.
struct UploadPass {
    StreamWriter::Loss loss = StreamWriter::Loss::None;
    long from = 0;
    long held = 0;
    std::int64_t timeoutMs = 0;
    // The node took the image's Create: an agent that cannot be reached before that is no agent
    // that went away.
    bool created = false;
};

std::optional<long> firstDifferentBlock(UUID const& imageId, long size, std::ifstream& in, StorageCombo& combo,
                                        long from = 0);

// The refusal of a write whose file is not what the unfinished image holds below `offset`.
Error notThisFile(UUID const& imageId, long offset, long block) {
    Error error(proto::make_error_code(proto::errc::BAD_PARAMETER),
                fmt::format("image {} is unfinished on the node with {} bytes that are not the file's: they "
                            "differ in the block at offset {}; nothing more was sent and no point made",
                            to_string(imageId), offset, block),
                proto::Error::SEV_ERROR);
    error.details().imageId(imageId);
    return error;
}

// How much of an unfinished image under the write's ids the node holds and the file matches,
// checked before the Create: the Create of a resume takes the image over from its writer, and a
// write that is refused must leave a writer still under way (another run of stowcmd) alone.
// Checked again while the image grows meanwhile, a few times; 0 when there is no such image.
// Another size, volume or parent is the Create's to refuse, before it takes anything over.
long checkedBeforeCreate(proto::storage::CreateRequest const& request, std::ifstream& in, StorageCombo& combo) {
    UUID const imageId(request.image_id());
    long checked = 0;
    for (int round = 0; round < 3; ++round) {
        std::optional<proto::storage::QueryResponse> queried;
        {
            proto::ExpectedAnswers const expect{proto::errc::IMAGE_NOT_FOUND};
            auto answer = combo.QueryImage(imageId);
            if (!answer) {
                if (hasCode(answer.error(), proto::errc::IMAGE_NOT_FOUND)) return checked;
                if (answer.error().retryable()) throw answer.error();
                // A node that does not say: what a resume holds is checked after its Create, as
                // before.
                log::impl(6, false, "The node does not answer for the image before its Create", "image_id",
                          to_string(imageId), "error", answer.error().what());
                return checked;
            }
            queried = std::move(*answer);
        }
        auto const& image = queried->image();
        if (image.immutable() || image.size() != request.size() || UUID(image.volume_id()) != UUID(request.volume_id()) ||
            UUID(image.parent_id()) != UUID(request.parent_id()))
            return checked;
        long const stored = std::min<long>(image.last_image_offset(), request.size());
        if (stored <= checked) return checked;
        if (auto const block = firstDifferentBlock(imageId, stored, in, combo, checked))
            throw notThisFile(imageId, stored, *block);
        checked = stored;
    }
    return checked;
}

// Creates the image (or resumes it: Create answers the offset the node holds) and sends the
// file from there, up to the writer's finish. What a resumed image holds below its offset must
// be the file's: another write's bytes there would end up in this write's point. `expectExists`:
// the node may hold the image finished already (a run again, or a pass after a lost answer),
// which the caller looks into.
void uploadFile(std::ifstream& in, long fileSize, std::string const& fileName, proto::storage::CreateRequest const& request,
                StorageCombo& combo, UploadPass& pass, bool expectExists) {
    long const checked = checkedBeforeCreate(request, in, combo);
    long resumeOffset = 0;
    auto started = [&] {
        std::optional<proto::ExpectedAnswers> expect;
        if (expectExists) expect.emplace(std::initializer_list<proto::errc>{proto::errc::EXISTS});
        return combo.StartImage(request, "stowcmd", resumeOffset, std::nullopt, std::nullopt, StorageComparison::None);
    }();
    if (!started) throw started.error();
    auto writer = std::move(started->first);
    pass = UploadPass{StreamWriter::Loss::None, resumeOffset, resumeOffset, 0, true};
    // The writer's account of the agent, whatever ends the pass.
    struct Account {
        UploadPass& pass;
        StreamWriter& writer;
        ~Account() {
            pass.loss = writer.lastLoss();
            pass.held = writer.heldOffset();
            pass.timeoutMs = writer.storageTimeout().count();
        }
    } const account{pass, *writer};

    // What the image gained between the check and the Create is checked now; what the check
    // covered is not read again.
    if (resumeOffset > checked) {
        UUID const imageId(request.image_id());
        if (auto const block = firstDifferentBlock(imageId, resumeOffset, in, combo, checked)) {
            writer->cancel();
            throw notThisFile(imageId, resumeOffset, *block);
        }
    }

    in.clear();
    in.seekg(resumeOffset);
    Throughput meter;
    auto const start = std::chrono::steady_clock::now();
    auto lastReport = start;
    std::vector<char> chunk(static_cast<std::size_t>(writer->blockSize()));
    long sent = resumeOffset;
    StreamWriter::BadBlocks const noBadBlocks;
    while (sent < fileSize) {
        long const want = std::min(static_cast<long>(chunk.size()), fileSize - sent);
        in.read(chunk.data(), want);
        long const got = static_cast<long>(in.gcount());
        if (got != want) break;
        writer->Write(sent, gsl::span<char const>(chunk.data(), static_cast<std::size_t>(got)),
                      StorageComparison::None, noBadBlocks);
        sent += got;
        if (g_verbose) std::cout << "Writing: " << sent << "," << got << std::endl;
        auto const now = std::chrono::steady_clock::now();
        if (now - lastReport > std::chrono::seconds(1)) {
            meter.set(sent - resumeOffset, std::chrono::duration_cast<std::chrono::seconds>(now - start).count());
            double const rate = static_cast<double>(meter.rate());
            std::cout << fmt::format("Rate: {} Mb/s {} MiB/s Offset: {}/{} ({}%)", rate * 8 / 1000000,
                                     rate / 1024 / 1024, sent, fileSize,
                                     static_cast<double>(sent) * 100 / static_cast<double>(fileSize))
                      << std::string(22, ' ') << "\r" << std::flush;
            lastReport = now;
        }
    }
    std::cout << std::endl;
    // The image was announced with the file's size: committing less would make a point whose
    // tail reads as zeros.
    if (sent != fileSize) {
        writer->cancel();
        Error error(std::error_code(EIO, std::generic_category()), "Input file ended before its announced size",
                    proto::Error::SEV_ERROR);
        error.details()["path"] = fileName;
        error.details()["expected"] = std::to_string(fileSize);
        error.details()["actual"] = std::to_string(sent);
        throw error;
    }
    writer->Finish();
    pass.held = fileSize;
}

// A word of a command line printed for the user to run: as it is when the shell takes it so,
// else in single quotes.
std::string shellWord(std::string const& word) {
    bool const plain = !word.empty() && std::all_of(word.begin(), word.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) != 0 || std::string_view("@%_+=:,./-").find(c) != std::string_view::npos;
    });
    if (plain) return word;
    std::string quoted = "'";
    for (char const c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// Whether a call failed before its request could leave: the channel never connected.
bool neverSent(Error const& error) {
    return unreachable(error) && std::string_view(error.what()).find("failed to connect to all addresses") != std::string_view::npos;
}

std::string idOrNone(UUID const& id) { return id == UUID::null ? std::string("none") : to_string(id); }

// Where the file's bytes first differ from the image's, as the offset of their 4096-byte block
// (the blocks whose hashes `read -hashes-only` lists); none when the image holds the file. What
// the image does not store reads as zeros, as a read writes it.
std::optional<long> firstDifferentBlock(UUID const& imageId, long size, std::ifstream& in, StorageCombo& combo,
                                        long from) {
    std::optional<long> differs;
    long position = from;
    if (from >= size) return differs;
    std::vector<char> file;
    // The file's bytes [from, from + length) against `bytes` (null: zeros); the first that differs
    // is kept.
    auto compare = [&](long from, long length, char const* bytes) {
        file.resize(static_cast<std::size_t>(length));
        in.clear();
        in.seekg(from);
        in.read(file.data(), length);
        long const got = static_cast<long>(in.gcount());
        for (long i = 0; i < length; ++i) {
            char const want = bytes ? bytes[i] : '\0';
            if (i >= got || file[static_cast<std::size_t>(i)] != want) {
                differs = (from + i) / kReadBlock * kReadBlock;
                return;
            }
        }
    };
    Error const stop(proto::make_error_code(proto::errc::JOB_CANCELED), "compared up to a difference",
                     proto::Error::SEV_INFO);
    auto reader = combo.reader(imageId, from, size - from, 0);
    auto read = reader->readViews([&](zorv::storage::ReadReply::Extent const& extent) -> ex::expected<void> {
        long const offset = extent.offset();
        if (position < offset) {
            for (long at = position; at < offset && !differs; at += 1 << 20)
                compare(at, std::min<long>(1 << 20, offset - at), nullptr);
            position = offset;
        }
        // A read asked again may deliver what came before once more: it is passed over.
        long at = offset;
        for (auto const& piece : extent.data) {
            if (differs) break;
            long const length = static_cast<long>(piece.size());
            long const skip = std::clamp(position - at, 0L, length);
            if (skip < length) compare(at + skip, length - skip, piece.data() + skip);
            at += length;
        }
        position = std::max(position, at);
        if (differs) return stop;
        return {};
    });
    if (!read && !differs) throw read.error();
    for (long at = position; at < size && !differs; at += 1 << 20)
        compare(at, std::min<long>(1 << 20, size - at), nullptr);
    return differs;
}

// What the write would make its image of, for telling whether an image the node holds is it.
struct WriteIdentity {
    UUID endpoint;
    UUID image;
    UUID volume;
    UUID parent;
    // The point the write makes: the one point that may name its image already.
    UUID point;
    long size = 0;
};

// What sets the finished image the node holds under the write's image id apart from the image
// the write would make; empty when it is that image (its earlier run's, whose answer was lost).
std::vector<std::string> imageDifferences(WriteIdentity const& want, std::ifstream& in, StorageCombo& combo) {
    auto queried = combo.QueryImage(want.image);
    if (!queried) throw queried.error();
    auto const& image = queried->image();
    std::vector<std::string> differences;
    if (image.size() != want.size)
        differences.push_back(fmt::format("its size is {} bytes, the file's {}", image.size(), want.size));
    // The node keeps a finished image's endpoint only in the points that name it.
    auto sets = combo.ListRecoverySets();
    if (!sets) throw sets.error();
    std::optional<std::string> inOther;
    std::optional<std::string> inPoint;
    for (auto const& set : *sets) {
        auto points = combo.ListRecoveryPoints(set, std::nullopt, RepositoryClient::PointListSort::CreateAscending);
        if (!points) throw points.error();
        for (auto const& point : *points) {
            bool const names = std::any_of(point.images().begin(), point.images().end(),
                                           [&](auto const& named) { return UUID(named.id()) == want.image; });
            UUID const pointId(point.id());
            UUID const endpoint(point.endpoint_id());
            if (!names || pointId == want.point) continue;
            if (endpoint != want.endpoint && !inOther)
                inOther = fmt::format("its endpoint is {} (point {}), the write's {}", to_string(endpoint),
                                      to_string(pointId), idOrNone(want.endpoint));
            else if (endpoint == want.endpoint && !inPoint)
                inPoint = fmt::format("it is in point {} already, not the write's point {}", to_string(pointId),
                                      to_string(want.point));
        }
    }
    if (inOther) differences.push_back(*inOther);
    if (UUID(image.volume_id()) != want.volume)
        differences.push_back(fmt::format("its volume is {}, the write's {}", idOrNone(UUID(image.volume_id())),
                                          idOrNone(want.volume)));
    if (UUID(image.parent_id()) != want.parent)
        differences.push_back(fmt::format("its parent is {}, the write's {}", idOrNone(UUID(image.parent_id())),
                                          idOrNone(want.parent)));
    // An image that is the file's but in another point already is not made a second point of;
    // said only where nothing of the image itself tells it apart.
    if (inPoint && differences.empty()) differences.push_back(*inPoint);
    // Its bytes only where nothing else tells it apart: a read of the whole image.
    if (differences.empty()) {
        if (auto const block = firstDifferentBlock(want.image, want.size, in, combo))
            differences.push_back(fmt::format("its bytes differ from the file's in the block at offset {}", *block));
    }
    return differences;
}

// The refusal of a write whose image id names an image that is not the one it would make.
Error notThisWrite(WriteIdentity const& want, std::vector<std::string> const& differences) {
    std::string line = fmt::format("image {} exists on the node and is not this write's:", to_string(want.image));
    for (std::size_t i = 0; i < differences.size(); ++i) line += (i ? "; " : " ") + differences[i];
    line += "; nothing was written and no point made";
    Error error(proto::make_error_code(proto::errc::EXISTS), line, proto::Error::SEV_ERROR);
    error.details().imageId(want.image);
    return error;
}

// `givenPoint`: the point to make; null, one of the write's own choosing. `connect`: the options
// that reach this node again, for the commands the give-up line prints.
void writeImage(std::string const& fileName, UUID const& endpoint, UUID const& imageId, UUID const& parent,
                UUID const& volume, UUID const& givenPoint, StorageCombo& combo, std::string const& peer,
                std::string const& connect) {
    std::error_code sizeError;
    auto const fileSize = static_cast<long>(std::filesystem::file_size(fileName, sizeError));
    if (sizeError) {
        Error error(sizeError, "Cannot query the size of the input file", proto::Error::SEV_ERROR);
        error.details()["path"] = fileName;
        throw error;
    }
    // Opened before the image is created, so an unreadable input leaves nothing on the node.
    std::ifstream in(fileName, std::ios::binary);
    if (!in) {
        Error error(std::error_code(errno ? errno : EACCES, std::generic_category()), "Cannot open the input file",
                    proto::Error::SEV_ERROR);
        error.details()["path"] = fileName;
        throw error;
    }

    proto::storage::CreateRequest request;
    *request.mutable_endpoint_id() = endpoint;
    *request.mutable_image_id() = imageId;
    *request.mutable_volume_id() = volume;
    *request.mutable_parent_id() = parent;
    *request.mutable_node_id() = combo.nodeID();
    request.set_size(fileSize);
    request.set_block_size(65536);

    // An agent that goes away during the write (its stop ends the stream, a restart, a lost
    // connection) is asked again once it serves: the upload goes on from what the node holds
    // (from the start when a restart let go of the unfinished image), and so does the point.
    AgentWait wait(combo.channel());
    UploadPass pass;
    bool finished = false;
    bool away = false;
    int passes = 0;
    auto const who = peer.empty() ? std::string("the agent") : peer;
    auto const retries = StartupConfig::instance()->networkRetryCount;
    auto const retryWords = fmt::format("{} {}", retries, retries == 1 ? "retry" : "retries");
    auto const id = to_string(imageId);
    // Every option that picks out the unfinished image: the node resumes it only for the same
    // endpoint, volume, parent and size (the size is the file's).
    std::string resumeOptions;
    if (endpoint != UUID::null) resumeOptions += "-endpoint-id=" + to_string(endpoint) + " ";
    resumeOptions += "-image-id=" + id + " -volume-id=" + to_string(volume);
    if (parent != UUID::null) resumeOptions += " -parent-id=" + to_string(parent);
    // Chosen once: a point asked for again after a lost answer is the same point, never a second
    // one of the same image. One given is a write run again after such a loss: its point may be
    // made already, and so may its image.
    UUID const pointId = givenPoint != UUID::null ? givenPoint : UUID::random();
    bool const runAgain = givenPoint != UUID::null;
    bool pointAsked = runAgain;
    // Whether a try of the point may have reached the node (its answer lost or unknown; a run
    // again's earlier run may have made it), and whether the last one found the node still
    // making it.
    bool pointMayBeMade = runAgain;
    bool pointBeingMade = false;
    auto const pid = to_string(pointId);
    WriteIdentity const identity{endpoint, imageId, volume, parent, pointId, fileSize};
    // A point given is checked before anything is sent: one that is there already is either this
    // write's own, made by its earlier run (which is its success), or another's, which the upload
    // would have met only at its end.
    if (runAgain) {
        auto existing = [&] {
            proto::ExpectedAnswers const expect{proto::errc::RECOVERY_POINT_NOT_FOUND};
            return combo.QueryRecoveryPoint(pointId);
        }();
        if (existing) {
            auto const& point = existing->point();
            std::vector<std::string> named;
            for (auto const& image : point.images()) named.push_back(to_string(UUID(image.id())));
            bool const ours = UUID(point.endpoint_id()) == endpoint && named == std::vector<std::string>{id};
            if (!ours) {
                std::string images;
                for (auto const& image : named) images += (images.empty() ? "" : ", ") + image;
                Error error(proto::make_error_code(proto::errc::EXISTS),
                            fmt::format("recovery point {} exists already, of endpoint {} with {} {}, not this "
                                        "write's point of image {} in endpoint {}; nothing was written: give "
                                        "another -point-id, or none for one of the write's own choosing",
                                        pid, to_string(UUID(point.endpoint_id())),
                                        named.size() == 1 ? "image" : "images", images.empty() ? "none" : images,
                                        id, idOrNone(endpoint)),
                            proto::Error::SEV_ERROR);
                error.details().recoveryPointId(pointId);
                throw error;
            }
            auto const differences = imageDifferences(identity, in, combo);
            if (!differences.empty()) throw notThisWrite(identity, differences);
            if (!g_quiet) {
                std::cout << "image_id: " << id << std::endl;
                std::cout << "recovery_point_id: " << pid << std::endl;
            }
            return;
        }
        if (!hasCode(existing.error(), proto::errc::RECOVERY_POINT_NOT_FOUND)) throw existing.error();
    }
    // The write run again as its earlier run would have been: the image's ids, and the point's.
    auto writeAgain = [&](std::string const& point) {
        return "stowcmd write -filename=" + shellWord(fileName) + " " + connect + " " + resumeOptions +
               " -point-id=" + point;
    };
    // The line a write that gave up on its agent ends with: what happened, what the node
    // kept, and that the write can be run again.
    auto gaveUp = [&](Error const& cause) {
        std::string line;
        if (finished && pointMayBeMade) {
            // Run again as printed, the write asks for the same point: one made meanwhile is
            // found, not made twice.
            std::string const list = "stowcmd list " + connect +
                                     (endpoint != UUID::null ? " -endpoint-id=" + to_string(endpoint) : std::string());
            std::string const again = writeAgain(pid);
            line = pointBeingMade
                       ? fmt::format("{} was still making the write's point {} on the node when the write's {} "
                                     "ended",
                                     who, pid, retryWords)
                       : fmt::format("the answer to the write's point {} did not come within the write's {} "
                                     "(lost on the way, or {} went away)",
                                     pid, retryWords, who);
            line += fmt::format("; the node holds image {} finished ({} bytes) and may hold it in point {}, which "
                                "`{}` lists if so; only where that point is not listed, run the write again as "
                                "`{}`, which asks for the same point",
                                id, fileSize, pid, list, again);
        } else if (finished) {
            line = fmt::format("{} went away before the write's point was made and did not serve again within the "
                               "write's {}; the node holds image {} finished ({} bytes) in no point; run the write "
                               "again as `{}`, which makes its point",
                               who, retryWords, id, fileSize, writeAgain(pid));
        } else {
            if (pass.loss == StreamWriter::Loss::Silent) {
                line = fmt::format("{} took nothing of the upload for {} ms (STORAGE_OPTS storage_timeout_ms) on "
                                   "each of the write's {} tries",
                                   who, pass.timeoutMs, retries + 1);
            } else if (pass.loss == StreamWriter::Loss::Stopping) {
                line = fmt::format("{} stopped during the upload and did not serve again within the write's {}",
                                   who, retryWords);
            } else {
                line = fmt::format("{} went away during the upload (its connection was lost) and did not serve "
                                   "again within the write's {}",
                                   who, retryWords);
            }
            if (pass.held == fileSize) {
                // Every byte acknowledged: the finish went to the node, which may have made the
                // image whole before its answer was lost. Run again under the same ids, the write
                // takes that image as its own once it is the file's, or writes it anew.
                line += fmt::format("; the node had all {} bytes of image {} and the answer to its finish did not "
                                    "come, so the image may be finished; run the write again as `{}`, which makes "
                                    "its point",
                                    fileSize, id, writeAgain(pid));
            } else {
                line += fmt::format("; the node had {} of {} bytes of image {}, unfinished", pass.held, fileSize, id);
                if (pass.loss == StreamWriter::Loss::Stopping)
                    line += " (a restarted agent does not keep it); the write can be run again";
                else
                    line += fmt::format("; the write can be run again (with {} beside its other options it goes "
                                        "on from there while the agent keeps the image)",
                                        resumeOptions);
            }
        }
        // Not UNAVAILABLE, which would read as an agent never reached.
        auto const code = hasCode(cause, proto::errc::SERVICE_REQUEST_TIMEOUT) ? cause.code()
                          : finished && pointBeingMade ? proto::make_error_code(proto::errc::RETRY_LATER)
                                                       : proto::make_error_code(proto::errc::CONNECTION_LOST_FAIL);
        Error error(code, line, proto::Error::SEV_ERROR);
        error.details().imageId(imageId);
        if (finished && pointMayBeMade) error.details().recoveryPointId(pointId);
        return error;
    };
    for (;;) {
        try {
            if (!finished) {
                ++passes;
                uploadFile(in, fileSize, fileName, request, combo, pass, passes > 1 || runAgain);
                finished = true;
                away = false;
                if (!g_quiet) std::cout << "image_id: " << id << std::endl;
            }
            google::protobuf::Timestamp now;
            now = google::protobuf::util::TimeUtil::GetCurrentTime();
            std::map<std::string, std::string> const attributes{{"machine_name", "stowcmd"}};
            auto point = [&] {
                if (!pointAsked) return combo.CreateRecoveryPoint(endpoint, {imageId}, attributes, now, pointId);
                // Asked again, the point may be there (EXISTS), or not visible yet: both are looked into.
                proto::ExpectedAnswers const expect{proto::errc::EXISTS, proto::errc::RECOVERY_POINT_NOT_FOUND};
                return combo.CreateRecoveryPointAgain(endpoint, {imageId}, attributes, now, pointId);
            }();
            pointAsked = true;
            if (!point) {
                auto const& why = point.error();
                pointBeingMade = hasCode(why, proto::errc::RETRY_LATER);
                if (!neverSent(why)) pointMayBeMade = true;
                throw why;
            }
            if (!g_quiet) std::cout << "recovery_point_id: " << to_string(UUID(point->id())) << std::endl;
            return;
        } catch (Error const& error) {
            // A pass that got further than it began spends no retry: the agent was there.
            if (!finished && pass.held > pass.from) wait.reset();
            bool const lostHere = !finished && pass.loss != StreamWriter::Loss::None;
            if (hasCode(error, proto::errc::CONNECTION_LOST_FAIL) ||
                hasCode(error, proto::errc::SERVICE_REQUEST_TIMEOUT)) {
                // The writer spent the retries itself.
                throw gaveUp(error);
            }
            if (error.retryable() && pass.created) {
                away = true;
                if (!finished && pass.loss == StreamWriter::Loss::None) pass.loss = StreamWriter::Loss::Lost;
                if (!wait.next()) throw gaveUp(error);
                continue;
            }
            // A node that serves again after a restart no longer knows the unfinished image, or
            // holds less of it than it had acknowledged: it is written again from what Create
            // answers. A finished image whose point a restart kept from being made is made anew
            // when the restart removed it.
            bool const gone = hasCode(error, proto::errc::IMAGE_NOT_FOUND) ||
                              hasCode(error, proto::errc::FAILED_TO_WRITE_TO_STORAGE_SERVICE) ||
                              hasCode(error, proto::errc::IMAGE_NOT_WRITABLE);
            if (gone && (lostHere || away)) {
                std::cerr << fmt::format("stowcmd: {} serves again{}; writing image {} again from what the node "
                                         "holds\n",
                                         who, finished ? " without the finished image" : "", id)
                          << std::flush;
                finished = false;
                away = false;
                if (!wait.spend()) throw gaveUp(error);
                continue;
            }
            // The image finished on a stream whose answer the stop cut, or in the run before this
            // one, which names its point: the node holds it, when what it holds is this file's
            // image, and only then.
            if (hasCode(error, proto::errc::EXISTS) && (passes > 1 || runAgain) && !finished) {
                auto const differences = imageDifferences(identity, in, combo);
                if (!differences.empty()) throw notThisWrite(identity, differences);
                finished = true;
                if (!g_quiet) std::cout << "image_id: " << id << std::endl;
                continue;
            }
            // The point's id is another's, which the check before the upload did not find: the
            // image is left finished, and a write run again under a fresh id makes its point.
            if (hasCode(error, proto::errc::EXISTS) && finished) {
                Error clash(error.code(),
                            fmt::format("recovery point {} exists already and is not this write's (it names other "
                                        "images, or another endpoint); the node holds image {} finished ({} bytes) "
                                        "in no point; run the write again as `{}`, which makes its point",
                                        pid, id, fileSize, writeAgain(to_string(UUID::random()))),
                            proto::Error::SEV_ERROR);
                clash.details().imageId(imageId).recoveryPointId(pointId);
                throw clash;
            }
            throw;
        }
    }
}

// Returns whether the node listed any bad extent.
bool verifyImage(UUID const& imageId, StorageCombo& combo) {
    long bad = 0;
    auto verified = combo.VerifyImage(imageId, [&](proto::storage::VerifyResponse& response) {
        if (response.has_bad_extent()) ++bad;
        std::cout << toJSON(response).dump() << std::endl;
    });
    if (!verified) throw verified.error();
    if (bad > 0)
        std::cerr << fmt::format("stowcmd: the node found damaged data in image {}: the {} on standard output {} "
                                 "where\n",
                                 to_string(imageId), bad == 1 ? std::string("badExtent record") :
                                 std::to_string(bad) + " badExtent records", bad == 1 ? "says" : "say")
                  << std::flush;
    return bad > 0;
}

// A UUID option: its default when absent; a value that does not read as a UUID is a usage
// error, since a mistyped id must never become another one.
UUID uuidOption(argh::parser const& cmdl, char const* name, UUID const& fallback) {
    auto value = cmdl(name);
    if (!value) return fallback;
    std::string const text = value.str();
    if (!UUID::isValid(text)) {
        std::cerr << "stowcmd: -" << name << " is not a UUID: " << text << std::endl;
        usage();
    }
    return UUID(text);
}

constexpr std::string_view kParams[] = {"address",  "tno",         "talq",      "username",  "password",
                                        "node-id",  "endpoint-id", "volume-id", "image-id",  "parent-id",
                                        "hash",     "format",      "filename",  "azuredisk", "point-id"};
constexpr std::string_view kFlags[] = {"h", "help", "v", "q", "insecure", "hashes-only"};

template <std::size_t N>
bool among(std::string_view const (&names)[N], std::string_view name) {
    return std::find(std::begin(names), std::end(names), name) != std::end(names);
}

// Every option must be one of the tool's own, given as it takes it: an option it passed over
// would leave its default in force (a mistyped -address dials the default port), and the
// failure would name that default instead of the mistake. Read as argh reads the line.
void checkOptions(std::vector<std::string> const& args) {
    auto isOption = [](std::string const& arg) {
        if (arg.empty() || arg.front() != '-') return false;
        // What starts as a number is a value (a negative one), as argh takes it.
        std::istringstream in(arg);
        double number = 0;
        in >> number;
        return in.fail() || in.bad();
    };
    for (std::size_t i = 1; i < args.size(); ++i) {
        auto const& arg = args[i];
        if (!isOption(arg)) continue;
        auto const equals = arg.find('=');
        std::string const written = arg.substr(0, equals);
        std::string const name = written.substr(std::min(written.find_first_not_of('-'), written.size()));
        if (among(kParams, name)) {
            if (equals != std::string::npos) continue;
            if (i + 1 < args.size() && !isOption(args[i + 1])) {
                ++i;
                continue;
            }
            std::cerr << "stowcmd: " << written << " needs a value: " << written << "=VALUE" << std::endl;
            usage();
        }
        if (among(kFlags, name)) {
            if (equals == std::string::npos) continue;
            std::cerr << "stowcmd: " << written << " takes no value (not \"" << arg << "\")" << std::endl;
            usage();
        }
        std::cerr << "stowcmd: unknown option " << written << std::endl;
        usage();
    }
}

// A channel with TLS that found none of this machine's agent certificates: the file is named,
// and so are the ways out, since a bare missing path does not say that the tool asked for TLS.
std::optional<std::string> missingCertificateLine(Error const& error) {
    if (!missingAgentCertificate(error)) return std::nullopt;
    auto const path = error.details().find("path");
    std::string const why = error.systemCode() ? error.systemCode().message() : std::string("cannot be read");
    return "stowcmd: no agent certificates for a channel with TLS (" + path->second + ": " + why +
           "); give -insecure to reach an agent without TLS, or set __ZORV_MUTABLE_ROOT to the mutable root "
           "that holds this machine's agent certificates (default /var/opt/Varnholt)\n";
}

std::string option(argh::parser const& cmdl, char const* name, std::string const& fallback = {}) {
    auto value = cmdl(name);
    return value ? value.str() : fallback;
}

} // namespace

int main(int argc, char** argv) {
    // Its user may have no journal to read: what the settings get wrong is said here too.
    warnOfSettingsOnStandardError("stowcmd");
    initDebugLogging(2);
    // Who a transfer talks to, for the line that says it could not be reached.
    std::string peer;
    ReadOutcome outcome;
    int status = 0;
    try {
        auto args = zorv::backend::joinSecretDash(argc, argv, {"password", "hash"});
        std::vector<char const*> argp;
        for (auto const& a : args) argp.push_back(a.c_str());
        argp.push_back(nullptr);
        argh::parser cmdl;
        for (auto const& name : kParams) cmdl.add_param(std::string(name));
        cmdl.parse(static_cast<int>(args.size()), argp.data());

        if (cmdl[{"h", "help"}]) usage();
        checkOptions(args);
        if (cmdl.size() > 2) {
            std::cerr << "stowcmd: unexpected argument \"" << cmdl[2] << "\": give one command, and each option as -NAME=VALUE"
                      << std::endl;
            usage();
        }
        g_verbose = cmdl["v"];
        g_quiet = cmdl["q"];
        g_insecure = cmdl["insecure"];

        char const* snid = std::getenv("SERVICE_NODE_ID");
        std::string const address = option(cmdl, "address", "localhost:40051");
        std::string const tno = option(cmdl, "tno", std::string("backend@") + (snid ? snid : ""));
        std::string const talq = option(cmdl, "talq");
        std::string const username = option(cmdl, "username");
        std::string const hash = option(cmdl, "hash");
        std::string const format = option(cmdl, "format");
        std::string const fileName = option(cmdl, "filename");
        UUID const nodeId = uuidOption(cmdl, "node-id", UUID::null);
        UUID const endpointId = uuidOption(cmdl, "endpoint-id", UUID::null);
        UUID const imageId = uuidOption(cmdl, "image-id", UUID::random());
        UUID const volumeId = uuidOption(cmdl, "volume-id", UUID::random());
        UUID const parentId = uuidOption(cmdl, "parent-id", UUID::null);
        UUID const pointId = uuidOption(cmdl, "point-id", UUID::null);
        // The null id names no point: a write would make its point under an id of its own
        // choosing instead of the one asked for.
        if (cmdl("point-id") && pointId == UUID::null) {
            std::cerr << "stowcmd: -point-id is the null UUID, which names no point: give the point's id, or leave "
                         "-point-id out for one of the write's own choosing"
                      << std::endl;
            usage();
        }
        std::string const password = option(cmdl, "password");

        std::string const command = cmdl[1];
        if (command != "read" && command != "write" && command != "verify" && command != "list") {
            if (command.empty()) std::cerr << "stowcmd: no command: give list, read, write or verify" << std::endl;
            else std::cerr << "stowcmd: unknown command \"" << command << "\"" << std::endl;
            usage();
        }
        // Named before anything is reached: an empty path fails later only as a file that
        // cannot be opened.
        if ((command == "read" || command == "write") && fileName.empty()) {
            std::cerr << "stowcmd: " << command << " needs -filename=FILE, "
                      << (command == "write" ? "the file to upload" : "the file to write the image (or its hashes) to")
                      << std::endl;
            usage();
        }
        // Without it the tool would ask for an id of its own making, which no image has.
        if ((command == "read" || command == "verify") && !cmdl("image-id")) {
            std::cerr << "stowcmd: " << command << " needs -image-id=UUID, the image to " << command << std::endl;
            usage();
        }
        if (!talq.empty()) {
            if (username.empty() || password.empty()) usage();
        } else if (address.empty()) {
            // Only "-address=" (or an empty word after it) leaves it empty: the default is the
            // local agent's.
            std::cerr << "stowcmd: -address needs a value: -address=VALUE" << std::endl;
            usage();
        }

        // Also for a node reached by address: a Google Cloud Storage node is opened through
        // the cloud's client.
        cloud::installComboClients();
        proto::storage::StorageNode description;
        *description.mutable_node_id() = nodeId;
        if (!talq.empty()) {
            auto* cloud = description.mutable_zorv_cloud();
            cloud->set_talq_url(talq);
            cloud->set_username(username);
            cloud->set_password(tools::readSecretOption(password));
            cloud->set_image_password_hash(tools::readSecretOption(hash));
        } else {
            auto* server = description.mutable_server();
            server->set_address(address);
            if (!tno.empty()) server->set_target_name_override(tno);
            server->set_insecure(g_insecure);
        }
        peer = !talq.empty() ? "the cloud service at " + talq : "the agent at " + address;
        // What reaches this node again, for the commands a failed write prints: secrets as "-",
        // which reads them from standard input.
        std::string connect;
        if (!talq.empty()) {
            connect = "-talq=" + shellWord(talq) + " -username=" + shellWord(username) + " -password=-";
            if (cmdl("hash")) connect += " -hash=-";
        } else {
            connect = "-address=" + shellWord(address);
            if (cmdl("tno")) connect += " -tno=" + shellWord(tno);
            if (g_insecure) connect += " -insecure";
        }
        if (nodeId != UUID::null) connect += " -node-id=" + to_string(nodeId);
        StorageCombo combo(description);

        if (command == "read") {
            readImage(fileName, cmdl["hashes-only"], imageId, combo, outcome);
            outcome.reportDamage(std::cerr);
            if (!outcome.damaged.empty()) status = kDamagedExit;
        } else if (command == "write") {
            writeImage(fileName, endpointId, imageId, parentId, volumeId, pointId, combo, peer, connect);
        } else if (command == "verify") {
            if (verifyImage(imageId, combo)) status = kDamagedExit;
        } else if (format == "dot") {
            listImagesDOT(combo, endpointId);
        } else {
            listImagesJSON(combo, endpointId);
        }
    } catch (...) {
        auto error = lippincott();
        auto const missing = g_insecure ? std::nullopt : missingCertificateLine(error);
        auto const lost = outcome.lostLine(error, peer);
        std::cerr << (missing ? *missing : lost ? *lost : toolErrorLine("stowcmd", error, peer)) << error << std::endl;
        // What a failed read left is said last: the damage it met, then the partial file.
        outcome.reportDamage(std::cerr);
        outcome.reportPartial(std::cerr);
        shutdownDebugLogging();
        return 255;
    }
    shutdownDebugLogging();
    return status;
}
