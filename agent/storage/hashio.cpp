/*
 * Keeps an index of fixed-size entries in a file, one whole page at a time. open() must come
 * first: it settles the page geometry and page key, from a stored header or by writing a new one,
 * and sizes the buffers. Writers fill entries through writableIndex(), which stores the previous
 * page through flush() when it moves on. Readers go through loadIndex(), which serves the write
 * page from memory and checks and deciphers other pages into a separate read buffer. close()
 * flushes, syncs and releases the buffers, so the last page reaches the file there at the latest.
 */
#include "storage/hashio.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "os/crypto/crypto.h"
#include "os/log/log.h"
#include "storage/util.h"

namespace zorv::storage {

namespace {

constexpr std::uint64_t kV1PageBytes = 65536;
constexpr std::uint32_t kV3HashSize = 32;
constexpr std::uint32_t kV3EntriesPerPage = 1024;
// No index this system writes comes near it; anything larger is a damaged header.
constexpr std::uint64_t kMaxPageSize = 1 << 20;
// Part of the stored format: the label under which a file's page key is derived.
constexpr std::string_view kPageKeyInfo = "hashes";

// Most significant byte first, whatever the host's byte order: 1024 is appended as 00 00 04 00.
void putBE32(std::string& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xff));
}

// Read through unsigned char, because a plain char of 0x80 or more could be sign-extended and
// spoil the higher bits.
std::uint32_t getBE32(char const* p) {
    auto const* u = reinterpret_cast<unsigned char const*>(p);
    return (std::uint32_t(u[0]) << 24) | (std::uint32_t(u[1]) << 16) | (std::uint32_t(u[2]) << 8) | u[3];
}

// The default argument is evaluated at the call, so the error carries the position of the check
// that failed and not of this helper.
Error incompatible(std::string const& message, source_location where = source_location::current()) {
    return Error(proto::errors::INCOMPATIBLE_STORAGE_ENCRYPTION, std::error_code(), message,
                 proto::Error::SEV_ERROR, where);
}

Error corruptHeader(std::string const& field, std::uint64_t value, std::filesystem::path const& path) {
    Error e(proto::errors::DATA_CORRUPTION, std::error_code(), "Invalid hashes header");
    e.details().path(path);
    e.details()["field"] = field;
    e.details().actual(value);
    return e;
}

Error refused(std::string const& message, long n, std::filesystem::path const& path) {
    Error e(proto::errors::BAD_PARAMETER, std::error_code(), message);
    e.details().blockIndex(n);
    e.details().path(path);
    return e;
}

gsl::span<gsl::byte> bytes(char* p, std::size_t n) { return {reinterpret_cast<gsl::byte*>(p), n}; }

}  // namespace

// The field order is the stored format and must match the offsets in parse(): 16 bytes of magic
// and five 4-byte numbers make 36, and the salt brings it to 52. A header_size below 52 leaves the
// salt out.
std::string HashIOHeaderSerialized::serialize() const {
    std::string out(reinterpret_cast<char const*>(magic.data()), magic.size());
    putBE32(out, header_size);
    putBE32(out, entry_size);
    putBE32(out, hash_size);
    putBE32(out, entries_per_page);
    putBE32(out, hmac_size);
    if (header_size >= kSize) out.append(reinterpret_cast<char const*>(salt.data()), salt.size());
    return out;
}

// Nothing is validated here: the caller makes sure of at least 36 bytes and judges the values.
// With fewer than 52 bytes the salt stays zeroed, so the caller also has to compare header_size
// with the bytes it really read.
HashIOHeaderSerialized HashIOHeaderSerialized::parse(char const* data, std::size_t size) {
    HashIOHeaderSerialized h;
    std::memcpy(h.magic.data(), data, h.magic.size());
    h.header_size = getBE32(data + 16);
    h.entry_size = getBE32(data + 20);
    h.hash_size = getBE32(data + 24);
    h.entries_per_page = getBE32(data + 28);
    h.hmac_size = getBE32(data + 32);
    if (size >= kSize) std::memcpy(h.salt.data(), data + kLegacySize, kSaltSize);
    return h;
}

