// The Storage service's read streams: Read's packets over the engine's windows, read ahead on
// a thread of the stream, and ReadBlocks' messages made ahead of their sender; with the wire
// forms of both answers.
#include "service/storage.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gsl/span>

#include "common/proto/wirecursor.h"
#include "os/errors/grpc_status.h"
#include "os/heap.h"
#include "provider/storage/storageprovider.h"
#include "service/callertrust.h"
#include "service/readstreams.h"
#include "service/storage_impl.h"
#include "storage/backend/backend.h"

using namespace zorv;
using namespace zorv::storage::storageservice;

namespace {

// The most ReadBlocks messages that go to gRPC's buffer before one is written through, about a
// Read packet's worth of blocks.
constexpr int kBufferedRun = 16;

// The engine windows of one Read stream, which its packets hold by reference on their way to
// the wire: a window is read into again only once gRPC has let go of every packet cut from it,
// and the windows outlive the call while gRPC still holds a packet after the call has ended.
class ReadWindows {
public:
    static std::shared_ptr<ReadWindows> make(int count, std::size_t bytes) {
        auto windows = std::shared_ptr<ReadWindows>(new ReadWindows());
        windows->m_self = windows;
        for (int i = 0; i < count; ++i) windows->m_windows.push_back({heap::mapBuffer(bytes), 0});
        return windows;
    }
    ReadWindows(ReadWindows const&) = delete;
    ReadWindows& operator=(ReadWindows const&) = delete;

    char* data(int index) { return m_windows[static_cast<std::size_t>(index)].memory.get(); }

    // A slice over bytes of a window that counts as one of its holders until gRPC drops it.
    grpc::Slice hold(int index, char const* at, std::size_t length) {
        auto* holder = new Holder{m_self.lock(), index};
        {
            std::lock_guard lock(m_mutex);
            ++m_windows[static_cast<std::size_t>(index)].holders;
        }
        return grpc::Slice(const_cast<char*>(at), length, &ReadWindows::release, holder);
    }
    // Waits until no packet holds the window; false when stopped first.
    bool waitFree(int index) {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [&] { return m_stopped || m_windows[static_cast<std::size_t>(index)].holders == 0; });
        return !m_stopped;
    }
    void stop() {
        {
            std::lock_guard lock(m_mutex);
            m_stopped = true;
        }
        m_changed.notify_all();
    }

private:
    ReadWindows() = default;

    struct Window {
        heap::MappedBuffer memory;
        int holders;
    };
    struct Holder {
        std::shared_ptr<ReadWindows> windows;
        int index;
    };
    // gRPC's slice destructor, on whichever thread drops the last reference.
    static void release(void* data) {
        std::unique_ptr<Holder> holder(static_cast<Holder*>(data));
        auto& windows = *holder->windows;
        bool freed = false;
        {
            std::lock_guard lock(windows.m_mutex);
            freed = --windows.m_windows[static_cast<std::size_t>(holder->index)].holders == 0;
        }
        // Only a window's last packet wakes the reader, which waits for the whole window: waking
        // it for every packet took a share of the sending thread's time.
        if (freed) windows.m_changed.notify_all();
    }

    std::weak_ptr<ReadWindows> m_self;
    std::vector<Window> m_windows;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_stopped = false;
};

}  // namespace

