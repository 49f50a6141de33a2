#pragma once

// A machine as the management side names it: its machine id and an external id (for this
// agent, the text of its service-node id).

#include <string>

#include "hardware.pb.h"
#include "os/uuid.h"

namespace zorv {

struct MachineIdentifier {
    UUID machineId;
    std::string externalId;

    // An absent machine_id gives the nil UUID; text that is no UUID throws
    // INVALID_UUID_CONVERSION.
    static MachineIdentifier fromProto(proto::hardware::MachineIdentifier const& message);
    // The configured MACHINE_ID (the director's once registered) and SERVICE_NODE_ID.
    static MachineIdentifier thisAgent();

    proto::hardware::MachineIdentifier toProto() const;

    friend bool operator==(MachineIdentifier const&, MachineIdentifier const&) = default;
};

} // namespace zorv
