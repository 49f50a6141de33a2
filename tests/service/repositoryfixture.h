/*
 * Builds a whole client and server stack in one process for each test and takes it down again. A
 * call goes from a client over the loopback channel into a service, which works on the shared
 * provider and its nodes. Recovery points sent out by stream arrive at a second loopback server
 * and are kept under a mutex until a test asks for them. Some helpers go round the services and
 * write straight to a node's backend, so that a test can prepare stored data or check what a call
 * left behind. All of them but the static ones need SetUp to have run, since it makes the provider
 * and the default node.
 */
#pragma once

// What the Repository and StorageNode service tests stand on: a storage provider whose
// local-directory nodes hold real repositories in the test's directory, both services on a
// loopback server, the real clients on its channel, and a refresh service of the test's own
// that records every stream it is sent.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/ostream_sink.h>

#include "client/repository/repositoryclient.h"
#include "client/storagenode/storagenodeclient.h"
#include "common/config/config.h"
#include "os/errors/categories.h"
#include "os/errors/error.h"
#include "os/log/log.h"
#include "os/uuid.h"
#include "provider/storage/node/localdirectorynode.h"
#include "provider/storage/storageprovider.h"
#include "refresh.grpc.pb.h"
#include "service/loopback.h"
#include "service/repository.h"
#include "service/storagenode.h"
#include "storage/backend/backend.h"
#include "tempdir.h"

namespace zorv::test {

namespace fs = std::filesystem;
namespace pr = zorv::proto::repository;
using Hello = proto::refresh::SetStorageNodeRecoveryPoint::Hello;

inline std::error_code code(proto::errc e) { return proto::make_error_code(e); }

// Turns a failed result into an exception, so that helpers can use the value in one expression;
// gtest reports the exception as a failure of the running test. Taking the result by value lets
// the content be moved out, so move-only types work too.
template <typename T>
T must(ex::expected<T> result) {
    if (!result) throw std::runtime_error(result.error().what());
    return std::move(*result);
}
// An expected<void> fits both overloads equally well and the non-template one wins, so the
// template's body, which dereferences the result, is not instantiated for void.
inline void must(ex::expected<void> const& result) {
    if (!result) throw std::runtime_error(result.error().what());
}

// Every log line written while it lives.
class LogLines {
public:
    // Replaces the process-wide logger, so two of these must end in the reverse order of their
    // making, or the wrong logger is put back.
    LogLines() {
        // The sink keeps a reference to m_lines. The destructor's body puts the saved logger back
        // before the members are destroyed, so the global logger no longer points at the dead
        // stream.
        auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(m_lines);
        // Only the message is written, without time or level, so has() can look for the bare text.
        sink->set_pattern("%v");
        auto logger = std::make_shared<spdlog::logger>("reposvc", sink);
        logger->set_level(spdlog::level::trace);
        m_saved = zorv::detail::spdLogger;
        zorv::detail::spdLogger = logger;
    }
    ~LogLines() { zorv::detail::spdLogger = m_saved; }
    std::string text() const { return m_lines.str(); }
    bool has(std::string const& needle) const { return text().find(needle) != std::string::npos; }

private:
    std::ostringstream m_lines;
    std::shared_ptr<spdlog::logger> m_saved;
};

// The director's refresh service as the tests see it: every stream, its hello and its points.
class RecordingRefresh final : public proto::refresh::Refresh::Service {
public:
    struct Stream {
        Hello hello;
        std::vector<pr::RecoveryPoint> points;
    };

    // Collects a stream in a local object and publishes it only when reading ends, so other
    // threads never see a half-filled one. Read also returns false when the connection breaks, so
    // a stream cut short is recorded with what had come by then.
    grpc::Status SetStorageNodeRecoveryPoints(grpc::ServerContext*,
                                              grpc::ServerReader<proto::refresh::SetStorageNodeRecoveryPoint>* reader,
                                              proto::refresh::SetStorageNodeRecoveryPointsResponse*) override {
        Stream stream;
        proto::refresh::SetStorageNodeRecoveryPoint message;
        while (reader->Read(&message)) {
            if (message.has_hello()) stream.hello = message.hello();
            if (message.has_recovery_point()) stream.points.push_back(message.recovery_point());
        }
        // Taken only after the last read, so that a slow sender does not block other streams or a
        // waiting test.
        std::lock_guard lock(m_mutex);
        m_streams.push_back(std::move(stream));
        m_changed.notify_all();
        return grpc::Status::OK;
    }

