// Read-change-write of the "refs" records of points and chains. Changes of one record path are
// serialised in this process, and a write refused because the record changed since it was
// read (a cloud generation precondition) is redone from a fresh read, so no change is lost.
#pragma once

#include <filesystem>
#include <mutex>

#include "os/errors/expected.h"
#include "storage/fileio.h"
#include "vfs/vfs.h"

namespace zorv::storage::refsrecord {

// A failed load that means "there is no record yet".
bool notFound(Error const& error);
// A failed write that means "the record changed since it was read".
bool preconditionFailed(Error const& error);
// The process-wide mutex of one record path.
std::mutex& mutexFor(std::filesystem::path const& path);

inline constexpr int kMaxAttempts = 16;

template <typename Message, typename Change>
ex::expected<void> change(vfs::FileSystem const& fileSystem, std::filesystem::path const& path, Change&& apply) {
    std::lock_guard<std::mutex> lock(mutexFor(path));
    for (int attempt = 1;; ++attempt) {
        Message record;
        std::int64_t generation = 0;
        auto loaded = loadProtoFromFile(record, fileSystem, path);
        if (loaded) {
            generation = *loaded;
        } else if (notFound(loaded.error())) {
            record.Clear();
        } else {
            return loaded.error();
        }
        apply(record);
        auto saved = saveProtoToFile(record, fileSystem, path, generation, nullptr, {});
        if (saved || attempt >= kMaxAttempts || !preconditionFailed(saved.error())) return saved;
    }
}

}  // namespace zorv::storage::refsrecord
