#include "service/storage.h"

#include <sys/prctl.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <thread>
#include <cmath>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include <gsl/span>
#include <google/protobuf/io/coded_stream.h>

#include "client/config/config.h"
#include "common/crypto/ciphersuite.h"
#include "common/proto/wirecursor.h"
#include "errors.pb.h"
#include "os/errors/grpc_status.h"
#include "os/heap.h"
#include "os/log/log.h"
#include "provider/storage/node/gcsnode.h"
#include "provider/storage/storageprovider.h"
#include "service/callertrust.h"
#include "service/jobservice.h"
#include "service/monitor.h"
#include "service/readstreams.h"
#include "service/writemessage.h"
#include "storage/backend/backend.h"
#include "storage/engine/cipherutils.h"

namespace st = zorv::proto::storage;
namespace enc = zorv::proto::storageencoding;
namespace cipher = zorv::proto::storageencryption;
using zorv::Details;
using zorv::Error;
using zorv::UUID;
using zorv::storage::WriteMessage;

namespace zorv::storage {

namespace detail {
void throwRequired(char const* field) {
    throw Error(make_error_code(proto::errc::BAD_PARAMETER), std::string(field) + " is required",
                proto::Error::SEV_ERROR);
}
}  // namespace detail

int nodeRank(std::int32_t nodeType) {
    // Indexed by type - 6, for the types 6 (smb) to 26 (bucket); every other type ranks last.
    static constexpr int kRanks[] = {4, 5, 6, 7, 1, 3, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 2, 10, 10, 8, 9};
    if (nodeType < 6 || nodeType > 26) return 10;
    return kRanks[nodeType - 6];
}

template <typename Request>
void fixBrokenClientsThatDontSendTheNodeID(StorageProvider& provider, Request* request) {
    UUID const given = request->has_node_id() ? UUID(request->node_id()) : UUID::null;
    if (given != UUID::null) return;
    UUID const imageId = request->has_image_id() ? UUID(request->image_id()) : UUID::null;

    std::vector<std::shared_ptr<StorageNode>> candidates;
    {
        auto const registry = provider.nodes();
        for (auto const& node : registry.get<StorageProvider::StorageNodeByID>()) candidates.push_back(node);
    }
    std::sort(candidates.begin(), candidates.end(), [](auto const& a, auto const& b) {
        return nodeRank(static_cast<std::int32_t>(a->type())) < nodeRank(static_cast<std::int32_t>(b->type()));
    });
    for (auto const& node : candidates) {
        try {
            auto backend = node->backendByImage(imageId);
            if (!backend || !*backend) continue;
            auto readable = (*backend)->readableImageExists(imageId);
            if (!readable || !*readable) continue;
        } catch (Error const&) {
            continue;
        }
        *request->mutable_node_id() = node->id();
        return;
    }
    Error error(make_error_code(proto::errc::IMAGE_NOT_FOUND), "", proto::Error::SEV_ERROR);
    error.details().imageId(imageId);
    throw error;
}

Error imageCreationError(Error error, UUID const& volumeId, UUID const& parentId, std::int64_t size) {
    auto const code = error.code();
    bool const system = code.category() == std::system_category() || code.category() == std::generic_category();
    if (system && (code.value() == EHOSTDOWN || code == std::errc::host_unreachable)) {
        error = Error(make_error_code(proto::errc::NETWORK_CONNECTION_DOWN), "", proto::Error::SEV_ERROR);
    } else if (system && (code == std::errc::no_such_file_or_directory || code == std::errc::no_such_device_or_address)) {
        Error replaced(make_error_code(proto::errc::STORAGE_DIRECTORY_NOT_FOUND), "", proto::Error::SEV_ERROR);
        // Only a path the engine named: an error without one must not fail on the lookup.
        if (error.details().has("path")) replaced.details()["path"] = error.details().at("path");
        error = replaced;
    }
    error.details()["volume_id"] = to_string(volumeId);
    error.details()["parent_id"] = to_string(parentId);
    error.details()["size"] = std::to_string(size);
    return error;
}

template void fixBrokenClientsThatDontSendTheNodeID(StorageProvider&, st::QueryRequest*);
template void fixBrokenClientsThatDontSendTheNodeID(StorageProvider&, st::ReadRequest*);
template void fixBrokenClientsThatDontSendTheNodeID(StorageProvider&, st::ListExtentsRequest*);

}  // namespace zorv::storage

// Per image, the lock under which a write stream tests an extent's offset and writes it, and
// under which Create resumes the image: two streams bound to one image (a resumed client's new
// stream while its old one lingers) must never both take the data at one offset.
//
// Write streams are numbered as they start. A resume records, for its image, the last number
// given out before it: a stream numbered no higher started before the resume, so it is the
// writer the resume replaces (one killed with its messages still arriving, or whose hello came
// late) and it stores nothing more; it would move the offset the resume answered. A record is
// kept while a stream that old is open.
struct StorageService::WriteLocks {
    std::mutex mutex;
    std::map<UUID, std::weak_ptr<std::mutex>> locks;
    std::uint64_t started = 0;
    std::multiset<std::uint64_t> open;
    std::map<UUID, std::uint64_t> resumed;

    std::shared_ptr<std::mutex> of(UUID const& image) {
        std::lock_guard lock(mutex);
        auto& entry = locks[image];
        auto held = entry.lock();
        if (!held) {
            held = std::make_shared<std::mutex>();
            entry = held;
        }
        if (locks.size() > 256) {
            for (auto it = locks.begin(); it != locks.end();) it = it->second.expired() ? locks.erase(it) : ++it;
        }
        return held;
    }

    // A stream's number for as long as it is open.
    class Stream {
    public:
        explicit Stream(std::shared_ptr<WriteLocks> locks) : m_locks(std::move(locks)) {
            std::lock_guard lock(m_locks->mutex);
            m_number = ++m_locks->started;
            m_locks->open.insert(m_number);
        }
        ~Stream() { end(); }
        Stream(Stream const&) = delete;
        Stream& operator=(Stream const&) = delete;

        void end() {
            std::lock_guard lock(m_locks->mutex);
            if (m_ended) return;
            m_ended = true;
            auto& open = m_locks->open;
            open.erase(open.find(m_number));
            auto const oldest = open.empty() ? std::numeric_limits<std::uint64_t>::max() : *open.begin();
            std::erase_if(m_locks->resumed, [&](auto const& entry) { return entry.second < oldest; });
        }
        // Under the image's lock: refused once a resume of the image came after this stream began.
        void refuseIfReplaced(UUID const& image) const {
            std::lock_guard lock(m_locks->mutex);
            auto const found = m_locks->resumed.find(image);
            if (found == m_locks->resumed.end() || m_number > found->second) return;
            zorv::Error error(make_error_code(zorv::proto::errc::IMAGE_NOT_WRITABLE),
                             "The image was resumed by a later Create; this stream's writer was replaced.",
                             zorv::proto::Error::SEV_ERROR);
            error.details().imageId(image);
            throw error;
        }

