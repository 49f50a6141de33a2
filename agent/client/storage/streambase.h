#pragma once

// What the Storage service's stream readers and writers share: the channel and stub, the
// context of the current call, a diagnostic callback, the image and node ids, and the check of
// the channel before each new call. Include only where gRPC is used.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include <grpcpp/client_context.h>
#include <grpcpp/support/channel_arguments.h>

#include "os/errors/error.h"
#include "os/uuid.h"
#include "storage.grpc.pb.h"

namespace zorv::streams {

// The wait before the first retry of a lost stream; each further wait doubles it and adds up to
// a second of jitter. Tests shorten it.
std::chrono::milliseconds firstRetryDelay();
void setFirstRetryDelay(std::chrono::milliseconds delay);

// How long a reader of a Read or ReadBlocks stream waits for the server's next message before it
// gives the stream up (SERVICE_REQUEST_TIMEOUT, not retried): a server that keeps the connection
// but answers nothing (a stopped or hung agent) would hold the reader for good. The default is
// the program's (setReadSilenceLimit; 15 minutes, past the ten the service itself waits on a
// slow client before it cancels the stream); the CLIENT_TIMEOUTS knob
// storage_read_timeout_seconds overrides it.
std::chrono::seconds readSilenceLimit();
void setReadSilenceLimit(std::chrono::seconds limit);

// How long a reader of a Read or ReadBlocks stream waits for an agent that went away (its
// connection lost or refused, its stop's cancel, UNAVAILABLE while it starts) to serve again,
// counted from when the first read met the loss (LossClock): it asks again every quarter to half
// second, and at once when the channel connects meanwhile, and gives up with
// CONNECTION_LOST_FAIL once the window is spent. 0 (the default) keeps NETWORK_RETRY_COUNT
// retries with a doubling delay instead, for callers that may wait minutes. The CLIENT_TIMEOUTS
// knob storage_reconnect_seconds, read at the first call (a program with a window calls it at
// its start), overrides a window set. A server that holds the connection but sends nothing is
// silence, not a loss: the silence limit ends that read as before.
std::chrono::seconds retryWindow();
// Clamped to 0..kLongestRetryWindow.
void setRetryWindow(std::chrono::seconds window);
inline constexpr std::chrono::seconds kLongestRetryWindow{86400};
// storage_reconnect_seconds as written: whole seconds, 1 to kLongestRetryWindow; nothing else.
std::optional<std::chrono::seconds> reconnectSeconds(std::string_view text);
// The knob in `knobs` ("key=value;..."), logged; a value refused is one warning that names the
// knob, the value and `instead`, the window used in its place. Empty when absent or refused.
std::optional<std::chrono::seconds> retryWindowKnob(std::string_view knobs, std::chrono::seconds instead);

// When the loss of one agent under way began, shared by the readers of its channel, so that the
// reads that meet one outage wait for it within one window, however late each began. Each
// reader in a window has its own unless it is given one (StreamReader::shareLossClock).
class LossClock {
public:
    // The start of the loss under way; now, and true, when this call began it.
    std::pair<std::chrono::steady_clock::time_point, bool> lost();
    // The agent answered: a later loss is a new one. True when a loss was under way.
    bool answered() noexcept;
    // A try of the loss reached the agent, which refused it itself (UNAVAILABLE of its own, with
    // its error details: its node still being provisioned as it starts); or found no agent (no
    // connection), after which a refusal begins a new run of them.
    void refused() noexcept;
    void unreached() noexcept;
    // The agent's channel connected again as a window was spent: the loss counts from when the
    // agent began to refuse, so that one that has refused for a whole window gets no second
    // one; without such refusals, the loss is over (a later one begins a new window).
    void renew() noexcept;

private:
    // steady_clock ticks of the loss's start; 0: none under way.
    std::atomic<std::int64_t> m_since{0};
    // steady_clock ticks of the first of the agent's refusals since it was last unreached; 0: none.
    std::atomic<std::int64_t> m_refusedSince{0};
};

// Sleeps the delay, waking early once `stop` is set (in slices of 50 ms).
void sleepUnless(std::chrono::milliseconds delay, std::atomic<bool> const& stop);

// A retry's wait for an agent that went away: zorv::awaitReconnection on `channel`, ended as
// soon as it connects again; the plain wait on the in-process channel, whose agent is this
// process.
void waitForAgent(grpc::ChannelInterface* channel, std::chrono::milliseconds delay, std::atomic<bool> const& stop);

// Whether the agent of `channel` is there once a loss's retry window is spent: its channel
// connected, or made to connect at once and connected within `within`. A connection to an agent
// that serves is made in milliseconds. One refused is not seen as such: gRPC (1.51) keeps a
// channel whose connection failed in TRANSIENT_FAILURE through its next failed attempts, so an
// agent still away costs the whole of `within`, which is kept short (kReconnectCheck). False on
// the in-process channel, whose agent is this process.
bool connectsAgain(grpc::ChannelInterface* channel, std::chrono::milliseconds within);
inline constexpr std::chrono::milliseconds kReconnectCheck{100};

// The next retry delay: 2 x delay + (rand() mod 1000) ms.
std::int64_t nextRetryDelay(std::int64_t delayMs);

// The arguments of every channel made for these streams: the storage combination's, and the
// benchmark's, so that it measures what the programs do. The receive window is left to grow
// with the measured bandwidth-delay product: pinned at 4 or 8 MiB (probe off, frames of up to 1
// or 4 MiB) it kept a block read's buffers about 20 MiB smaller but ran it at 165 to 295 MiB/s
// against about 740 with the probe.
grpc::ChannelArguments channelArguments();

// What gRPC may hold of a reader channel's incoming stream before the reader takes it. At 16 MiB
// a read's bursts (gRPC taking in faster than the reader took out) raised a client's peak by up
// to 13 MiB for a moment; at 12 the reads kept their speed, at 8 they lost about a tenth.
inline constexpr int kReaderQuotaBytes = 12 << 20;

// channelArguments() for a channel that only reads: a memory quota of its own bounds what gRPC
// queues of a fast server's answers (the window the probe grows, socket read buffers); gRPC
// shrinks the window as the quota fills. Writers keep channelArguments(): under the quota their
// acknowledgements slowed. When the quota does run out gRPC cancels a stream ("Buffers full"),
// which the readers resume like a cut connection (isQuotaCancel).
grpc::ChannelArguments readerChannelArguments(int quotaBytes = kReaderQuotaBytes);
// Adds such a quota to args.
void limitReaderMemory(grpc::ChannelArguments& args, int quotaBytes = kReaderQuotaBytes);

// The status of a stream gRPC cancelled on this side because the channel's memory quota ran out.
bool isQuotaCancel(grpc::Status const& status);

} // namespace zorv::streams

