/*
 * Pairs a storage driver with the repository driver of the same format by trial: a driver is built
 * for a format and asked for its header, and the first format that yields one decides. A probe
 * that matches is itself returned as half of the pair. Nothing is opened or provisioned here; that
 * is left to the caller.
 */
#include "storage/repository/driverfactory.h"

#include "os/log/log.h"
#include "storage/driver/filedriver_v3.h"
#include "storage/repository/filedriver_v1.h"
#include "storage/repository/filedriver_v2.h"
#include "storage/repository/filerepositorydriver_v1.h"
#include "storage/repository/filerepositorydriver_v2.h"
#include "storage/repository/filerepositorydriver_v3.h"

namespace zorv::storage {

namespace {

// False both for a load error and for a load that worked but found no header, so the probing goes
// on in either case.
bool found(ex::expected<std::optional<Header>> const& loaded) { return loaded && loaded->has_value(); }

void logFound(char const* message, std::filesystem::path const& root) {
    log::impl(6, false, message, "root", root.string());
}

}  // namespace

FileDrivers makeFileDrivers(vfs::FileSystem const& fileSystem, std::filesystem::path const& root,
                            std::string const& redirect) {
    {
        auto driver = std::make_shared<v3::FileStorageDriver>(fileSystem, root, redirect);
        if (found(driver->loadHeader())) {
            logFound("Existing v3 storage header", root);
            return {driver, std::make_shared<v3::FileRepositoryDriver>(fileSystem, root, redirect)};
        }
    }
    // On a cloud file system formats 2 and 1 are not tried: without a loadable format-3 header the
    // root goes straight to the default.
    if (!fileSystem.isCloud()) {
        {
            auto driver = std::make_shared<v2::FileStorageDriver>(fileSystem, root);
            if (found(driver->loadHeader())) {
                logFound("Existing v2 storage header", root);
                return {driver, std::make_shared<v2::FileRepositoryDriver>(fileSystem, root)};
            }
        }
        auto driver = std::make_shared<v1::FileStorageDriver>(fileSystem, root);
        bool v1 = found(driver->loadHeader());
        if (!v1) {
            // An id file that is there but does not load (I/O error, torn file) still marks a
            // version-1 root: its drivers report the error on open and provision, where
            // format-3 provisioning would write a new header over the repository.
            Error error;
            bool exists = fileSystem.exists(StoragePaths(root).HeaderV1(), error);
            // A check that itself fails counts as present: exists false with error set still gives
            // v1 true.
            v1 = exists || error;
        }
        if (v1) {
            logFound("Existing v1 storage header", root);
            return {driver, std::make_shared<v1::FileRepositoryDriver>(fileSystem, root)};
        }
    }
    logFound("Defaulting to v3 storage", root);
    auto repository = std::make_shared<v3::FileRepositoryDriver>(fileSystem, root, redirect);
    return {std::make_shared<v3::FileStorageDriver>(fileSystem, root, redirect), repository};
}

std::optional<Header> probeHeader(vfs::FileSystem const& fileSystem, std::filesystem::path const& root) {
    // Needs no credentials. A load error and an absent header both come back as nullopt, so
    // callers cannot tell them apart.
    auto drivers = makeFileDrivers(fileSystem, root, "");
    auto loaded = drivers.first->loadHeader();
    if (!loaded || !*loaded) return std::nullopt;
    return std::move(**loaded);
}

}  // namespace zorv::storage