    private:
        std::shared_ptr<WriteLocks> m_locks;
        std::uint64_t m_number = 0;
        bool m_ended = false;
    };

    // Under the image's lock, once the image has resumed.
    void resume(UUID const& image) {
        std::lock_guard lock(mutex);
        if (!open.empty()) resumed[image] = started;
    }
};

using namespace zorv;

namespace {

constexpr std::int64_t kDefaultReadPacketBytes = 1 << 20;
// A Read stream's packets are cut from slices of this size; the engine is read a window of
// several slices at once, one object of the object store.
constexpr std::int64_t kReadSliceBytes = 1 << 20;
constexpr std::int64_t kReadWindowBytes = 4 * kReadSliceBytes;
// A Read stream holds its window three times over: the buffer the engine reads into and two
// sets of packets cut from it (one on the wire, one ready).
constexpr std::int64_t kReadWindowCopies = 3;
// The most ReadBlocks messages that go to gRPC's buffer before one is written through, about a
// Read packet's worth of blocks.
constexpr int kBufferedRun = 16;
// The read-ahead of all Read streams together, unless max_read_ahead_bytes says otherwise: a
// peer that opens streams and reads none gets no more than this.
constexpr std::int64_t kDefaultReadAheadLimit = std::int64_t{256} << 20;
constexpr long kDefaultStorageTimeoutMs = 600000;
// A ListExtents message never passes gRPC's default receive limit, so any client reads it.
constexpr std::size_t kMaxListMessageBytes = 4 << 20;
constexpr std::int64_t kWindowBlocks = 40;
constexpr std::int64_t kMaxImageSize = std::int64_t{1} << 62;
constexpr std::int64_t kMaxBlockSize = std::int64_t{1} << 30;

source_location here(char const* rpc, std::uint32_t line) { return source_location{"agent/service/storage.cpp", rpc, line}; }

#define ZORV_STORAGE_CALL(rpc, ...) serviceCall(context, __VA_ARGS__, Details(), here(rpc, __LINE__))

Error failure(proto::errc code, std::string const& message, Error::Severity severity = proto::Error::SEV_ERROR) {
    return Error(make_error_code(code), message, severity);
}

template <typename T>
T take(ex::expected<T> result) {
    if (!result) throw result.error();
    return std::move(*result);
}

void take(ex::expected<void> result) {
    if (!result) throw result.error();
}

Error badField(char const* field, std::string const& message, std::int64_t value) {
    Error error = failure(proto::errc::BAD_PARAMETER, message);
    error.details()[field] = std::to_string(value);
    return error;
}

// A range given by a peer: negative offsets or lengths are refused with both values, and a
// range past the largest offset is cut there (it reads to the end).
std::int64_t checkedLength(std::int64_t offset, std::int64_t length, bool offsetMayBeNegative) {
    if (length < 0 || (!offsetMayBeNegative && offset < 0)) {
        Error error = failure(proto::errc::BAD_PARAMETER, "Invalid range: offset and length must not be negative.");
        error.details().offset(offset).length(length);
        throw error;
    }
    if (offset > 0 && length > std::numeric_limits<std::int64_t>::max() - offset)
        return std::numeric_limits<std::int64_t>::max() - offset;
    return length;
}

// A stream's entry in the monitor's document, storage_service.<kind>.<key>: the request as
// shown, the node it resolved to and how far it got. It goes when the stream ends, before the
// stream's status does, so that a caller who saw the end no longer finds it.
class MonitoredStream {
public:
    explicit MonitoredStream(char const* kind) : m_kind(kind), m_key(to_string(UUID::random())) {}
    MonitoredStream(char const* kind, google::protobuf::Message const& shown) : MonitoredStream(kind) {
        request(shown);
    }
    ~MonitoredStream() { end(); }
    MonitoredStream(MonitoredStream const&) = delete;
    MonitoredStream& operator=(MonitoredStream const&) = delete;

    void request(google::protobuf::Message const& shown) {
        auto json = MonitorService::requestJson(shown);
        update([&](nlohmann::json& entry) { entry["request"] = std::move(json); });
    }
    void node(UUID const& nodeId) {
        update([&](nlohmann::json& entry) { entry["request"]["node_id"] = to_string(nodeId); });
    }
    void current(std::int64_t offset) {
        update([&](nlohmann::json& entry) { entry["current"] = offset; });
    }
    void end() {
        MonitorService::safeUpdate([&](nlohmann::json& document) {
            if (m_ended) return;
            m_ended = true;
            document["storage_service"][m_kind].erase(m_key);
        });
    }

private:
    // Under the document's lock, so that nothing brings the entry back once it has ended.
    template <typename Change>
    void update(Change&& change) {
        MonitorService::safeUpdate([&](nlohmann::json& document) {
            if (!m_ended) change(document["storage_service"][m_kind][m_key]);
        });
    }

    char const* m_kind;
    std::string m_key;
    bool m_ended = false;
};

// A stream's body in the call frame. The frame's lambda is made here, in the handler, so that
// the frame names the call and its thread after the handler; the body may end the call with a
// status of its own (OK at the client's end, CANCELLED when the client has gone). The stream's
// monitor entry goes before the status does.
#define ZORV_STORAGE_STREAM(rpc, monitor, body)                                                   \
    grpc::Status ended = grpc::Status::OK;                                                        \
    auto status = serviceCall(context, [&] { ended = body(); }, Details(), here(rpc, __LINE__)); \
    if (status.ok()) status = ended;                                                              \
    (monitor).end()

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
            if (count == packets.size()) packets.emplace_back();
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

st::Block* blockOf(st::WriteBlocksRequest& request) { return request.mutable_block(); }

// An extent that a client enciphered itself, as Create told it (with the image key it handed
// out): each block is deciphered and its tag checked here, so that the engine takes the plain
// bytes as from any other client. A block that fails its tag fails the extent, none of which
// is stored.
void decipherExtent(storage::Image const& image, encryption::CipherSuite& suite, secure_string const& key,
                    st::ExtentData& data, std::int64_t blockSize) {
    std::int64_t const L = data.offset();
    auto const N = static_cast<std::int64_t>(data.data().size());
    if (blockSize <= 0 || L % blockSize != 0 || N % blockSize != 0 || data.hashes_size() != N / blockSize) {
        Error error = failure(proto::errc::BAD_PARAMETER, "An enciphered extent must be whole blocks with a hash each.");
        error.details().imageId(image.id()).offset(L).length(N);
        error.details()["hashes"] = std::to_string(data.hashes_size());
        throw error;
    }
    auto* bytes = reinterpret_cast<gsl::byte*>(data.mutable_data()->data());
    for (std::int64_t k = 0; k < N / blockSize; ++k) {
        auto const index = static_cast<std::uint64_t>(L / blockSize + k);
        auto opened = suite.decryptBlock(key, index, gsl::span<gsl::byte>(bytes + k * blockSize, blockSize),
                                         data.hashes(static_cast<int>(k)));
        if (!opened) {
            Error error = failure(proto::errc::DATA_CORRUPTION, "An enciphered block does not open under the image key.");
            error.details().imageId(image.id()).offset(L + k * blockSize).length(blockSize);
            throw error;
        }
    }
    data.clear_hashes();
}

}  // namespace

