#pragma once

// A reader of one range of one image over a server stream of the Storage service. Every item
// goes to the caller's callback; a lost connection opens the call again for the part of the
// range not yet delivered, with a bounded number of retries and a doubling delay, which ends early
// once the channel, lost, connects again (an agent back from its restart; within what is left of
// the delay the reader then asks again every quarter to half second while the agent does not
// serve the read yet, uncounted). Lost counts:
// UNAVAILABLE (no connection, an agent that stops or whose node is still being provisioned at
// its start) and a cancel this reader did not make (an agent that stops cuts a send that
// waits on its reader). A server that
// sends nothing for the read silence limit (streams::readSilenceLimit) while the reader waits
// ends the read with SERVICE_REQUEST_TIMEOUT: its connection is up, so asking again would only
// wait as long once more. Silence is of the connection, not of the messages: on a channel whose
// connections' bytes are counted (sockdiag::ReceivedBytes: the plain and TLS channels made by
// the channel factories) a message that is still arriving, however slowly, or the data of
// other streams on the same connection, keeps the read going, and keepalive pings alone do
// not; on others (unix sockets, the
// in-process channel) the message is the sign of life. A deadline (setDeadline) bounds the
// whole read whatever arrives. A stream that the agent ends or cuts (UNAVAILABLE, a cancel this
// reader did not make, the channel's memory quota) is asked again for the undelivered rest,
// within the retries, or, where the program set a retry window (streams::setRetryWindow), for
// as long as the window lasts. One reader serves one read.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include <grpcpp/support/status.h>

#include "client/storage/streambase.h"
#include "os/errors/expected.h"

class StreamReader : public StreamReaderWriterBase {
public:
    StreamReader(std::shared_ptr<grpc::ChannelInterface> channel, zorv::UUID const& imageId, long offset,
                 long length, zorv::UUID const& nodeId, long stopGeneration);
    virtual ~StreamReader();

    // Channel check, then a fresh call context. `quiet`: within a retry window, where the
    // channel's transient failure is known.
    void initialize(bool quiet = false);
    void resetRetries();
    // From any thread: the current call is cut and the read ends with JOB_CANCELED.
    void cancel();
    // The reader's own diagnostic: told of every retried connection loss.
    void setDiagnostic(Diagnostic diagnostic);
    // Ends the read, retries included, at `deadline` with gRPC's DEADLINE_EXCEEDED, not retried:
    // an agent whose service hangs while its connection lives cannot hold the read past it.
    void setDeadline(std::chrono::system_clock::time_point deadline);
    // In a retry window: the clock of the channel's loss under way, shared with the other readers
    // of the same agent, so that this read's window counts from when that loss began.
    void shareLossClock(std::shared_ptr<zorv::streams::LossClock> clock);

    zorv::ex::expected<void> readAllWithRetries();

    long offset() const { return m_offset; }
    long length() const { return m_length; }

protected:
    // Opens the stream for the remaining range on the current context.
    virtual void sendRequest() = 0;
    // True: a message was read and delivered; false: the stream has no more.
    virtual zorv::ex::expected<bool> readResponse() = 0;
    virtual grpc::Status finish() = 0;
    // Lets go of the current call before its context is replaced.
    virtual void dropCall() {}

    // Waits for the server's next message with `read` (true: one came). Only the wait counts
    // toward the silence limit, never the caller's handling of what came.
    template <typename Read>
    bool receive(Read&& read) {
        awaitingMessage();
        bool const received = read();
        messageTaken();
        return received;
    }

    // Moves the start of the undelivered range to `to`.
    void advanceTo(long to) {
        m_length -= to - m_offset;
        m_offset = to;
    }

    std::int32_t m_retriesLeft = 0;
    std::int64_t m_delayMs = 0;
    // Where the delay of the last counted retry would have ended: a loss before it, the wait cut
    // short by a reconnection, is asked again within the same retry.
    std::chrono::steady_clock::time_point m_retryUntil{};
    long m_stopGeneration;
    long m_offset;
    long m_length;
    std::atomic<bool> m_cancelled{false};
    Diagnostic m_readerDiagnostic;
    std::optional<std::chrono::system_clock::time_point> m_deadline;
    // Guards the exchange of the call's context against cancel from another thread.
    std::mutex m_contextMutex;

private:
    class Silence;

    // The current call's watch for silence, made before its request goes out.
    void watchSilence();
    void awaitingMessage();
    void messageTaken();
    zorv::Error silenceError() const;
    // A lost stream within the retry window waits before it is asked again: false once the
    // window is spent.
    bool waitInWindow(std::chrono::seconds window, grpc::Status const& status);
    // Waits up to `delay` before a retry, over once the channel connects again or on cancel.
    void pause(std::chrono::milliseconds delay);

    std::shared_ptr<zorv::streams::LossClock> m_loss;

    std::unique_ptr<Silence> m_silence;
};
