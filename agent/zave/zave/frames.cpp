#include "zave/zave/frames.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include <boost/uuid/uuid_io.hpp>

#include "os/uuid.h"

namespace zave::detail {

namespace {
std::atomic<std::uint32_t> g_next{0};

std::int64_t envMs(char const* name, std::int64_t fallback) {
    char const* v = std::getenv(name);
    if (!v || !*v) return fallback;
    char* end = nullptr;
    long long ms = std::strtoll(v, &end, 10);
    return (end && *end == 0 && ms > 0) ? ms : fallback;
}
} // namespace

std::int32_t nextID() {
    // The low 31 bits of an unsigned counter: wraps from 2^31 - 1 to 0, never negative.
    return static_cast<std::int32_t>(g_next.fetch_add(1) & 0x7FFFFFFFu);
}

void setNextID(std::uint32_t value) { g_next.store(value & 0x7FFFFFFFu); }

void setName(OpenRequest& request, std::string const& name) {
    if (name.size() > kMaxName) throw std::runtime_error("String longer than array");
    std::memset(request.name, 0, sizeof request.name);
    std::memcpy(request.name, name.data(), name.size());
}

std::string name(OpenRequest const& request) {
    std::size_t n = 0;
    while (n < kMaxName && request.name[n] != 0) ++n;
    return std::string(request.name, n);
}

uuid randomUUID() {
    auto const id = zorv::UUID::random();
    uuid out;
    std::memcpy(out.data, id.data(), 16);
    return out;
}

std::string text(uuid const& id) { return boost::uuids::to_string(id); }

uuid to_uuid(std::string const& s) {
    auto fail = [] { throw std::runtime_error("invalid uuid string"); };
    if (s.empty()) fail();
    std::size_t i = 0;
    bool const braced = s[0] == '{';
    if (braced) ++i;
    auto hex = [&](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    uuid out{};
    bool dashes = false;
    for (int b = 0; b < 16; ++b) {
        if (b == 4 || b == 6 || b == 8 || b == 10) {
            if (b == 4) {
                dashes = i < s.size() && s[i] == '-';
                if (dashes) ++i;
            } else if (dashes) {
                if (i >= s.size() || s[i] != '-') fail();
                ++i;
            }
        }
        if (i + 2 > s.size()) fail();
        int hi = hex(s[i]), lo = hex(s[i + 1]);
        if (hi < 0 || lo < 0) fail();
        out.data[b] = static_cast<std::uint8_t>(hi * 16 + lo);
        i += 2;
    }
    if (braced) {
        if (i >= s.size() || s[i] != '}') fail();
        ++i;
    }
    if (i != s.size()) fail();
    return out;
}

Timings& timings() {
    static Timings t;
    static bool const once = [] {
        t.pingMs = envMs("__ZORV_TEST_TUNNEL_PING_MS", t.pingMs);
        t.silenceMs = envMs("__ZORV_TEST_TUNNEL_SILENCE_MS", t.silenceMs);
        t.reconnectMs = envMs("__ZORV_TEST_TUNNEL_RECONNECT_MS", t.reconnectMs);
        t.handshakeMs = envMs("__ZORV_TEST_TUNNEL_HANDSHAKE_MS", t.handshakeMs);
        t.helloMs = envMs("AGENT_TUNNEL_HELLO_MS", t.helloMs);
        t.acceptPauseMs = envMs("AGENT_TUNNEL_ACCEPT_PAUSE_MS", t.acceptPauseMs);
        t.logIntervalMs = envMs("__ZORV_TEST_TUNNEL_LOG_INTERVAL_MS", t.logIntervalMs);
        return true;
    }();
    (void)once;
    return t;
}

Limits& limits() {
    static Limits l;
    static bool const once = [] {
        auto size = [](char const* name, std::size_t fallback) {
            return static_cast<std::size_t>(envMs(name, static_cast<std::int64_t>(fallback)));
        };
        l.handshakes = size("AGENT_TUNNEL_MAX_HANDSHAKES", l.handshakes);
        l.handshakesPerAddress = size("AGENT_TUNNEL_MAX_HANDSHAKES_PER_ADDRESS", l.handshakesPerAddress);
        l.lanes = size("AGENT_TUNNEL_MAX_LANES", l.lanes);
        l.entrances = size("AGENT_TUNNEL_MAX_ENTRANCES", l.entrances);
        l.writeQueueBytes = size("AGENT_TUNNEL_WRITE_QUEUE_BYTES", l.writeQueueBytes);
        l.descriptorReserve = size("AGENT_TUNNEL_FD_RESERVE", l.descriptorReserve);
        return true;
    }();
    (void)once;
    return l;
}

bool descriptorsScarce(int fd) {
    rlimit limit{};
    if (fd < 0 || ::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return false;
    auto const soft = static_cast<std::size_t>(limit.rlim_cur);
    auto const reserve = std::min<std::size_t>(limits().descriptorReserve.load(), soft / 4);
    return static_cast<std::size_t>(fd) + reserve >= soft;
}

bool descriptorsScarce() {
    int const probe = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (probe < 0) return errno == EMFILE || errno == ENFILE;
    ::close(probe);
    return descriptorsScarce(probe);
}

} // namespace zave::detail
