// A small zbk image writer for tests: header with key data, comment, record and both
// checksums; second header and partition table; raw, compressed, encrypted, all-zero,
// overlapping and out-of-order chunks; the tail. Each structure can be damaged on purpose.
// It compresses through the codec library's encoders and encrypts through the image ciphers,
// and keeps a model of the volume it wrote, so tests compare reads with the model.
#pragma once

#include <algorithm>
#include <array>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "vfs/zbk/crypt.h"
#include "vfs/zbk/image.h"
#include "vfs/zbk/qvos/qvos.h"

namespace vfs::zbk::test {

// build() applies the chosen damage at the matching step. Cases that concern a single chunk touch
// the first one, and RunOutside that chunk's last run. Cases with no matching structure, such as
// HeaderCrc without a record, change nothing.
enum class Damage {
    None,
    Magic,
    SectorSizeZero,
    SectorSizeOdd,
    SectorSizeHuge,
    HeaderSectorsZero,
    ProtectedPastFile,
    KeyDataLength,
    HeaderCrc,
    AdditionalCrc,
    PartitionTableSectors,
    TailMarker,
    TailPointerPastEnd,
    TailRecordShort,
    ChunkListPastEnd,
    ChunkPastEnd,
    StoredPastEnd,
    RunDataHuge,
    CompressedLength,
    RunOutside,
    StoredShort,
    CodecStream,
    CheckBlock,
};

// The units differ: start is in bytes, while the length is in sectors of the writer's sectorSize.
struct Run {
    long start;     // volume byte offset
    uint32_t sectors;
};

struct ChunkSpec {
    std::vector<Run> runs;
    // The run data, runs back to back; generated from a seed when empty.
    std::string data;
    bool zero = false;     // stored without data
    bool raw = false;      // never compressed
};

// Deterministic bytes of one of two kinds: text-like (compressible) or noisy.
inline std::string fill(size_t n, uint32_t seed, bool text = true) {
    std::string s(n, '\0');
    // The standard fixes this engine's sequence for a given seed, so the bytes do not depend on
    // the library used.
    std::mt19937 rng(seed);
    static char const words[] = "the quick brown fox jumps over a lazy dog while images chain ";
    for (size_t i = 0; i < n; ++i) {
        if (text)
            s[i] = words[(i / 7 + rng() % 3 == 0 ? rng() : i) % (sizeof(words) - 1)];
        else
            s[i] = static_cast<char>(rng());
    }
    return s;
}

// Set the fields, add chunks, call build(), then compare what a reader returns with volume and
// held. build() resets the model and can run again, but rng_ carries on, so key data made from it
// differs between builds of one writer.
class ImageWriter {
public:
    // Set this before add(), which sizes the chunk data with it; a later change would leave the
    // data and the runs disagreeing.
    uint32_t sectorSize = 512;
    uint64_t volumeBytes = 1 << 20;
    uint32_t generation = 1;
    std::array<uint8_t, 16> chainId{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    std::array<uint8_t, 16> fileId{0xF1};
    uint32_t compression = 0;
    uint32_t encryption = 0;
    std::string password;
    std::u16string comment;
    bool record = true;
    // Protected sectors: second header and partition table (0 sectors: header_sectors is 1).
    bool secondHeader = true;
    std::string machine = "host";
    std::vector<std::string> mounts{"C:\\"};
    uint32_t partitionStyle = 0;
    int32_t partitionNumber = -1;
    // Ignored when secondHeader is false, as there are then no protected sectors at all.
    int partitionTableSectors = 0;
    std::array<char, 4> diskSignature{'S', 'I', 'G', '!'};
    // Only the first four are written, and only when there is at least one partition table sector.
    std::vector<uint32_t> partitionStarts;  // MBR entry starting sectors
    bool gptMark = false;                   // 0x55 0xAA at offset 510 of the second header
    std::vector<ChunkSpec> chunks;
    Damage damage = Damage::None;

    // The volume as the image holds it, and which bytes it holds.
    std::string volume;
    ByteIntervals held;
    // File offsets of the chunks and of the tail block, as written.
    std::vector<long> chunkOffsets;
    long tailOffset = 0;

    // The data covers all runs in order: two runs of 8 sectors at 512 bytes make 8192 bytes, the
    // second run's part starting at 4096.
    void add(std::vector<Run> runs, uint32_t seed = 7, bool text = true) {
        ChunkSpec c;
        long bytes = 0;
        for (auto const& r : runs) bytes += long(r.sectors) * sectorSize;
        c.runs = std::move(runs);
        c.data = fill(static_cast<size_t>(bytes), seed, text);
        chunks.push_back(std::move(c));
    }
    void addZero(std::vector<Run> runs) {
        ChunkSpec c;
        c.runs = std::move(runs);
        c.zero = true;
        chunks.push_back(std::move(c));
    }

    // The order matters. Space for the header sectors comes first so that chunk offsets are final;
    // chunks, tail and protected sectors follow; the first sector is written last because its
    // checksums cover the protected sectors as stored.
    std::string build() {
        uint32_t s = sectorSize;
        volume.assign(volumeBytes, '\0');
        held.clear();
        chunkOffsets.clear();
        long protectedSectors = secondHeader ? 1 + partitionTableSectors : 0;
        uint32_t headerSectors = 1 + static_cast<uint32_t>(protectedSectors);
        std::string file(size_t(headerSectors) * s, '\0');

        // Key data and the data cipher.
        std::string keyData;
        std::unique_ptr<Cipher> cipher;
        // Done before the chunks because they need the cipher; the key data itself is written with
        // the header. The cipher stays null when there is no password.
        makeKeys(keyData, cipher);

        // Chunks.
        long listOffsetSum = 0;
        std::vector<std::pair<long, long>> entries;  // (first run start, delta)
        long previous = 0;
        QvCompressor* compressor = compression ? QvCompressorCreate(compression) : nullptr;
        for (size_t ci = 0; ci < chunks.size(); ++ci) {
            auto& c = chunks[ci];
            long offset = static_cast<long>(file.size());
            chunkOffsets.push_back(offset);
            std::string header(s, '\0');
            long runBytes = 0;
            for (auto const& r : c.runs) runBytes += long(r.sectors) * s;
            std::string stored;
            bool zero = c.zero;
            if (!zero) {
                std::string const& data = c.data;
                if (compressor && !c.raw) {
                    // The first 4 bytes are kept for the compressed length, so the encoder writes
                    // after them and gets that much less room.
                    std::string out(data.size(), '\0');
                    uint32_t cap = static_cast<uint32_t>(data.size() - 4);
                    uint8_t allZero = 0;
                    int32_t r = QvCompress(compressor, data.data(), static_cast<uint32_t>(data.size()), out.data() + 4, &cap,
                                           &allZero);
                    // The encoder found only zeros, so the chunk becomes a zero chunk and stores
                    // no data, even though it was not added as one.
                    if (allZero) {
                        zero = true;
                    } else if (r == 0 && long(data.size()) - long(cap) - 4 >= long(s)) {
                        // Compression is kept only when it saves a whole sector: 4096 bytes at 512
                        // per sector need cap to be at most 3580. Otherwise stored stays empty and
                        // the raw data is used below.
                        std::memcpy(out.data(), &cap, 4);
                        out.resize(cap + 4);
                        if (damage == Damage::CompressedLength && ci == 0) {
                            // Claims a full sector more than the real length, which is always
                            // beyond the padded data.
                            uint32_t big = cap + 4 + s;
                            std::memcpy(out.data(), &big, 4);
                        }
                        if (damage == Damage::CodecStream && ci == 0) {
                            uint32_t half = cap / 2;
                            std::memcpy(out.data(), &half, 4);
                        }
                        // Padding to whole sectors comes after the length is recorded: a cap of
                        // 3000 makes 3004 bytes, padded to 3072.
                        out.resize((out.size() + s - 1) / s * s, '\0');
                        stored = std::move(out);
                    }
                }
                if (!zero && stored.empty()) stored = data;
                // The sector is dropped before the counts are taken, so the chunk header agrees
                // with the short data while the runs need more.
                if (!zero && damage == Damage::StoredShort && ci == 0) stored.resize(stored.size() - s);
            }
            // Both counts include the chunk's own header sector: 4096 bytes of runs at 512 per
            // sector give dataSectors = 9, and a zero chunk has storedSectors = 1.
            uint32_t storedSectors = 1 + static_cast<uint32_t>(stored.size() / s);
            uint32_t dataSectors = 1 + static_cast<uint32_t>(runBytes / s);
            // With the header sector taken off, this is one sector more than 64 MiB.
            if (damage == Damage::RunDataHuge && ci == 0) dataSectors = (64u << 20) / s + 2;
            std::memcpy(header.data(), &storedSectors, 4);
            std::memcpy(header.data() + 4, &dataSectors, 4);
            // The run list gets the rest of the header sector after the two counts; a list that
            // does not fit throws.
            QvRunListState state;
            QvRunListCompressorInit(&state, header.data() + 8, header.data() + header.size());
            long lowest = 1;
            for (size_t ri = 0; ri < c.runs.size(); ++ri) {
                auto r = c.runs[ri];
                // The data is encrypted for the lowest start of all runs, not the first one: runs
                // at 8192 and then 4096 use the position 4096.
                if (ri == 0 || r.start < lowest) lowest = r.start;
                // r is a copy, so only the stored record grows; the counts above and the model
                // below keep the true length.
                if (damage == Damage::RunOutside && ci == 0 && ri + 1 == c.runs.size()) r.sectors += 1;
                QvRunListEntry e{r.start, r.sectors};
                if (!QvRunListCompress(&state, &e)) throw std::runtime_error("run list does not fit");
            }
            QvRunListCompressTerminate(&state);
            // Encryption comes after compression and padding, and covers the data only; the chunk
            // header stays readable.
            if (!stored.empty() && cipher) {
                auto iv = ivAt(static_cast<uint64_t>(lowest));
                cipher->encrypt(stored, iv);
            }
            file += header;
            file += stored;
            // The model: later chunks overwrite earlier ones, run by run.
            long p = 0;
            for (auto const& r : c.runs) {
                long n = long(r.sectors) * s;
                // Bytes past the volume's end are left out of volume, while held still gets the
                // whole run. p moves on by the full run so that the next one starts at its own
                // data.
                for (long k = 0; k < n && r.start + k < long(volumeBytes); ++k)
                    volume[r.start + k] = zero ? '\0' : c.data[p + k];
                if (n) held.add(ByteInterval(r.start, r.start + n));
                p += n;
            }
            long delta = offset - previous;
            // previous keeps the true offset, so in the list every later chunk is moved by the
            // same 1 GiB as well.
            if (damage == Damage::ChunkPastEnd && ci == 0) delta += 1L << 30;
            entries.emplace_back(c.runs.empty() ? 0 : c.runs.front().start, delta);
            previous = offset;
            listOffsetSum += delta;
        }
        if (compressor) QvCompressorDestroy(compressor);
        if (damage == Damage::StoredPastEnd && !chunkOffsets.empty()) {
            uint32_t huge = 1u << 20;
            std::memcpy(file.data() + chunkOffsets[0], &huge, 4);
        }

        // Tail block.
        tailOffset = static_cast<long>(file.size());
        // Room for a 12-byte raw record per chunk and the terminator; a list that needs more
        // throws.
        std::string list(std::max<size_t>(entries.size() * 12 + 1, 1), '\0');
        QvRunListState state;
        QvRunListCompressorInit(&state, list.data(), list.data() + list.size());
        for (auto const& [start, delta] : entries) {
            // The chunk list uses the run list format with another meaning: the length field holds
            // the distance in bytes from the previous chunk's file offset, the first counted from
            // 0.
            QvRunListEntry e{start, static_cast<uint32_t>(delta)};
            if (!QvRunListCompress(&state, &e)) throw std::runtime_error("chunk list does not fit");
        }
        QvRunListCompressTerminate(&state);
        // The 16-byte tail and the list fill whole sectors together: one chunk gives a 13-byte
        // list, a 512-byte block and a list padded to 496. The tail records the padded length.
        size_t blockBytes = (16 + list.size() + s - 1) / s * s;
        list.resize(blockBytes - 16, '\0');
        detail::Tail tail{0, 0x12345678, 0xFFFFFFFFu, static_cast<uint32_t>(list.size())};
        if (damage == Damage::TailMarker) tail.tail_marker = 1;
        if (damage == Damage::ChunkListPastEnd) tail.chunk_list_length += 4 * s;
        file.append(reinterpret_cast<char const*>(&tail), 16);
        file += list;
        std::string pointer(s, '\0');
        uint64_t t = static_cast<uint64_t>(tailOffset);
        if (damage == Damage::TailPointerPastEnd) t = file.size() + 10 * s;
        // Points 8 bytes before the end of the file, too few for the 16-byte tail.
        if (damage == Damage::TailRecordShort) t = file.size() + s - 8;
        std::memcpy(pointer.data(), &t, 8);
        file += pointer;

        // Protected sectors, encrypted as one unit at position 0.
        if (protectedSectors) {
            std::vector<char> second = Image::secondHeader(static_cast<int>(s), machine, mounts);
            // These fields go in before the encryption below, since afterwards they could not be
            // patched in plain form.
            std::memcpy(second.data() + 4, &partitionStyle, 4);
            std::memcpy(second.data() + 24, &partitionNumber, 4);
            if (gptMark) {
                second[510] = 0x55;
                second[511] = static_cast<char>(0xAA);
            }
            std::memcpy(file.data() + s, second.data(), s);
            if (partitionTableSectors > 0) {
                // The partition table begins in the second protected sector. Its entries are 16
                // bytes each from offset 446 with the starting sector at +8, so the second entry's
                // start is at 470.
                char* mbr = file.data() + 2 * s;
                std::memcpy(mbr + 440, diskSignature.data(), 4);
                for (size_t i = 0; i < partitionStarts.size() && i < 4; ++i)
                    std::memcpy(mbr + 446 + 16 * i + 8, &partitionStarts[i], 4);
                mbr[510] = 0x55;
                mbr[511] = static_cast<char>(0xAA);
            }
            if (cipher) {
                auto iv = ivAt(0);
                cipher->encrypt(std::span<char>(file.data() + s, protectedSectors * s), iv);
            }
        }

        // Header sector: fixed fields, key data, comment, record, checksums.
        detail::Header h{};
        std::memcpy(h.magic, detail::Magic, 4);
        h.sector_size = s;
        h.header_sectors = headerSectors;
        h.volume_bytes = volumeBytes;
        h.flags = record ? detail::ExtensionFlag : 0;
        h.creation_time = 116444736000000000ull + 1700000000ull * 10000000ull;
        std::memcpy(&h.file_id, fileId.data(), 16);
        std::memcpy(&h.chain_id, chainId.data(), 16);
        h.generation = generation;
        h.compression_type = compression;
        h.encryption_type = encryption;
        h.key_data_length = static_cast<uint16_t>(keyData.size());
        char* hs = file.data();
        std::memcpy(hs, &h, sizeof(h));
        std::memcpy(hs + 114, keyData.data(), keyData.size());
        size_t at = 114 + keyData.size();
        // Units are stored low byte first, and the comment is cut where the sector ends. The zero
        // unit after it needs no write because the sector started out zeroed.
        for (char16_t u : comment) {
            if (at + 2 > s) break;
            hs[at] = static_cast<char>(u & 0xFF);
            hs[at + 1] = static_cast<char>(u >> 8);
            at += 2;
        }
        at += 2;  // zero unit
        // After a comment that leaves too little room, no record is written, although the flag in
        // the header stays set.
        if (record && at + sizeof(detail::HeaderExtension) <= s) {
            detail::HeaderExtension e = detail::defaultExtension();
            char16_t const name[] = u"RECORDED";
            // Clears the default name first so that nothing of it remains after the shorter one.
            std::memset(e.machine_name, 0, sizeof(e.machine_name));
            std::memcpy(e.machine_name, name, sizeof(name) - 2);
            e.partition_table_sectors = partitionTableSectors;
            if (damage == Damage::PartitionTableSectors) e.partition_table_sectors = partitionTableSectors + 50;
            // Taken over the sectors as stored, after encryption, so it can be checked without the
            // password.
            e.additional_crc = protectedSectors ? detail::crc32(file.data() + s, size_t(protectedSectors) * s) : 0;
            if (damage == Damage::AdditionalCrc) e.additional_crc ^= 1;
            // The header checksum covers the whole sector with its own field at zero, so it is
            // computed after everything else is in place and only then written in.
            e.header_crc = 0;
            std::memcpy(hs + at, &e, sizeof(e));
            uint32_t crc = detail::crc32(hs, s);
            if (damage == Damage::HeaderCrc) crc ^= 0x100;
            std::memcpy(hs + at + offsetof(detail::HeaderExtension, header_crc), &crc, 4);
        }

        // These patches follow the checksum, so in an image with a record they also make the
        // header checksum wrong.
        switch (damage) {
        case Damage::Magic: hs[0] = 'X'; break;
        case Damage::SectorSizeZero: patch32(file, 4, 0); break;
        case Damage::SectorSizeOdd: patch32(file, 4, 1000); break;
        case Damage::SectorSizeHuge: patch32(file, 4, 8192); break;
        case Damage::HeaderSectorsZero: patch32(file, 8, 0); break;
        case Damage::ProtectedPastFile: patch32(file, 8, 1u << 20); break;
        case Damage::KeyDataLength: {
            // One more than the longest usable length: at 512 it is 397, and 114 + 397 = 511
            // leaves a single byte where a 2-byte unit is needed.
            uint16_t k = static_cast<uint16_t>(s - 115);
            std::memcpy(file.data() + 112, &k, 2);
            break;
        }
        case Damage::CheckBlock:
            // Flips a bit in the last byte of the key data. The 18-byte key data of the
            // unvalidated type is too short and stays as it was.
            if (keyData.size() >= 48) file[114 + keyData.size() - 1] ^= 1;
            break;
        default: break;
        }
        return file;
    }

private:
    static void patch32(std::string& file, size_t at, uint32_t value) { std::memcpy(file.data() + at, &value, 4); }

    // Types 2 and 4 through the Encrypter; types 1 and 3 made here, byte by byte, so that the
    // reader's handling of them is pinned independently of the Encrypter.
    void makeKeys(std::string& keyData, std::unique_ptr<Cipher>& cipher) {
        // Without a password nothing is encrypted, whatever encryption says, yet the header still
        // records that type.
        if (password.empty()) return;
        secure_string pw(password.data(), password.size());
        if (encryption == ENCRYPT_AES_128 || encryption == ENCRYPT_AES_256) {
            auto enc = std::make_shared<Encrypter>(pw, encryption);
            keyData = enc->keyData();
            encrypter_ = enc;
            cipher = std::make_unique<Forward>(enc);
            return;
        }
        secure_string key(16, '\0');
        for (auto& c : key) c = static_cast<char>(rng_());
        secure_string passwordKey = makeKey(pw, encryption);
        if (encryption == ENCRYPT_AES_128_UNVALIDATED) {
            // The first 16 bytes hold the data key encrypted under the password's key with a zero
            // IV; the last two stay zero. The chunks use the plain key.
            keyData.assign(18, '\0');
            std::memcpy(keyData.data(), key.data(), 16);
            std::array<char, 16> iv{};
            Aes128(passwordKey).encrypt(std::span<char>(keyData.data(), 16), iv);
            cipher = std::make_unique<Aes128>(key);
        } else if (encryption == ENCRYPT_RC4_128) {
            // Three blocks of 16: the wrapped key, random bytes, and those random bytes encrypted
            // with RC4. A reader can decrypt the third block and compare it with the second to
            // tell whether the password is right.
            keyData.assign(48, '\0');
            std::memcpy(keyData.data(), key.data(), 16);
            for (int i = 16; i < 32; ++i) keyData[i] = static_cast<char>(rng_());
            std::memcpy(keyData.data() + 32, keyData.data() + 16, 16);
            ContextPtr ctx(EVP_CIPHER_CTX_new());
            EVP_EncryptInit_ex(ctx.get(), detail::legacyRc4(), nullptr, reinterpret_cast<unsigned char const*>(key.data()),
                               nullptr);
            int out = 0;
            auto* check = reinterpret_cast<unsigned char*>(keyData.data() + 32);
            EVP_EncryptUpdate(ctx.get(), check, &out, check, 16);
            std::array<char, 16> iv{};
            Aes128(passwordKey).encrypt(std::span<char>(keyData.data(), 16), iv);
            cipher = std::make_unique<QVRC4>(key, ctx);
        } else {
            throw std::runtime_error("writer: no key data for this type");
        }
    }

    // Lets build() drive the shared Encrypter through the Cipher interface. The base gets an empty
    // key because it is not used, and decrypt does nothing, so this object cannot serve for
    // reading.
    struct Forward : Cipher {
        explicit Forward(std::shared_ptr<Encrypter> e) : Cipher(secure_string()), enc(std::move(e)) {}
        void decrypt(std::span<char>, std::span<char>) const override {}
        void encrypt(std::span<char> b, std::span<char> iv) const override { enc->encrypt(b, iv); }
        std::shared_ptr<Encrypter> enc;
    };

    std::shared_ptr<Encrypter> encrypter_;
    // The fixed seed gives each new writer the same keys, which makes failures repeatable.
    std::mt19937 rng_{42};
};

}  // namespace vfs::zbk::test
