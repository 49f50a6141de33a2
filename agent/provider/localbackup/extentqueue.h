#pragma once

// The bounded ring between a local backup's reader thread and its sender. The reader writes
// extents of one disk into whole blocks of the image's block size; the sender takes runs of
// contiguous blocks of one comparison value out and writes each run to the image.

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <gsl/span>

#include "client/storage/streamwriter.h"
#include "os/heap.h"

namespace zorv::localbackup {
struct Volume;
}

namespace zorv {

class ExtentQueue {
public:
    struct BlockMeta {
        std::int64_t offset = 0;
        StorageComparison comparison = StorageComparison::None;
        std::shared_ptr<localbackup::Volume> volume;
    };

    ExtentQueue(std::int64_t blockSize, std::int64_t blockCount);
    ~ExtentQueue();
    ExtentQueue(ExtentQueue const&) = delete;
    ExtentQueue& operator=(ExtentQueue const&) = delete;

    // Writer side (one thread). Length 0: the queue is cancelled.
    std::pair<std::int64_t, char*> writePrepare(std::int64_t offset, std::int64_t wanted);
    void writeFinished(StorageComparison comparison, std::shared_ptr<localbackup::Volume> volume);
    // The writer's last call: zero-fills the rest of an incomplete last block.
    void eof();

    // Reader side (one thread). An empty span: the data has ended or the queue is cancelled.
    gsl::span<char const> readPrepare(BlockMeta& meta);
    void readFinished();

    void cancel();
    bool isCanceled() const;

    std::int64_t capacityBytes() const noexcept { return capacity; }

private:
    std::int64_t availableWriteLength(std::int64_t wanted) const;
    std::int64_t availableReadLength() const;
    void advanceWriteState(std::int64_t n);

    std::int64_t capacity;
    std::int64_t blockSize;
    std::int64_t blockCount;
    mutable std::mutex mutex;
    std::condition_variable changed;
    // Mapped directly: see heap::mapBuffer.
    heap::MappedBuffer buffer;
    std::vector<BlockMeta> blocks;
    std::int64_t readPos = 0;
    std::int64_t readLen = 0;
    std::int64_t readLaps = 0;
    std::int64_t writePos = 0;
    std::int64_t writeLen = 0;
    std::int64_t writeLaps = 0;
    std::int64_t writeOffset = 0;
    StorageComparison partialComparison = StorageComparison::None;
    bool canceled = false;
    bool ended = false;
};

}  // namespace zorv