// Negative sizes become 0. Without minEntrySize only an exact match of the stored entry size is
// accepted later. hmacSize reads the member because the parameter has already been moved from,
// which relies on cipherSuite being declared before hmacSize in the class.
HashIO::HashIO(Version version, vfs::FileSystem const& fileSystem, std::filesystem::path path, int entrySize,
               std::shared_ptr<encryption::CipherSuite> cipherSuite, std::string_view key,
               std::optional<int> minEntrySize)
    : version(version),
      fileSystem(fileSystem),
      path(std::move(path)),
      cipherSuite(std::move(cipherSuite)),
      entrySize(static_cast<std::uint64_t>(std::max(entrySize, 0))),
      minEntrySize(static_cast<std::uint64_t>(std::max(minEntrySize.value_or(entrySize), 0))),
      hmacSize(this->cipherSuite ? static_cast<std::uint64_t>(this->cipherSuite->hashSize()) : 0),
      key(key.data(), key.size()) {}

HashIO::~HashIO() = default;

// Gives each salted file a page key of its own, as long as the metadata key. A legacy header has
// no salt, so its pages stay under the metadata key itself; deriving anything there would make
// them unreadable.
ex::expected<void> HashIO::derivePageKey(std::string_view salt) {
    // Keyless suites get nothing to derive from; an encrypting suite refuses the empty key.
    if (salt.empty() || key.empty()) {
        pageKey = key;
        return {};
    }
    auto derived = crypt::hkdfSha256(key, salt, kPageKeyInfo, key.size());
    if (!derived) return derived.error();
    pageKey = std::move(*derived);
    return {};
}

ex::expected<void> HashIO::open(bool write) {
    // A short key would pass through the derivation unnoticed; the suite must see it.
    if (encrypts() && key.size() != static_cast<std::size_t>(cipherSuite->keySize())) {
        Error e(proto::errors::BAD_PARAMETER, std::error_code(), "Invalid hash index key");
        e.details().path(path);
        e.details().expected(static_cast<std::uint64_t>(cipherSuite->keySize()));
        e.details().actual(static_cast<std::uint64_t>(key.size()));
        return e;
    }
    Error error;
    auto flags = write ? vfs::Read | vfs::Write | vfs::Exclusive | vfs::Truncate : vfs::Read;
    file = fileSystem.open(path, error, flags, -1);
    if (error) {
        Error e = util::error(error, write ? "Failed to open image hashes file to write."
                                           : "Failed to open image hashes file to read.");
        e.details().path(path);
        return e;
    }
    writable = write;
    std::int64_t size = file.size(error);
    if (error) {
        Error e = util::error(error, "Failed to open image hashes file to read.");
        e.details().path(path);
        return e;
    }
    // A file that already has content keeps its own header, and with it the salt and sizes its
    // pages were stored with; only an empty file opened for writing gets a new one.
    auto header = (!write || size != 0) ? loadHeader() : saveHeader();
    if (!header) return header;
    if (write && size != 0 && !empty()) {
        // Pages already stored were sealed before: they are never sealed again.
        std::uint64_t stored = size > static_cast<std::int64_t>(dataOffset) ? size - dataOffset : 0;
        // Rounded up, so that a partly stored page counts as written. With pages of 49168 bytes,
        // 49268 stored bytes give 2 pages and highestPage 1, and the first page writableIndex()
        // accepts is page 2.
        std::uint64_t pages = (stored + pageSize() - 1) / pageSize();
        if (pages > 0) highestPage = pages - 1;
    }
    // Sized only now, because loading the header can change the entry, tag and page sizes.
    page.assign(pageSize(), 0);
    readPage.assign(pageSize(), 0);
    if (hmacSize > 0) sealed.assign(pageSize(), 0);
    return {};
}

