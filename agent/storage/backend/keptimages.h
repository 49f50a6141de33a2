#pragma once

// Finished images that no point claims yet, kept through one restart of the agent. A writer
// makes its point in a call of its own after its image's last message; when the agent stops in
// between (the stopping server takes no new call), the writer asks for the point again once
// the agent serves. The stop's teardown would remove such an image as unreferenced, and so
// would the next start-up check: instead the teardown keeps the images that writers in other
// processes finished in this run (the agent's own jobs end with its stop and never ask again),
// and records them, per repository, in a file under the agent's own
// directory; the next start-up check of the repository keeps them too, and the record is
// used up. An image nobody claims is then removed by the teardown or check after that one, as
// before: nothing is kept longer than one more run of the agent.

#include <filesystem>
#include <set>

#include "os/uuid.h"

namespace zorv::storage::kept {

// Where the records go; an empty path (the default) keeps nothing.
void setDirectory(std::filesystem::path const& directory);

// Records the images for the repository, replacing an earlier record; none leaves it as it
// is. False when there is no directory or the record could not be written (logged).
bool record(UUID const& repositoryId, std::set<UUID> const& images);

// The images recorded for the repository in this process or an earlier one: a record on disk
// is read once and removed, and what it named stays known to this process.
std::set<UUID> recorded(UUID const& repositoryId);

}  // namespace zorv::storage::kept
