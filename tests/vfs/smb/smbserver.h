// Samba's smbd on a free loopback port, with its configuration, state and tdbsam user
// database under a temporary directory; started in the foreground and stopped with the
// fixture.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/freeport.h"
#include "tempdir.h"

extern char** environ;

namespace zorv::test {

class SmbServer {
public:
    static constexpr char const* User = "root";
    static constexpr char const* Password = "Sm8-secret pass";
    static constexpr char const* Share = "backup";

    // extraGlobal: more lines for the [global] section (protocol limits).
    explicit SmbServer(std::string const& extraGlobal = "") {
        namespace fs = std::filesystem;
        for (char const* d : {"lock", "state", "private", "cache", "pid", "log", "share"}) {
            fs::create_directories(dir_ / d);
        }
        conf_ = dir_ / "smb.conf";
        // A port found free can be taken by another test before smbd binds it: try anew.
        for (int attempt = 1;; ++attempt) {
            port_ = freePort();
            configure(extraGlobal);
            if (attempt == 1) {
                std::string const twice = std::string(Password) + "\n" + Password + "\n";
                int status = run({"/usr/bin/smbpasswd", "-c", conf_.string(), "-s", "-a", User}, twice);
                if (status != 0) throw std::runtime_error("smbpasswd failed: " + std::to_string(status));
            }
            try {
                start();
                return;
            } catch (std::runtime_error const&) {
                stop();
                if (attempt == 3) throw;
            }
        }
    }

    ~SmbServer() { stop(); }

    SmbServer(SmbServer const&) = delete;
    SmbServer& operator=(SmbServer const&) = delete;

    int port() const { return port_; }
    // The share's directory on the local disk.
    std::filesystem::path share() const { return dir_ / "share"; }

    // Kills the server at once, as a crash would; start() brings it back on its state.
    void kill() {
        if (stdin_ >= 0) ::close(stdin_);
        stdin_ = -1;
        if (pid_ <= 0) return;
        ::kill(-pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

    // SIGSTOP to the server and its per-connection children: connections are still accepted
    // by the kernel and never answered.
    void silence() {
        if (pid_ > 0) ::kill(-pid_, SIGSTOP);
    }
    void wake() {
        if (pid_ > 0) ::kill(-pid_, SIGCONT);
    }

    void stop() {
        if (stdin_ >= 0) ::close(stdin_);
        stdin_ = -1;
        if (pid_ <= 0) return;
        ::kill(-pid_, SIGTERM);
        for (int i = 0; i < 100; ++i) {
            if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ::kill(-pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    void configure(std::string const& extraGlobal) {
        auto d = [&](char const* name) { return (dir_ / name).string(); };
        std::ofstream(conf_) << "[global]\n"
                             << "  smb ports = " << port_ << "\n"
                             << "  interfaces = lo\n"
                             << "  bind interfaces only = yes\n"
                             << "  server role = standalone server\n"
                             << "  lock directory = " << d("lock") << "\n"
                             << "  state directory = " << d("state") << "\n"
                             << "  private dir = " << d("private") << "\n"
                             << "  cache directory = " << d("cache") << "\n"
                             << "  pid directory = " << d("pid") << "\n"
                             << "  log file = " << d("log") << "/log.%m\n"
                             << "  passdb backend = tdbsam:" << d("private") << "/passdb.tdb\n"
                             << "  map to guest = never\n"
                             << "  load printers = no\n"
                             << "  printcap name = /dev/null\n"
                             << "  disable spoolss = yes\n"
                             << extraGlobal << "[" << Share << "]\n"
                             << "  path = " << d("share") << "\n"
                             << "  read only = no\n";
    }

    static bool accepts(int port) {
        int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port));
        bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        ::close(s);
        return ok;
    }

    // Starts a program with the given standard input; waits for it unless wait is false.
    int run(std::vector<std::string> const& args, std::string const& input, bool wait = true,
            std::string const& output = "/dev/null") {
        int in[2];
        if (::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        std::vector<char*> argv;
        for (auto const& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        // A group of its own: smbd signals its whole process group when it ends, and the
        // fixture stops the server and its children together.
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attributes, 0);
        pid_t pid = -1;
        int r = ::posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), environ);
        posix_spawnattr_destroy(&attributes);
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        if (r != 0) {
            ::close(in[1]);
            throw std::runtime_error("cannot start " + args[0]);
        }
        if (!input.empty() && ::write(in[1], input.data(), input.size()) != static_cast<ssize_t>(input.size())) {
            ::close(in[1]);
            throw std::runtime_error("cannot feed " + args[0]);
        }
        if (!wait) {
            // smbd in the foreground ends when its standard input closes: held open here, it
            // closes with this process, so no server outlives a crashed test.
            stdin_ = in[1];
            pid_ = pid;
            return 0;
        }
        ::close(in[1]);
        int status = 0;
        ::waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

public:
    void start() {
        run({"/usr/sbin/smbd", "--foreground", "--no-process-group", "--debug-stdout", "-d", "1", "-s", conf_.string()},
            "", false, (dir_ / "log" / "smbd.out").string());
        for (int i = 0; i < 200; ++i) {
            if (accepts(port_)) {
                // Someone else's listener on the port would answer too; smbd, failing to bind
                // it, ends.
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                if (::waitpid(pid_, nullptr, WNOHANG) != pid_) return;
                pid_ = -1;
                throw std::runtime_error("smbd ended after start");
            }
            if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                std::ifstream log(dir_ / "log" / "smbd.out");
                std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
                throw std::runtime_error("smbd exited at start: " + text);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        throw std::runtime_error("smbd does not answer on its port");
    }

private:
    TempDir dir_holder_;
    std::filesystem::path const dir_ = dir_holder_.path();
    std::filesystem::path conf_;
    int port_ = 0;
    pid_t pid_ = -1;
    int stdin_ = -1;
};

}  // namespace zorv::test
