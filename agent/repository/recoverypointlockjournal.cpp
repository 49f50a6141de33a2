#include "repository/recoverypointlockjournal.h"

#include <condition_variable>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "client/storage/storagecombo.h"
#include "common/config/config.h"
#include "lockjournal.pb.h"
#include "os/errors/error.h"
#include "os/file.h"
#include "os/log/log.h"
#include "os/zallocator.h"
#include "repository/journalfile.h"

using namespace zorv;
namespace fs = std::filesystem;
using Entry = proto::storage::RecoveryPointLockJournal;

namespace {

// The locks that holders of this process still hold (or are taking), which the clean-up
// leaves, and those the clean-up is releasing right now. A holder taking a lock of the same id
// (the same job on the same point again) waits for that release, so that it never undoes the
// new lock.
std::mutex liveMutex;
std::condition_variable sweepEnded;
std::set<UUID> liveLocks;
std::set<UUID> sweeping;

void setLive(UUID const& lockId, bool live) {
    std::unique_lock lock(liveMutex);
    if (live) {
        sweepEnded.wait(lock, [&] { return !sweeping.contains(lockId); });
        liveLocks.insert(lockId);
    } else {
        liveLocks.erase(lockId);
    }
}

// Claims a lock id for its release unless a holder of this process has it.
bool claimForSweep(UUID const& lockId) {
    std::lock_guard lock(liveMutex);
    if (liveLocks.contains(lockId)) return false;
    sweeping.insert(lockId);
    return true;
}

void endSweep(UUID const& lockId) {
    {
        std::lock_guard lock(liveMutex);
        sweeping.erase(lockId);
    }
    sweepEnded.notify_all();
}

// Whole or not at all: a crash never leaves a truncated entry under its name.
ex::expected<void> writeEntry(fs::path const& path, Entry const& entry) {
    Entry stored = entry;
    if (auto protectedSecrets = journal::protectSecrets(*stored.mutable_storage_node()); !protectedSecrets)
        return protectedSecrets.error();
    secure_string bytes(stored.ByteSizeLong(), '\0');
    if (!stored.SerializeToArray(bytes.data(), static_cast<int>(bytes.size())))
        return Error(proto::make_error_code(proto::errc::UNKNOWN), "Failed to serialize lock journal");
    return file::write(path, bytes);
}

void removeEntry(fs::path const& path) {
    std::error_code ec;
    fs::remove(path, ec);
    if (ec) log::impl(3, true, "Failed to remove recovery point lock journal file", "path", path.string(), "error", ec.message());
}

// The node no longer holds the lock: it released it, or the point itself is gone.
bool released(ex::expected<void> const& unlocked) {
    if (unlocked) return true;
    auto const& code = unlocked.error().code();
    return code == proto::make_error_code(proto::errc::RECOVERY_POINT_NOT_FOUND) ||
           code == proto::make_error_code(proto::errc::OBJECT_NOT_FOUND);
}

} // namespace

RecoveryPointLockJournal::RecoveryPointLockJournal(proto::storage::StorageNode const& node) : m_node(node) {}

fs::path RecoveryPointLockJournal::directory() { return mutableRoot() / "rpl"; }

fs::path RecoveryPointLockJournal::entryPath(UUID const& lockId) { return directory() / to_string(lockId); }

void RecoveryPointLockJournal::add(UUID const& recoveryPointId, UUID const& lockId) noexcept {
    try {
        setLive(lockId, true);
        auto const dir = directory();
        if (auto ec = journal::makeDirectory(dir)) {
            Error error(ec, "Failed to create recovery point lock journal directory", proto::Error::SEV_ERROR);
            error.details().path(dir);
            throw error;
        }
        Entry entry;
        *entry.mutable_storage_node() = m_node;
        *entry.mutable_recovery_point_id() = recoveryPointId;
        *entry.mutable_lock_id() = lockId;
        auto const path = entryPath(lockId);
        if (auto written = writeEntry(path, entry); !written) {
            auto error = written.error();
            error.details().path(path).recoveryPointId(recoveryPointId);
            throw error;
        }
    } catch (...) {
        // The lock is still taken, and released by its holder alone.
        try {
            lippincott("Failed to record recovery point lock");
        } catch (...) {
        }
    }
}

