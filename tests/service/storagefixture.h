#pragma once

// The storage-side services on a loopback gRPC server (127.0.0.1, free port) over a storage
// provider of the test's own, whose local-directory nodes hold real repositories in the test's
// temporary directory: a format-3 object store (cloud presets) or a block store (primary
// presets). Other storage-side services join the server through startServer's arguments.

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "client/storage/blockreader.h"
#include "client/storage/extentreader.h"
#include "client/storage/extentwriter.h"
#include "client/storage/storageclient.h"
#include "client/storage/streambase.h"
#include "common/config/channel.h"
#include "common/config/config.h"
#include "os/errors/error.h"
#include "provider/storage/storageprovider.h"
#include "service/storage.h"
#include "service/storagenodes.h"
#include "storage/backend/backend.h"
#include "tempdir.h"

namespace zorv::test {

class StorageFixture : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("__ZORV_MUTABLE_ROOT", (dir / "mutable").c_str(), 1);
        auto* config = StartupConfig::instance();
        config->serviceNodeId = UUID::random();
        savedRetries = config->networkRetryCount;
        config->networkRetryCount = 3;
        config->storageOpts = storageOpts();
        streams::setFirstRetryDelay(std::chrono::milliseconds(1));
        StorageProvider::Settings settings;
        settings.mountBase = dir / "mnt";
        settings.startupTask = false;
        provider = std::make_shared<StorageProvider>(nullptr, settings);
        storage = std::make_shared<StorageService>(provider);
    }

    void TearDown() override {
        stopServer();
        storage.reset();
        provider.reset();
        auto* config = StartupConfig::instance();
        config->networkRetryCount = savedRetries;
        config->storageOpts.clear();
        streams::setFirstRetryDelay(std::chrono::milliseconds(1000));
    }

    // The knobs the service reads when it is made (SetUp); a fixture may change them.
    virtual std::string storageOpts() const { return "storage_timeout_ms=20000"; }

    // A local-directory node over a repository made with the nodeOptions's presets; the first one
    // added becomes the provider's default node.
    UUID addNode(StorageNodeOptions nodeOptions = {}, std::filesystem::path root = {}) {
        return addDirectoryNode(*provider, nodeOptions, root.empty() ? dir / nodeOptions.name : root);
    }

    std::shared_ptr<storage::Backend> backendOf(UUID const& node) {
        auto backend = provider->backendBySet(node, UUID::null);
        if (!backend) throw backend.error();
        return *backend;
    }

    // Waits until the engine holds some of an unfinished image as durable (its stores land
    // after the stream that wrote them); false when that does not happen in a long while.
    bool waitDurable(UUID const& node, UUID const& image) {
        auto const until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        for (;;) {
            auto found = backendOf(node)->image(image);
            if (found && (*found)->writeState().resumeOffset() > 0) return true;
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    // Serves the Storage service and the extra services on a fresh loopback port.
    template <typename... Extra>
    void startServer(Extra*... extra) {
        stopServer();
        grpc::ServerBuilder builder;
        builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
        builder.SetMaxReceiveMessageSize(64 << 20);
        builder.SetMaxSendMessageSize(64 << 20);
        builder.RegisterService(storage.get());
        (builder.RegisterService(extra), ...);
        server = builder.BuildAndStart();
        if (!server || port == 0) throw std::runtime_error("loopback server did not start");
        channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials());
        client = std::make_unique<StorageClient>(channel);
    }

    void stopServer() {
        client.reset();
        channel.reset();
        if (server) server->Shutdown();
        server.reset();
    }

    // ---- helpers over the real clients

    static std::string content(std::int64_t size, std::uint32_t seed = 7) { return testContent(size, seed); }

    proto::storage::CreateRequest createRequest(UUID const& node, UUID const& image, std::int64_t size,
                                                std::int32_t blockSize = 4096) const {
        proto::storage::CreateRequest request;
        if (node != UUID::null) *request.mutable_node_id() = node;
        if (image != UUID::null) *request.mutable_image_id() = image;
        *request.mutable_endpoint_id() = endpoint;
        request.set_size(size);
        request.set_block_size(blockSize);
        return request;
    }

    proto::storage::CreateResponse create(UUID const& node, UUID const& image, std::int64_t size,
                                          std::int32_t blockSize = 4096) {
        auto created = client->Create(createRequest(node, image, size, blockSize));
        if (!created) throw created.error();
        return *created;
    }

    // Writes the whole image through the extent writer (data runs as given, the rest sparse).
    void writeExtents(UUID const& node, UUID const& image, std::string const& data,
                      proto::storage::CreateResponse const& answer) {
        ExtentWriter writer(channel, image, static_cast<long>(data.size()), answer.last_image_offset(),
                            answer.block_size(), node, nullptr, "", {});
        StreamWriter::BadBlocks none;
        long const step = 1 << 20;
        for (long offset = answer.last_image_offset(); offset < static_cast<long>(data.size()); offset += step) {
            long const n = std::min<long>(step, static_cast<long>(data.size()) - offset);
            writer.Write(offset, gsl::span<char const>(data.data() + offset, static_cast<std::size_t>(n)),
                         StorageComparison::None, none);
        }
        writer.Finish();
    }

    // How a reader takes an image: Read's extents as messages or as the pieces gRPC received
    // (over the loopback connection, or over the server's in-process channel, as the agent reads
    // its own node: there each piece is the service's own buffer until the next message comes),
    // or ReadBlocks' decoded blocks.
    enum class ReadRoad { Extents, ExtentViews, InProcessViews, DecodedBlocks };
    static constexpr ReadRoad kReadRoads[] = {ReadRoad::Extents, ReadRoad::ExtentViews, ReadRoad::InProcessViews,
                                              ReadRoad::DecodedBlocks};

    // The image's bytes as the road reads them; ranges without data read as zeros.
    std::string readBack(UUID const& node, UUID const& image, std::int64_t size, ReadRoad road = ReadRoad::Extents) {
        std::string out(static_cast<std::size_t>(size), '\0');
        auto place = [&](std::int64_t offset, std::size_t length, char const* data) -> ex::expected<void> {
            if (offset < 0 || offset + static_cast<std::int64_t>(length) > size)
                return Error(make_error_code(proto::errc::DATA_CORRUPTION), "data past the image", proto::Error::SEV_ERROR);
            std::memcpy(out.data() + offset, data, length);
            return {};
        };
        ex::expected<void> read;
        if (road == ReadRoad::DecodedBlocks) {
            // Whole blocks, the last one reaching past the image's end.
            auto stored = backendOf(node)->image(image);
            if (!stored) throw stored.error();
            std::int64_t const blockBytes = (*stored)->blockSize();
            BlockReader reader(channel, image, 0, static_cast<long>((size + blockBytes - 1) / blockBytes * blockBytes), node, 0,
                               proto::storage::ReadBlocksRequest::DECODED);
            read = reader.readAll([&](proto::storage::Block& block) -> ex::expected<void> {
                if (!block.has_data()) return {};
                auto const& data = block.data().data();
                if (block.offset() >= size) return place(block.offset(), data.size(), data.data());
                return place(block.offset(), std::min<std::size_t>(data.size(), static_cast<std::size_t>(size - block.offset())),
                             data.data());
            });
        } else if (road == ReadRoad::ExtentViews || road == ReadRoad::InProcessViews) {
            std::shared_ptr<grpc::ChannelInterface> over = channel;
            if (road == ReadRoad::InProcessViews) {
                // Known as the agent's own in-process channel, as the agent registers it.
                over = server->InProcessChannel(grpc::ChannelArguments());
                proto::setInProcessChannel(over);
            }
            struct Unset {
                bool set;
                ~Unset() {
                    if (set) proto::setInProcessChannel(nullptr);
                }
            } unset{road == ReadRoad::InProcessViews};
            ExtentReader reader(over, image, 0, static_cast<long>(size), node, 0);
            read = reader.readViews([&](storage::ReadReply::Extent const& extent) -> ex::expected<void> {
                std::int64_t at = extent.offset();
                for (auto const piece : extent.data) {
                    auto placed = place(at, piece.size(), piece.data());
                    if (!placed) return placed;
                    at += static_cast<std::int64_t>(piece.size());
                }
                return {};
            });
        } else {
            ExtentReader reader(channel, image, 0, static_cast<long>(size), node, 0);
            read = reader.readAll([&](proto::storage::ExtentData const& extent) -> ex::expected<void> {
                return place(extent.offset(), extent.data().size(), extent.data().data());
            });
        }
        if (!read) throw read.error();
        return out;
    }

    TempDir dir;
    std::shared_ptr<StorageProvider> provider;
    std::shared_ptr<StorageService> storage;
    std::unique_ptr<grpc::Server> server;
    std::shared_ptr<grpc::Channel> channel;
    std::unique_ptr<StorageClient> client;
    int port = 0;
    UUID endpoint = UUID::random();
    std::int32_t savedRetries = 6;
};

}  // namespace zorv::test
