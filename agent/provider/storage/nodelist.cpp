// The node list file: nodes.json, its protected credentials and the conversion of the old
// binary node file.

#include "provider/storage/nodelist.h"

#include <openssl/crypto.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <set>
#include <system_error>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/util/json_util.h>

#include "common/config/config.h"
#include "os/errors/error.h"
#include "os/crypto/keyfile.h"
#include "os/file.h"
#include "os/log/log.h"
#include "os/zallocator.h"
#include "provider/storage/storageprovider.h"
#include "storage/fileio.h"
#include "vfs/local.h"

namespace zorv::provider::embedded {
extern char const legacyNodesDescriptor[];
extern std::size_t const legacyNodesDescriptorSize;
} // namespace zorv::provider::embedded

namespace fs = std::filesystem;
using Node = zorv::proto::storagenode::Node;
using NodeList = zorv::proto::storagenode::NodeList;

namespace zorv::storage {

namespace {
fs::path keyDirectory() { return zorv::mutableRoot() / "common"; }
} // namespace

void localObfuscate(std::string& text) {
    // The key is made with the first protected value, in a directory of the owner's alone.
    auto protectedText = zorv::crypt::encrypt(text, keyDirectory());
    if (!protectedText) throw protectedText.error();
    OPENSSL_cleanse(text.data(), text.size());
    text = std::move(*protectedText);
}

void localDeobfuscate(std::string& text) {
    auto clear = zorv::crypt::decrypt(text, keyDirectory());
    if (!clear) throw clear.error();
    text = std::move(*clear);
    OPENSSL_cleanse(clear->data(), clear->size());
}

} // namespace zorv::storage

namespace {

// The SMB and iSCSI credentials, protected always (also when empty); fails the entry when they
// cannot be unprotected.
std::vector<std::string*> alwaysProtected(Node& node) {
    std::vector<std::string*> fields;
    if (node.has_smb()) {
        auto* smb = node.mutable_smb();
        fields = {smb->mutable_username(), smb->mutable_password()};
    } else if (node.has_iscsi()) {
        auto* i = node.mutable_iscsi();
        fields = {i->mutable_discovery_initiator_username(), i->mutable_discovery_initiator_password(),
                  i->mutable_discovery_server_username(),    i->mutable_discovery_server_password(),
                  i->mutable_session_initiator_username(),   i->mutable_session_initiator_password(),
                  i->mutable_session_server_username(),      i->mutable_session_server_password()};
    }
    auto* creds = node.mutable_encryption()->mutable_creds();
    if (creds->has_symmetric() && !creds->symmetric().password().empty())
        fields.push_back(creds->mutable_symmetric()->mutable_password());
    return fields;
}

// Protected only when not empty; a stored value that does not unprotect is kept as it stands.
std::vector<std::string*> protectedWhenSet(Node& node) {
    std::vector<std::string*> fields;
    auto* creds = node.mutable_encryption()->mutable_creds();
    if (creds->has_asymmetric()) fields.push_back(creds->mutable_asymmetric()->mutable_private_key());
    if (node.has_s3()) fields.push_back(node.mutable_s3()->mutable_secret_key());
    if (node.has_azure()) fields.push_back(node.mutable_azure()->mutable_connection_string());
    if (node.has_gcs()) fields.push_back(node.mutable_gcs()->mutable_api_token());
    std::erase_if(fields, [](std::string* f) { return f->empty(); });
    return fields;
}

void protect(Node& node) {
    for (auto* f : alwaysProtected(node)) zorv::storage::localObfuscate(*f);
    for (auto* f : protectedWhenSet(node)) zorv::storage::localObfuscate(*f);
}

void unprotect(Node& node) {
    for (auto* f : alwaysProtected(node)) zorv::storage::localDeobfuscate(*f);
    for (auto* f : protectedWhenSet(node)) {
        try {
            zorv::storage::localDeobfuscate(*f);
        } catch (zorv::Error const&) {
            // Written before it was protected, or by hand: taken as it stands.
        }
    }
}

zorv::Error listError(std::string const& message, std::string const& why) {
    zorv::Error e(std::make_error_code(std::errc::invalid_argument), message, zorv::proto::Error::SEV_ERROR);
    e.details()["why"] = why;
    return e;
}

// The list as text; protected values only, so no clear credential reaches the file's bytes.
zorv::ex::expected<zorv::secure_string> printList(NodeList const& list) {
    google::protobuf::util::JsonPrintOptions options;
    options.add_whitespace = true;
    options.always_print_primitive_fields = true;
    options.always_print_enums_as_ints = false;
    options.preserve_proto_field_names = false;
    std::string json;
    auto status = google::protobuf::util::MessageToJsonString(list, &json, options);
    if (!status.ok()) return listError("error creating nodes.json", std::string(status.message()));
    zorv::secure_string text(json.begin(), json.end());
    OPENSSL_cleanse(json.data(), json.size());
    return text;
}

// Writes the list atomically (NAME.tmp, sync, rename; mode 0600) into a 0700 directory.
zorv::ex::expected<void> writeList(fs::path const& path, NodeList const& list) {
    auto text = printList(list);
    if (!text) return text.error();
    fs::path const parent = path.parent_path();
    std::error_code ec;
    if (!fs::exists(fs::status(parent, ec))) {
        if (fs::create_directories(parent, ec) || !ec) {
            fs::permissions(parent, fs::perms::owner_all, fs::perm_options::replace, ec);
        }
        if (ec) {
            zorv::Error e(ec, "Unable to create config directory.", zorv::proto::Error::SEV_ERROR);
            e.details()["path"] = parent.string();
            return e;
        }
    }
    return zorv::file::write(path, *text);
}

std::string idText(Node const& node) { return zorv::to_string(node.id()); }

} // namespace

