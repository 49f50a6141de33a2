// The one file interface of the system: every byte source and sink implements
// vfs::detail::FileBase, and code holds vfs::File, a value handle that shares one
// implementation and is never empty (a default handle holds the shared invalid file).
#pragma once

#include <any>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <boost/icl/interval_set.hpp>
#include <boost/icl/right_open_interval.hpp>

namespace zorv {
class Error;
}

namespace vfs {

using Interval = boost::icl::right_open_interval<int64_t>;
// Disjoint right-open ranges; touching ranges merge.
using Extents = boost::icl::interval_set<int64_t, std::less, Interval>;

// The part of the extents that lies inside the interval.
Extents clip(Extents const& extents, Interval const& interval);

using ReadSpan = std::span<char>;
using WriteSpan = std::span<char const>;
using ReadRequest = std::pair<int64_t, ReadSpan>;
using WriteRequest = std::pair<int64_t, WriteSpan>;
using ReadRequests = std::vector<ReadRequest>;
using WriteRequests = std::vector<WriteRequest>;

using FileType = std::filesystem::file_type;
using NativeHandle = std::any;

// What a flush makes durable.
enum class Sync : int {
    Data = 0,
    All = 1,
};

class ExtentReader;
class File;

namespace detail {

class FileBase : public std::enable_shared_from_this<FileBase> {
public:
    virtual ~FileBase();

    virtual bool isValid() const;
    virtual void close();
    // The whole content, cut to what the raw read delivered.
    virtual std::string read();
    virtual int read(int64_t offset, ReadSpan span);
    virtual int read(ReadRequests const& requests);
    virtual ExtentReader reader(std::optional<Interval> interval);
    virtual void sync(Sync sync);
    virtual int write(int64_t offset, WriteSpan span);
    virtual int write(WriteRequests const& requests);
    // Granularity that the start offset of a raw read must respect; 0 means none.
    virtual int alignment() const;
    virtual Extents extents() const;
    virtual NativeHandle handle() const;
    virtual std::string name() const = 0;
    virtual int64_t size() const = 0;
    virtual FileType type() const = 0;
    virtual int64_t generation() const;
};

// Refuses a vector list whose byte total does not fit the signed 32-bit count.
void checkVectorTotal(ReadRequests const& requests);
void checkVectorTotal(WriteRequests const& requests);

}  // namespace detail

// What a default handle holds, so that a handle is never empty.
class InvalidFile : public detail::FileBase {
public:
    bool isValid() const override;
    std::string name() const override;
    int64_t size() const override;
    FileType type() const override;
};

extern std::shared_ptr<detail::FileBase> const& g_invalidFile;

class File {
public:
    File();
    File(std::shared_ptr<detail::FileBase> impl);

    std::shared_ptr<detail::FileBase> const& impl() const { return impl_; }
    std::shared_ptr<detail::FileBase>& impl() { return impl_; }

    bool isValid() const { return impl_->isValid(); }

    void close() const;
    void close(zorv::Error& error) const;

    std::string read() const;
    std::string read(zorv::Error& error) const;

    // Unaligned offsets of an aligned file go through readAligned.
    int read(int64_t offset, ReadSpan span) const;
    int read(int64_t offset, ReadSpan span, zorv::Error& error) const;

    // Vector forms never pass through readAligned.
    int read(ReadRequests const& requests) const;
    int read(ReadRequests const& requests, zorv::Error& error) const;

    // Reads the covering blocks into a bounce buffer and copies out the requested part; the
    // result never counts bytes past what was read or past the end of the file.
    int readAligned(int64_t offset, ReadSpan span) const;

    ExtentReader reader(std::optional<Interval> interval = std::nullopt) const;

    void sync(Sync sync = Sync::Data) const;
    void sync(zorv::Error& error, Sync sync = Sync::Data) const;

    int write(int64_t offset, WriteSpan span) const;
    int write(int64_t offset, WriteSpan span, zorv::Error& error) const;
    int write(WriteRequests const& requests) const;
    int write(WriteRequests const& requests, zorv::Error& error) const;

    int alignment() const { return impl_->alignment(); }
    Extents extents() const { return impl_->extents(); }
    NativeHandle handle() const { return impl_->handle(); }
    std::string name() const { return impl_->name(); }
    int64_t size() const { return impl_->size(); }
    int64_t size(zorv::Error& error) const;
    FileType type() const { return impl_->type(); }
    int64_t generation() const { return impl_->generation(); }

private:
    std::shared_ptr<detail::FileBase> impl_;
};

class ExtentReaderImpl {
public:
    using Value = std::pair<int64_t, ReadSpan>;

    virtual ~ExtentReaderImpl();
    virtual void increment() = 0;
    virtual bool finished() const = 0;

    Value const& value() const { return value_; }

protected:
    Value value_{0, {}};
};

// A forward iterator over (offset, data) chunks and its own range. Copies share the
// implementation, so advancing one advances all; an empty reader is the end.
class ExtentReader {
public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = ExtentReaderImpl::Value;
    using difference_type = std::ptrdiff_t;
    using pointer = value_type const*;
    using reference = value_type const&;

    ExtentReader() = default;
    explicit ExtentReader(std::shared_ptr<ExtentReaderImpl> impl);

    ExtentReader begin() const { return *this; }
    ExtentReader end() const { return {}; }

    bool equal(ExtentReader const& other) const { return impl_ == other.impl_; }
    value_type const& dereference() const { return impl_->value(); }
    void increment();

    reference operator*() const { return dereference(); }
    pointer operator->() const { return &dereference(); }
    ExtentReader& operator++() {
        increment();
        return *this;
    }
    bool operator==(ExtentReader const& other) const { return equal(other); }

private:
    std::shared_ptr<ExtentReaderImpl> impl_;
};

namespace detail {

// Walks the extents of a file in chunks of at most 1 MiB, read into one buffer.
class ExtentReader : public ExtentReaderImpl {
public:
    static constexpr int64_t BufferSize = 1 << 20;

    ExtentReader(std::shared_ptr<FileBase> file, std::optional<Interval> interval);

    void increment() override;
    bool finished() const override;

private:
    // Reads at the current position, skipping extents that deliver nothing.
    void fill();

    std::vector<char> buffer_;
    std::shared_ptr<FileBase> file_;
    int64_t position_ = 0;
    Extents extents_;
    Extents::const_iterator current_;
};

}  // namespace detail

}  // namespace vfs
