#include "client/storage/streambase.h"

#include <malloc.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <string_view>

#include <grpcpp/channel.h>
#include <grpcpp/resource_quota.h>

#include "common/config/channel.h"
#include "common/config/config.h"
#include "os/errors/categories.h"
#include "os/grpcutil.h"
#include "os/heap.h"
#include "os/log/log.h"

namespace zorv::streams {

namespace {
std::atomic<std::int64_t> s_firstRetryDelayMs{1000};
std::atomic<std::int64_t> s_readSilenceSeconds{900};
std::atomic<std::int64_t> s_retryWindowSeconds{0};
}

std::chrono::milliseconds firstRetryDelay() { return std::chrono::milliseconds(s_firstRetryDelayMs.load()); }

void setFirstRetryDelay(std::chrono::milliseconds delay) { s_firstRetryDelayMs = delay.count(); }

std::chrono::seconds readSilenceLimit() {
    // Read once: every stream asks, and a knob found is logged.
    static long const knob = [] {
        auto* config = StartupConfig::instance();
        return config->valueFromConfigKnobKey<long>(config->clientTimeouts, "storage_read_timeout_seconds", 0L,
                                                    "Storage read stream silence limit");
    }();
    return std::chrono::seconds(knob > 0 ? knob : s_readSilenceSeconds.load());
}

void setReadSilenceLimit(std::chrono::seconds limit) { s_readSilenceSeconds = limit.count(); }

std::optional<std::chrono::seconds> reconnectSeconds(std::string_view text) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    long seconds = 0;
    for (char const c : text) {
        seconds = seconds * 10 + (c - '0');
        // Past the longest window a further digit only adds to it: stopped here, before it could overflow.
        if (seconds > kLongestRetryWindow.count()) return std::nullopt;
    }
    if (seconds < 1) return std::nullopt;
    return std::chrono::seconds(seconds);
}

std::optional<std::chrono::seconds> retryWindowKnob(std::string_view knobs, std::chrono::seconds instead) {
    // Read as every other knob is (knobPairs): a pair after "; " is no less a knob.
    auto const pairs = knobPairs(std::string(knobs));
    for (auto const& [key, value] : *pairs) {
        if (key != "storage_reconnect_seconds") continue;
        auto const text = std::string_view(value);
        if (auto const seconds = reconnectSeconds(knobNumberText(text))) {
            zorv::log::impl(6, false, "Using configuration knob value", "desc", "Storage read reconnect window", "key",
                            "storage_reconnect_seconds", "value", seconds->count());
            return seconds;
        }
        // Knobs written comma-separated: the settings' load said so, in one line for them all.
        if (text.find(',') != std::string_view::npos) return std::nullopt;
        // Shown as given, within reason: it comes from the settings, not from a peer.
        std::string shown(text.substr(0, 64));
        if (text.size() > shown.size()) shown += "...";
        zorv::log::impl(4, false,
                        "CLIENT_TIMEOUTS storage_reconnect_seconds=" + shown +
                            " is refused: it takes whole seconds from 1 to " +
                            std::to_string(kLongestRetryWindow.count()) + "; " + std::to_string(instead.count()) +
                            " s is used instead");
        return std::nullopt;
    }
    return std::nullopt;
}

std::chrono::seconds retryWindow() {
    if (s_retryWindowSeconds.load() <= 0) return std::chrono::seconds(0);
    // Read once: every loss asks, and a knob found or refused is logged.
    static std::optional<std::chrono::seconds> const knob = [] {
        return retryWindowKnob(StartupConfig::instance()->clientTimeouts, std::chrono::seconds(s_retryWindowSeconds.load()));
    }();
    return knob.value_or(std::chrono::seconds(s_retryWindowSeconds.load()));
}

void setRetryWindow(std::chrono::seconds window) {
    s_retryWindowSeconds = std::clamp<std::int64_t>(window.count(), 0, kLongestRetryWindow.count());
}

std::pair<std::chrono::steady_clock::time_point, bool> LossClock::lost() {
    using Clock = std::chrono::steady_clock;
    // Never 0, which means none.
    std::int64_t const now = std::max<std::int64_t>(Clock::now().time_since_epoch().count(), 1);
    std::int64_t since = 0;
    if (m_since.compare_exchange_strong(since, now)) return {Clock::time_point(Clock::duration(now)), true};
    return {Clock::time_point(Clock::duration(since)), false};
}

bool LossClock::answered() noexcept {
    // Every message of every read says so: a look first spares the shared write.
    if (m_since.load(std::memory_order_relaxed) == 0 && m_refusedSince.load(std::memory_order_relaxed) == 0) return false;
    m_refusedSince = 0;
    return m_since.exchange(0) != 0;
}

void LossClock::refused() noexcept {
    std::int64_t const now = std::max<std::int64_t>(std::chrono::steady_clock::now().time_since_epoch().count(), 1);
    std::int64_t none = 0;
    m_refusedSince.compare_exchange_strong(none, now);
}

void LossClock::unreached() noexcept { m_refusedSince = 0; }

void LossClock::renew() noexcept {
    // A refusal is met within a loss, so it is never earlier than the loss's start.
    m_since = m_refusedSince.load();
}

void sleepUnless(std::chrono::milliseconds delay, std::atomic<bool> const& stop) {
    zorv::awaitReconnection(nullptr, delay, stop);
}

void waitForAgent(grpc::ChannelInterface* channel, std::chrono::milliseconds delay, std::atomic<bool> const& stop) {
    zorv::awaitReconnection(channel == zorv::proto::inProcessChannel().get() ? nullptr : channel, delay, stop);
}

