#include "vfs/image/image.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <system_error>
#include <utility>

#include <grpcpp/client_context.h>

#include "client/storage/extentreader.h"
#include "client/storage/storageclient.h"
#include "client/storage/streambase.h"
#include "common/config/channel.h"
#include "common/config/config.h"
#include "errors.pb.h"
#include "os/errors/error.h"
#include "os/log/log.h"
#include "storage.grpc.pb.h"
#include "storage.pb.h"
#include "vfs/cache.h"
#include "vfs/errors.h"

namespace vfs::image {

namespace {

std::atomic<std::int64_t> s_outageProbeMs{0};
std::atomic<std::int64_t> s_readDeadlineSeconds{0};
thread_local CallerRead* t_callerRead = nullptr;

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

zorv::Error badImage(zorv::UUID const& nodeId, zorv::UUID const& imageId, zorv::source_location where) {
    zorv::Error error = vfs::detail::makeError(std::errc::invalid_argument, "", where);
    error.details().nodeId(nodeId).imageId(imageId);
    return error;
}

}  // namespace

void setOutageProbe(std::chrono::milliseconds within) { s_outageProbeMs = std::max<std::int64_t>(within.count(), 0); }

void setReadDeadline(std::chrono::seconds within) { s_readDeadlineSeconds = std::max<std::int64_t>(within.count(), 0); }

// A nested one belongs to the same caller's read: it keeps the outer start.
CallerRead::CallerRead()
    : m_began(t_callerRead ? t_callerRead->m_began : std::chrono::steady_clock::now()), m_outer(t_callerRead) {
    t_callerRead = this;
}

CallerRead::~CallerRead() { t_callerRead = m_outer; }

std::chrono::steady_clock::time_point CallerRead::began() {
    return t_callerRead ? t_callerRead->m_began : std::chrono::steady_clock::now();
}

Image::Image(zorv::UUID const& nodeId, zorv::UUID const& imageId, std::shared_ptr<grpc::ChannelInterface> channel)
    : m_nodeId(nodeId), m_imageId(imageId), m_channel(channel), m_client(std::make_unique<StorageClient>(std::move(channel))) {
    // A failed query has been logged by the client; the file just stays invalid. So does an
    // answer that describes no image: taken as an empty one, the image would read as nothing.
    auto answer = m_client->Query(m_imageId, m_nodeId);
    if (!answer) return;
    if (answer->has_image()) m_size = answer->image().size();
    else zorv::log::impl(3, false, "The Query reply describes no image", "image_id", m_imageId, "node_id", m_nodeId);
}

Image::~Image() = default;

bool Image::isValid() const { return m_size != -1; }

int Image::read(int64_t offset, ReadSpan span) {
    int64_t end = 0;
    if (span.size() > static_cast<std::size_t>(INT_MAX) || offset < 0 ||
        __builtin_add_overflow(offset, static_cast<int64_t>(span.size()), &end)) {
        zorv::Error error = vfs::detail::makeError(std::errc::invalid_argument, "", VFS_LOCATION("read"));
        error.details().imageId(m_imageId).offset(offset);
        throw error;
    }
    if (auto kept = keptFailure(CallerRead::began())) {
        zorv::Error error(*kept);
        error.details().imageId(m_imageId).offset(offset).length(static_cast<std::int64_t>(span.size()));
        throw error;
    }
    std::fill(span.begin(), span.end(), '\0');

    auto reader = m_client->reader(m_imageId, offset, static_cast<long>(span.size()), m_nodeId, 0);
    if (auto const seconds = readDeadline(); seconds.count() > 0)
        reader->setDeadline(std::chrono::system_clock::now() + seconds);
    auto const imageId = m_imageId;
    auto done = reader->readAll([&](zorv::proto::storage::ExtentData const& extent) -> zorv::ex::expected<void> {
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
        int64_t const from = std::max(at, offset);
        int64_t const to = std::min(extentEnd, end);
        if (to > from)
            std::memcpy(span.data() + (from - offset), data.data() + (from - at), static_cast<std::size_t>(to - from));
        return {};
    });
    if (!done) {
        if (cache::lru::unanswered(done.error())) keep(done.error());
        throw done.error();
    }
    forget();
    return static_cast<int>(span.size());
}

std::shared_ptr<zorv::Error const> Image::keptFailure(std::chrono::steady_clock::time_point began) {
    std::unique_lock lock(m_outageMutex);
    if (!m_failure) return nullptr;
    // Under way when the agent left it unanswered: asking again now would only wait as long.
    if (began <= m_failedAt) return m_failure;
    if (m_asking) {
        std::uint64_t const question = m_questions;
        auto const within = std::chrono::milliseconds(s_outageProbeMs.load()) + std::chrono::seconds(1);
        m_asked.wait_for(lock, within, [&] { return m_questions != question; });
        return m_failure;
    }
    m_asking = true;
    lock.unlock();
    bool const answered = answers();
    lock.lock();
    m_asking = false;
    ++m_questions;
    if (answered) m_failure.reset();
    else m_failedAt = std::chrono::steady_clock::now();
    m_asked.notify_all();
    return m_failure;
}

void Image::keep(zorv::Error const& error) {
    if (s_outageProbeMs.load() <= 0) return;
    std::lock_guard lock(m_outageMutex);
    m_failure = std::make_shared<zorv::Error const>(error);
    m_failedAt = std::chrono::steady_clock::now();
}

void Image::forget() {
    std::lock_guard lock(m_outageMutex);
    m_failure.reset();
}

bool Image::answers() const {
    zorv::proto::InProcessCallPass pass(m_channel.get());
    if (pass.refused()) return false;
    // Never longer than the silence a read itself waits out.
    auto const within = std::min<std::chrono::milliseconds>(std::chrono::milliseconds(s_outageProbeMs.load()),
                                                           zorv::streams::readSilenceLimit());
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + within);
    context.AddMetadata("x-zorv-snid", zorv::to_string(zorv::StartupConfig::instance()->serviceNodeId));
    zorv::proto::storage::GetStatusRequest request;
    zorv::proto::storage::GetStatusResponse response;
    grpc::Status const status = zorv::proto::storage::Storage::NewStub(m_channel)->GetStatus(&context, request, &response);
    // Any answer of the server's own, an error too, is an answer: the read goes to it and
    // reports what it gets.
    bool const answered =
        status.error_code() != grpc::StatusCode::UNAVAILABLE && status.error_code() != grpc::StatusCode::DEADLINE_EXCEEDED;
    if (!answered)
        zorv::log::impl(6, false, "The image's agent still does not answer; the read fails at once", "image_id",
                        m_imageId, "node_id", m_nodeId, "status", static_cast<int>(status.error_code()));
    return answered;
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
