#pragma once

// One-line descriptions of storage targets for the log, without the account's secrets.

#include <string>

namespace zorv::proto {
class Server;
class ZORVCloud;
namespace storage {
class StorageNode;
}
} // namespace zorv::proto

namespace zorv::logutil {

std::string debugString(proto::ZORVCloud const& cloud);
std::string debugString(proto::Server const& server);
std::string debugString(proto::storage::StorageNode const& node);

} // namespace zorv::logutil
