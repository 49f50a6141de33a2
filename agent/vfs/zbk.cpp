/*
 * Reads and writes gzip-compressed boost archives of block maps and chunk maps, and opens images,
 * chains and whole disks. A disk description is JSON whose sources, plain files or chains of
 * images, are placed at their offsets in one VirtualFile. An image whose spec names both archives
 * is built from the loaded maps, otherwise from its data and password alone. Saving and loading
 * share one small record per map type, which fixes the field order.
 */
#include "vfs/zbk.h"

#include <cerrno>
#include <fstream>
#include <stdexcept>
#include <system_error>

#include <boost/archive/binary_iarchive.hpp>
#include <boost/archive/binary_oarchive.hpp>
#include <boost/iostreams/device/array.hpp>
#include <boost/iostreams/filter/gzip.hpp>
#include <boost/iostreams/filtering_stream.hpp>
#include <boost/serialization/split_member.hpp>
#include <boost/serialization/tracking.hpp>
#include <nlohmann/json.hpp>
#include <openssl/crypto.h>

#include "os/errors/error.h"
#include "vfs/google/bucketseam.h"
#include "vfs/local.h"
#include "vfs/volume.h"
#include "vfs/zbk/chain.h"

namespace vfs {

namespace archive {

// Only class version 0 exists; a newer one is a format this code does not know.
void refuseNewer(unsigned version) {
    if (version > 0)
        throw boost::archive::archive_exception(boost::archive::archive_exception::unsupported_class_version);
}

// What an archive holds, by value; tracking is off, so the archive writes a one-byte tracking
// level and a four-byte class version before the payload.
struct BlockmapRecord {
    // Not owned: save reads through it and load fills it in place, so the map must outlive the
    // record.
    DynamicBlockmap* map;

    template <class Archive>
    void save(Archive& ar, unsigned) const {
        // The payload is the block size, the range count, then a lower and an upper bound per
        // range; load must read in this same order. The fields are raw longs, so their width is
        // the platform's.
        long blockSize = map->blockSize();
        auto intervals = map->intervals();
        long count = static_cast<long>(boost::icl::interval_count(intervals));
        ar << blockSize << count;
        for (auto const& i : intervals) {
            long lo = i.lower(), hi = i.upper();
            ar << lo << hi;
        }
    }
    template <class Archive>
    void load(Archive& ar, unsigned version) {
        refuseNewer(version);
        long blockSize = 0, count = 0;
        ar >> blockSize;
        // Replaces the 512 that empty() started with, before any range is added.
        map->setBlockSize(blockSize);
        ar >> count;
        if (count < 0) throw std::runtime_error("corrupt block map archive");
        for (long k = 0; k < count; ++k) {
            long lo = 0, hi = 0;
            ar >> lo >> hi;
            if (lo < 0 || hi < lo) throw std::runtime_error("corrupt block map archive");
            *map += ByteInterval(lo, hi);
        }
    }
    BOOST_SERIALIZATION_SPLIT_MEMBER()
};

struct ChunkMapRecord {
    zbk::ChunkMap* map;

    template <class Archive>
    void save(Archive& ar, unsigned) const {
        long count = static_cast<long>(boost::icl::interval_count(*map));
        ar << count;
        for (auto const& [range, offset] : *map) {
            long lo = range.lower(), hi = range.upper(), at = offset;
            ar << lo << hi << at;
        }
    }
    template <class Archive>
    void load(Archive& ar, unsigned version) {
        refuseNewer(version);
        long count = 0;
        ar >> count;
        if (count < 0) throw std::runtime_error("corrupt chunk map archive");
        for (long k = 0; k < count; ++k) {
            long lo = 0, hi = 0, at = 0;
            ar >> lo >> hi >> at;
            if (lo < 0 || hi < lo || at < 0) throw std::runtime_error("corrupt chunk map archive");
            // 0 is the map's identity and never stored; empty ranges add nothing.
            if (lo == hi || at == 0) continue;
            *map += std::make_pair(ByteInterval(lo, hi), at);
        }
    }
    BOOST_SERIALIZATION_SPLIT_MEMBER()
};

// Ties a map type to its record and to the blank object that load fills; another archived type
// needs its own specialization.
template <typename T>
struct RecordOf;
template <>
struct RecordOf<DynamicBlockmap> {
    using type = BlockmapRecord;
    static DynamicBlockmap empty() { return DynamicBlockmap(512, {}); }
};
template <>
struct RecordOf<zbk::ChunkMap> {
    using type = ChunkMapRecord;
    static zbk::ChunkMap empty() { return {}; }
};

}  // namespace archive

}  // namespace vfs

