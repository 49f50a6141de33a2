#pragma once
// Two storage sites for the replication tests: each a storage provider of its own whose
// local-directory node holds a real repository, served with the Storage, Repository and
// StorageNode services on its own loopback server, and reached only through storage
// combinations. The source site's Storage service records the read requests it answers and can
// cut its first block read of an image short with a storage error.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <google/protobuf/timestamp.pb.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/support/server_interceptor.h>

#include "client/storage/comboimages.h"
#include "client/storage/extentreader.h"
#include "client/storage/storagecombo.h"
#include "client/storage/streambase.h"
#include "client/storage/streamwriter.h"
#include "common/config/config.h"
#include "common/config/testpeers.h"
#include "os/errors/error.h"
#include "provider/storage/storageprovider.h"
#include "service/loopback.h"
#include "service/repository.h"
#include "service/repositoryfixture.h"
#include "service/storage.h"
#include "service/storagenode.h"
#include "service/storagenodes.h"
#include "tempdir.h"

namespace zorv::test {

// The Storage service of a site, recording the block and extent reads it serves.
class RecordingStorage : public StorageService {
public:
    explicit RecordingStorage(std::shared_ptr<StorageProvider> provider)
        : StorageService(std::move(provider), ReadBlocksThroughOverride{}) {}

    grpc::Status ReadBlocks(grpc::ServerContext* context, proto::storage::ReadBlocksRequest const* request,
                            grpc::ServerWriter<proto::storage::ReadBlocksResponse>* writer) override {
        {
            std::lock_guard lock(m_mutex);
            blockReads.push_back(*request);
        }
        long const hold = holdAfter.exchange(0);
        if (hold > 0) {
            // Serves the first bytes, then keeps the stream open and silent until the caller
            // goes away.
            proto::storage::ReadBlocksRequest shorter(*request);
            shorter.set_length(std::min<long>(hold, static_cast<long>(request->length())));
            (void)StorageService::ReadBlocks(context, &shorter, writer);
            holding = true;
            while (!context->IsCancelled() && !release) std::this_thread::sleep_for(std::chrono::milliseconds(2));
            holding = false;
            if (release.exchange(false)) {
                // The rest of the range, as a reader resumes it.
                proto::storage::ReadBlocksRequest rest(*request);
                rest.set_offset(request->offset() + shorter.length());
                rest.set_length(static_cast<long>(request->length()) - shorter.length());
                if (rest.length() > 0) return StorageService::ReadBlocks(context, &rest, writer);
                return grpc::Status::OK;
            }
            return grpc::Status(grpc::StatusCode::CANCELLED, "caller went away");
        }
        long const cut = cutAfter.exchange(0);
        if (cut > 0) {
            // The read ends early with a storage error: what was sent so far is all that comes.
            proto::storage::ReadBlocksRequest shorter(*request);
            shorter.set_length(std::min<long>(cut, static_cast<long>(request->length())));
            (void)StorageService::ReadBlocks(context, &shorter, writer);
            return static_cast<grpc::Status>(
                Error(proto::make_error_code(proto::errc::DATA_CORRUPTION), "read cut short by the test"));
        }
        return StorageService::ReadBlocks(context, request, writer);
    }
    grpc::Status Create(grpc::ServerContext* context, proto::storage::CreateRequest const* request,
                        proto::storage::CreateResponse* response) override {
        {
            std::lock_guard lock(m_mutex);
            if (request->has_unwrapped_image_key()) ++createsWithKey;
            ++creates;
            writerIds.push_back(request->has_writer_id() ? UUID(request->writer_id()) : UUID::null);
        }
        return StorageService::Create(context, request, response);
    }
    grpc::Status Read(grpc::ServerContext* context, proto::storage::ReadRequest const* request,
                      grpc::ServerWriter<proto::storage::ReadResponse>* writer) override {
        {
            std::lock_guard lock(m_mutex);
            extentReads.push_back(*request);
        }
        return StorageService::Read(context, request, writer);
    }
    // Image creations served, and how many of them brought an image key.
    int createCount() {
        std::lock_guard lock(m_mutex);
        return creates;
    }
    int createWithKeyCount() {
        std::lock_guard lock(m_mutex);
        return createsWithKey;
    }
    // The writer id of each image creation served, in order (nil where none came).
    std::vector<UUID> writers() {
        std::lock_guard lock(m_mutex);
        return writerIds;
    }
    std::vector<proto::storage::ReadBlocksRequest> blocks() {
        std::lock_guard lock(m_mutex);
        return blockReads;
    }
    std::vector<proto::storage::ReadRequest> extents() {
        std::lock_guard lock(m_mutex);
        return extentReads;
    }

