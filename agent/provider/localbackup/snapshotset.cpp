/*
 * Collects volumes and freezes them under one set id through the driver calls inherited from
 * VSnap. Volumes must be added before snap, which either freezes all of them or releases the set
 * and returns the error. The method field records whether a set is held: names, the set id and the
 * release all depend on it.
 */
#include "provider/localbackup/snapshotset.h"

#include <cerrno>

#include "os/errors/error.h"
#include "os/log/log.h"

namespace zorv {

std::mutex SnapshotSet::m_snapLock;

namespace {

Error invalidArgument() { return Error(std::errc::invalid_argument, ""); }
Error notSupported() { return Error(std::errc::operation_not_supported, ""); }

bool isBusy(Error const& e) { return e.code() == std::error_code(EBUSY, std::system_category()); }

}  // namespace

std::string to_string(SnapshotSet::Method method) {
    switch (method) {
    case SnapshotSet::Method::None: return "none";
    case SnapshotSet::Method::VSnapApi: return "VSNAP API directly";
    case SnapshotSet::Method::VssZorvProvider: return "VSS API by ZORV provider";
    case SnapshotSet::Method::VssDefaultProvider: return "VSS API by default provider";
    }
    return {};
}

// Releases a set that is still frozen. If snap never succeeded, method is None and unsnap returns
// an error without calling the driver; the result is dropped because a destructor has no one to
// report it to.
SnapshotSet::~SnapshotSet() { (void)unsnap(); }

void SnapshotSet::addVolume(VolumeParams const& params) {
    log::impl(6, false, "Add volume", "volume", params.volume);
    m_volumes.push_back(params);
}

ex::expected<void> SnapshotSet::snap(Method requested, SnapParams const&) {
    // The lock is static, so it holds back snap calls on other sets too, until this one has been
    // frozen or given up.
    std::lock_guard lock(m_snapLock);
    if (requested == Method::None) return invalidArgument();
    if (requested != Method::VSnapApi) return notSupported();

    m_setId = UUID::random();
    for (auto const& entry : m_volumes) {
        Options options;
        options.cow = entry.cow;
        ex::expected<void> added;
        // A volume still held by an earlier set (a run that died) is released and added once more.
        for (int attempt = 0; attempt < 2; ++attempt) {
            log::impl(6, false, "Add volume to set", "volume", entry.volume, "cow", entry.cow);
            added = addVolumeToSet(entry.volume, m_setId, options);
            // Only a busy error earns the second attempt; success, any other error or a second
            // failure ends the loop.
            if (added || attempt == 1 || !isBusy(added.error())) break;
            (void)unsnapVolume(entry.volume);
        }
        // One volume that cannot join fails the whole set, and those already added are released
        // with it.
        if (!added) {
            (void)unsnapTheSet(m_setId);
            return added;
        }
    }
    if (auto frozen = snapTheSet(m_setId); !frozen) {
        (void)unsnapTheSet(m_setId);
        return frozen;
    }
    // Set last, so a failed attempt does not look like a frozen set.
    method = Method::VSnapApi;
    return {};
}

ex::expected<void> SnapshotSet::unsnap() {
    switch (method) {
    case Method::VSnapApi: return unsnapTheSet(m_setId);
    case Method::None: return invalidArgument();
    default: return notSupported();
    }
}

ex::expected<std::string> SnapshotSet::getSnapshotName(std::string const& volume) const {
    bool found = false;
    for (auto const& entry : m_volumes)
        if (entry.volume == volume) {
            found = true;
            break;
        }
    if (!found) return invalidArgument();
    switch (method) {
    case Method::VSnapApi: return VSnap::getSnapshotName(volume);
    case Method::None: return invalidArgument();
    case Method::VssZorvProvider:
    case Method::VssDefaultProvider: return notSupported();
    }
    // Reached only when method holds a value outside the enumeration.
    errno = EOPNOTSUPP;
    return lastError("");
}

ex::expected<UUID> SnapshotSet::getSnapshotSetId() const {
    if (method == Method::None) return invalidArgument();
    return m_setId;
}

}  // namespace zorv
