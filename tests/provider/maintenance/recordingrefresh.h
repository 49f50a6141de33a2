#pragma once

// The director's refresh service as the retention and seed tests see it: every stream it is
// sent, kept in order, each answered with `answer`.

#include <mutex>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "refresh.grpc.pb.h"

namespace zorv::test {

class RecordingRefresh final : public proto::refresh::Refresh::Service {
public:
    grpc::Status SetStorageNodeRecoveryPoints(grpc::ServerContext*,
                                              grpc::ServerReader<proto::refresh::SetStorageNodeRecoveryPoint>* reader,
                                              proto::refresh::SetStorageNodeRecoveryPointsResponse*) override {
        std::vector<proto::refresh::SetStorageNodeRecoveryPoint> stream;
        proto::refresh::SetStorageNodeRecoveryPoint message;
        while (reader->Read(&message)) stream.push_back(message);
        std::lock_guard lock(mutex);
        streams.push_back(stream);
        return answer;
    }
    std::mutex mutex;
    std::vector<std::vector<proto::refresh::SetStorageNodeRecoveryPoint>> streams;
    grpc::Status answer = grpc::Status::OK;
};

}  // namespace zorv::test
