// Presents any vfs::File to The Sleuth Kit as a disk image.
#pragma once

#include <tsk/libtsk.h>

#include <mutex>

#include "os/errors/error.h"
#include "vfs/vfs.h"

namespace vfs::tsk {

class Image : public vfs::detail::FileBase, public TSK_IMG_INFO {
public:
    explicit Image(vfs::File const& file);
    ~Image() override;

    Image(Image const&) = delete;
    Image& operator=(Image const&) = delete;

    using vfs::detail::FileBase::read;

    // True when TSK accepted the image.
    bool isValid() const override;
    int read(int64_t offset, ReadSpan span) override;
    std::string name() const override;
    int64_t size() const override;
    FileType type() const override;

    // TSK's callbacks.
    static ssize_t read(TSK_IMG_INFO* info, TSK_OFF_T offset, char* buffer, size_t length);
    static void close(TSK_IMG_INFO* info);
    static void stat(TSK_IMG_INFO* info, FILE* out);

    // The first read that failed (TSK itself sees only -1), or an empty error: what a caller
    // reports instead of "no file system" when TSK gave up because the image could not be read.
    zorv::Error readError() const;

private:
    vfs::File file_;
    mutable std::mutex readErrorLock_;
    zorv::Error readError_;
};

// The calling thread's last TSK failure as an error with the detail "path": ENOENT for a
// path TSK could not find, EINVAL with TSK's text otherwise.
zorv::Error lastError(Path const& path, zorv::proto::Error_Severity severity,
                      zorv::source_location location = zorv::source_location::current());

}  // namespace vfs::tsk