zorv::ex::expected<void> StorageProvider::loadNodeList() {
    NodeList list;
    std::error_code ec;
    fs::path const legacy = m_configDir / "nodes.proto";
    if (fs::exists(fs::status(m_nodeListPath, ec))) {
        auto text = zorv::file::read(m_nodeListPath);
        if (!text) {
            m_nodeListUnreadable = true;
            return text.error();
        }
        auto status = google::protobuf::util::JsonStringToMessage(*text, &list);
        OPENSSL_cleanse(text->data(), text->size());
        if (!status.ok()) {
            // The only copy of every target's definition: left as it is for someone to mend.
            m_nodeListUnreadable = true;
            auto e = listError("error parsing nodes.json", std::string(status.message()));
            e.details()["path"] = m_nodeListPath.string();
            return e;
        }
    } else {
        std::error_code legacyEc;
        if (!fs::exists(fs::status(legacy, legacyEc))) return {};
        auto converted = convertNodesProto();
        if (!converted) return converted.error();
        // The old file holds the credentials in the clear; it goes only once the new list
        // holds them.
        NodeList stored = *converted;
        try {
            for (auto& node : *stored.mutable_nodes()) protect(node);
        } catch (...) {
            return zorv::lippincott("Failure during encryption.");
        }
        auto written = writeList(m_nodeListPath, stored);
        if (!written) return written.error();
        list = std::move(stored);
    }

    std::error_code removed;
    if (!fs::remove(legacy, removed) && removed) {
        zorv::log::impl(4, false, "Failed to remove old nodes.proto", "error",
                        zorv::Error(removed, removed.message(), zorv::proto::Error::SEV_ERROR));
    }

    std::vector<Node> kept;
    for (auto const& entry : list.nodes()) {
        Node node = entry;
        node.mutable_encryption()->mutable_creds();
        try {
            unprotect(node);
            addNode(createNodePtr(node));
        } catch (...) {
            // One entry that cannot become a node must not cost the others; it is kept as read
            // so that the next start tries again.
            auto e = zorv::lippincott(zorv::NoLog{});
            zorv::log::impl(3, true, "Unable to load storage node entry; keeping it unchanged.", "node_id",
                            idText(entry), "error", e, "key_file", (zorv::mutableRoot() / "common" / "key").string());
            kept.push_back(entry);
        }
    }
    std::lock_guard lock(m_mutex);
    m_keptEntries = std::move(kept);
    return {};
}

