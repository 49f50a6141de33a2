/*
 * Runs the Repository, StorageNode and Storage services on one loopback server over an encrypted
 * local-directory node in a temporary folder, and lets a test bend what two of them answer. Images
 * are written straight into the node's backend, past the services, while points are created by a
 * client through the server. The alterations sit in mutex-guarded containers that the Query
 * handlers consult after the real service has answered, so the stored data never changes. The
 * constructor builds from the provider up to the client, and the destructor takes the same chain
 * down from the client.
 */
#include "provider/localbackup/linkstorage.h"

#include <mutex>
#include <set>

#include "service/repositoryfixture.h"
#include "service/storage.h"

namespace zorv::test {

namespace {

// The real Repository service, with a hook per point that changes its Query answer.
class AlteredRepository final : public pr::Repository::Service {
public:
    explicit AlteredRepository(RepositoryService& real) : m_real(real) {}

    // Create and Query are the calls forwarded to the real service; the generated gRPC base
    // answers other calls with UNIMPLEMENTED.
    grpc::Status Create(grpc::ServerContext* context, pr::CreateRequest const* request,
                        pr::CreateResponse* response) override {
        return m_real.Create(context, request, response);
    }
    grpc::Status Query(grpc::ServerContext* context, pr::QueryRequest const* request,
                       pr::QueryResponse* response) override {
        auto status = m_real.Query(context, request, response);
        // A failed answer goes back as it is, so a change only sees a point from a successful
        // Query.
        if (!status.ok()) return status;
        std::function<void(pr::RecoveryPoint&)> change;
        {
            std::lock_guard lock(m_mutex);
            // The function is copied out and runs after the lock is released, so a change may
            // itself call alter() without deadlocking.
            if (auto found = m_changes.find(UUID(request->id())); found != m_changes.end()) change = found->second;
        }
        if (change) change(*response->mutable_point());
        return status;
    }
    void alter(UUID const& point, std::function<void(pr::RecoveryPoint&)> change) {
        std::lock_guard lock(m_mutex);
        // A second change for the same point replaces the first instead of adding to it. An empty
        // function brings back the real answer, since Query skips it.
        m_changes[point] = std::move(change);
    }

private:
    // Not owned: the real service has to outlive this object.
    RepositoryService& m_real;
    std::mutex m_mutex;
    std::map<UUID, std::function<void(pr::RecoveryPoint&)>> m_changes;
};

// The real Storage service, answering Query for the images named as marked corrupt.
class AlteredStorage final : public StorageService {
public:
    using StorageService::StorageService;

