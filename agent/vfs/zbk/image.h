// One zbk image file, read-only, presented as the volume it holds: header and extension
// record, the key of an encrypted image, the protected sectors, the chunks found through the
// tail, and reads that load, decrypt and decompress the chunks holding the requested bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/icl/split_interval_map.hpp>

#include "os/uuid.h"
#include "os/zallocator.h"
#include "vfs/dynamic_blockmap.h"
#include "vfs/file.h"
#include "vfs/zbk/crypt.h"

namespace vfs::zbk {

// Volume byte range -> file offset of the chunk that holds it; the later chunk (larger
// offset) wins where chunks overlap, and 0 is never stored.
using ChunkMap = boost::icl::split_interval_map<long, long, boost::icl::partial_absorber, std::less,
                                                boost::icl::inplace_max, boost::icl::inter_section, ByteInterval>;

inline constexpr char mplistPrefix[] = "MPLIST=";

namespace detail {

inline constexpr char Magic[4] = {'Z', 'B', 'K', 'I'};

#pragma pack(push, 1)
// The fixed fields at the start of the header sector, little-endian.
struct Header {
    char magic[4];
    uint32_t sector_size;
    uint32_t header_sectors;
    uint64_t volume_bytes;
    uint32_t flags;
    uint64_t creation_time;
    int32_t timezone_bias;
    int32_t daylight_bias;
    zorv::win32::UUID file_id;
    zorv::win32::UUID parent_id;
    zorv::win32::UUID chain_id;
    uint32_t generation;
    uint32_t next_generation;
    uint32_t reserved;
    int32_t split_number;
    uint32_t compression_type;
    uint32_t encryption_type;
    uint16_t key_data_length;
};

// The record after the header's comment, copied byte for byte to and from the header.
struct HeaderExtension {
    uint32_t opaque_word;
    uint32_t header_crc;
    uint32_t additional_crc;
    zorv::win32::UUID opaque_id;
    zorv::win32::UUID snapshot_id;
    zorv::win32::UUID split_id;
    zorv::win32::UUID volume_id;
    uint64_t allocated_bytes;
    uint64_t last_cluster_offset;
    int32_t partition_table_sectors;
    char16_t machine_name[16];
    char drive_letter;
    struct {
        uint32_t major;
        uint32_t minor;
        uint32_t build;
    } qvrun_version;
    struct {
        uint32_t version;
        uint32_t type;
        uint64_t core_version;
    } os_version;
};

struct Tail {
    uint32_t tail_marker;
    uint32_t data_crc;
    uint32_t last_file;
    uint32_t chunk_list_length;
};
#pragma pack(pop)

static_assert(sizeof(Header) == 114);
static_assert(sizeof(HeaderExtension) == 157);
static_assert(sizeof(Tail) == 16);
static_assert(offsetof(Header, flags) == 20 && offsetof(Header, file_id) == 40 && offsetof(Header, chain_id) == 72);
static_assert(offsetof(Header, generation) == 88 && offsetof(Header, compression_type) == 104);
static_assert(offsetof(Header, key_data_length) == 112);
static_assert(offsetof(HeaderExtension, allocated_bytes) == 76 && offsetof(HeaderExtension, machine_name) == 96);
static_assert(offsetof(HeaderExtension, drive_letter) == 128 && offsetof(HeaderExtension, os_version) == 141);

inline constexpr uint32_t ExtensionFlag = 2;

// A record for an image that has none: fresh ids, machine "Machine", writer version 6.5.0.
HeaderExtension defaultExtension();

// The codec of one compression type, shared by every image of that type in a chain. A
// decompression takes a decompressor and its scratch buffer out for itself and gives them
// back, so no decompressor ever runs two decompressions at once while threads still decode
// in parallel.
struct Codec {
    explicit Codec(uint32_t type);
    ~Codec();
    Codec(Codec const&) = delete;
    Codec& operator=(Codec const&) = delete;

    // A decompressor (null when the type has none) and its scratch buffer.
    std::pair<void*, std::vector<char>> acquire();
    void release(void* handle, std::vector<char> scratch);

    uint32_t type;
    std::mutex mutex;
    // The one made at opening; null when the type has no codec.
    void* handle = nullptr;
    std::vector<std::pair<void*, std::vector<char>>> idle;
};

struct Decompressor {
    std::shared_ptr<Codec> codec;
};

// CRC-32/BZIP2 of the bytes.
uint32_t crc32(char const* data, size_t length);

}  // namespace detail

class Image : public vfs::detail::FileBase {
public:
    using Signature = std::variant<std::monostate, std::array<char, 4>, zorv::win32::UUID>;