StorageService::StorageService(boost::asio::io_context* context)
    : m_storageProvider(std::make_shared<StorageProvider>(context)) {
    init();
}

StorageService::StorageService(std::shared_ptr<StorageProvider> provider, ReadBlocksThroughOverride)
    : m_storageProvider(std::move(provider)) {
    init(false);
}

StorageService::StorageService(std::shared_ptr<StorageProvider> provider) : m_storageProvider(std::move(provider)) {
    init();
}

StorageService::~StorageService() { m_storageProvider.reset(); }

namespace {
// Read packets of up to a few MiB and a ListExtents answer of many extents fit; an image's
// stream keeps several MiB in flight instead of the default 64 KiB window, in reads of up to
// 4 MiB from the socket.
template <typename Set>
void tuneStreams(Set&& set) {
    set(GRPC_ARG_HTTP2_STREAM_LOOKAHEAD_BYTES, 8 << 20);
    set(GRPC_ARG_HTTP2_MAX_FRAME_SIZE, 1 << 20);
    set(GRPC_ARG_HTTP2_WRITE_BUFFER_SIZE, 4 << 20);
    set(GRPC_ARG_TCP_READ_CHUNK_SIZE, 1 << 20);
    set(GRPC_ARG_TCP_MIN_READ_CHUNK_SIZE, 256 << 10);
    set(GRPC_ARG_TCP_MAX_READ_CHUNK_SIZE, 4 << 20);
}
constexpr int kMaxMessageBytes = 64 << 20;
}  // namespace

void StorageService::tuneServer(grpc::ServerBuilder& builder) {
    builder.SetMaxReceiveMessageSize(kMaxMessageBytes);
    builder.SetMaxSendMessageSize(kMaxMessageBytes);
    tuneStreams([&](char const* name, int value) { builder.AddChannelArgument(name, value); });
}

void StorageService::tuneChannel(grpc::ChannelArguments& arguments) {
    arguments.SetMaxReceiveMessageSize(kMaxMessageBytes);
    arguments.SetMaxSendMessageSize(kMaxMessageBytes);
    tuneStreams([&](char const* name, int value) { arguments.SetInt(name, value); });
}

void StorageService::init(bool readBlocksStreamed) {
    // Read's answers go out as byte buffers over the engine's windows, ReadBlocks' as messages
    // made ahead; the client parses the same messages.
    int const readMethod = st::ReadRequest::descriptor()->file()->FindServiceByName("Storage")->FindMethodByName("Read")->index();
    MarkMethodStreamed(readMethod,
                       new grpc::internal::SplitServerStreamingHandler<st::ReadRequest, grpc::ByteBuffer>(
                           [this](grpc::ServerContext* context,
                                  grpc::ServerSplitStreamer<st::ReadRequest, grpc::ByteBuffer>* stream) {
                               return streamedRead(context, stream);
                           }));
    if (readBlocksStreamed) {
        int const readBlocksMethod =
            st::ReadBlocksRequest::descriptor()->file()->FindServiceByName("Storage")->FindMethodByName("ReadBlocks")->index();
        MarkMethodStreamed(readBlocksMethod,
                           new grpc::internal::SplitServerStreamingHandler<st::ReadBlocksRequest, grpc::ByteBuffer>(
                               [this](grpc::ServerContext* context,
                                      grpc::ServerSplitStreamer<st::ReadBlocksRequest, grpc::ByteBuffer>* stream) {
                                   return streamedReadBlocks(context, stream);
                               }));
    }
    // Write's messages are parsed in place: the extents' data stay in gRPC's buffers.
    int const writeMethod =
        st::WriteRequest::descriptor()->file()->FindServiceByName("Storage")->FindMethodByName("Write")->index();
    MarkMethodStreamed(writeMethod,
                       new grpc::internal::BidiStreamingHandler<StorageService, WriteMessage, st::WriteResponse>(
                           [](StorageService* service, grpc::ServerContext* context,
                              grpc::ServerReaderWriter<st::WriteResponse, WriteMessage>* stream) {
                               return service->streamedWrite(context, stream);
                           },
                           this));
    int const writeBlocksMethod =
        st::WriteBlocksRequest::descriptor()->file()->FindServiceByName("Storage")->FindMethodByName("WriteBlocks")->index();
    MarkMethodCallback(writeBlocksMethod,
                       new grpc::internal::CallbackBidiHandler<st::WriteBlocksRequest, st::WriteResponse>(
                           [this](grpc::CallbackServerContext* context) { return writeBlocks(context); }));
    m_writeLocks = std::make_shared<WriteLocks>();
    auto* config = StartupConfig::instance();
    long const packet = config->valueFromConfigKnobKey<long>(config->storageOpts, "max_read_packet_bytes",
                                                             kDefaultReadPacketBytes,
                                                             "Maximum storage read packet size");
    if (packet <= 0) {
        // A packet of no bytes would never advance a read.
        zorv::log::impl(4, false, "max_read_packet_bytes must be positive; using the default", "value", packet, "default",
                  kDefaultReadPacketBytes);
        m_maxReadPacketBytes = kDefaultReadPacketBytes;
    } else {
        m_maxReadPacketBytes = packet;
    }
    long timeout = config->valueFromConfigKnobKey<long>(config->storageOpts, "storage_timeout_ms",
                                                        kDefaultStorageTimeoutMs, "Storage timeout");
    if (timeout <= 0) {
        zorv::log::impl(4, false, "storage_timeout_ms must be positive; using the default", "value", timeout,
                        "default", kDefaultStorageTimeoutMs);
        timeout = kDefaultStorageTimeoutMs;
    }
    long readAhead = config->valueFromConfigKnobKey<long>(config->storageOpts, "max_read_ahead_bytes",
                                                          kDefaultReadAheadLimit,
                                                          "Maximum read-ahead of all storage read streams");
    // Below one stream's smallest window no Read could run.
    constexpr long kLeastReadAhead = kReadWindowCopies * kReadSliceBytes;
    if (readAhead < kLeastReadAhead) {
        zorv::log::impl(4, false, "max_read_ahead_bytes is below one stream's least; using the least", "value",
                        readAhead, "least", kLeastReadAhead);
        readAhead = kLeastReadAhead;
    }
    m_readStreams = std::make_shared<storage::ReadStreams>(std::chrono::milliseconds(timeout), readAhead);
    try {
        auto& document = MonitorService::data();
        std::lock_guard lock(document.mutex);
        document.json["storage_service"]["read_streams"] = nlohmann::json::object();
        document.json["storage_service"]["write_streams"] = nlohmann::json::object();
    } catch (...) {
        auto const error = lippincott(NoLog{});
        zorv::log::impl(4, false, "Error while updating monitor data", "error", error.what());
    }
}

