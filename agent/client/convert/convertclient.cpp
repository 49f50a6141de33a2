#include "client/convert/convertclient.h"

#include <fmt/format.h>

#include "client/format/format.h"

using namespace std::chrono_literals;

ConvertClient::ConvertClient(std::shared_ptr<grpc::ChannelInterface> channel)
    : GRPCClient(std::move(channel)) {}

zorv::ex::expected<google::protobuf::RepeatedPtrField<zorv::proto::convert::Job>> ConvertClient::List() {
    auto result = clientCall(&zorv::proto::convert::Convert::Stub::List, "list", 1min);
    if (!result) return result.error();
    return result->jobs();
}

namespace mirrowctl {

std::string vfsTarget(zorv::proto::vfs::Target const& target) {
    using T = zorv::proto::vfs::Target;
    switch (target.target_case()) {
    case T::kZbk: return fmt::format("ZBK:{}", fmt::join(target.zbk().paths(), ","));
    case T::kStorageService: {
        // The node and the image the target reads.
        auto const& service = target.storage_service();
        return fmt::format("PQSS:{}/{}", id(zorv::UUID(service.node().node_id())),
                           id(zorv::UUID(service.image_id())));
    }
    case T::kGcs:
        return fmt::format("GCS: bucket:{} image:{}", target.gcs().bucket(),
                           id(zorv::UUID(target.gcs().image_id())));
    case T::kQcow: return fmt::format("qCow:{}", target.qcow().path());
    case T::kFile: return fmt::format("File:{}", target.file());
    case T::kRbd: {
        auto const& r = target.rbd();
        return fmt::format("RBD: cluster:{} pool:{} configpath:{} user:{} keyring_path:{} image:{} snapshot:{}",
                           r.cluster(), r.pool(), r.config_path(), r.user(), r.keyring_path(), r.image(),
                           r.snapshot());
    }
    case T::kChain: {
        std::vector<std::string> parts;
        for (auto const& t : target.chain().targets()) parts.push_back(vfsTarget(t));
        return fmt::format("chain:[{}]", fmt::join(parts, ","));
    }
    default: return "UNKNOWN TARGET";
    }
}

} // namespace mirrowctl
