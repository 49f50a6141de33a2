/*
 * Forwards file operations from value handles to a shared implementation, and supplies the
 * defaults an implementation inherits. The handle adds what implementations need not repeat:
 * bounce reads for unaligned offsets, shortcuts for lists of none or one, and the limit on a
 * list's total. Overloads with an error parameter run the throwing path inside a guard and turn
 * exceptions into a failure value. Sequential reading goes through an extent reader, which holds
 * one filled chunk at a time and keeps its file alive.
 */
#include "vfs/file.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "vfs/errors.h"

namespace vfs {

// With extents [0, 10) and [20, 30), the interval [5, 25) leaves [5, 10) and [20, 25).
Extents clip(Extents const& extents, Interval const& interval) {
    Extents result;
    for (auto const& e : extents) {
        auto part = e & interval;
        if (!boost::icl::is_empty(part)) result.add(part);
    }
    return result;
}

namespace detail {

FileBase::~FileBase() = default;

bool FileBase::isValid() const { return true; }

void FileBase::close() {}

// Offset 0 satisfies every alignment, so the raw read needs no bounce buffer. A negative count
// from it yields an empty string.
std::string FileBase::read() {
    int64_t n = size();
    if (n < 0) throw makeError(std::errc::invalid_argument, "Invalid file size", VFS_LOCATION("read"));
    std::string content(static_cast<size_t>(n), '\0');
    int c = read(0, ReadSpan(content.data(), content.size()));
    content.resize(static_cast<size_t>(std::clamp<int64_t>(c, 0, n)));
    return content;
}

int FileBase::read(int64_t, ReadSpan) { notSupported(VFS_LOCATION("read")); }

// A short read does not stop the requests after it, so the sum alone cannot tell which one fell
// short.
int FileBase::read(ReadRequests const& requests) {
    checkVectorTotal(requests);
    int total = 0;
    for (auto const& [offset, span] : requests) total += read(offset, span);
    return total;
}

// The file must be owned by a shared_ptr, or shared_from_this throws. Construction already reads
// the first chunk, so a read error surfaces here; with nothing to deliver, the result is the empty
// reader that equals end().
vfs::ExtentReader FileBase::reader(std::optional<Interval> interval) {
    auto self = shared_from_this();
    auto impl = std::make_shared<detail::ExtentReader>(std::move(self), interval);
    if (impl->finished()) return vfs::ExtentReader();
    return vfs::ExtentReader(std::move(impl));
}

void FileBase::sync(Sync) { notSupported(VFS_LOCATION("sync")); }

int FileBase::write(int64_t, WriteSpan) { notSupported(VFS_LOCATION("write")); }

// Not built from the single write, unlike the vector read: an implementation that overrides only
// the single form refuses lists of two or more.
int FileBase::write(WriteRequests const&) { notSupported(VFS_LOCATION("write")); }

int FileBase::alignment() const { return 0; }

// One extent covers the whole file; a size of 0 or -1 gives none, so a reader over it ends at
// once.
Extents FileBase::extents() const {
    Extents result;
    int64_t n = size();
    if (n >= 1) result.add(Interval(0, n));
    return result;
}

NativeHandle FileBase::handle() const { notSupported(VFS_LOCATION("handle")); }

int64_t FileBase::generation() const { return 0; }

template <typename Requests>
static void checkTotal(Requests const& requests) {
    // Summed in 64 bits, since the total may pass the limit before it is compared: two spans of
    // 1073741824 bytes make 2147483648, one too many.
    int64_t total = 0;
    for (auto const& request : requests) {
        total += static_cast<int64_t>(request.second.size());
        if (total > INT_MAX) {
            throw makeError(std::errc::invalid_argument, "Vector I/O exceeds 2147483647 bytes",
                            VFS_LOCATION("checkVectorTotal"));
        }
    }
}

void checkVectorTotal(ReadRequests const& requests) { checkTotal(requests); }
void checkVectorTotal(WriteRequests const& requests) { checkTotal(requests); }

}  // namespace detail

bool InvalidFile::isValid() const { return false; }
std::string InvalidFile::name() const { return "invalid"; }
// Negative, so that the inherited whole-content read throws and the inherited extents stay empty.
int64_t InvalidFile::size() const { return -1; }
FileType InvalidFile::type() const { return FileType::none; }

namespace {
std::shared_ptr<detail::FileBase> const& invalidFile() {
    // A function-local static, so that handles made during other static initialisation
    // still find it.
    static std::shared_ptr<detail::FileBase> const instance = std::make_shared<InvalidFile>();
    return instance;
}
}  // namespace

// The constructors below call the function instead, because this reference may not be bound yet
// when they run during static initialisation.
std::shared_ptr<detail::FileBase> const& g_invalidFile = invalidFile();

File::File() : impl_(invalidFile()) {}

// Replacing null here is what lets the other methods dereference impl_ unchecked.
File::File(std::shared_ptr<detail::FileBase> impl) : impl_(impl ? std::move(impl) : invalidFile()) {}

void File::close() const { impl_->close(); }

void File::close(zorv::Error& error) const {
    detail::guardVoid(error, [&] { close(); });
}

std::string File::read() const { return impl_->read(); }

std::string File::read(zorv::Error& error) const {
    return detail::guard(error, std::string(), [&] { return read(); });
}

int File::read(int64_t offset, ReadSpan span) const {
    int a = impl_->alignment();
    // Only the start offset decides; an aligned offset goes to the raw read whatever the length.
    if (a != 0 && offset % a != 0) return readAligned(offset, span);
    return impl_->read(offset, span);
}

int File::read(int64_t offset, ReadSpan span, zorv::Error& error) const {
    // The failure value -1 stays distinct from 0, which a read at the end of the file may return.
    return detail::guard(error, -1, [&] { return read(offset, span); });
}

int File::read(ReadRequests const& requests) const {
    if (requests.empty()) return 0;
    if (requests.size() == 1) return impl_->read(requests.front().first, requests.front().second);
    // Checked before the call, because an implementation's own vector read may not check.
    detail::checkVectorTotal(requests);
    return impl_->read(requests);
}

int File::read(ReadRequests const& requests, zorv::Error& error) const {
    return detail::guard(error, -1, [&] { return read(requests); });
}

// With alignment 512, size 3000, offset 1000 and a span of 700, the covering blocks are [512,
// 2048). A full read copies 700 bytes from position 488 of the buffer; if only 600 bytes arrive,
// they end at 1112 and the result is 112.
int File::readAligned(int64_t offset, ReadSpan span) const {
    int64_t const a = impl_->alignment();
    // Capped so that the count fits the int result.
    int64_t const length = std::min<int64_t>(static_cast<int64_t>(span.size()), INT_MAX);
    // Negative offsets must leave before the rounding below, where % would give a negative
    // remainder and move the start up past the offset.
    if (length <= 0 || offset < 0) return 0;
    if (a <= 0) return impl_->read(offset, span.first(static_cast<size_t>(length)));
    int64_t const s = impl_->size();
    // Past the end there is nothing to deliver, cached or not.
    if (offset >= s) return 0;
    // Cutting at the file size first keeps a huge span from sizing the bounce buffer.
    int64_t const end = std::min(offset + length, s);
    int64_t const start = offset - offset % a;
    int64_t const stop = (end + a - 1) / a * a;
    std::vector<char> bounce(static_cast<size_t>(stop - start), '\0');
    int const c = impl_->read(start, ReadSpan(bounce.data(), bounce.size()));
    // Only bytes that the read really delivered and that lie inside the file count.
    int64_t const hi = std::min(end, start + std::max(c, 0));
    if (hi <= offset) return 0;
    std::memcpy(span.data(), bounce.data() + (offset - start), static_cast<size_t>(hi - offset));
    return static_cast<int>(hi - offset);
}

ExtentReader File::reader(std::optional<Interval> interval) const { return impl_->reader(interval); }

void File::sync(Sync sync) const { impl_->sync(sync); }

void File::sync(zorv::Error& error, Sync sync) const {
    detail::guardVoid(error, [&] { impl_->sync(sync); });
}

// Offsets go through as given; writes have no counterpart to readAligned.
int File::write(int64_t offset, WriteSpan span) const { return impl_->write(offset, span); }

int File::write(int64_t offset, WriteSpan span, zorv::Error& error) const {
    return detail::guard(error, -1, [&] { return write(offset, span); });
}

int File::write(WriteRequests const& requests) const {
    if (requests.empty()) return 0;
    if (requests.size() == 1) return impl_->write(requests.front().first, requests.front().second);
    detail::checkVectorTotal(requests);
    return impl_->write(requests);
}

int File::write(WriteRequests const& requests, zorv::Error& error) const {
    return detail::guard(error, -1, [&] { return write(requests); });
}

// The invalid file also reports -1 without failing, so the error, not the value, tells whether the
// call failed.
int64_t File::size(zorv::Error& error) const {
    return detail::guard(error, int64_t{-1}, [&] { return impl_->size(); });
}

ExtentReaderImpl::~ExtentReaderImpl() = default;

ExtentReader::ExtentReader(std::shared_ptr<ExtentReaderImpl> impl) : impl_(std::move(impl)) {}

void ExtentReader::increment() {
    if (!impl_) return;
    impl_->increment();
    // Dropping the implementation makes this reader equal to end(), which is what stops a range
    // loop.
    if (impl_->finished()) impl_.reset();
}

namespace detail {

// The extents must be final before current_ is taken, since it points into them. The closing fill
// makes the first chunk available without an increment.
ExtentReader::ExtentReader(std::shared_ptr<FileBase> file, std::optional<Interval> interval)
    : buffer_(static_cast<size_t>(BufferSize), '\0'), file_(std::move(file)) {
    extents_ = file_->extents();
    if (interval) extents_ = clip(extents_, *interval);
    current_ = extents_.begin();
    if (current_ != extents_.end()) position_ = current_->lower();
    fill();
}

// Returns with either a non-empty chunk in value_ or current_ at the end. An extent [0, 2500000)
// read in full comes as chunks of 1048576, 1048576 and 402848 bytes. Each fill reuses the buffer,
// so a chunk's data lasts only until the next increment.
void ExtentReader::fill() {
    while (current_ != extents_.end()) {
        int64_t const n = std::min(current_->upper() - position_, BufferSize);
        if (n > 0) {
            int const c = file_->read(position_, ReadSpan(buffer_.data(), static_cast<size_t>(n)));
            if (c > 0) {
                // A short read cuts the chunk; the next one starts where this one stopped.
                value_ = {position_, ReadSpan(buffer_.data(), static_cast<size_t>(std::min<int64_t>(c, n)))};
                return;
            }
        }
        // Nothing more to read in this extent: a 0-byte read ends it.
        if (++current_ != extents_.end()) position_ = current_->lower();
    }
}

void ExtentReader::increment() {
    if (current_ == extents_.end()) return;
    // Advances by what was delivered, not by what was asked for, so a short read leaves no gap.
    int64_t p = position_ + static_cast<int64_t>(value_.second.size());
    if (p >= current_->upper()) {
        if (++current_ == extents_.end()) return;
        p = current_->lower();
    }
    position_ = p;
    fill();
}

bool ExtentReader::finished() const { return current_ == extents_.end(); }

}  // namespace detail

}  // namespace vfs
