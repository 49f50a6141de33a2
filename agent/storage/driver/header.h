// The storage header of a repository root: its files, its key slots, new headers with their
// presets and properties, opening a header into the repository keys, and credential changes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "common/crypto/storageencryption.h"
#include "os/errors/expected.h"
#include "storage/driver/presets.h"
#include "storagebackend_header.pb.h"
#include "storageencryption.pb.h"

namespace vfs {
class FileSystem;
}
namespace zorv::encryption {
class CipherSuite;
class CipherUtils;
}  // namespace zorv::encryption

namespace zorv::storage {

class StoragePaths;

struct Header {
    proto::storagebackend::StorageHeader header;
    // Generation of the header file when it was loaded: the precondition of a cloud save.
    std::int64_t generation = 0;
};

namespace Property {
inline constexpr char const* compression = "compression";
}

// Header files.
ex::expected<std::optional<Header>> loadFixedHeader(vfs::FileSystem const& fileSystem,
                                                    std::filesystem::path const& path);
ex::expected<std::optional<Header>> loadVersionedHeader(vfs::FileSystem const& fileSystem,
                                                        std::filesystem::path const& root);
ex::expected<std::filesystem::path> saveVersionedHeader(Header const& header, vfs::FileSystem const& fileSystem,
                                                        std::filesystem::path const& root);
ex::expected<void> saveHeader(Header const& header, vfs::FileSystem const& fileSystem, StoragePaths const& paths);
// The name of the numbered header file of a counter.
std::string versionedHeaderName(std::int32_t counter);

// Key slots.
bool matchingLabel(proto::storagebackend::StorageHeader const& header, encryption::AtRestCredentials::Scope scope,
                   std::string const& label);

// Creation and opening.
void initPresets(proto::storagebackend::StorageHeader& header, Presets presets);
ex::expected<void> validateProperties(proto::storagebackend::StorageHeader const& header);
ex::expected<std::shared_ptr<encryption::CipherUtils>> initNewHeader(Header& header,
                                                                     encryption::AtRestCredentials const& credentials,
                                                                     proto::storageencryption::CipherSuite suite);
ex::expected<std::shared_ptr<encryption::CipherUtils>> openHeader(proto::storagebackend::StorageHeader const& header,
                                                                  encryption::AtRestCredentials const& credentials);

// Credentials, on a header in memory.
ex::expected<void> testCreds(proto::storagebackend::StorageHeader const& header,
                             encryption::AtRestCredentials const& credentials);
ex::expected<void> changeCreds(proto::storagebackend::StorageHeader& header,
                               encryption::AtRestCredentials const& oldCredentials,
                               encryption::AtRestCredentials const& newCredentials);
ex::expected<void> addCreds(proto::storagebackend::StorageHeader& header,
                            encryption::AtRestCredentials const& authorising,
                            encryption::AtRestCredentials const& newCredentials, std::string const& label);
ex::expected<void> deleteCreds(proto::storagebackend::StorageHeader& header,
                               encryption::AtRestCredentials const& credentials);

namespace detail {
// Key-slot primitives, exposed for the header's own tests. They raise their failures.
void setMasterKeyDigest(proto::storagebackend::WrappedMasterKey& record, secure_string const& masterKey,
                        std::shared_ptr<encryption::CipherSuite> const& suite);
void wrapMasterKey(proto::storagebackend::KeySlot& slot, secure_string const& masterKey,
                   encryption::AtRestCredentials const& credentials,
                   std::shared_ptr<encryption::CipherSuite> const& suite);
void newKeySlot(proto::storagebackend::Encryption& record, secure_string const& masterKey,
                encryption::AtRestCredentials const& credentials,
                std::shared_ptr<encryption::CipherSuite> const& suite, std::string const& label);
struct Unwrapped {
    std::int32_t slot = 0;
    secure_string key;
};
ex::expected<Unwrapped> unwrapMasterKey(proto::storagebackend::WrappedMasterKey const& record,
                                        encryption::AtRestCredentials const& credentials);
ex::expected<std::shared_ptr<encryption::CipherSuite>> openStorage(proto::storagebackend::StorageHeader const& header);
}  // namespace detail

}  // namespace zorv::storage
