#pragma once

// The benchmarks' side of a Storage service: the serving program started and reached over the
// channel the benchmark chose, the node its images go to and the endpoint they belong to, and
// Create as the benchmarks ask for their images.

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include <grpcpp/grpcpp.h>

#include "os/uuid.h"
#include "storage.grpc.pb.h"

namespace zorv::bench {

struct StoragePeer {
    std::shared_ptr<grpc::Channel> channel;
    std::unique_ptr<proto::storage::Storage::Stub> stub;
    UUID node;
    UUID endpoint = UUID::random();

    StoragePeer() = default;
    StoragePeer(std::shared_ptr<grpc::Channel> to, UUID const& at)
        : channel(std::move(to)), stub(proto::storage::Storage::NewStub(channel)), node(at) {}

    // Starts the serving program and reaches it over the channel `connect` makes to it.
    template <typename Process, typename Connect>
    static StoragePeer start(Process& process, Connect&& connect) {
        process.start();
        return StoragePeer(connect(process), process.node());
    }

    // A new image on the node; a client that encodes offers AES-256-GCM and LZ4.
    proto::storage::CreateResponse create(UUID const& image, std::int64_t size, std::int64_t blockSize,
                                          bool clientEncodes) const {
        proto::storage::CreateRequest request;
        *request.mutable_image_id() = image;
        *request.mutable_endpoint_id() = endpoint;
        *request.mutable_node_id() = node;
        request.set_size(size);
        request.set_block_size(static_cast<std::int32_t>(blockSize));
        if (clientEncodes) {
            request.add_supported_ciphers(proto::storageencryption::AES_256_GCM_V1);
            request.add_supported_compression(proto::storageencoding::COMPRESS_LZ4);
        }
        proto::storage::CreateResponse response;
        grpc::ClientContext context;
        auto status = stub->Create(&context, request, &response);
        if (!status.ok()) throw std::runtime_error("Create: " + status.error_message());
        return response;
    }
};

}  // namespace zorv::bench
