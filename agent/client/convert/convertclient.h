#pragma once

// The control tool's client of the agent's Convert service, and the one-line text of a
// virtual-file-system target that the conversion table shows. Include only where gRPC is used.

#include <memory>
#include <string>

#include "client/grpc/grpcclient.h"
#include "convert.grpc.pb.h"
#include "os/errors/expected.h"

class ConvertClient : public zorv::proto::GRPCClient<zorv::proto::convert::Convert> {
public:
    explicit ConvertClient(std::shared_ptr<grpc::ChannelInterface> channel);

    zorv::ex::expected<google::protobuf::RepeatedPtrField<zorv::proto::convert::Job>> List();
};

namespace mirrowctl {
std::string vfsTarget(zorv::proto::vfs::Target const& target);
} // namespace mirrowctl
