#pragma once

// The tunnel's frame records: fixed-size packed values whose memory image is their wire image
// (little-endian, as on x86-64), the hello of the handshake, and the process-wide frame
// numbers. Light on purpose: no Asio here.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include <boost/uuid/uuid.hpp>

namespace zave::detail {

using uuid = boost::uuids::uuid;

enum Kind : std::uint32_t {
    kPing = 0x12345678,
    kOpenRequest = 0xCE00DDEF,
    kOpenReply = 0xFAFED0CE,
    kConnectRequest = 0xBEEF50DA,
    kConnectReply = 0xBAD50DA5,
    kCloseRequest = 0xBEEF10AD,
    kTunnelMessage = 0xAC1DFACE,
};

// Lane data travels in chunks of at most this many bytes; a larger `size` is a malformed frame.
constexpr std::int32_t kMaxChunk = 1024;
constexpr std::size_t kMaxName = 64;

#pragma pack(push, 1)
struct Ping {
    std::uint32_t kind = kPing;
    std::int32_t id = -1;
};

struct OpenRequest {
    std::uint32_t kind = kOpenRequest;
    std::int32_t id = -1;
    uuid exit{};
    std::uint8_t is_port = 0;
    char name[kMaxName]{};
    std::uint16_t port = 0;
};

struct OpenReply {
    std::uint32_t kind = kOpenReply;
    std::int32_t id = -1;
    std::int32_t request = -1;
    std::int32_t error = 0;
    std::uint16_t port = 0;
};

struct ConnectRequest {
    std::uint32_t kind = kConnectRequest;
    std::int32_t id = -1;
    uuid exit{};
    uuid socket{};
};

struct ConnectReply {
    std::uint32_t kind = kConnectReply;
    std::int32_t id = -1;
    std::int32_t request = -1;
    std::int32_t error = 0;
    uuid socket{};
};

struct CloseRequest {
    std::uint32_t kind = kCloseRequest;
    std::int32_t id = -1;
    uuid socket{};
    std::int32_t error = 0;
};

struct TunnelMessage {
    std::uint32_t kind = kTunnelMessage;
    std::int32_t id = -1;
    uuid socket{};
    std::int32_t size = 0;
};

// The handshake record: an 8-byte magic (0xF00DA55E sign-extended) and the sender's id. The
// receiver does not look at the magic.
struct Hello {
    std::int64_t magic = -267541154;
    uuid id{};
};
#pragma pack(pop)

static_assert(sizeof(Ping) == 8);
static_assert(sizeof(OpenRequest) == 91);
static_assert(sizeof(OpenReply) == 18);
static_assert(sizeof(ConnectRequest) == 40);
static_assert(sizeof(ConnectReply) == 32);
static_assert(sizeof(CloseRequest) == 28);
static_assert(sizeof(TunnelMessage) == 28);
static_assert(sizeof(Hello) == 24);

// The wire size of a record of this kind; 0 for a kind that is none of the seven.
constexpr std::size_t recordSize(std::uint32_t kind) {
    switch (kind) {
    case kPing: return sizeof(Ping);
    case kOpenRequest: return sizeof(OpenRequest);
    case kOpenReply: return sizeof(OpenReply);
    case kConnectRequest: return sizeof(ConnectRequest);
    case kConnectReply: return sizeof(ConnectReply);
    case kCloseRequest: return sizeof(CloseRequest);
    case kTunnelMessage: return sizeof(TunnelMessage);
    default: return 0;
    }
}

// The next frame number of the process: 0, 1, ... 2,147,483,647, then 0 again, so that no
// sent frame ever carries a negative id (receivers reject those).
std::int32_t nextID();
// Test hook: the counter's next value (taken modulo 2^31).
void setNextID(std::uint32_t value);

// Fills an OpenRequest's name; more than 64 bytes throws "String longer than array".
void setName(OpenRequest& request, std::string const& name);
// The name of an OpenRequest: the bytes before the first zero, at most 64.
std::string name(OpenRequest const& request);

// A fresh version-4 id from the calling thread's generator.
uuid randomUUID();
// The 36-character lower-case text.
std::string text(uuid const& id);
// Parses the tunnel id texts the Vuro service accepts (hyphens all or none, optional braces,
// either letter case); anything else throws std::runtime_error "invalid uuid string".
uuid to_uuid(std::string const& text);

// Intervals the tests shorten; read from the environment once, on first use
// ("__ZORV_TEST_TUNNEL_PING_MS", "__ZORV_TEST_TUNNEL_SILENCE_MS", "__ZORV_TEST_TUNNEL_RECONNECT_MS",
// "__ZORV_TEST_TUNNEL_HANDSHAKE_MS", "AGENT_TUNNEL_HELLO_MS", "AGENT_TUNNEL_ACCEPT_PAUSE_MS",
// "__ZORV_TEST_TUNNEL_LOG_INTERVAL_MS").
struct Timings {
    std::atomic<std::int64_t> pingMs{60000};
    std::atomic<std::int64_t> silenceMs{120000};
    std::atomic<std::int64_t> reconnectMs{5000};
    // An outbound handshake, from the name's resolution to the peer's hello.
    std::atomic<std::int64_t> handshakeMs{30000};
    // An accepted connection: its TLS handshake and its hello.
    std::atomic<std::int64_t> helloMs{5000};
    // Accepting rests this long after an accept error or while descriptors run short.
    std::atomic<std::int64_t> acceptPauseMs{250};
    // Repeated warnings of the accept loop: one line per interval, with the count.
    std::atomic<std::int64_t> logIntervalMs{10000};
};
Timings& timings();

// What a peer can make one endpoint hold; read from the environment once, on first use
// ("AGENT_TUNNEL_MAX_HANDSHAKES", "AGENT_TUNNEL_MAX_HANDSHAKES_PER_ADDRESS",
// "AGENT_TUNNEL_MAX_LANES", "AGENT_TUNNEL_MAX_ENTRANCES", "AGENT_TUNNEL_WRITE_QUEUE_BYTES",
// "AGENT_TUNNEL_FD_RESERVE").
struct Limits {
    // Accepted connections whose handshake runs, in all and from one address.
    std::atomic<std::size_t> handshakes{64};
    std::atomic<std::size_t> handshakesPerAddress{8};
    // Local connections of one tunnel's lanes, and its entrances.
    std::atomic<std::size_t> lanes{1024};
    std::atomic<std::size_t> entrances{64};
    // Records (replies, requests) queued for the peer: above this the tunnel stops reading
    // the peer, below a quarter of it it reads again.
    std::atomic<std::size_t> writeQueueBytes{1u << 20};
    // Descriptors the tunnel leaves to the rest of the process (at most a quarter of the limit).
    std::atomic<std::size_t> descriptorReserve{256};
};
Limits& limits();

// True when a descriptor numbered fd leaves fewer than the reserve free: the kernel hands out
// the lowest free number, so every number below fd is taken.
bool descriptorsScarce(int fd);
// The same for the next descriptor the process would get.
bool descriptorsScarce();

} // namespace zave::detail