class StreamReaderWriterBase {
public:
    using Diagnostic = std::function<void(zorv::Error const&)>;

    StreamReaderWriterBase(std::shared_ptr<grpc::ChannelInterface> channel, zorv::UUID const& imageId,
                           zorv::UUID const& nodeId);
    ~StreamReaderWriterBase();
    StreamReaderWriterBase(StreamReaderWriterBase const&) = delete;
    StreamReaderWriterBase& operator=(StreamReaderWriterBase const&) = delete;

    // Logs the channel's state; a shut-down channel throws BAD_CHANNEL. `quiet`: a transient
    // failure is a debug line (a reader that asks again within its window knows of it).
    void checkChannelState(bool quiet = false);
    void setDiagnostic(Diagnostic diagnostic);

    zorv::UUID const& imageId() const { return m_imageId; }
    zorv::UUID const& nodeId() const { return m_nodeId; }

protected:
    std::shared_ptr<grpc::ChannelInterface> m_channel;
    std::unique_ptr<zorv::proto::storage::Storage::Stub> m_stub;
    Diagnostic m_diagnostic;
    // The current call's context: no deadline, no metadata. Replaced for every new call.
    std::unique_ptr<grpc::ClientContext> m_context;
    zorv::UUID m_imageId;
    zorv::UUID m_nodeId;
    // Set by a stream over this many bytes or more: its end hands the heap's free pages back.
    static constexpr long kBulkBytes = 64L << 20;
    bool m_bulk = false;

    // At the end of a bulk stream, once its buffers are gone: the heap's free pages go back to
    // the system. The destructor does the same for a stream that ended otherwise.
    void releaseFreePages();

private:
    bool m_pagesReleased = false;
};
