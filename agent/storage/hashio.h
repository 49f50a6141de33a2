// The hash index of an image delta: an array of fixed-size entries in pages after an optional
// header, each page protected by the repository's cipher suite with a tag of its own.
//
// One write page and one read page are held. Entries of the write page are read from it, so a
// reader never evicts what a writer has not stored yet. Every page is sealed and written once,
// in order; entries of a page already written, or of a page before the last one written, are
// refused, so that no page is ever sealed twice with different content.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/crypto/ciphersuite.h"
#include "os/errors/expected.h"
#include "os/zallocator.h"
#include "vfs/vfs.h"

namespace zorv::storage {

// The header of a Version 3 index, every number a big-endian unsigned 32-bit integer.
struct HashIOHeaderSerialized {
    static constexpr std::array<std::uint8_t, 16> HashIOv3 = {0x87, 0xfb, 0xf4, 0xbb, 0xe9, 0x90, 0x4b, 0x8d,
                                                             0x95, 0xaf, 0xd3, 0xad, 0xa6, 0x89, 0x86, 0x4c};
    // Headers written before pages had keys of their own end after hmac_size.
    static constexpr std::uint32_t kLegacySize = 36;
    // The current header adds the salt of the file's page key.
    static constexpr std::uint32_t kSaltSize = 16;
    static constexpr std::uint32_t kSize = kLegacySize + kSaltSize;

    std::array<std::uint8_t, 16> magic{};
    std::uint32_t header_size = 0;
    std::uint32_t entry_size = 0;
    std::uint32_t hash_size = 0;
    std::uint32_t entries_per_page = 0;
    std::uint32_t hmac_size = 0;
    std::array<std::uint8_t, kSaltSize> salt{};

    std::string serialize() const;
    // Reads the fields present in `size` bytes (at least kLegacySize).
    static HashIOHeaderSerialized parse(char const* data, std::size_t size);
};

class HashIO {
public:
    enum class Version : int {
        V1 = 1,
        V3 = 3,
    };

    using Span = std::span<char>;

    HashIO(Version version, vfs::FileSystem const& fileSystem, std::filesystem::path path, int entrySize,
           std::shared_ptr<encryption::CipherSuite> cipherSuite, std::string_view key,
           std::optional<int> minEntrySize = std::nullopt);
    ~HashIO();

    HashIO(HashIO const&) = delete;
    HashIO& operator=(HashIO const&) = delete;

    ex::expected<void> open(bool write);
    ex::expected<void> loadHeader();
    ex::expected<void> saveHeader();

    // The entry as stored; valid until the read page changes. A damaged page throws
    // DATA_CORRUPTION.
    ex::expected<Span> loadIndex(long n);
    // The entry to fill in; valid until the write page changes.
    ex::expected<Span> writableIndex(long n);

    ex::expected<void> flush();
    // Makes what was flushed durable, with the file's directory entry (local files; nothing
    // elsewhere, where the store of a file is its close). close() still syncs what is left.
    ex::expected<void> sync();
    ex::expected<void> close();
    // Drops the read page.
    void clear();

    bool isOpen() const;
    long infoSize() const { return static_cast<long>(entrySize); }
    long nextIndex() const { return nextFree; }
    // The first entry of the write page, else of the read page.
    std::optional<long> index() const;
    std::string filename() const;

    // Not locked here: users lock it around one entry access.
    std::mutex mutex;

private:
    std::uint64_t regionSize() const { return (entrySize + hashSize) * entriesPerPage; }
    std::uint64_t pageSize() const { return regionSize() + hmacSize; }
    std::uint64_t pageOffset(std::uint64_t page) const { return dataOffset + page * pageSize(); }
    bool empty() const { return entriesPerPage == 0; }
    bool encrypts() const { return cipherSuite && cipherSuite->supportsEncryption(); }
    ex::expected<void> derivePageKey(std::string_view salt);
    void dropPages();

    Version version;
    vfs::FileSystem fileSystem;
    vfs::File file;
    std::filesystem::path path;
    bool writable = false;

    // The write page and its state.
    std::vector<char> page;
    std::optional<long> pageIndex;
    bool dirty = false;
    // Stored successfully; nothing more may go into it.
    bool written = false;
    // The stored form of the write page, kept so that a retried write stores the same bytes.
    std::vector<char> sealed;
    bool sealedValid = false;
    // The last page written or taken for writing.
    std::optional<std::uint64_t> highestPage;

    std::vector<char> readPage;
    std::optional<long> readPageIndex;

    std::int64_t nextFree = 0;
    std::shared_ptr<encryption::CipherSuite> cipherSuite;
    std::uint64_t dataOffset = 0;
    std::uint64_t entrySize;
    std::uint64_t minEntrySize;
    std::uint64_t hmacSize;
    std::uint64_t hashSize = 0;
    std::uint64_t entriesPerPage = 0;
    // The image's metadata key, and the key its pages are sealed under.
    secure_string key;
    secure_string pageKey;
};

}  // namespace zorv::storage
