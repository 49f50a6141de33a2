// Shared fixtures of the file-system tests: a fresh temporary directory and an in-memory
// file whose alignment, extents and short reads a test controls.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "os/errors/error.h"
#include "tempdir.h"
#include "vfs/file.h"

namespace vfs::test {

using TempDir = zorv::test::TempDir;

inline void writeFile(std::filesystem::path const& path, std::string const& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

// Bytes whose value depends on their offset, so that misplaced data shows.
inline std::string pattern(size_t n, size_t seed = 0) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i + seed) * 131 % 251 + 1);
    return s;
}

// A file's bytes from its start until a read gives nothing: a file that ends early comes back
// short.
inline std::string readAll(File const& file) {
    std::string bytes(static_cast<std::size_t>(file.size()), '\0');
    std::size_t done = 0;
    while (done < bytes.size()) {
        int got = file.read(static_cast<int64_t>(done), ReadSpan(bytes.data() + done, bytes.size() - done));
        if (got <= 0) break;
        done += static_cast<std::size_t>(got);
    }
    bytes.resize(done);
    return bytes;
}

// Where two byte strings first differ, or -1; keeps failures readable.
inline int64_t firstDifference(std::string const& a, std::string const& b) {
    if (a == b) return -1;
    auto n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        if (a[i] != b[i]) return static_cast<int64_t>(i);
    }
    return static_cast<int64_t>(n);
}

class MemoryFile : public detail::FileBase {
public:
    explicit MemoryFile(std::string data, int alignment = 0, std::string name = "memory")
        : data_(std::move(data)), alignment_(alignment), name_(std::move(name)) {}

    int read(int64_t offset, ReadSpan span) override {
        ++reads;
        lastOffset = offset;
        if (offset < 0 || offset >= static_cast<int64_t>(data_.size())) return 0;
        size_t n = std::min(span.size(), data_.size() - static_cast<size_t>(offset));
        if (maxRead > 0) n = std::min(n, static_cast<size_t>(maxRead));
        std::memcpy(span.data(), data_.data() + offset, n);
        return static_cast<int>(n);
    }
    int read(ReadRequests const& requests) override {
        ++vectorReads;
        return FileBase::read(requests);
    }
    int alignment() const override { return alignment_; }
    Extents extents() const override { return extents_ ? *extents_ : FileBase::extents(); }
    std::string name() const override { return name_; }
    int64_t size() const override { return static_cast<int64_t>(data_.size()); }
    FileType type() const override { return FileType::regular; }

    std::atomic<int> reads{0};
    std::atomic<int> vectorReads{0};
    std::atomic<int64_t> lastOffset{-1};
    // When set, no single read delivers more than this.
    int64_t maxRead = 0;
    std::optional<Extents> extents_;

private:
    std::string data_;
    int alignment_;
    std::string name_;
};

inline bool isSet(zorv::Error const& e) { return static_cast<bool>(e); }

}  // namespace vfs::test