// The macro specializes a boost template and so must stand at global scope, which is why the
// namespace is closed around it. It must also come before the code that archives the records,
// which depends on this setting.
BOOST_CLASS_TRACKING(vfs::archive::BlockmapRecord, boost::serialization::track_never)
BOOST_CLASS_TRACKING(vfs::archive::ChunkMapRecord, boost::serialization::track_never)

namespace vfs {

template <typename T>
T load(std::vector<char> const& bytes) {
    namespace io = boost::iostreams;
    // The decompressor is pushed before the source, because reads enter at the first element and
    // pull from the last. The chain must be complete before the archive is constructed, since its
    // constructor already reads the archive header.
    io::filtering_istream in;
    in.push(io::gzip_decompressor(15, 4096));
    in.push(io::array_source(bytes.data(), bytes.size()));
    boost::archive::binary_iarchive ar(in);
    T object = archive::RecordOf<T>::empty();
    typename archive::RecordOf<T>::type record{&object};
    ar >> record;
    return object;
}

template <typename T>
T load(File const& file) {
    std::vector<char> bytes(static_cast<size_t>(file.size()), '\0');
    if (!bytes.empty()) file.read(0, bytes);
    return load<T>(bytes);
}

// Writes beside the target and renames at the end, so under POSIX a reader of the path finds
// either the earlier file or the finished one, and a failed write leaves the target untouched.
template <typename T>
void save(T const& object, std::filesystem::path const& path) {
    namespace io = boost::iostreams;
    auto temporary = path;
    temporary += ".tmp";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        if (!out)
            throw zorv::Error(std::error_code(errno ? errno : EIO, std::generic_category()),
                              "cannot write " + temporary.string());
        {
            // The scopes fix the order of teardown: the archive ends first, then the chain is
            // closed so that the compressor writes its last data and the gzip trailer, and only
            // then is out flushed and checked. An earlier check would miss a failure in those last
            // bytes.
            io::filtering_ostream zipped;
            zipped.push(io::gzip_compressor(io::gzip_params(), 4096));
            zipped.push(out);
            {
                boost::archive::binary_oarchive ar(zipped);
                // The record holds a pointer to non-const, so a const object is archived through a
                // copy.
                T copy = object;
                typename archive::RecordOf<T>::type const record{&copy};
                ar << record;
            }
            zipped.pop();
            zipped.reset();
        }
        out.flush();
        if (!out) {
            // The error_code overload keeps a failed removal from throwing in place of the write
            // error.
            std::error_code ignored;
            std::filesystem::remove(temporary, ignored);
            throw zorv::Error(std::error_code(EIO, std::generic_category()), "cannot write " + temporary.string());
        }
    }
    std::filesystem::rename(temporary, path);
}

template DynamicBlockmap load<DynamicBlockmap>(File const&);
template DynamicBlockmap load<DynamicBlockmap>(std::vector<char> const&);
template void save<DynamicBlockmap>(DynamicBlockmap const&, std::filesystem::path const&);
template zbk::ChunkMap load<zbk::ChunkMap>(File const&);
template zbk::ChunkMap load<zbk::ChunkMap>(std::vector<char> const&);
template void save<zbk::ChunkMap>(zbk::ChunkMap const&, std::filesystem::path const&);