bool connectsAgain(grpc::ChannelInterface* channel, std::chrono::milliseconds within) {
    if (!channel || channel == zorv::proto::inProcessChannel().get()) return false;
    using Clock = std::chrono::steady_clock;
    auto state = channel->GetState(true);
    if (state == GRPC_CHANNEL_READY) return true;
    // Dialled again every few milliseconds: an agent that begins to listen meanwhile is not
    // missed by an attempt refused just before.
    constexpr std::chrono::milliseconds kRedial{20};
    auto const until = Clock::now() + within;
    while (state != GRPC_CHANNEL_READY) {
        auto const now = Clock::now();
        if (now >= until || state == GRPC_CHANNEL_SHUTDOWN) return false;
        zorv::reconnectNow(channel);
        auto const slice = std::min<Clock::duration>(kRedial, until - now);
        if (channel->WaitForStateChange(state, std::chrono::system_clock::now() + slice)) state = channel->GetState(true);
    }
    return true;
}

std::int64_t nextRetryDelay(std::int64_t delayMs) { return 2 * delayMs + (std::rand() % 1000); }

grpc::ChannelArguments channelArguments() {
    grpc::ChannelArguments args;
    args.SetString("grpc.optimization_target", "throughput");
    args.SetInt("grpc.enable_retries", 1);
    // Socket reads into buffers below the heap's mmap threshold: a read buffer at gRPC's largest
    // (4 MiB) was mapped afresh for every read, and the kernel spent its time zeroing and
    // faulting in the pages it then copied the stream into.
    args.SetInt(GRPC_ARG_TCP_MAX_READ_CHUNK_SIZE, zorv::heap::kMmapThreshold / 2);
    // A write with the buffer hint waits in the transport until this many bytes are pending
    // (the default is one 64 KiB frame, less than one block message): the block writer's hinted
    // blocks then go out together, in one transport write, instead of one write each.
    args.SetInt(GRPC_ARG_HTTP2_WRITE_BUFFER_SIZE, 1 << 20);
    zorv::setUserAgentPrefix(args);
    // A node back after an outage is read from within seconds, not after minutes of back-off.
    zorv::setReconnectBackoff(args);
    return args;
}

void limitReaderMemory(grpc::ChannelArguments& args, int quotaBytes) {
    // A quota per channel: channels that shared one would starve each other's streams.
    grpc::ResourceQuota quota("zorv-reader");
    quota.Resize(static_cast<std::size_t>(quotaBytes));
    args.SetResourceQuota(quota);
}

grpc::ChannelArguments readerChannelArguments(int quotaBytes) {
    auto args = channelArguments();
    limitReaderMemory(args, quotaBytes);
    return args;
}

bool isQuotaCancel(grpc::Status const& status) {
    // The cancel's text is gRPC's own; a server's RESOURCE_EXHAUSTED carries its own message.
    return status.error_code() == grpc::StatusCode::RESOURCE_EXHAUSTED && status.error_message() == "Buffers full";
}

} // namespace zorv::streams

StreamReaderWriterBase::StreamReaderWriterBase(std::shared_ptr<grpc::ChannelInterface> channel,
                                               zorv::UUID const& imageId, zorv::UUID const& nodeId)
    : m_channel(std::move(channel)),
      m_stub(zorv::proto::storage::Storage::NewStub(m_channel)),
      m_imageId(imageId),
      m_nodeId(nodeId) {}

StreamReaderWriterBase::~StreamReaderWriterBase() {
    if (!m_pagesReleased) releaseFreePages();
}

void StreamReaderWriterBase::releaseFreePages() {
    // A bulk stream's megabyte messages are freed across the channel's threads' heaps, which
    // keep the free pages resident: stream after stream the process would grow by what the
    // heaps keep, not by what anything holds.
    if (m_bulk) ::malloc_trim(0);
    m_pagesReleased = true;
}

void StreamReaderWriterBase::setDiagnostic(Diagnostic diagnostic) { m_diagnostic = std::move(diagnostic); }

void StreamReaderWriterBase::checkChannelState(bool quiet) {
    auto const id = to_string(m_imageId);
    auto const node = to_string(m_nodeId);
    if (m_channel == zorv::proto::inProcessChannel()) {
        zorv::log::impl(7, false, "Stream channel state: IN PROCESS", "image_id", id, "node_id", node);
        return;
    }
    switch (m_channel->GetState(false)) {
    case GRPC_CHANNEL_IDLE:
        zorv::log::impl(7, false, "Stream channel state: IDLE", "image_id", id, "node_id", node);
        break;
    case GRPC_CHANNEL_CONNECTING:
        zorv::log::impl(7, false, "Stream channel state: CONNECTING", "image_id", id, "node_id", node);
        break;
    case GRPC_CHANNEL_READY:
        zorv::log::impl(7, false, "Stream channel state: READY", "image_id", id, "node_id", node);
        break;
    case GRPC_CHANNEL_TRANSIENT_FAILURE:
        zorv::log::impl(quiet ? 7 : 4, false, "Stream channel state: TRANSIENT FAILURE", "image_id", id, "node_id", node);
        break;
    case GRPC_CHANNEL_SHUTDOWN: {
        zorv::Error error(make_error_code(zorv::proto::errc::BAD_CHANNEL), "Stream channel state: SHUTDOWN",
                          zorv::proto::Error::SEV_ERROR);
        error.details().imageId(m_imageId).nodeId(m_nodeId);
        throw error;
    }
    }
}
