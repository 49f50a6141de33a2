#include "vfs/tsk/image.h"

#include <cstring>

namespace vfs::tsk {

namespace {

// The library calls back on the thread that called it, so a count per thread tells the reads of
// one call from those of other threads on the same image.
struct ThreadFailures {
    std::uint64_t count = 0;
    zorv::Error last;
};

thread_local ThreadFailures t_failures;

}  // namespace

ReadFailures::ReadFailures() : mark_(t_failures.count) {}

bool ReadFailures::any() const { return t_failures.count != mark_; }

zorv::Error ReadFailures::failure(zorv::Details const& details) const {
    if (!any()) return {};
    zorv::Error error = t_failures.last;
    // The image's own details win: its offset and length say where the image failed (a damaged
    // block, say), the file's name which file met it.
    zorv::Details added = details;
    added += error.details();
    error.details() = added;
    return error;
}

void ReadFailures::check(zorv::Details const& details) const {
    if (any()) throw failure(details);
}

Image::Image(vfs::File const& file) : file_(file) {
    TSK_IMG_INFO* info = this;
    std::memset(info, 0, sizeof(TSK_IMG_INFO));
    info->tag = TSK_IMG_INFO_TAG;
    tsk_img_open_external(info, file_.size(), 512, &Image::read, &Image::close, &Image::stat);
}

Image::~Image() {
    if (isValid()) tsk_img_close(this);
}

bool Image::isValid() const { return sector_size != 0; }

int Image::read(int64_t offset, ReadSpan span) { return file_.read(offset, span); }

std::string Image::name() const { return file_.name(); }

int64_t Image::size() const { return file_.size(); }

FileType Image::type() const { return FileType::block; }

ssize_t Image::read(TSK_IMG_INFO* info, TSK_OFF_T offset, char* buffer, size_t length) {
    auto* self = static_cast<Image*>(info);
    try {
        return self->read(offset, ReadSpan(buffer, length));
    } catch (...) {
        // Handed on to whoever called the library (see ReadFailures), who reports it: logged
        // here too, every retry of the library's would log it again.
        zorv::Error error = zorv::lippincott(zorv::NoLog{}, "tsk::Image::read");
        ++t_failures.count;
        t_failures.last = error;
        std::lock_guard lock(self->readErrorLock_);
        if (!self->readError_) self->readError_ = error;
        return -1;
    }
}

zorv::Error Image::readError() const {
    std::lock_guard lock(readErrorLock_);
    return readError_;
}

void Image::close(TSK_IMG_INFO*) {}

void Image::stat(TSK_IMG_INFO*, FILE*) {}

zorv::Error lastError(Path const& path, zorv::proto::Error_Severity severity, zorv::source_location location) {
    auto details = zorv::Details().path(path);
    uint32_t number = tsk_error_get_errno();
    char const* text = tsk_error_get_errstr();
    std::string message = text ? text : "";
    zorv::Error error;
    if (number == TSK_ERR_FS_ARG && message.find("path not found") != std::string::npos) {
        error = zorv::Error(std::errc::no_such_file_or_directory, "", zorv::proto::Error::SEV_ERROR);
    } else {
        error = zorv::Error(std::errc::invalid_argument, message, severity, location);
    }
    error.details() += details;
    return error;
}

}  // namespace vfs::tsk
