// The driver's elastic I/O pool and the write path of images.
#include <pthread.h>

#include <algorithm>
#include <sstream>
#include <thread>

#include <boost/asio/post.hpp>
#include <fmt/format.h>

#include "common/config/config.h"
#include "os/log/log.h"
#include "storage/dataio.h"
#include "storage/driver/filedriver.h"
#include "storage/hashio.h"

namespace zorv::storage {

namespace {

// std::thread::id offers no text conversion of its own, only a stream operator.
std::string threadIdText(std::thread::id id) {
    std::ostringstream os;
    os << id;
    return os.str();
}

Error noFormatSupport() {
    return Error(make_error_code(proto::errc::INCOMPATIBLE_STORAGE_VERSION), "", proto::Error::SEV_ERROR);
}

bool isNotWritable(Error const& error) {
    return error.code() == make_error_code(proto::errc::IMAGE_NOT_WRITABLE);
}

// Every close step runs even when an earlier one threw.
template <typename Close>
ex::expected<void> closeQuietly(Close&& close) {
    try {
        return close();
    } catch (...) {
        // lippincott turns the exception being handled into an Error, so it must be called inside
        // the catch block.
        return lippincott(NoLog{});
    }
}

}  // namespace

// Called with m_threadsMutex held, as the loop below does. The new thread blocks on that mutex
// when it starts, so it cannot look at m_threads before its own handle is stored there. The count
// goes up first and is taken back if the thread fails to start, which keeps it equal to the
// threads that still run the loop.
void FileStorageDriverBase::createNewThread() {
    ++m_threadCount;
    try {
        m_threads.emplace_back([this] { ioContextThreadFunc(); });
    } catch (...) {
        --m_threadCount;
        throw;
    }
}

std::int32_t FileStorageDriverBase::poolSize() {
    std::lock_guard lock(m_threadsMutex);
    return m_threadCount;
}

// Body of each pool thread. It serves the context for one period at a time, then under the mutex
// joins threads that have left, adds a thread if it was busy, or leaves if it was idle.
void FileStorageDriverBase::ioContextThreadFunc() {
    std::string name = fmt::format("Storage{}", m_instance);
    // Linux accepts at most 15 characters plus the terminator and rejects a longer name outright,
    // so the name is cut rather than lost.
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
    auto const self = std::this_thread::get_id();
    auto const root = m_paths.root().string();
    std::unique_lock lock(m_threadsMutex);
    log::impl(8, false, "Starting file storage driver thread", "path", root, "pool_size", m_threadCount, "thread_id",
              threadIdText(self));
    lock.unlock();

    auto* config = StartupConfig::instance();
    // Upper limit for growth only: a bound of 1 or less stops new threads from being added but
    // does not end the thread already running.
    int bound = 2;
    if (m_fs.isCloud()) {
        bound = config->valueFromConfigKnobKey<int>(config->storageOpts, "max_object_storage_upload_threads", 10,
                                                    "Concurrency per machine when writing to object storage");
    }
    int backoff = config->valueFromConfigKnobKey<int>(config->storageOpts, "thread_backoff_ms", 500,
                                                      "Milliseconds to wait before shutting down write threads");
    // A period of 0 would have the last thread spin on an empty context.
    backoff = std::max(backoff, 1);

    for (;;) {
        std::size_t ran = 0;
        try {
            // With the work guard in place this lasts the whole period, even with nothing queued.
            // Without it, the call returns once the queue is drained, and a result of 0 then ends
            // the thread below.
            ran = m_ioContext.run_for(std::chrono::milliseconds(backoff));
        } catch (...) {
            // A handler's failure is its own; the pool keeps serving the other images.
            lippincott("Storage I/O handler failed");
            // Counts as activity, so a thread whose handler threw is not taken for an idle one.
            ran = 1;
        }
        lock.lock();
        bool const working = m_work.has_value();
        // A thread cannot join itself, so it leaves its id here and another one joins it. Joining
        // under the mutex cannot deadlock: an id is only visible once its owner has released the
        // mutex for the last time. An id without a handle belongs to a thread that stopPool has
        // taken over.
        for (auto const& exited : m_exitedThreads) {
            auto it = std::find_if(m_threads.begin(), m_threads.end(),
                                   [&](std::thread const& thread) { return thread.get_id() == exited; });
            if (it == m_threads.end()) continue;
            log::impl(8, false, "Reaping file storage driver thread", "path", root, "pool_size", m_threadCount,
                      "thread_id", threadIdText(exited));
            it->join();
            m_threads.erase(it);
        }
        m_exitedThreads.clear();
        if (ran > 0) {
            // Each busy period adds at most one thread per running thread. On a local file system,
            // with a bound of 2, a lone busy thread starts a second, and the first of them to have
            // an idle period leaves again.
            if (m_threadCount < bound && working) {
                try {
                    createNewThread();
                } catch (...) {
                    lippincott("Failed to start a file storage driver thread");
                }
            }
        } else if (m_threadCount > 1 || !working) {
            // Leaves with the mutex still held, so the test and the decrement below are one step.
            // Of two idle threads the first sees a count of 2 and goes; the second then sees 1 and
            // stays while there is a work guard.
            break;
        }
        lock.unlock();
    }
    log::impl(8, false, "Exiting file storage driver thread", "path", root, "pool_size", m_threadCount, "thread_id",
              threadIdText(self));
    --m_threadCount;
    m_exitedThreads.push_back(self);
}

void FileStorageDriverBase::stopPool() {
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(m_threadsMutex);
        // Dropping the guard does not discard queued handlers: the threads still run them before
        // they find the context empty. It also stops the pool from growing.
        m_work.reset();
        // The handles are moved out so that the joins happen without the mutex, which every
        // exiting thread needs in order to finish.
        threads = std::move(m_threads);
        m_threads.clear();
    }
    for (auto& thread : threads) {
        if (!thread.joinable()) continue;
        if (thread.get_id() == std::this_thread::get_id()) {
            // A pool thread may itself end up here, and joining itself would throw.
            thread.detach();
        } else {
            thread.join();
        }
    }
}

