// Certificate material of the gRPC channels and servers, loaded once per target name.

#include "common/config/channel.h"
#include "common/config/config.h"
#include "os/certs.h"
#include "os/file.h"
#include "os/log/log.h"

namespace zorv {

// Loads certificate material on first use and keeps it in memory under m_certMutex: one store per
// target name, and one system CA bundle to which added certificates are joined on each request.
std::shared_ptr<StartupConfig::CertStore> StartupConfig::lazyLoadCertStore(Service service) {
    // An empty store rather than null, as createChannelWithOptions dereferences it either way.
    if (!grpcSecureChannels) return std::make_shared<CertStore>();

    // Director, EventQueue and Refresh share one key, so whichever loads first picks the directory
    // read.
    auto key = proto::getTargetNameOverride(service);
    // Held across the reads: two first loads of one store must not race on the map.
    std::lock_guard lock(m_certMutex);
    if (auto it = certStores.find(key); it != certStores.end()) return it->second;

    auto dir = mutableRoot() / proto::name(service) / "auth";
    log::impl(7, false, "Loading cert store", "certStorePath", dir.string(), "targetNameOverride",
              key);
    auto rootCerts = file::read(dir / FileNames::rootCerts);
    auto cert = file::read(dir / FileNames::cert);
    auto privateKey = file::readTmpl<secure_string>(dir / FileNames::privateKey);
    // Thrown before the map changes: a failed read caches nothing, and the next call reads again.
    if (!rootCerts) throw rootCerts.error();
    if (!cert) throw cert.error();
    if (!privateKey) throw privateKey.error();

    auto store = std::make_shared<CertStore>();
    store->rootCerts = std::move(*rootCerts);
    store->certChain = std::move(*cert);
    store->privateKey = std::move(*privateKey);
    certStores[key] = store;
    return store;
}

std::string StartupConfig::lazyLoadSystemCertStore() {
    std::lock_guard lock(m_certMutex);
    if (systemCertsBundle.empty()) systemCertsBundle = loadSystemCertsBundle();
    // Appending to a copy keeps the cached bundle free of duplicates across calls.
    std::string result = systemCertsBundle;
    for (auto const& pem : additionalCerts) {
        // Keeps one certificate's END line apart from the next BEGIN line.
        result.push_back('\n');
        result += pem;
    }
    return result;
}

void StartupConfig::addAdditionalCert(std::string const& pem) {
    std::lock_guard lock(m_certMutex);
    additionalCerts.push_back(pem);
}

} // namespace zorv
