#include "vfs/image/image.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
#include <tuple>
#include <utility>

#include <grpcpp/client_context.h>

#include "client/storage/extentreader.h"
#include "client/storage/storageclient.h"
#include "client/storage/streambase.h"
#include "common/config/channel.h"
#include "common/config/config.h"
#include "errors.pb.h"
#include "os/errors/error.h"
#include "os/errors/grpc_status.h"
#include "os/grpcutil.h"
#include "os/log/log.h"
#include "storage.grpc.pb.h"
#include "storage.pb.h"
#include "vfs/cache.h"
#include "vfs/errors.h"

namespace vfs::image {

namespace {

std::atomic<std::int64_t> s_outageProbeMs{0};
std::atomic<std::int64_t> s_readDeadlineSeconds{0};
std::atomic<std::uint64_t> s_outagesBegun{0};

// The wait between two questions to an agent that did not answer, and between two Queries in
// the retry window: short, so that its return is seen within a fraction of a second.
std::chrono::milliseconds shortPause() { return std::chrono::milliseconds(250 + std::rand() % 250); }

std::chrono::seconds readDeadline() {
    if (s_readDeadlineSeconds.load() <= 0) return std::chrono::seconds(0);
    // Read once: every read asks, and a knob found is logged.
    static long const knob = [] {
        auto* config = zorv::StartupConfig::instance();
        return config->valueFromConfigKnobKey<long>(config->clientTimeouts, "storage_read_deadline_seconds", 0L,
                                                    "Image read deadline");
    }();
    return std::chrono::seconds(knob > 0 ? knob : s_readDeadlineSeconds.load());
}

// The read's retry window was spent on a loss of its agent (not its silence, nor its deadline).
bool isWindowSpent(zorv::Error const& error) {
    return error.code() == zorv::proto::make_error_code(zorv::proto::errc::CONNECTION_LOST_FAIL);
}

zorv::Error badImage(zorv::UUID const& nodeId, zorv::UUID const& imageId, zorv::source_location where) {
    zorv::Error error = vfs::detail::makeError(std::errc::invalid_argument, "", where);
    error.details().nodeId(nodeId).imageId(imageId);
    return error;
}

}  // namespace

void setOutageProbe(std::chrono::milliseconds within) { s_outageProbeMs = std::max<std::int64_t>(within.count(), 0); }

void setReadDeadline(std::chrono::seconds within) { s_readDeadlineSeconds = std::max<std::int64_t>(within.count(), 0); }

std::uint64_t outagesBegun() { return s_outagesBegun.load(); }

// What the images of one channel know of their agent: the failure kept while it does not
// answer, and the one thread that asks it meanwhile.
class Outage {
public:
    explicit Outage(std::shared_ptr<grpc::ChannelInterface> channel)
        : m_channel(std::move(channel)), m_thread([this] { run(); }) {}

    // Waits for a question under way: it ends at the probe's deadline.
    ~Outage() {
        {
            std::lock_guard lock(m_mutex);
            m_stop = true;
        }
        m_wake.notify_all();
        m_thread.join();
    }

    Outage(Outage const&) = delete;
    Outage& operator=(Outage const&) = delete;

    std::shared_ptr<zorv::Error const> kept() {
        std::lock_guard lock(m_mutex);
        return m_failure;
    }

    void keep(zorv::Error const& error) {
        {
            std::lock_guard lock(m_mutex);
            if (!m_failure) {
                ++s_outagesBegun;
                zorv::log::impl(4, false, "The agent does not answer; reads of its images fail at once until it does",
                                "error", error.what());
            }
            m_failure = std::make_shared<zorv::Error const>(error);
            m_failedAt = std::chrono::steady_clock::now();
            // The probe asks for what failed: an agent that answers its status but still refuses
            // its images (its node still being provisioned) does not serve them yet.
            auto const& details = error.details();
            auto const image = details.find("image_id");
            auto const node = details.find("node_id");
            m_probeImage = image != details.end() && zorv::UUID::isValid(image->second) ? zorv::UUID(image->second)
                                                                                         : zorv::UUID::null;
            m_probeNode = node != details.end() && zorv::UUID::isValid(node->second) ? zorv::UUID(node->second)
                                                                                      : zorv::UUID::null;
            m_heldConnection = m_channel->GetState(false) == GRPC_CHANNEL_READY;
        }
        m_wake.notify_all();
    }

