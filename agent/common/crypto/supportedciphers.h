#pragma once

// The cipher suites an image creation offers, overridable per caller through ENCRYPT_OPTS.

#include <string>

#include "client/config/config.h"
#include "common/crypto/ciphersuite.h"
#include "os/errors/error.h"
#include "storageencryption.pb.h"

namespace zorv::encryption {

template <typename Request>
void CipherSuite::addSupportedCiphersWithOverride(Request& request, std::string const& knobKey,
                                                  std::string const& description) {
    std::string const names = StartupConfig::instance()->valueFromConfigKnobKey<std::string>(
        StartupConfig::instance()->encryptOpts, knobKey, std::string{}, description);
    if (names.empty()) {
        request.add_supported_ciphers(proto::storageencryption::XX_HASH_V1);
        request.add_supported_ciphers(proto::storageencryption::AES_256_GCM_V1);
        request.add_supported_ciphers(proto::storageencryption::AES_256_GMAC_V1);
        return;
    }
    std::string::size_type start = 0;
    while (start <= names.size()) {
        auto const comma = names.find(',', start);
        std::string const name = names.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        auto const suite = suiteFromString(name);
        // An unknown name would offer "unspecified", which the storage side reads as no cipher.
        if (suite == proto::storageencryption::UNSPECIFIED) {
            Error error(proto::errc::BAD_PARAMETER, "Unknown cipher suite in ENCRYPT_OPTS");
            error.details()["knob"] = knobKey;
            error.details()["suite"] = name;
            throw error;
        }
        request.add_supported_ciphers(suite);
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
}

}  // namespace zorv::encryption
