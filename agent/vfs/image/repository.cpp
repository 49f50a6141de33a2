#include "vfs/image/repository.h"

#include <algorithm>
#include <ctime>
#include <system_error>
#include <type_traits>

#include "client/repository/repositoryclient.h"
#include "client/storagenode/storagenodeclient.h"
#include "common.pb.h"
#include "common/config/channel.h"
#include "common/config/service.h"
#include "os/errors/error.h"
#include "repository.pb.h"
#include "storagenode.pb.h"
#include "vfs/cache.h"
#include "vfs/errors.h"
#include "vfs/image/image.h"

namespace vfs {

bool isRoot(Path const& path) { return path.compare(Path("/")) == 0; }

namespace image {

namespace {

[[noreturn]] void fail(std::errc condition, Path const& path, zorv::source_location where) {
    zorv::Error error = vfs::detail::makeError(condition, "", where);
    error.details().path(path.string());
    throw error;
}

vfs::Status directory() {
    vfs::Status status;
    status.type = FileType::directory;
    status.size = 0;
    return status;
}

// Whole seconds in UTC as "%F-%T"; the nanoseconds are not shown.
std::string pointName(google::protobuf::Timestamp const& time) {
    std::time_t const seconds = static_cast<std::time_t>(time.seconds());
    std::tm utc{};
    char text[64] = {};
    if (!gmtime_r(&seconds, &utc) || std::strftime(text, sizeof text, "%F-%T", &utc) == 0)
        return std::to_string(time.seconds());
    return text;
}

// The last element that names something: for "/a/b" it is "b".
std::string lastElement(Path const& path) {
    std::string last;
    for (auto const& element : path) {
        if (element.empty() || element == "/") continue;
        last = element.string();
    }
    return last;
}

template <typename T>
T* find(std::map<std::string, T>& entries, Path const& head) {
    auto found = entries.find(head.string());
    return found == entries.end() ? nullptr : &found->second;
}

}  // namespace

std::pair<Path, Path> split(Path const& path) {
    if (!path.has_root_directory()) {
        throw vfs::detail::makeError(std::errc::invalid_argument, "", VFS_LOCATION("split"));
    }
    auto element = path.begin();
    // Past the root name and root directory.
    while (element != path.end() && (element->has_root_name() || element->has_root_directory())) ++element;
    if (element == path.end()) return {path, Path("/")};
    Path head = *element++;
    std::string rest;
    for (; element != path.end(); ++element) rest += "/" + element->string();
    return {head, Path(rest.empty() ? "/" : rest)};
}

template <typename T>
Subsystem<T>::Subsystem(Channel channel, std::optional<zorv::UUID> nodeId)
    : m_nodeId(std::move(nodeId)), m_channel(std::move(channel)), m_status(directory()) {}

template <typename T>
int Subsystem<T>::type() const {
    return FileSystemKind::Repository;
}

template <typename T>
vfs::Status Subsystem<T>::status() const {
    return m_status;
}

template <typename T>
std::vector<Child> Subsystem<T>::children(Path const& path) {
    if (path.empty() || isRoot(path)) {
        std::vector<Child> result;
        result.reserve(m_entries.size());
        for (auto const& [name, entry] : m_entries) {
            if constexpr (std::is_same_v<T, ImageNode>)
                result.emplace_back(name, entry.status);
            else
                result.emplace_back(name, entry.status());
        }
        return result;
    }
    if constexpr (std::is_same_v<T, ImageNode>) {
        fail(std::errc::not_a_directory, path, VFS_LOCATION("children"));
    } else {
        auto const [head, rest] = split(path);
        auto* entry = find(m_entries, head);
        if (!entry) fail(std::errc::not_a_directory, path, VFS_LOCATION("children"));
        return entry->children(rest);
    }
}

template <typename T>
FileType Subsystem<T>::type(Path const& path) {
    if (path.empty() || isRoot(path)) return FileType::directory;
    auto const [head, rest] = split(path);
    auto* entry = find(m_entries, head);
    if (!entry) fail(std::errc::no_such_file_or_directory, path, VFS_LOCATION("type"));
    if constexpr (std::is_same_v<T, ImageNode>) {
        // The names inside an image are its file system's, once that is mounted over it.
        if (!isRoot(rest)) fail(std::errc::not_a_directory, path, VFS_LOCATION("type"));
        return FileType::block;
    } else {
        return entry->type(rest);
    }
}

template <typename T>
vfs::Status Subsystem<T>::status(Path const& path) {
    if (path.empty() || isRoot(path)) return status();
    auto const [head, rest] = split(path);
    auto* entry = find(m_entries, head);
    if (!entry) fail(std::errc::no_such_file_or_directory, path, VFS_LOCATION("status"));
    if constexpr (std::is_same_v<T, ImageNode>) {
        if (!isRoot(rest)) fail(std::errc::not_a_directory, path, VFS_LOCATION("status"));
        return entry->status;
    } else {
        return entry->status(rest);
    }
}

template <typename T>
File Subsystem<T>::open(Path const& path, Flags flags, int64_t generation) {
    if constexpr (std::is_same_v<T, ImageNode>) {
        // Any image of the node opens, listed here or not; a name below one is not an image.
        if (path.has_root_directory() && !isRoot(split(path).second))
            fail(std::errc::not_a_directory, path, VFS_LOCATION("open"));
        std::string const last = lastElement(path);
        zorv::UUID const imageId(last.empty() ? path.string() : last);
        // Readers of the mounted tree read files of the image mostly in order: two windows
        // ahead keep the Storage service busy while the reader takes the current one.
        return vfs::cache::lru::open(vfs::image::open(*m_nodeId, imageId, m_channel), 2);
    } else {
        auto const [head, rest] = split(path);
        auto* entry = find(m_entries, head);
        if (!entry) fail(std::errc::no_such_file_or_directory, path, VFS_LOCATION("open"));
        return entry->open(rest, flags, generation);
    }
}

template class Subsystem<ImageNode>;
template class Subsystem<RecoveryPoint>;
template class Subsystem<Machine>;
template class Subsystem<Datastore>;

RecoveryPoint::RecoveryPoint(Channel channel, zorv::UUID const& recoveryPointId, zorv::UUID const& nodeId)
    : Subsystem(channel, nodeId) {
    auto answer = RepositoryClient(m_channel).Query(recoveryPointId, nodeId);
    if (!answer) throw answer.error();
    for (auto const& image : answer->point().images()) {
        // Named as the point spells the id.
        std::string const& name = image.id().value();
        if (m_entries.count(name)) continue;
        vfs::Status status;
        status.type = FileType::block;
        status.size = static_cast<uint64_t>(image.size());
        m_entries.emplace(name, ImageNode{nodeId, zorv::UUID(image.id()), status});
    }
}

Machine::Machine(Channel channel, zorv::UUID const& endpointId, zorv::UUID const& nodeId)
    : Subsystem(std::move(channel)) {
    auto points = RepositoryClient(m_channel).List(nodeId, endpointId, std::nullopt,
                                                    RepositoryClient::PointListSort::CreateDescending);
    if (!points) throw points.error();
    // Of two points within one second, the first listed (the newer) is shown.
    for (auto const& point : *points) m_entries.try_emplace(pointName(point.create_time()), m_channel, zorv::UUID(point.id()), nodeId);
}

Datastore::Datastore(Channel channel, zorv::UUID const& nodeId) : Subsystem(std::move(channel)) {
    auto points = RepositoryClient(m_channel).List(nodeId, zorv::UUID::null, std::nullopt,
                                                    RepositoryClient::PointListSort::CreateDescending);
    if (!points) throw points.error();
    // Newest first, so the name left for an endpoint is the one its oldest point gives.
    std::map<zorv::UUID, std::string> machines;
    for (auto const& point : *points) {
        zorv::UUID const endpoint(point.endpoint_id());
        auto const& attributes = point.attributes().attributes();
        auto moid = attributes.find("vmware_vm_moid");
        machines[endpoint] = moid != attributes.end() ? moid->second : zorv::to_string(endpoint);
    }
    // Of two endpoints with one name, the smaller id is shown.
    for (auto const& [endpoint, name] : machines) m_entries.try_emplace(name, m_channel, endpoint, nodeId);
}

Repository::Repository(Channel channel) : Subsystem(std::move(channel)) {
    try {
        auto nodes = StorageNodeClient(m_channel).List();
        if (!nodes) throw nodes.error();
        for (auto const& node : *nodes) {
            zorv::UUID const nodeId(node.id());
            std::string name = node.name();
            name.erase(std::remove(name.begin(), name.end(), '/'), name.end());
            if (name.empty()) name = zorv::to_string(nodeId);
            // Of two nodes with one name, the first listed is shown.
            m_entries.try_emplace(name, m_channel, nodeId);
        }
    } catch (...) {
        zorv::lippincott();
        m_entries.clear();
    }
}

bool Repository::isValid() const { return !m_entries.empty(); }

}  // namespace image

namespace repository {

FileSystem connect(std::string const& address) {
    zorv::proto::Server server;
    server.set_address(address);
    server.set_target_name_override(zorv::proto::getTargetNameOverride(Service::Agent));
    auto root = std::make_shared<image::Repository>(zorv::proto::channel(server, Service::Agent));
    if (!root->isValid()) {
        zorv::Error error = vfs::detail::makeError(std::errc::invalid_argument, "", VFS_LOCATION("connect"));
        error.details().address(address);
        throw error;
    }
    return FileSystem(std::move(root));
}

}  // namespace repository

}  // namespace vfs