namespace zorv::storage {

using wire::appendVarint;

grpc::ByteBuffer readPacket(std::int64_t offset, grpc::Slice data, google::protobuf::RepeatedPtrField<st::ExtentData::BadBlock> const& bad) {
    // ReadResponse { extents (1) = ExtentData { offset (1), data (2), bad_blocks (4) } }, in the
    // order and form protobuf itself writes, with the data as the slice it is.
    std::string tail;
    for (auto const& block : bad) {
        tail.push_back(static_cast<char>((4 << 3) | 2));
        appendVarint(tail, block.ByteSizeLong());
        block.AppendToString(&tail);
    }
    std::string extentHead;
    if (offset != 0) {
        extentHead.push_back(static_cast<char>((1 << 3) | 0));
        appendVarint(extentHead, static_cast<std::uint64_t>(offset));
    }
    extentHead.push_back(static_cast<char>((2 << 3) | 2));
    appendVarint(extentHead, data.size());
    std::string head;
    head.push_back(static_cast<char>((1 << 3) | 2));
    appendVarint(head, extentHead.size() + data.size() + tail.size());
    head += extentHead;
    std::array<grpc::Slice, 3> slices{grpc::Slice(head), std::move(data), grpc::Slice(tail)};
    return grpc::ByteBuffer(slices.data(), tail.empty() ? 2 : 3);
}

grpc::ByteBuffer blockMessage(st::Block& block) {
    if (!block.has_data() || block.data().data().empty()) {
        st::ReadBlocksResponse response;
        response.mutable_block()->Swap(&block);
        grpc::Slice whole(response.SerializeAsString());
        return grpc::ByteBuffer(&whole, 1);
    }
    // ReadBlocksResponse { block (1) = Block { offset (1), data (3) = DataBlock { data (1), the
    // rest (2 to 5) } } }, in protobuf's own order, with the data as a slice that owns the bytes.
    auto* bytes = new std::string(std::move(*block.mutable_data()->mutable_data()));
    block.mutable_data()->clear_data();
    grpc::Slice data(bytes->data(), bytes->size(), [](void* owned) { delete static_cast<std::string*>(owned); }, bytes);
    std::string const rest = block.data().SerializeAsString();
    std::string blockHead;
    if (block.offset() != 0) {
        blockHead.push_back(static_cast<char>((1 << 3) | 0));
        appendVarint(blockHead, static_cast<std::uint64_t>(block.offset()));
    }
    std::string dataHead;
    dataHead.push_back(static_cast<char>((1 << 3) | 2));
    appendVarint(dataHead, data.size());
    blockHead.push_back(static_cast<char>((3 << 3) | 2));
    appendVarint(blockHead, dataHead.size() + data.size() + rest.size());
    blockHead += dataHead;
    std::string head;
    head.push_back(static_cast<char>((1 << 3) | 2));
    appendVarint(head, blockHead.size() + data.size() + rest.size());
    head += blockHead;
    std::array<grpc::Slice, 3> slices{grpc::Slice(head), std::move(data), grpc::Slice(rest)};
    return grpc::ByteBuffer(slices.data(), rest.empty() ? 2 : 3);
}

}  // namespace zorv::storage

namespace {

// The packets of one engine read of a Read stream, ready to send, and where its data ends. The
// packets hold the window the engine read into: the data goes to the wire as the engine placed
// it, with no copy.
struct ReadPackets {
    std::vector<grpc::ByteBuffer> packets;
    // Where each packet's data ends.
    std::vector<std::int64_t> ends;
    std::size_t count = 0;
    std::int64_t reached = 0;
    int window = 0;

