/*
 * Keeps the ids of images written for a recovery point on disk, so that they can be deleted when
 * the point never comes about. The list lives in m_journal with plain credentials; writeJournal
 * stores an enciphered copy of the whole of it after every addition. The destructor and cleanupAll
 * share deleteImages: an empty result removes the file, otherwise the ids that failed are written
 * back. The destructor works from memory, whereas cleanupAll must first decipher what it reads.
 * cleanupAll cannot tell a live transaction's file from an abandoned one, so it has to run before
 * the first transaction starts.
 */
#include "repository/recoverypointtransaction.h"

#include <system_error>
#include <utility>

#include "common/config/config.h"
#include "client/storage/storagecombo.h"
#include "repository/journalfile.h"
#include "os/errors/error.h"
#include "os/file.h"
#include "os/log/log.h"
#include "os/zallocator.h"

using namespace zorv;
namespace fs = std::filesystem;
using Journal = proto::storage::RecoveryPointTransaction;

namespace {

fs::path journalDirectory() { return mutableRoot() / "rpt"; }
std::error_code makeJournalDirectory(fs::path const& dir) { return journal::makeDirectory(dir); }

// Both change the node in place, so a caller that still needs the other form must pass a copy.
ex::expected<void> protectSecrets(Journal& entry) { return journal::protectSecrets(*entry.mutable_storage_node()); }
ex::expected<void> restoreSecrets(Journal& entry) { return journal::restoreSecrets(*entry.mutable_storage_node()); }

// Whole or not at all: a crash never leaves a truncated journal under its name.
ex::expected<void> writeJournal(fs::path const& path, Journal const& journal) {
    // Enciphered in a copy: addImage writes the same journal again and again, so secrets changed
    // in place would be enciphered twice, and the destructor would connect with them.
    Journal stored = journal;
    auto protectedSecrets = protectSecrets(stored);
    if (!protectedSecrets) return protectedSecrets.error();
    // Measured after the enciphering, which can change the length of the fields.
    secure_string bytes(stored.ByteSizeLong(), '\0');
    if (!stored.SerializeToArray(bytes.data(), static_cast<int>(bytes.size())))
        return Error(proto::make_error_code(proto::errc::UNKNOWN), "Failed to serialize journal");
    return file::write(path, bytes);
}

// Gone, or finished (the engine collects a finished image once no point refers to it).
bool settled(Error const& error) {
    auto const& code = error.code();
    // Any other code keeps the id for a later try.
    return code == proto::make_error_code(proto::errc::IMAGE_NOT_FOUND) ||
           code == proto::make_error_code(proto::errc::OBJECT_NOT_FOUND) ||
           code == proto::make_error_code(proto::errc::READ_ONLY);
}

// The ids whose deletion failed, in order.
google::protobuf::RepeatedPtrField<proto::UUID> deleteImages(
    StorageCombo& combo, google::protobuf::RepeatedPtrField<proto::UUID> const& ids,
    char const* logMessage) {
    // A failure does not end the loop: with ids A, B, C and only B failing, the result is B alone.
    // A null logMessage keeps single failures quiet; cleanupAll logs a count instead.
    google::protobuf::RepeatedPtrField<proto::UUID> remaining;
    for (auto const& id : ids) {
        auto deleted = combo.DeleteImage(UUID(id));
        if (deleted || settled(deleted.error())) continue;
        if (logMessage) deleted.error().log(logMessage);
        *remaining.Add() = id;
    }
    return remaining;
}

} // namespace

RecoveryPointTransaction::RecoveryPointTransaction(proto::storage::StorageNode const& node) {
    *m_journal.mutable_storage_node() = node;
    init();
}

void RecoveryPointTransaction::init() {
    auto dir = journalDirectory();
    if (auto ec = makeJournalDirectory(dir)) {
        Error error(ec, "Failed to create recovery point transaction directory.",
                    proto::Error::SEV_ERROR);
        error.details().path(dir);
        throw error;
    }
    // Only the name is chosen here; the file appears with the first addImage. Random names keep
    // transactions that run side by side apart.
    m_journalPath = dir / to_string(UUID::random());
}

void RecoveryPointTransaction::addImage(UUID const& id) {
    *m_journal.add_image_ids() = id;
    // Each write holds the full list, so the next one that succeeds also covers an id whose own
    // write failed.
    if (auto written = writeJournal(m_journalPath, m_journal); !written) {
        log::impl(3, true, "Failed to persist image id to recovery point transaction file",
                  "image_id", to_string(id), "path", m_journalPath.string(), "error",
                  written.error());
    }
}

