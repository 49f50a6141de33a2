// scripts/try-backup end to end (root): it backs up and restores through a real mirrowd and
// ends 0; a step that fails, Ctrl-C in the middle of a backup, or the terminal it runs in
// closing then, still leaves no loop device, mount, process or folder behind.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <stdexcept>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/jobending.h"
#include "scripts/terminal.h"
#include "tempdir.h"

namespace zorv::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string contents(fs::path const& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Where the script's output goes: a file; or a pipe to a `tee` in the script's own process
// group, as `try-backup | tee LOG` in a terminal runs, which the same Ctrl-C ends (standard
// error into a file of its own, or `2>&1` into the pipe too).
enum class Output { File, Tee, TeeBoth };

// The script in a process group of its own (as a terminal's Ctrl-C reaches a foreground
// job), its folders under `dir`, its output in a file (what tee wrote, for a pipe).
class Script {
public:
    Script(fs::path const& dir, std::string const& failAt, int diskMiB = 0, Output output = Output::File)
        : m_out(dir / "out.log"), m_tmp(dir / "tmp") {
        fs::create_directories(m_tmp);
        std::vector<std::string> env{"PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
                                     "TMPDIR=" + m_tmp.string(), std::string("BUILD=") + ZORV_BUILD_DIR};
        if (!failAt.empty()) env.push_back("TRY_BACKUP_FAIL_AT=" + failAt);
        if (diskMiB) env.push_back("TRY_BACKUP_DISK_MIB=" + std::to_string(diskMiB));
        std::string const script = fs::path(ZORV_SOURCE_DIR) / "scripts" / "try-backup";
        int pipe[2] = {-1, -1};
        if (output != Output::File && ::pipe2(pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        m_pid = ::fork();
        if (m_pid == 0) {
            ::setpgid(0, 0);
            int const fd = output == Output::TeeBoth
                               ? -1
                               : ::open((output == Output::Tee ? dir / "err.log" : m_out).c_str(),
                                        O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(output == Output::File ? fd : pipe[1], 1);
            ::dup2(output == Output::TeeBoth ? pipe[1] : fd, 2);
            std::vector<char*> envp;
            for (auto& e : env) envp.push_back(e.data());
            envp.push_back(nullptr);
            ::execle("/bin/bash", "bash", script.c_str(), static_cast<char*>(nullptr), envp.data());
            ::_exit(127);
        }
        ::setpgid(m_pid, m_pid);
        m_group = m_pid;
        if (output == Output::File) return;
        m_tee = ::fork();
        if (m_tee == 0) {
            ::setpgid(0, m_group);
            ::signal(SIGINT, SIG_DFL);
            sigset_t none;
            ::sigemptyset(&none);
            ::sigprocmask(SIG_SETMASK, &none, nullptr);
            ::dup2(pipe[0], 0);
            int const null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, 1);
            ::execl("/usr/bin/tee", "tee", m_out.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::setpgid(m_tee, m_group);
        ::close(pipe[0]);
        ::close(pipe[1]);
    }
    ~Script() {
        if (m_pid > 0) {
            ::kill(-m_group, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
        if (m_tee > 0) {
            ::kill(m_tee, SIGKILL);
            ::waitpid(m_tee, nullptr, 0);
        }
    }

    std::string output() const { return contents(m_out); }
    fs::path const& tmp() const { return m_tmp; }
    pid_t group() const { return m_group; }

    // Waits until the output holds every text; false when the script ended first.
    bool waitFor(std::vector<std::string> const& texts) {
        auto const until = std::chrono::steady_clock::now() + 5min;
        while (std::chrono::steady_clock::now() < until) {
            auto const out = output();
            bool all = true;
            for (auto const& t : texts) all = all && out.find(t) != std::string::npos;
            if (all) return true;
            if (m_pid <= 0 || ::waitpid(m_pid, nullptr, WNOHANG) != 0) return false;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }
    void interrupt() const { signal(SIGINT); }
    // To its whole group, as a terminal sends its signals to the foreground job.
    void signal(int sig) const { ::kill(-m_group, sig); }

    // The exit status once it ended within the time, else -1.
    int waitFor(std::chrono::milliseconds time) {
        auto const until = std::chrono::steady_clock::now() + time;
        while (std::chrono::steady_clock::now() < until) {
            if (int const status = ended(); status >= 0) return status;
            std::this_thread::sleep_for(10ms);
        }
        return -1;
    }
    // The exit status once it has ended, else -1; at once.
    int ended() {
        int status = 0;
        if (m_pid <= 0 || ::waitpid(m_pid, &status, WNOHANG) != m_pid) return -1;
        m_pid = -1;
        reapReader();
        return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
    }
    // The exit status, or 1000 + the signal.
    int wait() {
        int status = 0;
        ::waitpid(m_pid, &status, 0);
        m_pid = -1;
        reapReader();
        return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
    }

private:
    // The pipe's reader ends with the Ctrl-C, or once the script's output closes; a zombie of it
    // would count as a process of the group left running.
    void reapReader() {
        if (m_tee <= 0) return;
        bool reaped = false;
        for (int i = 0; i < 500 && !reaped; ++i) {
            reaped = ::waitpid(m_tee, nullptr, WNOHANG) == m_tee;
            if (!reaped) std::this_thread::sleep_for(10ms);
        }
        if (!reaped) {
            ::kill(m_tee, SIGKILL);
            ::waitpid(m_tee, nullptr, 0);
        }
        m_tee = -1;
    }

    fs::path m_out, m_tmp;
    pid_t m_pid = -1;
    pid_t m_group = -1;
    pid_t m_tee = -1;
};

// What the script might have left below dir: loop devices over its files, mounts, folders, and
// processes of its group; and the remote-storage folder its agent made, named by the id the
// output gives it.
std::vector<std::string> leftovers(fs::path const& dir, fs::path const& tmp, pid_t group, std::string const& output) {
    std::vector<std::string> out;
    std::smatch agent;
    if (std::regex_search(output, agent, std::regex("\n  agent ([0-9a-f-]{36}) serving on ")))
        for (char const* base : {"/var/run/zorv-agent/", "/tmp/zorv-agent/"})
            if (fs::exists(base + std::string(agent[1]))) out.push_back(std::string("left ") + base + std::string(agent[1]));
    std::string const prefix = dir.string() + "/";
    for (auto const& entry : fs::directory_iterator("/sys/block")) {
        std::ifstream backing(entry.path() / "loop/backing_file");
        std::string file;
        if (std::getline(backing, file) && file.rfind(prefix, 0) == 0)
            out.push_back(entry.path().filename().string() + " over " + file);
    }
    std::ifstream mounts("/proc/mounts");
    for (std::string source, point, rest; mounts >> source >> point && std::getline(mounts, rest);)
        if (point.rfind(prefix, 0) == 0) out.push_back("mount " + point);
    for (auto const& entry : fs::directory_iterator(tmp)) out.push_back("left " + entry.path().string());
    // A process of its group that was just killed may still be on its way out (a zombie until
    // its new parent reaps it).
    for (int i = 0; i < 200 && ::kill(-group, 0) == 0; ++i) std::this_thread::sleep_for(10ms);
    if (::kill(-group, 0) == 0) {
        out.push_back("processes of its group still run");
        for (auto const& entry : fs::directory_iterator("/proc")) {
            auto const pid = entry.path().filename().string();
            if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
            auto const stat = contents(entry.path() / "stat");
            auto const close = stat.rfind(')');
            if (close == std::string::npos) continue;
            std::istringstream fields(stat.substr(close + 1));
            std::string state;
            pid_t ppid = 0, pgid = 0;
            fields >> state >> ppid >> pgid;
            if (pgid == group)
                out.push_back("process " + pid + " (" + state + ", parent " + std::to_string(ppid) + ") " +
                              contents(entry.path() / "cmdline"));
        }
    }
    // The services it starts in sessions of their own: their arguments or environment name
    // its folder.
    std::string const self = std::to_string(::getpid());
    for (auto const& entry : fs::directory_iterator("/proc")) {
        auto const pid = entry.path().filename().string();
        if (pid.find_first_not_of("0123456789") != std::string::npos || pid == self) continue;
        for (char const* file : {"cmdline", "environ"})
            if (contents(entry.path() / file).find(tmp.string()) != std::string::npos) {
                out.push_back("process " + pid + " " + contents(entry.path() / "comm"));
                break;
            }
    }
    return out;
}

class TryBackupScript : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root (loop devices, mounts)";
        if (!fs::exists("/dev/loop-control")) GTEST_SKIP() << "no loop devices here";
        for (char const* tool : {"/usr/sbin/mkfs.xfs", "/usr/sbin/sgdisk", "/usr/sbin/mkfs.ext4", "/usr/bin/ss"})
            if (!fs::exists(tool)) GTEST_SKIP() << tool << " missing";
    }
    TempDir dir;
};

TEST_F(TryBackupScript, BacksUpAndRestoresThenRemovesEverything) {
    Script script(dir.path(), "");
    int const status = script.wait();
    auto const out = script.output();
    EXPECT_EQ(status, 0) << out;
    // Each step in order, each with its time.
    std::vector<std::string> const steps{"] a reflink xfs", "] the snapshot driver's stand-in",
                                         "] a 64 MiB loop disk", "] mirrowd --storage -g -l",
                                         "] a full backup", "type full", "] files change",
                                         "] an incremental backup", "type incremental",
                                         "] the full point restored", "the files are those of the full backup",
                                         "] the incremental point restored",
                                         "the files are those of the incremental backup", "] removing what it made",
                                         "try-backup: done"};
    std::size_t at = 0;
    for (auto const& s : steps) {
        auto const found = out.find(s, at);
        ASSERT_NE(found, std::string::npos) << "missing or out of order: " << s << "\n" << out;
        at = found;
    }
    EXPECT_TRUE(std::regex_search(out, std::regex("\n  agent [0-9a-f-]{36} serving on "))) << out;
    // What mirrowctl shows during each job was taken while that job ran: the job list after the
    // monitor's sample still has it running, and no job's step shows its service without it; a
    // job that ended before a sample caught it says so.
    struct Step {
        std::string line, service;
    };
    for (auto const& step : {Step{"] a full backup", "Backup"}, Step{"] an incremental backup", "Backup"},
                             Step{"] the full point restored", "Restore"},
                             Step{"] the incremental point restored", "Restore"}}) {
        SCOPED_TRACE(step.line);
        auto const begin = out.find(step.line);
        auto const end = out.find("\n[", begin + 1);
        ASSERT_NE(end, std::string::npos) << out;
        auto const part = out.substr(begin, end - begin);
        EXPECT_EQ(part.find(step.service + " jobs: none"), std::string::npos) << part;
        std::smatch m;
        if (std::regex_search(part, m, std::regex("mirrowctl monitor -r -c 1, while job ([0-9a-f]{8}) runs:"))) {
            auto const list = part.find("mirrowctl list jobs, just after:", m.position(0));
            ASSERT_NE(list, std::string::npos) << part;
            // The job's own lines come as the client writes them, also into a file: the one
            // that made the script take the sample is before it.
            auto const started = part.find("\n  job " + std::string(m[1]));
            EXPECT_LT(started, static_cast<std::size_t>(m.position(0))) << part;
            EXPECT_TRUE(std::regex_search(part.substr(list), std::regex("\n  \\| +" + std::string(m[1]) + " .* RUNNING ")))
                << part;
        } else {
            EXPECT_NE(part.find("mirrowctl: no sample while the job ran"), std::string::npos) << part;
        }
    }
    std::size_t checks = 0;
    for (auto p = out.find("Pass 5: Checking group summary"); p != std::string::npos;
         p = out.find("Pass 5: Checking group summary", p + 1))
        ++checks;
    EXPECT_EQ(checks, 2u) << "fsck of both restores";
    EXPECT_EQ(leftovers(dir.path(), script.tmp(), script.group(), out), std::vector<std::string>{}) << out;
}

// A failure at the start of a step: with only the stand-in up, with the agent and its mounts
// up between the backups, and with the restored disk attached.
TEST_F(TryBackupScript, AFailingStepStillRemovesEverything) {
    for (std::string const step : {"standin", "incremental", "check-full"}) {
        SCOPED_TRACE(step);
        Script script(dir.path(), step);
        int const status = script.wait();
        auto const out = script.output();
        EXPECT_EQ(status, 1) << out;
        EXPECT_NE(out.find("failing at step " + step), std::string::npos) << out;
        EXPECT_NE(out.find("] removing what it made"), std::string::npos) << out;
        EXPECT_EQ(out.find("try-backup: done"), std::string::npos) << out;
        EXPECT_EQ(leftovers(dir.path(), script.tmp(), script.group(), out), std::vector<std::string>{}) << out;
    }
}

// The agent's log in a run's folder `tmp`, opened while the run goes on and read when all is
// over: the script removes it with its folder.
std::ifstream agentLogIn(fs::path const& tmp) {
    std::ifstream log;
    for (auto const& entry : fs::directory_iterator(tmp))
        if (fs::exists(entry.path() / "mirrowd.log")) log.open(entry.path() / "mirrowd.log");
    return log;
}

void interruptDuringABackup(fs::path const& dir, Output output) {
    Script script(dir, "", 768, output);
    ASSERT_TRUE(script.waitFor({"] a full backup", "started"})) << script.output();
    auto agentLog = agentLogIn(script.tmp());
    ASSERT_TRUE(agentLog.is_open());
    // Bash drops a Ctrl-C that a foreground command of the script ended normally on (it takes
    // it as handled there), as a user then presses Ctrl-C again.
    int status = -1;
    for (int i = 0; i < 100 && status < 0; ++i) {
        script.interrupt();
        status = script.waitFor(500ms);
    }
    auto const out = script.output();
    std::smatch m;
    ASSERT_TRUE(std::regex_search(out, m, std::regex("job ([0-9a-f-]{36}) started"))) << out;
    std::string const job = m[1];
    std::string const errors = output == Output::Tee ? contents(dir / "err.log") : out;
    // 130; or 2 when bash 5.2 took the Ctrl-C while expanding a command substitution and
    // misparsed the trap (it says so, where its standard error is still read): the run still
    // ends, and cleans up.
    bool const misparsed = errors.find("interrupt trap: line") != std::string::npos;
    EXPECT_TRUE(status == 130 || (status == 2 && misparsed)) << status << "\n" << out << errors;
    EXPECT_EQ(leftovers(dir, script.tmp(), script.group(), out), std::vector<std::string>{}) << out << errors;
    auto const ending = loggedEnding(agentLog, job);
    if (output != Output::File) {
        // Cancelled; or already succeeded when the interrupts that bash dropped outlasted the job.
        EXPECT_TRUE(ending == "canceled" || ending == "succeeded") << ending << "\n" << out << errors;
        return;
    }
    EXPECT_NE(out.find("] removing what it made"), std::string::npos) << out;
    EXPECT_EQ(out.find("try-backup: done"), std::string::npos) << out;
    auto const cancelling = out.find("] cancelling the backup job " + job + " through the Backup service");
    auto const succeeded = out.find("job " + job + " succeeded");
    // The agent's log goes with the folder: its last lines are shown before it goes, and no
    // line sends the user to it afterwards.
    auto const shown = out.find("try-backup: the last lines of the agent's log (");
    EXPECT_NE(shown, std::string::npos) << out;
    EXPECT_NE(out.find("\n  | ", shown), std::string::npos) << out;
    EXPECT_EQ(out.find("see the agent's log"), std::string::npos) << out;
    EXPECT_LT(shown, out.find("] removing what it made")) << out;
    // The job may end before any interrupt is taken (a loaded machine's Ctrl-Cs that bash
    // dropped can outlast a whole backup): then nothing runs to be cancelled, and the clean-up
    // alone is what there is to check.
    if (cancelling == std::string::npos && succeeded != std::string::npos) {
        EXPECT_LT(succeeded, out.find("] removing what it made")) << out;
        EXPECT_EQ(ending, "succeeded");
        return;
    }
    ASSERT_NE(cancelling, std::string::npos) << out;
    // Cancelled; or, when the interrupts that bash dropped outlasted the job, it had already
    // succeeded before the cancel, which its service then refused.
    auto const canceled = out.find("job " + job + " canceled", cancelling);
    if (succeeded < cancelling) {
        EXPECT_NE(out.find("job " + job + ": cancel refused", cancelling), std::string::npos) << out;
    } else {
        EXPECT_NE(out.find("job " + job + ": cancel asked", cancelling), std::string::npos) << out;
        EXPECT_NE(canceled, std::string::npos) << out;
        EXPECT_LT(canceled, out.find("] removing what it made")) << out;
        // Said once, by the cancel.
        EXPECT_EQ(out.find("job " + job + " canceled", canceled + 1), std::string::npos) << out;
        EXPECT_EQ(ending, "canceled");
    }
}

// Ctrl-C while the full backup's job runs: the job is cancelled through the Backup service
// (the agent's log says it ended cancelled) before anything is removed. A larger disk keeps the
// job running for the few tries an interrupt may take (see below). Into a pipe whose reader the
// same Ctrl-C ends, the cleanup's output is lost, and nothing else: the agent's log, held open
// here, says how the job ended.
TEST_F(TryBackupScript, InterruptDuringABackupCancelsItAndRemovesEverything) {
    // Named as the folder of each run: into a file, `| tee`, `2>&1 | tee`.
    struct Case {
        char const* what;
        Output output;
    };
    for (auto const& c : {Case{"file", Output::File}, Case{"tee", Output::Tee}, Case{"tee-both", Output::TeeBoth}}) {
        SCOPED_TRACE(c.what);
        auto const run = dir / c.what;
        fs::create_directories(run);
        interruptDuringABackup(run, c.output);
    }
}

// The first hang-up, interrupt or stop while a backup runs begins the cleanup, and further
// signals never cut it short: more of the same kind every 20 ms (keys pressed again, a terminal
// that hangs up twice) until the cleanup has begun, then signals of all three kinds every 20 ms
// all through it. It ends with the first one's status, the job cancelled, nothing left. (Not
// a flood: bash 5.2 itself can hang under thousands of signals a second.)
TEST_F(TryBackupScript, SignalsAfterTheFirstNeverCutTheCleanupShort) {
    struct Case {
        char const* what;
        int first;
        int status;
    };
    for (auto const& c : {Case{"hang-up", SIGHUP, 129}, Case{"interrupt", SIGINT, 130}, Case{"stop", SIGTERM, 143}}) {
        SCOPED_TRACE(c.what);
        auto const run = dir / c.what;
        fs::create_directories(run);
        Script script(run, "", 768);
        ASSERT_TRUE(script.waitFor({"] a full backup", "started"})) << script.output();
        auto agentLog = agentLogIn(script.tmp());
        ASSERT_TRUE(agentLog.is_open());
        // (Bash may also drop a Ctrl-C that a foreground command ended normally on.)
        int status = -1;
        auto begun = [&script] { return script.output().find("try-backup: step full failed") != std::string::npos; };
        for (int i = 0; i < 3000 && status < 0 && !begun(); ++i) {
            script.signal(c.first);
            status = script.waitFor(20ms);
        }
        // Then all three until it has ended.
        int const storm[] = {SIGHUP, SIGINT, SIGTERM};
        for (int i = 0; status < 0 && i < 6000; ++i) {
            script.signal(storm[i % 3]);
            status = script.waitFor(20ms);
        }
        auto const out = script.output();
        bool const misparsed = out.find("interrupt trap: line") != std::string::npos;
        EXPECT_TRUE(status == c.status || (c.first == SIGINT && status == 2 && misparsed)) << status << "\n" << out;
        EXPECT_NE(out.find("try-backup: step full failed (status " + std::to_string(c.status) + ")"), std::string::npos)
            << out;
        EXPECT_NE(out.find("] removing what it made"), std::string::npos) << out;
        EXPECT_EQ(leftovers(run, script.tmp(), script.group(), out), std::vector<std::string>{}) << out;
        std::smatch m;
        ASSERT_TRUE(std::regex_search(out, m, std::regex("job ([0-9a-f-]{36}) started"))) << out;
        auto const ending = loggedEnding(agentLog, m[1]);
        // Cancelled; or already succeeded when the interrupts that bash dropped outlasted it.
        EXPECT_TRUE(ending == "canceled" || (c.first == SIGINT && ending == "succeeded")) << ending << "\n" << out;
    }
}

// The terminal closes while a backup runs (the full one: the incremental one of a run can end
// within the moment a hang-up takes): try-backup typed at an interactive shell, alone or into
// `| tee LOG`. It ends 129, its job cancelled through the Backup service, nothing left.
void closeTheTerminalDuringABackup(fs::path const& dir, bool tee) {
    auto const tmp = dir / "tmp";
    fs::create_directories(tmp);
    Adopter adopter;
    Terminal terminal({"PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", "TMPDIR=" + tmp.string(),
                       std::string("BUILD=") + ZORV_BUILD_DIR, "TRY_BACKUP_DISK_MIB=768"});
    ASSERT_TRUE(terminal.waitFor({"tb$ "}, 60s)) << terminal.output();
    std::string const script = (fs::path(ZORV_SOURCE_DIR) / "scripts" / "try-backup").string();
    terminal.type(tee ? script + " 2>&1 | tee " + (dir / "out.log").string() : script);
    ASSERT_TRUE(terminal.waitFor({"] a full backup", "started"})) << terminal.output();
    // The script, and the process group of its job (the terminal's foreground group).
    pid_t pid = -1;
    for (auto const& [child, line] : childrenOf(terminal.shell()))
        if (line.find(script) != std::string::npos && line.find("tee ") == std::string::npos) pid = child;
    ASSERT_GT(pid, 0) << terminal.output();
    pid_t const group = ::getpgid(pid);
    ASSERT_GT(group, 0);
    auto agentLog = agentLogIn(tmp);
    ASSERT_TRUE(agentLog.is_open());

    terminal.close();
    int const status = Adopter::waitFor(pid, 5min);
    auto const out = terminal.output();
    EXPECT_EQ(status, 129) << out;
    // The shell, and what else of the job the kernel hung up (`tee`).
    terminal.reapShell();
    for (int i = 0; i < 100 && ::kill(-group, 0) == 0; ++i) {
        Adopter::reapEnded();
        std::this_thread::sleep_for(20ms);
    }
    std::smatch m;
    ASSERT_TRUE(std::regex_search(out, m, std::regex("job ([0-9a-f-]{36}) started"))) << out;
    EXPECT_EQ(leftovers(dir, tmp, group, out), std::vector<std::string>{}) << out;
    EXPECT_EQ(loggedEnding(agentLog, m[1]), "canceled") << out;
}

// A terminal window that closes sends two hang-ups; the second must not cut the cleanup that
// the first began short.
TEST_F(TryBackupScript, ATerminalThatClosesDuringABackupCancelsItAndRemovesEverything) {
    for (bool const tee : {false, true}) {
        SCOPED_TRACE(tee ? "try-backup 2>&1 | tee LOG" : "try-backup");
        auto const run = dir / (tee ? "tee" : "alone");
        fs::create_directories(run);
        closeTheTerminalDuringABackup(run, tee);
    }
}

}  // namespace
}  // namespace zorv::test
