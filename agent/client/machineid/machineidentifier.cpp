#include "client/machineid/machineidentifier.h"

#include "common/config/config.h"

namespace zorv {

MachineIdentifier MachineIdentifier::fromProto(proto::hardware::MachineIdentifier const& message) {
    return {UUID(message.machine_id()), message.external_id()};
}

MachineIdentifier MachineIdentifier::thisAgent() {
    auto* config = StartupConfig::instance();
    return {config->machineId.get(), to_string(config->serviceNodeId)};
}

proto::hardware::MachineIdentifier MachineIdentifier::toProto() const {
    proto::hardware::MachineIdentifier message;
    *message.mutable_machine_id() = machineId;
    message.set_external_id(externalId);
    return message;
}

} // namespace zorv