    // Appends the packets of the data [offset, offset + length) at `data` in the set's window,
    // of `packet` bytes each; every bad block of `bad` that touches the range goes to the packet
    // that holds its offset (one that begins before the range, to the first). `from` is the
    // first bad block that may still touch it; the list is in offset order.
    void cut(ReadWindows& windows, char const* data, std::int64_t offset, std::int64_t length, std::int64_t packet,
             storage::Backend::BadBlocks const& bad, int& from) {
        while (from < bad.size() && bad.Get(from).offset() + bad.Get(from).length() <= offset) ++from;
        int next = from;
        google::protobuf::RepeatedPtrField<st::ExtentData::BadBlock> mine;
        for (std::int64_t p = 0; p < length; p += packet) {
            std::int64_t const chunk = std::min(length - p, packet);
            mine.Clear();
            for (; next < bad.size() && bad.Get(next).offset() < offset + p + chunk; ++next) *mine.Add() = bad.Get(next);
            if (count == packets.size()) {
                packets.emplace_back();
                ends.emplace_back();
            }
            ends[count] = offset + p + chunk;
            packets[count++] = storage::readPacket(
                offset + p, windows.hold(window, data + p, static_cast<std::size_t>(chunk)), mine);
        }
    }
    // Lets go of the packets: their window is free once gRPC has let go too.
    void clear() {
        for (std::size_t i = 0; i < count; ++i) packets[i].Clear();
        count = 0;
    }
};

// Runs a stream's engine reads ahead of its sender, on a thread of its own: the engine reads
// the next window while the packets of the last ones wait or go on the wire, then cuts it into
// packets, so the sender does nothing but send. Each set of packets has a window of its own,
// read into again once the set's packets have left. The reads stay in order and on one thread,
// so the projection they share needs no lock; whatever a read throws reaches the sender after
// the packets before it.
class ReadAhead {
public:
    // The next engine read into the given window; false after the last.
    using Read = std::function<bool(char*)>;
    // Cuts what the last read placed into a set of packets.
    using Cut = std::function<void(ReadPackets&)>;

    ReadAhead(std::shared_ptr<ReadWindows> windows, Read read, Cut cut)
        : m_windows(std::move(windows)), m_read(std::move(read)), m_cut(std::move(cut)) {
        for (std::size_t i = 0; i < m_sets.size(); ++i) {
            m_sets[i].window = static_cast<int>(i);
            m_free.push_back(&m_sets[i]);
        }
        m_thread = std::thread([this] { run(); });
    }
    ~ReadAhead() {
        {
            std::lock_guard lock(m_mutex);
            m_stop = true;
        }
        m_changed.notify_all();
        m_windows->stop();
        m_thread.join();
        for (auto& set : m_sets) set.clear();
    }
    ReadAhead(ReadAhead const&) = delete;
    ReadAhead& operator=(ReadAhead const&) = delete;

    // The next packets in order; null after the last. Throws what the engine threw.
    ReadPackets* take() {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [this] { return !m_ready.empty() || m_finished; });
        if (!m_ready.empty()) {
            auto* set = m_ready.front();
            m_ready.pop_front();
            return set;
        }
        if (m_failure) std::rethrow_exception(m_failure);
        return nullptr;
    }
    void done(ReadPackets* set) {
        set->clear();
        {
            std::lock_guard lock(m_mutex);
            m_free.push_back(set);
        }
        m_changed.notify_all();
    }

private:
    void run() {
        for (;;) {
            ReadPackets* set = nullptr;
            {
                std::unique_lock lock(m_mutex);
                m_changed.wait(lock, [this] { return m_stop || !m_free.empty(); });
                if (m_stop) break;
                // The set that left first: a client over the in-process channel holds the last
                // packet it took until the next one comes, so the set the sender let go of last
                // may stay held until a later set goes out; waiting for that one while no other
                // is ready would stop the stream for good.
                set = m_free.front();
                m_free.pop_front();
            }
            if (!m_windows->waitFree(set->window)) break;
            bool more = false;
            std::exception_ptr failure;
            try {
                more = m_read(m_windows->data(set->window));
            } catch (...) {
                failure = std::current_exception();
            }
            if (!more) {
                std::lock_guard lock(m_mutex);
                m_failure = failure;
                break;
            }
            m_cut(*set);
            {
                std::lock_guard lock(m_mutex);
                m_ready.push_back(set);
            }
            m_changed.notify_all();
        }
        std::lock_guard lock(m_mutex);
        m_finished = true;
        m_changed.notify_all();
    }

    std::shared_ptr<ReadWindows> m_windows;
    Read m_read;
    Cut m_cut;
    // One set on the wire and one ready, while the next read fills the third's window.
    std::array<ReadPackets, kReadWindowCopies> m_sets;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    // In the order the sender let go of them.
    std::deque<ReadPackets*> m_free;
    std::deque<ReadPackets*> m_ready;
    std::exception_ptr m_failure;
    bool m_stop = false;
    bool m_finished = false;
    std::thread m_thread;
};