ex::expected<void> HashIO::saveHeader() {
    // V1 has neither header, hash area nor tags, and with hmacSize 0 flush() and loadIndex() leave
    // the suite out. Pages hold whole entries only: 12-byte entries give 65536 / 12 = 5461 per
    // page, so a page takes 65532 bytes and page 1 starts at offset 65532, not 65536.
    if (version == Version::V1) {
        hmacSize = 0;
        hashSize = 0;
        dataOffset = 0;
        // An entry size of 0 is an index that stores nothing (format 2 without hashes).
        entriesPerPage = entrySize == 0 ? 0 : kV1PageBytes / entrySize;
        pageKey = key;
        return {};
    }
    if (entrySize == 0 || entrySize > kMaxPageSize) {
        Error e(proto::errors::BAD_PARAMETER, std::error_code(), "Invalid hash entry size");
        e.details().path(path);
        e.details().actual(entrySize);
        return e;
    }
    // The hash size widens the page, not the stride: entries are packed at slot * entrySize from
    // the start of the page. With 16-byte entries the region is (16 + 32) * 1024 = 49152 bytes, of
    // which the first 16384 hold entries and the rest stays zero.
    hashSize = kV3HashSize;
    entriesPerPage = kV3EntriesPerPage;

    auto salt = crypt::generateRandomBytes(HashIOHeaderSerialized::kSaltSize);
    if (!salt) return salt.error();
    HashIOHeaderSerialized header;
    header.magic = HashIOHeaderSerialized::HashIOv3;
    header.header_size = HashIOHeaderSerialized::kSize;
    header.entry_size = static_cast<std::uint32_t>(entrySize);
    header.hash_size = static_cast<std::uint32_t>(hashSize);
    header.entries_per_page = static_cast<std::uint32_t>(entriesPerPage);
    header.hmac_size = static_cast<std::uint32_t>(hmacSize);
    std::memcpy(header.salt.data(), salt->data(), header.salt.size());
    // Derived before the header is written, so a failure here leaves the file without a header.
    auto derived = derivePageKey(std::string_view(salt->data(), salt->size()));
    if (!derived) return derived;

    std::string bytes = header.serialize();
    Error error;
    int count = file.write(0, vfs::WriteSpan(bytes.data(), bytes.size()), error);
    if (!error && count != static_cast<int>(bytes.size())) error = Error(std::errc::io_error, "Short write");
    if (error) {
        Error e = util::error(error, "Failed to write HashIO header");
        e.details().path(path);
        return e;
    }
    dataOffset = header.header_size;
    return {};
}