    // The next block read delivers at most this many bytes, then fails.
    std::atomic<long> cutAfter{0};
    // The next block read delivers at most this many bytes, then waits for the caller to go.
    std::atomic<long> holdAfter{0};
    std::atomic<bool> holding{false};
    // Ends a hold: the read then delivers the rest of its range.
    std::atomic<bool> release{false};

private:
    std::mutex m_mutex;
    std::vector<proto::storage::ReadBlocksRequest> blockReads;
    std::vector<proto::storage::ReadRequest> extentReads;
    int creates = 0;
    int createsWithKey = 0;
    std::vector<UUID> writerIds;
};

// Counts the data bytes a site's Storage service sends in its Read and ReadBlocks streams, as
// they go to the wire.
class ServedBytes {
public:
    // While set, every WriteBlocks message received waits before the service sees it; `stalled`
    // counts the messages waiting.
    std::atomic<bool> stallWrites{false};
    std::atomic<int> stalled{0};
    // WriteBlocks messages received: once one has come its stream is open at the service.
    std::atomic<int> writeMessages{0};
    std::int64_t total() const { return m_blocks.load() + m_extents.load(); }
    // Sent in ReadBlocks, and in Read.
    std::int64_t blocks() const { return m_blocks.load(); }
    std::int64_t extents() const { return m_extents.load(); }
    void reset() {
        m_blocks = 0;
        m_extents = 0;
    }

    class Counter : public grpc::experimental::Interceptor {
    public:
        Counter(ServedBytes& served, std::string method) : m_served(served), m_method(std::move(method)) {}
        void Intercept(grpc::experimental::InterceptorBatchMethods* methods) override {
            if (m_method == "/zorv.proto.storage.Storage/WriteBlocks" &&
                methods->QueryInterceptionHookPoint(grpc::experimental::InterceptionHookPoints::POST_RECV_MESSAGE))
                ++m_served.writeMessages;
            if (m_method == "/zorv.proto.storage.Storage/WriteBlocks" &&
                methods->QueryInterceptionHookPoint(grpc::experimental::InterceptionHookPoints::POST_RECV_MESSAGE) &&
                m_served.stallWrites) {
                // The node takes nothing more of the stream while asked to: its writer's window
                // fills and no answer comes.
                ++m_served.stalled;
                while (m_served.stallWrites) std::this_thread::sleep_for(std::chrono::milliseconds(2));
                --m_served.stalled;
            }
            bool const blocks = m_method == "/zorv.proto.storage.Storage/ReadBlocks";
            bool const extents = m_method == "/zorv.proto.storage.Storage/Read";
            if ((blocks || extents) &&
                methods->QueryInterceptionHookPoint(grpc::experimental::InterceptionHookPoints::PRE_SEND_MESSAGE)) {
                // Read sends messages it serialized itself: every message is read back from the wire form.
                if (auto* buffer = methods->GetSerializedSendMessage()) {
                    std::vector<grpc::Slice> slices;
                    std::string wire;
                    if (buffer->Dump(&slices).ok()) {
                        for (auto const& slice : slices)
                            wire.append(reinterpret_cast<char const*>(slice.begin()), slice.size());
                    }
                    if (blocks) {
                        proto::storage::ReadBlocksResponse sent;
                        if (sent.ParseFromString(wire) && sent.block().has_data())
                            m_served.m_blocks += static_cast<std::int64_t>(sent.block().data().data().size());
                    } else {
                        proto::storage::ReadResponse sent;
                        if (sent.ParseFromString(wire))
                            for (auto const& e : sent.extents())
                                m_served.m_extents += static_cast<std::int64_t>(e.data().size());
                    }
                }
            }
            methods->Proceed();
        }