// Runs a ReadBlocks stream's engine read on a thread of its own, ahead of its sender: each
// block is made into its message on the wire there, and the messages wait in order, up to the
// stream's read-ahead room (and always one, however large), so that the sender does nothing
// but send. Whatever the read throws reaches the sender after the messages before it; a sender
// that stops (its client gone or stalled) stops the read at its next block.
class BlockAhead {
public:
    struct Packet {
        grpc::ByteBuffer message;
        std::int64_t offset = 0;
        std::int64_t bytes = 0;
        // Whether the next message was ready when this one was taken.
        bool followed = false;
    };
    // The engine read, handing each block to `emit` in order.
    using Read = std::function<void(std::function<void(st::Block&)> const& emit)>;

    BlockAhead(std::int64_t room, Read read) : m_room(room), m_read(std::move(read)) {
        m_thread = std::thread([this] { run(); });
    }
    ~BlockAhead() {
        {
            std::lock_guard lock(m_mutex);
            m_stop = true;
        }
        m_readRoom.notify_all();
        m_thread.join();
    }
    BlockAhead(BlockAhead const&) = delete;
    BlockAhead& operator=(BlockAhead const&) = delete;

    // The next message in order; false after the last. Throws what the engine threw.
    bool take(Packet& out) {
        std::unique_lock lock(m_mutex);
        if (m_ready.empty() && !m_finished) {
            m_sendWaits = true;
            m_sent.wait(lock, [this] { return !m_ready.empty() || m_finished; });
            m_sendWaits = false;
        }
        if (m_ready.empty()) {
            if (m_failure) std::rethrow_exception(m_failure);
            return false;
        }
        out = std::move(m_ready.front());
        m_ready.pop_front();
        out.followed = !m_ready.empty();
        m_held -= out.bytes;
        // The read resumes once half its room is free, not at every message: a wake-up per
        // message would cost the sender a system call and the read a switch each.
        bool const wake = m_readWaits && (m_ready.empty() || m_held <= m_room / 2);
        lock.unlock();
        if (wake) m_readRoom.notify_one();
        return true;
    }

private:
    void emit(st::Block& block) {
        Packet packet;
        packet.offset = block.offset();
        packet.message = storage::blockMessage(block);
        packet.bytes = static_cast<std::int64_t>(packet.message.Length());
        std::unique_lock lock(m_mutex);
        auto const room = [&] { return m_stop || m_ready.empty() || m_held + packet.bytes <= m_room; };
        if (!room()) {
            m_readWaits = true;
            m_readRoom.wait(lock, room);
            m_readWaits = false;
        }
        if (m_stop) throw Error(grpc::Status::CANCELLED);
        m_held += packet.bytes;
        m_ready.push_back(std::move(packet));
        bool const wake = m_sendWaits;
        lock.unlock();
        if (wake) m_sent.notify_one();
    }
    void run() {
        std::exception_ptr failure;
        try {
            m_read([this](st::Block& block) { emit(block); });
        } catch (...) {
            failure = std::current_exception();
        }
        std::lock_guard lock(m_mutex);
        m_failure = failure;
        m_finished = true;
        m_sent.notify_all();
    }

    std::int64_t const m_room;
    Read m_read;
    std::mutex m_mutex;
    // The sender waits on m_sent for a message, the read on m_readRoom for room; each side
    // says it waits, so that the other wakes it only then.
    std::condition_variable m_sent;
    std::condition_variable m_readRoom;
    bool m_sendWaits = false;
    bool m_readWaits = false;
    std::deque<Packet> m_ready;
    std::int64_t m_held = 0;
    std::exception_ptr m_failure;
    bool m_stop = false;
    bool m_finished = false;
    std::thread m_thread;
};

}  // namespace

