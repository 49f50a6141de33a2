#include "storage/blockbuffers.h"

#include <iterator>
#include <utility>

namespace zorv::storage {

namespace {

// Buffers below this are cheaper to make again than to keep.
constexpr std::size_t kLeastKept = 4096;
// What the process keeps between reads: a few objects' worth of 64 KiB blocks.
constexpr std::size_t kSharedLimit = std::size_t{16} << 20;

}  // namespace

BlockBuffers::BlockBuffers(std::size_t limitBytes) : m_limit(limitBytes) {}

BlockBuffers& BlockBuffers::shared() {
    // Never destroyed: a pool worker may still hand a buffer back while the process exits.
    static auto* const buffers = new BlockBuffers(kSharedLimit);
    return *buffers;
}

std::string BlockBuffers::take(std::size_t size) {
    std::string buffer;
    if (size == 0) return buffer;
    {
        std::lock_guard lock(m_mutex);
        if (!m_held.empty()) {
            auto it = m_held.lower_bound(size);
            if (it == m_held.end()) it = std::prev(it);
            m_bytes -= it->second.capacity();
            buffer = std::move(m_held.extract(it).mapped());
        }
    }
    // Cutting writes nothing but the terminator; growing fills only the new tail.
    buffer.resize(size);
    return buffer;
}

void BlockBuffers::give(std::string&& buffer) {
    // Freed, when it is not kept, after the lock is let go.
    std::string kept = std::move(buffer);
    buffer.clear();
    std::size_t const capacity = kept.capacity();
    if (capacity < kLeastKept) return;
    std::lock_guard lock(m_mutex);
    if (m_bytes + capacity > m_limit) return;
    m_bytes += capacity;
    std::size_t const size = kept.size();
    m_held.emplace(size, std::move(kept));
}

std::size_t BlockBuffers::heldBytes() const {
    std::lock_guard lock(m_mutex);
    return m_bytes;
}

std::size_t BlockBuffers::heldBuffers() const {
    std::lock_guard lock(m_mutex);
    return m_held.size();
}

}  // namespace zorv::storage
