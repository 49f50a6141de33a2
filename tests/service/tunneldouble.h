#pragma once

// A tunnel service double for tests that drive registration: scripted peers per address,
// recorded lanes and closes, emissions of `tunnel_connected` on an I/O thread of its own, and
// a Vuro `Open` that answers ports (or scripted failures) and records every request.
//
//   zorv::test::TunnelDouble tunnels;      // installs the factory; removes it when destroyed
//   tunnels.scriptPeer("127.0.0.1", 4000, "<director id>");
//   ... start the agent with --tunnel ...
//   tunnels.waitForService();
//   tunnels.server().reconnect("<director id>");   // a reconnection of the director tunnel

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "zave/zave.h"

namespace zorv::test {

class TunnelDoubleTunnel : public zave::Tunnel {
public:
    TunnelDoubleTunnel(std::string id, boost::asio::ip::tcp::endpoint remote)
        : m_id(std::move(id)), m_remote(std::move(remote)) {}
    std::string const& id() const override { return m_id; }
    boost::asio::ip::tcp::endpoint remote_endpoint() const override { return m_remote; }

private:
    std::string m_id;
    boost::asio::ip::tcp::endpoint m_remote;
};

// What a scripted address does when connected to.
struct ConnectScript {
    enum class Kind { Peer, Fail, Hang };
    Kind kind = Kind::Fail;
    std::string peerId;
    // The tunnel socket's remote address; the connected host when empty.
    std::string remoteAddress;
};

struct ConnectCall {
    std::string host;
    std::uint16_t port = 0;
    std::string tlsServerName;
};

struct LaneRecord {
    zave::LocalEnd local;
    zave::RemoteEnd remote;
};

// The test's handle on a tunnel server double, whichever kind the service made.
class TunnelServerControl {
public:
    virtual ~TunnelServerControl() = default;
    virtual zave::Server& server() = 0;
    virtual bool secure() const = 0;
    virtual std::vector<ConnectCall> connects() const = 0;
    virtual std::vector<LaneRecord> lanes() const = 0;
    virtual std::vector<std::string> closes() const = 0;
    // Emits `tunnel_connected` again for a tunnel that was connected before.
    virtual void reconnect(std::string const& peerId) = 0;
    // Marks the server as stopped and fails every hanging connect.
    virtual void stop() = 0;
    // Waits until at least n connects were asked for; false on timeout.
    virtual bool waitForConnects(std::size_t n, std::chrono::milliseconds timeout) const = 0;
};

// Shared between the test and every service double the factory makes.
class TunnelScript {
public:
    void scriptPeer(std::string const& host, std::uint16_t port, std::string peerId,
                    std::string remoteAddress = {}) {
        std::lock_guard lock(m_mutex);
        m_connects[key(host, port)] =
            ConnectScript{ConnectScript::Kind::Peer, std::move(peerId), std::move(remoteAddress)};
    }
    void scriptFail(std::string const& host, std::uint16_t port) {
        std::lock_guard lock(m_mutex);
        m_connects[key(host, port)] = ConnectScript{ConnectScript::Kind::Fail, {}, {}};
    }
    void scriptHang(std::string const& host, std::uint16_t port) {
        std::lock_guard lock(m_mutex);
        m_connects[key(host, port)] = ConnectScript{ConnectScript::Kind::Hang, {}, {}};
    }
    ConnectScript connectScript(std::string const& host, std::uint16_t port) const {
        std::lock_guard lock(m_mutex);
        auto it = m_connects.find(key(host, port));
        return it == m_connects.end() ? ConnectScript{} : it->second;
    }

    // The next Open calls fail with these statuses, in order, before ports are answered again.
    void failOpens(std::vector<grpc::Status> statuses) {
        std::lock_guard lock(m_mutex);
        for (auto& s : statuses) m_openFailures.push_back(std::move(s));
    }
    // Fails the Open of this local port (every time) with the status.
    void failOpenOfPort(int port, grpc::Status status) {
        std::lock_guard lock(m_mutex);
        m_portFailures[port] = std::move(status);
    }
    void clearOpenFailures() {
        std::lock_guard lock(m_mutex);
        m_openFailures.clear();
        m_portFailures.clear();
    }

    struct OpenCall {
        zave::proto::OpenRequest request;
        std::string snid;
        int answeredPort = 0;  // 0: failed
    };
    std::vector<OpenCall> opens() const {
        std::lock_guard lock(m_mutex);
        return m_opens;
    }

    grpc::Status answerOpen(grpc::ServerContext* context, zave::proto::OpenRequest const& request,
                            zave::proto::OpenResponse* response) {
        std::lock_guard lock(m_mutex);
        OpenCall call;
        call.request = request;
        auto md = context->client_metadata().find("x-zorv-snid");
        if (md != context->client_metadata().end()) call.snid.assign(md->second.data(), md->second.size());
        grpc::Status status = grpc::Status::OK;
        if (!m_openFailures.empty()) {
            status = m_openFailures.front();
            m_openFailures.pop_front();
        } else if (request.lane().has_endpoint()) {
            auto pf = m_portFailures.find(request.lane().endpoint().port());
            if (pf != m_portFailures.end()) status = pf->second;
        }
        if (status.ok()) {
            call.answeredPort = m_nextPort++;
            response->set_exit_id("exit-" + std::to_string(call.answeredPort));
            response->set_remote_port(call.answeredPort);
        }
        m_opens.push_back(std::move(call));
        m_cv.notify_all();
        return status;
    }