    grpc::Status Query(grpc::ServerContext* context, proto::storage::QueryRequest const* request,
                       proto::storage::QueryResponse* response) override {
        // The real Query runs before the lock is taken, so the mutex covers just the lookup in the
        // set.
        auto status = StorageService::Query(context, request, response);
        std::lock_guard lock(m_mutex);
        if (status.ok() && m_corrupt.count(UUID(request->image_id()))) response->mutable_image()->set_corrupt(true);
        return status;
    }
    void markCorrupt(UUID const& image) {
        std::lock_guard lock(m_mutex);
        m_corrupt.insert(image);
    }

private:
    std::mutex m_mutex;
    std::set<UUID> m_corrupt;
};

}  // namespace

// Members are destroyed in reverse order, so the folder, declared first, goes after everything
// that keeps paths in it.
struct LinkStorage::Impl {
    TempDir dir;
    RecordingRefresh refresh;
    std::unique_ptr<LoopbackServer> refreshServer;
    std::shared_ptr<StorageProvider> provider;
    UUID nodeId;
    std::shared_ptr<storage::Backend> backend;
    std::unique_ptr<RepositoryService> repositoryService;
    std::unique_ptr<AlteredRepository> altered;
    std::unique_ptr<StorageNodeService> storageNodeService;
    std::unique_ptr<AlteredStorage> storageService;
    std::unique_ptr<LoopbackServer> server;
    std::unique_ptr<RepositoryClient> repository;
    UUID const endpoint = UUID::random();
    long made = 0;
};

LinkStorage::LinkStorage() : m_impl(std::make_unique<Impl>()) {
    auto& m = *m_impl;
    fs::path const dir = m.dir.path();
    ::setenv("__ZORV_MUTABLE_ROOT", (dir / "root").c_str(), 1);
    auto* config = StartupConfig::instance();
    config->serviceNodeId = UUID::random();
    config->tenantId = UUID::random();
    // Goes with the insecure flag that destination() sets.
    config->grpcSecureChannels = false;
    config->directorAddress = "127.0.0.1";
    config->storageOpts.clear();
    // The points made are reported to a refresh service of the test's own.
    m.refreshServer = std::make_unique<LoopbackServer>(&m.refresh);
    ::setenv("__ZORV_REFRESH_PORT", std::to_string(m.refreshServer->port()).c_str(), 1);

    StorageProvider::Settings settings;
    settings.mountBase = dir / "mnt";
    settings.startupTask = false;
    m.provider = std::make_shared<StorageProvider>(nullptr, settings);
    fs::create_directories(dir / "repo");
    proto::storagenode::Node message;
    message.set_name("dir");
    message.set_target((dir / "repo").string());
    // Called for its effect: touching the submessage marks it present, though no field of it is
    // set.
    message.mutable_local_directory();
    message.mutable_encryption()->set_cipher_suite(proto::storageencryption::AES_256_GCM_V1);
    message.mutable_encryption()->mutable_creds()->mutable_symmetric()->set_password("link-test-pw");
    m.nodeId = UUID::random();
    *message.mutable_id() = m.nodeId;
    auto node = std::make_shared<LocalDirectoryNode>(*m.provider, message);
    // One id serves as the message's id, the node's, the provider's default and the one given to
    // point() and destination().
    node->setId(m.nodeId);
    m.provider->addNode(node);
    must(node->provision(StorageNode::RemoteMountStrategy::Once));
    m.provider->setDefaultId(m.nodeId);
    m.backend = must(m.provider->backendBySet(m.nodeId, UUID::null));

    m.repositoryService = std::make_unique<RepositoryService>(*m.provider);
    m.altered = std::make_unique<AlteredRepository>(*m.repositoryService);
    m.storageNodeService = std::make_unique<StorageNodeService>(*m.provider);
    m.storageService = std::make_unique<AlteredStorage>(m.provider);
    // The server gets raw pointers, so the services must exist first and outlive it. The altered
    // Repository is registered in place of the real one, which is how client calls reach the
    // hooks.
    m.server = std::make_unique<LoopbackServer>(m.altered.get(), m.storageNodeService.get(), m.storageService.get());
    m.repository = std::make_unique<RepositoryClient>(m.server->channel());
}

// Users go before what they use: the client before its server, the server before the services it
// points to, the altered Repository before the real one it refers to, and all of them before the
// provider shuts down.
LinkStorage::~LinkStorage() {
    auto& m = *m_impl;
    m.repository.reset();
    m.server.reset();
    m.storageService.reset();
    m.storageNodeService.reset();
    m.altered.reset();
    m.repositoryService.reset();
    m.backend.reset();
    if (m.provider) m.provider->shutdown();
    m.provider.reset();
    m.refreshServer.reset();
}

proto::storage::StorageNode LinkStorage::destination() const {
    proto::storage::StorageNode d;
    *d.mutable_node_id() = m_impl->nodeId;
    d.mutable_server()->set_address("127.0.0.1:" + std::to_string(m_impl->server->port()));
    d.mutable_server()->set_insecure(true);
    return d;
}

UUID LinkStorage::image(UUID const& volume, std::map<std::string, std::string> const& attributes, bool finish) {
    proto::storage::Image message;
    UUID const id = UUID::random();
    *message.mutable_id() = id;
    *message.mutable_volume_id() = volume;
    message.set_size(16384);
    message.set_block_size(4096);
    for (auto const& [key, value] : attributes) (*message.mutable_attributes()->mutable_attributes())[key] = value;
    auto image = must(m_impl->backend->createImage(message, std::nullopt));
    // Fills the whole image in one write at offset 0: 16384 bytes are four blocks of 4096.
    std::string const data(16384, 'd');
    must(m_impl->backend->write(image, 0, {data.data(), data.size()}, false, {}, {}));
    // Without this step the image stays in the state of one still being written.
    if (finish) must(m_impl->backend->finishImage(image));
    return id;
}

pr::RecoveryPoint LinkStorage::point(std::vector<UUID> const& images) {
    google::protobuf::Timestamp time;
    // The counter is raised before use, so the first point gets 1700000001 and the second
    // 1700000002: each is a second newer, however quickly they are made. It has no lock, so points
    // are to be made from one thread at a time.
    time.set_seconds(1700000000 + ++m_impl->made);
    return must(m_impl->repository->Create(m_impl->endpoint, images, m_impl->nodeId, {}, time));
}

void LinkStorage::markCorrupt(UUID const& image) { m_impl->storageService->markCorrupt(image); }

void LinkStorage::alter(UUID const& point, std::function<void(pr::RecoveryPoint&)> change) {
    m_impl->altered->alter(point, std::move(change));
}

}  // namespace zorv::test