    struct Chunk {
        Chunk(File const& file, long offset, int sectorSize);
        Chunk(std::span<char const> headerSector, long offset);

        long offset = 0;
        long storedBytes = 0;
        long dataBytes = 0;
        // Each run's volume bytes and the position of its data in the run data, in list order.
        std::vector<std::pair<ByteInterval, int>> runs;

        // The IV position of the chunk: its lowest run start, 1 without runs.
        long lowestStart() const;

    private:
        void initialize(std::span<char const> headerSector);
    };

    Image(File const& file, secure_string const& password);
    Image(File const& file, ChunkMap chunkMap, DynamicBlockmap blockmap, secure_string const& password);
    ~Image() override;

    int read(int64_t offset, ReadSpan buffer) override;
    ExtentReader reader(std::optional<Interval> range) override;
    int alignment() const override;
    Extents extents() const override;
    std::string name() const override;
    int64_t size() const override;
    FileType type() const override;

    detail::Header const& header() const { return header_; }
    detail::HeaderExtension const& extension() const { return extension_; }
    std::vector<char> secondHeader() const { return secondHeader_; }
    bool isHeaderCRCValid() const { return headerCrcValid_; }
    bool isAdditionalCRCValid() const { return additionalCrcValid_; }
    bool isLastFile() const { return tail_.last_file != 0; }
    std::string machineName() const { return machineName_; }
    std::vector<std::string> mountPoints() const { return mountPoints_; }
    Signature signature() const { return signature_; }
    int partitionTableType() const { return partitionTableType_; }
    long partitionOffset() const { return partitionOffset_; }
    File const& file() const { return file_; }

    void loadProtectedSectors(std::vector<char>& buffer);
    void loadPartitionTable(std::vector<char>& buffer);
    // The run data of the chunk inside the buffer; empty for a chunk without stored data.
    std::span<char> load(Chunk const& chunk, std::vector<char>& buffer) const;
    // Rebuilds both maps from the file. On failure they stay not loaded.
    void loadMaps() const;

    // The maps, loading them first when needed.
    ChunkMap const& chunkMap() const;
    DynamicBlockmap const& blockmap() const;

    // Copies this image's bytes of the wanted volume ranges into the buffer, which holds the
    // volume from `base`; chunks without stored data write zeros.
    void readInto(ByteIntervals const& wanted, long base, std::span<char> buffer) const;

    detail::Decompressor const& decompressor() const { return decompressor_; }
    void setDecompressor(detail::Decompressor decompressor) { decompressor_ = std::move(decompressor); }

    static std::vector<char> secondHeader(int size, std::string const& machineName,
                                          std::vector<std::string> const& mountPoints);

private:
    void initialize(secure_string const& password);
    void readSecondHeader(std::vector<char> const& protectedBytes);
    void ensureMaps() const;

    File file_;
    detail::Header header_{};
    detail::HeaderExtension extension_{};
    std::vector<char> secondHeader_;
    detail::Tail tail_{};
    bool headerCrcValid_ = false;
    bool additionalCrcValid_ = false;
    Signature signature_;
    std::string machineName_;
    std::vector<std::string> mountPoints_;
    long partitionOffset_ = 0;
    int partitionTableType_ = 0;
    mutable std::optional<ChunkMap> chunkMap_;
    mutable std::optional<DynamicBlockmap> blockmap_;
    mutable std::mutex mutex_;
    detail::Decompressor decompressor_;
    Decrypter decrypter_;
};

// Walks an image's chunks in file order, one extent per run; with a range, each run is
// clipped to it, as the default extent reader clips a file's extents.
class ImageReader : public ExtentReaderImpl {
public:
    ImageReader(Image const& image, std::optional<Interval> const& range);

    void increment() override;
    bool finished() const override;

private:
    // Moves to the next run that has bytes to show, loading chunks as needed.
    void advance();

    Image const& image_;
    std::shared_ptr<vfs::detail::FileBase const> keep_;
    std::vector<std::pair<long, long>> chunks_;
    size_t next_ = 0;
    std::optional<Image::Chunk> chunk_;
    std::vector<char> data_;
    size_t run_ = 0;
    bool finished_ = false;
    std::optional<Interval> range_;
};

}  // namespace vfs::zbk
