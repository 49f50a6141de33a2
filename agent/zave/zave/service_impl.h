#pragma once

// The Vuro service over one tunnel server; instantiated for both stream kinds.

#include <condition_variable>
#include <deque>
#include <thread>

#include <boost/asio/ip/address.hpp>
#include <grpcpp/grpcpp.h>

#include "common/servicecall/servicecall.h"
#include "common/servicecall/streamstop.h"
#include "errors.pb.h"
#include "os/errors/error.h"
#include "os/log/log.h"
#include "zave/zave/server_impl.h"
#include "zave/zave/service.h"

namespace zave {

namespace detail {

inline void fill(proto::Lane& out, Lane const& lane, bool ephemeral) {
    if (auto const* t = std::get_if<TcpTarget>(&lane.first)) {
        out.mutable_endpoint()->set_host(std::get<0>(*t));
        out.mutable_endpoint()->set_port(std::get<1>(*t));
    } else {
        out.set_socket(std::get<std::filesystem::path>(lane.first).string());
    }
    if (auto const* p = std::get_if<std::uint16_t>(&lane.second)) out.set_remote_port(*p);
    else out.set_remote_name(std::get<std::string>(lane.second));
    out.set_is_ephemeral(ephemeral);
}

template <typename T>
void fill(proto::Tunnel& out, T& tunnel) {
    out.set_remote_id(text(tunnel.remote_id));
    error_code ec;
    auto ep = boost::beast::get_lowest_layer(tunnel.stream).remote_endpoint(ec);
    if (ec) ep = tcp::endpoint(boost::asio::ip::address_v4::any(), 0);
    out.set_remote_host(ep.address().to_string());
    out.set_remote_port(ep.port());
    out.set_bytes_sent(static_cast<std::int64_t>(tunnel.bytes_sent.load()));
    out.set_bytes_received(static_cast<std::int64_t>(tunnel.bytes_received.load()));
    for (auto const& [id, e] : tunnel.entrances) {
        auto* m = out.add_entrances();
        m->set_id(text(e->id));
        m->set_endpoint(e->endpoint());
    }
    for (auto const& [id, x] : tunnel.exits) {
        auto* m = out.add_exits();
        m->set_id(text(x->id));
        m->set_endpoint(describe(x->target));
    }
    for (auto const& [id, s] : tunnel.sockets) {
        auto* m = out.add_sockets();
        m->set_id(text(s->id));
        m->set_remote_id(text(s->remote_id));
        m->set_bytes_sent(static_cast<std::int64_t>(s->bytes_sent.load()));
        m->set_bytes_received(static_cast<std::int64_t>(s->bytes_received.load()));
    }
    for (auto const& [lane, ephemeral] : tunnel.lanes) fill(*out.add_lanes(), lane, ephemeral);
}

#define ZAVE_SERVICE_LOCATION(method) (::zorv::source_location{"agent/zave/zave/service", method, __LINE__})

} // namespace detail

template <typename Stream>
class VuroService final : public Service {
public:
    using ServerT = BasicServer<Stream>;
    using TunnelPtr = typename ServerT::TunnelPtr;
    using error_code = detail::error_code;

    explicit VuroService(ServiceOptions const& options) {
        auto const id = detail::to_uuid(options.id);
        detail::tcp::endpoint const endpoint(boost::asio::ip::make_address(options.listen.host), options.listen.port);
        if constexpr (ServerT::kTls)
            m_server = std::make_unique<ServerT>(id, endpoint, options.root, options.certificate, options.key,
                                                 options.caCertificate);
        else
            m_server = std::make_unique<ServerT>(id, endpoint, options.root);
        subscribe();
        m_worker = std::thread([this, options] {
            try {
                auto const ep = m_server->endpoint();
                zorv::log::impl(6, false, "tunnel starting", "root", options.root.string(), "endpoint",
                                ep.address().to_string() + ":" + std::to_string(ep.port()), "certificate",
                                options.certificate.string(), "key", options.key.string(), "authority",
                                options.caCertificate.string());
                m_server->run();
            } catch (...) {
                zorv::lippincott("tunnel service");
                std::terminate();
            }
        });
    }

