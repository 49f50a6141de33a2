#pragma once

// Buffers for the stored bytes of blocks, handed back after a read and taken again by the next
// one. A fresh std::string of a block's size is zero-filled before the file's bytes overwrite
// it; a buffer taken here is only cut to size, so every byte of it must be overwritten by the
// taker before it is read: it holds whatever the last block left in it.

#include <cstddef>
#include <map>
#include <mutex>
#include <string>

namespace zorv::storage {

class BlockBuffers {
public:
    // Holds no more than `limitBytes` of capacity; what is handed back beyond that is freed.
    explicit BlockBuffers(std::size_t limitBytes);
    BlockBuffers(BlockBuffers const&) = delete;
    BlockBuffers& operator=(BlockBuffers const&) = delete;

    // The process's buffers for stored blocks.
    static BlockBuffers& shared();

    // A buffer of exactly `size` bytes, of unspecified content: the smallest held one that is at
    // least as large, cut to size; else the largest held one, grown (only the new tail is
    // filled); else a new one. Nothing is taken for an empty one.
    std::string take(std::size_t size);
    // Keeps the buffer for a later take; a small one, or one past the limit, is freed.
    void give(std::string&& buffer);

    std::size_t heldBytes() const;
    std::size_t heldBuffers() const;

private:
    std::size_t const m_limit;
    mutable std::mutex m_mutex;
    // By size, so that a take finds the smallest that needs no filling.
    std::multimap<std::size_t, std::string> m_held;
    std::size_t m_bytes = 0;
};

}  // namespace zorv::storage
