/*
 * Buffers writes in a window of at most PartSize bytes that starts at base_ and only moves
 * forward. write and resize both go through advance, which uploads full windows and throws for
 * positions before base_. close sends what is left, as a whole object if no part has gone out,
 * else as the last part.
 */
#include "vfs/objectwriter.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "os/errors/details.h"
#include "vfs/errors.h"

namespace vfs::detail {

ObjectWriter::ObjectWriter(std::string name) : name_(std::move(name)) {}

void ObjectWriter::advance(int64_t offset, int64_t length) {
    int64_t const end = offset + length;
    // Bytes below base_ are uploaded and gone from pending_. With base_ at 16 MiB, a write at 20
    // MiB and then one at 17 MiB both work, but one at 10 MiB throws.
    if (std::min(offset, end) < base_) {
        auto e = makeError(std::errc::invalid_argument, "chunked writes cannot seek backwards", VFS_LOCATION("advance"));
        e.details() += zorv::Details().name(name_).offset(base_).size(end);
        throw e;
    }
    closed_ = false;
    size_ = std::max(size_, end);
    int64_t r1 = offset - base_;
    int64_t r2 = end - base_;
    // A window that is exactly full stays pending until a range ends beyond it, so an object of
    // exactly 8 MiB still goes out through putObject.
    if (r2 > PartSize) {
        while (r1 >= PartSize) {
            pending_.resize(static_cast<size_t>(PartSize), '\0');
            appendObject();
            base_ += PartSize;
            pending_.clear();
            r1 -= PartSize;
            r2 -= PartSize;
        }
        pending_.resize(static_cast<size_t>(std::min(r2, PartSize)), '\0');
    } else if (static_cast<int64_t>(pending_.size()) < r2) {
        pending_.resize(static_cast<size_t>(r2), '\0');
    }
}

int ObjectWriter::write(int64_t offset, WriteSpan span) {
    if (span.empty()) return 0;
    int64_t position = offset;
    size_t done = 0;
    // 20 MiB written at 0 takes three passes of 8, 8 and 4 MiB; the second and third advance each
    // upload the window filled before.
    while (done < span.size()) {
        int64_t left = static_cast<int64_t>(span.size() - done);
        advance(position, left);
        int64_t windowEnd = base_ + static_cast<int64_t>(pending_.size());
        int64_t n = std::min(position + left, windowEnd) - position;
        std::memcpy(pending_.data() + (position - base_), span.data() + done, static_cast<size_t>(n));
        position += n;
        done += static_cast<size_t>(n);
    }
    return static_cast<int>(std::min<size_t>(span.size(), INT_MAX));
}

int ObjectWriter::write(WriteRequests const& requests) {
    int total = 0;
    for (auto const& [offset, span] : requests) total += write(offset, span);
    return total;
}

void ObjectWriter::resize(int64_t n) {
    advance(n, 0);
    pending_.resize(static_cast<size_t>(std::max<int64_t>(n - base_, 0)), '\0');
    size_ = std::max(size_, n);
}

void ObjectWriter::close() {
    if (closed_) return;
    if (base_ == 0) {
        generation_ = putObject();
    } else {
        // pending_ is empty here after a resize to a multiple of PartSize.
        if (!pending_.empty()) appendObject();
        generation_ = closeObject();
    }
    base_ = size_;
    pending_.clear();
    closed_ = true;
}

void ObjectWriter::sync(Sync) {}
std::string ObjectWriter::name() const { return name_; }
int64_t ObjectWriter::size() const { return size_; }
FileType ObjectWriter::type() const { return FileType::regular; }
int64_t ObjectWriter::generation() const { return generation_; }

}  // namespace vfs::detail
