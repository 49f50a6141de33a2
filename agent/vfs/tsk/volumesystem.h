// The partitions of a disk's partition table as a read-only file system: the root lists the
// allocated partitions by TSK address, and "/N" opens partition N as a block file.
#pragma once

#include <memory>

#include "vfs/tsk/image.h"

namespace vfs::tsk {

class VolumeSystem : public vfs::detail::FileSystemBase, public std::enable_shared_from_this<VolumeSystem> {
public:
    explicit VolumeSystem(vfs::File const& file);
    ~VolumeSystem() override;

    bool isValid() const override;
    int type() const override;
    std::vector<Child> children(Path const& path) override;
    vfs::File open(Path const& path, Flags flags, int64_t generation) override;
    uint64_t size(Path const& path) override;
    Status status(Path const& path) override;
    FileType type(Path const& path) override;

    // The partition named by the path's last element; unallocated entries resolve too.
    TSK_VS_PART_INFO const* volume(Path const& path) const;
    TSK_VS_INFO const* info() const { return volumeSystem_; }
    // The image's first failed read, empty when every read succeeded.
    zorv::Error readError() const { return image_->readError(); }

private:
    std::shared_ptr<Image> image_;
    TSK_VS_INFO* volumeSystem_ = nullptr;
};

class Volume : public vfs::detail::FileBase {
public:
    Volume(std::shared_ptr<VolumeSystem const> volumeSystem, TSK_VS_PART_INFO const* partition);

    bool isValid() const override;
    int read(int64_t offset, ReadSpan span) override;
    // The partition's table number.
    std::string name() const override;
    int64_t size() const override;
    FileType type() const override;

private:
    std::shared_ptr<VolumeSystem const> volumeSystem_;
    TSK_VS_PART_INFO const* partition_;
};

}  // namespace vfs::tsk