// Without an object store the block is written on the caller's thread and the result is final.
// With one, success only means the object was queued; a failure to store it is kept in writeErrors
// and returned by closeIO.
ex::expected<void> FileStorageDriverBase::write(std::shared_ptr<Image> image, std::unique_ptr<Object> object) {
    if (!image || !object) {
        return Error(make_error_code(proto::errc::INVALID_OR_MISSING_PARAMETER), "Missing image or object to write",
                     proto::Error::SEV_ERROR);
    }
    ImageWriteState* state = nullptr;
    try {
        state = &image->writeState();
    } catch (...) {
        return lippincott(NoLog{});
    }
    std::int64_t const size = object->size();
    if (!m_objectStore) return writeBlock(*image, *state, *object, size);

    // A negative bound would hold every writer for good; 0 lets one object through at a time.
    std::int64_t const bound = std::max<std::int64_t>(m_maxImageUploadBytes, 0);
    {
        std::unique_lock lock(state->writeMutex);
        // The test ignores the new object's own size, so the total may pass the bound by one
        // object. With a bound of 10 MiB and 10 MiB in flight, a 4 MiB object still enters and
        // makes 14; the next waits until the total is back to 10 or less.
        state->writeDone.wait(lock, [&] { return state->bytesInFlight <= bound; });
        // The same object number queued twice: the one already queued stands.
        if (!state->inFlight.insert(object->index).second) return {};
        state->bytesInFlight += size;
    }
    // The handler shares ownership of the image, which keeps it alive until the write is done. The
    // size travels along so that exactly what was added to bytesInFlight is subtracted, even after
    // the blocks are emptied.
    boost::asio::post(m_ioContext, [this, image = std::move(image), object = std::move(object), size]() mutable {
        runPostedWrite(image, *object, size);
    });
    return {};
}

// Saves the first block, then its index entry, then tracks the object, so no entry is made for
// data that failed to save. Any failure aborts the image at once, unlike posted writes.
ex::expected<void> FileStorageDriverBase::writeBlock(Image& image, ImageWriteState& state, Object& object,
                                                     std::int64_t size) {
    try {
        if (object.blocks.empty()) {
            Error error(make_error_code(proto::errc::INVALID_OR_MISSING_PARAMETER), "Object has no blocks",
                        proto::Error::SEV_ERROR);
            error.details().imageId(image.id()).objectIndex(object.index);
            image.abort();
            return error;
        }
        auto indirect = saveBlock(image, object.blocks.front());
        if (!indirect) {
            image.abort();
            return indirect.error();
        }
        auto entry = saveBlockIndirect(image, *indirect);
        if (!entry) {
            image.abort();
            return entry.error();
        }
        // The locator holds the distance between an object's place in the image and its index
        // entry. With 4 MiB objects, object 7 at entry 5 gives 8 MiB, and so does object 8 at
        // entry 6: a consecutive run shares one value.
        image.track(object, Image::ExtentLocator{(object.index - *entry) * image.objectSize(), std::nullopt});
        // The last object may be partial: in a 10 MiB image with 4 MiB objects, object 2 would end
        // at 12 MiB, so the offset is capped at 10.
        state.setResumeOffset(std::min(image.size(), (object.index + 1) * image.objectSize()));
        state.bytesStored += size;
        return {};
    } catch (...) {
        image.abort();
        return lippincott(NoLog{});
    }
}

