#pragma once

// What keeps the Storage service's server streams from being pinned by a peer that stops
// reading: a watch that cancels a stream whose send has waited on its client for longer than
// the storage time-out, and one budget for the read-ahead buffers of every Read stream, which
// a stream waits on for room instead of allocating past it.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <grpcpp/support/status.h>

#include "common/servicecall/streamstop.h"
#include "os/uuid.h"

namespace grpc {
class ServerContextBase;
}

namespace zorv::storage {

class ReadStreams {
public:
    ReadStreams(std::chrono::milliseconds idleLimit, std::int64_t readAheadLimit);
    ~ReadStreams();
    ReadStreams(ReadStreams const&) = delete;
    ReadStreams& operator=(ReadStreams const&) = delete;

    struct Entry;

    // A stream under watch, from its start to its end. Each send goes between sending() and
    // sent(); a send that is still waiting after the idle limit has its call cancelled (the
    // send then fails) and a warning naming the stream's image logged. Once the server stops,
    // a stream sends nothing more (stopping() before each send) and a send already waiting
    // waits no longer than the stop's grace (see StreamStop); one that its cancel does not end
    // has its connection cut.
    class Watch {
    public:
        Watch(ReadStreams& streams, grpc::ServerContextBase& context, char const* rpc, UUID const& image);
        ~Watch();
        Watch(Watch const&) = delete;
        Watch& operator=(Watch const&) = delete;

        void sending();
        void sent();
        // Whether the watch cancelled the call.
        bool cancelled() const;
        // Whether the server's stop has begun: the stream then ends with
        // StreamStop::stoppingStatus() instead of its next send.
        bool stopping() const { return m_open.stopping(); }
        // What the stream ends with at the stop, logged with where it got to (`at`, the offset
        // its reader resumes from).
        grpc::Status endAtStop(std::int64_t at) const;

    private:
        ReadStreams& m_streams;
        std::list<std::shared_ptr<Entry>>::iterator m_entry;
        StreamStop::Open m_open;
    };

    // Read-ahead room held by one stream; given back when it goes.
    class Room {
    public:
        Room() = default;
        Room(ReadStreams* streams, std::int64_t bytes) : m_streams(streams), m_bytes(bytes) {}
        ~Room();
        Room(Room&& other) noexcept;
        Room& operator=(Room&& other) noexcept;
        std::int64_t bytes() const { return m_bytes; }

    private:
        ReadStreams* m_streams = nullptr;
        std::int64_t m_bytes = 0;
    };

    // Room for at least `least` and at most `most` bytes (both cut to the limit, so that one
    // stream alone always runs): as much as is free when `least` is, else it waits until it is,
    // the call is cancelled or the server's stop begins (then an empty room).
    Room reserve(std::int64_t least, std::int64_t most, grpc::ServerContextBase& context);

    std::chrono::milliseconds idleLimit() const { return m_idleLimit; }
    std::int64_t readAheadLimit() const { return m_readAheadLimit; }
    // Bytes of read-ahead all streams hold now.
    std::int64_t readAheadBytes() const;

private:
    void release(std::int64_t bytes);
    void watchLoop();

    std::chrono::milliseconds const m_idleLimit;
    std::int64_t const m_readAheadLimit;

    mutable std::mutex m_roomMutex;
    std::condition_variable m_roomFreed;
    std::int64_t m_held = 0;

    std::mutex m_watchMutex;
    std::condition_variable m_watchChanged;
    std::list<std::shared_ptr<Entry>> m_watched;
    bool m_stop = false;
    std::thread m_watcher;
};

}  // namespace zorv::storage
