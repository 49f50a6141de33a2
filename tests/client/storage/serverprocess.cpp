/*
 * Runs the storage server program as a child process and gives clients gRPC channels to it. The
 * constructor settles the root, the node id and the certificates; start() then writes the
 * certificates out, forks, and waits for the child to print its port. The sign of m_pid tells
 * whether a child runs, so a second start() or kill() in a row does nothing. Options and keys are
 * kept across kill(), so a new start() serves the same repository under the same identity, on the
 * port the new child prints.
 */
#include "client/storage/testserver.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <grpcpp/security/credentials.h>

#include "common/config/testpeers.h"

using namespace std::chrono_literals;

namespace zorv::test {

namespace {

grpc::ChannelArguments channelArguments() {
    grpc::ChannelArguments arguments;
    // A channel of its own per client, so that a restarted server is reached afresh.
    arguments.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    arguments.SetMaxReceiveMessageSize(-1);
    return arguments;
}

} // namespace

// ---- the server as a program of its own

namespace {

std::filesystem::path serverProgram() {
    // Built beside the test programs; the build passes its place.
    return std::filesystem::path(ZORV_TEST_STORAGE_SERVER);
}

// Returns the number of the first line that begins with "port " ("port 4711" gives 4711) and drops
// other lines. The short poll lets the 60 s limit be checked even when the child prints nothing.
int readPort(int fd) {
    std::string text;
    auto const until = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < until) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 200) <= 0) continue;
        char c;
        auto n = ::read(fd, &c, 1);
        // End of file means the child exited or could not be executed. It is seen only because
        // start() has closed the parent's copy of the write end before calling here.
        if (n <= 0) return -1;
        if (c == '\n') {
            if (text.rfind("port ", 0) == 0) return std::stoi(text.substr(5));
            text.clear();
            continue;
        }
        text.push_back(c);
    }
    return -1;
}

} // namespace

StorageServerProcess::StorageServerProcess(Options options) : m_options(std::move(options)) {
    if (m_options.root.empty()) {
        m_dir = std::make_unique<TempDir>();
        // A level below the temporary directory, because start() puts "certs" beside the root,
        // which keeps both inside it.
        m_options.root = m_dir->path() / "repository";
    }
    if (m_options.node == UUID::null) m_options.node = UUID::random();
    m_ca = std::make_unique<TestCA>();
    m_server = std::make_unique<KeyPair>(m_ca->issue("localhost", {"localhost", "127.0.0.1"}));
    m_client = std::make_unique<KeyPair>(m_ca->issue("test-client", {"test-client"}));
    start();
}

StorageServerProcess::~StorageServerProcess() { kill(); }

void StorageServerProcess::start() {
    if (m_pid > 0) return;
    auto const certs = m_options.root.parent_path() / "certs";
    std::filesystem::create_directories(certs);
    auto put = [&](char const* name, std::string const& text) {
        auto path = certs / name;
        std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
        return path.string();
    };
    std::vector<std::string> args = {serverProgram().string(),
                                      "--root", m_options.root.string(),
                                      "--node", to_string(m_options.node),
                                      "--suite", std::to_string(m_options.suite),
                                      "--compression", std::to_string(m_options.compression),
                                      "--presets", std::to_string(m_options.presets)};
    if (m_options.tls) {
        args.insert(args.end(), {"--ca", put("ca.pem", m_ca->certPem()), "--cert", put("server.pem", m_server->certPem),
                                 "--key", put("server.key", m_server->keyPem)});
    }
    // The pointers lead into the strings of args, so they are taken after the last insert, which
    // may move those strings.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    int out[2];
    // Both ends close at exec; only the copy that dup2 puts on descriptor 1 stays open in the
    // program.
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    int const pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        // Nothing outlives the test: the server dies with its parent.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        ::dup2(out[1], 1);
        int devnull = ::open("/dev/null", O_RDWR);
        ::dup2(devnull, 0);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(out[1]);
    m_pid = pid;
    m_port = readPort(out[0]);
    ::close(out[0]);
    if (m_port <= 0) {
        kill();
        throw std::runtime_error("the storage server program did not start");
    }
}

void StorageServerProcess::kill() {
    if (m_pid <= 0) return;
    ::kill(m_pid, SIGKILL);
    // Waiting reaps the child, so on return the process is gone and its files can be opened by the
    // next one.
    int status = 0;
    ::waitpid(m_pid, &status, 0);
    m_pid = -1;
}

std::string StorageServerProcess::address() const { return "127.0.0.1:" + std::to_string(m_port); }

std::shared_ptr<grpc::Channel> StorageServerProcess::channel() {
    if (!m_options.tls)
        return grpc::CreateCustomChannel(address(), grpc::InsecureChannelCredentials(), channelArguments());
    grpc::SslCredentialsOptions tls;
    tls.pem_root_certs = m_ca->certPem();
    tls.pem_private_key = m_client->keyPem;
    tls.pem_cert_chain = m_client->certPem;
    return grpc::CreateCustomChannel(address(), grpc::SslCredentials(tls), channelArguments());
}

TestCA& StorageServerProcess::ca() { return *m_ca; }
KeyPair const& StorageServerProcess::clientKeys() const { return *m_client; }

} // namespace zorv::test
