// A backup's writing side as a program of its own, for the tests that kill a client in the
// middle of a write stream: creates the image, then writes its content through the extent or
// block writer a slice at a time, slowly, and never finishes.
//
//   zorv_test_storage_writer ADDRESS NODE IMAGE ENDPOINT SIZE extents|blocks

#include <chrono>
#include <iostream>
#include <string>
#include <thread>

#include <grpcpp/grpcpp.h>

#include "client/storage/blockwriter.h"
#include "client/storage/extentwriter.h"
#include "client/storage/storageclient.h"
#include "common/crypto/ciphersuite.h"
#include "os/errors/error.h"
#include "service/storagenodes.h"

int main(int argc, char** argv) {
    using namespace zorv;
    if (argc != 7) {
        std::cerr << "usage: " << argv[0] << " ADDRESS NODE IMAGE ENDPOINT SIZE extents|blocks\n";
        return 2;
    }
    auto channel = grpc::CreateChannel(argv[1], grpc::InsecureChannelCredentials());
    UUID const node(std::string{argv[2]});
    UUID const image(std::string{argv[3]});
    UUID const endpoint(std::string{argv[4]});
    long const size = std::stol(argv[5]);
    bool const blocks = std::string(argv[6]) == "blocks";
    try {
        StorageClient client(channel);
        proto::storage::CreateRequest request;
        *request.mutable_node_id() = node;
        *request.mutable_image_id() = image;
        *request.mutable_endpoint_id() = endpoint;
        request.set_size(size);
        request.set_block_size(4096);
        request.add_supported_ciphers(proto::storageencryption::AES_256_GCM_V1);
        request.add_supported_compression(proto::storageencoding::COMPRESS_LZ4);
        auto created = client.Create(request);
        if (!created) throw created.error();
        auto const data = test::testContent(size);
        std::unique_ptr<StreamWriter> writer;
        if (blocks) {
            auto suite = encryption::CipherSuite::createCipherSuite(created->cipher(), 4096);
            writer = std::make_unique<BlockWriter>(channel, image, size, 0, 4096, node, created->compression(), suite,
                                                   created->image_key(), nullptr);
        } else {
            writer = std::make_unique<ExtentWriter>(channel, image, size, 0, 4096, node, nullptr, "", nullptr);
        }
        std::cout << "created" << std::endl;
        StreamWriter::BadBlocks none;
        long const slice = 256 << 10;
        for (long offset = 0; offset < size; offset += slice) {
            long const n = std::min(slice, size - offset);
            writer->Write(offset, gsl::span<char const>(data.data() + offset, static_cast<std::size_t>(n)),
                          StorageComparison::None, none);
            // The block writer's flush waits for every answer and may close its stream; the
            // kill is to find one open.
            if (!blocks) writer->flush();
            std::cout << "wrote " << offset + n << std::endl;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        // Killed before this, as a crashed backup would be.
        std::this_thread::sleep_for(std::chrono::hours(1));
    } catch (Error const& error) {
        std::cerr << "writer: " << error.what() << '\n';
        return 1;
    }
    return 0;
}