    // Whether a read or first use that meets the agent's failure, the one kept or a retry window
    // just spent, goes to the agent all the same: its channel connects again, asked to at once
    // (streams::connectsAgain). An agent still away fails it within kReconnectCheck instead of at
    // once; a failure kept with its connection held (a silent agent) fails it at once while that
    // connection lasts, as before. Once connected the failure is forgotten and the loss renewed
    // (LossClock::renew): an agent that still starts is waited for within a window counted from
    // its first refusal, so that one that has refused for a whole window is not waited for again.
    bool back() {
        bool const connected = m_channel->GetState(false) == GRPC_CHANNEL_READY;
        {
            std::lock_guard lock(m_mutex);
            if (!connected) m_heldConnection = false;
            else if (m_failure && m_heldConnection) return false;
        }
        if (!zorv::streams::connectsAgain(m_channel.get(), zorv::streams::kReconnectCheck)) return false;
        m_loss->renew();
        std::lock_guard lock(m_mutex);
        if (m_failure) {
            m_failure.reset();
            zorv::log::impl(4, false, "The agent is connected again; reads of its images go to it");
        }
        return true;
    }

    void forget() {
        m_loss->answered();
        std::lock_guard lock(m_mutex);
        m_failure.reset();
    }

    // The agent's loss under way, shared by the reads of its images.
    std::shared_ptr<zorv::streams::LossClock> const& loss() const { return m_loss; }

private:
    // Asks while a failure is kept, until the agent answers.
    void run() {
        std::unique_lock lock(m_mutex);
        while (!m_stop) {
            if (!m_failure) {
                m_wake.wait(lock, [&] { return m_stop || m_failure; });
                continue;
            }
            auto const asked = std::chrono::steady_clock::now();
            // The connection the failure was kept with is gone: a connection made from now on is a new one.
            if (m_channel->GetState(false) != GRPC_CHANNEL_READY) m_heldConnection = false;
            auto const image = m_probeImage;
            auto const node = m_probeNode;
            lock.unlock();
            bool const answered = answers(image, node);
            lock.lock();
            if (m_stop) break;
            // A failure kept after the question was put is newer than the answer.
            if (answered && m_failure && m_failedAt <= asked) {
                m_failure.reset();
                m_loss->answered();
                zorv::log::impl(4, false, "The agent answers again; reads of its images go to it");
                continue;
            }
            // A question that failed fast (nothing listens) is not put again at once.
            if (!answered) m_wake.wait_until(lock, asked + shortPause(), [&] { return m_stop; });
        }
    }

    // Whether the agent answers a Query of `image` (a status call without one), with anything
    // but UNAVAILABLE, within the probe's time: an agent that still provisions the image's node
    // answers its status but refuses the image. Without a connection the channel is told to
    // connect at once, and the question waits half a second at most for that connection before
    // it is put again: the channel's reconnection back-off (up to 4 s) would otherwise fail it
    // fast for seconds after the agent serves again.
    bool answers(zorv::UUID const& image, zorv::UUID const& node) const {
        zorv::proto::InProcessCallPass pass(m_channel.get());
        if (pass.refused()) return false;
        // Never longer than the silence a read itself waits out.
        auto within = std::min<std::chrono::milliseconds>(std::chrono::milliseconds(s_outageProbeMs.load()),
                                                         zorv::streams::readSilenceLimit());
        if (m_channel->GetState(false) != GRPC_CHANNEL_READY) {
            within = std::min(within, std::chrono::milliseconds(500));
            zorv::reconnectNow(m_channel.get());
        }
        grpc::ClientContext context;
        context.set_wait_for_ready(true);
        context.set_deadline(std::chrono::system_clock::now() + within);
        context.AddMetadata("x-zorv-snid", zorv::to_string(zorv::StartupConfig::instance()->serviceNodeId));
        auto const stub = zorv::proto::storage::Storage::NewStub(m_channel);
        grpc::Status status;
        if (image != zorv::UUID::null) {
            zorv::proto::storage::QueryRequest request;
            *request.mutable_image_id() = image;
            if (node != zorv::UUID::null) *request.mutable_node_id() = node;
            zorv::proto::storage::QueryResponse response;
            status = stub->Query(&context, request, &response);
        } else {
            zorv::proto::storage::GetStatusRequest request;
            zorv::proto::storage::GetStatusResponse response;
            status = stub->GetStatus(&context, request, &response);
        }
        // Any answer of the server's own, an error too, is an answer: the read goes to it and
        // reports what it gets.
        return status.error_code() != grpc::StatusCode::UNAVAILABLE &&
               status.error_code() != grpc::StatusCode::DEADLINE_EXCEEDED;
    }