// Leaves the image's state alone on failure; runPostedWrite decides what becomes of the error.
ex::expected<void> FileStorageDriverBase::storeObject(Image& image, Object& object) {
    auto indirect = saveObject(image, object);
    if (!indirect) return indirect.error();
    if (!image.hashIO) {
        Error error(make_error_code(proto::errc::INVALID_OR_MISSING_PARAMETER), "Image has no open hash index",
                    proto::Error::SEV_ERROR);
        error.details().imageId(image.id()).objectIndex(object.index);
        return error;
    }
    auto entry = saveObjectIndirect(*image.hashIO, *indirect);
    if (!entry) return entry.error();
    image.track(object, Image::ExtentLocator{(object.index - *entry) * image.objectSize(), std::nullopt});
    return {};
}

void FileStorageDriverBase::runPostedWrite(std::shared_ptr<Image> const& image, Object& object, std::int64_t size) {
    std::optional<Error> failure;
    bool writable = true;
    try {
        // Called only for its exception: an image that no longer accepts writes skips the store
        // but still goes through the accounting below.
        image->writeState();
        auto stored = storeObject(*image, object);
        if (!stored) failure = stored.error();
    } catch (Error const& error) {
        if (isNotWritable(error)) {
            writable = false;
            error.log(NoPost{}, "");
        } else {
            failure = error;
        }
    } catch (...) {
        failure = lippincott(NoLog{});
    }
    // Swapping with an empty string frees the memory, where clear() could keep it. This comes
    // before bytesInFlight drops, so throttled writers are let in only once the memory is
    // released.
    for (auto& block : object.blocks) std::string().swap(block.data);

    // An aborted image keeps its write state: its bytes and in-flight entry are given back
    // so that closeIO, which waits for the in-flight set to empty, returns.
    ImageWriteState* state = image->writeStateNoThrow();
    if (!state) return;
    std::lock_guard lock(state->writeMutex);
    state->bytesInFlight -= size;
    state->inFlight.erase(object.index);
    // closeIO waits on the same condition as throttled writers: the last completion wakes all.
    if (state->inFlight.empty()) {
        state->writeDone.notify_all();
    } else {
        state->writeDone.notify_one();
    }
    if (!writable || !image->writable()) return;
    if (failure) {
        state->writeErrors.insert_or_assign(object.index, *failure);
        return;
    }
    // A later successful write of the same object cancels its earlier failure.
    state->writeErrors.erase(object.index);
    // The resume point must not pass an object still queued or failed. With 3, 4 and 5 in flight,
    // 5 finishing first gives min(6, 3) = 3; when 3 finishes next, it gives min(4, 4) = 4. This
    // object's own entry was erased above, so it does not hold itself back.
    std::int64_t next = object.index + 1;
    if (!state->inFlight.empty()) next = std::min(next, *state->inFlight.begin());
    if (!state->writeErrors.empty()) next = std::min(next, state->writeErrors.begin()->first);
    state->setResumeOffset(std::min(image->size(), next * image->objectSize()));
    state->bytesStored += size;
}

ex::expected<void> FileStorageDriverBase::syncData(Image& image) {
    ImageWriteState* state = image.writeStateNoThrow();
    if (!state || !state->dataIO) return {};
    ex::expected<void> synced;
    try {
        synced = state->dataIO->sync();
    } catch (...) {
        synced = lippincott(NoLog{});
    }
    if (!synced) {
        image.abort();
        return synced.error();
    }
    return {};
}

// Waits for queued writes, then closes everything even if something failed. The first failure
// found is returned: a recorded object error, then the data file, then the hash index. An image
// without write state still has its read and hash handles closed.
ex::expected<void> FileStorageDriverBase::closeIO(Image& image) {
    std::optional<Error> result;
    ImageWriteState* state = image.writeStateNoThrow();
    if (state) {
        std::unique_lock lock(state->writeMutex);
        state->writeDone.wait(lock, [&] { return state->inFlight.empty(); });
        if (!state->writeErrors.empty()) {
            // The failure with the lowest object number is reported, and its offset is where that
            // object starts: object 3 with 4 MiB objects gives 12 MiB. It is copied so the
            // recorded entry stays unchanged.
            auto const& [number, error] = *state->writeErrors.begin();
            Error failed = error;
            failed.details().imageId(image.id()).offset(number * image.objectSize());
            result = std::move(failed);
        }
    }
    {
        std::lock_guard lock(image.ioMutex);
        image.readIO.reset();
        if (state && state->dataIO) {
            auto closed = closeQuietly([&] { return state->dataIO->close(); });
            if (!closed && !result) result = closed.error();
            state->dataIO.reset();
        }
        if (image.hashIO) {
            auto closed = closeQuietly([&] { return image.hashIO->close(); });
            if (!closed && !result) result = closed.error();
            image.hashIO.reset();
        }
    }
    if (result) {
        image.abort();
        return *result;
    }
    return {};
}

