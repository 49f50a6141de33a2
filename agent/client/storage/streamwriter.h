#pragma once

// The image writer that jobs hold: the image's geometry, the cipher suite and image key, the
// completion callback, the storage timeout and the retry accounting of lost connections. The
// extent writer and the block writer implement it. Include only where gRPC is used.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include <google/protobuf/repeated_field.h>
#include <gsl/span>

#include "client/storage/streambase.h"
#include "common/crypto/ciphersuite.h"
#include "os/zallocator.h"

// How a written range compares with the image's parent.
enum class StorageComparison : int {
    None = 0,
    // Written as a difference to the parent.
    Differential = 1,
};

class StreamWriter : public StreamReaderWriterBase {
public:
    using BadBlocks = google::protobuf::RepeatedPtrField<zorv::proto::storage::ExtentData_BadBlock>;

    // Why the connection of the outage under way (or of the last one, once the writer gave up)
    // was lost; None once the node answered again.
    enum class Loss {
        None = 0,
        // Cut or refused: the network, or an agent that is gone.
        Lost = 1,
        // The agent ended the stream at its stop (UNAVAILABLE "The agent is stopping").
        Stopping = 2,
        // The connection took nothing of the upload and the node answered nothing for the
        // storage timeout: the call was cut here.
        Silent = 3,
    };

    // No suite: the null suite. A block size of 0 or less is refused (BAD_PARAMETER).
    StreamWriter(std::shared_ptr<grpc::ChannelInterface> channel, zorv::UUID const& imageId, long imageSize,
                 long resumeOffset, long blockSize, zorv::UUID const& nodeId,
                 std::shared_ptr<zorv::encryption::CipherSuite> cipherSuite, std::basic_string_view<char> imageKey,
                 std::function<void()> completion);
    virtual ~StreamWriter();

    // Writes the bytes at the image offset, with the bad ranges that fall inside them.
    virtual void Write(long offset, gsl::span<char const> data, StorageComparison comparison,
                       BadBlocks const& badBlocks) = 0;
    // Sends what is left, waits until everything is stored and reports completion. Throws a
    // stored stream error; after cancel, throws JOB_CANCELED.
    virtual void Finish() = 0;
    // From any thread: the current call is cancelled, the writer's thread stops at its next step.
    void cancel();
    // Returns once everything sent is acknowledged.
    virtual void flush() = 0;

    // The longest the writer waits on a node that takes and answers nothing (STORAGE_OPTS
    // storage_timeout_ms, ten minutes by default): a send, a wait for room or for answers, a
    // close. Silence, not slowness: bytes of the upload that the connection takes (the peer's
    // TCP acknowledgements, on a channel whose connections are counted) and the node's answers
    // keep it going, however slow. At the timeout the call is cut and asked again as a lost
    // connection, within the retries.
    void setStorageTimeout(std::chrono::milliseconds timeout);
    std::chrono::milliseconds storageTimeout() const { return m_storageTimeout; }
    void resetRetries();
    // Spends one retry: throws when none is left (CONNECTION_LOST_FAIL, or
    // SERVICE_REQUEST_TIMEOUT when the last loss was silence), else sleeps the delay, cut short
    // once the channel, not connected when the delay began, connects (an agent that serves
    // again).
    void trackRetryAttempt();
    // The cause of the outage under way or of the last one.
    Loss lastLoss() const { return m_loss.load(); }
    // The end of what the node acknowledged: its resume offset, then what it answered since.
    virtual long heldOffset() = 0;

