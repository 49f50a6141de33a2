#pragma once

// Finished images that no point claims yet, kept for their writers' points. A writer in
// another process makes its point in a call of its own after its image's last message; when
// the agent stops or crashes in between, or the writer fails and is run again later, the
// writer asks for the point again once the agent serves. The start-up check and the cache's
// collection would remove such an image as unreferenced: instead each image that a writer in
// another process finishes is recorded, per repository, in a file under the agent's own
// directory before the finish is answered, so that a crash keeps what a stop keeps.
//
// An image stays kept, through any number of restarts, until a point claims it or until it has
// gone a grace period without its writer touching it (STORAGE_OPTS kept_image_grace_seconds, a
// day by default). Its writer touches it by finishing it, by a Query of it and by a Create of it
// that is answered EXISTS (what a writer run again does). Past the grace period the start-up
// check and the cache's collection remove it as any unreferenced image. Where no start-up check
// runs (a cloud bucket, or the checks turned off) nothing is kept.
//
// The record: `DIRECTORY/REPOSITORY-ID` (DIRECTORY is backend/kept-images under the mutable
// root, see agentDirectory), text, one kept image a line: the image id, a space, and the time
// of the writer's last touch in seconds since the Unix epoch (UTC), for example
//   0b6f3c1e-2a4d-4e8f-9c1a-5d7e3f2b1a09 1798876800
// Sorted by id, no other lines. A line with the id alone (as agents before the grace period
// wrote) is taken as touched when it is read, and written back with that time. A line that is
// neither is ignored (logged). Written whole to a temporary beside it, synced, renamed into
// place and the directory synced; it names only images kept now (no claimed or expired ones),
// at most kMaxKept of them, and it is removed when it would name none.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <map>
#include <set>

#include "os/errors/expected.h"
#include "os/uuid.h"

namespace zorv::storage::kept {

using Clock = std::chrono::system_clock;

// The most images one repository's record names; a finish past it is refused.
constexpr std::size_t kMaxKept = 65536;

enum class Access {
    // The agent: reads the record and writes it.
    ReadWrite,
    // A tool beside the agent (pqfsutil): keeps what the record keeps and never writes it.
    ReadOnly,
};

// backend/kept-images under the mutable root: where the agent keeps its records.
std::filesystem::path agentDirectory();

// Where the records go; an empty path (the default) keeps nothing. Reads the grace period's knob.
void setDirectory(std::filesystem::path const& directory, Access access = Access::ReadWrite);

// How long an image stays kept without its writer touching it.
std::chrono::seconds gracePeriod();
// For tests that run in the same process.
void setGracePeriod(std::chrono::seconds grace);

// The image is about to be finished for a writer that asks for its point in a call of its own:
// it is kept from now on (touched now), and the repository's record names it, written and
// synced before this returns. Called before the finish, so that the writer is never told its
// image is finished while nothing keeps it: an error (the record could not be read or written,
// kMaxKept reached, or Access::ReadOnly) names the cause, and the image is then not kept.
// Without a directory nothing is kept, and nothing fails.
ex::expected<void> finished(UUID const& repositoryId, UUID const& imageId);

// The finish that finished() was called for failed: the image, unfinished, is not kept.
void unfinished(UUID const& repositoryId, UUID const& imageId);

// The image's writer asked for it (a Query, a Create answered EXISTS): a kept image's grace
// period starts again. Nothing for an image that is not kept.
void touched(UUID const& repositoryId, UUID const& imageId);

// A point now references the images: they are no longer kept for one.
void claimed(UUID const& repositoryId, std::set<UUID> const& images);

// Whether the image is kept now: recorded, not claimed, and touched within the grace period.
bool held(UUID const& repositoryId, UUID const& imageId);

// The images of the repository kept now (see held). The first call for a repository reads the
// record an earlier run left (with Access::ReadWrite, undated and expired lines are then
// written back dated or left out).
std::set<UUID> recorded(UUID const& repositoryId);

// What the record on disk keeps, each image with the time its grace period ends by what the
// record says: what a stop or crash now would keep.
std::map<UUID, Clock::time_point> awaiting(UUID const& repositoryId);

// The images whose grace period has passed, no longer kept from now on (and left out of the
// record): the caller removes those that nothing references.
std::set<UUID> expired(UUID const& repositoryId);

}  // namespace zorv::storage::kept
