#pragma once

// Finished images that no point claims yet, kept through one restart of the agent. A writer
// makes its point in a call of its own after its image's last message; when the agent stops or
// crashes in between, the writer asks for the point again once the agent serves. The start-up
// check would remove such an image as unreferenced: instead each image that a writer in another
// process finishes is recorded, per repository, in a file under the agent's own directory
// before the finish is answered (the agent's own jobs end with its stop and never ask again),
// so that a crash keeps what a stop keeps. The next start-up check of the repository keeps the
// recorded images, and the record is used up; the images it named stay kept for the rest of
// that run, whatever loads and drops them, until a point claims them. An image nobody claims is
// then removed by the start-up check after that one: nothing is kept longer than one more run
// of the agent. Where no start-up check runs (a cloud bucket, or the checks turned off)
// nothing is kept.

#include <filesystem>
#include <set>

#include "os/uuid.h"

namespace zorv::storage::kept {

// Where the records go; an empty path (the default) keeps nothing.
void setDirectory(std::filesystem::path const& directory);

// The image was finished for a writer that asks for its point in a call of its own: it is kept
// from now on, and the repository's record names it (written and synced before this returns).
// False when there is no directory or the record could not be written (logged): the image is
// then kept in this run only.
bool finished(UUID const& repositoryId, UUID const& imageId);

// A point now references the images: they are no longer kept for one.
void claimed(UUID const& repositoryId, std::set<UUID> const& images);

// Whether the image is kept for its writer's point: finished in this run and not claimed, or
// named by the record that this run's start-up check used up.
bool held(UUID const& repositoryId, UUID const& imageId);

// The images kept for their points in this run (see held). The first call for a repository
// reads the record an earlier run left and uses it up; the record then names only what this
// run finished.
std::set<UUID> recorded(UUID const& repositoryId);

// The images finished in this run and not claimed: what the record names now.
std::set<UUID> awaiting(UUID const& repositoryId);

}  // namespace zorv::storage::kept