zorv::ex::expected<void> StorageProvider::nodeListSavable() const {
    if (!m_nodeListUnreadable) return {};
    std::lock_guard lock(m_mutex);
    if (m_nodeListError) return *m_nodeListError;
    zorv::Error e(zorv::proto::make_error_code(zorv::proto::errc::FAILED_TO_WRITE_FILE),
                  "Node list not saved: the stored nodes.json could not be read at start", zorv::proto::Error::SEV_ERROR);
    e.details()["path"] = m_nodeListPath.string();
    return e;
}

zorv::ex::expected<void> StorageProvider::saveNodeList() const {
    if (m_nodeListUnreadable) {
        zorv::Error e(zorv::proto::make_error_code(zorv::proto::errc::FAILED_TO_WRITE_FILE),
                      "Node list not saved: the stored nodes.json could not be read at start", zorv::proto::Error::SEV_ERROR);
        e.details()["path"] = m_nodeListPath.string();
        zorv::log::impl(3, true, "Refusing to overwrite unreadable node list.", "path", m_nodeListPath.string());
        return e;
    }
    std::lock_guard lock(m_mutex);
    NodeList list;
    std::set<std::string> registered;
    try {
        for (auto const& node : m_nodes.get<StorageNodeRandomAccess>()) {
            if (node->isSeedDrive()) continue;
            Node message = node->toMessage();
            registered.insert(idText(message));
            if (message.has_marlode()) continue;
            message.mutable_encryption()->mutable_creds();
            protect(message);
            *list.add_nodes() = std::move(message);
        }
    } catch (...) {
        return zorv::lippincott("Failure during encryption.");
    }
    for (auto const& entry : m_keptEntries) {
        if (!registered.contains(idText(entry))) *list.add_nodes() = entry;
    }
    return writeList(m_nodeListPath, list);
}

