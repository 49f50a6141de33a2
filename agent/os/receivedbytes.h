#pragma once

// What a gRPC channel's TCP connections have received: a sign of life of the peer that does
// not wait for a whole message, once it adds up to more than keepalive pings and other control
// frames could (GRPCStreamWatchdog::kLifeBytes). gRPC hands each socket it makes for a channel to the channel's
// socket mutator (sockdiag::checkEveryConnection for a plain channel, noteEveryConnection for a
// TLS one), which notes it here; the count adds up the kernel's tcpi_bytes_received of the
// channel's sockets. Channels whose connections gRPC may share (same route) share one count.
// Include only where gRPC is used.

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace grpc {
class ChannelArguments;
class ChannelInterface;
}

namespace zorv::sockdiag {

class ReceivedBytes {
public:
    // A socket gRPC has just made for the channel, connected or not.
    void note(int fd);
    // The bytes received on the sockets noted so far, those closed since included: it only grows.
    std::uint64_t total();
    // The bytes sent on them that the peer acknowledged (tcpi_bytes_acked), the same way: what a
    // peer took off the wire, for a writer that tells a slow link from a peer that takes nothing.
    std::uint64_t acked();

private:
    struct Socket {
        int fd;
        dev_t device;
        ino_t inode;
        std::uint64_t counted;
        std::uint64_t ackedCounted = 0;
    };
    // Under the mutex: the socket's count, or empty once its descriptor no longer holds it (a
    // closed socket's number may have been given to another file since).
    static std::optional<std::uint64_t> receivedOn(Socket const& socket);
    static std::optional<std::uint64_t> ackedOn(Socket const& socket);

    std::mutex m_mutex;
    std::vector<Socket> m_sockets;
    std::uint64_t m_total = 0;
    std::uint64_t m_acked = 0;
};

// The count of the channels whose connections go by `key` (a route, or a TLS channel's address
// and name), made on first use; kept as long as a channel or mutator holds it.
std::shared_ptr<ReceivedBytes> receivedBytesFor(std::string const& key);

// A socket mutator for a channel with TLS: it only notes each socket in `bytes`, and changes
// nothing of how gRPC connects. Channels with the same key may share connections, as before.
void noteEveryConnection(grpc::ChannelArguments& args, std::string key);

// Ties a channel made with one of the mutators above to its count, for readers that only have
// the channel.
void bindChannel(std::shared_ptr<grpc::ChannelInterface> const& channel, std::shared_ptr<ReceivedBytes> bytes);
// The count of a channel bound so; null for any other (unix socket, in-process, made elsewhere).
std::shared_ptr<ReceivedBytes> receivedBytesOf(grpc::ChannelInterface const* channel);

} // namespace zorv::sockdiag
