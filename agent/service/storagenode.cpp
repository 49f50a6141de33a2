#include "service/storagenode.h"

#include <chrono>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include <google/protobuf/util/field_mask_util.h>

#include "common/config/config.h"
#include "common/crypto/storageencryption.h"
#include "common/proto/secrets.h"
#include "os/errors/categories.h"
#include "os/errors/error.h"
#include "provider/storage/storageprovider.h"
#include "service/callertrust.h"
#include "service/jobservice.h"
#include "storage/backend/backend.h"
#include "storage/engine/cipherutils.h"
#include "vfs/google/google.h"
#include "vfs/local.h"

using namespace zorv;
namespace psn = zorv::proto::storagenode;
using google::protobuf::util::FieldMaskUtil;

namespace {

source_location here(char const* rpc, std::uint32_t line) {
    return source_location{"agent/service/storagenode", rpc, line};
}

#define ZORV_STORAGENODE_CALL(rpc, ...) serviceCall(context, __VA_ARGS__, Details(), here(rpc, __LINE__))
// A call that changes this machine's storage nodes or opens a path of it: served only to those
// that act on this machine.
#define ZORV_STORAGENODE_MACHINE_CALL(rpc, ...)                                                  \
    serviceCall(                                                                                 \
        context,                                                                                 \
        [&, body = __VA_ARGS__] {                                                                \
            requireMachineAuthority(*context, "StorageNode." rpc);                               \
            body();                                                                              \
        },                                                                                       \
        Details(), here(rpc, __LINE__))

template <typename T>
T must(ex::expected<T> result) {
    if (!result.has_value()) throw result.error();
    return std::move(*result);
}

inline void must(ex::expected<void> const& result) {
    if (!result.has_value()) throw result.error();
}

Error badParameter(std::string const& message) {
    return Error(proto::make_error_code(proto::errc::BAD_PARAMETER), message, proto::Error::SEV_ERROR);
}

}  // namespace

StorageNodeService::StorageNodeService(StorageProvider& provider) : m_provider(provider) {}

StorageNodeService::~StorageNodeService() = default;

grpc::Status StorageNodeService::Create(grpc::ServerContext* context, psn::CreateRequest const* request,
                                        psn::CreateResponse* response) {
    return ZORV_STORAGENODE_MACHINE_CALL("Create", [this, request, response] {
        *response->mutable_node_id() = must(m_provider.createNode(request->node()));
    });
}

grpc::Status StorageNodeService::Delete(grpc::ServerContext* context, psn::DeleteRequest const* request,
                                        psn::DeleteResponse*) {
    return ZORV_STORAGENODE_MACHINE_CALL("Delete", [this, request] {
        auto node = must(m_provider.storageNode(UUID(request->node_id())));
        must(m_provider.deleteNode(node->id()));
    });
}

grpc::Status StorageNodeService::Query(grpc::ServerContext* context, psn::QueryRequest const* request,
                                       psn::QueryResponse* response) {
    return ZORV_STORAGENODE_CALL("Query", [this, context, request, response] {
        // The repository's data key in the clear is all a machine's answer is for.
        bool const trusted = mayReceiveSecrets(*context);
        if (request->has_machine_id() && !trusted) refuseSecrets("A StorageNode Query naming a machine");
        UUID const nodeId(request->node_id());
        auto node = must(m_provider.storageNode(nodeId));
        // Unredacted for the callers that may hold secrets: a seed drive reads its destination's
        // credentials from here. Every other caller sees the node as List shows it.
        auto message = node->toMessage();
        if (!trusted) proto::maskSecrets(message);
        if (request->has_machine_id()) {
            auto backend = must(m_provider.backendBySet(nodeId, UUID(request->machine_id())));
            message.set_compression(backend->compression());
            auto utils = backend->cipherUtils();
            if (!utils) {
                throw Error(proto::make_error_code(proto::errc::STORAGE_NOT_PROVISIONED),
                            "The node's repository is not open", proto::Error::SEV_ERROR);
            }
            auto* encryption = message.mutable_encryption();
            encryption->set_cipher_suite(utils->suite());
            auto key = utils->masterDataKey();
            encryption->set_wrapping_key(std::string(key.begin(), key.end()));
        }
        *response->mutable_node() = std::move(message);
    });
}

grpc::Status StorageNodeService::Update(grpc::ServerContext* context, psn::UpdateRequest const* request,
                                        psn::UpdateResponse*) {
    return ZORV_STORAGENODE_MACHINE_CALL("Update", [this, request] {
        auto const mask = request->has_update_mask() ? request->update_mask()
                                                     : FieldMaskUtil::GetFieldMaskForAllFields<psn::Node>();
        auto const oldCreds = encryption::fromProto(request->old_creds());
        must(m_provider.updateNode(request->node(), mask, oldCreds));
    });
}

