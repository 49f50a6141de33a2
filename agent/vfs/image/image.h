#pragma once

// An image that a storage node keeps, read as a file through the Storage service of the agent
// at the other end of a channel. Read-only; the file caches nothing, so callers that read in
// small pieces put the block cache in front of it.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "os/uuid.h"
#include "vfs/file.h"

namespace grpc {
class ChannelInterface;
class Status;
}

class StorageClient;

namespace zorv {
class Error;
}

namespace vfs::image {

// After a read of an image failed because its agent did not answer (silent, or its connection
// lost after the retries or the retry window; cache::lru::unanswered), or its Query got no
// answer, the images on the same channel (one agent) keep that failure until the agent answers
// again: every read and open of them fails at once with it, instead of each waiting out the
// silence limit or the retries again. While the agent is merely gone (a lost connection, its
// stop, its start) and the retry window (streams::retryWindow) counted from that loss is not
// spent, nothing is kept: the reads and Queries of its images, those begun after the loss too,
// wait for it within that one window, so that a restart is ridden out. Once a failure is kept,
// one thread per channel asks the agent for the image that failed (a Query: an agent still
// provisioning its node answers its status, not its images), waiting at most `within` for each
// answer (without a connection, half a second for one before it asks again), and forgets the
// failure once it answers, so that reads go to the agent again within about a second of its
// return. No read ever waits for that question; but a read or first use that meets the failure
// of a gone agent (or its own window spent) asks the channel to connect at once and goes to the
// agent when it connects within streams::kReconnectCheck, in a new window, so that a read begun
// as the agent serves again reads right; for an agent that was refusing the reads itself (still
// starting) that window counts from its first refusal (streams::LossClock::renew). One kept with its connection held (a silent agent)
// fails it at once while that connection lasts.
// 0 (the default) keeps nothing: every read waits out the Read stream's own retries and silence
// limit. Set before the first read.
void setOutageProbe(std::chrono::milliseconds within);

// Bounds each read of an image, retries included, whatever the agent sends meanwhile: a
// connection that brings bytes is no silence, so an agent whose service hangs while the
// connection lives (other streams on it, keepalive answers) would otherwise hold the read for
// good. 0 (the default) sets none; the CLIENT_TIMEOUTS knob storage_read_deadline_seconds,
// read at the first read, overrides a deadline set. Set before the first read.
void setReadDeadline(std::chrono::seconds within);

// How many times the images' agents began not to answer (a failure kept, as above), in this
// process: a log of failed reads names each file once for each such outage.
std::uint64_t outagesBegun();

class Outage;

class Image : public vfs::detail::FileBase {
public:
    // Asks the service for the image's size, waiting at most the read's silence limit and a few
    // seconds (storage_query_minutes bounds it further); a failed query leaves the file invalid,
    // and so does an outage of the agent already known.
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
    // A Query that met its agent gone waits before it asks again: false once the retry window of
    // the agent's loss is spent, or without a window.
    bool waitInWindow(grpc::Status const& status);

    zorv::UUID const m_nodeId;
    zorv::UUID const m_imageId;
    int64_t m_size = -1;
    std::shared_ptr<grpc::ChannelInterface> m_channel;
    std::unique_ptr<StorageClient> m_client;
    // What the images of this channel know of their agent's outage; none without a probe.
    std::shared_ptr<Outage> m_outage;
    // The Query's retry window was begun anew once, for an agent back as it was spent.
    bool m_windowRenewed = false;
};

// Fails with invalid_argument ("node_id", "image_id") when the service cannot describe the
// image.
vfs::File open(zorv::UUID const& nodeId, zorv::UUID const& imageId, std::shared_ptr<grpc::ChannelInterface> channel);

}  // namespace vfs::image