    ~VuroService() override {
        for (auto& c : m_logging) c.disconnect();
        // A stop before the worker's run() would do nothing: the worker starts at once.
        while (!m_server->started()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        m_server->stop();
        m_worker.join();
        m_server.reset();
    }

    ServerVariant server() override { return m_server.get(); }
    ServerT& tunnels() { return *m_server; }

    grpc::Status Query(grpc::ServerContext* context, proto::QueryRequest const* request,
                       proto::QueryResponse* response) override {
        return zorv::serviceCall(
            context,
            [&] {
                if (request->tunnel_id().empty()) {
                    m_server->call([&] {
                        auto* s = response->mutable_server();
                        s->set_id(detail::text(m_server->id()));
                        s->set_root_path(m_server->root().string());
                        for (auto const& lane : m_server->lanes()) detail::fill(*s->add_lanes(), lane, false);
                        for (auto const& [id, t] : m_server->inbound()) detail::fill(*s->add_inbound(), *t);
                        for (auto const& [id, t] : m_server->outbound_tunnels()) detail::fill(*s->add_outbound(), *t);
                    });
                    return;
                }
                auto const id = detail::to_uuid(request->tunnel_id());
                bool const found = m_server->call([&] {
                    auto t = m_server->find(id);
                    if (t) detail::fill(*response->mutable_tunnel(), *t);
                    return t != nullptr;
                });
                if (!found)
                    throw zorv::Error(zorv::proto::errc::OBJECT_NOT_FOUND, std::error_code(), "Tunnel not found",
                                      zorv::proto::Error::SEV_ERROR, ZAVE_SERVICE_LOCATION("Query"));
            },
            {}, ZAVE_SERVICE_LOCATION("Query"));
    }

    grpc::Status Connect(grpc::ServerContext* context, proto::ConnectRequest const* request,
                         proto::ConnectResponse* response) override {
        grpc::Status ended;
        auto status = zorv::serviceCall(
            context,
            [&] {
                auto const host = request->endpoint().host();
                auto const port = static_cast<std::uint16_t>(request->endpoint().port());
                zorv::log::impl(6, false, "tunnel connect", "host", host, "port", port);
                auto future = m_server->async_connect(host, port, std::string());
                if (!waitFor(context, future, ended)) return;
                response->set_remote_id(future.get());
            },
            {}, ZAVE_SERVICE_LOCATION("Connect"));
        return ended.ok() ? status : ended;
    }

    grpc::Status Open(grpc::ServerContext* context, proto::OpenRequest const* request,
                      proto::OpenResponse* response) override {
        grpc::Status refused;
        auto status = zorv::serviceCall(
            context,
            [&] {
                auto const& lane = request->lane();
                auto const inRange = [](std::int64_t p) { return p >= 0 && p <= 65535; };
                Target target = TcpTarget{std::string(), 0, std::string()};
                if (lane.local_case() == proto::Lane::kSocket) {
                    target = std::filesystem::path(lane.socket());
                } else if (lane.local_case() == proto::Lane::kEndpoint) {
                    if (!inRange(lane.endpoint().port())) {
                        refused = grpc::Status(grpc::StatusCode::INVALID_ARGUMENT,
                                               "lane.endpoint.port " + std::to_string(lane.endpoint().port()) +
                                                   " is not a port (0 to 65535)");
                        return;
                    }
                    target = TcpTarget{lane.endpoint().host(), static_cast<std::uint16_t>(lane.endpoint().port()),
                                       std::string()};
                }
                Remote remote = std::uint16_t(0);
                if (lane.remote_case() == proto::Lane::kRemoteName) {
                    remote = lane.remote_name();
                } else if (lane.remote_case() == proto::Lane::kRemotePort) {
                    if (!inRange(lane.remote_port())) {
                        refused = grpc::Status(grpc::StatusCode::INVALID_ARGUMENT,
                                               "lane.remote_port " + std::to_string(lane.remote_port()) +
                                                   " is not a port (0 to 65535)");
                        return;
                    }
                    remote = static_cast<std::uint16_t>(lane.remote_port());
                }
                bool const byPort = std::holds_alternative<std::uint16_t>(remote);
                if (!request->tunnel_id().empty()) {
                    auto const id = detail::to_uuid(request->tunnel_id());
                    zorv::log::impl(6, false, "tunnel open", "id", request->tunnel_id(), "target", describe(target),
                                    "remote", describe(remote));
                    auto promise = std::make_shared<std::promise<std::uint16_t>>();
                    auto future = promise->get_future();
                    // Only the request holds the promise: a tunnel closed before the peer
                    // answers breaks it, and this call ends.
                    auto const sent = m_server->call([&, promise = std::move(promise)]() mutable {
                        return m_server->asyncOpen(id, target, remote, [promise = std::move(promise)](error_code ec, std::uint16_t port) {
                            if (ec) promise->set_exception(std::make_exception_ptr(boost::system::system_error(ec)));
                            else promise->set_value(port);
                        });
                    });
                    if (!waitFor(context, future, refused)) {
                        // Given up: the request's reply is dropped when it comes.
                        m_server->call([&] {
                            if (auto t = m_server->find(id); t && sent >= 0) t->abandon(sent);
                        });
                        return;
                    }
                    auto const port = future.get();
                    if (byPort) response->set_remote_port(port);
                    return;
                }
                zorv::log::impl(6, false, "server open", "target", describe(target), "remote", describe(remote));
                auto const port = m_server->call([&] { return m_server->openLane(target, remote); });
                if (port) response->set_remote_port(*port);
            },
            {}, ZAVE_SERVICE_LOCATION("Open"));
        return refused.ok() ? status : refused;
    }

    grpc::Status Close(grpc::ServerContext* context, proto::CloseRequest const* request,
                       proto::CloseResponse*) override {
        return zorv::serviceCall(
            context,
            [&] {
                auto const id = detail::to_uuid(request->tunnel_id());
                zorv::log::impl(6, false, "tunnel close", "id", request->tunnel_id());
                m_server->call([&] { m_server->closePeer(id); });
            },
            {}, ZAVE_SERVICE_LOCATION("Close"));
    }

    grpc::Status Events(grpc::ServerContext* context, proto::EventsRequest const*,
                        grpc::ServerWriter<proto::Event>* writer) override {
        grpc::Status ended = grpc::Status::OK;
        auto status = zorv::serviceCall(
            context,
            [&] {
                struct Queue {
                    std::mutex mutex;
                    std::condition_variable cv;
                    std::deque<proto::Event> events;
                    void push(proto::Event e) {
                        std::lock_guard lock(mutex);
                        events.push_back(std::move(e));
                        cv.notify_all();
                    }
                };
                auto queue = std::make_shared<Queue>();
                std::vector<boost::signals2::scoped_connection> subscriptions;
                subscriptions.emplace_back(m_server->tunnel_accepted.connect([queue](TunnelPtr t) {
                    proto::Event e;
                    detail::fill(*e.mutable_accepted()->mutable_tunnel(), *t);
                    queue->push(std::move(e));
                }));
                subscriptions.emplace_back(m_server->tunnel_connected.connect([queue](std::shared_ptr<Tunnel> t) {
                    proto::Event e;
                    detail::fill(*e.mutable_connected()->mutable_tunnel(),
                                 *std::static_pointer_cast<typename ServerT::TunnelT>(t));
                    queue->push(std::move(e));
                }));
                subscriptions.emplace_back(m_server->lane_opened.connect([queue](Lane const& lane, TunnelPtr t) {
                    proto::Event e;
                    detail::fill(*e.mutable_opened()->mutable_tunnel(), *t);
                    detail::fill(*e.mutable_opened()->mutable_lane(), lane, false);
                    queue->push(std::move(e));
                }));
                subscriptions.emplace_back(m_server->tunnel_closed.connect([queue](error_code ec, TunnelPtr t) {
                    proto::Event e;
                    detail::fill(*e.mutable_closed()->mutable_tunnel(), *t);
                    e.mutable_closed()->set_error_code(ec.value());
                    e.mutable_closed()->set_error_message(ec.message());
                    queue->push(std::move(e));
                }));
                // The stream would outlive the agent's server, whose stop it must not hold: the
                // tunnel server itself stops only after that one.
                zorv::StreamStop::Open open(*context);
                for (;;) {
                    if (m_server->stopped()) return;
                    if (open.stopping()) {
                        ended = zorv::StreamStop::stoppingStatus();
                        return;
                    }
                    proto::Event event;
                    {
                        std::unique_lock lock(queue->mutex);
                        // Woken now and then to see whether the server stopped or the client left.
                        queue->cv.wait_for(lock, std::chrono::milliseconds(200),
                                           [&] { return !queue->events.empty(); });
                        if (context->IsCancelled()) {
                            ended = grpc::Status::CANCELLED;
                            return;
                        }
                        if (queue->events.empty()) continue;
                        event = std::move(queue->events.front());
                        queue->events.pop_front();
                    }
                    open.sending();
                    bool const written = writer->Write(event);
                    open.sent();
                    if (!written) {
                        ended = grpc::Status::CANCELLED;
                        return;
                    }
                }
            },
            {}, ZAVE_SERVICE_LOCATION("Events"));
        return status.ok() ? ended : status;
    }

private:
    // Waits for the future until the caller's deadline or cancel; false then, with `ended`
    // the status to answer.
    template <typename T>
    bool waitFor(grpc::ServerContext* context, std::future<T>& future, grpc::Status& ended) {
        for (;;) {
            if (future.wait_for(std::chrono::milliseconds(50)) == std::future_status::ready) return true;
            if (context->IsCancelled()) {
                ended = grpc::Status(grpc::StatusCode::CANCELLED, "the caller cancelled the call");
                return false;
            }
            if (std::chrono::system_clock::now() >= context->deadline()) {
                ended = grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "the peer did not answer in time");
                return false;
            }
            if (m_server->stopped()) {
                ended = grpc::Status(grpc::StatusCode::UNAVAILABLE, "the tunnel server stopped");
                return false;
            }
        }
    }