    long imageSize() const { return m_imageSize; }
    long nextOffset() const { return m_nextOffset; }
    long blockSize() const { return m_blockSize; }
    // The suite the image is written with; null for the null suite.
    std::shared_ptr<zorv::encryption::CipherSuite> const& cipherSuite() const { return m_cipherSuite; }

protected:
    // The acknowledgement reader of the current stream: every answer goes to onAnswer (called
    // without the stream mutex) until the stream ends or the writer is cancelled. Then an error
    // that no reconnect mends is kept for the writer's thread, the stream counts as ended and
    // every waiter wakes.
    template <typename Stream, typename OnAnswer>
    void readAcknowledgements(Stream& stream, OnAnswer onAnswer, char const* failure) {
        try {
            zorv::proto::storage::WriteResponse response;
            while (!m_cancelled && stream.Read(&response)) {
                answered();
                onAnswer(response);
            }
            if (m_cancelled) {
                m_streamCondition.notify_all();
                return;
            }
            streamEnded(stream.Finish());
        } catch (...) {
            streamFailed(zorv::lippincott(failure));
        }
    }
    void waitForWindowReader();
    // Until the acknowledgement reader has ended (the server ended the call); false once the
    // node was silent for the storage timeout first.
    bool waitForReaderUnlessSilent();
    // A new stream's first answer below `sent`, the end of what this writer will not send
    // again (its resume offset, then what the node acknowledged): the node lost data it had
    // taken (a restart with the image resumed since, say). The bytes in between are gone from
    // this writer, so it ends here, loudly; going on above them would leave a hole.
    zorv::Error lostAcknowledged(std::int64_t held, std::int64_t sent) const;
    // For a writer dropped without Finish, which must not wait on a server that stays silent:
    // cancels, cuts the call and waits for the acknowledgement reader's end.
    void cutStream();
    // Before a reconnect: once the reader has ended, a kept error is logged and thrown, after
    // `discard` has dropped what would have been sent again.
    void throwStoredError(std::function<void()> const& discard);

    // The context of a new call, watched from here on; the old one is no longer touched.
    void watchCall(grpc::ClientContext* context);
    // Held around every write and half-close on the stream, which gRPC's synchronous calls
    // block in while the connection's window is full: one that takes nothing for the storage
    // timeout has its call cut.
    class Sending {
    public:
        explicit Sending(StreamWriter& writer);
        ~Sending();
        Sending(Sending const&) = delete;
        Sending& operator=(Sending const&) = delete;

    private:
        StreamWriter& m_writer;
    };
    // Waits on m_streamCondition (its mutex held by `lock`) until `done`; false once the node
    // took and answered nothing for the storage timeout, counted from the wait's start or the
    // last sign of life, whichever is later. The loss is then silence.
    template <typename Done>
    bool waitOnPeer(std::unique_lock<std::mutex>& lock, Done done) {
        auto const began = std::chrono::steady_clock::now();
        while (!done()) {
            auto const quiet = silentFor(began);
            if (quiet >= m_storageTimeout) {
                silenced();
                return false;
            }
            m_streamCondition.wait_for(lock, std::min<std::chrono::steady_clock::duration>(
                                                 m_storageTimeout - quiet, std::chrono::milliseconds(100)));
        }
        return true;
    }
    // How long the node has been silent, counted from `since` at the earliest.
    std::chrono::steady_clock::duration silentFor(std::chrono::steady_clock::time_point since) const;
    // The current call is cut for silence (by a wait or the watch): its loss is silence.
    void silenced();
    // An answer came: the node lives, and an outage is over.
    void answered();

    // Guards m_streamOpen and m_storedError; the mutex of m_streamCondition.
    std::mutex m_streamMutex;
    std::condition_variable m_streamCondition;
    bool m_streamOpen = false;
    std::optional<zorv::Error> m_storedError;
    std::future<void> m_windowReader;

    // Set by cancel; wakes the retry sleep.
    std::atomic<bool> m_cancelled{false};
    std::atomic<std::int32_t> m_retriesLeft{0};
    std::int64_t m_delayMs = 0;
    std::chrono::milliseconds m_storageTimeout;
    long m_imageSize;
    long m_nextOffset;
    long m_blockSize;
    std::shared_ptr<zorv::encryption::CipherSuite> m_cipherSuite;
    zorv::secure_string m_imageKey;
    std::function<void()> m_completion;

private:
    class Watch;

    void streamEnded(grpc::Status const& status);
    void streamFailed(zorv::Error error);
    void noteLoss(Loss loss);

    std::shared_ptr<Watch> m_watch;
    std::atomic<Loss> m_loss{Loss::None};
};
