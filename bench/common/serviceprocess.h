// The Storage service in a process of its own (zorv_test_storage_service over one local-directory
// node), started over a fresh repository and reached over the channel the benchmark makes to it
// (the process's own channel() is plain loopback with the service's channel tuning; it needs
// zorv_agent linked). A benchmark that uses it defines ZORV_TEST_STORAGE_SERVICE, the program's
// place.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "service/storageprocess.h"
#include "storagepeer.h"

namespace zorv::bench {

struct ServiceProcess {
    using Connect = std::function<std::shared_ptr<grpc::Channel>(zorv::test::StorageServiceProcess&)>;

    std::filesystem::path root;
    zorv::test::StorageServiceProcess process;
    StoragePeer peer;

    // The repository under root/repository, the program's state under root/state; `arguments`
    // go to the program as they are (knobs, compression, TLS files).
    ServiceProcess(std::filesystem::path const& under, std::vector<std::string> arguments, Connect const& connect)
        : root(under),
          process(root / "repository", root / "state", std::move(arguments)),
          peer(StoragePeer::start(process, connect)) {}

    std::filesystem::path repository() const { return root / "repository"; }

    proto::storage::CreateResponse create(UUID const& image, std::int64_t size, std::int64_t blockSize,
                                          bool clientEncodes) const {
        return peer.create(image, size, blockSize, clientEncodes);
    }
};

}  // namespace zorv::bench