    void subscribe() {
        auto& s = *m_server;
        auto const target = [](Target const& t) { return describe(t); };
        m_logging.push_back(s.tunnel_accepted.connect(
            [](TunnelPtr t) { zorv::log::impl(7, false, "tunnel accepted", "tunnel", t->remote_id); }));
        m_logging.push_back(s.tunnel_connected.connect(
            [](std::shared_ptr<Tunnel> t) { zorv::log::impl(7, false, "tunnel connected", "tunnel", t->id()); }));
        m_logging.push_back(s.tunnel_closed.connect([](error_code ec, TunnelPtr t) {
            zorv::log::impl(7, false, "tunnel closed", "tunnel", t->remote_id, "result", ec.message());
        }));
        m_logging.push_back(s.lane_opened.connect([target](Lane const& lane, TunnelPtr t) {
            zorv::log::impl(7, false, "lane opened", "tunnel", t->remote_id, "local", target(lane.first), "remote",
                            describe(lane.second));
        }));
        m_logging.push_back(s.tunnel_error.connect([](error_code ec, TunnelPtr t) {
            zorv::log::impl(3, true, "tunnel error", "tunnel", t->remote_id, "error", ec.message());
            // Torn down as a step of its own, after the handler that raised the error.
            boost::asio::post(t->context, [t] {
                t->close_now();
                zorv::log::impl(7, false, "tunnel teardown finished", "tunnel", t->remote_id);
            });
        }));
        m_logging.push_back(s.entrance_opened.connect([](Remote const& r, TunnelPtr t) {
            zorv::log::impl(7, false, "entrance opened", "tunnel", t->remote_id, "entrance", describe(r));
        }));
        m_logging.push_back(s.exit_opened.connect([target](Target const& x, TunnelPtr t) {
            zorv::log::impl(7, false, "exit opened", "tunnel", t->remote_id, "exit", target(x));
        }));
    }

    std::unique_ptr<ServerT> m_server;
    std::vector<boost::signals2::connection> m_logging;
    std::thread m_worker;
};

} // namespace zave
