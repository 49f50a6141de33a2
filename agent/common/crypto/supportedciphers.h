#pragma once

// The cipher suites an image creation offers, overridable per caller through ENCRYPT_OPTS.

#include <string>
#include <vector>

#include "common/config/config.h"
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
        // A list the knob syntax cannot read (a space, say) must not quietly become the default
        // list, which offers a suite without encryption; only an absent or empty one does.
        // Read as every knob is (knobPairs), so that no spelling of the pair slips past.
        for (auto const& [key, value] : *knobPairs(StartupConfig::instance()->encryptOpts)) {
            if (key != knobKey || value.empty()) continue;
            Error error(proto::errc::BAD_PARAMETER, "Unreadable cipher suite list in ENCRYPT_OPTS");
            error.details()["knob"] = knobKey;
            error.details()["value"] = value;
            throw error;
        }
        request.add_supported_ciphers(proto::storageencryption::XX_HASH_V1);
        request.add_supported_ciphers(proto::storageencryption::AES_256_GCM_V1);
        request.add_supported_ciphers(proto::storageencryption::AES_256_GMAC_V1);
        return;
    }
    // Every name is read before any is offered, so that a refused list leaves the request as it was.
    std::vector<proto::storageencryption::CipherSuite> suites;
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
        suites.push_back(suite);
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    for (auto const suite : suites) request.add_supported_ciphers(suite);
}

}  // namespace zorv::encryption
