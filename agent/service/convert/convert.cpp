#include "service/convert/convert.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <pthread.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <any>
#include <cerrno>
#include <filesystem>
#include <map>
#include <mutex>
#include <chrono>
#include <cstring>
#include <stdexcept>

#include <google/protobuf/any.pb.h>

#include "client/storage/storageclient.h"
#include "common/config/channel.h"
#include "common/config/config.h"
#include "common/config/service.h"
#include "common/crypto/storageencryption.h"
#include "errors.pb.h"
#include "os/errors/error.h"
#include "os/interruptible.h"
#include "os/log/log.h"
#include "storage/backend/backend.h"
#include "storage/vfs/backend/image.h"
#include "storage/vfs/target/target.h"
#include "vfs/chain.h"
#include "vfs/google/bucketseam.h"
#include "vfs/local.h"
#include "vfs/qcow/qcow.h"
#include "vfs/zbk.h"
#include "vfs/zbk/image.h"
#include "vfs/zbk/imagewriter.h"

namespace convert {

namespace {

namespace pb = zorv::proto::vfs;

zorv::secure_string secret(std::string const& text) { return zorv::secure_string(text.begin(), text.end()); }

uint64_t filetimeNow() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    auto units = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count() / 100;
    return static_cast<uint64_t>(units) + 116444736000000000ull;
}

zbk::ImageHeaders defaultHeaders() {
    zbk::ImageHeaders h;
    std::memcpy(h.header.magic, vfs::zbk::detail::Magic, 4);
    h.header.sector_size = 512;
    h.header.header_sectors = 1;
    h.header.flags = vfs::zbk::detail::ExtensionFlag;
    h.header.creation_time = filetimeNow();
    h.header.file_id = zorv::win32::UUID(zorv::UUID::random());
    h.header.chain_id = zorv::win32::UUID(zorv::UUID::random());
    h.header.next_generation = 1;
    h.header.compression_type = 6;
    h.extension = vfs::zbk::detail::defaultExtension();
    return h;
}

int64_t extentBytes(vfs::File const& file) {
    int64_t total = 0;
    for (auto const& interval : file.impl()->extents()) total += interval.upper() - interval.lower();
    return total;
}

// A source as the generic opener gives it, with the areas that hold data: only those move.
class AllocatedFile : public vfs::detail::FileBase {
public:
    AllocatedFile(vfs::File file, vfs::Extents extents) : file_(std::move(file)), extents_(std::move(extents)) {}