std::chrono::milliseconds StorageService::readIdleLimit() const { return m_readStreams->idleLimit(); }
std::int64_t StorageService::readAheadLimit() const { return m_readStreams->readAheadLimit(); }
std::int64_t StorageService::readAheadBytes() const { return m_readStreams->readAheadBytes(); }

// ---- Create and Delete

grpc::Status StorageService::Create(grpc::ServerContext* context, st::CreateRequest const* request,
                                    st::CreateResponse* response) {
    return ZORV_STORAGE_CALL("Create", [&] {
        UUID const volumeId = request->has_volume_id() ? UUID(request->volume_id()) : UUID::null;
        UUID const parentId = request->has_parent_id() ? UUID(request->parent_id()) : UUID::null;
        UUID const nodeId = request->has_node_id() ? UUID(request->node_id()) : m_storageProvider->defaultId();
        UUID const endpointId = storage::requireEndpointID(request);

        // Everything a peer sends is checked before the engine sees it.
        if (request->size() < 0 || request->size() > kMaxImageSize)
            throw badField("size", "size must lie between 0 and 2^62.", request->size());
        auto const blockSize = request->block_size();
        if (blockSize < 0 || blockSize % 512 != 0 || blockSize > kMaxBlockSize)
            throw badField("block_size", "block_size must be a multiple of 512 no larger than 2^30.", blockSize);

        auto backend = take(m_storageProvider->backendBySet(nodeId, endpointId));

        std::optional<crypt::SymmetricKey> key;
        if (request->has_unwrapped_image_key() || request->has_wrapped_image_key()) {
            auto const suite = backend->cipherUtils() ? backend->cipherUtils()->suite() : cipher::NULL_CIPHER;
            std::int64_t keySize = 0;
            try {
                keySize = encryption::CipherSuite::createCipherSuite(suite, 65536)->keySize();
            } catch (Error const&) {
                keySize = 0;  // a suite without image keys
            }
            if (request->has_unwrapped_image_key()) {
                auto const& bytes = request->unwrapped_image_key();
                if (static_cast<std::int64_t>(bytes.size()) != keySize)
                    throw badField("unwrapped_image_key", "unwrapped_image_key has the wrong size.",
                                   static_cast<std::int64_t>(bytes.size()));
                key = crypt::SymmetricKey{secure_string(bytes.begin(), bytes.end()), {}};
            } else {
                auto const& bytes = request->wrapped_image_key();
                if (static_cast<std::int64_t>(bytes.size()) != keySize + crypt::kKeyWrapOverhead)
                    throw badField("wrapped_image_key", "wrapped_image_key has the wrong size.",
                                   static_cast<std::int64_t>(bytes.size()));
                key = crypt::SymmetricKey{{}, bytes};
            }
        }

        // Only the fields a peer may choose; never a foreign base, which would open a path or
        // bucket of the peer's choosing.
        st::Image message;
        *message.mutable_id() = request->has_image_id() ? UUID(request->image_id()) : UUID::random();
        *message.mutable_parent_id() = request->parent_id();
        *message.mutable_volume_id() = request->volume_id();
        *message.mutable_attributes() = request->attributes();
        message.set_size(request->size());
        message.set_block_size(blockSize);

        bool const clientKey = key.has_value();
        bool resumed = false;
        storage::CreateImageOptions options;
        options.endpointId = endpointId;
        options.resumed = &resumed;
        auto created = [&] {
            // Under the image's lock, no stream stores meanwhile; a resume then waits for what the
            // old writer stored, and its older streams store nothing more.
            UUID const imageId(message.id());
            auto const writer = m_writeLocks->of(imageId);
            std::lock_guard writing(*writer);
            auto made = backend->createImage(message, std::move(key), options);
            if (made && resumed) m_writeLocks->resume(imageId);
            return made;
        }();
        if (!created) throw storage::imageCreationError(created.error(), volumeId, parentId, request->size());
        auto const& image = *created;
        auto const info = image->toMessage();
        *response->mutable_image_id() = info.id();
        response->set_block_size(info.block_size());
        response->set_last_image_offset(info.last_image_offset());
        *response->mutable_parent_id() = info.parent_id();

        auto node = take(m_storageProvider->storageNode(nodeId));
        if (auto cloud = std::dynamic_pointer_cast<GoogleCloudStorageNode>(node)) {
            auto url = take(cloud->machineURL(endpointId, cloud::BrannockClient::MachineID));
            cloud->addMachineToCache(UUID(info.id()), url);
        }

        auto const suite = image->cipherSuite();
        auto const ownCipher = suite->toProto();
        auto compression = image->info().compression;
        if (compression == enc::COMPRESS_UNSPECIFIED || compression == enc::COMPRESS_ON)
            compression = backend->compression();
        auto listed = [](auto const& values, int value) {
            return std::find(values.begin(), values.end(), value) != values.end();
        };
        bool const cipherAccepted = listed(request->supported_ciphers(), ownCipher);
        bool const compressionAccepted = listed(request->supported_compression(), compression);
        if (compression == enc::COMPRESS_OFF && !suite->supportsEncryption()) {
            // The engine decodes blocks whose compression differs from the image's own.
            response->set_cipher(cipher::NULL_CIPHER);
            response->set_compression(enc::COMPRESS_ZSTD);
        } else if (auto const own = image->info().imageKey.key;
                   cipherAccepted && (compressionAccepted || compression == enc::COMPRESS_OFF) &&
                   (!resumed || clientKey || own.empty())) {
            // A resumed writer starts again below what the first one sealed: the image key goes
            // out for a new image only, so that no block index is sealed twice under it. The
            // engine seals a resumed client's blocks under the fresh key it took. A client that
            // brought its own key keeps it; the node hands out nothing new. One that brought it
            // wrapped (its blocks come enciphered already) is told no key in the clear at all: a
            // wrapped key is no secret (Query tells it to anyone), and the node's answer would
            // otherwise unwrap it for whoever sends it.
            response->set_cipher(ownCipher);
            if (!request->has_wrapped_image_key()) response->set_image_key(std::string(own.begin(), own.end()));
            response->set_compression(compressionAccepted ? compression : enc::COMPRESS_OFF);
        } else {
            response->set_cipher(cipher::NULL_CIPHER);
            response->set_compression(compressionAccepted ? compression : enc::COMPRESS_OFF);
        }
    });
}