// Read is served as a split stream whose packets are byte buffers over the engine's windows
// (the client sees the same messages); this form serves a caller that hands it a writer of
// messages, with each packet parsed back into one.
grpc::Status StorageService::Read(grpc::ServerContext* context, st::ReadRequest const* given,
                                  grpc::ServerWriter<st::ReadResponse>* writer) {
    st::ReadResponse response;
    return serveRead(context, *given, [&](grpc::ByteBuffer const& packet) {
        grpc::ByteBuffer copy(packet);
        if (!grpc::SerializationTraits<st::ReadResponse>::Deserialize(&copy, &response).ok()) return false;
        return writer->Write(response);
    });
}

grpc::Status StorageService::streamedRead(grpc::ServerContext* context,
                                          grpc::ServerSplitStreamer<st::ReadRequest, grpc::ByteBuffer>* stream) {
    st::ReadRequest request;
    if (!stream->Read(&request)) return grpc::Status(grpc::StatusCode::INTERNAL, "The Read request did not arrive.");
    return serveRead(context, request, [&](grpc::ByteBuffer const& packet) { return stream->Write(packet); });
}

grpc::Status StorageService::serveRead(grpc::ServerContext* context, st::ReadRequest const& givenRequest,
                                       std::function<bool(grpc::ByteBuffer const&)> const& send) {
    st::ReadRequest const* given = &givenRequest;
    MonitoredStream monitor("read_streams", *given);
    auto body = [&]() -> grpc::Status {
        // The handler serves its own copy, into which the node search writes.
        st::ReadRequest request(*given);
        storage::fixBrokenClientsThatDontSendTheNodeID(*m_storageProvider, &request);
        UUID const nodeId = storage::requireNodeID(&request);
        UUID const imageId = storage::requireImageID(&request);
        std::int64_t const length = checkedLength(request.offset(), request.length(), true);
        auto backend = take(m_storageProvider->backendByImage(nodeId, imageId));
        monitor.node(nodeId);

        std::int64_t current = request.offset();
        std::int64_t remaining = length;
        if (remaining == 0) return grpc::Status::OK;
        std::optional<storage::ImageProjection> projection;
        std::int64_t const packet = m_maxReadPacketBytes;

        // The stream's packets are those of engine reads of one slice at a time: each read
        // takes the data from where the last one stopped (past a hole) to the first hole or a
        // slice on, and a bad block goes with each read that touches it. The engine is read a
        // window of several slices at a time, which it serves from whole objects, read ahead
        // and decoded in parallel; the window is then cut where the slices would have ended.
        // The window takes its room from what all streams may hold: a whole one when there is
        // room, a slice or more when that is all there is, and a stream waits while not even a
        // slice is free.
        storage::ReadStreams::Watch watch(*m_readStreams, *context, "Read", imageId);
        std::int64_t const wanted = std::min(remaining, kReadWindowBytes);
        std::int64_t const least = std::min(wanted, kReadSliceBytes);
        auto room = m_readStreams->reserve(kReadWindowCopies * least, kReadWindowCopies * wanted, *context);
        if (room.bytes() == 0) return watch.stopping() ? watch.endAtStop(current) : grpc::Status::CANCELLED;
        std::int64_t const window =
            std::max(least, std::min(wanted, room.bytes() / kReadWindowCopies / kReadSliceBytes * kReadSliceBytes));
        auto windows = ReadWindows::make(static_cast<int>(kReadWindowCopies), static_cast<std::size_t>(window));
        char* buffer = nullptr;
        storage::Backend::BadBlocks badBlocks;
        std::int64_t windowStart = 0;
        std::int64_t dataStart = 0;
        std::int64_t dataLength = 0;
        // A window whose read fails is read again a slice at a time, up to its end: the slices
        // before the failing one go out as they always did, and that one ends the stream with
        // its own error.
        std::int64_t slicesUntil = 0;
        auto read = [&](char* into) -> bool {
            buffer = into;
            while (remaining >= 1) {
                std::int64_t const n = std::min(current < slicesUntil ? kReadSliceBytes : window, remaining);
                std::int64_t const start = current;
                std::int64_t got = 0;
                try {
                    got = storage::retryProjection(
                        *backend, projection, [&](storage::Backend& b, storage::Backend::Visitor const& collect) {
                            if (!projection) {
                                projection = take(
                                    b.imageProjection(imageId, request.stop_generation(), current, remaining, collect));
                            }
                            return take(b.read(*projection, current,
                                               gsl::span<char>(buffer, static_cast<std::size_t>(n)), badBlocks));
                        });
                } catch (...) {
                    if (n <= kReadSliceBytes || !projection) throw;
                    slicesUntil = start + n;
                    current = start;
                    continue;
                }
                std::int64_t const skipped = current - start;
                if (got == 0) {
                    if (skipped == 0 || remaining <= skipped) return false;
                    remaining -= skipped;
                    continue;
                }
                // An object whose blocks come from several images of a chain lists them image
                // by image; the packets take them in offset order.
                std::stable_sort(badBlocks.pointer_begin(), badBlocks.pointer_end(),
                                 [](auto const* a, auto const* b) { return a->offset() < b->offset(); });
                windowStart = start;
                dataStart = current;
                dataLength = got;
                current += got;
                remaining -= skipped + got;
                return true;
            }
            return false;
        };
        auto cut = [&](ReadPackets& set) {
            int from = 0;
            std::int64_t const end = dataStart + dataLength;
            for (std::int64_t at = dataStart; at < end;) {
                // The slice that holds `at` began a whole number of slices after the window.
                std::int64_t const sliceEnd = windowStart + ((at - windowStart) / kReadSliceBytes + 1) * kReadSliceBytes;
                std::int64_t const stop = std::min(end, sliceEnd);
                set.cut(*windows, windows->data(set.window) + (at - dataStart), at, stop - at, packet, badBlocks, from);
                at = stop;
            }
            set.reached = end;
        };
        ReadAhead ahead(windows, read, cut);

        // Where the packets sent so far end: a stream cut short at the stop says so.
        std::int64_t delivered = request.offset();
        while (auto* set = ahead.take()) {
            for (std::size_t i = 0; i < set->count; ++i) {
                // At the stop the stream ends between packets; its reader asks again from there.
                if (watch.stopping()) return watch.endAtStop(delivered);
                // No buffer hint: a synchronous Write with the hint may wait for a flush that only
                // a later Write would bring, and the stream then hangs.
                watch.sending();
                bool const sent = send(set->packets[i]);
                watch.sent();
                if (!sent) return grpc::Status::CANCELLED;
                delivered = set->ends[i];
            }
            std::int64_t const reached = set->reached;
            ahead.done(set);
            monitor.current(reached);
        }
        return grpc::Status::OK;
    };
    ZORV_STORAGE_STREAM("Read", monitor, body);
    return status;
}

