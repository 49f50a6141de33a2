// Building, provisioning, opening and stopping a Backend, and the operations that only pass a
// call on to its drivers or its image cache.

#include "storage/backend/backend.h"

#include <algorithm>
#include <mutex>

#include "os/errors/error.h"
#include "os/log/log.h"
#include "storage/backend/scanner.h"
#include "storage/engine/cipherutils.h"
#include "storage/repository/driverfactory.h"

namespace zorv::storage {

// The cache's initialiser reads m_storageDriver and m_repositoryDriver, so both must stay declared
// before m_imageCache in the class: members are initialised in declaration order, not in the order
// of this list. The consolidation callback captures this, which ties the manager's work to the
// Backend's lifetime.
Backend::Backend(std::function<int()> cacheSize, Drivers drivers)
    : m_storageDriver(std::move(drivers.first)),
      m_repositoryDriver(std::move(drivers.second)),
      m_imageCache(std::make_shared<ImageCache>(std::move(cacheSize), m_storageDriver, m_repositoryDriver)),
      // A failed consolidation is logged where it fails; the manager only moves on.
      m_consolidationManager([this](UUID const& child, UUID const& parent) { (void)consolidate(child, parent); }) {
    // An agent that writes nothing for a while still lets go of what waited for its point too long.
    m_consolidationManager.setIdleTask([cache = m_imageCache] { cache->collectExpiredKept(); });
}

Backend::Backend(std::function<int()> cacheSize, vfs::FileSystem const& fileSystem,
                 std::filesystem::path const& root, std::string const& redirect)
    : Backend(std::move(cacheSize), makeFileDrivers(fileSystem, root, redirect)) {}

// A destructor is noexcept by default, so an exception leaving stop() would end the process; it is
// caught here instead. After an explicit stop() this runs the sequence a second time, so stop()
// has to bear repetition.
Backend::~Backend() {
    try {
        stop();
    } catch (...) {
        lippincott();
    }
}

// The storage driver goes first because the CipherUtils it returns are what the repository driver
// is opened with. Failures come back as results, and a thrown Error is turned into one; other
// exception types pass through to the caller.
ex::expected<void> Backend::provision(UUID const& storageNodeId, encryption::AtRestCredentials const& credentials,
                                      proto::storageencryption::CipherSuite suite, Presets presets) {
    m_storageNodeId = storageNodeId;
    try {
        auto utils = m_storageDriver->provision(credentials, suite, presets);
        if (!utils) return utils.error();
        m_cipherUtils = *utils;
        auto opened = m_repositoryDriver->open(m_cipherUtils);
        if (!opened) return opened.error();
        return {};
    } catch (Error const& error) {
        return error;
    }
}

// Same order as provision, but m_storageNodeId is not touched: on a Backend that was only opened,
// storageNodeId() still returns the default value.
ex::expected<void> Backend::open(encryption::AtRestCredentials const& credentials) {
    try {
        auto utils = m_storageDriver->open(credentials);
        if (!utils) return utils.error();
        m_cipherUtils = *utils;
        auto opened = m_repositoryDriver->open(m_cipherUtils);
        if (!opened) return opened.error();
        // Reached only once both drivers are open. An empty master data key is logged as scope
        // "metadata", any other as "data+metadata".
        log::impl(6, false, "Storage opened", "backend_id", to_string(m_storageDriver->id()), "scope",
                  m_cipherUtils->masterDataKey().empty() ? "metadata" : "data+metadata");
        return {};
    } catch (Error const& error) {
        return error;
    }
}

// Only the storage driver is involved: m_cipherUtils stays the object that provision or open
// stored.
ex::expected<void> Backend::changeCreds(encryption::AtRestCredentials const& oldCredentials,
                                        encryption::AtRestCredentials const& newCredentials) {
    return m_storageDriver->changeCreds(oldCredentials, newCredentials);
}

ex::expected<void> Backend::addCreds(encryption::AtRestCredentials const& authorising,
                                     encryption::AtRestCredentials const& newCredentials, std::string const& label) {
    return m_storageDriver->addCreds(authorising, newCredentials, label);
}

ex::expected<void> Backend::deleteCreds(encryption::AtRestCredentials const& credentials) {
    return m_storageDriver->deleteCreds(credentials);
}

ex::expected<void> Backend::testCreds(encryption::AtRestCredentials const& credentials) {
    return m_storageDriver->testCreds(credentials);
}

ex::expected<DiskUsage> Backend::diskUsage() { return m_storageDriver->diskUsage(); }

UUID Backend::backendID() const { return m_storageDriver->id(); }

ex::expected<void> Backend::setCompression(proto::storageencoding::Compression compression) {
    return m_storageDriver->setCompression(compression);
}

proto::storageencoding::Compression Backend::compression() const { return m_storageDriver->compression(); }

bool Backend::linearOnlyChains() const { return m_storageDriver->linearOnlyChains(); }

std::vector<std::shared_ptr<Image>> Backend::activeImages() const { return m_imageCache->activeImages(); }

std::vector<UnfinishedImage> Backend::unfinishedImages() const {
    std::vector<UnfinishedImage> unfinished;
    for (auto const& image : m_imageCache->unfinishedImages()) {
        UnfinishedImage entry{image->id(), 0, image->writable()};
        // An image without a write state keeps the 0 set above and so sorts to the end.
        if (auto* state = image->writeStateNoThrow()) {
            // bytesStored is read under the image's own writeMutex, taken for one image at a time,
            // so the counts of different images need not belong to the same instant.
            std::lock_guard lock(state->writeMutex);
            entry.storedBytes = state->bytesStored;
        }
        unfinished.push_back(entry);
    }
    // Descending: 0, 9 and 5 bytes come out as 9, 5, 0. Images with equal counts may come in
    // either order.
    std::sort(unfinished.begin(), unfinished.end(),
              [](auto const& a, auto const& b) { return a.storedBytes > b.storedBytes; });
    return unfinished;
}

ex::expected<std::shared_ptr<Image>> Backend::image(UUID const& id) { return m_imageCache->image(id); }

ex::expected<std::shared_ptr<Image>> Backend::refresh(UUID const& id) { return m_imageCache->refresh(id); }

// Each call makes a new Scanner. It shares ownership of the drivers but gets a plain pointer to
// the consolidation manager, so it must not use that after this Backend is gone.
std::shared_ptr<Scanner> Backend::scanner() {
    return std::make_shared<Scanner>(m_storageDriver, m_repositoryDriver, &m_consolidationManager,
                                     Scanner::LockSweep::FirstRunInProcess);
}

void Backend::stop() {
    // No store behind a writer may run on a Backend that is going: queued ones are dropped
    // (their data was never counted as stored), one under way ends first.
    std::vector<std::shared_ptr<WriteBehind>> behinds;
    {
        std::lock_guard lock(m_writeBehindsMutex);
        for (auto const& noted : m_writeBehinds) {
            // The list holds weak references; a write-behind that has already gone is skipped.
            if (auto behind = noted.lock()) behinds.push_back(std::move(behind));
        }
        m_writeBehinds.clear();
    }
    // Done after the mutex is released, since cancelling can wait for a store under way and would
    // otherwise block whoever needs the list meanwhile.
    for (auto const& behind : behinds) behind->cancel();
    behinds.clear();
    // The manager stops before the cache because its idle task works on that cache and its
    // consolidations run on this Backend.
    m_consolidationManager.stop();
    m_imageCache->stop();
}

}  // namespace zorv::storage
