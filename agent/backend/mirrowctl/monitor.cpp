#include <signal.h>

#include <iostream>

#include "backend/mirrowctl/mirrowctl.h"
#include "client/monitor/monitorclient.h"
#include "client/monitor/monitorscreen.h"
#include "errors.pb.h"
#include "os/zorvncurses/zorvncurses.h"

namespace mirrowctl {

namespace {
// Gives the terminal back before the signal ends the process as it would have.
void restoreAndDie(int signal) {
    zorv::ncurses::MainWindow::restoreTerminal();
    ::signal(signal, SIG_DFL);
    ::raise(signal);
}

class TerminalGuard {
public:
    TerminalGuard() {
        struct sigaction action {};
        action.sa_handler = restoreAndDie;
        sigemptyset(&action.sa_mask);
        ::sigaction(SIGINT, &action, &m_int);
        ::sigaction(SIGTERM, &action, &m_term);
    }
    ~TerminalGuard() {
        ::sigaction(SIGINT, &m_int, nullptr);
        ::sigaction(SIGTERM, &m_term, nullptr);
    }

private:
    struct sigaction m_int {};
    struct sigaction m_term {};
};

// The stream ended with the agent's stop (its own UNAVAILABLE, the cut of the call at the
// stop, or the connection gone) after samples came: one line says so, and the tool ends as
// for an agent it cannot reach.
[[noreturn]] void agentStopped(zorv::Error const& error) {
    zorv::Error const stopped(zorv::proto::make_error_code(zorv::proto::errors::GRPC_UNAVAILABLE), error.what(),
                              zorv::proto::Error::SEV_ERROR);
    throw LedFailure(stopped, "mirrowctl: the agent at " + agentAddress() + " stopped\n", true);
}

bool endedByStop(zorv::Error const& error, std::int64_t samples) {
    return samples > 0 && (error.code() == zorv::proto::make_error_code(zorv::proto::errors::GRPC_UNAVAILABLE) ||
                           error.code() == zorv::proto::make_error_code(zorv::proto::errors::GRPC_CANCELLED));
}
} // namespace

void monitorRaw(std::chrono::milliseconds period, int count) {
    MonitorClient client(channel());
    std::int64_t samples = 0;
    auto result = client.Start(
        period,
        [&samples](nlohmann::json const& sample) {
            ++samples;
            std::cout << sample.dump(4, ' ', false, nlohmann::json::error_handler_t::replace) << std::endl;
            return true;
        },
        static_cast<std::int64_t>(count));
    if (!result && endedByStop(result.error(), samples)) agentStopped(result.error());
    if (!result) throw result.error();
}

void monitor(std::chrono::milliseconds period, int count) {
    // Installed before curses mode starts, removed after it ended (members destroyed in
    // reverse order).
    TerminalGuard guard;
    auto main = zorv::ncurses::MainWindow::get();
    auto const [rows, columns] = main->size();
    int const queueRows = 5;
    auto queues = main->child(queueRows, columns, 0, 0);
    auto storage = main->child(rows - queueRows, columns, queueRows, 0);
    zorv::monitor::Sink queueSink = [&](zorv::monitor::Table const& t) { zorv::monitor::windowTable(t, queues); };
    zorv::monitor::Sink storageSink = [&](zorv::monitor::Table const& t) { zorv::monitor::windowTable(t, storage); };
    MonitorClient client(channel());
    std::int64_t samples = 0;
    auto result = client.Start(
        period,
        [&](nlohmann::json const& sample) {
            ++samples;
            zorv::monitor::monitorQueues(sample, queueSink);
            zorv::monitor::monitorStorage(sample, storageSink);
            return true;
        },
        static_cast<std::int64_t>(count));
    if (!result && endedByStop(result.error(), samples)) agentStopped(result.error());
    if (!result) throw result.error();
}

} // namespace mirrowctl
