#pragma once

// An image that a storage node keeps, read as a file through the Storage service of the agent
// at the other end of a channel. Read-only; the file caches nothing, so callers that read in
// small pieces put the block cache in front of it.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "os/uuid.h"
#include "vfs/file.h"

namespace grpc {
class ChannelInterface;
}

class StorageClient;

namespace zorv {
class Error;
}

namespace vfs::image {

// After a read of an image failed because its agent did not answer (silent, or its connection
// lost after the retries; cache::lru::unanswered), the image keeps that failure until the agent
// answers again: the reads already under way when it failed fail with it at once, and a read
// that begins later first asks the agent for its status, waiting at most `within`, and fails
// at once with the kept error when no answer comes. One such question at a time per image; the
// reads that come meanwhile take its answer. 0 (the default) keeps nothing: every read waits
// out the Read stream's own retries and silence limit. Set before the first read.
void setOutageProbe(std::chrono::milliseconds within);

// Bounds each read of an image, retries included, whatever the agent sends meanwhile: a
// connection that brings bytes is no silence, so an agent whose service hangs while the
// connection lives (other streams on it, keepalive answers) would otherwise hold the read for
// good. 0 (the default) sets none; the CLIENT_TIMEOUTS knob storage_read_deadline_seconds,
// read at the first read, overrides a deadline set. Set before the first read.
void setReadDeadline(std::chrono::seconds within);

// One caller's read on this thread, from its start (mountvfs: one FUSE read, while it waits for
// its handle too). An image that finds its agent not answering after the caller's read began
// fails the rest of it at once (The Sleuth Kit reads again without its cache, say), instead of
// asking the agent once more. Without one, each read of an image begins when it is called.
class CallerRead {
public:
    CallerRead();
    ~CallerRead();
    CallerRead(CallerRead const&) = delete;
    CallerRead& operator=(CallerRead const&) = delete;

    // When the innermost caller's read of this thread began; now when there is none.
    static std::chrono::steady_clock::time_point began();

private:
    std::chrono::steady_clock::time_point const m_began;
    CallerRead* const m_outer;
};

class Image : public vfs::detail::FileBase {
public:
    // Asks the service for the image's size; a failed query leaves the file invalid.
    Image(zorv::UUID const& nodeId, zorv::UUID const& imageId, std::shared_ptr<grpc::ChannelInterface> channel);
    ~Image() override;

    bool isValid() const override;
    // One Read stream for exactly the range; ranges without data read as zeros.
    int read(int64_t offset, ReadSpan span) override;
    int alignment() const override;
    std::string name() const override;
    int64_t size() const override;
    FileType type() const override;

    static constexpr int Alignment = 0x10000;

private:
    // The kept failure for a read that began at `began`: empty when the read may go to the
    // agent (nothing kept, or the agent answered the question).
    std::shared_ptr<zorv::Error const> keptFailure(std::chrono::steady_clock::time_point began);
    void keep(zorv::Error const& error);
    void forget();
    // Whether the agent answers a status call, with anything but UNAVAILABLE, within the
    // probe's time.
    bool answers() const;

    zorv::UUID const m_nodeId;
    zorv::UUID const m_imageId;
    int64_t m_size = -1;
    std::shared_ptr<grpc::ChannelInterface> m_channel;
    std::unique_ptr<StorageClient> m_client;

    std::mutex m_outageMutex;
    std::condition_variable m_asked;
    // The failure kept, and when it happened or the agent last left a question unanswered.
    std::shared_ptr<zorv::Error const> m_failure;
    std::chrono::steady_clock::time_point m_failedAt;
    bool m_asking = false;
    std::uint64_t m_questions = 0;
};

// Fails with invalid_argument ("node_id", "image_id") when the service cannot describe the
// image.
vfs::File open(zorv::UUID const& nodeId, zorv::UUID const& imageId, std::shared_ptr<grpc::ChannelInterface> channel);

}  // namespace vfs::image
