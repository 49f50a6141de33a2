#include "zave/zave/lane.h"

#include <cerrno>

#include "os/log/log.h"

namespace zave::detail {

void TcpExit::connect(uuid const& remote_socket,
                      std::function<void(error_code, std::shared_ptr<LaneBase>)> handler) {
    auto const& [host, port, name] = std::get<TcpTarget>(target);
    (void)name;
    struct State {
        explicit State(asio::io_context& c) : resolver(c), socket(c) {}
        tcp::resolver resolver;
        tcp::socket socket;
        std::vector<tcp::endpoint> endpoints;
        std::size_t next = 0;
        // Tries the resolved addresses in turn. The socket is opened here, not by the connect,
        // so that its descriptor is checked against the reserve before it is used: a peer's
        // connect requests all pass the tunnel's check while none of their sockets exists yet.
        static void attempt(std::shared_ptr<State> const& self, std::function<void(error_code)> const& done,
                            error_code last) {
            if (self->next >= self->endpoints.size()) return done(last);
            auto const endpoint = self->endpoints[self->next++];
            error_code ec;
            self->socket.close(ec);
            self->socket.open(endpoint.protocol(), ec);
            if (ec) return done(ec);
            if (descriptorsScarce(self->socket.native_handle())) {
                self->socket.close(ec);
                return done(error_code(EMFILE, boost::system::generic_category()));
            }
            self->socket.async_connect(endpoint, [self, done](error_code ec) {
                // A cancelled attempt ends the connect; a refused one tries the next address.
                if (!ec || ec == asio::error::operation_aborted) return done(ec);
                attempt(self, done, ec);
            });
        }
    };
    auto state = std::make_shared<State>(m_context);
    zorv::log::impl(7, false, "tunnel::connect", "phase", "resolve", "server", host, "port", port);
    auto done = [this, state, remote_socket, handler, host = host, port = port](error_code ec) {
        zorv::log::impl(7, false, "tunnel::connect", "phase", "done", "server", host, "port", port);
        std::shared_ptr<LaneBase> lane;
        try {
            if (!ec) {
                error_code pec;
                m_endpoint = state->socket.remote_endpoint(pec);
            }
            lane = std::make_shared<LaneSocket<tcp>>(std::move(state->socket), remote_socket);
        } catch (boost::system::system_error const& e) {
            if (!ec) ec = e.code();
            lane = std::make_shared<LaneSocket<tcp>>(tcp::socket(m_context), remote_socket);
        } catch (std::exception const&) {
            if (!ec) ec = error_code(EINVAL, boost::system::generic_category());
            lane = std::make_shared<LaneSocket<tcp>>(tcp::socket(m_context), remote_socket);
        }
        handler(ec, std::move(lane));
    };
    state->resolver.async_resolve(
        host, std::to_string(port),
        [state, done, host = host, port = port](error_code ec, tcp::resolver::results_type results) {
            if (ec) return done(ec);
            zorv::log::impl(7, false, "tunnel::connect", "phase", "connect", "server", host, "port", port);
            state->endpoints.assign(results.begin(), results.end());
            state->attempt(state, done, error_code(asio::error::host_not_found));
        });
}

void UnixExit::connect(uuid const& remote_socket,
                       std::function<void(error_code, std::shared_ptr<LaneBase>)> handler) {
    auto const path = std::get<std::filesystem::path>(target).string();
    auto socket = std::make_shared<local::socket>(m_context);
    // A unix address holds at most 107 bytes and a terminating zero.
    if (path.size() > 107) {
        asio::post(m_context, [socket, remote_socket, handler] {
            handler(error_code(ENAMETOOLONG, boost::system::generic_category()),
                    std::make_shared<LaneSocket<local>>(std::move(*socket), remote_socket));
        });
        return;
    }
    error_code oec;
    socket->open(local(), oec);
    // The same reserve as for accepted connections, checked on the descriptor itself.
    if (!oec && descriptorsScarce(socket->native_handle())) {
        socket->close(oec);
        oec = error_code(EMFILE, boost::system::generic_category());
    }
    if (oec) {
        asio::post(m_context, [socket, remote_socket, handler, oec] {
            handler(oec, std::make_shared<LaneSocket<local>>(std::move(*socket), remote_socket));
        });
        return;
    }
    socket->async_connect(local::endpoint(path), [this, socket, remote_socket, handler, path](error_code ec) {
        std::shared_ptr<LaneBase> lane;
        if (!ec) m_endpoint = local::endpoint(path);
        try {
            lane = std::make_shared<LaneSocket<local>>(std::move(*socket), remote_socket);
        } catch (std::exception const&) {
            if (!ec) ec = error_code(EINVAL, boost::system::generic_category());
            lane = std::make_shared<LaneSocket<local>>(local::socket(m_context), remote_socket);
        }
        handler(ec, std::move(lane));
    });
}

} // namespace zave::detail