// Sizes from the file are taken over only after every check has passed, so a refused V3 header
// leaves the configured sizes as they were.
ex::expected<void> HashIO::loadHeader() {
    char buffer[HashIOHeaderSerialized::kSize];
    Error error;
    int n = file.read(0, std::span<char>(buffer, sizeof buffer), error);
    if (error) {
        error.details().path(path);
        error.details().what("Failed to read HashIO header");
        return error;
    }
    if (version == Version::V1) {
        // The old layout has no header: whatever the first bytes hold is page 0.
        saveHeader();
    } else {
        if (n < static_cast<int>(HashIOHeaderSerialized::kLegacySize))
            return incompatible("Hash file is too small to be v3");
        auto header = HashIOHeaderSerialized::parse(buffer, static_cast<std::size_t>(n));
        if (header.magic != HashIOHeaderSerialized::HashIOv3) return incompatible("Incompatible hashes version");

        // Values that would divide by zero, allocate without bound or misplace the salt.
        std::uint32_t hs = header.header_size;
        // Only 36, or 52 and more, are possible sizes: anything from 37 to 51 would end inside the
        // salt.
        if (hs < HashIOHeaderSerialized::kLegacySize || hs > kMaxPageSize ||
            (hs != HashIOHeaderSerialized::kLegacySize && hs < HashIOHeaderSerialized::kSize))
            return corruptHeader("header_size", hs, path);
        // The header claims a salt but the file ends before it. Going on would derive the page key
        // from bytes that were never read.
        if (hs >= HashIOHeaderSerialized::kSize && n < static_cast<int>(HashIOHeaderSerialized::kSize))
            return corruptHeader("header_size", hs, path);
        if (header.entry_size == 0 || header.entry_size > kMaxPageSize)
            return corruptHeader("entry_size", header.entry_size, path);
        if (header.hash_size > kMaxPageSize) return corruptHeader("hash_size", header.hash_size, path);
        if (header.entries_per_page == 0 || header.entries_per_page > kMaxPageSize)
            return corruptHeader("entries_per_page", header.entries_per_page, path);
        if (header.hmac_size > kMaxPageSize) return corruptHeader("hmac_size", header.hmac_size, path);
        // Computed in 64 bits: each factor is bounded by the checks above, so the product stays
        // near 2^41 at most and cannot wrap around to pass the limit below.
        std::uint64_t size = (std::uint64_t(header.entry_size) + header.hash_size) * header.entries_per_page +
                             header.hmac_size;
        if (size > kMaxPageSize) return corruptHeader("page_size", size, path);

        std::uint64_t e = header.entry_size;
        // A range, so that an index with shorter entries still opens. With a minimum of 8 and an
        // entry size of 12, a stored size of 8 is accepted, and from then on the spans handed out
        // are 8 bytes long.
        if (e < minEntrySize || e > entrySize) {
            Error err = incompatible("Entry size incompatible with v3");
            err.details().expected(entrySize);
            err.details().actual(e);
            return err;
        }
        std::uint64_t h = header.hmac_size;
        std::uint64_t wanted = hmacSize;
        // An index written without tags opens under a suite that keeps nothing secret.
        if (h == 0 && !encrypts()) {
            wanted = 0;
        } else if (h != hmacSize) {
            Error err = incompatible("HMAC size incompatible with v3");
            err.details().expected(hmacSize);
            err.details().actual(h);
            return err;
        }
        std::string_view salt;
        if (hs >= HashIOHeaderSerialized::kSize)
            salt = std::string_view(reinterpret_cast<char const*>(header.salt.data()), header.salt.size());
        auto derived = derivePageKey(salt);
        if (!derived) return derived;
        entrySize = e;
        hmacSize = wanted;
        hashSize = header.hash_size;
        dataOffset = hs;
        entriesPerPage = header.entries_per_page;
    }
    log::impl(7, false, "Loaded hashes header", "version", static_cast<int>(version), "entry_size", entrySize,
              "hash_size", hashSize, "entries_per_page", entriesPerPage, "hmac_size", hmacSize);
    return {};
}