namespace zbk {

File open(std::vector<File> const& files, zorv::secure_string const& password) {
    return File(std::make_shared<Chain>(files, password));
}

File open(std::filesystem::path const& path, zorv::secure_string const& password) {
    File file = vfs::local::filesystem().open(path, vfs::Read, -1);
    return File(std::make_shared<Image>(file, password));
}

namespace {

using nlohmann::json;

// A required key, named in the error when it is missing.
json const& required(json const& object, char const* key, char const* what) {
    // Looking up a key with at() throws a JSON type error on a value that is not an object, so
    // this line never returns normally.
    if (!object.is_object()) return object.at(key);
    auto found = object.find(key);
    if (found == object.end()) throw std::runtime_error(std::string(what) + " without \"" + key + "\"");
    return *found;
}

File openSpec(json const& spec) {
    if (spec.is_object() && spec.contains("file")) {
        return vfs::local::open(spec.at("file").get<std::string>(), vfs::Read);
    }
    if (spec.is_object() && spec.contains("gcs")) {
        json const& gcs = spec.at("gcs");
        auto bucket = gcs.at("bucket").get<std::string>();
        auto name = gcs.at("name").get<std::string>();
        // Until the cloud back end exists, buckets open through the bucket seam.
        vfs::FileSystem fs = vfs::google::bucketseam::open(bucket, vfs::local::filesystem());
        return fs.open(name, vfs::Read, -1);
    }
    throw zorv::Error(std::errc::invalid_argument, "Invalid file spec", zorv::proto::Error::SEV_ERROR);
}

}  // namespace

namespace disk {

File open(std::filesystem::path const& path) {
    std::ifstream in(path, std::ios::binary);
    json description = json::parse(in);
    auto virtualDisk = std::make_shared<VirtualFile>(path.filename().string(), FileType::block, 512);
    // Sources are placed in the order listed, and a later one replaces what it overlaps: a
    // 1000-byte file at 0 followed by a 400-byte one at 600 keeps only bytes 0 to 599 of the
    // first.
    for (json const& source : description.at("sources")) {
        long offset = required(source, "offset", "disk source").get<long>();
        if (source.contains("file")) {
            virtualDisk->set(offset, vfs::local::filesystem().open(source.at("file").get<std::string>(), vfs::Read, -1));
        } else if (source.contains("chain")) {
            json const& chain = source.at("chain");
            zorv::secure_string password;
            {
                std::string text = chain.at("password").get<std::string>();
                password.assign(text.data(), text.size());
                // Wiped through OPENSSL_cleanse because an optimizer may drop a plain memset on a
                // string about to be destroyed.
                OPENSSL_cleanse(text.data(), text.size());
            }
            std::vector<std::unique_ptr<Image>> images;
            for (json const& image : chain.at("images")) {
                File data = openSpec(required(image, "data", "disk image"));
                // Both archives are needed to build an image from stored maps; if just one is
                // named, it is not opened.
                if (image.contains("chunks") && image.contains("bitmap")) {
                    File chunks = openSpec(image.at("chunks"));
                    File bitmap = openSpec(image.at("bitmap"));
                    auto blockmap = vfs::load<DynamicBlockmap>(bitmap);
                    auto chunkMap = vfs::load<ChunkMap>(chunks);
                    images.push_back(std::make_unique<Image>(data, std::move(chunkMap), std::move(blockmap), password));
                } else {
                    images.push_back(std::make_unique<Image>(data, password));
                }
            }
            // Constructing the chain checks that its images share a chain ID, so a mixed list
            // fails here. The chain is then placed like a single file, covering its own size from
            // the offset on.
            virtualDisk->set(offset, File(std::make_shared<Chain>(std::move(images))));
        }
    }
    return File(virtualDisk);
}

}  // namespace disk

}  // namespace zbk

}  // namespace vfs
