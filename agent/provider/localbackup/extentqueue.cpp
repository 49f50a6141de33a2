#include "provider/localbackup/extentqueue.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace zorv {

namespace {
StorageComparison either(StorageComparison a, StorageComparison b) {
    return a == StorageComparison::Differential || b == StorageComparison::Differential ? StorageComparison::Differential
                                                                                       : StorageComparison::None;
}
}  // namespace

ExtentQueue::ExtentQueue(std::int64_t blockSize_, std::int64_t blockCount_)
    : capacity(blockSize_ * blockCount_), blockSize(blockSize_), blockCount(blockCount_) {
    // A negative size is a length error; a zero block would divide by zero.
    if (capacity < 0) throw std::length_error("extent queue size is negative");
    blocks.resize(static_cast<std::size_t>(blockCount));
    if (blockSize <= 0 || blockCount <= 0) throw std::invalid_argument("extent queue needs a positive block size and count");
    buffer = heap::mapBuffer(static_cast<std::size_t>(capacity));
}

ExtentQueue::~ExtentQueue() { cancel(); }

std::int64_t ExtentQueue::availableWriteLength(std::int64_t wanted) const {
    std::int64_t n = std::min(capacity - writePos, wanted);
    if (writeLaps > readLaps && writePos <= readPos) n = std::min(n, readPos - writePos);
    return std::max<std::int64_t>(n, 0);
}

std::pair<std::int64_t, char*> ExtentQueue::writePrepare(std::int64_t offset, std::int64_t wanted) {
    writeOffset = offset;
    std::unique_lock lock(mutex);
    std::int64_t n = 0;
    if (!canceled) {
        n = availableWriteLength(wanted);
        while (n == 0 && wanted > 0) {
            changed.wait(lock);
            if (canceled) break;
            n = availableWriteLength(wanted);
        }
    }
    if (canceled) n = 0;
    writeLen = n;
    return {n, buffer.get() + writePos};
}

void ExtentQueue::advanceWriteState(std::int64_t n) {
    writeOffset += n;
    writeLen = 0;
    writePos += n;
    if (writePos >= capacity) {
        writePos = 0;
        ++writeLaps;
    }
}

void ExtentQueue::writeFinished(StorageComparison comparison, std::shared_ptr<localbackup::Volume> volume) {
    std::lock_guard lock(mutex);
    std::int64_t const first = writePos / blockSize;
    std::int64_t const last = (writePos + writeLen) / blockSize;
    if (first < last) {
        std::int64_t const r = writeOffset % blockSize;
        StorageComparison const firstComparison =
            r != 0 && partialComparison != comparison ? either(partialComparison, comparison) : comparison;
        for (std::int64_t k = first; k < last; ++k)
            blocks[k] = {writeOffset - r + (k - first) * blockSize, k == first ? firstComparison : comparison, volume};
        partialComparison = (writeOffset + writeLen) % blockSize != 0 ? comparison : StorageComparison::None;
    } else {
        partialComparison = either(partialComparison, comparison);
    }
    advanceWriteState(writeLen);
    changed.notify_all();
}

void ExtentQueue::eof() {
    std::lock_guard lock(mutex);
    ended = true;
    if (std::int64_t const r = writeOffset % blockSize; r != 0) {
        std::memset(buffer.get() + writePos, 0, static_cast<std::size_t>(blockSize - r));
        blocks[writePos / blockSize] = {writeOffset - r, partialComparison, nullptr};
        advanceWriteState(blockSize - r);
    }
    changed.notify_all();
}

std::int64_t ExtentQueue::availableReadLength() const {
    std::int64_t end = 0;
    if (writeLaps == readLaps) {
        if (readPos == writePos) return 0;
        // Without the end of data, the block under the write position is not complete yet.
        end = ended ? writePos : writePos / blockSize * blockSize;
    } else {
        end = capacity;
    }
    if (end <= readPos) return 0;
    BlockMeta const& head = blocks[readPos / blockSize];
    std::int64_t len = 0;
    while (readPos + len < end) {
        BlockMeta const& block = blocks[(readPos + len) / blockSize];
        if (len > 0 && (block.offset != head.offset + len || block.comparison != head.comparison)) break;
        len += blockSize;
    }
    return std::min(len, end - readPos);
}

gsl::span<char const> ExtentQueue::readPrepare(BlockMeta& meta) {
    std::unique_lock lock(mutex);
    readLen = 0;
    if (!canceled) {
        readLen = availableReadLength();
        while (readLen == 0 && !canceled && !ended) {
            changed.wait(lock);
            if (canceled) break;
            readLen = availableReadLength();
        }
        if (canceled) readLen = 0;
    }
    meta = blocks[readPos / blockSize];
    return {buffer.get() + readPos, static_cast<std::size_t>(readLen)};
}

void ExtentQueue::readFinished() {
    std::lock_guard lock(mutex);
    readPos += readLen;
    readLen = 0;
    if (readPos >= capacity) {
        readPos = 0;
        ++readLaps;
    }
    changed.notify_all();
}

void ExtentQueue::cancel() {
    std::lock_guard lock(mutex);
    canceled = true;
    changed.notify_all();
}

bool ExtentQueue::isCanceled() const {
    std::lock_guard lock(mutex);
    return canceled;
}

}  // namespace zorv
