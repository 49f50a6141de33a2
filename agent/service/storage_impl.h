#pragma once

// What the Storage service's sources share (storage.cpp, storage_write.cpp, storage_read.cpp,
// storage_query.cpp): the names they use, the call frame of their handlers, the helpers that
// more than one of them needs and the per-image write locks. Only those sources include it.

#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "errors.pb.h"
#include "os/errors/error.h"
#include "os/errors/expected.h"
#include "service/jobservice.h"
#include "service/monitor.h"
#include "service/storage.h"

namespace st = zorv::proto::storage;
using zorv::Details;
using zorv::Error;
using zorv::UUID;

namespace zorv::storage {
class Backend;
}

namespace zorv::storage::storageservice {

// A Read stream's packets are cut from slices of this size; the engine is read a window of
// several slices at once, one object of the object store.
constexpr std::int64_t kReadSliceBytes = 1 << 20;
constexpr std::int64_t kReadWindowBytes = 4 * kReadSliceBytes;
// A Read stream holds its window three times over: the buffer the engine reads into and two
// sets of packets cut from it (one on the wire, one ready).
constexpr std::int64_t kReadWindowCopies = 3;

inline source_location here(char const* rpc, std::uint32_t line) { return source_location{"agent/service/storage.cpp", rpc, line}; }

#define ZORV_STORAGE_CALL(rpc, ...) serviceCall(context, __VA_ARGS__, Details(), here(rpc, __LINE__))

inline Error failure(proto::errc code, std::string const& message, Error::Severity severity = proto::Error::SEV_ERROR) {
    return Error(make_error_code(code), message, severity);
}

template <typename T>
T take(ex::expected<T> result) {
    if (!result) throw result.error();
    return std::move(*result);
}

inline void take(ex::expected<void> result) {
    if (!result) throw result.error();
}

// A Create or a write stream of imageId that failed for want of space on the node: the same
// error, as INSUFFICIENT_SPACE, with a message that names the node's unfinished images that hold
// space (the failing one among them), how much each keeps and the command that frees those that
// may go, and the images whose removal is still giving space back; or, when nothing of that kind
// keeps space, that the node's finished images or other files fill it. An unfinished image for
// which streamOpen holds is being written by another client right now: it is named as such and
// left out of the command. Empty when the cause is another.
std::optional<Error> withSpaceHolders(Error const& error, Backend& backend, UUID const& nodeId,
                                      UUID const& imageId, std::function<bool(UUID const&)> const& streamOpen);

// A range given by a peer: negative offsets or lengths are refused with both values, and a
// range past the largest offset is cut there (it reads to the end).
inline std::int64_t checkedLength(std::int64_t offset, std::int64_t length, bool offsetMayBeNegative) {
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

}  // namespace zorv::storage::storageservice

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

    // Whether a stream (or a Create) is bound to the image now: each holds the image's lock
    // for as long as it is open.
    bool streamOpen(UUID const& image) {
        std::lock_guard lock(mutex);
        auto const found = locks.find(image);
        return found != locks.end() && !found->second.expired();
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