    private:
        ServedBytes& m_served;
        std::string m_method;
    };
    class Factory : public grpc::experimental::ServerInterceptorFactoryInterface {
    public:
        explicit Factory(ServedBytes& served) : m_served(served) {}
        grpc::experimental::Interceptor* CreateServerInterceptor(grpc::experimental::ServerRpcInfo* info) override {
            return new Counter(m_served, info->method());
        }

    private:
        ServedBytes& m_served;
    };
    std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface> factory() {
        return std::make_unique<Factory>(*this);
    }

private:
    std::atomic<std::int64_t> m_blocks{0};
    std::atomic<std::int64_t> m_extents{0};
};

class Site {
public:
    // With `tls`, the services are served over TLS with that pair too, on tlsPort.
    Site(std::filesystem::path const& root, StorageNodeOptions options, std::vector<grpc::Service*> extra = {},
         KeyPair const* tls = nullptr)
        : extraServices(std::move(extra)) {
        if (tls) tlsPair = *tls;
        std::filesystem::create_directories(root);
        StorageProvider::Settings settings;
        settings.mountBase = root / "mnt";
        settings.startupTask = false;
        provider = std::make_shared<StorageProvider>(nullptr, settings);
        node = addDirectoryNode(*provider, options, root / "repo");
        storage = std::make_shared<RecordingStorage>(provider);
        repository = std::make_unique<RepositoryService>(*provider);
        nodes = std::make_unique<StorageNodeService>(*provider);
        start();
    }
    ~Site() {
        server.reset();
        repository.reset();
        nodes.reset();
        storage.reset();
        if (provider) provider->shutdown();
    }
    void start() {
        grpc::ServerBuilder builder;
        builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
        if (tlsPair) {
            grpc::SslServerCredentialsOptions options(GRPC_SSL_DONT_REQUEST_CLIENT_CERTIFICATE);
            options.pem_key_cert_pairs.push_back({tlsPair->keyPem, tlsPair->certPem});
            builder.AddListeningPort("127.0.0.1:0", grpc::SslServerCredentials(options), &tlsPort);
        }
        std::vector<std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface>> interceptors;
        interceptors.push_back(served.factory());
        builder.experimental().SetInterceptorCreators(std::move(interceptors));
        builder.SetMaxReceiveMessageSize(64 << 20);
        builder.SetMaxSendMessageSize(64 << 20);
        builder.RegisterService(storage.get());
        builder.RegisterService(repository.get());
        builder.RegisterService(nodes.get());
        for (auto* service : extraServices) builder.RegisterService(service);
        server = builder.BuildAndStart();
        if (!server || port == 0 || (tlsPair && tlsPort == 0)) throw std::runtime_error("site server did not start");
    }
    proto::storage::StorageNode description() const {
        proto::storage::StorageNode d;
        *d.mutable_node_id() = node;
        d.mutable_server()->set_address("127.0.0.1:" + std::to_string(port));
        d.mutable_server()->set_insecure(true);
        return d;
    }
    std::shared_ptr<StorageCombo> combo() const { return std::make_shared<StorageCombo>(description()); }

    // An image written through the combination the way a backup writes one: every block of
    // `data` (the whole image for a full one; for an incremental only the ranges listed),
    // under `id` when given.
    UUID writeImage(UUID const& endpoint, std::string const& data, UUID const& parent,
                    std::vector<std::pair<long, long>> const& ranges = {}, std::int32_t blockSize = 4096,
                    UUID const& id = UUID::null) {
        return writeBackupImage(*combo(), endpoint, data, parent, ranges, blockSize, id);
    }
    proto::repository::RecoveryPoint makePoint(UUID const& endpoint, std::vector<UUID> const& images,
                                               std::int64_t seconds) {
        google::protobuf::Timestamp time;
        time.set_seconds(seconds);
        auto made = combo()->CreateRecoveryPoint(endpoint, images, {{"machine_name", "host-a"}, {"tag", "t"}}, time,
                                                 UUID::random());
        if (!made) throw made.error();
        return *made;
    }
    // The image's bytes as the site's Storage service reads them, whole chain included.
    std::string readBack(UUID const& image, std::int64_t size) {
        auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials());
        ExtentReader reader(channel, image, 0, static_cast<long>(size), node, 0);
        return readExtents(reader, size);
    }
    std::vector<proto::repository::RecoveryPoint> points(UUID const& endpoint) {
        auto listed = combo()->ListRecoveryPoints(endpoint, std::nullopt, RepositoryClient::PointListSort::CreateAscending);
        if (!listed) throw listed.error();
        return *listed;
    }