ex::expected<void> FileStorageDriverBase::syncSideBySide(Image& image) {
    // The data and the hash index go to the disk at once, not one after the other: the
    // file system may then commit both in one journal transaction. Both are durable before
    // this returns, as before anything commits the delta; closeIO syncs what is left again.
    HashIO* hashes = nullptr;
    {
        std::lock_guard lock(image.ioMutex);
        hashes = image.hashIO.get();
    }
    ex::expected<void> indexed;
    std::thread indexSync;
    if (hashes && m_fs.isLocal()) {
        try {
            indexSync = std::thread([&] {
                try {
                    {
                        // The lock covers the flush only, so other users of the index are not held
                        // up while the disk syncs.
                        std::lock_guard lock(hashes->mutex);
                        indexed = hashes->flush();
                    }
                    if (indexed) indexed = hashes->sync();
                } catch (...) {
                    // An exception leaving a thread function would terminate the process.
                    indexed = lippincott(NoLog{});
                }
            });
        } catch (...) {
            // No thread to spare: closeIO syncs the index after the data, as it always may.
        }
    }
    auto synced = syncData(image);
    // The thread refers to locals of this function, so it must be joined before any return. Only
    // after the join may indexed be read.
    if (indexSync.joinable()) indexSync.join();
    if (!synced) {
        // The data's failure is the one returned; the index's, should it have failed too, is logged.
        if (!indexed) indexed.error().log(NoPost{}, "The hash index failed to sync beside the data");
        return synced;
    }
    if (!indexed) {
        // syncData has already aborted the image for a data failure; an index failure has to do so
        // here.
        image.abort();
        return indexed.error();
    }
    return {};
}

// Drains, syncs, closes, and saves the extent map last, once data and index are complete. Object
// errors recorded during the drain do not stop the sync; closeIO returns them, and then no extent
// map is saved.
ex::expected<void> FileStorageDriverBase::finishWrites(Image& image) {
    // Queued object writes land first: a sync ahead of them would leave their files unsynced.
    if (ImageWriteState* state = image.writeStateNoThrow()) {
        std::unique_lock lock(state->writeMutex);
        state->writeDone.wait(lock, [&] { return state->inFlight.empty(); });
    }
    auto synced = syncSideBySide(image);
    if (!synced) return synced;
    auto closed = closeIO(image);
    if (!closed) return closed;
    auto saved = saveExtents(image);
    if (!saved) return saved.error();
    return {};
}

// finishWrites fails with this error for a format that keeps this default, after its data has been
// synced and closed.
ex::expected<std::string> FileStorageDriverBase::saveExtents(Image const& image) const {
    Error error(make_error_code(proto::errc::UNIMPLEMENTED), "This storage format cannot save extent maps",
                proto::Error::SEV_ERROR);
    error.details().imageId(image.id());
    return error;
}

ex::expected<BlockIndirect> FileStorageDriverBase::loadBlockIndirect(Image&, std::int64_t) {
    return noFormatSupport();
}

ex::expected<std::int64_t> FileStorageDriverBase::saveBlockIndirect(Image&, BlockIndirect const&) {
    return noFormatSupport();
}

ex::expected<void> FileStorageDriverBase::loadBlock(Image&, BlockIndirect const&, Object::Block&) {
    return noFormatSupport();
}

// A format that keeps this default has its image aborted by writeBlock on the first object.
ex::expected<BlockIndirect> FileStorageDriverBase::saveBlock(Image&, Object::Block const&) {
    return noFormatSupport();
}

ex::expected<ObjectIndirect> FileStorageDriverBase::loadObjectIndirect(HashIO&, std::int64_t) {
    return noFormatSupport();
}

ex::expected<std::int64_t> FileStorageDriverBase::saveObjectIndirect(HashIO&, ObjectIndirect const&) {
    return noFormatSupport();
}

ex::expected<void> FileStorageDriverBase::loadObject(Image&, ObjectIndirect const&, Object&, std::uint64_t) {
    return noFormatSupport();
}

// On the posted path this default's error is recorded for each object and comes back from closeIO.
ex::expected<ObjectIndirect> FileStorageDriverBase::saveObject(Image&, Object const&) {
    return noFormatSupport();
}

}  // namespace zorv::storage
