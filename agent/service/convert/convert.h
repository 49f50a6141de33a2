// The two ends of a conversion: sources opened as readable files (zbk image files hashed as
// they are read), destinations opened for a volume of a given size (a new zbk image, an image
// in a storage backend on a bucket, a local file), and the writer thread that overlaps the
// destination's writes with the source's reads through one ring buffer.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <cstdint>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "convert.pb.h"
#include "os/uuid.h"
#include "os/zallocator.h"
#include "service/convert/hasher.h"
#include "service/zbk.h"
#include "vfs.pb.h"
#include "vfs/file.h"

namespace zorv::storage {
class Backend;
}

namespace convert {

using Target = zorv::proto::vfs::Target;

inline constexpr int64_t RingSize = 16777216;

// A source as one readable file; with a hasher, every zbk image file is read through it. Every
// local file a source names must be a regular file or a block device: anything else (a FIFO, a
// socket, a directory) is refused with BAD_PARAMETER naming it, before any open could wait.
vfs::File reader(Target const& target, std::shared_ptr<Hasher> hasher);
// A source described as a zbk header.
zbk::ImageHeaders fromTarget(Target const& target);
// A destination for a volume of `size` bytes, held by this conversion until it is committed
// or discarded (another conversion into it is refused meanwhile, under whatever name it reaches
// the same file or the same name in the same directory). A zbk image is written under
// its path with ".tmp" appended, until commitDestination puts it in place; a ".tmp" that no
// conversion holds any more (its process was killed) is replaced. A file destination that does
// not exist is created.
vfs::File writer(Target const& destination, Target const& source, int64_t size, zorv::UUID const& recoveryPointId,
                 zorv::UUID const& endpointId, std::optional<zorv::proto::convert::ForeignImage> const& foreign);
// A finished zbk image (closed) goes to its path, which must still be free; a file destination
// (flushed before it was closed) is given up. discardDestination, for a conversion that did not
// succeed, removes an unfinished zbk image or a file destination that the conversion created;
// a file or device that existed stays as the conversion left it. It never throws.
void commitDestination(Target const& destination);
void discardDestination(Target const& destination) noexcept;
// A held file destination that existed before the conversion: one that did not succeed leaves
// it overwritten in part.
bool leftIncomplete(Target const& destination);
// The name a destination goes by in logs and details: a zbk image's file name.
std::string destinationName(Target const& destination, vfs::File const& file);
// The areas of a file destination within [0, end) that the conversion did not write and that
// hold data (a file that existed before): zeroed, so that the file reads as the source there.
void clearUnwritten(vfs::File const& destination, vfs::Extents const& written, int64_t end);

// Turns pieces of volume data at rising offsets into pieces whose offset and length are whole
// sectors: a sector only partly covered is completed with zeros (bytes the source does not
// hold, or past the volume's end) and goes out once complete or when the next piece lies
// beyond it.
class SectorAligner {
public:
    explicit SectorAligner(int64_t sector) : sector_(sector), pending_(static_cast<size_t>(sector), '\0') {}

    template <typename Emit>
    void feed(int64_t offset, std::span<char const> data, Emit&& emit) {
        while (!data.empty()) {
            if (held_ && offset >= heldAt_ + sector_) flush(emit);
            if (held_ || offset % sector_ != 0) {
                if (!held_) start(offset - offset % sector_);
                auto const at = static_cast<size_t>(offset - heldAt_);
                auto const n = std::min(data.size(), static_cast<size_t>(sector_) - at);
                std::memcpy(pending_.data() + at, data.data(), n);
                offset += static_cast<int64_t>(n);
                data = data.subspan(n);
                if (offset == heldAt_ + sector_) flush(emit);
                continue;
            }
            auto const whole = data.size() - data.size() % static_cast<size_t>(sector_);
            if (whole > 0) {
                emit(offset, data.first(whole));
                offset += static_cast<int64_t>(whole);
                data = data.subspan(whole);
                continue;
            }
            start(offset);
        }
    }
    template <typename Emit>
    void finish(Emit&& emit) {
        if (held_) flush(emit);
    }

private:
    void start(int64_t at) {
        std::fill(pending_.begin(), pending_.end(), '\0');
        heldAt_ = at;
        held_ = true;
    }
    template <typename Emit>
    void flush(Emit& emit) {
        held_ = false;
        emit(heldAt_, std::span<char const>(pending_.data(), pending_.size()));
    }

    int64_t sector_;
    std::vector<char> pending_;
    int64_t heldAt_ = 0;
    bool held_ = false;
};
// The provisioned (or reopened) storage backend of a bucket destination.
std::shared_ptr<zorv::storage::Backend> makeBackend(std::string const& bucket,
                                                    zorv::proto::storagenode::AtRestCredentials const& credentials,
                                                    zorv::secure_string const& serviceAccountKey);

// Writes pieces of volume data to the destination on a thread of its own ("ConvertWriter").
class AsyncWriter {
public:
    // With an alignment above 1 every piece handed on is a whole number of it long, as long as
    // the data given is (the ring's room stays aligned).
    explicit AsyncWriter(vfs::File destination, int64_t alignment = 1);
    ~AsyncWriter();
    AsyncWriter(AsyncWriter const&) = delete;
    AsyncWriter& operator=(AsyncWriter const&) = delete;

    // Copies the data into the ring, in as many pieces as free room needs; each piece is one
    // call of `done` with its length. Rethrows an error of the writer thread.
    template <typename Done>
    void write(int64_t offset, std::span<char const> data, Done&& done) {
        size_t handed = 0;
        while (handed < data.size()) {
            size_t n = handOver(offset + static_cast<int64_t>(handed), data.subspan(handed));
            handed += n;
            done(static_cast<int64_t>(n));
        }
    }
    void stop();
    // Stops, waits for the queue to drain and rethrows an error of the writer thread.
    void finish();

private:
    size_t handOver(int64_t offset, std::span<char const> data);
    void run();

    vfs::File destination_;
    int64_t alignment_ = 1;
    std::vector<char> ring_;
    int64_t position_ = 0;
    int64_t used_ = 0;
    bool stopped_ = false;
    bool ended_ = false;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::pair<int64_t, std::span<char const>>> queue_;
    std::future<void> future_;
};

}  // namespace convert