    bool isValid() const override { return file_.impl()->isValid(); }
    void close() override { file_.impl()->close(); }
    int read(int64_t offset, vfs::ReadSpan span) override { return file_.impl()->read(offset, span); }
    int read(vfs::ReadRequests const& requests) override { return file_.impl()->read(requests); }
    int alignment() const override { return file_.impl()->alignment(); }
    vfs::Extents extents() const override { return extents_; }
    vfs::NativeHandle handle() const override { return file_.impl()->handle(); }
    std::string name() const override { return file_.impl()->name(); }
    int64_t size() const override { return file_.impl()->size(); }
    vfs::FileType type() const override { return file_.impl()->type(); }
    int64_t generation() const override { return file_.impl()->generation(); }

private:
    vfs::File file_;
    vfs::Extents extents_;
};

// The data areas of a local file by SEEK_DATA and SEEK_HOLE; a file system that cannot tell
// reports the whole file, as the kernel does by default.
vfs::Extents localDataAreas(vfs::File const& file) {
    int const fd = std::any_cast<int>(file.impl()->handle());
    int64_t const size = file.impl()->size();
    vfs::Extents areas;
    int64_t at = 0;
    while (at < size) {
        off_t const data = ::lseek(fd, at, SEEK_DATA);
        if (data < 0) {
            if (errno == ENXIO) break;
            areas.add(vfs::Interval(at, size));
            break;
        }
        off_t hole = ::lseek(fd, data, SEEK_HOLE);
        if (hole < 0) hole = static_cast<off_t>(size);
        int64_t const end = std::min<int64_t>(hole, size);
        if (end > data) areas.add(vfs::Interval(data, end));
        at = end;
    }
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    return areas;
}

// The areas of a storage node's image (through its chain) that hold data, as its Storage
// service lists them; without that list, the whole image.
vfs::Extents imageDataAreas(pb::Target const& target, vfs::File const& file) {
    auto const& service = target.storage_service();
    int64_t const size = file.impl()->size();
    vfs::Extents areas;
    StorageClient client(zorv::proto::channel(Service::Agent));
    auto listed = client.ListExtents(zorv::UUID(service.image_id()), zorv::UUID(service.node().node_id()), 0, 0,
                                     static_cast<long>(size));
    if (!listed) {
        zorv::log::impl(4, false, "Listing the image's extents failed; the whole image is converted", "image_id",
                        to_string(zorv::UUID(service.image_id())), "error", listed.error().what());
        if (size > 0) areas.add(vfs::Interval(0, size));
        return areas;
    }
    for (auto const& extent : listed->extents()) {
        int64_t const end = std::min<int64_t>(extent.offset() + extent.length(), size);
        if (extent.length() > 0 && extent.offset() < end) areas.add(vfs::Interval(extent.offset(), end));
    }
    return areas;
}

std::filesystem::path partialPath(std::filesystem::path const& path) {
    auto partial = path;
    partial += ".tmp";
    return partial;
}

[[noreturn]] void throwErrno(char const* what, std::filesystem::path const& path) {
    zorv::Error error(std::error_code(errno, std::generic_category()), what);
    error.details().path(path.string());
    throw error;
}

// The destinations the conversions of this process write: another conversion into one of them
// is refused, a file a conversion created is known as its own (removed when it does not
// succeed), and a zbk image's partial file stays locked (flock, through a duplicate of its
// descriptor) until it is moved into place or removed, so that a partial file nobody holds any
// more, left by a process that was killed, is known as such.
//
// A destination is held by what it is, not by how its path is spelt: by its directory (device
// and inode) and name, and once it exists by the file itself (device and inode), so that a
// second name for it (a linked directory, a symbolic or hard link) finds it held.
struct Held {
    bool created = false;
    int lockFd = -1;
    // The file this conversion created, removed only while its name still names it.
    dev_t device = 0;
    ino_t inode = 0;
    std::vector<std::string> identities;
};

std::mutex& heldMutex() {
    static std::mutex m;
    return m;
}

// By the destination's text, as the conversion names it.
std::map<std::string, Held>& held() {
    static std::map<std::string, Held> paths;
    return paths;
}

// Every identity held, with the text of the destination that holds it.
std::map<std::string, std::string>& heldIdentities() {
    static std::map<std::string, std::string> identities;
    return identities;
}

std::string heldKey(std::filesystem::path const& path) {
    std::error_code ec;
    auto absolute = std::filesystem::absolute(path, ec);
    return (ec ? path : absolute).lexically_normal().string();
}

std::string fileIdentity(struct stat const& st) {
    return "file " + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

// The directory a name is in, by device and inode (whatever path reaches it), and the name.
std::string nameIdentity(std::filesystem::path const& path) {
    auto const name = path.filename();
    auto directory = path.parent_path();
    if (directory.empty()) directory = ".";
    struct stat st {};
    if (name.empty() || name == "." || name == ".." || ::stat(directory.c_str(), &st) != 0)
        return "path " + heldKey(path);
    return "name " + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + "/" + name.string();
}

[[noreturn]] void throwHeld(std::filesystem::path const& path) {
    errno = EBUSY;
    throwErrno("Another conversion writes this destination", path);
}

// Takes the destination for this conversion; refused while another conversion writes it, under
// this name or another.
void claim(std::filesystem::path const& path) {
    std::vector<std::string> identities{nameIdentity(path)};
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) identities.push_back(fileIdentity(st));
    auto const key = heldKey(path);
    std::lock_guard lock(heldMutex());
    if (held().count(key)) throwHeld(path);
    for (auto const& identity : identities)
        if (heldIdentities().count(identity)) throwHeld(path);
    for (auto const& identity : identities) heldIdentities().emplace(identity, key);
    held()[key].identities = std::move(identities);
}

// Takes the file the conversion opened under a destination it claimed: of two conversions that
// reached one file by different names, the first to open it keeps it.
void claimFile(std::filesystem::path const& path, struct stat const& st) {
    auto const key = heldKey(path);
    auto const identity = fileIdentity(st);
    std::lock_guard lock(heldMutex());
    auto const holder = heldIdentities().find(identity);
    if (holder != heldIdentities().end()) {
        if (holder->second != key) throwHeld(path);
        return;
    }
    heldIdentities().emplace(identity, key);
    held()[key].identities.push_back(identity);
}

// Marks the file the conversion created as its own, with what it is.
void noteCreated(std::filesystem::path const& path, struct stat const& st) {
    std::lock_guard lock(heldMutex());
    auto& entry = held()[heldKey(path)];
    entry.created = true;
    entry.device = st.st_dev;
    entry.inode = st.st_ino;
}

void noteLock(std::filesystem::path const& path, int lockFd) {
    std::lock_guard lock(heldMutex());
    held()[heldKey(path)].lockFd = lockFd;
}

// Gives the destination up; what was held for it comes back.
Held release(std::filesystem::path const& path) {
    std::lock_guard lock(heldMutex());
    auto found = held().find(heldKey(path));
    if (found == held().end()) return {};
    Held entry = found->second;
    for (auto const& identity : entry.identities) heldIdentities().erase(identity);
    held().erase(found);
    return entry;
}

// Removes the file a conversion created, as long as its name still names that file.
void removeCreated(std::filesystem::path const& path, Held const& entry, char const* what) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || st.st_dev != entry.device || st.st_ino != entry.inode) return;
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        zorv::log::impl(4, false, what, "path", path.string(), "error", std::strerror(errno));
}

