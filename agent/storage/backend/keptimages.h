#pragma once

// Finished images that no point claims yet, kept for their writers' points. A writer in
// another process makes its point in a call of its own after its image's last message; when
// the agent stops or crashes in between, or the writer fails and is run again later, the
// writer asks for the point again once the agent serves. The start-up check and the cache's
// collection would remove such an image as unreferenced: instead each image that a writer in
// another process finishes is recorded, per repository, in a file under the agent's own
// directory before it is finished, so that a crash keeps what a stop keeps; a finish whose
// record cannot be written fails, the image left unfinished (see finished).
//
// An image stays kept, through any number of restarts, until a point claims it or until it has
// gone a grace period without its writer touching it (STORAGE_OPTS kept_image_grace_seconds, a
// day by default, from 1 second to kMaxGraceSeconds). Its writer touches it by finishing it, by a
// Query of it and by a Create of it that is answered EXISTS (what a writer run again does). A
// writer that names itself (the writer id of its Creates, one per run of a job) touches all of
// its kept images in the repository with each sign of life: each of its Creates, the messages
// of its write streams, a Query of any image of its. A job that runs longer than the grace
// period thus keeps the images it finished first; once it falls silent they go a grace period
// after its last sign of life, and another run (another writer id) never renews them. Past the
// grace period the start-up check and the cache's collection remove an image as any
// unreferenced image. Where no start-up check runs (a cloud bucket, or the checks turned off)
// nothing is kept.
//
// The record: `DIRECTORY/REPOSITORY-ID` (DIRECTORY is backend/kept-images under the mutable
// root, see agentDirectory), text, one kept image a line: the image id, the time of the
// writer's last touch and the end of its grace period as the agent reckoned it, both in seconds
// since the Unix epoch (UTC), and the writer's id where it named one, for example
//   0b6f3c1e-2a4d-4e8f-9c1a-5d7e3f2b1a09 1798876800 until=1798963200 writer=5d7e3f2b-...
// Sorted by id, no other lines. Every reader takes `until` as the record says it (the agent
// itself keeps an image longer where its own grace period now says so), so a tool with another
// grace setting comes to the agent's answer. Lines of earlier agents' forms are read: the id
// alone is taken as touched when it is read, and `IMAGE-ID SECONDS` as touched then, each kept
// for the reader's grace period; both are written back in the current form. A line that is
// none of these is ignored (logged). Written whole to a temporary beside it, synced, renamed
// into place and the directory synced; it names only images kept now (no claimed or expired
// ones), at most kMaxKept of them, and it is removed when it would name none. A touch is written
// at once only when the record lags it by a tenth of the grace period (a minute at most): a
// crash keeps each image at least that much less than its grace period past its last touch,
// and a stop writes every touch first.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <set>

#include "os/errors/expected.h"
#include "os/uuid.h"

namespace zorv::storage::kept {

using Clock = std::chrono::system_clock;

// The most images one repository's record names; a finish past it is refused.
constexpr std::size_t kMaxKept = 65536;

// The grace period's bounds, in seconds: a second, and a hundred years (what "keep them for
// good" means here; the knob never reads past it).
constexpr std::int64_t kMinGraceSeconds = 1;
constexpr std::int64_t kMaxGraceSeconds = 36525LL * 24 * 60 * 60;
constexpr std::int64_t kDefaultGraceSeconds = 24 * 60 * 60;

// The knob's text read within its bounds; `warning` set (one line naming the knob, the value and
// the bounds) when the value is not taken as written.
std::chrono::seconds parseGrace(std::string const& text, std::string& warning);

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
// `writer` is the run that wrote it, when it named itself.
ex::expected<void> finished(UUID const& repositoryId, UUID const& imageId,
                            std::optional<UUID> const& writer = std::nullopt);

// The finish that finished() was called for failed: the image, unfinished, is not kept.
void unfinished(UUID const& repositoryId, UUID const& imageId);

// The image's writer asked for it (a Query, a Create answered EXISTS): a kept image's grace
// period starts again. A Create that names its writer makes the image that writer's (the run
// asking for it again is the one whose point takes it). Nothing for an image that is not kept.
void touched(UUID const& repositoryId, UUID const& imageId, std::optional<UUID> const& writer = std::nullopt);

// A sign of life of the writer: the grace period of every image of the repository kept for it
// starts again. Cheap when it keeps none.
void renewed(UUID const& repositoryId, UUID const& writer);

// The writer a kept image was finished (or asked for again) by, when it named itself.
std::optional<UUID> writerOf(UUID const& repositoryId, UUID const& imageId);

// Its writer removed the image (no point holds it): it is no longer kept, and its line goes.
void removed(UUID const& repositoryId, UUID const& imageId);

// Where the record cannot say what is kept: the record's path when it is there and cannot be
// read, or (for Access::ReadOnly, a tool that cannot tell whether it looks where the agent
// writes) when there is none. Its readers then keep each finished image that no point names
// and that is younger than the grace period by its own files' time.
std::optional<std::filesystem::path> unknownRecord(UUID const& repositoryId);
// Whether what was written at `t` is younger than the grace period now.
bool withinGrace(Clock::time_point t);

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
