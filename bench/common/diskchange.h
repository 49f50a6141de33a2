// What the end-to-end benchmarks do to a disk of the benchmarks' image between their runs:
// compare a restore with the source, and rewrite a share of its blocks for the incremental.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <random>
#include <set>
#include <stdexcept>
#include <string>

#include "common/diskimage.h"
#include "common/outsideprogram.h"

namespace zorv::bench::disk {

// Both files or devices hold the same bytes over [0, size); the first difference is named.
inline void compareContents(std::string const& a, std::string const& b, std::int64_t size, char const* what) {
    std::ifstream left(a, std::ios::binary), right(b, std::ios::binary);
    std::string x(ChunkSize, '\0'), y(ChunkSize, '\0');
    for (std::int64_t at = 0; at < size; at += ChunkSize) {
        checkInterrupted();
        auto const n = static_cast<std::streamsize>(std::min(ChunkSize, size - at));
        left.read(x.data(), n);
        right.read(y.data(), n);
        if (!left || !right) throw std::runtime_error(std::string(what) + ": short read at " + std::to_string(at));
        if (std::memcmp(x.data(), y.data(), static_cast<std::size_t>(n)) != 0)
            throw std::runtime_error(std::string(what) + ": the disks differ in the 4 MiB at " + std::to_string(at));
    }
}

// Rewrites `fraction` of the blocks of `path` over [0, size), chosen at random from `pick`,
// with other content, so that every rewritten block really changes; returns the bytes changed.
inline std::int64_t rewriteBlocks(std::string const& path, Content const& content, std::int64_t size, double fraction,
                                  std::uint64_t pick) {
    std::int64_t const blocks = size / BlockSize;
    auto const count = static_cast<std::int64_t>(std::llround(double(blocks) * fraction));
    std::mt19937_64 random(pick);
    std::set<std::int64_t> picked;
    while (static_cast<std::int64_t>(picked.size()) < count)
        picked.insert(static_cast<std::int64_t>(random() % static_cast<std::uint64_t>(blocks)));
    int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("cannot open " + path);
    std::string block(BlockSize, '\0');
    bool ok = true;
    for (auto const index : picked) {
        // A zero block stays a zero block under some seeds: take the next seed until it changes.
        std::uint64_t seed = BaseSeed + 1;
        while (Content::kind(BaseSeed, index) == Content::Zero && Content::kind(seed, index) == Content::Zero) ++seed;
        content.block(seed, index, block.data());
        ok = ok && ::pwrite(fd, block.data(), BlockSize, index * BlockSize) == BlockSize;
    }
    ok = ok && ::fsync(fd) == 0;
    ::close(fd);
    if (!ok) throw std::runtime_error("rewriting blocks of " + path + " failed");
    return count * BlockSize;
}

}  // namespace zorv::bench::disk
