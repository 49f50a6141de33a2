#pragma once

// The director's event-queue service as tests need it: a real gRPC server on a loopback port
// that records every posted event and answers as the test says (a status N times, silence),
// and can be stopped and started again on the same port.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "common/freeport.h"
#include "eventqueue.grpc.pb.h"

namespace zorv::test {

class DispatchServer final : public proto::eventqueue::Dispatch::Service {
public:
    DispatchServer() { start(); }
    ~DispatchServer() override { stop(); }

    void start() {
        // A claimed port, so that nobody takes it while the server is down between two starts.
        if (m_port == 0) m_port = freePort();
        grpc::ServerBuilder builder;
        int chosen = 0;
        builder.AddListeningPort("127.0.0.1:" + std::to_string(m_port),
                                 grpc::InsecureServerCredentials(), &chosen);
        builder.RegisterService(this);
        m_server = builder.BuildAndStart();
        if (!m_server) throw std::runtime_error("dispatch server did not start");
        m_port = chosen;
    }
    void stop() {
        if (m_server) m_server->Shutdown(std::chrono::system_clock::now());
        m_server.reset();
    }
    int port() const { return m_port; }

    // The next n posts are answered with status (and not recorded).
    void failNext(int n, grpc::Status status) {
        std::lock_guard lock(m_mutex);
        m_failures = n;
        m_failure = std::move(status);
    }
    void setSilent(bool silent) { m_silent = silent; }

    std::vector<proto::Event> events() {
        std::lock_guard lock(m_mutex);
        return m_events;
    }
    int attempts() {
        std::lock_guard lock(m_mutex);
        return m_attempts;
    }
    // Posts that have arrived, answered or not (a silent server holds them).
    int arrived() const { return m_arrived.load(); }
    // Waits (generously) until at least n events were accepted.
    bool waitForEvents(std::size_t n, std::chrono::seconds limit = std::chrono::seconds(60)) {
        std::unique_lock lock(m_mutex);
        return m_cv.wait_for(lock, limit, [&] { return m_events.size() >= n; });
    }

    grpc::Status Post(grpc::ServerContext* context, proto::eventqueue::PostRequest const* request,
                      proto::eventqueue::PostResponse*) override {
        ++m_arrived;
        while (m_silent && !context->IsCancelled())
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::lock_guard lock(m_mutex);
        ++m_attempts;
        if (m_failures > 0) {
            --m_failures;
            return m_failure;
        }
        m_events.push_back(request->event());
        m_cv.notify_all();
        return grpc::Status::OK;
    }

private:
    std::unique_ptr<grpc::Server> m_server;
    int m_port = 0;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<proto::Event> m_events;
    int m_attempts = 0;
    int m_failures = 0;
    grpc::Status m_failure;
    std::atomic<bool> m_silent{false};
    std::atomic<int> m_arrived{0};
};

} // namespace zorv::test