grpc::Status StorageNodeService::UpdateCredentials(grpc::ServerContext* context,
                                                   psn::UpdateCredentialsRequest const* request,
                                                   psn::UpdateCredentialsResponse*) {
    return ZORV_STORAGENODE_MACHINE_CALL("UpdateCredentials", [this, request] {
        auto node = must(m_provider.storageNode(UUID(request->node_id())));
        switch (request->action_case()) {
        case psn::UpdateCredentialsRequest::kChangeCredentials: {
            auto const& change = request->change_credentials();
            must(node->changeCreds(encryption::fromProto(change.old_credentials()),
                                   encryption::fromProto(change.new_credentials())));
            return;
        }
        case psn::UpdateCredentialsRequest::kDeleteCredentials:
            must(node->deleteCreds(encryption::fromProto(request->delete_credentials().old_credentials())));
            return;
        case psn::UpdateCredentialsRequest::kAddCredentials: {
            auto const& add = request->add_credentials();
            auto const existing = encryption::fromProto(add.credentials());
            auto added = encryption::fromProto(add.new_credentials());
            switch (add.scope()) {
            case psn::UpdateCredentialsRequest::SCOPE_MASTER:
                added.scope = encryption::AtRestCredentials::Scope::Master;
                break;
            case psn::UpdateCredentialsRequest::SCOPE_METADATA:
                added.scope = encryption::AtRestCredentials::Scope::Meta;
                break;
            default:
                throw badParameter("Must specify scope on credentials");
            }
            must(node->addCreds(existing, added));
            return;
        }
        default:
            throw badParameter("Must specify action on credentials");
        }
    });
}

grpc::Status StorageNodeService::List(grpc::ServerContext* context, psn::ListRequest const*,
                                      psn::ListResponse* response) {
    return ZORV_STORAGENODE_CALL("List", [this, response] {
        auto const nodes = m_provider.nodes();
        for (auto const& node : nodes.get<StorageProvider::StorageNodeByID>()) {
            // Every secret masked, not only the passwords: this list goes to any caller.
            auto message = node->toMessage();
            proto::maskSecrets(message);
            *response->add_nodes() = std::move(message);
        }
    });
}

grpc::Status StorageNodeService::GetStatus(grpc::ServerContext* context, psn::GetStatusRequest const* request,
                                           psn::GetStatusResponse* response) {
    return ZORV_STORAGENODE_CALL("GetStatus", [this, request, response] {
        auto node = must(m_provider.storageNode(UUID(request->node_id())));
        auto const backends = must(node->activeBackends());
        for (auto const& backend : backends) {
            for (auto const& image : backend->activeImages()) {
                auto* status = response->add_active_images();
                *status->mutable_image_id() = image->id();
                auto const idle = std::chrono::steady_clock::now() - image->ioTime();
                status->set_idle_time_seconds(std::chrono::duration_cast<std::chrono::nanoseconds>(idle).count() /
                                              1'000'000'000);
            }
        }
    });
}

grpc::Status StorageNodeService::GetConfig(grpc::ServerContext* context, psn::GetConfigRequest const*,
                                           psn::GetConfigResponse*) {
    return ZORV_STORAGENODE_CALL("GetConfig", [] {});
}

grpc::Status StorageNodeService::SetConfig(grpc::ServerContext* context, psn::SetConfigRequest const*,
                                           psn::SetConfigResponse*) {
    return ZORV_STORAGENODE_CALL("SetConfig", [] {});
}

grpc::Status StorageNodeService::Check(grpc::ServerContext* context, proto::HealthCheckRequest const*,
                                       proto::HealthCheckResponse* response) {
    return ZORV_STORAGENODE_CALL("Check", [this, response] {
        auto diagnostics = m_provider.healthCheckDiagnostics();
        if (diagnostics.empty()) {
            response->set_status(proto::HealthCheckResponse::SERVING);
            return;
        }
        *response->mutable_diagnostics() = std::move(diagnostics);
        response->set_status(proto::HealthCheckResponse::UNHEALTHY);
    });
}

grpc::Status StorageNodeService::Test(grpc::ServerContext* context, psn::TestRequest const* request,
                                      psn::TestResponse*) {
    return ZORV_STORAGENODE_MACHINE_CALL("Test", [request] {
        auto const [fileSystem, root] = [request]() -> std::pair<vfs::FileSystem, std::filesystem::path> {
            switch (request->root_case()) {
            case psn::TestRequest::kPath:
                return {vfs::local::filesystem(), request->path()};
            case psn::TestRequest::kGcs: {
                auto const& gcs = request->gcs();
                if (!gcs.service_account_key().empty())
                    return {vfs::google::bucket::open(gcs.bucket(), gcs.service_account_key()), "/"};
                return {vfs::google::bucket::open(gcs.bucket(), vfs::google::defaultCredentials()), "/"};
            }
            default:
                throw Error(std::errc::invalid_argument, "Invalid filesystem root", proto::Error::SEV_ERROR);
            }
        }();
        auto const backend = std::make_shared<storage::Backend>(
            [] { return static_cast<int>(StartupConfig::instance()->gcsMaxCacheSize); }, fileSystem, root,
            std::string());
        auto const credentials = encryption::fromProto(request->credentials());
        must(backend->open(credentials));
    });
}