    bool waitForOpens(std::size_t n, std::chrono::milliseconds timeout) const {
        std::unique_lock lock(m_mutex);
        return m_cv.wait_for(lock, timeout, [&] { return m_opens.size() >= n; });
    }

    // Ports answered start here and count up.
    void setFirstPort(int port) {
        std::lock_guard lock(m_mutex);
        m_nextPort = port;
    }

    void addServer(std::shared_ptr<TunnelServerControl> server, zave::ServiceOptions options) {
        std::lock_guard lock(m_mutex);
        m_servers.push_back(std::move(server));
        m_options.push_back(std::move(options));
        m_cv.notify_all();
    }
    // The server of the latest service made; waits for one up to the timeout.
    std::shared_ptr<TunnelServerControl> latestServer(std::chrono::milliseconds timeout) const {
        std::unique_lock lock(m_mutex);
        m_cv.wait_for(lock, timeout, [&] { return !m_servers.empty(); });
        return m_servers.empty() ? nullptr : m_servers.back();
    }
    std::vector<zave::ServiceOptions> serviceOptions() const {
        std::lock_guard lock(m_mutex);
        return m_options;
    }

private:
    static std::string key(std::string const& host, std::uint16_t port) {
        return host + ":" + std::to_string(port);
    }

    mutable std::mutex m_mutex;
    mutable std::condition_variable m_cv;
    std::map<std::string, ConnectScript> m_connects;
    std::deque<grpc::Status> m_openFailures;
    std::map<int, grpc::Status> m_portFailures;
    std::vector<OpenCall> m_opens;
    int m_nextPort = 50000;
    std::vector<std::shared_ptr<TunnelServerControl>> m_servers;
    std::vector<zave::ServiceOptions> m_options;
};

template <typename Base>
class TunnelServerDouble : public Base,
                           public TunnelServerControl,
                           public std::enable_shared_from_this<TunnelServerDouble<Base>> {
public:
    explicit TunnelServerDouble(std::shared_ptr<TunnelScript> script) : m_script(std::move(script)) {
        m_io = std::thread([this] { run(); });
    }
    ~TunnelServerDouble() override {
        stop();
        {
            std::lock_guard lock(m_mutex);
            m_quit = true;
        }
        m_cv.notify_all();
        m_io.join();
    }

    // zave::Server
    std::future<std::string> async_connect(std::string const& host, std::uint16_t port,
                                           std::string const& tlsServerName) override {
        auto promise = std::make_shared<std::promise<std::string>>();
        auto future = promise->get_future();
        auto const script = m_script->connectScript(host, port);
        {
            std::lock_guard lock(m_mutex);
            m_connectCalls.push_back(ConnectCall{host, port, tlsServerName});
            if (m_stopped) {
                promise->set_exception(std::make_exception_ptr(std::runtime_error("tunnel server stopped")));
                m_cv.notify_all();
                return future;
            }
            switch (script.kind) {
            case ConnectScript::Kind::Fail:
                m_tasks.push_back([promise] {
                    promise->set_exception(std::make_exception_ptr(std::runtime_error("connection refused")));
                });
                break;
            case ConnectScript::Kind::Hang:
                m_hanging.push_back(promise);
                break;
            case ConnectScript::Kind::Peer: {
                auto address = boost::asio::ip::make_address(
                    script.remoteAddress.empty() ? host : script.remoteAddress);
                auto tunnel = std::make_shared<TunnelDoubleTunnel>(
                    script.peerId, boost::asio::ip::tcp::endpoint(address, port));
                m_tasks.push_back([this, promise, tunnel] {
                    {
                        std::lock_guard lock(m_mutex);
                        m_tunnels[tunnel->id()] = tunnel;
                    }
                    this->tunnel_connected(tunnel);
                    promise->set_value(tunnel->id());
                });
                break;
            }
            }
        }
        m_cv.notify_all();
        return future;
    }
    void close(std::string const& id) override {
        std::lock_guard lock(m_mutex);
        m_closes.push_back(id);
        m_tunnels.erase(id);
    }
    void open(zave::LocalEnd const& local, zave::RemoteEnd const& remote) override {
        std::lock_guard lock(m_mutex);
        m_lanes.push_back(LaneRecord{local, remote});
    }
    bool stopped() const override {
        std::lock_guard lock(m_mutex);
        return m_stopped;
    }
    std::shared_ptr<zave::Tunnel> tunnel(std::string const& id) const override {
        std::lock_guard lock(m_mutex);
        auto it = m_tunnels.find(id);
        return it == m_tunnels.end() ? nullptr : it->second;
    }

    // TunnelServerControl
    zave::Server& server() override { return *this; }
    bool secure() const override { return std::is_base_of_v<zave::TlsServer, Base>; }
    std::vector<ConnectCall> connects() const override {
        std::lock_guard lock(m_mutex);
        return m_connectCalls;
    }
    std::vector<LaneRecord> lanes() const override {
        std::lock_guard lock(m_mutex);
        return m_lanes;
    }
    std::vector<std::string> closes() const override {
        std::lock_guard lock(m_mutex);
        return m_closes;
    }
    void reconnect(std::string const& peerId) override {
        {
            std::lock_guard lock(m_mutex);
            auto it = m_tunnels.find(peerId);
            if (it == m_tunnels.end()) throw std::runtime_error("no tunnel to " + peerId);
            auto tunnel = it->second;
            m_tasks.push_back([this, tunnel] { this->tunnel_connected(tunnel); });
        }
        m_cv.notify_all();
    }
    void stop() override {
        std::vector<std::shared_ptr<std::promise<std::string>>> hanging;
        {
            std::lock_guard lock(m_mutex);
            m_stopped = true;
            hanging.swap(m_hanging);
        }
        for (auto& p : hanging)
            p->set_exception(std::make_exception_ptr(std::runtime_error("tunnel server stopped")));
    }
    bool waitForConnects(std::size_t n, std::chrono::milliseconds timeout) const override {
        auto const end = std::chrono::steady_clock::now() + timeout;
        while (connects().size() < n) {
            if (std::chrono::steady_clock::now() >= end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }

private:
    // The server's I/O thread: emissions and connect results run here, in order.
    void run() {
        std::unique_lock lock(m_mutex);
        for (;;) {
            m_cv.wait(lock, [&] { return m_quit || !m_tasks.empty(); });
            if (m_tasks.empty() && m_quit) return;
            auto task = std::move(m_tasks.front());
            m_tasks.pop_front();
            lock.unlock();
            task();
            lock.lock();
        }
    }

    std::shared_ptr<TunnelScript> m_script;
    mutable std::mutex m_mutex;
    std::condition_variable m_cv;
    std::deque<std::function<void()>> m_tasks;
    bool m_quit = false;
    bool m_stopped = false;
    std::vector<ConnectCall> m_connectCalls;
    std::vector<LaneRecord> m_lanes;
    std::vector<std::string> m_closes;
    std::map<std::string, std::shared_ptr<TunnelDoubleTunnel>> m_tunnels;
    std::vector<std::shared_ptr<std::promise<std::string>>> m_hanging;
    std::thread m_io;
};

class TunnelServiceDouble : public zave::Service {
public:
    TunnelServiceDouble(std::shared_ptr<TunnelScript> script, zave::ServiceOptions const& options)
        : m_script(std::move(script)) {
        if (!options.certificate.empty() || !options.key.empty()) {
            auto s = std::make_shared<TunnelServerDouble<zave::TlsServer>>(m_script);
            m_server = s.get();
            m_variant = static_cast<zave::TlsServer*>(s.get());
            m_control = s;
        } else {
            auto s = std::make_shared<TunnelServerDouble<zave::TcpServer>>(m_script);
            m_server = s.get();
            m_variant = static_cast<zave::TcpServer*>(s.get());
            m_control = s;
        }
        m_script->addServer(m_control, options);
    }
    ~TunnelServiceDouble() override { m_control->stop(); }

    zave::ServerVariant server() override { return m_variant; }

    grpc::Status Open(grpc::ServerContext* context, zave::proto::OpenRequest const* request,
                      zave::proto::OpenResponse* response) override {
        return m_script->answerOpen(context, *request, response);
    }

private:
    std::shared_ptr<TunnelScript> m_script;
    // The test may keep the server after the service is gone; its connects then fail.
    std::shared_ptr<TunnelServerControl> m_control;
    zave::Server* m_server = nullptr;
    zave::ServerVariant m_variant;
};

// Installs a factory making service doubles for as long as it lives.
class TunnelDouble {
public:
    TunnelDouble() : m_script(std::make_shared<TunnelScript>()) {
        auto script = m_script;
        zave::setServiceFactory([script](zave::ServiceOptions const& options) -> std::unique_ptr<zave::Service> {
            return std::make_unique<TunnelServiceDouble>(script, options);
        });
    }
    ~TunnelDouble() { zave::setServiceFactory({}); }
    TunnelDouble(TunnelDouble const&) = delete;
    TunnelDouble& operator=(TunnelDouble const&) = delete;

    TunnelScript& script() { return *m_script; }
    void scriptPeer(std::string const& host, std::uint16_t port, std::string peerId,
                    std::string remoteAddress = {}) {
        m_script->scriptPeer(host, port, std::move(peerId), std::move(remoteAddress));
    }
    // The server of the latest service made (waits up to 30 s for the agent to make one).
    TunnelServerControl& server() {
        auto s = m_script->latestServer(std::chrono::seconds(30));
        if (!s) throw std::runtime_error("no tunnel service was made");
        return *s;
    }

private:
    std::shared_ptr<TunnelScript> m_script;
};

} // namespace zorv::test