void fsyncDirectoryOf(std::filesystem::path const& path) {
    auto directory = path.parent_path();
    if (directory.empty()) directory = ".";
    int dir = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
}

// Creates the partial file of a zbk image, locked. A partial file that no conversion holds (the
// lock is free: its process was killed) is a leftover and is replaced.
vfs::File createPartial(std::filesystem::path const& partial) {
    std::error_code ec;
    if (std::filesystem::exists(std::filesystem::symlink_status(partial, ec))) {
        int const old = ::open(partial.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
        if (old < 0) throwErrno("Cannot open the partial ZBK image beside the destination", partial);
        bool const free = ::flock(old, LOCK_EX | LOCK_NB) == 0;
        if (free) {
            zorv::log::impl(4, false, "Removing a partial ZBK image that no conversion holds", "path", partial.string());
            ::unlink(partial.c_str());
        }
        ::close(old);
        if (!free) {
            errno = EBUSY;
            throwErrno("Another conversion writes this destination", partial);
        }
    }
    auto file = vfs::local::open(partial, vfs::Read | vfs::Write | vfs::Exclusive);
    int const fd = std::any_cast<int>(file.impl()->handle());
    struct stat st {};
    if (::fstat(fd, &st) != 0) throwErrno("Cannot read the status of the partial ZBK image", partial);
    claimFile(partial, st);
    // Marked as this conversion's own before anything else can fail: a failure from here on
    // removes it.
    noteCreated(partial, st);
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) throwErrno("Cannot lock the partial ZBK image", partial);
    int const lockFd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (lockFd < 0) throwErrno("Cannot lock the partial ZBK image", partial);
    noteLock(partial, lockFd);
    return file;
}

char const* fileKind(mode_t mode) {
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISLNK(mode)) return "a symbolic link";
    return "neither a regular file nor a block device";
}

[[noreturn]] void throwNotAVolume(char const* side, std::filesystem::path const& path, mode_t mode) {
    zorv::Error error(zorv::proto::errc::BAD_PARAMETER, std::error_code(),
                      std::string("Conversion ") + side + " is " + fileKind(mode) +
                          ", which cannot be read or written at offsets",
                      zorv::proto::Error::SEV_ERROR);
    error.details().path(path.string());
    throw error;
}

bool holdsAVolume(mode_t mode) { return S_ISREG(mode) || S_ISBLK(mode); }

