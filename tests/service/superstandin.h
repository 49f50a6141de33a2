#pragma once

// The super service's stand-in on a socket in the test's directory, without its export table:
// requests are recorded, answers come from scripted files.

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>

namespace zorv::test {

class SuperStandin {
public:
    explicit SuperStandin(std::filesystem::path dir) : m_dir(std::move(dir)) {
        std::filesystem::create_directories(m_dir);
        auto const socket = (m_dir / "super.sock").string();
        auto const state = m_dir.string();
        m_pid = ::fork();
        if (m_pid == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            ::execl(ZORV_SUPER_STANDIN, ZORV_SUPER_STANDIN, "--socket", socket.c_str(), "--state", state.c_str(),
                    "--no-exports", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        for (int i = 0; i < 3000 && !std::filesystem::exists(m_dir / "ready"); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (!std::filesystem::exists(m_dir / "ready")) throw std::runtime_error("super-standin did not start");
        ::setenv("__ZORV_SUPER_SOCKET", socket.c_str(), 1);
    }
    ~SuperStandin() { stop(); }

    void stop() {
        if (m_pid <= 0) return;
        ::kill(m_pid, SIGTERM);
        ::waitpid(m_pid, nullptr, 0);
        m_pid = -1;
    }

    // Scripts an answer: "METHOD.fail" ("CODE message") or "METHOD.reply" (text format).
    void script(std::string const& name, std::string const& content) const {
        std::ofstream(m_dir / name) << content;
    }
    std::string read(std::string const& name) const {
        std::ifstream in(m_dir / name);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    std::string requests() const { return read("requests.log"); }

private:
    std::filesystem::path m_dir;
    pid_t m_pid = -1;
};

} // namespace zorv::test
