#include <iostream>
#include <map>
#include <regex>
#include <stdexcept>

#include <fmt/format.h>
#include <google/protobuf/util/field_mask_util.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "backend/mirrowctl/mirrowctl.h"
#include "backend/mirrowctl/options.h"
#include "client/format/format.h"
#include "client/repository/repositoryclient.h"
#include "client/storagenode/storagenodeclient.h"
#include "errors.pb.h"
#include "os/base64.h"
#include "os/errors/error.h"
#include "os/file.h"
#include "os/startuperror.h"
#include "os/zallocator.h"

namespace mirrowctl {

namespace {
zorv::UUID readUUID(std::string const& text) {
    if (!zorv::UUID::isValid(text)) throw std::invalid_argument("Bad UUID");
    try {
        return zorv::UUID(text);
    } catch (...) {
        throw std::invalid_argument("Bad UUID");
    }
}
} // namespace

StorageNodeSpec::StorageNodeSpec(std::string const& text) {
    if (text == "cloud") {
        cloud = true;
        return;
    }
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        auto const comma = text.find(',', start);
        parts.push_back(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    switch (parts.size()) {
    case 4: serviceNodeId = readUUID(parts[3]); [[fallthrough]];
    case 3: targetName = parts[2]; [[fallthrough]];
    case 2: address = parts[1]; [[fallthrough]];
    case 1: nodeId = readUUID(parts[0]); break;
    default: throw std::invalid_argument("Invalid number of arguments for storage node spec");
    }
}

zorv::proto::storage::StorageNode StorageNodeSpec::protoNode() const {
    zorv::proto::storage::StorageNode node;
    if (cloud) {
        auto* c = node.mutable_zorv_cloud();
        c->set_talq_url(talqURL);
        c->set_portal_url(portalURL);
        c->set_username(zorvUser);
        c->set_password(zorvPass);
        c->set_api_url(apiURL);
        c->set_api_token(apiToken);
        c->set_machine_url(machineURL);
        c->set_image_password_hash(imagePasswordHash);
        c->set_masq_user(masqUser);
        return node;
    }
    *node.mutable_node_id() = nodeId;
    auto* s = node.mutable_server();
    s->set_address(address.empty() ? "localhost:40051" : address);
    s->set_wan_address(wanAddress);
    std::string const name = targetName.empty() ? commonName(address) : targetName;
    s->set_target_name_override(name);
    if (serviceNodeId != zorv::UUID()) {
        *s->mutable_service_node_id() = serviceNodeId;
    } else {
        static std::regex const pattern(R"([^@]*@([0-9\-]*))");
        std::smatch match;
        if (std::regex_match(name, match, pattern)) *s->mutable_service_node_id() = zorv::UUID(match[1].str());
    }
    return node;
}

std::string nodeName(zorv::UUID const& nodeId) {
    static std::map<zorv::UUID, std::string> cache;
    if (auto it = cache.find(nodeId); it != cache.end()) return it->second;
    if (nodeId == zorv::UUID()) return "null";
    StorageNodeClient client(channel());
    auto node = client.Query(nodeId);
    if (!node) return id(nodeId);
    cache[nodeId] = node->name();
    return node->name();
}

void debase64(nlohmann::json& json) {
    if (!json.is_object()) return;
    if (auto outer = json.find("attributes"); outer != json.end() && outer->is_object()) {
        if (auto inner = outer->find("attributes"); inner != outer->end() && inner->is_object())
            for (auto& [key, value] : inner->items()) value = zorv::base64::decode(value.get<std::string>());
    }
    if (auto images = json.find("images"); images != json.end() && (images->is_array() || images->is_object()))
        for (auto& image : *images) debase64(image);
}

std::string django_pbkdf2_sha256_hash(std::string const& passwordText) {
    static char const alphabet[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    std::string salt;
    for (int i = 0; i < 12; ++i) {
        unsigned char random[4];
        if (RAND_bytes(random, sizeof random) != 1)
            throw zorv::Error(zorv::proto::make_error_code(zorv::proto::errors::UNKNOWN), "RAND_bytes failed");
        std::uint32_t const n = static_cast<std::uint32_t>(random[0]) | static_cast<std::uint32_t>(random[1]) << 8 |
                                static_cast<std::uint32_t>(random[2]) << 16 | static_cast<std::uint32_t>(random[3]) << 24;
        salt += alphabet[n % 62];
    }
    zorv::secure_string const secret(passwordText.c_str());
    zorv::secure_string key(32, '\0');
    if (PKCS5_PBKDF2_HMAC(secret.data(), static_cast<int>(secret.size()),
                          reinterpret_cast<unsigned char const*>(salt.data()), static_cast<int>(salt.size()), 10000,
                          EVP_sha256(), 32, reinterpret_cast<unsigned char*>(key.data())) != 1)
        throw zorv::Error(zorv::proto::make_error_code(zorv::proto::errors::UNKNOWN), "PBKDF2 failed");
    return fmt::format("pbkdf2_sha256${}${}${}", 10000, salt, zorv::base64::encode(std::string(key.data(), key.size())));
}

namespace {
std::string readKeyFile(std::string const& path) {
    auto content = zorv::file::read(path);
    if (!content) {
        // Named as the key file it was given as, for the line the user reads first.
        zorv::Error error(zorv::proto::errc::FAILED_TO_READ_FILE, content.error().systemCode(),
                          "Cannot read the key file " + path);
        error.details().path(path);
        throw error;
    }
    return *content;
}
} // namespace

void createStorage(zorv::proto::storagenode::Node node) {
    using zorv::proto::storageencryption::AES_256_GCM_V1;
    using zorv::proto::storageencryption::AES_256_GMAC_V1;
    auto* encryption = node.mutable_encryption();
    if (!password.empty()) {
        encryption->set_cipher_suite(AES_256_GCM_V1);
        encryption->mutable_creds()->mutable_symmetric()->set_password(password);
    } else if (!publicKeyFile.empty()) {
        encryption->set_cipher_suite(AES_256_GCM_V1);
        auto* asymmetric = encryption->mutable_creds()->mutable_asymmetric();
        asymmetric->set_public_key(readKeyFile(publicKeyFile));
        if (!privateKeyFile.empty()) asymmetric->set_private_key(readKeyFile(privateKeyFile));
    } else if (!privateKeyFile.empty()) {
        throw zorv::Error(zorv::proto::make_error_code(zorv::proto::errors::BAD_PARAMETER),
                          "Must specify public key with private key", zorv::proto::Error::SEV_ERROR);
    } else if (!encryption->has_creds()) {
        encryption->set_cipher_suite(AES_256_GMAC_V1);
    }
    StorageNodeClient client(channel());
    // A refusal is the command's failure: the node was not created.
    auto created = client.Create(node);
    if (!created) throw created.error();
}

void updateStorage(zorv::proto::storagenode::Node node, google::protobuf::FieldMask const& mask) {
    zorv::proto::storagenode::UpdateRequest request;
    *request.mutable_node() = std::move(node);
    *request.mutable_update_mask() = mask;
    std::cout << google::protobuf::util::FieldMaskUtil::ToString(mask) << std::endl;
    StorageNodeClient client(channel());
    auto updated = client.Update(request);
    if (!updated) throw updated.error();
}

void deleteStorage(std::vector<zorv::UUID> const& ids) {
    StorageNodeClient client(channel());
    for (auto const& nodeId : ids) {
        auto result = client.Delete(nodeId);
        if (!result) throw result.error();
    }
}

namespace {
std::string typeName(zorv::proto::storagenode::Node const& node) {
    using N = zorv::proto::storagenode::Node;
    switch (node.info_case()) {
    case N::kSmb: return "SMB";
    case N::kNfs: return "NFS";
    case N::kIscsi: return "iSCSI";
    case N::kMarlode: return "Marlode";
    case N::kLocal: return "Local";
    case N::kNtfs: return "NTFS";
    case N::kExternal: return "External";
    case N::kGcs: return "GCS";
    case N::kBucket: return "Bucket";
    case N::kAzure: return "Azure";
    case N::kS3: return "S3";
    // The agent's own name for the kind, as its logs and node list give it.
    case N::kLocalDirectory: return "LocalDirectory";
    default: return "Unknown";
    }
}
} // namespace

void listStorage() {
    StorageNodeClient client(channel());
    auto nodes = client.List();
    if (!nodes) throw nodes.error();
    Table table{{"NAME", "TARGET", "SIZE", "USED", "FREE", "TYPE", "NODE", "SERIAL", "SEED"}};
    for (auto const& node : *nodes)
        table.push_back({node.name(), node.target(), bytes_int64(node.size(), ""),
                         bytes_int64(node.size() - node.free(), ""), bytes_int64(node.free(), ""), typeName(node),
                         id(zorv::UUID(node.id())),
                         node.has_backing_media_info() ? node.backing_media_info().serial() : "unknown",
                         node.has_seed_info() ? "YES" : "NO"});
    printTable(table);
    // A node listed but not served says why below the table, where no column parser reads.
    for (auto const& node : *nodes) {
        if (node.state() != zorv::proto::storagenode::Node::ERRORED) continue;
        // An error without a text of its own (DUPLICATE_STORAGE_NODE_UUID) is named by its code.
        std::string why = node.error().message();
        if (why.empty()) why = zorv::oneLine(zorv::Error(node.error()));
        std::cout << "node " << node.name() << " (" << id(zorv::UUID(node.id())) << ") is not served: " << why
                  << "\n";
    }
    std::cout << std::flush;
}

void inspectStorage(zorv::UUID const& node, std::vector<zorv::UUID> const& endpoints, bool fix) {
    RepositoryClient client(channel());
    for (auto const& endpoint : endpoints) {
        // A set that could not be inspected must not look inspected.
        auto result = client.InspectSet(node, endpoint, fix);
        if (!result) throw result.error();
    }
}

} // namespace mirrowctl
