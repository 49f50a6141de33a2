#pragma once

// The backups an agent keeps on its storage nodes, as a read-only file system: datastores
// (storage nodes), machines, recovery points and, as block files, their images. The whole tree
// is fetched when it is connected and never changes afterwards, so every operation is served
// from memory without a lock; only opening and reading an image go back to the agent.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "os/uuid.h"
#include "vfs/vfs.h"

namespace grpc {
class ChannelInterface;
}

namespace vfs {

// Whether the path is "/" (element-wise).
bool isRoot(Path const& path);

namespace image {

using Channel = std::shared_ptr<grpc::ChannelInterface>;

// The first element below the root and "/" followed by the rest; "/" splits into "/" and "/".
// A path without a root directory fails with invalid_argument.
std::pair<Path, Path> split(Path const& path);

// One image below a recovery point.
struct ImageNode {
    zorv::UUID nodeId;
    zorv::UUID imageId;
    vfs::Status status;
};

// One level of the tree: its entries by name (byte order), each owning its subtree.
template <typename T>
class Subsystem : public vfs::detail::FileSystemBase {
public:
    int type() const override;
    std::vector<Child> children(Path const& path) override;
    File open(Path const& path, Flags flags, int64_t generation) override;
    vfs::Status status(Path const& path) override;
    FileType type(Path const& path) override;
    // The level's own status: a directory of size 0.
    virtual vfs::Status status() const;

protected:
    Subsystem(Channel channel, std::optional<zorv::UUID> nodeId = std::nullopt);

    // Only the recovery-point level has one: the node that holds its images.
    std::optional<zorv::UUID> m_nodeId;
    Channel m_channel;
    std::map<std::string, T> m_entries;
    vfs::Status m_status;
};

class RecoveryPoint : public Subsystem<ImageNode> {
public:
    RecoveryPoint(Channel channel, zorv::UUID const& recoveryPointId, zorv::UUID const& nodeId);
};

class Machine : public Subsystem<RecoveryPoint> {
public:
    Machine(Channel channel, zorv::UUID const& endpointId, zorv::UUID const& nodeId);
};

class Datastore : public Subsystem<Machine> {
public:
    Datastore(Channel channel, zorv::UUID const& nodeId);
};

class Repository : public Subsystem<Datastore> {
public:
    // A failure anywhere while building is logged and posted, and leaves the root empty.
    explicit Repository(Channel channel);
    bool isValid() const override;
};

extern template class Subsystem<ImageNode>;
extern template class Subsystem<RecoveryPoint>;
extern template class Subsystem<Machine>;
extern template class Subsystem<Datastore>;

}  // namespace image

namespace repository {

// The tree of the agent at the address (its services' port unless the address names one);
// fails with invalid_argument ("address") when it shows no datastore.
FileSystem connect(std::string const& address);

}  // namespace repository

}  // namespace vfs
