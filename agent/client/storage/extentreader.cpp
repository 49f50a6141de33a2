#include "client/storage/extentreader.h"

#include <array>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace st = zorv::proto::storage;

// The messages of one call: read on `thread` into free responses, handed to the callback's
// thread in order. Parsing into a response again reuses its extents' buffers.
struct ExtentReader::Ahead {
    std::mutex mutex;
    std::condition_variable changed;
    std::array<st::ReadResponse, kReadAhead + 2> responses;
    std::vector<st::ReadResponse*> free;
    std::deque<st::ReadResponse*> ready;
    // The call has no more messages (it ended, failed or was cancelled).
    bool ended = false;
    bool stop = false;
    std::thread thread;

    explicit Ahead(grpc::ClientReader<st::ReadResponse>& reader) {
        for (auto& response : responses) free.push_back(&response);
        thread = std::thread([this, &reader] { run(reader); });
    }

    void run(grpc::ClientReader<st::ReadResponse>& reader) {
        for (;;) {
            st::ReadResponse* response = nullptr;
            {
                std::unique_lock lock(mutex);
                changed.wait(lock, [&] { return stop || !free.empty(); });
                if (stop) break;
                response = free.back();
                free.pop_back();
            }
            bool const read = reader.Read(response);
            std::lock_guard lock(mutex);
            if (!read) {
                free.push_back(response);
                break;
            }
            ready.push_back(response);
            changed.notify_all();
        }
        std::lock_guard lock(mutex);
        ended = true;
        changed.notify_all();
    }

    // The next message in order; null once the call has no more.
    st::ReadResponse* take() {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return ended || !ready.empty(); });
        if (ready.empty()) return nullptr;
        auto* response = ready.front();
        ready.pop_front();
        return response;
    }

    void giveBack(st::ReadResponse* response) {
        {
            std::lock_guard lock(mutex);
            free.push_back(response);
        }
        changed.notify_all();
    }

    bool hasEnded() {
        std::lock_guard lock(mutex);
        return ended;
    }
};

ExtentReader::ExtentReader(std::shared_ptr<grpc::ChannelInterface> channel, zorv::UUID const& imageId, long offset,
                           long length, zorv::UUID const& nodeId, long stopGeneration)
    : StreamReader(std::move(channel), imageId, offset, length, nodeId, stopGeneration) {}

ExtentReader::~ExtentReader() {
    // The thread and the call go before the context they run on.
    stopAhead();
    m_reader.reset();
}

zorv::ex::expected<void> ExtentReader::readAll(Callback callback) {
    m_callback = std::move(callback);
    auto result = readAllWithRetries();
    {
        // A read that ended early (the callback failed, say) leaves a call running: it is cut.
        // The responses' buffers are as large as the largest message: not kept past the read.
        std::lock_guard lock(m_contextMutex);
        dropCall();
    }
    releaseFreePages();
    return result;
}

void ExtentReader::sendRequest() {
    st::ReadRequest request;
    *request.mutable_image_id() = m_imageId;
    *request.mutable_node_id() = m_nodeId;
    request.set_offset(m_offset);
    request.set_length(m_length);
    request.set_stop_generation(m_stopGeneration);
    m_reader = m_stub->Read(m_context.get(), request);
    m_ahead = std::make_unique<Ahead>(*m_reader);
}

zorv::ex::expected<bool> ExtentReader::readResponse() {
    auto* response = m_ahead->take();
    if (!response) return false;
    for (auto const& extent : response->extents()) {
        auto delivered = m_callback(extent);
        if (!delivered) {
            m_ahead->giveBack(response);
            return delivered.error();
        }
        advanceTo(extent.offset() + static_cast<long>(extent.data().size()));
    }
    m_ahead->giveBack(response);
    return true;
}

grpc::Status ExtentReader::finish() {
    // Only after the last read: the thread has ended by now.
    stopAhead();
    return m_reader->Finish();
}

void ExtentReader::stopAhead() {
    if (!m_ahead) return;
    {
        std::lock_guard lock(m_ahead->mutex);
        m_ahead->stop = true;
    }
    m_ahead->changed.notify_all();
    // A thread inside Read waits for the server: the call is cut so that the read returns.
    if (!m_ahead->hasEnded() && m_context) m_context->TryCancel();
    m_ahead->thread.join();
    m_ahead.reset();
}

void ExtentReader::dropCall() {
    stopAhead();
    m_reader.reset();
}
