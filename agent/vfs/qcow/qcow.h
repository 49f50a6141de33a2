// QCOW2 disk images as read-only block files of their virtual disk. The whole cluster map is
// read once at open and reduced to runs of clusters that follow each other both in the disk
// and in the file, so that a read costs one lookup and one underlying read per run.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "vfs/file.h"

namespace vfs::qcow {

// "QFI\xfb", big-endian.
constexpr uint32_t Magic = 0x514649FB;
// The header fields that versions 2 and 3 share, and the version-3 feature fields.
constexpr size_t HeaderSize = 104;

class QCow : public vfs::detail::FileBase {
public:
    // Reads and checks the header and every table; every reason to refuse the image is
    // thrown from here.
    explicit QCow(vfs::File file);
    ~QCow() override;

    using vfs::detail::FileBase::read;

    // Bytes that no cluster covers (unallocated or zero clusters) read as zeros; a read is
    // cut at size().
    int read(int64_t offset, ReadSpan span) override;
    // The allocated clusters, joined.
    Extents extents() const override;
    std::string name() const override;
    int64_t size() const override;
    FileType type() const override;

    int64_t clusterSize() const;
    uint32_t encryption() const;
    uint32_t headerVersion() const;

private:
    // Virtual bytes [start, end) lie in the file from fileOffset on.
    struct Run {
        int64_t start;
        int64_t end;
        int64_t fileOffset;
    };

    vfs::File file_;
    std::array<unsigned char, HeaderSize> header_{};
    std::string backingFile_;
    std::vector<uint64_t> l1_;
    // Sorted by start, never overlapping.
    std::vector<Run> runs_;
};

// Opens the local file at path read-only and presents its virtual disk.
vfs::File open(std::filesystem::path const& path);

}  // namespace vfs::qcow