// A local file a source reads: a regular file or a block device, read at offsets. Anything else
// is refused before it is opened, and the open never waits (a FIFO's would wait for a writer
// out of reach of any cancel); what was opened is checked again, so nothing swapped in between
// gets through.
vfs::File openSource(std::filesystem::path const& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && !holdsAVolume(st.st_mode)) throwNotAVolume("source", path, st.st_mode);
    int const fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        zorv::Error error(std::error_code(errno, std::system_category()), "Cannot open the conversion source");
        error.details().path(path.string());
        throw error;
    }
    // Owns the descriptor from here on.
    vfs::File file(std::make_shared<vfs::local::File>(path, fd));
    if (::fstat(fd, &st) != 0) throwErrno("Cannot read the status of the conversion source", path);
    if (!holdsAVolume(st.st_mode)) throwNotAVolume("source", path, st.st_mode);
    int const flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0)
        throwErrno("Cannot set up the conversion source", path);
    return file;
}

}  // namespace

vfs::File reader(Target const& target, std::shared_ptr<Hasher> hasher) {
    switch (target.target_case()) {
    case pb::Target::kZbk: {
        auto const& z = target.zbk();
        auto password = secret(z.password());
        std::vector<vfs::File> files;
        for (auto const& path : z.paths()) files.push_back(openSource(path));
        if (hasher) {
            // A file is known by its full path: images of one name may sit in different directories.
            for (int i = 0; i < z.paths_size(); ++i)
                files[static_cast<size_t>(i)] = hasher->open(
                    std::move(files[static_cast<size_t>(i)]), std::filesystem::absolute(z.paths(i)).lexically_normal().string());
        }
        // One path is that image alone, whatever parents it names.
        if (files.size() == 1) return vfs::File(std::make_shared<vfs::zbk::Image>(files.front(), password));
        return vfs::zbk::open(files, password);
    }
    case pb::Target::kChain: {
        std::vector<vfs::File> files;
        for (auto const& member : target.chain().targets()) files.push_back(reader(member, hasher));
        return vfs::File(std::make_shared<vfs::Chain>(std::move(files)));
    }
    case pb::Target::kFile: {
        auto file = openSource(target.file());
        auto areas = localDataAreas(file);
        return vfs::File(std::make_shared<AllocatedFile>(std::move(file), std::move(areas)));
    }
    case pb::Target::kQcow: {
        auto const& path = target.qcow().path();
        try {
            return vfs::File(std::make_shared<vfs::qcow::QCow>(openSource(path)));
        } catch (zorv::Error& e) {
            e.details().path(path);
            throw;
        }
    }
    case pb::Target::kStorageService: {
        auto file = vfs::target::open(target);
        auto areas = imageDataAreas(target, file);
        return vfs::File(std::make_shared<AllocatedFile>(std::move(file), std::move(areas)));
    }
    default:
        return vfs::target::open(target);
    }
}

zbk::ImageHeaders fromTarget(Target const& target) {
    if (target.has_zbk()) {
        auto const& z = target.zbk();
        if (z.has_metadata()) return zbk::fromMessage(z.metadata());
        if (z.paths_size() == 0) throw std::runtime_error("No path for ZBK source");
        return zbk::fromFile(openSource(z.paths(0)), secret(z.password()));
    }
    auto file = reader(target, nullptr);
    auto headers = defaultHeaders();
    headers.header.volume_bytes = static_cast<uint64_t>(file.impl()->size());
    headers.extension.allocated_bytes = static_cast<uint64_t>(extentBytes(file));
    return headers;
}

std::shared_ptr<zorv::storage::Backend> makeBackend(std::string const& bucket,
                                                    zorv::proto::storagenode::AtRestCredentials const& credentials,
                                                    zorv::secure_string const& serviceAccountKey) {
    auto creds = zorv::encryption::fromProto(credentials);
    vfs::FileSystem fs = vfs::google::bucketseam::open(bucket, vfs::local::filesystem(), serviceAccountKey);
    auto backend = std::make_shared<zorv::storage::Backend>([] { return vfs::target::gcsCacheSize(); }, fs, "/", "");
    auto provisioned = backend->provision(zorv::UUID::random(), creds, zorv::proto::storageencryption::AES_256_GCM_V1,
                                          zorv::storage::Presets::Cloud);
    if (!provisioned) {
        zorv::Error error = provisioned.error();
        error.details()["bucket"] = bucket;
        throw error;
    }
    return backend;
}