grpc::Status StorageService::Delete(grpc::ServerContext* context, st::DeleteRequest const* request,
                                    st::DeleteResponse*) {
    return ZORV_STORAGE_CALL("Delete", [&] {
        UUID const nodeId = storage::requireNodeID(request);
        UUID const imageId = storage::requireImageID(request);
        auto backend = take(m_storageProvider->backendByImage(nodeId, imageId));
        auto cancelled = backend->cancelWritableImage(imageId);
        if (!cancelled) {
            Error error = cancelled.error();
            error.details().imageId(imageId);
            throw error;
        }
    });
}

// ---- write streams

grpc::Status StorageService::streamedWrite(grpc::ServerContext* context,
                                           grpc::ServerReaderWriter<st::WriteResponse, WriteMessage>* stream) {
    MonitoredStream monitor("write_streams");
    WriteLocks::Stream numbered(m_writeLocks);
    auto body = [&]() -> grpc::Status {
        WriteMessage message;
        auto& request = message.fields();
        std::shared_ptr<storage::Backend> backend;
        std::shared_ptr<storage::Image> image;
        std::shared_ptr<std::mutex> writer;
        std::int64_t blockSize = 0;
        std::shared_ptr<encryption::CipherSuite> suite;
        std::optional<secure_string> imageKey;
        st::WriteResponse response;
        // A store behind the writer that failed aborts the image: the client is told the
        // store's own error (a full disk, say), not that the image is no longer writable.
        auto writeState = [&]() -> storage::ImageWriteState& {
            if (!image->writable()) {
                if (auto* state = image->writeStateNoThrow()) {
                    auto failed = state->behind->failure();
                    if (!failed) failed = state->behind->settle();
                    if (failed) std::rethrow_exception(failed);
                }
            }
            return image->writeState();
        };
        for (;;) {
            if (!stream->Read(&message)) return grpc::Status::OK;
            if (!backend) {
                UUID const nodeId = storage::requireNodeID(&request);
                UUID const imageId = storage::requireImageID(&request);
                backend = take(m_storageProvider->backendByImage(nodeId, imageId));
                image = take(backend->image(imageId));
                blockSize = image->blockSize();
                writer = m_writeLocks->of(imageId);
                if (auto own = image->cipherSuite(); own && own->supportsEncryption()) suite = own;
                st::WriteRequest shown;
                *shown.mutable_image_id() = request.image_id();
                *shown.mutable_node_id() = request.node_id();
                shown.set_flags(request.flags());
                monitor.request(shown);
            }
            std::int64_t const size = image->size();
            std::int64_t E = 0;
            {
                std::lock_guard writing(*writer);
                numbered.refuseIfReplaced(image->id());
                E = writeState().expectedOffset();
                if (request.extents_size() == 0) {
                    if (E == size) take(backend->finishImage(image));
                } else {
                    bool const differential = (request.flags() & st::WriteRequest::DIFFERENTIAL) != 0;
                    for (int k = 0; k < request.extents_size(); ++k) {
                        auto& extent = *request.mutable_extents(k);
                        // Taken again for each extent: once finished, the image has none.
                        auto& state = writeState();
                        std::int64_t const R = state.resumeOffset();
                        E = state.expectedOffset();
                        auto misplaced = [&](char const* what, std::int64_t L) {
                            Error error = failure(proto::errc::BAD_PARAMETER, what);
                            error.details().imageId(image->id()).offset(L).resumeOffset(R).expectedOffset(E);
                            return error;
                        };
                        auto outside = [&](std::int64_t L, std::int64_t N) {
                            Error error = failure(proto::errc::BAD_PARAMETER, "Offset not within range.");
                            error.details().imageId(image->id()).offset(L).length(N).size(size);
                            return error;
                        };
                        if (extent.has_sparse()) {
                            std::int64_t const L = extent.sparse().offset();
                            std::int64_t const N = extent.sparse().length();
                            // L + N must stay inside the image, or it could never finish.
                            if (L < 0 || N < 0 || L > size || N > size - L) throw outside(L, N);
                            // From the resume offset on, it continues what the image holds; one
                            // that starts below must reach the resume offset (a resent gap).
                            bool const fits = L >= R ? L <= E : N >= R - L;
                            if (!fits) throw misplaced("Sparse extent not contiguous", L);
                            if (L < R)
                                zorv::log::impl(8, false, "got resume sparseness", "resume_offset", R,
                                          "expected_offset", E, "extent.offset", L, "extent.length", N);
                            state.setExpectedOffset(L + N);
                        } else {
                            auto& data = *extent.mutable_data();
                            // The bytes stay in the message's buffers, unless they are deciphered.
                            auto& bytes = message.data(k);
                            std::int64_t L = data.offset();
                            std::int64_t N = bytes.size;
                            if (L < 0 || N > size - L) throw outside(L, N);
                            // Hashes come only with blocks a client protected itself; under a
                            // suite that enciphers, those bytes are ciphertext.
                            if (suite && data.hashes_size() > 0) {
                                if (!imageKey) imageKey = image->info().imageKey.key;
                                *data.mutable_data() = bytes.joined();
                                decipherExtent(*image, *suite, *imageKey, data, blockSize);
                                bytes.pieces.assign(1, std::string_view(data.data()));
                                bytes.size = static_cast<std::int64_t>(data.data().size());
                            }
                            // Below the resume offset the image's data is durable already: a
                            // client resends it when the engine made more durable after the
                            // Create it resumed from (the old stream's last stores landing).
                            // That part is taken as stored; the rest follows the rules below.
                            bool written = false;
                            if (L < R) {
                                std::int64_t const stored = R - L;
                                if (stored >= N) {
                                    zorv::log::impl(8, false, "data already durable, probably resuming",
                                                    "resume_offset", R, "extent.offset", L, "extent.length", N);
                                    written = true;
                                } else if (data.hashes_size() > 0 && stored % blockSize != 0) {
                                    throw misplaced("Data extent not contiguous", L);
                                } else {
                                    if (data.hashes_size() > 0) {
                                        auto const drop = std::min<int>(data.hashes_size(),
                                                                        static_cast<int>(stored / blockSize));
                                        data.mutable_hashes()->DeleteSubrange(0, drop);
                                    }
                                    auto* bad = data.mutable_bad_blocks();
                                    for (int i = bad->size() - 1; i >= 0; --i)
                                        if (bad->Get(i).offset() + bad->Get(i).length() <= R) bad->DeleteSubrange(i, 1);
                                    bytes.dropFront(stored);
                                    data.set_offset(R);
                                    L = R;
                                    N -= stored;
                                }
                            }
                            if (!written) {
                                bool const repeat = R <= L && L < E;
                                if (repeat) {
                                    zorv::log::impl(8, false, "data overlaps sparse, probably resuming",
                                                    "resume_offset", R, "expected_offset", E, "extent.offset", L,
                                                    "extent.length", N);
                                } else if (L != E) {
                                    throw misplaced("Data extent not contiguous", L);
                                }
                                auto const taken = take(backend->write(image, L, bytes.pieces, differential,
                                                                       data.hashes(), data.bad_blocks()));
                                if (taken != N)
                                    throw Error(std::make_error_code(std::errc::io_error), "write failed",
                                                proto::Error::SEV_ERROR);
                            }
                        }
                        E = state.expectedOffset();
                        if (E == size) take(backend->finishImage(image));
                    }
                    monitor.current(E);
                }
            }
            // The engine holds copies of the data now: the buffers gRPC received go back while
            // this stream waits for its next message.
            message.releaseData();
            response.set_last_offset(E);
            response.set_length(blockSize * kWindowBlocks);
            if (!stream->Write(response)) return grpc::Status::CANCELLED;
        }
    };
    ZORV_STORAGE_STREAM("Write", monitor, body);
    return status;
}

