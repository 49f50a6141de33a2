#include <algorithm>

#include "os/log/log.h"
#include "vfs/google/detail.h"

#define GCS_HERE(function) ::zorv::source_location{__FILE__, function, __LINE__}

namespace vfs::google {

namespace {

Time toVfsTime(std::chrono::system_clock::time_point t) { return std::chrono::file_clock::from_sys(t); }

gcs::StatusOr<gcs::BucketMetadata> fetchBucket(std::string const& name, gcs::Client const& client) {
    auto timing = Perf::instance().start(PerfType::GetBucketMetadata, name);
    return client.GetBucketMetadata(name);
}

}  // namespace

Bucket::Bucket(std::string const& name, gcs::Client client)
    : name_(name), client_(std::move(client)), metadata_(fetchBucket(name_, client_)) {}

bool Bucket::isValid() const { return metadata_.ok(); }
int Bucket::type() const { return FileSystemKind::Google; }
int Bucket::category() const { return 1; }
bool Bucket::isCloud() const { return true; }
bool Bucket::checkFlags(Flags flags) const { return flags == 1 || flags == 7 || flags == 15; }

template <typename F>
void Bucket::list(std::string const& prefix, Path const& path, F&& each) {
    std::string token;
    do {
        auto page = client_.ListObjects(name_, prefix, token, pageSize);
        if (!page) {
            // A failed page is never an empty directory.
            auto e = statusToError(page.status(), GCS_HERE("vfs::google::Bucket::list"));
            e.details().path(path.string()).bucket(name_);
            throw e;
        }
        for (auto const& object : page->items) each(object);
        token = page->nextPageToken;
    } while (!token.empty());
}

std::vector<Child> Bucket::children(Path const& path) {
    std::string const prefix = directoryName(path);
    auto timing = Perf::instance().start(PerfType::ListObjects, name_);
    std::vector<Child> out;
    list(prefix, path, [&](gcs::ObjectMetadata const& object) {
        std::string rest = object.name.substr(std::min(prefix.size(), object.name.size()));
        FileType kind = FileType::regular;
        if (auto slash = rest.find('/'); slash != std::string::npos) {
            rest.resize(slash);
            kind = FileType::directory;
        }
        if (rest.empty()) return;
        if (std::any_of(out.begin(), out.end(), [&](Child const& c) { return c.name == rest; })) return;
        Status status;
        status.type = kind;
        status.size = static_cast<uint64_t>(object.size);
        status.lastWriteTime = toVfsTime(object.timeCreated);
        out.emplace_back(rest, status);
    });
    return out;
}

bool Bucket::createDirectory(Path const& path) {
    if (path == "/") return true;
    auto name = directoryName(path);
    auto timing = Perf::instance().start(PerfType::InsertObject, name_);
    return client_.InsertObject(name_, name, {}).ok();
}

Time Bucket::lastWriteTime(Path const& path) {
    auto name = objectName(path);
    auto timing = Perf::instance().start(PerfType::GetObjectMetadata, name_);
    auto metadata = client_.GetObjectMetadata(name_, name);
    if (!metadata) {
        auto e = statusToError(metadata.status(), GCS_HERE("vfs::google::Bucket::lastWriteTime"));
        e.details().path(path.string()).bucket(name_);
        throw e;
    }
    return toVfsTime(metadata->timeCreated);
}

File Bucket::open(Path const& path, Flags flags, int64_t generation) {
    auto name = objectName(path);
    switch (static_cast<int>(flags)) {
        case 7: return File(std::make_shared<Writer>(name_, name, client_, 0));
        case 15: return File(std::make_shared<Writer>(name_, name, client_, generation));
        case 1: return File(std::make_shared<Reader>(name_, name, client_));
        default: throw std::runtime_error("Invalid flags for vfs::GCS::open: " + name);
    }
}

bool Bucket::removeIf(Path const& path, int64_t generation) {
    auto name = objectName(path);
    auto timing = Perf::instance().start(PerfType::DeleteObject, name_);
    return client_.DeleteObject(name_, name, generation).ok();
}

bool Bucket::remove(Path const& path) { return removeIf(path, -1); }

bool Bucket::removeDirectory(Path const& path) {
    auto name = directoryName(path);
    auto timing = Perf::instance().start(PerfType::DeleteObject, name_);
    return client_.DeleteObject(name_, name).ok();
}

uint64_t Bucket::removeAll(Path const& path) {
    if (type(path) == FileType::regular) {
        remove(path);
        return 1;
    }
    std::string const prefix = directoryName(path);
    auto timing = Perf::instance().start(PerfType::ListObjects, name_);
    // Collected first: deleting while paging would shift the pages under the token.
    std::vector<std::string> names;
    list(prefix, path, [&](gcs::ObjectMetadata const& object) { names.push_back(object.name); });
    for (auto const& name : names) {
        auto deletion = Perf::instance().start(PerfType::DeleteObject, name_);
        (void)client_.DeleteObject(name_, name);
    }
    return names.size();
}

FileType Bucket::type(Path const& path) {
    {
        auto timing = Perf::instance().start(PerfType::GetObjectMetadata, name_);
        if (client_.GetObjectMetadata(name_, objectName(path)).ok()) return FileType::regular;
    }
    auto timing = Perf::instance().start(PerfType::GetObjectMetadata, name_);
    auto marker = client_.GetObjectMetadata(name_, directoryName(path));
    if (marker.ok()) return FileType::directory;
    auto e = statusToError(marker.status(), GCS_HERE("vfs::google::Bucket::type"));
    e.details().path(path.string()).bucket(name_);
    throw e;
}

}  // namespace vfs::google
