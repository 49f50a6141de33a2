/*
 * Turns the tables of a qcow2 image into a sorted list of runs and serves reads of the virtual
 * disk from it. The constructor does all the parsing, in an order where each value is checked
 * before a later step computes, allocates or reads with it. Afterwards read and extents work from
 * runs_ alone, and the small getters decode header_ again on each call. Damaged images fail
 * through invalid and valid ones with unread features through unsupported, so the error code tells
 * the two apart.
 */
#include "vfs/qcow/qcow.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "os/errors/error.h"
#include "vfs/errors.h"
#include "vfs/local.h"

namespace vfs::qcow {

namespace {

// Header fields, at their offsets in the published layout.
constexpr size_t VersionAt = 4;
constexpr size_t BackingFileOffsetAt = 8;
constexpr size_t BackingFileSizeAt = 16;
constexpr size_t ClusterBitsAt = 20;
constexpr size_t SizeAt = 24;
constexpr size_t CryptMethodAt = 32;
constexpr size_t L1SizeAt = 36;
constexpr size_t L1TableOffsetAt = 40;
constexpr size_t IncompatibleFeaturesAt = 72;
constexpr size_t HeaderLengthAt = 100;

// Table entries: bits 9 to 55 hold the file offset.
constexpr uint64_t OffsetMask = 0x00fffffffffffe00ULL;
// A compressed entry lays out its lower bits differently, so this flag has to be tested before
// OffsetMask is applied to an L2 entry.
constexpr uint64_t CompressedFlag = 1ULL << 62;
// Version 3: the cluster reads as zeros, whatever offset the entry keeps.
constexpr uint64_t ZeroFlag = 1;

// Version-3 incompatible features.
constexpr uint64_t FeatureDirty = 1ULL << 0;
constexpr uint64_t FeatureCorrupt = 1ULL << 1;
constexpr uint64_t FeatureDataFile = 1ULL << 2;
constexpr uint64_t FeatureCompressionType = 1ULL << 3;
constexpr uint64_t FeatureExtendedL2 = 1ULL << 4;

// Clusters of 512 bytes to 2 MiB. The upper bound also limits the buffer for one L2 table, which
// is one cluster long.
constexpr uint32_t MinClusterBits = 9;
constexpr uint32_t MaxClusterBits = 21;
// The largest active L1 table qemu accepts; anything above is a damaged header, and it bounds
// what opening allocates.
constexpr uint64_t MaxL1Bytes = 32ULL << 20;
// qemu's own bound on the backing file name.
constexpr uint32_t MaxBackingFileName = 1023;

// Built byte by byte, so p needs no alignment and the host's byte order doesn't matter. The casts
// come before the shifts because an unsigned char would promote to int, where a first byte of 0x80
// or more shifted by 24 does not fit.
uint32_t be32(unsigned char const* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

uint64_t be64(unsigned char const* p) { return (uint64_t(be32(p)) << 32) | be32(p + 4); }

// Names taken from the image go into messages; keep them printable.
std::string printable(std::string const& s) {
    std::string out;
    for (unsigned char c : s) {
        // The backslash is escaped too, so that the output stays unambiguous: a newline becomes
        // \x0a and a real backslash \x5c.
        if (c >= 0x20 && c < 0x7f && c != '\\')
            out += static_cast<char>(c);
        else
            out += fmt::format("\\x{:02x}", c);
    }
    return out;
}

// A damaged image.
[[noreturn]] void invalid(std::string const& path, std::string const& message, zorv::Details details = {}) {
    auto e = vfs::detail::makeError(std::errc::invalid_argument, message, VFS_LOCATION("QCow"));
    e.details() += details.path(path);
    throw e;
}

// A valid image that uses a part of the format this reader does not.
[[noreturn]] void unsupported(std::string const& path, std::string const& message, zorv::Details details = {}) {
    auto e = vfs::detail::makeError(std::errc::operation_not_supported, message, VFS_LOCATION("QCow"));
    e.details() += details.path(path);
    throw e;
}

// Reads exactly span.size() bytes at offset; what names the structure for the error.
void readExact(vfs::File const& file, int64_t offset, ReadSpan span, char const* what) {
    // A short count would leave the tail of span with its earlier content, which the callers would
    // then decode as table entries or hand out as disk data.
    int n = file.read(offset, span);
    if (n != static_cast<int64_t>(span.size()))
        invalid(file.name(),
                fmt::format("Short read of qcow2 {} at offset {}: {} of {} bytes", what, offset, n, span.size()),
                zorv::Details().offset(offset).length(static_cast<int64_t>(span.size())));
}

}  // namespace

QCow::QCow(vfs::File file) : file_(std::move(file)) {
    std::string const path = file_.name();
    int64_t const fileSize = file_.size();
    // Version 2 files must hold all 104 bytes too, although their own header ends at byte 72,
    // because header_ is filled in one read for both versions.
    if (fileSize < static_cast<int64_t>(HeaderSize)) invalid(path, "File is smaller than qcow2 header");
    readExact(file_, 0, {reinterpret_cast<char*>(header_.data()), header_.size()}, "header");
    unsigned char const* h = header_.data();

    if (be32(h) != Magic) invalid(path, "Invalid qcow magic");
    // headerVersion, encryption, size and clusterSize decode header_, so they mean nothing before
    // the read above.
    uint32_t const version = headerVersion();
    if (version != 2 && version != 3)
        unsupported(path, fmt::format("Unsupported qcow2 version {}", version),
                    zorv::Details().value(std::to_string(version)));
    if (encryption() != 0) unsupported(path, "Encrypted qcow2 files are not supported");

    // In a version 2 file the bytes from 72 on are not header fields, so they must not be
    // interpreted there.
    if (version == 3) {
        // Dirty only means the refcounts may be stale, and the compression type only matters
        // for compressed clusters, which are refused below; every other feature changes how
        // the tables or the data must be read.
        uint64_t const features = be64(h + IncompatibleFeaturesAt);
        if (features & FeatureCorrupt) invalid(path, "The qcow2 image is marked corrupt");
        if (features & FeatureDataFile)
            unsupported(path, "qcow2 images with an external data file are not supported");
        if (features & FeatureExtendedL2)
            unsupported(path, "qcow2 images with extended L2 entries are not supported");
        // Any bit without a name here is refused, since an incompatible feature may change the
        // layout. Features 0x21, for example, are the dirty bit plus an unknown 0x20, and the
        // message reports only 0x20.
        uint64_t const unknown =
            features & ~(FeatureDirty | FeatureCorrupt | FeatureDataFile | FeatureCompressionType | FeatureExtendedL2);
        if (unknown)
            unsupported(path, fmt::format("Unsupported qcow2 incompatible features 0x{:x}", unknown),
                        zorv::Details().value(fmt::format("0x{:x}", unknown)));
        uint32_t const headerLength = be32(h + HeaderLengthAt);
        if (headerLength < HeaderSize)
            invalid(path, fmt::format("Invalid qcow2 header length {}", headerLength));
    }

    uint32_t const clusterBits = be32(h + ClusterBitsAt);
    // Must come before the shift that computes the cluster size; a shift by 64 or more would be
    // undefined.
    if (clusterBits < MinClusterBits || clusterBits > MaxClusterBits)
        invalid(path, fmt::format("Invalid qcow2 cluster_bits {} (allowed: {} to {})", clusterBits,
                                  MinClusterBits, MaxClusterBits));
    uint64_t const virtualSize = be64(h + SizeAt);
    // size() returns this value as int64_t, and the runs keep virtual offsets in the same type; a
    // larger value would turn negative.
    if (virtualSize > static_cast<uint64_t>(INT64_MAX))
        invalid(path, fmt::format("Invalid qcow2 virtual size {}", virtualSize));

    // An image whose unallocated clusters come from another file can't be read on its own.
    if (uint64_t const at = be64(h + BackingFileOffsetAt); at != 0) {
        uint32_t const length = be32(h + BackingFileSizeAt);
        // The offset is compared first so that the subtraction cannot wrap. Adding instead could:
        // an offset of 2^64 - 10 plus a length of 20 gives 10, which would look like a range
        // inside the file.
        if (length == 0 || length > MaxBackingFileName || at > static_cast<uint64_t>(fileSize) ||
            length > static_cast<uint64_t>(fileSize) - at)
            invalid(path, fmt::format("Invalid qcow2 backing file name at offset {} ({} bytes)", at, length),
                    zorv::Details().offset(static_cast<int64_t>(at)));
        backingFile_.resize(length);
        // The name is read only to be reported; the image is refused in either case.
        readExact(file_, static_cast<int64_t>(at), backingFile_, "backing file name");
        unsupported(path,
                    fmt::format("qcow2 images with a backing file are not supported (backing file \"{}\")",
                                printable(backingFile_)),
                    zorv::Details().filename(backingFile_));
    }

    uint64_t const clusterSize = uint64_t(1) << clusterBits;
    uint64_t const entriesPerTable = clusterSize / 8;
    // Virtual bytes one L1 entry covers: at most 2^39.
    uint64_t const tableSpan = clusterSize * entriesPerTable;
    // Rounds up. With 64 KiB clusters a table has 8192 entries and spans 512 MiB, so a disk of 1
    // GiB needs two L1 entries and one of 1 GiB plus one byte needs three.
    uint64_t const needed = virtualSize / tableSpan + (virtualSize % tableSpan != 0);
    uint64_t const l1Size = be32(h + L1SizeAt);
    uint64_t const l1Offset = be64(h + L1TableOffsetAt);
    // The table may be longer than the disk needs but not shorter, or the end of the disk would
    // have no mapping.
    if (l1Size < needed)
        invalid(path, fmt::format("qcow2 L1 table of {} entries does not cover the virtual size {}", l1Size,
                                  virtualSize));
    if (l1Size * 8 > MaxL1Bytes) invalid(path, fmt::format("qcow2 L1 table of {} entries is too large", l1Size));
    // A disk of size zero needs no table, so its table offset is not checked; l1_ and runs_ stay
    // empty.
    if (needed > 0) {
        if (l1Offset % clusterSize != 0)
            invalid(path, fmt::format("qcow2 L1 table offset {} is not cluster-aligned", l1Offset),
                    zorv::Details().offset(static_cast<int64_t>(l1Offset)));
        // Checks the whole declared table, even though only the needed entries are read from it.
        if (l1Offset > static_cast<uint64_t>(fileSize) || l1Size * 8 > static_cast<uint64_t>(fileSize) - l1Offset)
            invalid(path, fmt::format("qcow2 L1 table at offset {} ({} entries) lies outside the file", l1Offset,
                                      l1Size),
                    zorv::Details().offset(static_cast<int64_t>(l1Offset)));
        // Entries past the virtual size map nothing; they are neither read nor trusted.
        std::vector<unsigned char> raw(needed * 8);
        readExact(file_, static_cast<int64_t>(l1Offset), {reinterpret_cast<char*>(raw.data()), raw.size()},
                  "L1 table");
        l1_.resize(needed);
        for (uint64_t i = 0; i < needed; ++i) l1_[i] = be64(raw.data() + 8 * i);
    }

    // One buffer serves all L2 tables in turn; readExact either overwrites it completely or
    // throws.
    std::vector<unsigned char> table(clusterSize);
    for (uint64_t i = 0; i < l1_.size(); ++i) {
        uint64_t const tableOffset = l1_[i] & OffsetMask;
        // No L2 table means that the whole span of this entry is unallocated. It adds no run, and
        // read returns zeros for it.
        if (tableOffset == 0) continue;
        if (tableOffset % clusterSize != 0 || tableOffset > static_cast<uint64_t>(fileSize) ||
            clusterSize > static_cast<uint64_t>(fileSize) - tableOffset)
            invalid(path,
                    fmt::format("qcow2 L2 table offset {} (L1 entry {}) is {}", tableOffset, i,
                                tableOffset % clusterSize ? "not cluster-aligned" : "outside the file"),
                    zorv::Details().offset(static_cast<int64_t>(tableOffset)));
        readExact(file_, static_cast<int64_t>(tableOffset), {reinterpret_cast<char*>(table.data()), table.size()},
                  "L2 table");

        // Runs of clusters that follow each other both in the disk and in the file, within
        // this table.
        bool open = false;
        // Starts afresh for each table, so a run never crosses a table boundary even where the
        // clusters on both sides are neighbours in the file.
        Run run{};
        for (uint64_t j = 0; j < entriesPerTable; ++j) {
            uint64_t const start = i * tableSpan + j * clusterSize;
            // The last table can have entries past the end of the disk. Stopping here also keeps
            // virtualSize - start below from wrapping.
            if (start >= virtualSize) break;
            uint64_t const entry = be64(table.data() + 8 * j);
            if (entry & CompressedFlag) unsupported(path, "Compressed qcow2 is currently not supported");
            // Bit 0 has this meaning only from version 3 on. The test comes before the offset is
            // used because a zero cluster may keep an allocated offset whose old data must not
            // show up.
            if (version == 3 && (entry & ZeroFlag)) continue;
            uint64_t const offset = entry & OffsetMask;
            if (offset == 0) continue;
            // Only the part of the last cluster inside the virtual disk needs to be in the file.
            uint64_t const length = std::min(clusterSize, virtualSize - start);
            if (offset % clusterSize != 0 || offset > static_cast<uint64_t>(fileSize) ||
                length > static_cast<uint64_t>(fileSize) - offset)
                invalid(path,
                        fmt::format("qcow2 data cluster offset {} (virtual offset {}) is {}", offset, start,
                                    offset % clusterSize ? "not cluster-aligned" : "outside the file"),
                        zorv::Details().offset(static_cast<int64_t>(offset)));
            auto const s = static_cast<int64_t>(start);
            auto const o = static_cast<int64_t>(offset);
            // With 64 KiB clusters, virtual clusters 0 and 1 at file offsets 327680 and 393216
            // join into one run [0, 131072) at 327680. If cluster 2 lies at 589824, it starts a
            // new run, since 327680 + 131072 is 458752.
            if (open && run.end == s && run.fileOffset + (run.end - run.start) == o) {
                run.end += static_cast<int64_t>(length);
                continue;
            }
            if (open) runs_.push_back(run);
            run = Run{s, s + static_cast<int64_t>(length), o};
            open = true;
        }
        // The last run of the table is still held back here. As i and j only go up, the runs are
        // appended in order of start, which the binary search in read depends on.
        if (open) runs_.push_back(run);
    }
}

QCow::~QCow() = default;

int QCow::read(int64_t offset, ReadSpan span) {
    if (offset < 0) {
        auto e = vfs::detail::makeError(std::errc::invalid_argument, "Negative read offset", VFS_LOCATION("read"));
        e.details() += zorv::Details().path(name()).offset(offset);
        throw e;
    }
    int64_t const total = size();
    if (offset >= total) return 0;
    // The cap at INT_MAX lets the count fit the return type, and also lets each part's count fit
    // the int that readExact compares with.
    int64_t const length = std::min({static_cast<int64_t>(span.size()), total - offset, int64_t(INT_MAX)});
    int64_t const end = offset + length;

    // The first run that ends after offset.
    auto it = std::upper_bound(runs_.begin(), runs_.end(), offset,
                               [](int64_t value, Run const& run) { return value < run.end; });
    // Each pass fills the gap before a run, if there is one, and then the part of the run inside
    // the range. Take runs [0, 64K) at file offset 320K and [128K, 192K) at 512K: reading 100K at
    // 60K takes 4K from file offset 380K, 64K of zeros and 32K from 512K.
    int64_t pos = offset;
    while (pos < end) {
        // No further run starts inside the range, so the rest is a gap.
        if (it == runs_.end() || it->start >= end) {
            std::memset(span.data() + (pos - offset), 0, static_cast<size_t>(end - pos));
            break;
        }
        if (it->start > pos) {
            std::memset(span.data() + (pos - offset), 0, static_cast<size_t>(it->start - pos));
            pos = it->start;
        }
        int64_t const stop = std::min(end, it->end);
        // The distance into the run is nonzero only for the first run, when the read starts in its
        // middle; later runs are entered at their start.
        int64_t const at = it->fileOffset + (pos - it->start);
        readExact(file_, at, span.subspan(static_cast<size_t>(pos - offset), static_cast<size_t>(stop - pos)),
                  "data");
        pos = stop;
        ++it;
    }
    return static_cast<int>(length);
}

Extents QCow::extents() const {
    Extents extents;
    for (auto const& run : runs_) extents.add(Interval(run.start, run.end));
    return extents;
}

std::string QCow::name() const { return file_.name(); }

int64_t QCow::size() const { return static_cast<int64_t>(be64(header_.data() + SizeAt)); }

FileType QCow::type() const { return FileType::block; }

// The constructor has limited the exponent to 9 to 21, so the shift stays in range.
int64_t QCow::clusterSize() const { return int64_t(1) << be32(header_.data() + ClusterBitsAt); }

// Nonzero values are refused at construction, so a constructed QCow returns 0 here.
uint32_t QCow::encryption() const { return be32(header_.data() + CryptMethodAt); }

uint32_t QCow::headerVersion() const { return be32(header_.data() + VersionAt); }

vfs::File open(std::filesystem::path const& path) {
    auto file = vfs::local::open(path, vfs::Read);
    try {
        return vfs::File(std::make_shared<QCow>(std::move(file)));
    } catch (zorv::Error& e) {
        // The local file names itself by its last part only.
        e.details().path(path);
        // Rethrows the caught object itself, so the path added through the reference travels with
        // it.
        throw;
    }
}

}  // namespace vfs::qcow