    std::vector<Stream> streams() {
        std::lock_guard lock(m_mutex);
        return m_streams;
    }
    // The streams once at least n have arrived (or what came within a long wait).
    std::vector<Stream> await(std::size_t n) {
        // The predicate is tested under the lock before waiting, so streams that came earlier
        // count: after one has arrived, await(2) waits for just one more. Running out of time
        // raises no error; the caller must check the size.
        std::unique_lock lock(m_mutex);
        m_changed.wait_for(lock, std::chrono::seconds(60), [&] { return m_streams.size() >= n; });
        return m_streams;
    }
    // Filters a snapshot and does not wait, so call await first when the stream may still be on
    // its way.
    std::vector<Stream> withAction(Hello::Action action) {
        std::vector<Stream> out;
        for (auto const& s : streams())
            if (s.hello.action() == action) out.push_back(s);
        return out;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<Stream> m_streams;
};

// A local-directory node whose listing of one set fails after it has delivered the points.
class FailingListNode : public LocalDirectoryNode {
public:
    using LocalDirectoryNode::LocalDirectoryNode;
    ex::expected<void> listRecoveryPointIDs(UUID const& setId, RecoveryPointCallback const& callback) override {
        auto listed = LocalDirectoryNode::listRecoveryPointIDs(setId, callback);
        // The base class has already passed its points to the callback here. An error of its own
        // is returned unchanged, and other sets keep their normal result.
        if (!listed || setId != failingSet) return listed;
        Error error(proto::make_error_code(proto::errc::DATA_CORRUPTION), "chain unreadable", proto::Error::SEV_ERROR);
        error.details()["endpoint_id"] = to_string(setId);
        return error;
    }
    UUID failingSet;
};

class RepositoryFixture : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("__ZORV_MUTABLE_ROOT", (dir / "root").c_str(), 1);
        // The configuration is shared by the whole process and keeps its values after a test, so
        // the options and the whitelist are emptied to drop what an earlier test left there.
        auto* config = StartupConfig::instance();
        config->serviceNodeId = UUID::random();
        config->tenantId = UUID::random();
        config->grpcSecureChannels = false;
        config->directorAddress = "127.0.0.1";
        config->storageOpts.clear();
        config->autoProvisionWhitelist.clear();

        // Started first because the port published in the environment is read from the running
        // server.
        refreshServer = std::make_unique<LoopbackServer>(&refresh);
        ::setenv("__ZORV_REFRESH_PORT", std::to_string(refreshServer->port()).c_str(), 1);

        StorageProvider::Settings settings;
        settings.mountBase = dir / "mnt";
        settings.startupTask = false;
        provider = std::make_shared<StorageProvider>(nullptr, settings);
        nodeId = addLocalNode("repo");
        provider->setDefaultId(nodeId);

        // Order matters from here: the services are built on the provider, the server takes
        // pointers to the services, and the clients need the server's channel.
        repositoryService = std::make_unique<RepositoryService>(*provider);
        storageNodeService = std::make_unique<StorageNodeService>(*provider);
        server = std::make_unique<LoopbackServer>(repositoryService.get(), storageNodeService.get());
        repository = std::make_unique<RepositoryClient>(server->channel());
        nodes = std::make_unique<StorageNodeClient>(server->channel());
    }
    // Undoes SetUp from the outside in: clients before their server, the server before the
    // services it points to, the services before the provider. The refresh server goes last, so it
    // is still there while the provider shuts down.
    void TearDown() override {
        repository.reset();
        nodes.reset();
        server.reset();
        repositoryService.reset();
        storageNodeService.reset();
        // gtest runs TearDown even when SetUp threw, so the provider may not exist yet.
        if (provider) provider->shutdown();
        provider.reset();
        refreshServer.reset();
    }

