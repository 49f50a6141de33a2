// Presents any vfs::File to The Sleuth Kit as a disk image.
#pragma once

#include <tsk/libtsk.h>

#include <cstdint>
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

// The image reads that failed on the calling thread since it was made. The Sleuth Kit cannot be
// trusted with a failed read: a file whose last block is partly used reads back as the whole
// count of zeros, with no error set, when a read of the image beneath failed. So every call into
// the library that may read the image is checked with one of these, whatever the call returned.
class ReadFailures {
public:
    ReadFailures();

    // Whether a read of an image failed on this thread since the mark.
    bool any() const;
    // The last such failure (the image's own error, its code and details kept), with those of
    // `details` it lacks added; empty when none failed.
    zorv::Error failure(zorv::Details const& details = {}) const;
    // Throws that failure, if there was one.
    void check(zorv::Details const& details = {}) const;

private:
    std::uint64_t mark_;
};

// The calling thread's last TSK failure as an error with the detail "path": ENOENT for a
// path TSK could not find, EINVAL with TSK's text otherwise.
zorv::Error lastError(Path const& path, zorv::proto::Error_Severity severity,
                      zorv::source_location location = zorv::source_location::current());

}  // namespace vfs::tsk