// ReadBlocks is served as a split stream of messages made ahead on the engine's side (the
// client sees the same messages); this form serves a caller that hands it a writer of messages,
// with each parsed back into one.
grpc::Status StorageService::ReadBlocks(grpc::ServerContext* context, st::ReadBlocksRequest const* request,
                                        grpc::ServerWriter<st::ReadBlocksResponse>* writer) {
    st::ReadBlocksResponse response;
    return serveReadBlocks(context, *request, [&](grpc::ByteBuffer const& packet, bool) {
        grpc::ByteBuffer copy(packet);
        if (!grpc::SerializationTraits<st::ReadBlocksResponse>::Deserialize(&copy, &response).ok()) return false;
        return writer->Write(response);
    });
}

grpc::Status StorageService::streamedReadBlocks(
    grpc::ServerContext* context, grpc::ServerSplitStreamer<st::ReadBlocksRequest, grpc::ByteBuffer>* stream) {
    st::ReadBlocksRequest request;
    if (!stream->Read(&request))
        return grpc::Status(grpc::StatusCode::INTERNAL, "The ReadBlocks request did not arrive.");
    return serveReadBlocks(context, request, [&](grpc::ByteBuffer const& packet, bool buffered) {
        return stream->Write(packet, buffered ? grpc::WriteOptions().set_buffer_hint() : grpc::WriteOptions());
    });
}