    // Leaves the id unset; addLocalNode fills it in.
    static proto::storagenode::Node localDirectory(fs::path const& target, std::string const& password) {
        proto::storagenode::Node message;
        message.set_name("dir");
        message.set_target(target.string());
        message.mutable_local_directory();
        message.mutable_encryption()->set_cipher_suite(proto::storageencryption::AES_256_GCM_V1);
        message.mutable_encryption()->mutable_creds()->mutable_symmetric()->set_password(password);
        return message;
    }

    // Registers a node over a new repository in the test's directory; nodes of the given kind.
    template <typename Kind = LocalDirectoryNode>
    UUID addLocalNode(std::string const& name, std::shared_ptr<Kind>* made = nullptr) {
        fs::create_directories(dir / name);
        auto message = localDirectory(dir / name, password);
        *message.mutable_id() = UUID::random();
        // Kind needs the constructor taking a provider and a message, which FailingListNode
        // inherits.
        auto node = std::make_shared<Kind>(*provider, message);
        node->setId(UUID(message.id()));
        provider->addNode(node);
        must(node->provision(StorageNode::RemoteMountStrategy::Once));
        // Hands back the concrete type, so that a test can reach members such as failingSet.
        if (made) *made = node;
        return UUID(message.id());
    }

    // A null node stands for the default node made in SetUp.
    std::shared_ptr<storage::Backend> backend(UUID const& node = {}) {
        return must(provider->backendBySet(node == UUID::null ? nodeId : node, UUID::null));
    }

    // The generator's sequence is fixed by the C++ standard, so the same seed gives the same
    // letters everywhere, and a shorter string is the start of a longer one.
    static std::string bytes(std::size_t n, std::uint32_t seed) {
        std::mt19937 random(seed);
        std::string s(n, '\0');
        for (auto& c : s) c = static_cast<char>('a' + random() % 26);
        return s;
    }

    // An image with `written` bytes of its `size`; finished when finish is set.
    UUID writeImage(std::int64_t size, std::int64_t written, bool finish, UUID const& node = {}) {
        return writeImageOn(backend(node), size, written, finish);
    }
    UUID writeImageOn(std::shared_ptr<storage::Backend> const& b, std::int64_t size, std::int64_t written,
                      bool finish) {
        proto::storage::Image message;
        UUID const id = UUID::random();
        *message.mutable_id() = id;
        message.set_size(size);
        message.set_block_size(4096);
        auto image = must(b->createImage(message, std::nullopt));
        auto data = bytes(static_cast<std::size_t>(written), 7);
        // With written at 0 the image exists but holds no data; with 4096 of 16384 the last 12288
        // bytes stay unwritten.
        if (written > 0) must(b->write(image, 0, {data.data(), data.size()}, false, {}, {}));
        if (finish) must(b->finishImage(image));
        return id;
    }
    UUID finishedImage(std::int64_t size = 16384, UUID const& node = {}) { return writeImage(size, size, true, node); }

    // A point of one new finished image in the set.
    pr::RecoveryPoint makePoint(UUID const& set, UUID const& node = {}) {
        // Resolved once, so that the image and the point are sure to land on the same node.
        UUID const on = node == UUID::null ? nodeId : node;
        google::protobuf::Timestamp time;
        // The time is fixed, so points made here cannot be told apart or ordered by it.
        time.set_seconds(1700000000);
        return must(repository->Create(set, {finishedImage(16384, on)}, on, {{"machine_name", "host-a"}}, time));
    }

    // Asks the backend and not the service, so the answer does not depend on the service under
    // test.
    bool pointExists(UUID const& point, UUID const& node = {}) {
        return static_cast<bool>(backend(node)->recoveryPoint(point));
    }

    TempDir dir;
    std::string const password = "node-secret-pw";
    RecordingRefresh refresh;
    std::unique_ptr<LoopbackServer> refreshServer;
    std::shared_ptr<StorageProvider> provider;
    UUID nodeId;
    std::unique_ptr<RepositoryService> repositoryService;
    std::unique_ptr<StorageNodeService> storageNodeService;
    std::unique_ptr<LoopbackServer> server;
    std::unique_ptr<RepositoryClient> repository;
    std::unique_ptr<StorageNodeClient> nodes;
};

}  // namespace zorv::test
