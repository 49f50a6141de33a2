/*
 * Turns sector-aligned volume writes into a zbk image laid down strictly front to back: header
 * area, chunks, tail, then one sector that points to the tail. The constructor writes the header
 * area, and write gathers data and its run list in memory until a flush compresses, encrypts and
 * appends the chunk. Each flush also adds an entry to the in-memory tail, which finalize writes
 * out. Everything reaches the file through update, so the file position and the MD5 advance
 * together. An exception while writing sets a failed flag that stops the destructor from
 * completing the image.
 */
#include "vfs/zbk/imagewriter.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include "os/errors/error.h"
#include "os/hex.h"

namespace vfs::zbk {

namespace {

// Upper bound on a chunk before compression, map sector included. The first chunk also gives up
// the header area: with 512-byte sectors and no additional data it holds 1047552 bytes, later ones
// 1048064.
constexpr int64_t kChunkBytes = 1048576;

// Sizes at which the first chunk still has room: header sector plus map sector stay below 1 MiB.
constexpr int64_t kSectorSizes[] = {512, 4096, 8192, 16384, 32768, 65536, 131072, 262144};

[[noreturn]] void invalidBlockSize(int64_t sectorSize, int64_t additional) {
    zorv::Error error(std::errc::invalid_argument, "invalid block size");
    error.details()["sector_size"] = std::to_string(sectorSize);
    if (additional) error.details()["additional_bytes"] = std::to_string(additional);
    throw error;
}

// Marks the writer failed when the body throws, so that destruction leaves the image unfinished.
template <typename F>
auto guarded(bool& failed, F&& body) {
    try {
        return body();
    } catch (...) {
        failed = true;
        throw;
    }
}

}  // namespace

bool isWritableSectorSize(int64_t sectorSize) {
    return std::find(std::begin(kSectorSizes), std::end(kSectorSizes), sectorSize) != std::end(kSectorSizes);
}

namespace detail {

// A null handle is accepted here; flush is where it raises an error.
Compressor::Compressor(uint32_t type) : handle(QvCompressorCreate(type)) {}

Compressor::~Compressor() {
    if (handle) QvCompressorDestroy(handle);
}

}  // namespace detail

Writer::Writer(File file, secure_string const& password, detail::Header header, detail::HeaderExtension extension,
               std::span<char const> additional)
    : file_(std::move(file)) {
    int64_t a = header.sector_size;
    int64_t extra = static_cast<int64_t>(additional.size());
    // Refused before anything is written: at these sizes no chunk could ever hold data.
    if (!isWritableSectorSize(a)) invalidBlockSize(a, 0);
    if (extra % a != 0) throw std::runtime_error("additional sectors must be aligned to the image sector size");
    int64_t headerArea = a * (1 + extra / a);
    // At least one data sector must fit beside the header area and the map sector. With
    // 262144-byte sectors and no additional data 524288 bytes remain, so up to one additional
    // sector is accepted and two are refused.
    if (kChunkBytes - a - headerArea < a) invalidBlockSize(a, extra);
    sectorSize_ = static_cast<int>(a);
    volumeBytes_ = static_cast<int64_t>(header.volume_bytes);

    compressor_ = std::make_shared<detail::Compressor>(header.compression_type);
    map_.assign(static_cast<size_t>(a), '\0');

    if (!password.empty()) {
        // A password on a header marked UNENCRYPTED selects AES-256; another type is kept. The
        // choice goes back into the header, which is serialized further down.
        EncryptionType type = header.encryption_type == UNENCRYPTED ? ENCRYPT_AES_256 : header.encryption_type;
        encrypter_ = Encrypter(password, type);
        header.encryption_type = type;
    }
    std::string keyData = password.empty() ? std::string() : encrypter_.keyData();
    // 116 is the 114-byte header plus the two-byte empty comment. With 512-byte sectors this
    // leaves 239 bytes for key data.
    if (keyData.size() + 116 + sizeof(detail::HeaderExtension) > static_cast<size_t>(a))
        throw std::runtime_error("key data does not fit the header sector");

    std::memcpy(header.magic, detail::Magic, 4);
    header.header_sectors = static_cast<uint32_t>(1 + extra / a);
    header.key_data_length = static_cast<uint16_t>(keyData.size());

    std::vector<char> area(static_cast<size_t>(headerArea), '\0');
    std::memcpy(area.data(), &header, sizeof(header));
    std::memcpy(area.data() + 114, keyData.data(), keyData.size());
    size_t record = 116 + keyData.size();  // after the empty comment's zero unit

    extension.additional_crc = 0;
    if (extra) {
        std::span<char> copy(area.data() + a, static_cast<size_t>(extra));
        std::memcpy(copy.data(), additional.data(), copy.size());
        auto iv = ivAt(0);
        encrypter_.encrypt(copy, iv);
        // The checksum covers the additional sectors as stored, after encryption, and must be set
        // before the extension is copied into the header sector.
        extension.additional_crc = detail::crc32(copy.data(), copy.size());
    }
    // The header checksum spans the whole first sector, including its own field, so that field is
    // zero during the calculation and patched in afterwards. Any later change to the sector would
    // invalidate it.
    extension.header_crc = 0;
    extension.partition_table_sectors = 0;
    std::memcpy(area.data() + record, &extension, sizeof(extension));
    uint32_t headerCrc = detail::crc32(area.data(), static_cast<size_t>(a));
    std::memcpy(area.data() + record + offsetof(detail::HeaderExtension, header_crc), &headerCrc, 4);

    guarded(failed_, [&] { update(area); });
    capacity_ = static_cast<int>(kChunkBytes - a - headerArea);
    resetChunk();
    previousFootprint_ = static_cast<uint32_t>(headerArea);
}

Writer::~Writer() {
    // An image abandoned after a failure gets no tail. Otherwise finalizing here is the fallback
    // for a missing close, and its exceptions are caught because a destructor must not throw.
    if (finalized_ || failed_) return;
    try {
        finalize();
    } catch (...) {
        zorv::Details details;
        details["id"] = file_.impl()->name();
        zorv::lippincott("Failed to finalize ZBK image", details);
    }
}

void Writer::update(std::span<char const> bytes) {
    md5Hash_.update(gsl::span<gsl::byte const>(reinterpret_cast<gsl::byte const*>(bytes.data()), bytes.size()));
    size_t done = 0;
    while (done < bytes.size()) {
        // The file may take fewer bytes than offered, so the rest is offered again; fileSize_
        // moves only once the whole span is written.
        int n = file_.write(fileSize_ + static_cast<int64_t>(done), bytes.subspan(done));
        if (n <= 0) throw std::runtime_error("short write of ZBK image");
        done += static_cast<size_t>(n);
    }
    fileSize_ += static_cast<int64_t>(bytes.size());
}

// capacity_ must already hold the new chunk's limit, since data_ is resized to it; flush may have
// left a shorter buffer there after swapping with the compressor's.
void Writer::resetChunk() {
    std::fill(map_.begin(), map_.end(), '\0');
    // The run list starts at byte 8 because flush puts the stored and raw sector counts in the
    // first eight bytes.
    QvRunListCompressorInit(&mapState_, map_.data() + 8, map_.data() + map_.size());
    data_.resize(static_cast<size_t>(capacity_));
    fill_ = 0;
    chunkEmpty_ = true;
    chunkFirst_ = chunkEnd_ = chunkLowest_ = 0;
}

int Writer::write(int64_t offset, WriteSpan data) {
    if (finalized_) throw std::runtime_error("can't write to a finalized image");
    if (offset % sectorSize_ != 0 || data.size() % static_cast<size_t>(sectorSize_) != 0)
        throw std::runtime_error("ZBK writes must be aligned");
    return guarded(failed_, [&] {
        // This checksum runs over the plain data in write order, across chunk boundaries; finalize
        // stores its complement in the tail.
        QvCalculateCrc(data.data(), data.data() + data.size(), &crc_);
        size_t done = 0;
        while (done < data.size()) {
            // A write larger than the free space is split. With 512-byte sectors, 1048576 bytes at
            // offset 0 of a fresh image become 1047552 bytes in the first chunk and 1024 in the
            // second. Pieces stay whole sectors because capacity_ and fill_ are both sector
            // multiples.
            size_t n = std::min(data.size() - done, static_cast<size_t>(capacity_ - fill_));
            if (n == 0) throw std::runtime_error("invalid input buffer for ZBK write");
            int64_t at = offset + static_cast<int64_t>(done);
            QvRunListEntry entry{at, static_cast<uint32_t>(n / static_cast<size_t>(sectorSize_))};
            // The run is encoded before its bytes are copied, so a refusal leaves fill_ and data_
            // untouched and the same piece can be retried.
            if (!QvRunListCompress(&mapState_, &entry)) {
                // The map sector is full: this chunk ends here and the piece goes to the next.
                flush();
                continue;
            }
            std::memcpy(data_.data() + fill_, data.data() + done, n);
            fill_ += static_cast<int>(n);
            if (chunkEmpty_) {
                chunkFirst_ = chunkLowest_ = at;
                chunkEmpty_ = false;
            }
            chunkLowest_ = std::min(chunkLowest_, at);
            chunkEnd_ = at + static_cast<int64_t>(n);
            done += n;
            if (fill_ == capacity_) flush();
        }
        written_.add(Interval(offset, offset + static_cast<int64_t>(done)));
        return static_cast<int>(done);
    });
}

void Writer::sync(Sync) {
    if (finalized_) return;
    guarded(failed_, [&] { flush(); });
}

void Writer::flush() {
    if (!compressor_->handle) throw std::runtime_error("unintialized compressor");
    int64_t a = sectorSize_;
    std::span<char> payload(data_.data(), static_cast<size_t>(fill_));
    // A single sector is stored as is, since compression could not save a whole sector.
    if (fill_ > a) {
        auto& out = compressor_->buffer;
        out.resize(static_cast<size_t>(fill_));
        uint32_t length = static_cast<uint32_t>(fill_ - 4);
        uint8_t allZero = 0;
        int32_t result = QvCompress(compressor_->handle, data_.data(), static_cast<uint32_t>(fill_), out.data() + 4,
                                    &length, &allZero);
        if (allZero) {
            payload = {};
        } else if (result == 0 && static_cast<int64_t>(fill_) - (static_cast<int64_t>(length) + 4) >= a) {
            std::memcpy(out.data(), &length, 4);
            data_.swap(out);
            payload = std::span<char>(data_.data(), length + 4);
        }
    }
    // Both counts include the map sector. In that example raw is 9 and stored is 8; an all-zero
    // chunk has stored 1 and no data after its map.
    uint32_t raw = fill_ == 0 ? 2u : static_cast<uint32_t>(fill_ / a + 1);
    uint32_t stored = payload.empty() ? 1u : static_cast<uint32_t>((static_cast<int64_t>(payload.size()) + a - 1) / a + 1);

    QvRunListCompressTerminate(&mapState_);
    std::memcpy(map_.data(), &stored, 4);
    std::memcpy(map_.data() + 4, &raw, 4);
    update(map_);

    // The entry carries the distance from the previous chunk, or from the file start for the
    // first, so it must be added before previousFootprint_ takes this chunk's size. Adding up the
    // distances gives each chunk's file offset.
    addTailEntry(chunkEmpty_ ? 0 : chunkFirst_, previousFootprint_);
    previousFootprint_ = static_cast<uint32_t>(stored * a);

    if (!payload.empty()) {
        size_t padded = static_cast<size_t>((static_cast<int64_t>(payload.size()) + a - 1) / a * a);
        if (data_.size() < padded) data_.resize(padded);
        std::fill(data_.data() + payload.size(), data_.data() + padded, '\0');
        std::span<char> sectors(data_.data(), padded);
        // The reader keys a chunk's IV by its lowest run start, which is the first one for
        // forward writes.
        auto iv = ivAt(static_cast<uint64_t>(chunkLowest_));
        encrypter_.encrypt(sectors, iv);
        update(sectors);
    }
    // Only the first chunk shares its space with the header area, so every later one gets this
    // larger capacity. It must be set before resetChunk.
    capacity_ = static_cast<int>(kChunkBytes - a);
    resetChunk();
}

void Writer::addTailEntry(int64_t start, uint32_t distance) {
    QvRunListEntry entry{start, distance};
    auto tryAdd = [&] {
        // The first 16 bytes are reserved for the tail record that finalize fills in.
        if (tail_.size() <= 16) return false;
        QvRunListState state;
        // The encoder state is rebuilt per entry from an offset and the last entry, because
        // growing tail_ can move its memory and leave stored pointers dangling. A refused entry
        // changes neither, so it can be retried after growth.
        QvRunListCompressorInit(&state, tail_.data() + tailCursor_, tail_.data() + tail_.size());
        state.previous = tailPrevious_;
        if (!QvRunListCompress(&state, &entry)) return false;
        tailCursor_ = static_cast<size_t>(state.cursor - reinterpret_cast<uint8_t*>(tail_.data()));
        tailPrevious_ = entry;
        return true;
    };
    if (tryAdd()) return;
    growTail();
    if (tryAdd()) return;
    throw std::runtime_error("failed to encode tail run");
}

void Writer::growTail() { tail_.resize(tail_.size() + static_cast<size_t>(sectorSize_), '\0'); }

void Writer::finalize() {
    if (finalized_) return;
    guarded(failed_, [&] {
        if (!chunkEmpty_) flush();
        if (tail_.empty()) growTail();
        detail::Tail record{0, ~crc_, 0xFFFFFFFFu, static_cast<uint32_t>(tail_.size() - 16)};
        std::memcpy(tail_.data(), &record, sizeof(record));
        // Marks the end of the list when there is room; a list that fills the buffer exactly is
        // bounded by its length alone.
        if (tailCursor_ < tail_.size()) tail_[tailCursor_] = static_cast<char>(0xFF);
        int64_t tailOffset = fileSize_;
        update(tail_);
        // The tail's offset is known only now, so it goes into a final sector of its own, which
        // can be found from the end of the file.
        std::vector<char> pointer(static_cast<size_t>(sectorSize_), '\0');
        uint64_t t = static_cast<uint64_t>(tailOffset);
        std::memcpy(pointer.data(), &t, 8);
        update(pointer);
        // The digest is taken after the last update, so it covers the complete file, pointer
        // sector included.
        md5_ = zorv::util::hex(md5Hash_.digest(), true);
        finalized_ = true;
    });
}

void Writer::close() {
    finalize();
    file_.close();
}

std::string Writer::md5() const {
    if (!finalized_) throw std::runtime_error("can't get MD5 of non-finalized image");
    return md5_;
}

int Writer::alignment() const { return sectorSize_; }

Extents Writer::extents() const {
    if (volumeBytes_ <= 0) return written_;
    Extents inside;
    for (auto const& range : written_) {
        // Writes are whole sectors and may pass the volume's end: for a 1000-byte volume, a
        // written range of 0 to 1024 is reported as 0 to 1000.
        int64_t const end = std::min<int64_t>(range.upper(), volumeBytes_);
        if (range.lower() < end) inside.add(Interval(range.lower(), end));
    }
    return inside;
}

std::string Writer::name() const { return file_.impl()->name(); }

// Bytes appended to the image file so far, not the size of the volume; data still in the open
// chunk is not counted.
int64_t Writer::size() const { return fileSize_; }

FileType Writer::type() const { return file_.impl()->type(); }

}  // namespace vfs::zbk