// One WriteBlocks stream. gRPC's threads read messages ahead into a queue and write the answers,
// one at a time, while the stream's worker stores the messages in order and queues one answer
// for each: reading, storing and answering overlap instead of taking turns. The read-ahead is
// bounded (in messages and bytes) and so are the answers not yet on the wire: a peer that sends
// past its window or reads no answers stalls its own stream, as with a blocking reader. The
// call ends with the status of the first failure, the store's own error included, even while a
// read is still waiting on the peer; answers queued before it go out first.
class StorageService::BlockStream final : public grpc::ServerBidiReactor<st::WriteBlocksRequest, st::WriteResponse> {
public:
    BlockStream(StorageService& service, grpc::CallbackServerContext* context)
        : m_provider(service.m_storageProvider), m_writeLocks(service.m_writeLocks), m_context(context) {
        m_reading = std::make_unique<st::WriteBlocksRequest>();
        StartRead(m_reading.get());
        // Held until the thread is in place: the worker's end may lead to OnDone, which joins it.
        std::lock_guard lock(m_mutex);
        m_worker = std::thread([this] { run(); });
    }

    void OnReadDone(bool ok) override {
        st::WriteBlocksRequest* next = nullptr;
        {
            std::lock_guard lock(m_mutex);
            if (!ok) {
                m_readsDone = true;
                m_reading.reset();
            } else {
                m_queuedBytes += queuedBytes(*m_reading);
                m_queued.push_back(std::move(m_reading));
                if (!m_final && roomToRead()) {
                    m_reading = std::make_unique<st::WriteBlocksRequest>();
                    next = m_reading.get();
                }
            }
        }
        m_changed.notify_all();
        if (next) StartRead(next);
    }

    void OnWriteDone(bool ok) override {
        st::WriteResponse const* next = nullptr;
        grpc::WriteOptions options;
        bool finish = false;
        {
            std::lock_guard lock(m_mutex);
            m_answers.pop_front();
            if (!ok) {
                // The peer is gone: nothing more reaches it.
                m_broken = true;
                m_answers.clear();
            }
            if (!m_answers.empty()) {
                next = &m_answers.front();
                if (moreAnswersComing()) options.set_buffer_hint();
            } else {
                m_writing = false;
                finish = m_final && !m_finishing;
                m_finishing = m_finishing || finish;
            }
        }
        m_changed.notify_all();
        if (next) StartWrite(next, options);
        if (finish) Finish(*m_final);
    }

    void OnCancel() override {
        {
            std::lock_guard lock(m_mutex);
            m_broken = true;
        }
        m_changed.notify_all();
    }

    void OnDone() override {
        m_worker.join();
        delete this;
    }

private:
    // Read ahead no further than this, and never past the bytes below unless the queue is empty.
    static constexpr std::size_t kReadAheadMessages = 32;
    static constexpr std::int64_t kReadAheadBytes = 8 << 20;
    // Answers waiting for the wire before the worker stores no more.
    static constexpr std::size_t kWaitingAnswers = 2 * kWindowBlocks;

    static std::int64_t queuedBytes(st::WriteBlocksRequest const& request) {
        if (!request.has_block() || !request.block().has_data()) return 0;
        return static_cast<std::int64_t>(request.block().data().data().size());
    }
    // Under the mutex, for the answer at the front: with another answer queued behind it, or a
    // message queued that the worker stores next (and answers, or ends the call), it may wait
    // in gRPC's buffer for the next answer and go out with it. The answer after the last
    // message queued always goes without the hint and takes the others along, so an answer
    // never waits on the peer.
    bool moreAnswersComing() const { return m_answers.size() > 1 || !m_queued.empty(); }
    // Under the mutex.
    bool roomToRead() const {
        return m_queued.empty() || (m_queued.size() < kReadAheadMessages && m_queuedBytes < kReadAheadBytes);
    }

    void run() {
        {
            std::lock_guard started(m_mutex);
        }
        static std::string const service = "StorageService::WriteBlocks";
        ::prctl(PR_SET_NAME, "StorageSeWriteB", 0, 0, 0);
        if (zorv::log::willLog(7)) {
            static grpc::string_ref const na("N/A");
            auto const& metadata = m_context->client_metadata();
            auto const snid = lookup(metadata, "x-zorv-snid").value_or(na);
            auto const realIp = lookup(metadata, "x-real-ip").value_or(na);
            zorv::log::impl(7, false, "Incoming RPC", "service", service, "service_node_id",
                            std::string(snid.data(), snid.size()), "real_ip", std::string(realIp.data(), realIp.size()));
        }
        grpc::Status status = grpc::Status::OK;
        {
            ServiceCallTimer timer(service);
            try {
                status = serve();
            } catch (...) {
                status = detail::serviceCallFailed(Details(), here("WriteBlocks", __LINE__));
            }
        }
        // The monitor's entry goes before the status reaches the peer.
        m_monitor.end();
        m_stream.end();
        bool finish = false;
        {
            std::lock_guard lock(m_mutex);
            m_final = status;
            m_queued.clear();
            finish = !m_writing;
            m_finishing = finish;
        }
        if (finish) Finish(status);
    }

    // The messages in order until the peer has sent its last (OK) or gone (CANCELLED); throws
    // the first failure.
    grpc::Status serve() {
        for (;;) {
            std::unique_ptr<st::WriteBlocksRequest> request;
            st::WriteBlocksRequest* resumed = nullptr;
            {
                std::unique_lock lock(m_mutex);
                m_changed.wait(lock, [&] {
                    return m_broken || (m_answers.size() < kWaitingAnswers && (!m_queued.empty() || m_readsDone));
                });
                if (m_broken) return grpc::Status::CANCELLED;
                if (m_queued.empty()) return grpc::Status::OK;
                request = std::move(m_queued.front());
                m_queued.pop_front();
                m_queuedBytes -= queuedBytes(*request);
                // The reader stopped for room: it goes on now that there is some.
                if (!m_reading && !m_readsDone && roomToRead()) {
                    m_reading = std::make_unique<st::WriteBlocksRequest>();
                    resumed = m_reading.get();
                }
            }
            if (resumed) StartRead(resumed);
            answer(store(*request));
        }
    }