vfs::File writer(Target const& destination, Target const& source, int64_t size, zorv::UUID const& recoveryPointId,
                 zorv::UUID const& endpointId, std::optional<zorv::proto::convert::ForeignImage> const& foreign) {
    switch (destination.target_case()) {
    case pb::Target::kZbk: {
        auto const& z = destination.zbk();
        if (z.paths_size() != 1) throw std::runtime_error("Only one path allowed for ZBK writing");
        zbk::ImageHeaders headers;
        if (z.has_metadata()) {
            headers = zbk::fromMessage(z.metadata());
            if (headers.header.volume_bytes == 0) headers.header.volume_bytes = fromTarget(source).header.volume_bytes;
        } else {
            headers = fromTarget(source);
        }
        // The image is made beside its name and moved there once complete: no reader ever finds
        // a part of one under the real name. A name taken already is refused before anything
        // is written; a partial file left by a crashed conversion refuses a second one.
        std::filesystem::path const path(z.paths(0));
        std::error_code ec;
        if (std::filesystem::exists(std::filesystem::symlink_status(path, ec))) {
            errno = EEXIST;
            throwErrno("ZBK destination exists", path);
        }
        auto const partial = partialPath(path);
        claim(partial);
        try {
            auto file = createPartial(partial);
            return vfs::File(std::make_shared<vfs::zbk::Writer>(
                std::move(file), secret(z.password()), headers.header, headers.extension,
                std::span<char const>(headers.secondHeader.data(), headers.secondHeader.size())));
        } catch (...) {
            discardDestination(destination);
            throw;
        }
    }
    case pb::Target::kGcs: {
        auto const& g = destination.gcs();
        auto backend = makeBackend(g.bucket(), g.creds(), secret(g.service_account_key()));
        zorv::proto::storage::Image image;
        std::optional<zbk::ImageHeaders> sourceHeaders;
        if (source.has_zbk()) {
            sourceHeaders = fromTarget(source);
            image.mutable_id()->CopyFrom(zorv::proto::UUID(zorv::UUID(sourceHeaders->header.file_id)));
            image.mutable_parent_id()->CopyFrom(zorv::proto::UUID(zorv::UUID(sourceHeaders->header.parent_id)));
            image.mutable_volume_id()->CopyFrom(zorv::proto::UUID(zorv::UUID(sourceHeaders->extension.volume_id)));
        }
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
        bool const singleLink = source.single_link();
#pragma GCC diagnostic pop
        if (source.has_rbd() && !singleLink) image.mutable_parent_id()->CopyFrom(zorv::proto::UUID(zorv::UUID::null));
        image.set_size(size);
        if (g.has_image_id()) *image.mutable_id() = g.image_id();
        if (!image.has_id()) image.mutable_id()->CopyFrom(zorv::proto::UUID(zorv::UUID::random()));
        if (foreign) {
            zorv::UUID const foreignId = foreign->has_image_id() ? zorv::UUID(foreign->image_id()) : zorv::UUID::null;
            zorv::UUID const parent = image.has_parent_id() ? zorv::UUID(image.parent_id()) : zorv::UUID::null;
            if (foreignId == zorv::UUID::null || (parent != zorv::UUID::null && parent != foreignId)) {
                zorv::Error error(zorv::proto::errc::BAD_PARAMETER, std::error_code(),
                                  "Source's parent does not match foreign image", zorv::proto::Error::SEV_ERROR);
                error.details()["image_id"] = to_string(zorv::UUID(image.id()));
                error.details()["old_parent_id"] = to_string(foreignId);
                error.details()["parent_id"] = to_string(parent);
                throw error;
            }
            if (parent == zorv::UUID::null) image.mutable_parent_id()->CopyFrom(foreign->image_id());
            zorv::proto::storage::Image foreignImage;
            *foreignImage.mutable_id() = foreign->image_id();
            foreignImage.set_generation(foreign->generation());
            foreignImage.mutable_foreign()->PackFrom(foreign->volume());
            // The conversion opens the targets its caller named: only it may create such an image.
            zorv::storage::CreateImageOptions options;
            options.allowForeign = true;
            auto created = backend->createImage(foreignImage, std::nullopt, options);
            if (!created) throw created.error();
        }
        auto created = backend->createImage(image, std::nullopt);
        if (!created) throw created.error();
        google::protobuf::Timestamp time;
        if (sourceHeaders) time.set_seconds(zbk::unixSeconds(sourceHeaders->header.creation_time));
        return vfs::backend::writer(backend, *created, recoveryPointId, endpointId, time);
    }
    case pb::Target::kFile: {
        std::filesystem::path const path(destination.file());
        claim(path);
        try {
            // Opened without waiting (a FIFO would wait for a reader), created exclusively when
            // it is not there: a file that exists is taken as it is.
            int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
            bool created = false;
            if (fd < 0 && errno == ENOENT) {
                fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, 0644);
                created = fd >= 0;
            }
            if (fd < 0) throwErrno("Cannot open the conversion destination", path);
            vfs::File file(std::make_shared<vfs::local::File>(path, fd));
            struct stat st {};
            if (::fstat(fd, &st) != 0) throwErrno("Cannot read the status of the conversion destination", path);
            // The file this name reached may be another conversion's, under another name.
            claimFile(path, st);
            if (created) noteCreated(path, st);
            if (!holdsAVolume(st.st_mode)) throwNotAVolume("destination", path, st.st_mode);
            int const flags = ::fcntl(fd, F_GETFL);
            if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0)
                throwErrno("Cannot set up the conversion destination", path);
            if (::ftruncate(fd, size) != 0) throwErrno("Cannot size the conversion destination", path);
            return file;
        } catch (...) {
            discardDestination(destination);
            throw;
        }
    }
    case pb::Target::kStorageService:
    case pb::Target::kQcow:
        throw std::runtime_error("Unsupported conversion output format");
    default:
        throw std::runtime_error("Unknown conversion output format");
    }
}

