/*
 * Opens a stored block image and serves its volume bytes, either at random offsets or as a stream
 * of extents. Opening checks the header sector, builds the decrypter, then reads the protected
 * sectors that need it, and last checks the tail. The tail leads to a list of chunks, each with a
 * header sector that maps volume runs to positions in its payload. Random reads go through maps
 * built from those headers on first use, whereas ImageReader follows the chunk list directly. Both
 * get packed payloads from load, which decrypts before it decompresses, and sizes or offsets that
 * do not fit the file throw.
 */
#include "vfs/zbk/image.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <map>
#include <stdexcept>

#include "os/version.h"
#include "vfs/zbk/qvos/qvos.h"
#include "vfs/zbk/utf16.h"

namespace vfs::zbk {

namespace detail {

// Stands in for the record of an image that has none. The random ids are drawn anew at each
// opening, so they cannot identify the image across openings.
HeaderExtension defaultExtension() {
    HeaderExtension e{};
    e.opaque_id = zorv::win32::UUID(zorv::UUID::random());
    e.snapshot_id = zorv::win32::UUID(zorv::UUID::null);
    e.split_id = zorv::win32::UUID(zorv::UUID::random());
    e.volume_id = zorv::win32::UUID(zorv::UUID::random());
    char16_t const name[] = u"Machine";
    // Leaves out the terminator, 14 of 16 bytes; the structure was zeroed above.
    std::memcpy(e.machine_name, name, sizeof(name) - 2);
    e.qvrun_version.major = 6;
    e.qvrun_version.minor = 5;
    e.qvrun_version.build = 0;
    return e;
}

Codec::Codec(uint32_t type) : type(type) { handle = QvDecompressorCreate(type); }

// Handles out on loan are in neither place and are not destroyed here, so each must be released
// before the codec goes.
Codec::~Codec() {
    if (handle) QvDecompressorDestroy(static_cast<QvDecompressor*>(handle));
    for (auto& [h, scratch] : idle) QvDecompressorDestroy(static_cast<QvDecompressor*>(h));
}

// Hands out an idle handle first, then the one made by the constructor, and creates another only
// when both are gone. The pool thus grows to the largest number of loads that ran at once. The
// handle may be null when creation failed, so callers must check it.
std::pair<void*, std::vector<char>> Codec::acquire() {
    std::lock_guard lock(mutex);
    if (!idle.empty()) {
        auto taken = std::move(idle.back());
        idle.pop_back();
        return taken;
    }
    // Clearing the member passes ownership to the borrower. The handle comes back through idle, so
    // the destructor does not destroy it twice.
    if (handle) return {std::exchange(handle, nullptr), std::vector<char>()};
    return {QvDecompressorCreate(type), std::vector<char>()};
}

void Codec::release(void* h, std::vector<char> scratch) {
    // A failed creation leaves nothing in the pool, so the next acquire tries again.
    if (!h) return;
    std::lock_guard lock(mutex);
    // The scratch buffer goes along with the handle so that the next chunk can reuse its memory.
    idle.emplace_back(h, std::move(scratch));
}

uint32_t crc32(char const* data, size_t length) {
    // The all-ones start and the final inversion are both part of the sums stored in images, so
    // neither can change alone.
    uint32_t crc = 0xFFFFFFFFu;
    QvCalculateCrc(data, data + length, &crc);
    return ~crc;
}

}  // namespace detail

namespace {

// Bounds what a chunk header can make a reader allocate, and keeps run positions within the int
// they are stored in.
constexpr long kMaxRunData = 64L << 20;

[[noreturn]] void corrupt(char const* what) { throw std::runtime_error(what); }

uint32_t u32(char const* p) {
    uint32_t v;
    // Copied because the address may not be aligned for a direct load. The bytes are taken in the
    // host's order.
    std::memcpy(&v, p, 4);
    return v;
}

uint64_t u64(char const* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

// Reads exactly the span at the offset; anything less is a corrupt file.
void readExact(File const& file, long offset, std::span<char> span, char const* what) {
    if (offset < 0) corrupt(what);
    size_t done = 0;
    // A file may return fewer bytes than asked for, so reading goes on until the span is full. End
    // of file and a read error both count as corruption here.
    while (done < span.size()) {
        int n = file.read(offset + static_cast<long>(done), span.subspan(done));
        if (n <= 0) corrupt(what);
        done += static_cast<size_t>(n);
    }
}

struct TailInfo {
    detail::Tail tail;
    long listOffset;
};

// The tail record and where its chunk list begins, all of it inside the file before the
// tail pointer sector.
TailInfo loadTail(File const& file, int sectorSize) {
    long size = file.size();
    // One sector for the header and one for the tail pointer is the least a file can have.
    if (size < 2L * sectorSize) corrupt("corrupt file tail");
    char pointer[8];
    readExact(file, size - sectorSize, pointer, "corrupt file tail");
    uint64_t t = u64(pointer);
    long end = size - sectorSize;
    // The unsigned comparison comes first so that a huge pointer cannot turn negative in the cast.
    // In a file of 10240 bytes with 512-byte sectors, end is 9728; a tail at 9216 puts the list at
    // 9232 and leaves it at most 496 bytes.
    if (t > static_cast<uint64_t>(end) || static_cast<long>(t) + 16 > end) corrupt("corrupt file tail");
    TailInfo info{};
    readExact(file, static_cast<long>(t), std::span<char>(reinterpret_cast<char*>(&info.tail), 16),
              "corrupt file tail");
    if (info.tail.tail_marker != 0) corrupt("corrupt file tail");
    info.listOffset = static_cast<long>(t) + 16;
    if (info.listOffset + static_cast<long>(info.tail.chunk_list_length) > end) corrupt("corrupt chunk list");
    return info;
}

// (chunk file offset, volume offset of its first run) per chunk-list entry, in list order.
std::vector<std::pair<long, long>> loadChunkMap(File const& file, long offset, long length) {
    std::vector<char> bytes(static_cast<size_t>(length), '\0');
    readExact(file, offset, bytes, "corrupt chunk list");
    QvRunListState state;
    QvRunListDecompressorInit(&state, bytes.data(), bytes.data() + bytes.size());
    QvRunListEntry entry;
    std::vector<std::pair<long, long>> chunks;
    long running = 0;
    while (QvRunListDecompress(&state, &entry)) {
        // An entry's length is the distance from the previous chunk, so the running sum is the
        // file offset: lengths 512, 4096 and 8192 give chunks at 512, 4608 and 12800. The offsets
        // are not checked here; the Chunk constructor does that.
        running += static_cast<long>(entry.length);
        chunks.emplace_back(running, static_cast<long>(entry.start));
    }
    return chunks;
}

// Copies the chunk's run bytes that lie in the wanted volume ranges into the buffer, which
// holds the volume from `base`.
void copyRuns(Image::Chunk const& chunk, std::span<char const> data, ByteIntervals const& wanted, long base,
              std::span<char> buffer) {
    for (auto const& [run, position] : chunk.runs) {
        long length = run.upper() - run.lower();
        // Run lists are checked against the size their header claims, so the payload actually in
        // hand is checked again before copying.
        if (position < 0 || static_cast<long>(position) + length > static_cast<long>(data.size()))
            corrupt("corrupt chunk run list");
        auto [first, last] = wanted.equal_range(run);
        for (auto it = first; it != last; ++it) {
            long a = std::max(run.lower(), it->lower());
            long b = std::min(run.upper(), it->upper());
            if (a >= b) continue;
            // For a run [4096, 8192) at position 512, a wanted range [5000, 6000) and base 5000,
            // this copies 1000 bytes from data + 1416 to the start of the buffer.
            std::memcpy(buffer.data() + (a - base), data.data() + position + (a - run.lower()),
                        static_cast<size_t>(b - a));
        }
    }
}

}  // namespace

Image::Chunk::Chunk(File const& file, long offset, int sectorSize) : offset(offset) {
    long size = file.size();
    // Offset 0 is the image header, so no chunk can start there.
    if (offset <= 0 || offset > size - sectorSize) corrupt("corrupt chunk header");
    std::vector<char> sector(static_cast<size_t>(sectorSize));
    readExact(file, offset, sector, "corrupt chunk header");
    initialize(sector);
    // The stored size is known only after the header is parsed; from here on the payload lies
    // within the file.
    if (storedBytes > size - offset) corrupt("corrupt chunk header");
}

// Parses a sector the caller already has. No file is at hand, so the stored size is not compared
// with one.
Image::Chunk::Chunk(std::span<char const> headerSector, long offset) : offset(offset) { initialize(headerSector); }

void Image::Chunk::initialize(std::span<char const> headerSector) {
    long b = static_cast<long>(headerSector.size());
    if (b < 512) corrupt("corrupt chunk header");
    uint32_t stored = u32(headerSector.data());
    uint32_t data = u32(headerSector.data() + 4);
    if (stored == 0 || data == 0) corrupt("corrupt chunk header");
    // Both counts are in sectors and include this header sector. With 512-byte sectors, stored = 3
    // and data = 9 mean 1024 payload bytes in the file that unpack to 4096. A stored count of 1
    // means there is no payload and the runs read as zeros.
    storedBytes = b * stored;
    dataBytes = b * data;
    long runData = dataBytes - b;
    if (runData > kMaxRunData) corrupt("corrupt chunk header");
    QvRunListState state;
    QvRunListDecompressorInit(&state, headerSector.data() + 8, headerSector.data() + headerSector.size());
    QvRunListEntry entry;
    long position = 0;
    while (QvRunListDecompress(&state, &entry)) {
        if (entry.length == 0) continue;
        // Run lengths are in sectors but run starts are in bytes, unlike the chunk list, where
        // both are in bytes.
        long length = static_cast<long>(entry.length) * b;
        // Written as a subtraction so that the test itself cannot overflow; it keeps start +
        // length valid below.
        if (entry.start < 0 || entry.start > LONG_MAX - length) corrupt("corrupt chunk run list");
        if (position + length > runData) corrupt("corrupt chunk run list");
        runs.emplace_back(ByteInterval(entry.start, entry.start + length), static_cast<int>(position));
        // Runs lie back to back in the unpacked payload: runs of 2 and 3 sectors of 512 bytes sit
        // at positions 0 and 1024.
        position += length;
    }
}

// Searches all runs because nothing requires them to be sorted. A chunk without runs gives 1. The
// result becomes the decryption IV in load, so any change to it makes encrypted chunks unreadable.
long Image::Chunk::lowestStart() const {
    long lowest = 1;
    bool any = false;
    for (auto const& [run, position] : runs) {
        if (!any || run.lower() < lowest) lowest = run.lower();
        any = true;
    }
    return lowest;
}

Image::Image(File const& file, secure_string const& password) : file_(file) { initialize(password); }

// With both maps supplied, ensureMaps does not read the chunk list, so the caller must pass maps
// that match the file.
Image::Image(File const& file, ChunkMap chunkMap, DynamicBlockmap blockmap, secure_string const& password)
    : file_(file), chunkMap_(std::move(chunkMap)), blockmap_(std::move(blockmap)) {
    initialize(password);
}

Image::~Image() = default;

void Image::initialize(secure_string const& password) {
    // Sized for the largest sector accepted below. The first read takes 512 bytes, since the
    // sector size is known only from the header.
    std::vector<char> buffer(4096, '\0');
    int got = file_.read(0, std::span<char>(buffer.data(), 512));
    // Tested before the length so that a short file of another kind is reported as not being an
    // image, and not as a damaged one.
    if (got < 4 || std::memcmp(buffer.data(), detail::Magic, 4) != 0) throw std::runtime_error("Invalid ZBK magic");
    if (got < 512) corrupt("corrupt image header");
    std::memcpy(&header_, buffer.data(), sizeof(header_));
    uint32_t s = header_.sector_size;
    if (s == 0 || s % 512 != 0 || s > 4096) corrupt("corrupt image header");
    if (s != 512) readExact(file_, 0, std::span<char>(buffer.data(), s), "corrupt image header");
    long fileSize = file_.size();
    // Refusing zero also keeps header_sectors - 1 from wrapping in loadProtectedSectors. The
    // product is formed in 64 bits so that it cannot overflow.
    if (header_.header_sectors == 0 || static_cast<uint64_t>(header_.header_sectors) * s > static_cast<uint64_t>(fileSize))
        corrupt("corrupt image header");
    // Key data starts at byte 114, and two more bytes are kept for the comment's zero unit. A
    // 512-byte sector therefore allows at most 396 bytes.
    if (header_.key_data_length > s - 116) corrupt("corrupt image header");

    // The record lies after the comment's zero unit, wholly inside the header sector.
    size_t k = header_.key_data_length;
    bool haveRecord = false;
    if (header_.flags & detail::ExtensionFlag) {
        // Without key data, a two-character comment fills bytes 114 to 117, its zero unit is at
        // 118, and the record starts at 120.
        size_t at = 114 + k;
        while (at + 2 <= s && (buffer[at] != 0 || buffer[at + 1] != 0)) at += 2;
        if (at + 2 <= s) {
            size_t start = at + 2;
            if (start + sizeof(detail::HeaderExtension) <= s) {
                std::memcpy(&extension_, buffer.data() + start, sizeof(extension_));
                // The stored sum covers the sector with its own field set to zero, so the field is
                // cleared for the calculation and put back afterwards. A mismatch is recorded but
                // does not stop the opening.
                std::memset(buffer.data() + start + offsetof(detail::HeaderExtension, header_crc), 0, 4);
                headerCrcValid_ = detail::crc32(buffer.data(), s) == extension_.header_crc;
                std::memcpy(buffer.data() + start + offsetof(detail::HeaderExtension, header_crc),
                            &extension_.header_crc, 4);
                haveRecord = true;
            }
        }
    }
    if (!haveRecord) {
        extension_ = detail::defaultExtension();
        headerCrcValid_ = false;
    }
    {
        std::u16string name;
        // A name that fills the whole array has no terminator, so the loop is bounded by the array
        // as well. A second header, if there is one, replaces this name.
        for (char16_t c : extension_.machine_name) {
            if (c == 0) break;
            name.push_back(c);
        }
        machineName_ = detail::toUtf8(name);
    }

    if (header_.compression_type != 0) {
        decompressor_.codec = std::make_shared<detail::Codec>(header_.compression_type);
    }
    // The presence of key data, not the encryption type, decides whether a password is needed.
    if (k != 0) {
        if (password.empty()) throw std::runtime_error("No password for encrypted image");
        decrypter_ = Decrypter(password, secure_string(buffer.data() + 114, k), header_.encryption_type);
    }
    // Has to follow the decrypter's construction, because these sectors may be encrypted.
    std::vector<char> protectedBytes;
    loadProtectedSectors(protectedBytes);
    if (!protectedBytes.empty()) readSecondHeader(protectedBytes);
    // Reading the tail here makes a truncated file fail at opening and not at the first read.
    tail_ = loadTail(file_, static_cast<int>(s)).tail;
}

void Image::loadProtectedSectors(std::vector<char>& buffer) {
    uint32_t s = header_.sector_size;
    uint64_t p = static_cast<uint64_t>(s) * (header_.header_sectors - 1);
    // With a single header sector there is nothing to check, which counts as valid.
    if (p == 0) {
        additionalCrcValid_ = true;
        buffer.clear();
        return;
    }
    buffer.assign(static_cast<size_t>(p), '\0');
    readExact(file_, s, buffer, "corrupt image header");
    // The sum covers the bytes as stored, so it must be taken before they are decrypted. As with
    // the header, a mismatch is just recorded.
    additionalCrcValid_ = detail::crc32(buffer.data(), buffer.size()) == extension_.additional_crc;
    if (header_.encryption_type != 0) {
        auto iv = ivAt(0);
        decrypter_.decrypt(buffer, iv);
    }
}

void Image::loadPartitionTable(std::vector<char>& buffer) {
    loadProtectedSectors(buffer);
    long s = header_.sector_size;
    long sectors = extension_.partition_table_sectors;
    // The buffer begins with the second header, so the table must fit behind it. An image without
    // protected sectors fails here even if it states a table of zero sectors.
    if (sectors < 0 || s + sectors * s > static_cast<long>(buffer.size())) corrupt("corrupt partition table");
    // Drops the second header from the front. Source and target can overlap, hence memmove.
    std::memmove(buffer.data(), buffer.data() + s, static_cast<size_t>(sectors * s));
    buffer.resize(static_cast<size_t>(sectors * s));
}

void Image::readSecondHeader(std::vector<char> const& protectedBytes) {
    size_t s = header_.sector_size;
    // The caller passes at least one whole sector, since it skips empty input and the buffer is a
    // multiple of the sector size.
    secondHeader_.assign(protectedBytes.begin(), protectedBytes.begin() + static_cast<long>(s));
    std::memset(secondHeader_.data() + 28, 0, 4);

    std::string strings[4];
    size_t at = 54;
    // Four zero-terminated UTF-16LE strings follow one another, in the layout that secondHeader
    // writes. At the end of the sector the rest come out short or empty instead of failing.
    for (auto& text : strings) {
        std::u16string units;
        while (at + 2 <= s) {
            char16_t c = static_cast<char16_t>(static_cast<unsigned char>(secondHeader_[at]) |
                                               (static_cast<unsigned char>(secondHeader_[at + 1]) << 8));
            at += 2;
            if (c == 0) break;
            units.push_back(c);
        }
        text = detail::toUtf8(units);
    }
    machineName_ = strings[1];
    std::string const prefix = mplistPrefix;
    if (strings[3].compare(0, prefix.size(), prefix) == 0) {
        std::string rest = strings[3].substr(prefix.size());
        size_t from = 0;
        // The text after the prefix is split at semicolons: "C:;D:" gives two mount points. An
        // empty rest still adds one empty entry.
        while (true) {
            size_t semi = rest.find(';', from);
            mountPoints_.push_back(rest.substr(from, semi == std::string::npos ? std::string::npos : semi - from));
            if (semi == std::string::npos) break;
            from = semi + 1;
        }
    }

    uint32_t style = u32(secondHeader_.data() + 4);
    if (style == 1) {
        if (protectedBytes.size() < 2 * s) corrupt("corrupt partition table");
        // The sector after the second header is the master boot record.
        char const* mbr = protectedBytes.data() + s;
        std::array<char, 4> sig;
        std::memcpy(sig.data(), mbr + 440, 4);
        signature_ = sig;
        partitionTableType_ = 2;
        int32_t number;
        std::memcpy(&number, secondHeader_.data() + 24, 4);
        if (number > 0) {
            // Partition numbers start at 1, table entries take 16 bytes from 446, and the start
            // sector is 8 bytes into an entry. Number 2 is read at 470; a value of 2048 there
            // gives byte offset 1048576 with 512-byte sectors. Number 5 would lie at 518, outside
            // such a sector, and throws.
            size_t entry = 446 + 16 * static_cast<size_t>(number - 1) + 8;
            if (entry + 4 > s) corrupt("corrupt partition table");
            partitionOffset_ = static_cast<long>(u32(mbr + entry)) * static_cast<long>(s);
        }
    } else {
        if (protectedBytes.size() < 512) throw std::runtime_error("data too short");
        if (static_cast<unsigned char>(protectedBytes[510]) == 0x55 &&
            static_cast<unsigned char>(protectedBytes[511]) == 0xAA) {
            partitionTableType_ = 3;
            signature_ = zorv::win32::UUID(zorv::UUID::null);
        }
    }
}

std::span<char> Image::load(Chunk const& chunk, std::vector<char>& buffer) const {
    long s = header_.sector_size;
    // An empty result means that the chunk has no payload and its runs are zeros; both callers
    // fill them in. Otherwise the span points into buffer and lasts until that is changed.
    if (chunk.storedBytes == s) return {};
    long stored = chunk.storedBytes - s;
    buffer.resize(static_cast<size_t>(stored));
    readExact(file_, chunk.offset + s, buffer, "corrupt chunk data");
    if (header_.encryption_type != 0) {
        // The IV comes from the chunk's lowest volume offset, not from its place in the file.
        auto iv = ivAt(static_cast<uint64_t>(chunk.lowestStart()));
        decrypter_.decrypt(buffer, iv);
    }
    // Equal sizes mark a chunk that was stored as it is inside a compressed image.
    if (header_.compression_type != 0 && chunk.dataBytes != chunk.storedBytes) {
        auto const& codec = decompressor_.codec;
        if (!codec) throw std::runtime_error("uninitialized decompressor");
        auto [handle, scratch] = codec->acquire();
        if (!handle) throw std::runtime_error("uninitialized decompressor");
        // Whatever goes wrong, the handle goes back for the next chunk.
        struct Return {
            detail::Codec& codec;
            void*& handle;
            std::vector<char>& scratch;
            ~Return() { codec.release(handle, std::move(scratch)); }
        } giveBack{*codec, handle, scratch};
        // These types have no codec here: what they would produce is unknown.
        if (header_.compression_type == 1 || header_.compression_type == 2)
            throw std::runtime_error("decompress failed");
        if (stored < 4) corrupt("corrupt chunk data");
        uint32_t n = u32(buffer.data());
        // The payload starts with the count of compressed bytes, and whatever follows them is
        // ignored. Of 1024 stored bytes at most 1020 can be compressed data.
        if (n > static_cast<uint64_t>(stored - 4)) corrupt("corrupt chunk data");
        long expected = chunk.dataBytes - s;
        scratch.resize(static_cast<size_t>(expected));
        uint32_t length = static_cast<uint32_t>(expected);
        int32_t result = QvDecompress(static_cast<QvDecompressor*>(handle), buffer.data() + 4, n, scratch.data(), &length);
        // The run positions were checked against the expected size, so a shorter result is refused
        // as well.
        if (result != 0 || length != static_cast<uint32_t>(expected)) throw std::runtime_error("decompress failed");
        // The unpacked bytes go to the caller, and the former input buffer returns to the pool as
        // scratch.
        buffer.swap(scratch);
    }
    return std::span<char>(buffer.data(), buffer.size());
}

// Reads one header sector per chunk, which is why it waits until a map is needed. The maps are
// built in locals and handed over once the whole list has been read.
void Image::loadMaps() const {
    ChunkMap chunks;
    DynamicBlockmap blocks(512, {});
    uint32_t s = header_.sector_size;
    auto info = loadTail(file_, static_cast<int>(s));
    for (auto const& [offset, start] : loadChunkMap(file_, info.listOffset, info.tail.chunk_list_length)) {
        Chunk chunk(file_, offset, static_cast<int>(s));
        // Run by run, so that a later chunk's hull never hides an earlier chunk's runs.
        for (auto const& [run, position] : chunk.runs) {
            chunks += std::make_pair(run, offset);
            blocks += run;
        }
    }
    chunkMap_ = std::move(chunks);
    blockmap_ = std::move(blocks);
}

void Image::ensureMaps() const {
    // Held during the whole load, so that a second thread waits for the result and does not read
    // the headers again.
    std::lock_guard lock(mutex_);
    if (!chunkMap_ || !blockmap_) {
        chunkMap_.reset();
        blockmap_.reset();
        try {
            loadMaps();
        } catch (...) {
            // Leaves both maps empty after a failure, so the next call starts over instead of
            // using half a result.
            chunkMap_.reset();
            blockmap_.reset();
            throw;
        }
    }
}

ChunkMap const& Image::chunkMap() const {
    // The reference is used after the lock is released. That works because ensureMaps leaves the
    // maps alone once both are set.
    ensureMaps();
    return *chunkMap_;
}

DynamicBlockmap const& Image::blockmap() const {
    ensureMaps();
    return *blockmap_;
}

// The buffer must reach from base to the end of the last wanted range. Ranges that no chunk holds
// are left untouched, so the caller decides what they contain; read clears them beforehand.
void Image::readInto(ByteIntervals const& wanted, long base, std::span<char> buffer) const {
    if (wanted.empty()) return;
    ChunkMap const& map = chunkMap();
    // The pieces each chunk supplies, so that every chunk is loaded once per read.
    std::map<long, ByteIntervals> pieces;
    for (auto const& range : wanted) {
        auto [first, last] = map.equal_range(range);
        for (auto it = first; it != last; ++it)
            pieces[it->second].add(ByteInterval(std::max(range.lower(), it->first.lower()),
                                                std::min(range.upper(), it->first.upper())));
    }
    std::vector<char> data;
    long s = header_.sector_size;
    // Stored data that is neither encrypted nor compressed is read straight into the buffer,
    // only the bytes asked for.
    bool plain = decrypter_.empty() || header_.encryption_type == 0;
    // Chunks are visited by ascending file offset. The ranges are what the map assigns to a chunk,
    // which can be less than its runs, so copying by them does not overwrite bytes assigned to
    // another.
    for (auto const& [offset, ranges] : pieces) {
        Chunk chunk(file_, offset, static_cast<int>(s));
        if (plain && chunk.storedBytes != s && (header_.compression_type == 0 || chunk.dataBytes == chunk.storedBytes)) {
            long stored = chunk.storedBytes - s;
            for (auto const& [run, position] : chunk.runs) {
                // No payload is loaded on this path, so the run is held against the stored size
                // before any file offset is formed from it.
                if (static_cast<long>(position) + (run.upper() - run.lower()) > stored) corrupt("corrupt chunk run list");
                auto [first, last] = ranges.equal_range(run);
                for (auto it = first; it != last; ++it) {
                    long a = std::max(run.lower(), it->lower());
                    long b = std::min(run.upper(), it->upper());
                    // For a chunk at 1024 with 512-byte sectors and a run from 8192 at position 0,
                    // volume byte 8704 is read from file offset 1024 + 512 + 0 + 512 = 2048.
                    if (a < b)
                        readExact(file_, chunk.offset + s + position + (a - run.lower()),
                                  buffer.subspan(static_cast<size_t>(a - base), static_cast<size_t>(b - a)),
                                  "corrupt chunk data");
                }
            }
            continue;
        }
        auto bytes = load(chunk, data);
        // A chunk without payload supplies zeros, which are written out so that the result does
        // not depend on what the buffer held.
        if (bytes.empty()) {
            for (auto const& r : ranges)
                std::memset(buffer.data() + (r.lower() - base), 0, static_cast<size_t>(r.upper() - r.lower()));
            continue;
        }
        copyRuns(chunk, bytes, ranges, base, buffer);
    }
}

int Image::read(int64_t offset, ReadSpan buffer) {
    // Cuts the read at the end of the volume: with a size of 10000, a read of 4096 bytes at 9000
    // returns 1000. At or past the end the length is zero or less and the result is 0.
    long len = std::min<long>(static_cast<long>(buffer.size()), size() - offset);
    // The byte count is returned as an int.
    len = std::min<long>(len, INT_MAX);
    if (len <= 0 || offset < 0) return 0;
    // Ranges that no chunk holds are not written by readInto and must read as zeros.
    std::memset(buffer.data(), 0, static_cast<size_t>(len));
    ByteIntervals wanted;
    wanted.add(ByteInterval(offset, offset + len));
    readInto(wanted, offset, buffer);
    return static_cast<int>(len);
}

ExtentReader Image::reader(std::optional<Interval> range) {
    auto impl = std::make_shared<ImageReader>(*this, range);
    // When nothing lies in the range, the caller gets an empty reader and not one that is already
    // at its end.
    if (impl->finished()) return ExtentReader();
    return ExtentReader(std::move(impl));
}

int Image::alignment() const { return static_cast<int>(header_.sector_size); }

// A volume whose size is no whole number of sectors ends inside its last one: the zeros that
// complete that sector are not the volume's.
Extents Image::extents() const {
    // A header without a volume size bounds nothing.
    if (size() <= 0) return blockmap().intervals();
    Extents inside;
    for (auto const& range : blockmap().intervals()) {
        // With a size of 10000, a range [8192, 12288) becomes [8192, 10000). A range that starts
        // at or beyond the size is dropped by the test below.
        int64_t const end = std::min<int64_t>(range.upper(), size());
        if (range.lower() < end) inside.add(Interval(range.lower(), end));
    }
    return inside;
}

std::string Image::name() const { return file_.name(); }

int64_t Image::size() const { return static_cast<int64_t>(header_.volume_bytes); }

FileType Image::type() const { return FileType::block; }

// Writes the sector that readSecondHeader parses, so offsets and string order must change in both
// together. A negative size gives an empty sector.
std::vector<char> Image::secondHeader(int size, std::string const& machineName,
                                      std::vector<std::string> const& mountPoints) {
    std::vector<char> sector(static_cast<size_t>(std::max(size, 0)), '\0');
    if (sector.size() >= 28) {
        // Read back as partition number -1, which makes readSecondHeader skip the partition
        // offset.
        uint32_t minusOne = 0xFFFFFFFFu;
        std::memcpy(sector.data() + 24, &minusOne, 4);
    }
    std::string list = mplistPrefix;
    for (size_t i = 0; i < mountPoints.size(); ++i) {
        if (i) list += ';';
        list += mountPoints[i];
    }
    std::string const strings[4] = {std::string(), machineName,
                                    "qyre-" + zorv::Version::qyreCurrent().toString(zorv::Version::Full), list};
    size_t at = 54;
    for (auto const& text : strings) {
        std::u16string units = detail::toUtf16(text);
        units.push_back(0);
        for (char16_t c : units) {
            // Text that does not fit is cut off, possibly without its terminator, which the
            // reading side accepts. The sector keeps the requested size.
            if (at + 2 > sector.size()) return sector;
            sector[at] = static_cast<char>(c & 0xFF);
            sector[at + 1] = static_cast<char>(c >> 8);
            at += 2;
        }
    }
    return sector;
}

ImageReader::ImageReader(Image const& image, std::optional<Interval> const& range)
    : image_(image), keep_(image.weak_from_this().lock()), range_(range) {
    auto info = loadTail(image.file(), static_cast<int>(image.header().sector_size));
    chunks_ = loadChunkMap(image.file(), info.listOffset, info.tail.chunk_list_length);
    // Moves to the first piece, so that finished and the current value are meaningful right after
    // construction.
    advance();
}

// Moves to the next non-empty piece, taking the remaining runs of the current chunk before opening
// another. Pieces come in chunk-list order, which need not be volume order.
void ImageReader::advance() {
    int s = static_cast<int>(image_.header().sector_size);
    while (true) {
        if (chunk_ && run_ < chunk_->runs.size()) {
            // Counting up here means that a run clipped to nothing is passed by the continue below
            // and not tried again.
            auto const& [run, position] = chunk_->runs[run_++];
            // Cuts the zeros that fill up the last sector of the volume; a size of 0 sets no
            // limit.
            long a = run.lower(), b = image_.size() > 0 ? std::min<long>(run.upper(), image_.size()) : run.upper();
            if (range_) {
                a = std::max<long>(a, range_->lower());
                b = std::min<long>(b, range_->upper());
            }
            if (a >= b) continue;
            if (static_cast<long>(position) + (run.upper() - run.lower()) > static_cast<long>(data_.size()))
                corrupt("corrupt chunk run list");
            // Points into data_, so the piece is valid until the reader moves on. With a range
            // [5000, 6000) and a run [4096, 8192) at position 0, it is 1000 bytes from data_ +
            // 904.
            value_ = {a, ReadSpan(data_.data() + position + (a - run.lower()), static_cast<size_t>(b - a))};
            return;
        }
        if (next_ >= chunks_.size()) {
            finished_ = true;
            chunk_.reset();
            value_ = {0, {}};
            return;
        }
        chunk_.emplace(image_.file(), chunks_[next_++].first, s);
        run_ = 0;
        bool wanted = false;
        for (auto const& [run, position] : chunk_->runs)
            if (!range_ || (run.lower() < range_->upper() && range_->lower() < run.upper())) wanted = true;
        // The header alone shows that no run touches the range, so the payload is neither read nor
        // unpacked.
        if (!wanted) {
            chunk_.reset();
            continue;
        }
        auto bytes = image_.load(*chunk_, data_);
        // load leaves data_ as it was for a chunk without payload, so the previous chunk's bytes
        // must be replaced by zeros of the full unpacked size.
        if (bytes.empty()) data_.assign(static_cast<size_t>(chunk_->dataBytes - s), '\0');
    }
}

void ImageReader::increment() {
    // Moving on after the end does nothing.
    if (!finished_) advance();
}

bool ImageReader::finished() const { return finished_; }

}  // namespace vfs::zbk
