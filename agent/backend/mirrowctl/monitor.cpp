#include <signal.h>

#include <iostream>

#include "backend/mirrowctl/mirrowctl.h"
#include "client/monitor/monitorclient.h"
#include "client/monitor/monitorscreen.h"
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
} // namespace

void monitorRaw(std::chrono::milliseconds period, int count) {
    MonitorClient client(channel());
    auto result = client.Start(
        period,
        [](nlohmann::json const& sample) {
            std::cout << sample.dump(4, ' ', false, nlohmann::json::error_handler_t::replace) << std::endl;
            return true;
        },
        static_cast<std::int64_t>(count));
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
    auto result = client.Start(
        period,
        [&](nlohmann::json const& sample) {
            zorv::monitor::monitorQueues(sample, queueSink);
            zorv::monitor::monitorStorage(sample, storageSink);
            return true;
        },
        static_cast<std::int64_t>(count));
    if (!result) throw result.error();
}

} // namespace mirrowctl