void commitDestination(Target const& destination) {
    if (destination.has_file()) {
        // The file was flushed before it was closed; a new one's name is made lasting too.
        if (release(destination.file()).created) fsyncDirectoryOf(destination.file());
        return;
    }
    if (!destination.has_zbk() || destination.zbk().paths_size() != 1) return;
    std::filesystem::path const path(destination.zbk().paths(0));
    auto const partial = partialPath(path);
    // The lock is given up only once the partial file has its final name or is gone.
    struct Release {
        std::filesystem::path partial;
        ~Release() {
            if (int const fd = release(partial).lockFd; fd >= 0) ::close(fd);
        }
    } const releasing{partial};
    // On disk before it has its name: a crash never leaves a part of it under that name.
    int fd = ::open(partial.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throwErrno("Cannot open the written ZBK image", partial);
    int synced;
    do synced = ::fdatasync(fd); while (synced != 0 && errno == EINTR);
    int const saved = errno;
    ::close(fd);
    if (synced != 0) {
        errno = saved;
        throwErrno("Cannot flush the written ZBK image", partial);
    }
    // Never over a file that appeared meanwhile.
    if (::renameat2(AT_FDCWD, partial.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) != 0) {
        if (errno != EINVAL && errno != ENOSYS) throwErrno("Cannot move the ZBK image into place", path);
        if (::link(partial.c_str(), path.c_str()) != 0) throwErrno("Cannot move the ZBK image into place", path);
        ::unlink(partial.c_str());
    }
    fsyncDirectoryOf(path);
}

void discardDestination(Target const& destination) noexcept {
    if (destination.has_file()) {
        // A file this conversion made is not left behind looking like a whole volume; a file
        // or device that was there before stays, overwritten in part.
        Held const entry = release(destination.file());
        if (entry.created)
            removeCreated(destination.file(), entry, "Removing an unfinished conversion destination failed");
        return;
    }
    if (!destination.has_zbk() || destination.zbk().paths_size() != 1) return;
    auto const partial = partialPath(destination.zbk().paths(0));
    Held const entry = release(partial);
    if (entry.created) removeCreated(partial, entry, "Removing a partial ZBK image failed");
    if (entry.lockFd >= 0) ::close(entry.lockFd);
}

bool leftIncomplete(Target const& destination) {
    if (!destination.has_file()) return false;
    std::lock_guard lock(heldMutex());
    auto found = held().find(heldKey(destination.file()));
    return found != held().end() && !found->second.created;
}

std::string destinationName(Target const& destination, vfs::File const& file) {
    if (destination.has_zbk() && destination.zbk().paths_size() == 1)
        return std::filesystem::path(destination.zbk().paths(0)).filename().string();
    return file.impl()->name();
}

void clearUnwritten(vfs::File const& destination, vfs::Extents const& written, int64_t end) {
    int const fd = std::any_cast<int>(destination.impl()->handle());
    vfs::Extents gaps;
    if (end > 0) gaps.add(vfs::Interval(0, end));
    gaps -= written;
    std::vector<char> zeros;
    for (auto const& gap : gaps) {
        int64_t at = gap.lower();
        while (at < gap.upper()) {
            zorv::Interruptible::checkpoint();
            // Only what holds data: a new file's holes read as zeros already.
            off_t const data = ::lseek(fd, at, SEEK_DATA);
            if (data < 0 && errno == ENXIO) return;
            int64_t const from = data < 0 ? at : static_cast<int64_t>(data);
            if (from >= gap.upper()) break;
            off_t const hole = data < 0 ? -1 : ::lseek(fd, from, SEEK_HOLE);
            int64_t const to = hole < 0 ? gap.upper() : std::min<int64_t>(hole, gap.upper());
            if (::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, from, to - from) != 0) {
                if (zeros.empty()) zeros.assign(size_t{1} << 20, '\0');
                for (int64_t p = from; p < to;) {
                    auto const n = static_cast<size_t>(std::min<int64_t>(to - p, static_cast<int64_t>(zeros.size())));
                    int const w = destination.write(p, std::span<char const>(zeros.data(), n));
                    if (w <= 0) throw std::runtime_error("short write to conversion destination");
                    p += w;
                }
            }
            at = to;
        }
    }
}

