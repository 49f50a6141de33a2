#include "os/receivedbytes.h"

// The kernel's struct tcp_info: glibc's lacks the byte counts.
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstddef>
#include <map>
#include <utility>

#include <grpcpp/channel.h>
#include <grpcpp/support/channel_arguments.h>

#include "os/socketmutator.h"

namespace zorv::sockdiag {

namespace {

bool identify(int fd, dev_t& device, ino_t& inode) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) return false;
    device = st.st_dev;
    inode = st.st_ino;
    return true;
}

} // namespace

namespace {

std::optional<tcp_info> infoOf(int fd, dev_t device, ino_t inode, std::size_t needed) {
    dev_t d;
    ino_t i;
    if (!identify(fd, d, i) || d != device || i != inode) return {};
    tcp_info info{};
    socklen_t length = sizeof info;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0 || length < needed) return {};
    // Asked again: the number may have been closed and given to another socket meanwhile.
    if (!identify(fd, d, i) || d != device || i != inode) return {};
    return info;
}

} // namespace

std::optional<std::uint64_t> ReceivedBytes::receivedOn(Socket const& socket) {
    auto const info = infoOf(socket.fd, socket.device, socket.inode,
                             offsetof(tcp_info, tcpi_bytes_received) + sizeof(tcp_info::tcpi_bytes_received));
    if (!info) return {};
    return info->tcpi_bytes_received;
}

std::optional<std::uint64_t> ReceivedBytes::ackedOn(Socket const& socket) {
    auto const info = infoOf(socket.fd, socket.device, socket.inode,
                             offsetof(tcp_info, tcpi_bytes_acked) + sizeof(tcp_info::tcpi_bytes_acked));
    if (!info) return {};
    return info->tcpi_bytes_acked;
}

void ReceivedBytes::note(int fd) {
    Socket socket{fd, 0, 0, 0};
    if (!identify(fd, socket.device, socket.inode)) return;
    std::lock_guard lock(m_mutex);
    // A descriptor number is noted once: an older socket under it is gone. So are the sockets
    // closed since, which a channel without readers (one that reconnects through a long outage,
    // say) would otherwise pile up.
    std::erase_if(m_sockets, [fd](Socket const& s) {
        dev_t device;
        ino_t inode;
        return s.fd == fd || !identify(s.fd, device, inode) || device != s.device || inode != s.inode;
    });
    if (auto const now = receivedOn(socket)) socket.counted = *now;
    if (auto const now = ackedOn(socket)) socket.ackedCounted = *now;
    m_sockets.push_back(socket);
}

std::uint64_t ReceivedBytes::total() {
    std::lock_guard lock(m_mutex);
    std::erase_if(m_sockets, [this](Socket& s) {
        auto const now = receivedOn(s);
        if (!now) return true;
        if (*now > s.counted) m_total += *now - s.counted;
        s.counted = *now;
        return false;
    });
    return m_total;
}

std::uint64_t ReceivedBytes::acked() {
    std::lock_guard lock(m_mutex);
    for (auto& s : m_sockets) {
        auto const now = ackedOn(s);
        if (!now) continue;
        if (*now > s.ackedCounted) m_acked += *now - s.ackedCounted;
        s.ackedCounted = *now;
    }
    return m_acked;
}

namespace {

struct Registry {
    std::mutex mutex;
    std::map<std::string, std::weak_ptr<ReceivedBytes>> byKey;
    std::map<grpc::ChannelInterface const*, std::pair<std::weak_ptr<grpc::ChannelInterface>, std::shared_ptr<ReceivedBytes>>>
        byChannel;
};

// Never destroyed: gRPC's threads may note sockets while the process exits.
Registry& registry() {
    static auto* r = new Registry;
    return *r;
}

struct NotingMutator {
    grpc_socket_mutator base;  // first: gRPC hands back a pointer to it
    std::string key;
    std::shared_ptr<ReceivedBytes> bytes;
};

NotingMutator* of(grpc_socket_mutator* m) { return reinterpret_cast<NotingMutator*>(m); }

bool noteSocket(int fd, grpc_socket_mutator* m) {
    of(m)->bytes->note(fd);
    return true;
}

int compare(grpc_socket_mutator* a, grpc_socket_mutator* b) {
    int const c = of(a)->key.compare(of(b)->key);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

void destroy(grpc_socket_mutator* m) { delete of(m); }

grpc_socket_mutator_vtable const kVtable{noteSocket, compare, destroy, nullptr};

} // namespace

std::shared_ptr<ReceivedBytes> receivedBytesFor(std::string const& key) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    std::erase_if(r.byKey, [](auto const& entry) { return entry.second.expired(); });
    if (auto it = r.byKey.find(key); it != r.byKey.end()) {
        if (auto bytes = it->second.lock()) return bytes;
    }
    auto bytes = std::make_shared<ReceivedBytes>();
    r.byKey[key] = bytes;
    return bytes;
}

void noteEveryConnection(grpc::ChannelArguments& args, std::string key) {
    auto bytes = receivedBytesFor(key);
    auto* mutator = new NotingMutator{{}, std::move(key), std::move(bytes)};
    grpc_socket_mutator_init(&mutator->base, &kVtable);
    // The arguments hold the one reference from here on.
    args.SetSocketMutator(&mutator->base);
}

void bindChannel(std::shared_ptr<grpc::ChannelInterface> const& channel, std::shared_ptr<ReceivedBytes> bytes) {
    if (!channel || !bytes) return;
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    // A channel gone may leave its address to another: only live entries count.
    std::erase_if(r.byChannel, [](auto const& entry) { return entry.second.first.expired(); });
    r.byChannel[channel.get()] = {channel, std::move(bytes)};
}

std::shared_ptr<ReceivedBytes> receivedBytesOf(grpc::ChannelInterface const* channel) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    auto it = r.byChannel.find(channel);
    if (it == r.byChannel.end() || it->second.first.expired()) return nullptr;
    return it->second.second;
}

} // namespace zorv::sockdiag
