// The base of the sequential upload writers of the object stores: positional writes of one
// forward pass become uploads of 8 MiB parts; each store supplies the transport.
#pragma once

#include <string>

#include "vfs/file.h"

namespace vfs::detail {

class ObjectWriter : public FileBase {
public:
    static constexpr int64_t PartSize = 8 << 20;

    explicit ObjectWriter(std::string name);

    void close() override;
    void sync(Sync sync) override;
    int write(int64_t offset, WriteSpan span) override;
    int write(WriteRequests const& requests) override;
    std::string name() const override;
    int64_t size() const override;
    FileType type() const override;
    int64_t generation() const override;

    // Makes the pending buffer cover [offset, offset + length), or as much as 8 MiB allow,
    // uploading each full window that the range starts beyond.
    void advance(int64_t offset, int64_t length);
    // Cuts or zero-extends the object to end at n.
    void resize(int64_t n);

protected:
    // Uploads pending as the whole object; the new object's generation.
    virtual int64_t putObject() = 0;
    // Uploads pending as the next part of a multi-part upload.
    virtual void appendObject() = 0;
    // Completes the multi-part upload; the object's generation.
    virtual int64_t closeObject() = 0;

    std::string name_;
    int64_t base_ = 0;
    int64_t size_ = 0;
    std::string pending_;
    int64_t generation_ = -1;

private:
    // Set by close and cleared by any write, so that a second close uploads nothing again.
    bool closed_ = false;
};

}  // namespace vfs::detail