zorv::ex::expected<NodeList> StorageProvider::convertNodesProto() const {
    namespace pb = google::protobuf;
    pb::FileDescriptorSet set;
    if (!set.ParseFromArray(zorv::provider::embedded::legacyNodesDescriptor,
                            static_cast<int>(zorv::provider::embedded::legacyNodesDescriptorSize)))
        return zorv::Error(zorv::proto::make_error_code(zorv::proto::errc::DATA_CORRUPTION),
                           "Embedded schema of the old node file does not parse");
    pb::DescriptorPool pool;
    for (auto const& file : set.file()) {
        if (!pool.BuildFile(file))
            return zorv::Error(zorv::proto::make_error_code(zorv::proto::errc::DATA_CORRUPTION),
                               "Embedded schema of the old node file does not build");
    }
    std::string const prefix = "zorv.proto.storage.";
    auto const* configType = pool.FindMessageTypeByName(prefix + "Config");
    if (!configType)
        return zorv::Error(zorv::proto::make_error_code(zorv::proto::errc::DATA_CORRUPTION),
                           "Embedded schema of the old node file lacks its Config");
    pb::DynamicMessageFactory factory(&pool);
    std::unique_ptr<pb::Message> config(factory.GetPrototype(configType)->New());
    auto loaded = zorv::storage::loadProtoFromFile(*config, vfs::local::filesystem(), m_configDir / "nodes.proto");
    if (!loaded) return loaded.error();

    auto field = [&](std::string const& name) {
        auto const* f = pool.FindFieldByName(prefix + name);
        if (!f) throw zorv::Error(zorv::proto::make_error_code(zorv::proto::errc::DATA_CORRUPTION),
                                  "Embedded schema of the old node file lacks " + name);
        return f;
    };
    auto text = [&](pb::Message const& m, std::string const& name) {
        return m.GetReflection()->GetString(m, field(name));
    };
    try {
        auto const* uuidValue = pool.FindFieldByName("zorv.proto.UUID.value");
        NodeList list;
        auto const* nodes = field("Config.nodes");
        auto const* refl = config->GetReflection();
        for (int i = 0; i < refl->FieldSize(*config, nodes); ++i) {
            pb::Message const& old = refl->GetRepeatedMessage(*config, nodes, i);
            auto const* oldRefl = old.GetReflection();
            Node* node = list.add_nodes();
            pb::Message const& oldId = oldRefl->GetMessage(old, field("Node.id"));
            node->mutable_id()->set_value(oldId.GetReflection()->GetString(oldId, uuidValue));
            node->set_name(text(old, "Node.name"));
            pb::Message const& profile = oldRefl->GetMessage(old, field("Node.profile"));
            auto const* pr = profile.GetReflection();
            node->set_server(text(profile, "Profile.server"));
            node->set_target(text(profile, "Profile.target"));
            zorv::log::impl(6, false, "Importing from nodes.proto", "node_id", node->id().value(), "server",
                            node->server(), "target", node->target());
            if (pr->HasField(profile, field("Profile.smb"))) {
                pb::Message const& smb = pr->GetMessage(profile, field("Profile.smb"));
                auto* out = node->mutable_smb();
                out->set_version(text(smb, "SMBProfile.version"));
                out->set_domain(text(smb, "SMBProfile.domain"));
                out->set_username(text(smb, "SMBProfile.username"));
                out->set_password(text(smb, "SMBProfile.password"));
            } else if (pr->HasField(profile, field("Profile.nfs"))) {
                pb::Message const& nfs = pr->GetMessage(profile, field("Profile.nfs"));
                node->mutable_nfs()->set_version(text(nfs, "NFSProfile.version"));
            } else if (pr->HasField(profile, field("Profile.iscsi"))) {
                pb::Message const& is = pr->GetMessage(profile, field("Profile.iscsi"));
                auto* out = node->mutable_iscsi();
                out->set_discovery_initiator_username(text(is, "iSCSIProfile.discovery_initiator_username"));
                out->set_discovery_initiator_password(text(is, "iSCSIProfile.discovery_initiator_password"));
                out->set_discovery_server_username(text(is, "iSCSIProfile.discovery_server_username"));
                out->set_discovery_server_password(text(is, "iSCSIProfile.discovery_server_password"));
                out->set_session_initiator_username(text(is, "iSCSIProfile.session_initiator_username"));
                out->set_session_initiator_password(text(is, "iSCSIProfile.session_initiator_password"));
                out->set_session_server_username(text(is, "iSCSIProfile.session_server_username"));
                out->set_session_server_password(text(is, "iSCSIProfile.session_server_password"));
            } else if (pr->HasField(profile, field("Profile.marlode"))) {
                node->mutable_marlode();
            }
            node->set_additional_options(text(profile, "Profile.additional_options"));
            if (pr->HasField(profile, field("Profile.encryption"))) {
                pb::Message const& enc = pr->GetMessage(profile, field("Profile.encryption"));
                int const suite = enc.GetReflection()->GetEnumValue(enc, field("Profile.Encryption.cipher_suite"));
                using Suite = zorv::proto::storageencryption::CipherSuite;
                switch (suite) {
                    case Suite::UNSPECIFIED:
                    case Suite::NULL_CIPHER:
                    case Suite::XX_HASH_V1:
                    case Suite::AES_256_GMAC_V1:
                        node->mutable_encryption()->set_cipher_suite(static_cast<Suite>(suite));
                        break;
                    case Suite::AES_256_GCM_V1:
                        node->mutable_encryption()->set_cipher_suite(Suite::AES_256_GCM_V1);
                        node->mutable_encryption()->mutable_creds()->mutable_symmetric()->set_password(
                            text(enc, "Profile.Encryption.password"));
                        break;
                    default:
                        node->mutable_encryption()->set_cipher_suite(Suite::UNSPECIFIED);
                }
            }
        }
        return list;
    } catch (...) {
        return zorv::lippincott(zorv::NoLog{});
    }
}