    std::shared_ptr<StorageProvider> provider;
    UUID node;
    std::shared_ptr<RecordingStorage> storage;
    std::unique_ptr<RepositoryService> repository;
    std::unique_ptr<StorageNodeService> nodes;
    std::unique_ptr<grpc::Server> server;
    int port = 0;
    // Further services the site's server offers (the agent's own, for the source).
    std::vector<grpc::Service*> extraServices;
    std::optional<KeyPair> tlsPair;
    int tlsPort = 0;
    // The data bytes its Storage service has sent in reads.
    ServedBytes served;
};

// The configuration both sites run under, a refresh service for the points they create, and
// the two sites.
class ReplicationSites : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("__ZORV_MUTABLE_ROOT", (dir.path() / "root").c_str(), 1);
        auto* config = StartupConfig::instance();
        config->serviceNodeId = UUID::random();
        config->tenantId = UUID::random();
        config->grpcSecureChannels = false;
        config->directorAddress = "127.0.0.1";
        config->storageOpts = "storage_timeout_ms=20000";
        config->autoProvisionWhitelist.clear();
        savedRetries = config->networkRetryCount;
        config->networkRetryCount = 2;
        streams::setFirstRetryDelay(std::chrono::milliseconds(1));
        refreshServer = std::make_unique<LoopbackServer>(&refresh);
        ::setenv("__ZORV_REFRESH_PORT", std::to_string(refreshServer->port()).c_str(), 1);
    }
    void TearDown() override {
        destination.reset();
        source.reset();
        refreshServer.reset();
        auto* config = StartupConfig::instance();
        config->networkRetryCount = savedRetries;
        config->storageOpts.clear();
        streams::setFirstRetryDelay(std::chrono::milliseconds(1000));
    }
    void makeSites(StorageNodeOptions sourceOptions, StorageNodeOptions destinationOptions) {
        sourceOptions.name = "source";
        destinationOptions.name = "destination";
        source = std::make_unique<Site>(dir.path() / "a", sourceOptions, sourceServices);
        destination = std::make_unique<Site>(dir.path() / "b", destinationOptions, std::vector<grpc::Service*>{},
                                             destinationTls ? &*destinationTls : nullptr);
    }
    // Serves the destination over TLS as well, with a certificate for 127.0.0.1 that this
    // process trusts as it trusts the system's authorities (a cloud node's channel); call
    // before makeSites.
    void serveDestinationOverTls() {
        // One CA for the whole process: the trusted bundle only grows.
        static TestCA ca;
        static KeyPair const keys = ca.issue("localhost", {"localhost", "127.0.0.1"});
        static bool const trusted = (StartupConfig::instance()->addAdditionalCert(ca.certPem()), true);
        (void)trusted;
        destinationTls = keys;
    }
    // A full image of `data` at the source and a point of the endpoint holding it.
    struct SourcePoint {
        UUID image;
        proto::repository::RecoveryPoint point;
    };
    SourcePoint sourcePoint(std::string const& data) {
        UUID const image = source->writeImage(endpoint, data, UUID::null);
        return {image, source->makePoint(endpoint, {image}, 1770000000)};
    }
    proto::replication::StartRequest request(proto::replication::StartRequest::ReplicationType type) const {
        proto::replication::StartRequest r;
        *r.mutable_endpoint_id() = endpoint;
        *r.mutable_source() = source->description();
        *r.mutable_destination() = destination->description();
        r.set_type(type);
        return r;
    }

    TempDir dir;
    RecordingRefresh refresh;
    std::unique_ptr<LoopbackServer> refreshServer;
    std::unique_ptr<Site> source;
    std::unique_ptr<Site> destination;
    UUID endpoint = UUID::random();
    std::int32_t savedRetries = 6;
    // Services the source site's server offers besides the storage ones; set before makeSites.
    std::vector<grpc::Service*> sourceServices;
    std::optional<KeyPair> destinationTls;
};

} // namespace zorv::test