    std::shared_ptr<grpc::ChannelInterface> const m_channel;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::shared_ptr<zorv::Error const> m_failure;
    std::chrono::steady_clock::time_point m_failedAt;
    // The failure kept was met with the channel connected (silence), and it has stayed so since.
    bool m_heldConnection = false;
    // The image and node of the failure kept; null when it named none.
    zorv::UUID m_probeImage;
    zorv::UUID m_probeNode;
    std::shared_ptr<zorv::streams::LossClock> const m_loss = std::make_shared<zorv::streams::LossClock>();
    bool m_stop = false;
    // Last: it runs on the members above.
    std::thread m_thread;
};

namespace {

// One Outage per channel, kept for the process's life: the failure outlives the images that
// met it, so that the next first use of an image fails at once too. None without a probe (the
// agent's own reads): nothing is kept then.
std::shared_ptr<Outage> outageOf(std::shared_ptr<grpc::ChannelInterface> const& channel) {
    if (s_outageProbeMs.load() <= 0) return nullptr;
    static std::mutex mutex;
    static std::map<grpc::ChannelInterface const*, std::shared_ptr<Outage>> outages;
    std::lock_guard lock(mutex);
    auto& outage = outages[channel.get()];
    if (!outage) outage = std::make_shared<Outage>(channel);
    return outage;
}

// A Query waits as long as a read waits for the agent's next byte, and a few seconds more for
// the service's own work: a stopped agent holds no open of an image for the call's default
// quarter of an hour.
std::chrono::system_clock::time_point queryDeadline() {
    static long const minutes = [] {
        auto* config = zorv::StartupConfig::instance();
        return config->valueFromConfigKnobKey<long>(config->clientTimeouts, "storage_query_minutes", 15L,
                                                    "zorv.proto.storage.Storage service timeout");
    }();
    auto const within = std::min<std::chrono::seconds>(std::chrono::minutes(std::max(minutes, 0L)),
                                                      zorv::streams::readSilenceLimit() + std::chrono::seconds(3));
    return std::chrono::system_clock::now() + within;
}

}  // namespace
Image::Image(zorv::UUID const& nodeId, zorv::UUID const& imageId, std::shared_ptr<grpc::ChannelInterface> channel)
    : m_nodeId(nodeId), m_imageId(imageId), m_channel(channel), m_client(std::make_unique<StorageClient>(channel)),
      m_outage(outageOf(channel)) {
    // The agent known away: asking would only wait out its silence again.
    if (auto kept = m_outage ? m_outage->kept() : nullptr; kept && !m_outage->back()) {
        zorv::log::impl(3, false, "The image's agent does not answer", "image_id", m_imageId, "node_id", m_nodeId,
                        "error", kept->what());
        return;
    }
    zorv::proto::storage::QueryRequest request;
    *request.mutable_image_id() = m_imageId;
    if (m_nodeId != zorv::UUID::null) *request.mutable_node_id() = m_nodeId;
    zorv::proto::storage::QueryResponse answer;
    auto const deadline = queryDeadline();
    std::unique_ptr<grpc::ClientContext> context;
    grpc::Status status;
    for (;;) {
        zorv::proto::InProcessCallPass pass(m_channel.get());
        if (pass.refused()) {
            zorv::log::impl(3, false, "The image's agent is stopping", "image_id", m_imageId, "node_id", m_nodeId);
            return;
        }
        context = std::make_unique<grpc::ClientContext>();
        context->set_deadline(deadline);
        context->AddMetadata("x-zorv-snid", zorv::to_string(zorv::StartupConfig::instance()->serviceNodeId));
        if (auto realIP = zorv::StartupConfig::instance()->realIPAddress.get(); !realIP.empty())
            context->AddMetadata("x-real-ip", realIP);
        status = zorv::proto::storage::Storage::NewStub(m_channel)->Query(context.get(), request, &answer);
        if (!(status.error_code() == grpc::StatusCode::UNAVAILABLE && waitInWindow(status))) break;
    }
    // A failed query is logged; the file just stays invalid. So does an answer that describes
    // no image: taken as an empty one, the image would read as nothing.
    if (!status.ok()) {
        zorv::Error error(status, *context, zorv::source_location::current());
        error.details().serviceName("storage").imageId(m_imageId).nodeId(m_nodeId);
        error.details()["name"] = "query";
        error.log("");
        if (status.error_code() == grpc::StatusCode::DEADLINE_EXCEEDED || status.error_code() == grpc::StatusCode::UNAVAILABLE)
            if (m_outage) m_outage->keep(error);
        return;
    }
    if (m_outage) m_outage->forget();
    if (answer.has_image()) m_size = answer.image().size();
    else zorv::log::impl(3, false, "The Query reply describes no image", "image_id", m_imageId, "node_id", m_nodeId);
}

Image::~Image() = default;

bool Image::waitInWindow(grpc::Status const& status) {
    auto const window = zorv::streams::retryWindow();
    if (!m_outage || window.count() <= 0) return false;
    auto const& loss = m_outage->loss();
    auto end = loss->lost().first + window;
    // As a read's: details come only from the agent's own service (StreamReader::waitInWindow).
    if (status.error_details().empty()) loss->unreached();
    else loss->refused();
    auto now = std::chrono::steady_clock::now();
    if (now >= end) {
        // An agent back as the window is spent (it still starts) is waited for within a window
        // counted from its first refusal, once for each image: no agent holds a first use for
        // more than two, nor one that refused it all along for more than one.
        if (m_windowRenewed || !m_outage->back()) return false;
        m_windowRenewed = true;
        end = loss->lost().first + window;
        now = std::chrono::steady_clock::now();
        if (now >= end) return false;
    }
    // Asked again at once when the channel connects to the agent meanwhile.
    static std::atomic<bool> const never{false};
    zorv::streams::waitForAgent(m_channel.get(),
                                std::min(shortPause(), std::chrono::ceil<std::chrono::milliseconds>(end - now)), never);
    return true;
}

bool Image::isValid() const { return m_size != -1; }

namespace {

// A block that the node flagged as damaged (its check failed) fails every read that covers any
// of it, as a checksumming file system fails it: its bytes are not the image's. It is logged
// once per image and range, however often it is read again (the block cache and The Sleuth
// Kit each read a failed range again, the mount every time a reader asks). The ranges kept for
// that are bounded; past the bound each one met is logged.
zorv::Error damagedBlock(zorv::UUID const& imageId, std::int64_t offset, std::int64_t length) {
    zorv::Error error(zorv::proto::make_error_code(zorv::proto::errc::DATA_CORRUPTION),
                      "The node's check of the image's block failed: its data is damaged", zorv::proto::Error::SEV_ERROR);
    error.details().imageId(imageId).offset(offset).length(length);
    error.details()["damaged"] = "block";
    constexpr std::size_t kKept = 4096;
    static std::mutex mutex;
    static std::set<std::tuple<zorv::UUID, std::int64_t, std::int64_t>> logged;
    bool first = true;
    {
        std::lock_guard lock(mutex);
        if (logged.size() < kKept) first = logged.emplace(imageId, offset, length).second;
    }
    if (first) error.log(zorv::NoPost{}, "Damaged data in an image");
    return error;
}

// One Read stream for exactly the range [offset, end), into span (zeroed first).
zorv::ex::expected<void> readRange(StorageClient& client, zorv::UUID const& imageId, zorv::UUID const& nodeId,
                                   Outage* outage, int64_t offset, ReadSpan span, int64_t end,
                                   std::optional<std::chrono::system_clock::time_point> deadline) {
    std::fill(span.begin(), span.end(), '\0');
    auto reader = client.reader(imageId, offset, static_cast<long>(span.size()), nodeId, 0);
    if (deadline) reader->setDeadline(*deadline);
    // A read that meets its agent gone waits for it as long as the other reads of that agent do.
    if (outage) reader->shareLossClock(outage->loss());
    return reader->readAll([&](zorv::proto::storage::ExtentData const& extent) -> zorv::ex::expected<void> {
        // The service sends only extents inside the range; whatever it sends, nothing lands
        // outside the buffer. An extent that misses the range altogether means the answer
        // is not for what was asked.
        int64_t const at = extent.offset();
        auto const& data = extent.data();
        int64_t extentEnd = 0;
        if (__builtin_add_overflow(at, static_cast<int64_t>(data.size()), &extentEnd)) extentEnd = INT64_MAX;
        bool const outside = data.empty() ? (at < offset || at > end) : (at >= end || extentEnd <= offset);
        if (outside) {
            zorv::Error error(zorv::proto::make_error_code(zorv::proto::errc::DATA_CORRUPTION), "",
                              zorv::proto::Error::SEV_ERROR);
            error.details().imageId(imageId).offset(at);
            return error;
        }
        // A damaged block beside the range (in the same extent) fails nothing.
        for (auto const& bad : extent.bad_blocks()) {
            int64_t badEnd = 0;
            if (__builtin_add_overflow(bad.offset(), std::max<int64_t>(bad.length(), 1), &badEnd)) badEnd = INT64_MAX;
            if (bad.offset() < end && badEnd > offset) return damagedBlock(imageId, bad.offset(), bad.length());
        }
        int64_t const from = std::max(at, offset);
        int64_t const to = std::min(extentEnd, end);
        if (to > from)
            std::memcpy(span.data() + (from - offset), data.data() + (from - at), static_cast<std::size_t>(to - from));
        return {};
    });
}

}  // namespace

int Image::read(int64_t offset, ReadSpan span) {
    int64_t end = 0;
    if (span.size() > static_cast<std::size_t>(INT_MAX) || offset < 0 ||
        __builtin_add_overflow(offset, static_cast<int64_t>(span.size()), &end)) {
        zorv::Error error = vfs::detail::makeError(std::errc::invalid_argument, "", VFS_LOCATION("read"));
        error.details().imageId(m_imageId).offset(offset);
        throw error;
    }
    if (auto kept = m_outage ? m_outage->kept() : nullptr; kept && !m_outage->back()) {
        zorv::Error error(*kept);
        error.details().imageId(m_imageId).offset(offset).length(static_cast<std::int64_t>(span.size()));
        throw error;
    }
    std::optional<std::chrono::system_clock::time_point> deadline;
    if (auto const seconds = readDeadline(); seconds.count() > 0) deadline = std::chrono::system_clock::now() + seconds;
    auto done = readRange(*m_client, m_imageId, m_nodeId, m_outage.get(), offset, span, end, deadline);
    // The retry window spent as the agent is back (serving again, or connected and still
    // starting): asked once more, within a new window and the same deadline, instead of failing
    // on an agent that is there.
    if (!done && m_outage && isWindowSpent(done.error()) && m_outage->back())
        done = readRange(*m_client, m_imageId, m_nodeId, m_outage.get(), offset, span, end, deadline);
    if (!done) {
        if (m_outage && cache::lru::unanswered(done.error())) m_outage->keep(done.error());
        throw done.error();
    }
    if (m_outage) m_outage->forget();
    return static_cast<int>(span.size());
}

int Image::alignment() const { return Alignment; }

std::string Image::name() const { return zorv::to_string(m_imageId); }

int64_t Image::size() const { return m_size; }

FileType Image::type() const { return FileType::block; }

vfs::File open(zorv::UUID const& nodeId, zorv::UUID const& imageId, std::shared_ptr<grpc::ChannelInterface> channel) {
    auto image = std::make_shared<Image>(nodeId, imageId, std::move(channel));
    if (!image->isValid()) throw badImage(nodeId, imageId, VFS_LOCATION("open"));
    return vfs::File(std::move(image));
}

}  // namespace vfs::image
