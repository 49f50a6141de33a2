#pragma once

// The server's stop as its server streams see it. A stream that serves a caller for as long as
// it stays (the monitor) ends at the stop, and so does a read of image data, at its next send,
// with stoppingStatus(), which its readers take as a cut connection and ask the agent again
// once it serves: a read can be as long as its image, and a fast caller would otherwise hold
// the stop to its deadline. A short answer (a listing) goes on while its caller takes what it
// sends. A send that waits on its caller for longer than a short grace, counted from the
// stop's begin for a send already waiting then, has its call cancelled, which ends the send: a
// caller that reads nothing never holds the stop. A cancel does not end a send whose bytes are
// already handed to the connection (a caller that takes them slowly, but takes them): a read
// stream whose send still waits a moment after its cancel is named by stuckReads(), for the
// server to cut its connection.
//
// A write stream (an upload of an image) ends at once at the stop: nothing it stores now can be
// made into a point, since the stopping server takes no new call. Its call is cancelled with
// stoppingStatus(), which reaches its client as the call's status, whether the stream waits on
// its client's next message or answers one; a message the stream is storing is stored whole,
// and one gRPC has received but the stream has not taken is dropped whole. Its writer asks
// again once the agent serves.

#include <chrono>
#include <cstddef>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include <grpcpp/support/status.h>

namespace grpc {
class ServerContextBase;
}

namespace zorv {

class StreamStop {
public:
    struct Entry;

    // What a stream is: a read of data (of an image, of a file in one), which its reader asks
    // again from where it got to; a write of an image's data, which its writer asks again; or any
    // other. The connection of read and write streams alone may be cut at the stop.
    enum class Kind { Other, Read, Write };

    // Held by a handler from its stream's start to its end.
    class Open {
    public:
        explicit Open(grpc::ServerContextBase& context, Kind kind = Kind::Other);
        ~Open();
        Open(Open const&) = delete;
        Open& operator=(Open const&) = delete;

        // Each send goes between these two.
        void sending();
        void sent();
        // Whether the server's stop has begun.
        bool stopping() const;
        // Waits for up to d; false as soon as the stop begins or the call is cancelled.
        bool sleep(std::chrono::milliseconds d) const;

    private:
        grpc::ServerContextBase& m_context;
        std::list<std::shared_ptr<Entry>>::iterator m_entry;
    };

    // The stop begins: waiting streams wake, and every stream is told from here on.
    static void begin();
    // Cancels the call of each stream whose send has waited on its caller for longer than grace
    // since the stop began or since the send began, whichever is later; the number cancelled.
    // Called again and again while the server stops; nothing before the stop has begun.
    static std::size_t cancelStalled(std::chrono::milliseconds grace);
    // Cancels the call of each write stream not cancelled yet, with stoppingStatus(); the number
    // cancelled. Called again and again while the server stops; nothing before the stop has begun.
    static std::size_t endWrites();

    struct Stuck {
        // The caller's gRPC peer name ("ipv4:127.0.0.1:PORT"): its connection.
        std::string peer;
        // The read streams open on that connection now, the stuck ones among them.
        std::size_t reads = 0;
        // The write streams open on that connection now.
        std::size_t writes = 0;
    };
    // The connections with a read stream whose send still waits `after` past its call's cancel
    // (see cancelStalled), each connection once, with the read and write streams open on each;
    // nothing before the stop has begun.
    static std::vector<Stuck> stuckReads(std::chrono::milliseconds after);
    // A new server serves: no stop under way.
    static void reset();
    // Whether the stop has begun.
    static bool stopping();
    // What a stream ends with at the stop: the caller can tell it from a failure of its own.
    static grpc::Status stoppingStatus();
};

} // namespace zorv
