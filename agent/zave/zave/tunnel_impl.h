/*
 * Carries local connections (lanes) as frames over one stream, in both directions, on the thread
 * that runs the context. After async_initiate or async_respond has swapped Hellos, async_run
 * starts the reader, the watchdog and the pings. Records and lane reads enter the queue through
 * push; write_one packs them into m_out, one write at a time, and on_write retires them. Incoming
 * bytes pass through receive, process and dispatch, and lane data gathers in m_flush before its
 * local write. The reader halts for a lagging lane (m_paused) or for too many queued records
 * (m_writeHeld), until resume or on_write restarts it.
 */
#pragma once

// The members of BasicTunnel; included by the two sources that instantiate it.

#include <cerrno>
#include <system_error>

#include "os/errors/error.h"
#include "os/log/log.h"
#include "zave/zave/tunnel.h"

namespace zave {

namespace detail {
// Replies carry errors as bare integers; this gives such a number, or an errno value, a category
// again.
inline error_code generic(int value) { return error_code(value, boost::system::generic_category()); }
} // namespace detail

// Calls close_now directly, without the posting that close does, so it belongs on the I/O thread.
// The caller's shared_ptr keeps the tunnel alive for the second log entry.
template <typename T>
void close_tunnel(std::shared_ptr<T> const& tunnel) {
    zorv::log::impl(8, false, "server::close_tunnel", "tunnel", tunnel->remote_id);
    tunnel->close_now();
    zorv::log::impl(8, false, "server::close_tunnel done", "tunnel", tunnel->remote_id);
}

// --- the write queue

template <typename Stream>
void BasicTunnel<Stream>::push(detail::Op op) {
    // close_now has emptied the queue for good: a late entry is dropped and its done callback does
    // not run.
    if (closed) return;
    // Lane data is left out of the count because it has its own brake: a lane reads again only
    // after its bytes are framed.
    if (!op.lane) m_recordBytes += op.size;
    queue.push_back(std::move(op));
    // Before async_run sets running, entries just wait. A write started earlier could land among
    // the bytes of the handshake, which writes its Hello straight to the stream.
    if (running && !writing) write_one();
}

// The frame count is rounded up: 2 * kMaxChunk + 1 bytes make three frames, the last with a single
// byte. A length of 0 adds nothing to the batch.
template <typename Stream>
void BasicTunnel<Stream>::frame(uuid const& socket, char const* data, std::size_t length) {
    // One frame per chunk, the data right behind its record.
    std::size_t const frames = (length + detail::kMaxChunk - 1) / detail::kMaxChunk;
    // Room for all the frames is taken in one step, since another extend could move the buffer and
    // leave `out` dangling.
    char* out = m_out.extend(frames * sizeof(detail::TunnelMessage) + length);
    std::size_t at = 0;
    for (std::size_t done = 0; done < length;) {
        auto const n = std::min<std::size_t>(length - done, detail::kMaxChunk);
        detail::TunnelMessage m;
        m.id = detail::nextID();
        m.socket = socket;
        m.size = static_cast<std::int32_t>(n);
        std::memcpy(out + at, &m, sizeof m);
        std::memcpy(out + at + sizeof m, data + done, n);
        at += sizeof m + n;
        done += n;
    }
}

template <typename Stream>
std::size_t BasicTunnel<Stream>::frameFrom(detail::LaneBase& lane, std::size_t most, error_code& ec) {
    // The bytes land in the data places of the frames they will travel in; the records are
    // written once it is known how many bytes came, and the unfilled tail is dropped.
    constexpr std::size_t kFrame = sizeof(detail::TunnelMessage) + detail::kMaxChunk;
    // Rounded up, then capped: a `most` of kMaxChunk + 1 gives two frames, the second with room
    // for one byte. A larger wish than kFramesPerRead frames is cut, and write_one simply calls
    // again.
    std::size_t const frames = std::min((most + detail::kMaxChunk - 1) / detail::kMaxChunk, detail::kFramesPerRead);
    std::size_t const start = m_out.size();
    char* out = m_out.extend(frames * kFrame);
    // Left uninitialised on purpose of size: only the first `frames` entries are filled below and
    // handed to readNow.
    std::array<iovec, detail::kFramesPerRead> pieces;
    for (std::size_t i = 0; i < frames; ++i)
        pieces[i] = {out + i * kFrame + sizeof(detail::TunnelMessage),
                     std::min<std::size_t>(detail::kMaxChunk, most - i * detail::kMaxChunk)};
    // The places are filled in order, so every frame but the last is full. That is what makes the
    // offsets below, which advance by record plus data, meet the places where the data already
    // lies.
    std::size_t const n = lane.readNow(pieces.data(), frames, ec);
    std::size_t at = 0;
    for (std::size_t done = 0; done < n;) {
        auto const k = std::min<std::size_t>(n - done, detail::kMaxChunk);
        detail::TunnelMessage m;
        m.id = detail::nextID();
        // The frame names the lane by the id the peer gave it, which is the key the peer looks up
        // in its own `sockets`.
        m.socket = lane.remote_id;
        m.size = static_cast<std::int32_t>(k);
        std::memcpy(out + at, &m, sizeof m);
        at += sizeof m + k;
        done += k;
    }
    // When nothing was read, `at` is 0 and the batch ends where it did before the call.
    m_out.truncate(start + at);
    return n;
}

template <typename Stream>
void BasicTunnel<Stream>::write_one() {
    // A write of an empty batch would serve nothing, and after close_now the stream is shut.
    if (closed || queue.empty()) return;
    // Set before anything below can reach push, which then only queues. This keeps a single
    // async_write on the stream and m_out unchanged while it is being sent.
    writing.exchange(true);
    m_out.clear();
    std::size_t count = 0;
    // Lanes whose local connection ended or failed while the batch was made.
    std::vector<std::pair<error_code, std::shared_ptr<detail::LaneBase>>> ended;
    // The loop walks the queue itself, and push_back would invalidate its iterators. Failed lanes
    // are therefore collected in `ended` and get their close records, which go through push, after
    // the loop.
    for (auto& op : queue) {
        // Tested before an entry is taken, so the mark can be passed: a batch of 262143 bytes, one
        // below kWriteBatch, still takes the next entry whole. The first entry goes in whatever
        // its size.
        if (count > 0 && m_out.size() >= detail::kWriteBatch) break;
        ++count;
        if (!op.lane) {
            std::memcpy(m_out.extend(op.size), op.record.data(), op.size);
            continue;
        }
        auto& lane = *op.lane;
        // The bytes still lie in the lane's one buffer and must be copied out before the read
        // further down fills it again.
        frame(lane.remote_id, lane.buffer(), op.length);
        // What the local application has sent meanwhile joins the batch, up to a run per lane,
        // so that each lane's data leaves in long runs (and reaches the far application in
        // few writes) while no lane holds more than its one buffer.
        std::size_t run = op.length;
        error_code rec;
        // With kLaneRun at 131072, an entry of 65536 bytes leaves room for up to 65536 more from
        // the same connection. A batch that has reached kWriteBatch stops the run earlier.
        while (run < detail::kLaneRun && m_out.size() < detail::kWriteBatch) {
            auto const n = frameFrom(lane, detail::kLaneRun - run, rec);
            // would_block only means that the connection holds nothing more now; any other error
            // ends the lane once the batch is under way.
            if (rec) break;
            run += n;
        }
        if (rec && rec != boost::asio::error::would_block) {
            ended.emplace_back(rec, op.lane);
            // Skips the read below, so a connection that has ended is not read again.
            continue;
        }
        // Its bytes are in the batch now: the lane reads on while the batch is written.
        read(op.lane);
    }
    // The handler's copy keeps the tunnel, and with it m_out, alive until the write completes.
    auto self = this->shared_from_this();
    boost::asio::async_write(stream, boost::asio::buffer(m_out.data(), m_out.size()), detail::WholeWrite{},
                             [self, count](error_code ec, std::size_t) { self->on_write(ec, count); });
    // Their close records follow the data already in the batch.
    for (auto& [ec, lane] : ended) on_error(ec, lane);
}

template <typename Stream>
void BasicTunnel<Stream>::on_write(error_code ec, std::size_t count) {
    // close_now has already cleared the queue and the byte count, so there is nothing left to
    // retire.
    if (closed) return;
    // The entries leave the queue before any callback runs, because callbacks push new ones. The
    // `count` from write_one tells them from entries that were queued while the write was under
    // way.
    std::vector<detail::Op> done;
    done.reserve(count);
    bool lane = false;
    for (std::size_t i = 0; i < count && !queue.empty(); ++i) {
        done.push_back(std::move(queue.front()));
        queue.pop_front();
        // The counterpart of the addition in push; together they keep m_recordBytes equal to the
        // records still queued.
        if (!done.back().lane) m_recordBytes -= done.back().size;
        if (done.back().lane) lane = true;
        else if (!ec) bytes_sent += done.back().size;
    }
    auto self = this->shared_from_this();
    if (ec) {
        // The queue stays stopped: the owner closes the tunnel on the signal. A batch that
        // carried lane data reports too, so that no lane waits for a write that never comes.
        for (auto& op : done)
            if (op.lane) on_error(ec, op.lane);
        // Returns with `writing` still true, which keeps push from starting another write on the
        // failed stream.
        if (!queue.empty() || lane) {
            error_signal(ec, self);
            return;
        }
        // A batch of records alone, with nothing queued behind it, raises no signal here, and its
        // done callbacks are skipped.
        writing.exchange(false);
        return;
    }
    // Cleared before the callbacks, so that one which sends a record can start the next write from
    // push.
    writing.exchange(false);
    for (auto& op : done)
        if (op.done) op.done(ec);
    // A callback may have closed the tunnel or started a write already, hence the fresh look at
    // each flag.
    if (!closed && running && !writing && !queue.empty()) write_one();
    // The peer reads again: so does the frame reader.
    if (!closed && m_writeHeld && m_recordBytes <= detail::limits().writeQueueBytes.load() / 4) {
        // The hold ends at a quarter of its limit, not right below it, so the reader does not stop
        // and start with each record: with a limit of 1000 bytes it stops above 1000 and goes on
        // at 250 or less.
        m_writeHeld = false;
        // While a lane also holds the reader, resume is the one to call process.
        if (!m_paused) process();
    }
}

// --- the frame reader

template <typename Stream>
void BasicTunnel<Stream>::receive() {
    // What process left over is the start of an incomplete frame; moved to the front, it leaves
    // the rest of the buffer for the read. The ranges can overlap, hence memmove.
    if (m_begin > 0) {
        std::memmove(m_in.data(), m_in.data() + m_begin, m_end - m_begin);
        m_end -= m_begin;
        m_begin = 0;
    }
    // A peer whose frames keep filling the buffer is read in larger pieces: fewer reads, fewer
    // turns of the event loop, fewer window updates to the peer.
    if (m_more && m_in.size() < detail::kReadMax) m_in.resize(detail::kReadMax);
    auto self = this->shared_from_this();
    // This must stay above zero, so even the kReadMin buffer has to hold a whole frame: a record
    // plus kMaxChunk bytes.
    std::size_t const space = m_in.size() - m_end;
    stream.async_read_some(boost::asio::buffer(m_in.data() + m_end, space),
                           [self, space](error_code ec, std::size_t n) {
                               self->m_more = !ec && n == space;
                               // A close without a read error gives finish a clear code, so the
                               // handler sees an ordinary end.
                               if (ec || self->closed) {
                                   // What the lanes gathered still goes out.
                                   self->flushLanes(0);
                                   return self->finish(ec);
                               }
                               self->m_end += n;
                               self->process();
                           });
}

template <typename Stream>
void BasicTunnel<Stream>::flushLanes(std::size_t processed) {
    // While the peer's frames keep coming (more bytes wait in the socket, so the next read
    // ends at once), the lanes gather more before they write, so that a far application is
    // woken for long runs rather than for each read; for at most kWriteBatch bytes of frames,
    // and a lane that holds a run's worth writes at once. When the reader stops or has to
    // wait, every lane writes.
    bool gather = !closed && !m_paused && !m_writeHeld && m_held + processed < detail::kWriteBatch &&
                  !m_flush.empty();
    if (gather) {
        error_code ec;
        // On a TLS tunnel this asks the TCP socket beneath, so it counts bytes that are not
        // decrypted yet. A failed query counts as nothing waiting, and the lanes write.
        gather = boost::beast::get_lowest_layer(stream).available(ec) > 0 && !ec;
    }
    // Counts the frame bytes of the present gathering: with 200 KiB held and 60 KiB just handled,
    // the sum passes the 256 KiB of kWriteBatch, every lane writes and the count starts again at
    // 0.
    m_held = gather ? m_held + processed : 0;
    // Taken out first, as the loop puts lanes that go on gathering back into m_flush while it
    // walks the old list.
    auto lanes = std::move(m_flush);
    m_flush.clear();
    for (auto& lane : lanes) {
        if (gather && lane->is_open() && lane->queued() < detail::kLaneRun) {
            m_flush.push_back(std::move(lane));
            continue;
        }
        // The flag says that the lane stands in m_flush. Cleared here, it lets the next data frame
        // enter the lane again; left set, later data would not be scheduled for a flush.
        lane->flushing = false;
        lane->flush();
    }
}

// Takes whole frames from m_in between m_begin and m_end. It ends in finish on a closed tunnel or
// a bad frame, in a plain return when the reader is halted, and in receive when the rest is
// incomplete.
template <typename Stream>
void BasicTunnel<Stream>::process() {
    // The byte count goes up once per read; the lanes write once all its frames are handled.
    struct Flush {
        BasicTunnel* t;
        std::uint64_t bytes = 0;
        // A destructor, so that each return below is covered. It runs after m_paused, m_writeHeld
        // or closed has been set, which flushLanes needs in order to know that it must not gather.
        ~Flush() {
            t->bytes_received += bytes;
            t->flushLanes(bytes);
        }
    } flush{this};
    std::size_t const queueBound = detail::limits().writeQueueBytes.load();
    for (;;) {
        // Looked at before each frame, because handling the one before may have closed the tunnel.
        if (closed) return finish({});
        std::size_t const avail = m_end - m_begin;
        char const* at = m_in.data() + m_begin;
        if (avail < 4) break;
        std::uint32_t kind;
        std::memcpy(&kind, at, 4);
        // The kind alone gives the record's length. An unknown kind has none, so the start of the
        // next frame cannot be found and the run has to end.
        std::size_t const size = detail::recordSize(kind);
        if (size == 0) {
            zorv::log::impl(3, false, "tunnel frame of unknown kind", "tunnel", remote_id, "kind", kind);
            return finish(detail::generic(EBADMSG));
        }
        if (avail < size) break;
        // Ping stands in for the head that the records share: each must be at least this long and
        // keep its id in the same place.
        detail::Ping header;
        std::memcpy(&header, at, sizeof header);
        if (header.id < 0) return finish(detail::generic(EBADMSG));
        std::size_t payload = 0;
        if (kind == detail::kTunnelMessage) {
            detail::TunnelMessage m;
            std::memcpy(&m, at, sizeof m);
            // Checked before any payload is read or kept.
            if (m.size < 0 || m.size > detail::kMaxChunk) {
                zorv::log::impl(3, false, "tunnel frame of bad size", "tunnel", remote_id, "size", m.size);
                return finish(detail::generic(EBADMSG));
            }
            payload = static_cast<std::size_t>(m.size);
            // Nothing has been consumed yet, so once more bytes have come the same record is
            // parsed again from its start.
            if (avail < size + payload) break;
        }
        // Moved past the frame before it is handled: whoever restarts the reader after a halt
        // calls process, which then begins with the next frame.
        m_begin += size + payload;
        flush.bytes += size + payload;
        dispatch(kind, at, at + size);
        // The drained callback or the grace timer set up in pause continues from here through
        // resume.
        if (m_paused) return;
        // A peer that sends requests and never reads their replies waits until it reads.
        if (m_recordBytes > queueBound) {
            // on_write picks the reader up again once enough of the queued records have been
            // written.
            m_writeHeld = true;
            return;
        }
    }
    receive();
}

// Halts the frame reader for every lane until this one has drained or its grace of kLaneGraceMs is
// over. Both ways lead to resume, which lets the first through and ignores the other.
template <typename Stream>
void BasicTunnel<Stream>::pause(std::shared_ptr<detail::LaneBase> const& lane) {
    m_paused = true;
    auto self = this->shared_from_this();
    // The timer holds the lane weakly, so a lane that goes away during the grace is not kept alive
    // by it.
    std::weak_ptr<detail::LaneBase> weak = lane;
    lane->drained = [self] { self->resume(); };
    if (!m_pauseTimer) m_pauseTimer = std::make_unique<boost::asio::steady_timer>(context);
    m_pauseTimer->expires_after(std::chrono::milliseconds(detail::kLaneGraceMs));
    m_pauseTimer->async_wait([self, weak](error_code ec) {
        // resume cancels the timer when the lane has drained in time.
        if (ec) return;
        // Behind for its whole grace: the others go on, and it meets its bound.
        if (auto lane = weak.lock()) {
            // A graced lane does not halt the reader again; if it falls further behind, its write
            // fails at the bound and handle(TunnelMessage) ends it.
            lane->graced = true;
            lane->drained = nullptr;
        }
        self->resume();
    });
}

template <typename Stream>
void BasicTunnel<Stream>::resume() {
    if (!m_paused) return;
    m_paused = false;
    if (m_pauseTimer) m_pauseTimer->cancel();
    // No read is under way during a halt, so nothing else would tell the run's handler that the
    // tunnel has closed.
    if (closed) return finish({});
    // The other hold is still on, and on_write will call process when it ends.
    if (m_writeHeld) return;
    process();
}

template <typename Stream>
void BasicTunnel<Stream>::dispatch(std::uint32_t kind, char const* record, char const* payload) {
    // Frames start at arbitrary offsets in m_in, so a record is copied into an aligned object
    // instead of being read through a cast pointer.
    auto copy = [record](auto& msg) { std::memcpy(&msg, record, sizeof msg); };
    switch (kind) {
    case detail::kPing: {
        detail::Ping m;
        copy(m);
        return handle(m);
    }
    case detail::kOpenRequest: {
        detail::OpenRequest m;
        copy(m);
        return handle(m);
    }
    case detail::kOpenReply: {
        detail::OpenReply m;
        copy(m);
        // The whole record goes along, as the reply's own fields are known only to the callback
        // that waits for it.
        return fulfill(m.request, m.error, record, sizeof m);
    }
    case detail::kConnectRequest: {
        detail::ConnectRequest m;
        copy(m);
        return handle(m);
    }
    case detail::kConnectReply: {
        detail::ConnectReply m;
        copy(m);
        return fulfill(m.request, m.error, record, sizeof m);
    }
    case detail::kCloseRequest: {
        detail::CloseRequest m;
        copy(m);
        return handle(m);
    }
    case detail::kTunnelMessage: {
        detail::TunnelMessage m;
        copy(m);
        return handle(m, payload);
    }
    // A kind that recordSize knows but that has no case here is skipped as a whole, since process
    // has already moved past it.
    default: return;
    }
}

template <typename Stream>
void BasicTunnel<Stream>::finish(error_code ec) {
    // Several paths can end one run, such as a read error followed by close_now; the handler hears
    // of the first alone. async_run clears the flag.
    if (m_finished) return;
    m_finished = true;
    running.exchange(false);
    // Moved out so that the tunnel no longer holds what the handler captured, which may be a
    // pointer to the tunnel itself.
    auto handler = std::move(m_handler);
    m_handler = nullptr;
    auto self = this->shared_from_this();
    // Posted rather than called, because process may still be on the stack with its Flush to run,
    // and the handler is free to close the tunnel.
    if (handler) boost::asio::post(context, [handler, self, ec] { handler(ec, self); });
}

// --- requests and replies

template <typename Stream>
template <typename Msg>
void BasicTunnel<Stream>::async_request(Msg const& request, detail::Pending entry) {
    auto self = this->shared_from_this();
    // The entry is stored before the request is queued, and both happen on the I/O thread, so even
    // the quickest reply finds it.
    boost::asio::post(context, [self, request, entry = std::move(entry)]() mutable {
        // On a closed tunnel the request is dropped and its fulfill callback does not run.
        if (self->closed) return;
        self->pending.push_back(std::move(entry));
        self->async_send(request);
    });
}

template <typename Stream>
void BasicTunnel<Stream>::fulfill(std::int32_t request, std::int32_t error, char const* record, std::size_t size) {
    for (auto it = pending.begin(); it != pending.end(); ++it) {
        if (it->id != request) continue;
        // Taken out of the list before it is called, since the callback may change `pending` and
        // invalidate the iterator.
        auto entry = std::move(*it);
        pending.erase(it);
        error_code ec = error == 0 ? error_code() : detail::generic(error);
        entry.fulfill(ec, record, size);
        return;
    }
    // The late reply of a request its caller gave up on.
    if (auto it = std::find(m_abandoned.begin(), m_abandoned.end(), request); it != m_abandoned.end()) {
        // Each abandoned id excuses one reply; a second one with the same id counts as unknown.
        m_abandoned.erase(it);
        return;
    }
    // A reply that answers no known request is reported to the owner as ENOMSG.
    error_signal(detail::generic(ENOMSG), this->shared_from_this());
}

// --- lanes this side opens

template <typename Stream>
std::int32_t BasicTunnel<Stream>::async_open(Target const& target, Remote const& remote,
                                             std::function<void(error_code, std::uint16_t)> handler) {
    detail::OpenRequest request;
    // The opener chooses the id that ties both ends together: the peer files its entrance under
    // it, and the peer's later ConnectRequests name it to find the exit here.
    request.exit = detail::randomUUID();
    if (auto const* port = std::get_if<std::uint16_t>(&remote)) {
        request.is_port = 1;
        request.port = *port;
    } else {
        detail::setName(request, std::get<std::string>(remote));
    }
    request.id = detail::nextID();
    auto self = this->shared_from_this();
    detail::Pending entry;
    entry.id = request.id;
    entry.fulfill = [this, self, target, remote, request, handler](error_code ec, char const* record, std::size_t size) {
        detail::OpenReply reply;
        std::memcpy(&reply, record, std::min(size, sizeof reply));
        if (ec) return handler(ec, reply.port);
        Lane const lane{target, remote};
        // These remember what this call itself added, so that a rollback leaves an exit or lane
        // entry of an earlier open in place.
        bool addedExit = false, addedLane = false;
        error_code failure;
        try {
            // The exit is made while the reply is being handled, before the next frame is looked
            // at, so a ConnectRequest right behind the reply finds it.
            if (!exits.count(request.exit)) {
                if (auto const* t = std::get_if<TcpTarget>(&target))
                    exits.emplace(request.exit, std::make_unique<detail::TcpExit>(context, request.exit, *t));
                else
                    exits.emplace(request.exit, std::make_unique<detail::UnixExit>(
                                                    context, request.exit, std::get<std::filesystem::path>(target)));
                addedExit = true;
            }
            connect_signal(target, self);
            // The flag records that the peer was left to choose the port. For a remote port 0
            // answered with 40001, the set gets {lane, true} and `opened` maps the lane to 40001.
            addedLane = lanes.insert({lane, request.is_port == 1 && request.port == 0}).second;
            opened[lane] = reply.port;
        } catch (boost::system::system_error const& e) {
            failure = e.code();
        } catch (...) {
            zorv::lippincott("tunnel::async_open");
            failure = detail::generic(EINVAL);
        }
        if (failure) {
            // A failed open leaves no trace.
            if (addedExit) exits.erase(request.exit);
            if (addedLane) lanes.erase({lane, request.is_port == 1 && request.port == 0});
            opened.erase(lane);
            return handler(failure, 0);
        }
        handler(ec, reply.port);
    };
    // Nothing is registered before the reply comes, so a refused or abandoned open leaves no exit
    // behind. The returned id is what abandon expects.
    async_request(request, std::move(entry));
    return request.id;
}

// --- entrances

template <typename Stream>
void BasicTunnel<Stream>::handle(detail::OpenRequest const& request) {
    detail::OpenReply reply;
    reply.id = detail::nextID();
    // The peer's fulfill matches the reply by this id, so each way out of this handler sends
    // exactly one reply.
    reply.request = request.id;
    auto self = this->shared_from_this();
    if (auto const& filter = detail::openRequestFilter(); filter) {
        if (auto const refused = filter(request); refused != 0) {
            reply.error = refused;
            async_send(reply);
            return;
        }
    }
    auto refuse = [&](int error, char const* why) {
        zorv::log::impl(7, false, "tunnel open refused", "id", request.exit, "reason", why);
        reply.error = error;
        async_send(reply);
    };
    // Privileged ports belong to the machine's own services.
    if (request.is_port == 1 && request.port != 0 && request.port < 1024)
        return refuse(EACCES, "a privileged port");
    // An id that is already known replaces its entrance and does not count against the cap: at a
    // cap of 8 with 8 entrances, a known id passes and a new one gets EAGAIN.
    bool const replacing = entrances.count(request.exit) != 0;
    if (!replacing && entrances.size() >= detail::limits().entrances.load())
        return refuse(EAGAIN, "the tunnel's entrances are at their cap");
    if (detail::descriptorsScarce()) return refuse(EMFILE, "descriptors run short");
    if (auto it = entrances.find(request.exit); it != entrances.end()) {
        // Closed before the new entrance is made, because that one may ask for the same port or
        // path.
        it->second->close();
        entrances.erase(it);
    }
    try {
        if (request.is_port == 1) {
            // Listens on all IPv4 interfaces; port 0 leaves the choice to the system.
            detail::tcp::endpoint endpoint(boost::asio::ip::address_v4::any(), request.port);
            zorv::log::impl(6, false, "tunnel open request", "id", request.exit, "entrance",
                            endpoint.address().to_string() + ":" + std::to_string(endpoint.port()));
            auto entrance = std::make_shared<detail::Entrance<detail::tcp>>(context, request.exit, endpoint);
            entrances[request.exit] = entrance;
            accept(entrance);
            // The entrance's name starts with the port it really got. The digit test keeps
            // std::stoul from throwing on other text, and the range test comes before the
            // narrowing: "40001" passes, "70000" ends as EINVAL.
            auto const text = entrance->name();
            unsigned long port = 0;
            if (text.empty() || !std::isdigit(static_cast<unsigned char>(text[0])) ||
                (port = std::stoul(text)) > 65535)
                throw boost::system::system_error(detail::generic(EINVAL), "Invalid port");
            reply.port = static_cast<std::uint16_t>(port);
            // The signal carries the port that was asked for, possibly 0, while the reply carries
            // the one in use.
            open_signal(Remote(request.port), self);
        } else {
            auto const name = detail::name(request);
            // Strips the leading slash, so "/run/x.sock" lands at run/x.sock below the peer's
            // directory. Without this, joining an absolute path would replace the directory
            // altogether.
            std::filesystem::path relative = std::filesystem::path(name).relative_path();
            bool refused = name.empty() || relative.empty();
            // A ".." is refused anywhere, even in a name like "a/../b" that would stay inside the
            // directory.
            for (auto const& part : relative)
                if (part == "..") refused = true;
            auto const path = (directory / relative).lexically_normal();
            // A name such as "." normalises to the directory itself, which is no place for a
            // socket. It is compared with and without the trailing slash, as the two spellings are
            // different paths.
            if (!refused && (path == directory.lexically_normal() ||
                             path == (directory / "").lexically_normal()))
                refused = true;
            if (refused) {
                reply.error = EINVAL;
            } else {
                std::error_code fec;
                // The directory goes with the tunnel's last entrance: made again when needed.
                std::filesystem::create_directories(path.parent_path(), fec);
                // A socket file left at this path would make the bind fail. Should the removal
                // throw, the catch-all below answers EINVAL.
                if (std::filesystem::exists(path, fec)) std::filesystem::remove(path);
                // A Linux socket address holds 108 bytes of path with its closing zero, so 107
                // characters fit and 108 are refused.
                if (path.native().size() > 107)
                    throw boost::system::system_error(detail::generic(ENAMETOOLONG), "bind");
                zorv::log::impl(6, false, "tunnel open request", "id", request.exit, "entrance", path.string());
                auto entrance = std::make_shared<detail::Entrance<detail::local>>(
                    context, request.exit, detail::local::endpoint(path.string()));
                entrances[request.exit] = entrance;
                accept(entrance);
                open_signal(Remote(path.string()), self);
            }
        }
    } catch (boost::system::system_error const& e) {
        reply.error = e.code() ? e.code().value() : 0;
    } catch (...) {
        zorv::lippincott("tunnel::handle(OpenRequest)");
        reply.error = EINVAL;
    }
    async_send(reply);
}

template <typename Stream>
void BasicTunnel<Stream>::accept(std::shared_ptr<detail::EntranceBase> const& entrance) {
    if (closed) return;
    auto self = this->shared_from_this();
    // Waits for one connection and starts itself again after each, so an entrance has one accept
    // under way. The captured entrance stays alive while its accept is pending.
    entrance->accept([self, entrance](error_code ec, std::shared_ptr<detail::LaneBase> lane) {
        if (ec) {
            // An entrance closed or replaced ends its accept with operation_aborted: no failure.
            if (ec == boost::asio::error::operation_aborted || self->closed) return;
            // The entrance is not waited on again after a real failure; the signal leaves the next
            // step to the owner.
            self->error_signal(ec, self);
            return;
        }
        if (lane && (*self->m_lanes >= detail::limits().lanes.load() || detail::descriptorsScarce(lane->descriptor()))) {
            // Over the tunnel's cap, or the process's descriptors run short: dropped at once.
            zorv::log::impl(7, false, "tunnel entrance connection dropped", "tunnel", self->remote_id, "lanes",
                            *self->m_lanes);
            lane->reset();
            // The pointer is emptied so that control skips the block below and still reaches the
            // next accept: dropping a connection does not stop the entrance.
            lane.reset();
        }
        if (lane) {
            // Tied to the lane's lifetime, so the count falls when the lane is destroyed,
            // whichever path ended it.
            lane->slot = self->laneSlot();
            self->on_accept(entrance, std::move(lane));
        }
        self->accept(entrance);
    });
}

template <typename Stream>
void BasicTunnel<Stream>::on_accept(std::shared_ptr<detail::EntranceBase> const& entrance,
                                    std::shared_ptr<detail::LaneBase> lane) {
    detail::ConnectRequest request;
    request.id = detail::nextID();
    // The entrance carries the id from the peer's OpenRequest, under which the peer keeps the
    // matching exit.
    request.exit = entrance->id;
    request.socket = lane->id;
    auto self = this->shared_from_this();
    detail::Pending entry;
    entry.id = request.id;
    // The pending entry owns the lane until the reply comes. Nothing is read from the local
    // connection before that, as there is no remote id yet to put into its frames.
    entry.fulfill = [this, self, lane](error_code ec, char const* record, std::size_t size) {
        detail::ConnectReply reply;
        std::memcpy(&reply, record, std::min(size, sizeof reply));
        if (ec) return on_error(ec, lane);
        // Set before on_connect, whose read leads to frames that are addressed with this id.
        lane->remote_id = reply.socket;
        on_connect(lane);
    };
    async_request(request, std::move(entry));
}

// --- exits

template <typename Stream>
void BasicTunnel<Stream>::handle(detail::ConnectRequest const& request) {
    auto answer = [&](std::int32_t error) {
        detail::ConnectReply reply;
        reply.id = detail::nextID();
        reply.request = request.id;
        reply.error = error;
        async_send(reply);
    };
    auto it = exits.find(request.exit);
    if (it == exits.end()) {
        // A peer decides how often this happens: one warning per interval, with the count.
        auto const now = std::chrono::steady_clock::now();
        // The default time point means that nothing has been logged yet. Of five requests within
        // one interval the first is logged and four are counted; the next one after the interval
        // logs held_back 4.
        if (m_noExitWarned == std::chrono::steady_clock::time_point{} ||
            now - m_noExitWarned >= std::chrono::milliseconds(detail::timings().logIntervalMs.load())) {
            zorv::log::impl(4, false, "tunnel connect error: no such exit", "id", remote_id, "exit", request.exit,
                            "held_back", m_noExitHeld);
            m_noExitWarned = now;
            m_noExitHeld = 0;
        } else {
            ++m_noExitHeld;
        }
        return answer(static_cast<std::int32_t>(boost::asio::error::not_found));
    }
    if (*m_lanes >= detail::limits().lanes.load()) {
        zorv::log::impl(7, false, "tunnel connect refused: the lanes are at their cap", "id", remote_id);
        return answer(EAGAIN);
    }
    if (detail::descriptorsScarce()) {
        zorv::log::impl(7, false, "tunnel connect refused: descriptors run short", "id", remote_id);
        return answer(EMFILE);
    }
    auto& exit = *it->second;
    zorv::log::impl(6, false, "tunnel connect request", "id", remote_id, "target", describe(exit.target),
                    "endpoint", exit.endpoint());
    auto self = this->shared_from_this();
    // Taken before the connect starts, so that attempts under way count against the cap too. If
    // the attempt yields no lane, the slot goes with the callback.
    auto slot = laneSlot();
    exit.connect(request.socket, [this, self, request, slot](error_code ec, std::shared_ptr<detail::LaneBase> lane) {
        if (lane) lane->slot = slot;
        if (closed) {
            // Too late: the tunnel is gone, and so goes the connection.
            if (lane) lane->reset();
            return;
        }
        // Registered before the reply is sent: the peer learns lane->id from that reply, so its
        // first data frame already finds the lane in `sockets`.
        if (!ec) on_connect(lane);
        detail::ConnectReply reply;
        reply.id = detail::nextID();
        reply.request = request.id;
        reply.error = ec.value();
        if (lane) reply.socket = lane->id;
        async_send(reply);
    });
}

template <typename Stream>
void BasicTunnel<Stream>::on_connect(std::shared_ptr<detail::LaneBase> const& lane) {
    // A second call for the same lane does nothing; it would otherwise start a second read into
    // the one buffer.
    if (sockets.count(lane->id)) return;
    std::weak_ptr<BasicTunnel> weak = this->shared_from_this();
    std::weak_ptr<detail::LaneBase> weakLane = lane;
    // The lane owns this callback, so a strong pointer to the lane would keep it alive for ever.
    // The tunnel is held weakly for the same reason, as its `sockets` own the lane.
    lane->report = [weak, weakLane](error_code ec) {
        auto t = weak.lock();
        auto l = weakLane.lock();
        if (t && l) t->on_error(ec, l);
    };
    sockets[lane->id] = lane;
    read(lane);
}

// --- lane data

template <typename Stream>
void BasicTunnel<Stream>::read(std::shared_ptr<detail::LaneBase> lane) {
    auto self = this->shared_from_this();
    lane->read([self, lane](error_code ec, std::size_t n) {
        if (ec || self->closed) return self->on_error(ec, lane);
        // The next read starts once these bytes are in a batch (write_one); a failed write
        // of the batch reports the lane (on_write).
        detail::Op op;
        // The entry carries the length alone and the bytes stay in the lane's buffer, so no other
        // read of this lane may start until write_one has copied them.
        op.lane = lane;
        op.length = n;
        self->push(std::move(op));
    });
}

// Ends one lane and leaves the tunnel running: the peer gets a CloseRequest, and the lane is
// forgotten here once that record has been written.
template <typename Stream>
void BasicTunnel<Stream>::on_error(error_code ec, std::shared_ptr<detail::LaneBase> const& lane) {
    detail::CloseRequest request;
    request.id = detail::nextID();
    request.socket = lane->remote_id;
    request.error = ec.value();
    auto self = this->shared_from_this();
    // Captures the id, not the lane, so the waiting record does not prolong the lane's life.
    // Forgetting an id that is already gone changes nothing.
    async_send(request, [self, id = lane->id] { self->forget(id); });
}

template <typename Stream>
void BasicTunnel<Stream>::handle(detail::TunnelMessage const& message, char const* payload) {
    // An empty frame carries nothing and queues nothing.
    if (message.size == 0) return;
    // Frames of one lane tend to come in runs, so the last lookup is kept. The pointer is tested
    // as well, because m_lastSocket keeps its old value after forget has reset the lane.
    if (!m_lastLane || message.socket != m_lastSocket) {
        auto it = sockets.find(message.socket);
        // Frames may still be on their way when this side has dropped the lane, so an unknown id
        // is no error.
        if (it == sockets.end()) return;
        m_lastSocket = message.socket;
        m_lastLane = it->second;
    }
    auto const& lane = m_lastLane;
    if (lane->write(payload, static_cast<std::size_t>(message.size))) {
        if (!lane->flushing) {
            lane->flushing = true;
            m_flush.push_back(lane);
        }
        // The frame is already in the lane's queue, so halting now loses nothing. A graced lane is
        // left out, having had its wait.
        if (!m_paused && !lane->graced && lane->queued() > detail::kLanePauseMark) pause(lane);
        return;
    }
    // Over its bound: this lane ends, the tunnel and the other lanes flow on.
    auto const held = lane;
    // `held` is a copy because `lane` refers to m_lastLane, which forget can reset.
    zorv::log::impl(4, false, "tunnel lane over its queue bound", "tunnel", remote_id, "lane", held->id, "bound",
                    detail::kLaneQueueBound);
    held->reset();
    on_error(detail::generic(ENOBUFS), held);
}

template <typename Stream>
void BasicTunnel<Stream>::handle(detail::CloseRequest const& request) {
    auto it = sockets.find(request.socket);
    // When both ends close at about the same time, the second request finds the lane gone and is
    // ignored.
    if (it == sockets.end()) return;
    // What the far application sent before it closed still reaches the local one.
    it->second->finish();
    forget(request.socket);
}

// --- keep-alive

template <typename Stream>
void BasicTunnel<Stream>::ping() {
    detail::Ping p;
    p.id = detail::nextID();
    auto self = this->shared_from_this();
    // The wait for the next ping starts when this one has been written, so pings do not pile up
    // behind a slow write.
    async_send(p, [self] { self->on_ping(); });
}

template <typename Stream>
void BasicTunnel<Stream>::on_ping() {
    if (!running || closed) return;
    auto self = this->shared_from_this();
    ping_timer.expires_after(std::chrono::milliseconds(detail::timings().pingMs.load()));
    ping_timer.async_wait([self](error_code ec) {
        // close_now cancels the timer, and that is no failure to report.
        if (ec == boost::asio::error::operation_aborted) return;
        if (!self->running || self->closed) return;
        if (ec) return self->error_signal(ec, self);
        self->ping();
    });
}

template <typename Stream>
void BasicTunnel<Stream>::handle(detail::Ping const&) {
    // A ping gets no answer, as each side sends its own; it merely pushes the deadline back.
    watch();
}

template <typename Stream>
void BasicTunnel<Stream>::watch() {
    // A tunnel closed before it ran keeps no timer (the context's run would wait for it).
    if (closed) return;
    auto self = this->shared_from_this();
    // Setting a new expiry cancels the earlier wait, whose handler then ends with
    // operation_aborted. Pings reach this through process, so time during which the reader is
    // halted counts as silence too.
    ping_deadline.expires_after(std::chrono::milliseconds(detail::timings().silenceMs.load()));
    ping_deadline.async_wait([self](error_code ec) {
        if (ec == boost::asio::error::operation_aborted) return;
        if (self->closed || !self->running) return;
        self->error_signal(boost::asio::error::timed_out, self);
    });
}

// --- handshake

template <typename Stream>
void BasicTunnel<Stream>::removeDirectory() {
    // The path is empty until a handshake has succeeded, so a failed one has nothing to remove.
    if (directory.empty()) return;
    // Only an empty one goes: a newer tunnel of the same peer may have entrances there.
    std::error_code ec;
    std::filesystem::remove(directory, ec);
}

template <typename Stream>
std::shared_ptr<void> BasicTunnel<Stream>::laneSlot() {
    // The deleter holds the counter itself and not the tunnel, so a lane that outlives its tunnel
    // can still give its slot back.
    auto count = m_lanes;
    ++*count;
    // A shared_ptr built from nullptr with a deleter still runs that deleter when its last copy
    // goes, so no object is needed.
    return std::shared_ptr<void>(nullptr, [count](void*) { --*count; });
}

// One deadline covers the whole handshake, however many steps it takes; handshakeDone cancels it.
template <typename Stream>
void BasicTunnel<Stream>::armHandshakeDeadline(std::int64_t ms) {
    m_handshakeTimedOut = false;
    auto self = this->shared_from_this();
    handshake_timer.expires_after(std::chrono::milliseconds(ms));
    handshake_timer.async_wait([self](error_code ec) {
        if (ec) return;
        // A peer that never finishes its part: the waiting step fails, and so the handshake.
        self->m_handshakeTimedOut = true;
        error_code ignored;
        // Closing the socket makes the pending step complete with an error. The flag set just
        // before lets `fail` report timed_out in place of that error.
        boost::beast::get_lowest_layer(self->stream).cancel(ignored);
        boost::beast::get_lowest_layer(self->stream).close(ignored);
    });
}

template <typename Stream>
void BasicTunnel<Stream>::handshakeDone(error_code ec, uuid peer) {
    handshake_timer.cancel();
    // Set on failure as well, with the nil id or whatever id the caller passes, so that logs and
    // id() agree.
    remote_id = peer;
    m_remoteText = detail::text(peer);
    // Leaves `directory` empty after a failure, which removeDirectory relies on.
    if (ec) return;
    // The peer's unix-socket entrances live here; a failure shows when one is made.
    directory = root / detail::text(peer);
    std::error_code fec;
    std::filesystem::create_directories(directory, fec);
}

// Resolves, connects, runs the TLS handshake where there is one, then sends its Hello and waits
// for the peer's. async_respond works the other way round, reading first; if both sides read
// first, neither would move.
template <typename Stream>
void BasicTunnel<Stream>::async_initiate(std::string const& host, std::uint16_t port,
                                         std::function<void(error_code, uuid)> handler) {
    peer = {host, port, sni};
    auto self = this->shared_from_this();
    auto resolver = std::make_shared<detail::tcp::resolver>(context);
    m_hello = std::make_shared<detail::Hello>();
    armHandshakeDeadline(detail::timings().handshakeMs.load());
    // The failure path of each step: it closes the socket and cancels the deadline before the
    // handler hears of the error.
    auto fail = [this, self, host, port, handler](error_code ec, std::string const& what = {}) {
        if (m_handshakeTimedOut) ec = boost::asio::error::timed_out;
        zorv::log::impl(3, false, "tunnel::initiate error", "server", host, "port", port, "code", ec.value(), "what",
                        what.empty() ? ec.message() : what);
        auto& s = boost::beast::get_lowest_layer(stream);
        error_code ignored;
        s.shutdown(boost::asio::socket_base::shutdown_both, ignored);
        s.close(ignored);
        handshakeDone(ec, uuid{});
        handler(ec, uuid{});
    };
    auto exchange = [this, self, host, port, handler, fail](std::optional<uuid> expected) {
        auto& s = boost::beast::get_lowest_layer(stream);
        error_code lec;
        auto const local = s.local_endpoint(lec);
        zorv::log::impl(7, false, "tunnel::initiate", "phase", "send", "server", host, "port", port, "local_id",
                        local_id, "local_endpoint", local);
        m_hello->magic = detail::Hello{}.magic;
        m_hello->id = local_id;
        boost::asio::async_write(stream, boost::asio::buffer(m_hello.get(), sizeof(detail::Hello)),
            [this, self, host, port, handler, fail, expected, local](error_code ec, std::size_t) {
                if (ec) return fail(ec);
                zorv::log::impl(7, false, "tunnel::initiate", "phase", "receive", "server", host, "port", port,
                                "local_id", local_id, "local_endpoint", local);
                boost::asio::async_read(stream, boost::asio::buffer(m_hello.get(), sizeof(detail::Hello)),
                    [this, self, host, port, handler, fail, expected](error_code ec, std::size_t) {
                        if (ec) return fail(ec);
                        uuid const peerId = m_hello->id;
                        // The hello's id is the peer's own claim, so it must equal the id in its
                        // certificate. There is nothing to compare on a plain tunnel or for a peer
                        // that was matched by host name.
                        if (expected && *expected != peerId)
                            return fail(boost::asio::error::access_denied,
                                        "the peer's hello id " + detail::text(peerId) +
                                            " is not the node id of its certificate " + detail::text(*expected));
                        zorv::log::impl(7, false, "tunnel::initiate", "phase", "done", "server", host, "port", port,
                                        "remote_id", peerId);
                        error_code rec;
                        m_remoteEndpoint = boost::beast::get_lowest_layer(stream).remote_endpoint(rec);
                        // Fills in the id, its text and the directory before the handler may pass
                        // the tunnel on.
                        handshakeDone({}, peerId);
                        handler({}, peerId);
                    });
            });
    };
    zorv::log::impl(7, false, "tunnel::initiate", "phase", "resolve", "server", host, "port", port, "sni", sni);
    resolver->async_resolve(host, std::to_string(port),
        [this, self, resolver, host, port, fail, exchange](error_code ec, detail::tcp::resolver::results_type results) {
            if (ec) return fail(ec);
            // Closing the socket does not stop a name lookup, so its result can arrive after the
            // deadline or a close. Going on would open the socket again.
            if (m_handshakeTimedOut || closed) return fail(boost::asio::error::operation_aborted);
            zorv::log::impl(7, false, "tunnel::initiate", "phase", "connect", "server", host, "port", port);
            boost::asio::async_connect(boost::beast::get_lowest_layer(stream), results,
                [this, self, host, port, fail, exchange](error_code ec, detail::tcp::endpoint const&) {
                    if (ec) return fail(ec);
                    auto& s = boost::beast::get_lowest_layer(stream);
                    s.set_option(detail::tcp::no_delay(true), ec);
                    if (ec) return fail(ec);
                    try {
                        // The constructor's call came before the socket was open and stopped short
                        // of close-on-exec. A throw from it becomes EIO.
                        init();
                    } catch (std::exception const& e) {
                        return fail(detail::generic(EIO), e.what());
                    }
                    if constexpr (kTls) {
                        stream.set_verify_mode(boost::asio::ssl::verify_peer);
                        // The name travels in the client's first message, so it has to be set
                        // before the handshake starts.
                        if (!sni.empty()) SSL_set_tlsext_host_name(stream.native_handle(), sni.c_str());
                        error_code lec;
                        zorv::log::impl(7, false, "tunnel::initiate", "phase", "handshake", "server", host, "port",
                                        port, "sni", sni, "local_id", local_id, "local_endpoint", s.local_endpoint(lec));
                        stream.async_handshake(boost::asio::ssl::stream_base::client,
                            [this, self, host, fail, exchange](error_code ec) {
                                if (ec) return fail(ec);
                                std::optional<uuid> expected;
                                try {
                                    // Gives the certified id, or none when the certificate matched
                                    // the host instead; a refusal comes as an exception and ends
                                    // the handshake with access_denied.
                                    expected = detail::checkDialledPeer(stream.native_handle(), *authority, host);
                                } catch (std::exception const& e) {
                                    return fail(boost::asio::error::access_denied, e.what());
                                }
                                exchange(expected);
                            });
                    } else {
                        exchange(std::nullopt);
                    }
                });
        });
}

template <typename Stream>
void BasicTunnel<Stream>::async_respond(std::function<void(error_code, Ptr)> handler) {
    auto self = this->shared_from_this();
    m_hello = std::make_shared<detail::Hello>();
    auto& s = boost::beast::get_lowest_layer(stream);
    error_code rec;
    // Read once while the peer is connected, since a closed socket could no longer tell it to the
    // log in `fail`.
    auto const remote = s.remote_endpoint(rec);
    auto fail = [this, self, handler, remote](error_code ec, std::string const& what = {}) {
        if (m_handshakeTimedOut) ec = boost::asio::error::timed_out;
        // Anyone can open a connection and fail its handshake: a warning, not a crash report.
        zorv::log::impl(4, false, "tunnel::respond error", "code", ec.value(), "what", what.empty() ? ec.message() : what,
                        "remote_endpoint", remote);
        auto& s = boost::beast::get_lowest_layer(stream);
        error_code ignored;
        s.shutdown(boost::asio::socket_base::shutdown_both, ignored);
        s.close(ignored);
        // Passes on the id as far as it is known: nil before the peer's Hello was read, the
        // claimed one after it.
        handshakeDone(ec, remote_id);
        handler(ec, self);
    };
    try {
        init();
    } catch (std::exception const& e) {
        // Posted, so that the handler does not run inside async_respond itself.
        boost::asio::post(context, [fail, what = std::string(e.what())] { fail(detail::generic(EIO), what); });
        return;
    }
    // As on the connecting side: a write that ends short of a full segment (a record, the tail
    // of a batch) leaves at once instead of waiting for the peer's acknowledgement.
    s.set_option(detail::tcp::no_delay(true), rec);
    armHandshakeDeadline(detail::timings().helloMs.load());
    auto exchange = [this, self, handler, fail, remote](std::optional<uuid> expected) {
        zorv::log::impl(7, false, "tunnel::respond", "phase", "receive", "local_id", local_id, "remote_endpoint", remote);
        boost::asio::async_read(stream, boost::asio::buffer(m_hello.get(), sizeof(detail::Hello)),
            [this, self, handler, fail, remote, expected](error_code ec, std::size_t) {
                if (ec) return fail(ec);
                // Saved before m_hello is reused for the answer, which overwrites the peer's id
                // with the local one.
                remote_id = m_hello->id;
                zorv::log::impl(7, false, "tunnel::respond", "phase", "send", "local_id", local_id, "remote_id",
                                remote_id, "remote_endpoint", remote);
                // Compared before the answer is written, so a peer whose id does not fit its
                // certificate gets no Hello back.
                if (expected && *expected != remote_id)
                    return fail(boost::asio::error::access_denied,
                                "the peer's hello id " + detail::text(remote_id) +
                                    " is not the node id of its certificate " + detail::text(*expected));
                m_hello->magic = detail::Hello{}.magic;
                m_hello->id = local_id;
                boost::asio::async_write(stream, boost::asio::buffer(m_hello.get(), sizeof(detail::Hello)),
                    [this, self, handler, fail, remote](error_code ec, std::size_t) {
                        if (ec) return fail(ec);
                        m_remoteEndpoint = remote;
                        handshakeDone({}, remote_id);
                        handler({}, self);
                    });
            });
    };
    if constexpr (kTls) {
        zorv::log::impl(7, false, "tunnel::respond", "phase", "handshake", "local_id", local_id, "remote_endpoint", remote);
        // With verify_peer alone a server lets a client without a certificate through; the second
        // flag makes that a failed handshake.
        stream.set_verify_mode(boost::asio::ssl::verify_peer | boost::asio::ssl::verify_fail_if_no_peer_cert);
        stream.async_handshake(boost::asio::ssl::stream_base::server, [this, self, fail, exchange](error_code ec) {
            if (ec) return fail(ec);
            uuid certified;
            try {
                // Throws unless the certificate leads to a product authority and names an id, so
                // on a TLS tunnel the exchange always has an id to compare.
                certified = detail::checkAcceptedPeer(stream.native_handle(), *authority);
            } catch (std::exception const& e) {
                return fail(boost::asio::error::access_denied, e.what());
            }
            exchange(certified);
        });
    } else {
        // A plain connection proves no id, so the Hello's own is taken as it stands.
        boost::asio::post(context, [exchange] { exchange(std::nullopt); });
    }
}

} // namespace zave
