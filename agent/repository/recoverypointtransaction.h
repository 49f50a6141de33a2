#pragma once

// The images of a recovery point are written before the point is created. A job records each
// image in a transaction as soon as it exists on the node; committing after the point was
// created forgets them. A transaction that ends uncommitted deletes its images, and one that a
// dead process left behind is cleaned up at the next start by cleanupAll. The journal (node and
// image ids) lives in "rpt" under the mutable root, written atomically with mode 0600, the
// cloud account's secrets in it enciphered under the local key file.

#include <filesystem>
#include <vector>

#include "os/uuid.h"
#include "storage.pb.h"

class RecoveryPointTransaction {
public:
    // Throws zorv::Error when the journal directory cannot be created.
    explicit RecoveryPointTransaction(zorv::proto::storage::StorageNode const& node);
    // Deletes the images still recorded. The journal goes only when each of them is gone (or
    // finished, which the engine collects once no point refers to it); otherwise it keeps the
    // ids still to delete for cleanupAll. Never throws.
    ~RecoveryPointTransaction();
    RecoveryPointTransaction(RecoveryPointTransaction const&) = delete;
    RecoveryPointTransaction& operator=(RecoveryPointTransaction const&) = delete;

    void init();
    // Records the id and rewrites the journal; a failed write is logged, never thrown, and the
    // id stays recorded in memory.
    void addImage(zorv::UUID const& id);
    std::vector<zorv::UUID> imageIDs() const;
    void commit();
    // Deletes the journal; logs a failure, never throws.
    void remove() const;
    std::filesystem::path const& journalPath() const { return m_journalPath; }

    // Cleans up every journal in the directory; call once at start-up, before any job.
    static void cleanupAll();

private:
    std::filesystem::path m_journalPath;
    zorv::proto::storage::RecoveryPointTransaction m_journal;
};