    // One message; the offset to answer with.
    std::int64_t store(st::WriteBlocksRequest& request) {
        std::int64_t P = 0;
        if (request.has_hello()) {
            auto const& hello = request.hello();
            UUID const nodeId = storage::requireNodeID(&hello);
            UUID const imageId = storage::requireImageID(&hello);
            m_backend = take(m_provider->backendByImage(nodeId, imageId));
            m_image = take(m_backend->image(imageId));
            m_blockSize = m_image->blockSize();
            m_writer = m_writeLocks->of(imageId);
            m_monitor.request(hello);
            std::lock_guard writing(*m_writer);
            m_stream.refuseIfReplaced(m_image->id());
            P = m_image->writeState().expectedOffset();
            if (P == m_image->size()) take(m_backend->finishImage(m_image));
            return P;
        }
        if (!m_backend) throw failure(proto::errc::BAD_PARAMETER, "hello is required");
        if (request.has_eol()) {
            std::lock_guard writing(*m_writer);
            m_stream.refuseIfReplaced(m_image->id());
            take(m_backend->finishImage(m_image));
            m_backend.reset();
            P = m_image->size();
        } else if (request.has_block()) {
            std::lock_guard writing(*m_writer);
            m_stream.refuseIfReplaced(m_image->id());
            take(m_backend->writeBlock(m_image, *blockOf(request)));
            P = m_image->writeState().expectedOffset();
        } else {
            std::lock_guard writing(*m_writer);
            m_stream.refuseIfReplaced(m_image->id());
            P = m_image->writeState().expectedOffset();
        }
        m_monitor.current(P);
        return P;
    }

    void answer(std::int64_t P) {
        st::WriteResponse const* first = nullptr;
        grpc::WriteOptions options;
        {
            std::lock_guard lock(m_mutex);
            if (m_broken) return;
            auto& response = m_answers.emplace_back();
            response.set_last_offset(P);
            response.set_length(m_blockSize * kWindowBlocks);
            if (!m_writing) {
                m_writing = true;
                first = &response;
                if (moreAnswersComing()) options.set_buffer_hint();
            }
        }
        if (first) StartWrite(first, options);
    }

    std::shared_ptr<StorageProvider> m_provider;
    std::shared_ptr<WriteLocks> m_writeLocks;
    grpc::CallbackServerContext* m_context;
    MonitoredStream m_monitor{"write_streams"};
    WriteLocks::Stream m_stream{m_writeLocks};

    // The worker's alone.
    std::shared_ptr<storage::Backend> m_backend;
    std::shared_ptr<storage::Image> m_image;
    std::shared_ptr<std::mutex> m_writer;
    std::int64_t m_blockSize = 0;

    std::mutex m_mutex;
    std::condition_variable m_changed;
    // The message the outstanding read fills; null while no read is outstanding.
    std::unique_ptr<st::WriteBlocksRequest> m_reading;
    std::deque<std::unique_ptr<st::WriteBlocksRequest>> m_queued;
    std::int64_t m_queuedBytes = 0;
    bool m_readsDone = false;
    // Cancelled, or an answer failed to go out.
    bool m_broken = false;
    // Not yet on the wire; the front one is being written while m_writing. A deque keeps the
    // front in place while answers join at the back.
    std::deque<st::WriteResponse> m_answers;
    bool m_writing = false;
    // The worker's end; Finish is called once, when no answer is being written.
    std::optional<grpc::Status> m_final;
    bool m_finishing = false;
    std::thread m_worker;
};

grpc::ServerBidiReactor<st::WriteBlocksRequest, st::WriteResponse>* StorageService::writeBlocks(
    grpc::CallbackServerContext* context) {
    return new BlockStream(*this, context);
}