// With 1024 entries per page, entry 2500 is slot 452 of page 2, whose first entry is 2048; that
// first entry identifies the page in both buffers. Failures come back as error values, except a
// failed tag check, which throws, so callers have to be ready for both.
ex::expected<HashIO::Span> HashIO::loadIndex(long n) {
    if (empty()) return Span();
    std::uint64_t number = static_cast<std::uint64_t>(n);
    std::uint64_t slot = number % entriesPerPage;
    long first = static_cast<long>(number - slot);
    // What the writer holds is newer than the file.
    if (pageIndex && *pageIndex == first) return Span(page.data() + slot * entrySize, entrySize);
    if (readPageIndex && *readPageIndex == first) return Span(readPage.data() + slot * entrySize, entrySize);

    // Forgotten before the buffer is overwritten, so that a failed read cannot leave the old page
    // number on new bytes.
    readPageIndex.reset();
    Error error;
    std::uint64_t offset = pageOffset(number / entriesPerPage);
    int count = file.read(static_cast<std::int64_t>(offset), Span(readPage.data(), readPage.size()), error);
    if (error) {
        clear();
        return error;
    }
    std::uint64_t got = count > 0 ? static_cast<std::uint64_t>(count) : 0;
    // Every page is written whole, so a tagged page read short is damage: zero-filling it
    // would pass a cut page whose lost tag bytes happened to be zero.
    if (hmacSize > 0 && got > 0 && got < readPage.size()) {
        clear();
        Error e(proto::errors::DATA_CORRUPTION, std::error_code(), "Hash index page is truncated");
        e.details().path(path);
        e.details()["page"] = std::to_string(number / entriesPerPage);
        e.details().blockIndex(first);
        e.details().size(static_cast<std::int64_t>(got));
        e.details().expected(static_cast<std::uint64_t>(readPage.size()));
        return e;
    }
    // A page read short (a torn write) must not show what the buffer held before.
    if (got < readPage.size()) std::fill(readPage.begin() + static_cast<std::ptrdiff_t>(got), readPage.end(), 0);
    // Counts the entries the read really delivered, leaving out the tag. With 12-byte entries, 600
    // bytes hold 50 of them: slot 49 is served, while slot 50 is past the end and not a zero
    // entry.
    std::uint64_t entries = std::min(got, regionSize()) / entrySize;
    if (entries <= slot) {
        clear();
        Error e(std::errc::invalid_seek, "Attempted to read hash past end of file");
        e.details().path(filename());
        return e;
    }
    if (hmacSize > 0) {
        std::string tag(readPage.data() + regionSize(), hmacSize);
        // Deciphers in place. The block number has to be the one flush() sealed with, the page's
        // first entry and not its page number.
        auto checked = cipherSuite->decryptBlock(pageKey, static_cast<std::uint64_t>(first),
                                                 bytes(readPage.data(), regionSize()), tag);
        if (!checked) {
            clear();
            Error e(checked.error(), proto::errors::DATA_CORRUPTION);
            e.details().blockIndex(first);
            e.details().what("Failed to decrypt block");
            throw e;
        }
    }
    // Set only once the page has passed its check; until then no lookup can be served from this
    // buffer.
    readPageIndex = first;
    return Span(readPage.data() + slot * entrySize, entrySize);
}

// Pages may be skipped but never revisited, while entries within the current page can be filled in
// any order. Once flush() has stored a page it takes no more entries, so flush only when the page
// is complete.
ex::expected<HashIO::Span> HashIO::writableIndex(long n) {
    if (empty()) {
        // An index that stores nothing still counts its entries. nextFree only grows: filling
        // entry 5 and then entry 2 leaves it at 6.
        if (nextFree <= n) nextFree = n + 1;
        return Span();
    }
    std::uint64_t number = static_cast<std::uint64_t>(n);
    std::uint64_t pageNumber = number / entriesPerPage;
    std::uint64_t slot = number % entriesPerPage;
    long first = static_cast<long>(number - slot);
    if (pageIndex && *pageIndex == first) {
        // Sealed content is final: changing it would seal other bytes under the same nonce.
        if (written || (sealedValid && encrypts()))
            return refused("Hash index page already written", first, path);
        // Without encryption the page may still change after a failed write, but its old tag no
        // longer fits, so the next flush has to seal it again.
        sealedValid = false;
    } else {
        if (highestPage && pageNumber <= *highestPage)
            return refused("Hash index page before the last one written", first, path);
        // Must succeed before the buffer is reused: on failure the old page stays in place, still
        // dirty, and can be retried.
        auto flushed = flush();
        if (!flushed) return flushed.error();
        // Entries never filled in are stored as zeros and not as leftovers of the previous page.
        std::fill(page.begin(), page.end(), 0);
        pageIndex = first;
        written = false;
        sealedValid = false;
        highestPage = pageNumber;
        // An older copy in the read buffer would be served again once the write page moves on.
        if (readPageIndex && *readPageIndex == first) clear();
    }
    if (nextFree <= n) nextFree = n + 1;
    dirty = true;
    return Span(page.data() + slot * entrySize, entrySize);
}

