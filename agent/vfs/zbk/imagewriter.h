// Writes one volume as a zbk image file: the header area, then chunks of up to 1 MiB, each a
// map sector and its data (raw, compressed or absent when all zero, encrypted with a
// password), closed by the chunk index (the tail) and the pointer sector. The file only ever
// grows at its end, and an MD5 of every byte written is kept as the image checksum.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "os/crypto/hasher.h"
#include "os/zallocator.h"
#include "vfs/file.h"
#include "vfs/zbk/crypt.h"
#include "vfs/zbk/image.h"
#include "vfs/zbk/qvos/qvos.h"

namespace vfs::zbk {

namespace detail {

// A compressor of one compression type and its output buffer; the handle is null for types
// without a compressor.
struct Compressor {
    explicit Compressor(uint32_t type);
    ~Compressor();
    Compressor(Compressor const&) = delete;
    Compressor& operator=(Compressor const&) = delete;

    QvCompressor* handle = nullptr;
    std::vector<char> buffer;
};

}  // namespace detail

class Writer : public vfs::detail::FileBase {
public:
    // Writes the header area at once. An empty password writes an unencrypted image.
    Writer(File file, secure_string const& password, detail::Header header, detail::HeaderExtension extension,
           std::span<char const> additional);
    // Finalizes only when no write failed: a half-written image must stay unreadable.
    ~Writer() override;

    void close() override;
    void sync(Sync sync) override;
    int write(int64_t offset, WriteSpan data) override;
    int alignment() const override;
    // The volume ranges written, within the volume: the zeros that complete its last sector
    // are not the volume's.
    Extents extents() const override;
    std::string name() const override;
    int64_t size() const override;
    FileType type() const override;

    // Completes the image; later calls do nothing.
    void finalize();
    // The image file's MD5 in upper-case hexadecimal, once finalized.
    std::string md5() const;
    bool finalized() const { return finalized_; }
    // Leaves the image unfinished (no tail, no pointer sector) so that no reader takes it for
    // complete; used when the data it should hold could not all be written. Like every other
    // call, only once no other thread writes to it.
    void abandon() { failed_ = true; }

private:
    void update(std::span<char const> bytes);
    void growTail();
    void resetChunk();
    void flush();
    void addTailEntry(int64_t start, uint32_t distance);

    File file_;
    int sectorSize_ = 0;
    int64_t volumeBytes_ = 0;
    int64_t fileSize_ = 0;

    std::vector<char> data_;
    int fill_ = 0;
    int capacity_ = 0;
    int64_t chunkFirst_ = 0;
    int64_t chunkEnd_ = 0;
    bool chunkEmpty_ = true;
    int64_t chunkLowest_ = 0;
    std::vector<char> map_;
    QvRunListState mapState_{};

    Extents written_;
    std::shared_ptr<detail::Compressor> compressor_;
    Encrypter encrypter_;
    uint32_t crc_ = 0xFFFFFFFFu;
    MD5Hash md5Hash_;
    std::string md5_;

    std::vector<char> tail_;
    size_t tailCursor_ = 16;
    QvRunListEntry tailPrevious_{0, 0};
    uint32_t previousFootprint_ = 0;

    bool finalized_ = false;
    bool failed_ = false;
};

// Whether the sector size is one the writer accepts.
bool isWritableSectorSize(int64_t sectorSize);

}  // namespace vfs::zbk