grpc::Status StorageService::serveReadBlocks(grpc::ServerContext* context, st::ReadBlocksRequest const& givenRequest,
                                             std::function<bool(grpc::ByteBuffer const&, bool buffered)> const& send) {
    st::ReadBlocksRequest const* request = &givenRequest;
    MonitoredStream monitor("read_streams", *request);
    auto body = [&]() -> grpc::Status {
        UUID const imageId = storage::requireImageID(request);
        UUID const nodeId = storage::requireNodeID(request);
        std::int64_t const length = checkedLength(request->offset(), request->length(), true);
        // Stored blocks carry their image keys in the clear: they go to the callers that Query
        // tells the key, before anything of the image is looked at.
        if ((request->flags() & 1) == 0 && !mayReceiveSecrets(*context))
            refuseSecrets("ReadBlocks of stored (encoded) blocks");
        auto backend = take(m_storageProvider->backendByImage(nodeId, imageId));
        monitor.node(nodeId);
        std::int64_t current = request->offset();
        std::int64_t remaining = length;
        std::int64_t const end = current + length;
        bool const decode = (request->flags() & 1) != 0;
        storage::ReadStreams::Watch watch(*m_readStreams, *context, "ReadBlocks", imageId);
        // The blocks made ahead take their room from what all read streams may hold, as a Read
        // window does.
        auto room = m_readStreams->reserve(kReadSliceBytes, kReadWindowBytes, *context);
        if (room.bytes() == 0) return watch.stopping() ? watch.endAtStop(current) : grpc::Status::CANCELLED;
        std::int64_t const stopGeneration = request->stop_generation();
        // On the read's own thread: a projection made again after a change of the chain starts
        // at the last block handed on.
        BlockAhead ahead(room.bytes(), [&](std::function<void(st::Block&)> const& emit) {
            storage::retryProjection(*backend, [&](storage::Backend& b, storage::Backend::Visitor const& collect) {
                auto projection = take(b.imageProjection(imageId, stopGeneration, current, remaining, collect));
                take(b.readBlocks(projection, current, remaining, decode, [&](st::Block& block) {
                    current = block.offset();
                    remaining = end - current;
                    emit(block);
                }));
                return 0;
            });
        });
        // A message whose next one is already made waits in gRPC's buffer for it, up to a run
        // of them: the run then goes to the wire in one write instead of one write and one wait
        // for it per block. A message with none ready after it (the last one among them) is
        // never held back, so nothing waits in the buffer for a message that may be long in
        // coming or never comes; a held message is followed at once by the next write. The
        // first message is never held either: it carries the stream's headers, whose send
        // would wait for a write that nothing starts, and the stream would hang.
        BlockAhead::Packet packet;
        bool first = true;
        int held = 0;
        while (ahead.take(packet)) {
            // At the stop the stream ends between blocks (a buffered one goes out with the
            // status); its reader asks again from the last block it took.
            if (watch.stopping()) return watch.endAtStop(packet.offset);
            bool const buffered = !first && packet.followed && ++held < kBufferedRun;
            if (!buffered) held = 0;
            first = false;
            watch.sending();
            bool const sent = send(packet.message, buffered);
            watch.sent();
            if (!sent) return grpc::Status::CANCELLED;
            packet.message.Clear();
            monitor.current(packet.offset);
        }
        return grpc::Status::OK;
    };
    ZORV_STORAGE_STREAM("ReadBlocks", monitor, body);
    return status;
}
