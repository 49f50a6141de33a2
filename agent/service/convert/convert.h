// The two ends of a conversion: sources opened as readable files (zbk image files hashed as
// they are read), destinations opened for a volume of a given size (a new zbk image, an image
// in a storage backend on a bucket, a local file), and the writer thread that overlaps the
// destination's writes with the source's reads through one ring buffer.
#pragma once

#include <condition_variable>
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

// A source as one readable file; with a hasher, every zbk image file is read through it.
vfs::File reader(Target const& target, std::shared_ptr<Hasher> hasher);
// A source described as a zbk header.
zbk::ImageHeaders fromTarget(Target const& target);
// A destination for a volume of `size` bytes.
vfs::File writer(Target const& destination, Target const& source, int64_t size, zorv::UUID const& recoveryPointId,
                 zorv::UUID const& endpointId, std::optional<zorv::proto::convert::ForeignImage> const& foreign);
// The provisioned (or reopened) storage backend of a bucket destination.
std::shared_ptr<zorv::storage::Backend> makeBackend(std::string const& bucket,
                                                    zorv::proto::storagenode::AtRestCredentials const& credentials,
                                                    zorv::secure_string const& serviceAccountKey);

// Writes pieces of volume data to the destination on a thread of its own ("ConvertWriter").
class AsyncWriter {
public:
    explicit AsyncWriter(vfs::File destination);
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