// Stores the whole page even when only some entries are filled. Does nothing unless the page
// changed since its last successful write. Sealing failures are thrown, write failures returned.
ex::expected<void> HashIO::flush() {
    if (!dirty || !pageIndex || empty()) return {};
    char const* data = page.data();
    std::uint64_t region = regionSize();
    if (hmacSize > 0) {
        if (!sealedValid) {
            // Sealed into its own buffer: the clear page stays as it is, and a retry after a
            // failed write stores the very same bytes.
            std::memcpy(sealed.data(), page.data(), region);
            auto tag = cipherSuite->encryptBlock(pageKey, static_cast<std::uint64_t>(*pageIndex),
                                                 bytes(sealed.data(), region));
            if (!tag) throw tag.error();
            if (tag->size() != hmacSize) {
                Error e(proto::errors::DATA_CORRUPTION, std::error_code(), "Unexpected page tag size");
                e.details().expected(hmacSize);
                e.details().actual(static_cast<std::uint64_t>(tag->size()));
                throw e;
            }
            std::memcpy(sealed.data() + region, tag->data(), hmacSize);
            sealedValid = true;
        }
        data = sealed.data();
    }
    Error error;
    std::uint64_t offset = pageOffset(static_cast<std::uint64_t>(*pageIndex) / entriesPerPage);
    int count = file.write(static_cast<std::int64_t>(offset), vfs::WriteSpan(data, pageSize()), error);
    if (!error && count != static_cast<int>(pageSize())) error = Error(std::errc::io_error, "Short write");
    if (error) {
        Error e = util::error(error, "An error occurred while writing image hashes file.");
        e.details().path(filename());
        return e;
    }
    // Reached only after a complete write. Any earlier exit leaves the page dirty, so the next
    // flush tries again.
    dirty = false;
    written = true;
    return {};
}

ex::expected<void> HashIO::sync() {
    if (!writable || !file.isValid() || !fileSystem.isLocal()) return {};
    Error error;
    file.sync(error, vfs::Sync::Data);
    if (!error) error = util::syncDirectory(fileSystem, path);
    if (error) {
        Error e = util::error(error, "Failed to sync image hashes file.");
        e.details().path(filename());
        return e;
    }
    return {};
}

// The file is closed and the buffers released whatever fails before, and the earliest failure is
// the one reported. A page that could not be flushed is dropped here, so a retry has to come
// before close().
ex::expected<void> HashIO::close() {
    std::optional<Error> failure;
    try {
        auto flushed = flush();
        if (!flushed) failure = flushed.error();
    } catch (Error const& e) {
        // Sealing errors are thrown by flush(); caught here, they no longer skip closing the file.
        failure = e;
    }
    // Taken while the file is still open, for the error message after the close.
    std::string name = filename();
    // The index is the last thing a delta writes; it has to be on disk before anything
    // commits the delta.
    if (!failure) {
        auto synced = sync();
        if (!synced) failure = synced.error();
    }
    Error error;
    file.close(error);
    dropPages();
    if (failure) return *failure;
    if (error) {
        Error e = util::error(error, "A write error occurred while closing image hashes file.");
        e.details().path(name);
        return e;
    }
    return {};
}

// Also wipes the contents, so that bytes which failed their check, or entries in the clear, do not
// linger. The buffer keeps its size for the next read, unlike in dropPages().
void HashIO::clear() {
    std::fill(readPage.begin(), readPage.end(), 0);
    readPageIndex.reset();
}

// Afterwards the buffers have no room for a page; open() has to size them again before entries are
// used.
void HashIO::dropPages() {
    page.clear();
    page.shrink_to_fit();
    readPage.clear();
    readPage.shrink_to_fit();
    sealed.clear();
    sealed.shrink_to_fit();
    pageIndex.reset();
    readPageIndex.reset();
    dirty = false;
}

bool HashIO::isOpen() const { return file.impl() && file.impl()->isValid(); }

std::optional<long> HashIO::index() const { return pageIndex ? pageIndex : readPageIndex; }

std::string HashIO::filename() const { return file.isValid() ? file.name() : path.string(); }

}  // namespace zorv::storage
