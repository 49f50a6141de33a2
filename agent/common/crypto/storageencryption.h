#pragma once

// Credentials that open a repository's key slots.

#include <cstdint>
#include <optional>

#include "os/zallocator.h"

namespace zorv::proto::storagenode {
class AtRestCredentials;
}

namespace zorv::encryption {

struct AtRestCredentials {
    // Which key-slot set of the storage header the credentials address.
    enum class Scope : std::int32_t {
        Master = 0,  // the data master key
        Meta = 1,    // the metadata master key
    };

    std::optional<secure_string> password;
    std::optional<secure_string> publicKey;
    std::optional<secure_string> privateKey;
    // Set only by the header code, to unwrap a key directly.
    std::optional<secure_string> rawKey;
    Scope scope = Scope::Master;
};

// A symmetric message gives the password, an asymmetric one both keys, an unset one nothing;
// any other case throws BAD_PARAMETER "Unsupported credentials type".
AtRestCredentials fromProto(proto::storagenode::AtRestCredentials const& message);

}  // namespace zorv::encryption