AsyncWriter::AsyncWriter(vfs::File destination, int64_t alignment)
    : destination_(std::move(destination)), alignment_(std::max<int64_t>(alignment, 1)), ring_(RingSize, '\0') {
    future_ = std::async(std::launch::async, [this] { run(); });
}

AsyncWriter::~AsyncWriter() {
    stop();
    if (future_.valid()) future_.wait();
}

void AsyncWriter::stop() {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    stopped_ = true;
    cv_.notify_all();
}

void AsyncWriter::run() {
    pthread_setname_np(pthread_self(), "ConvertWriter");
    try {
        std::unique_lock lock(mutex_);
        while (true) {
            cv_.wait(lock, [&] { return stopped_ || !queue_.empty(); });
            if (queue_.empty()) break;
            auto [offset, span] = queue_.front();
            queue_.pop_front();
            lock.unlock();
            size_t done = 0;
            while (done < span.size()) {
                int n = destination_.write(offset + static_cast<int64_t>(done), span.subspan(done));
                if (n <= 0) throw std::runtime_error("short write to conversion destination");
                done += static_cast<size_t>(n);
            }
            lock.lock();
            used_ -= static_cast<int64_t>(span.size());
            cv_.notify_all();
        }
    } catch (...) {
        std::lock_guard lock(mutex_);
        stopped_ = true;
        ended_ = true;
        cv_.notify_all();
        throw;
    }
    std::lock_guard lock(mutex_);
    ended_ = true;
    cv_.notify_all();
}

size_t AsyncWriter::handOver(int64_t offset, std::span<char const> data) {
    std::unique_lock lock(mutex_);
    int64_t room = 0;
    // Short of the whole piece, only whole units of the alignment go.
    auto usable = [&] {
        int64_t const free = RingSize - std::max(position_, used_);
        return free >= static_cast<int64_t>(data.size()) ? free : free - free % alignment_;
    };
    while ((room = usable()) == 0) {
        if (ended_ || stopped_) {
            lock.unlock();
            future_.get();
            throw std::runtime_error("conversion writer stopped");
        }
        cv_.wait(lock);
    }
    if (ended_) {
        lock.unlock();
        future_.get();
        throw std::runtime_error("conversion writer stopped");
    }
    size_t n = std::min(data.size(), static_cast<size_t>(room));
    int64_t at = position_;
    // The room is this thread's alone until it is queued, so the copy runs unlocked.
    lock.unlock();
    std::memcpy(ring_.data() + at, data.data(), n);
    lock.lock();
    queue_.emplace_back(offset, std::span<char const>(ring_.data() + position_, n));
    used_ += static_cast<int64_t>(n);
    position_ += static_cast<int64_t>(n);
    if (position_ == RingSize) position_ = 0;
    cv_.notify_all();
    return n;
}

void AsyncWriter::finish() {
    stop();
    future_.get();
}

}  // namespace convert