std::vector<UUID> RecoveryPointTransaction::imageIDs() const {
    std::vector<UUID> ids;
    ids.reserve(static_cast<std::size_t>(m_journal.image_ids_size()));
    for (auto const& id : m_journal.image_ids()) ids.emplace_back(id);
    return ids;
}

void RecoveryPointTransaction::commit() {
    // Cleared first, since the destructor goes by this list: once it is empty the images are left
    // alone.
    m_journal.clear_image_ids();
    remove();
}

void RecoveryPointTransaction::remove() const {
    std::error_code ec;
    // A file that does not exist sets no error, so removing a journal never written, or removed
    // before, logs nothing.
    fs::remove(m_journalPath, ec);
    if (ec) {
        log::impl(3, true, "Failed to delete recovery point transaction file", "path",
                  m_journalPath.string());
    }
}

RecoveryPointTransaction::~RecoveryPointTransaction() {
    // Nothing recorded: nothing to delete and no node to ask.
    if (m_journal.image_ids_size() == 0) {
        // Also reached after commit, as a second attempt should its removal have failed.
        remove();
        return;
    }
    try {
        auto remaining = [&] {
            // If this throws, the file keeps its full list. Ids already deleted are then asked for
            // again, and a not-found answer counts as settled.
            StorageCombo combo(m_journal.storage_node());
            return deleteImages(combo, m_journal.image_ids(),
                                "Error deleting image while cleaning up failed recovery point "
                                "transaction");
        }();
        if (remaining.empty()) {
            remove();
            return;
        }
        // The next start-up's clean-up tries the rest.
        *m_journal.mutable_image_ids() = std::move(remaining);
        if (auto written = writeJournal(m_journalPath, m_journal); !written)
            written.error().log("Failed to rewrite recovery point transaction file");
    } catch (...) {
        // The journal stays for the next start-up.
        lippincott();
    }
}

void RecoveryPointTransaction::cleanupAll() {
    auto dir = journalDirectory();
    // A set code means failure. Creating the directory here also gives the iterator below
    // something to open on a first start, as it throws on a path that does not exist.
    if (makeJournalDirectory(dir)) {
        log::impl(3, true, "Failed to create recovery point transaction directory");
        return;
    }
    // Listed first: rewriting a journal adds and renames entries.
    std::vector<fs::path> entries;
    for (auto const& entry : fs::directory_iterator(dir)) entries.push_back(entry.path());

    for (auto const& path : entries) {
        Journal journal;
        auto bytes = file::readTmpl<secure_string>(path);
        if (!bytes && !fs::exists(path)) continue;
        if (!bytes || !journal.ParseFromArray(bytes->data(), static_cast<int>(bytes->size()))) {
            log::impl(3, true, "Failed to parse recovery point transaction file. Deleting.", "path",
                      path.string());
            std::error_code ignored;
            fs::remove(path, ignored);
            continue;
        }
        if (auto restored = restoreSecrets(journal); !restored) {
            // Deleting with blank credentials would fail or reach the wrong account: keep it.
            auto error = restored.error();
            error.details().path(path);
            error.log("Recovery point transaction file kept: its credentials cannot be restored");
            continue;
        }
        try {
            google::protobuf::RepeatedPtrField<proto::UUID> remaining;
            // Without ids no node is contacted; the list stays empty and the file is removed.
            if (journal.image_ids_size() > 0) {
                StorageCombo combo(journal.storage_node());
                remaining = deleteImages(combo, journal.image_ids(), nullptr);
            }
            if (remaining.empty()) {
                std::error_code ec;
                fs::remove(path, ec);
                if (ec) {
                    log::impl(3, true, "Failed to remove recovery point transaction file", "path",
                              path.string());
                }
                continue;
            }
            log::impl(4, false, "Recovery point transaction file kept: images could not be deleted",
                      "path", path.string(), "count", remaining.size());
            *journal.mutable_image_ids() = std::move(remaining);
            // The credentials are plain again by now, and writeJournal enciphers them anew. Of
            // five ids with two failing, the same file now lists those two, and the next start
            // asks only for them.
            if (auto written = writeJournal(path, journal); !written)
                written.error().log("Failed to rewrite recovery point transaction file");
        } catch (...) {
            // Caught per journal, so one node that throws does not cost the remaining files their
            // turn.
            Details details;
            details.path(path);
            lippincott("Error cleaning up recovery point transaction file", details);
        }
    }
}