// ---- read streams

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
        if (room.bytes() == 0) return grpc::Status::CANCELLED;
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

        while (auto* set = ahead.take()) {
            for (std::size_t i = 0; i < set->count; ++i) {
                // No buffer hint: a synchronous Write with the hint may wait for a flush that only
                // a later Write would bring, and the stream then hangs.
                watch.sending();
                bool const sent = send(set->packets[i]);
                watch.sent();
                if (!sent) return grpc::Status::CANCELLED;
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
        if (room.bytes() == 0) return grpc::Status::CANCELLED;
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

// ---- queries and verification

grpc::Status StorageService::Query(grpc::ServerContext* context, st::QueryRequest const* given,
                                   st::QueryResponse* response) {
    std::optional<grpc::Status> answered;
    auto status = ZORV_STORAGE_CALL("Query", [&] {
        try {
            st::QueryRequest request(*given);
            storage::fixBrokenClientsThatDontSendTheNodeID(*m_storageProvider, &request);
            UUID const nodeId = storage::requireNodeID(&request);
            UUID const imageId = storage::requireImageID(&request);
            auto backend = take(m_storageProvider->backendByImage(nodeId, imageId));
            if (!take(backend->imageExists(imageId))) {
                Error error = failure(proto::errc::IMAGE_NOT_FOUND, "");
                error.details().imageId(imageId);
                throw error;
            }
            auto image = take(backend->image(imageId));
            *response->mutable_image() = image->toMessage();
            *response->mutable_node_id() = nodeId;
            auto* encoding = response->mutable_encoding();
            encoding->set_cipher(image->cipherSuite()->toProto());
            auto compression = image->info().compression;
            if (compression == enc::COMPRESS_UNSPECIFIED || compression == enc::COMPRESS_ON)
                compression = backend->compression();
            encoding->set_compression(compression);
            // Seed drives read the destination's wrapped key from here. The key in the clear
            // goes only to callers that showed a certificate this agent verified (mutual TLS)
            // and to this agent's own in-process channel; replication copies encoded blocks
            // only then, and reads them decoded otherwise.
            auto const imageKey = image->info().imageKey;
            encoding->set_wrapped_image_key(imageKey.wrapped);
            if (mayReceiveSecrets(*context))
                encoding->set_unwrapped_image_key(std::string(imageKey.key.begin(), imageKey.key.end()));
        } catch (Error& error) {
            if (error.code() == make_error_code(proto::errc::IMAGE_NOT_FOUND) ||
                error.code() == make_error_code(proto::errc::OBJECT_NOT_FOUND))
                error.setSeverity(proto::Error::SEV_INFO);
            response->Clear();
            answered = static_cast<grpc::Status>(error);
        }
    });
    return answered ? *answered : status;
}

grpc::Status StorageService::GetSize(grpc::ServerContext* context, st::GetSizeRequest const* request,
                                     st::GetSizeResponse* response) {
    return ZORV_STORAGE_CALL("GetSize", [&] {
        UUID const imageId = storage::requireImageID(request);
        UUID const nodeId = storage::requireNodeID(request);
        std::int64_t const length = checkedLength(request->offset(), request->length(), false);
        auto backend = take(m_storageProvider->backendByImage(nodeId, imageId));
        auto projection = storage::retryProjection(*backend, [&](storage::Backend& b, storage::Backend::Visitor const& collect) {
            return take(b.imageProjection(imageId, request->stop_generation(), request->offset(), length, collect));
        });
        // Summed as the walk goes: an image of many small runs costs no list.
        std::int64_t used = 0;
        backend->forEachExtent(projection, request->offset(), length,
                               [&](std::int64_t, std::int64_t extentLength) { used += extentLength; });
        response->set_used_size(used);
    });
}

grpc::Status StorageService::ListExtents(grpc::ServerContext* context, st::ListExtentsRequest const* given,
                                         grpc::ServerWriter<st::ListExtentsResponse>* writer) {
    return ZORV_STORAGE_CALL("ListExtents", [&] {
        st::ListExtentsRequest request(*given);
        storage::fixBrokenClientsThatDontSendTheNodeID(*m_storageProvider, &request);
        UUID const imageId = storage::requireImageID(&request);
        UUID const nodeId = storage::requireNodeID(&request);
        std::int64_t const length = checkedLength(request.offset(), request.length(), false);
        auto backend = take(m_storageProvider->backendByImage(nodeId, imageId));
        // Only the projection is built under the retry: the walk reads what it loaded, and a
        // retry after messages went out would send them twice.
        auto projection = storage::retryProjection(*backend, [&](storage::Backend& b, storage::Backend::Visitor const& collect) {
            return take(b.imageProjection(imageId, request.stop_generation(), request.offset(), length, collect));
        });
        // The extents go in messages of at most kMaxListMessageBytes, as the walk finds them: a
        // list that fits goes in one message, a longer one in several, and a range without
        // data in one empty message.
        storage::ReadStreams::Watch watch(*m_readStreams, *context, "ListExtents", imageId);
        st::ListExtentsResponse batch;
        std::size_t batchBytes = 0;
        std::int64_t count = 0;
        bool sentAny = false;
        auto send = [&] {
            watch.sending();
            bool const sent = writer->Write(batch);
            watch.sent();
            if (!sent) throw Error(grpc::Status::CANCELLED);
            sentAny = true;
            batch.Clear();
            batchBytes = 0;
        };
        proto::Extent extent;
        backend->forEachExtent(projection, request.offset(), length, [&](std::int64_t at, std::int64_t extentLength) {
            extent.set_offset(at);
            extent.set_length(extentLength);
            std::size_t const size = extent.ByteSizeLong();
            // The field's tag, the length of the element and the element.
            std::size_t const field =
                1 + google::protobuf::io::CodedOutputStream::VarintSize64(size) + size;
            if (batchBytes + field > kMaxListMessageBytes) send();
            *batch.add_extents() = extent;
            batchBytes += field;
            ++count;
        });
        if (batch.extents_size() > 0 || !sentAny) send();
        zorv::log::impl(6, false, "ListExtents", "image", to_string(imageId), "offset", request.offset(), "length",
                  request.length(), "count", count);
    });
}

grpc::Status StorageService::Verify(grpc::ServerContext* context, st::VerifyRequest const* request,
                                    grpc::ServerWriter<st::VerifyResponse>* writer) {
    return ZORV_STORAGE_CALL("Verify", [&] {
        UUID const imageId = storage::requireImageID(request);
        UUID const nodeId = storage::requireNodeID(request);
        zorv::log::impl(7, false, "Verify", "image_id", to_string(imageId), "node_id", to_string(nodeId));
        auto backend = take(m_storageProvider->backendByImage(nodeId, imageId));
        auto projection =
            take(backend->imageProjection(imageId, 0, 0, std::numeric_limits<std::int64_t>::max()));
        auto const top = projection.image();
        auto const blockSize = static_cast<std::int64_t>(top->blockSize());
        std::int64_t const size = top->size();
        storage::ReadStreams::Watch watch(*m_readStreams, *context, "Verify", imageId);
        st::VerifyResponse response;
        take(backend->verifyProjection(projection, [&](storage::MerkleTree::Node const& node, std::string const& hash,
                                                       UUID const& image, std::int64_t fileOffset) {
            std::int64_t const offset = blockSize * node.index;
            auto const span = static_cast<std::int64_t>(static_cast<double>(blockSize) *
                                                        std::pow(static_cast<double>(node.fanOut), node.depth));
            std::int64_t const length = std::min(size - offset, span);
            response.Clear();
            if (!hash.empty() || node.depth != 0) {
                auto* bad = response.mutable_bad_extent();
                bad->set_offset(offset);
                bad->set_length(length);
                bad->set_depth(node.depth);
                bad->set_hash(hash);
                if (image != UUID::null) *bad->mutable_image_id() = image;
                bad->set_file_offset(fileOffset);
            } else {
                auto* good = response.mutable_good_extent();
                good->set_offset(offset);
                good->set_length(length);
            }
            watch.sending();
            bool const sent = writer->Write(response);
            watch.sent();
            if (!sent) throw Error(grpc::Status::CANCELLED);
        }));
    });
}

// ---- small RPCs

grpc::Status StorageService::GetConfig(grpc::ServerContext* context, st::GetConfigRequest const*,
                                       st::GetConfigResponse*) {
    return ZORV_STORAGE_CALL("GetConfig", [] {});
}

grpc::Status StorageService::SetConfig(grpc::ServerContext* context, st::SetConfigRequest const*,
                                       st::SetConfigResponse*) {
    return ZORV_STORAGE_CALL("SetConfig", [] {});
}

grpc::Status StorageService::GetStatus(grpc::ServerContext* context, st::GetStatusRequest const*,
                                       st::GetStatusResponse* response) {
    return ZORV_STORAGE_CALL("GetStatus", [&] { response->mutable_status()->set_state(proto::Status::HEALTHY); });
}

grpc::Status StorageService::Check(grpc::ServerContext* context, proto::HealthCheckRequest const*,
                                   proto::HealthCheckResponse* response) {
    return ZORV_STORAGE_CALL("Check", [&] {
        auto diagnostics = m_storageProvider->healthCheckDiagnostics();
        if (diagnostics.empty()) {
            response->set_status(proto::HealthCheckResponse::SERVING);
        } else {
            *response->mutable_diagnostics() = std::move(diagnostics);
            response->set_status(proto::HealthCheckResponse::UNHEALTHY);
        }
    });
}