void RecoveryPointLockJournal::settle(UUID const&, UUID const& lockId, bool releasedLock) noexcept {
    try {
        if (releasedLock) removeEntry(entryPath(lockId));
        setLive(lockId, false);
    } catch (...) {
        setLive(lockId, false);
    }
}

std::size_t RecoveryPointLockJournal::cleanupAll() {
    std::size_t left = 0;
    try {
        auto const dir = directory();
        std::error_code ec;
        if (!fs::exists(dir, ec)) return 0;
        // Listed first: rewriting entries adds and renames files.
        std::vector<fs::path> paths;
        for (auto const& item : fs::directory_iterator(dir, ec)) paths.push_back(item.path());
        if (ec) {
            log::impl(3, true, "Failed to list recovery point lock journal", "path", dir.string(), "error", ec.message());
            return 1;
        }
        for (auto const& path : paths) {
            // The leftover of a write cut short is an entry like any other: an unlock of a lock
            // never taken changes nothing.
            Entry entry;
            auto bytes = file::readTmpl<secure_string>(path);
            if (!bytes && !fs::exists(path)) continue;
            if (!bytes || !entry.ParseFromArray(bytes->data(), static_cast<int>(bytes->size())) ||
                !entry.has_lock_id() || !entry.has_recovery_point_id() ||
                entry.storage_node().target_case() == proto::storage::StorageNode::TARGET_NOT_SET) {
                log::impl(3, true, "Failed to parse recovery point lock journal file. Deleting.", "path", path.string());
                removeEntry(path);
                continue;
            }
            UUID const lockId(entry.lock_id());
            UUID const pointId(entry.recovery_point_id());
            if (!claimForSweep(lockId)) continue;
            struct Release {
                UUID id;
                ~Release() { endSweep(id); }
            } release{lockId};
            // Its holder may have settled it since the listing.
            if (!fs::exists(path)) continue;
            if (auto restored = journal::restoreSecrets(*entry.mutable_storage_node()); !restored) {
                // Unlocking with blank credentials would fail or reach the wrong account: keep it.
                auto error = restored.error();
                error.details().path(path);
                error.log("Recovery point lock journal file kept: its credentials cannot be restored");
                ++left;
                continue;
            }
            try {
                StorageCombo combo(entry.storage_node());
                auto unlocked = combo.UnlockRecoveryPoint(pointId, lockId);
                if (released(unlocked)) {
                    // The entry goes before the line that says it is done.
                    removeEntry(path);
                    log::impl(6, false, "Released recovery point lock left by a job", "recovery_point_id",
                              to_string(pointId), "lock_id", to_string(lockId));
                    continue;
                }
                auto error = unlocked.error();
                error.details().path(path).recoveryPointId(pointId);
                error.log("Recovery point lock journal file kept: the lock could not be released");
            } catch (...) {
                Details details;
                details.path(path).recoveryPointId(pointId);
                lippincott("Recovery point lock journal file kept: the lock could not be released", details);
            }
            ++left;
        }
    } catch (...) {
        try {
            lippincott("Failed to clean up recovery point lock journal");
        } catch (...) {
        }
        ++left;
    }
    return left;
}

RecoveryPointLockJournal::Sweeper::Sweeper(std::chrono::milliseconds period)
    : m_period(period), m_thread([this] { loop(); }) {}

RecoveryPointLockJournal::Sweeper::~Sweeper() {
    {
        std::lock_guard lock(m_mutex);
        m_stop = true;
    }
    m_wake.notify_all();
    m_thread.join();
}

void RecoveryPointLockJournal::Sweeper::loop() {
    std::unique_lock lock(m_mutex);
    while (!m_stop) {
        lock.unlock();
        (void)cleanupAll();
        lock.lock();
        m_wake.wait_for(lock, m_period, [this] { return m_stop; });
    }
}
