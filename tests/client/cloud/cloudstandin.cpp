/*
 * Runs a separate server process for tests and talks to it through files in one state directory.
 * Setters write JSON files there, and requests() reads back the log of what arrived. The
 * constructor issues a certificate, writes the first account, makes its own CA the candidate
 * bundle and then calls start(), which waits for a ports file as the ready signal. State files and
 * port numbers outlast kill(), so a later start() resumes with the same data and URLs.
 */
#include "client/cloud/cloudstandin.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/rand.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "common/freeport.h"
#include "os/certs.h"

namespace zorv::test {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Two digits per byte, high half first: 0xA7 gives 10 and 7, hence "a7", and randomHex(4) returns
// 8 characters.
std::string randomHex(std::size_t bytes) {
    std::string raw(bytes, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes)) != 1)
        throw std::runtime_error("RAND_bytes failed");
    static char const digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char ch : raw) {
        out += digits[ch >> 4];
        out += digits[ch & 15];
    }
    return out;
}

// A file that cannot be opened yields an empty string, not an error, so start() can quote the
// error log even if it was never created.
std::string readFile(fs::path const& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The stand-in reads state at any moment: a file is replaced whole, never seen half-written.
void writeFile(fs::path const& path, std::string const& data) {
    // The temporary name stays in the target's directory, since a rename replaces a file in one
    // step only within a file system.
    auto tmp = path;
    tmp += ".tmp";
    {
        // The inner scope closes the stream, so buffered data is written out before the rename.
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out << data;
        if (!out) throw std::runtime_error("cannot write " + tmp.string());
    }
    fs::rename(tmp, path);
}

} // namespace

CloudStandin::CloudStandin() {
    auto pair = m_ca.issue("127.0.0.1", {"127.0.0.1", "localhost"});
    writeFile(m_dir / "ca.pem", m_ca.certPem());
    writeFile(m_dir / "server.pem", pair.certPem);
    writeFile(m_dir / "server.key", pair.keyPem);
    // setState() does not create directories, so this must come before addAccount().
    fs::create_directories(m_dir / "state");
    // "&", "=" and a blank, so that a password sent unencoded in the location form fails.
    addAccount("operator@example.test", "pa&ss=w0rd " + randomHex(4), {}, {});
    // The candidate list is shared beyond this object. With two instances alive, destroy them in
    // reverse order, or the wrong list is put back.
    m_savedCandidates = zorv::detail::caBundleCandidates();
    zorv::detail::caBundleCandidates() = {caFile()};
    // The destructor does not run for a constructor that throws, so the list has to be restored
    // here too.
    try {
        start();
    } catch (...) {
        zorv::detail::caBundleCandidates() = m_savedCandidates;
        throw;
    }
}

CloudStandin::~CloudStandin() {
    kill();
    zorv::detail::caBundleCandidates() = m_savedCandidates;
}

// Index order is fixed: 0 is "https", 1 is "other", 2 is "plain", both in the --ports argument and
// when start() reads the ports back.
std::string CloudStandin::url() const { return "https://127.0.0.1:" + std::to_string(m_ports[0]); }
std::string CloudStandin::otherUrl() const { return "https://127.0.0.1:" + std::to_string(m_ports[1]); }
std::string CloudStandin::plainUrl() const { return "http://127.0.0.1:" + std::to_string(m_ports[2]); }
std::string CloudStandin::portalUrl() const { return url() + "/portal/"; }
std::string CloudStandin::locationUrl() const { return url() + "/location/"; }
std::string CloudStandin::seedKeyUrl() const { return url() + "/seed-public"; }
std::string CloudStandin::machineUrl(int id) const { return url() + "/api/v1/machines/" + std::to_string(id) + "/"; }
std::string CloudStandin::recoveryPointUrl(int id) const {
    return url() + "/api/v1/recovery_points/" + std::to_string(id) + "/";
}
std::string CloudStandin::accountUrl(int id) const { return url() + "/api/v1/accounts/" + std::to_string(id) + "/"; }

// Ids follow list position, starting at 1. An empty token is replaced by "tok" plus 40 hex digits;
// a repeated user is not rejected.
CloudAccount CloudStandin::addAccount(std::string const& user, std::string const& password, std::string token,
                                      std::string const& masqUser) {
    if (token.empty()) token = "tok" + randomHex(20);
    CloudAccount a{static_cast<int>(m_accounts.size()) + 1, user, password, token, masqUser};
    m_accounts.push_back(a);
    writeAccounts();
    return a;
}

// Rewrites the file from m_accounts, so anything put there through setState("accounts", ...) is
// lost at the next addAccount().
void CloudStandin::writeAccounts() {
    json list = json::array();
    for (auto const& a : m_accounts)
        list.push_back({{"id", a.id}, {"user", a.user}, {"password", a.password}, {"token", a.token}, {"masq_user", a.masqUser}});
    setState("accounts", list);
}

// Null means the file does not exist, which the adders below turn into an empty array or object.
// Malformed JSON throws.
json CloudStandin::state(std::string const& name) const {
    auto path = m_dir / "state" / (name + ".json");
    if (!fs::exists(path)) return nullptr;
    return json::parse(readFile(path));
}

void CloudStandin::setState(std::string const& name, json const& value) {
    writeFile(m_dir / "state" / (name + ".json"), value.dump(2));
}

// The new id is one above the highest in the file, so 1, 2 and 5 are followed by 6. Keys in extra
// are merged last and win over the defaults, while the return value remains the generated id.
int CloudStandin::addMachine(std::string const& guid, std::string const& name, json const& extra) {
    json list = state("machines");
    if (list.is_null()) list = json::array();
    int id = 0;
    for (auto const& e : list) id = std::max(id, e.value("id", 0));
    json record{{"id", ++id}, {"machine_guid", guid}, {"machine_name", name}};
    record.update(extra);
    list.push_back(record);
    setState("machines", list);
    return id;
}

// Ids are counted apart from those of machines, and machineId is stored without checking that such
// a machine exists.
int CloudStandin::addRecoveryPoint(int machineId, std::string const& uuid, json const& extra) {
    json list = state("recovery_points");
    if (list.is_null()) list = json::array();
    int id = 0;
    for (auto const& e : list) id = std::max(id, e.value("id", 0));
    json record{{"id", ++id}, {"uuid", uuid}, {"machine_id", machineId}};
    record.update(extra);
    list.push_back(record);
    setState("recovery_points", list);
    return id;
}

void CloudStandin::setBucket(std::string const& key, json const& reply) {
    json buckets = state("buckets");
    if (buckets.is_null()) buckets = json::object();
    buckets[key] = reply;
    setState("buckets", buckets);
}

void CloudStandin::setStorageService(std::string const& address) {
    setState("service", json{{"storage_service", address}});
}

// Replaces the whole entry for this guid and keeps those of other machines.
void CloudStandin::setSnapshots(std::string const& machineGuid, json const& states) {
    json all = state("snapshots");
    if (all.is_null()) all = json::object();
    all[machineGuid] = states;
    setState("snapshots", all);
}

// Stored as raw PEM, not JSON. Without a value the file is removed, and removing an absent file is
// no error.
void CloudStandin::setSeedPublicKey(std::optional<std::string> const& pem) {
    auto path = m_dir / "state" / "seed-public.pem";
    if (pem) writeFile(path, *pem);
    else fs::remove(path);
}

void CloudStandin::script(json const& faults) {
    // A new generation starts every entry's count again, even for the same list.
    setState("faults", json{{"generation", ++m_generation}, {"faults", faults}});
}

// Expects one JSON object per line and keeps their order; with no log yet, the result is empty.
std::vector<CloudRequest> CloudStandin::requests() const {
    std::vector<CloudRequest> out;
    std::ifstream in(m_dir / "state" / "requests.jsonl");
    for (std::string line; std::getline(in, line);) {
        if (line.empty()) continue;
        auto j = json::parse(line);
        CloudRequest r;
        r.listener = j.value("listener", "");
        r.method = j.value("method", "");
        r.target = j.value("target", "");
        r.path = j.value("path", "");
        r.query = j.value("query", "");
        // Missing headers become null through operator[], and iterating over null does nothing.
        for (auto const& [k, v] : j["headers"].items()) r.headers[k] = v.get<std::string>();
        r.token = j.value("token", "");
        r.credentials = j.value("credentials", "");
        r.body = j.value("body", "");
        r.status = j.value("status", 0);
        // The default of -1 keeps an absent fault distinct from a recorded 0.
        r.fault = j.value("fault", -1);
        out.push_back(std::move(r));
    }
    return out;
}

// Truncates in place instead of renaming, so a process holding the log open keeps writing to the
// same file.
void CloudStandin::clearRequests() {
    std::ofstream(m_dir / "state" / "requests.jsonl", std::ios::trunc);
}

void CloudStandin::start() {
    if (m_pid > 0) return;
    auto portsFile = m_dir / "state" / "ports.json";
    // A ports file left from an earlier run would end the wait below before the new process is
    // ready.
    fs::remove(portsFile);
    // argv holds pointers into these strings, so they must be named and live until execv.
    std::string const program = ZORV_CLOUD_STANDIN;
    std::string const state = (m_dir / "state").string();
    std::string const cert = (m_dir / "server.pem").string();
    std::string const key = (m_dir / "server.key").string();
    std::string const err = (m_dir / "standin.err").string();
    // Claimed ports, so that nobody takes them while the stand-in is down between two starts.
    if (m_ports[0] == 0)
        for (auto& port : m_ports) port = freePort();
    std::string ports;
    if (m_ports[0] > 0)
        ports = std::to_string(m_ports[0]) + "," + std::to_string(m_ports[1]) + "," + std::to_string(m_ports[2]);
    std::vector<char const*> argv{program.c_str(), "--dir", state.c_str(), "--cert", cert.c_str(), "--key", key.c_str()};
    if (!ports.empty()) {
        argv.push_back("--ports");
        argv.push_back(ports.c_str());
    }
    argv.push_back(nullptr);
    pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        // Nothing outlives the test: the stand-in dies with the thread that started it.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        int devnull = ::open("/dev/null", O_RDWR);
        // Append mode keeps output of earlier starts, so an error text quoted below may include
        // it.
        int log = ::open(err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        ::dup2(devnull, 0);
        ::dup2(log >= 0 ? log : devnull, 1);
        ::dup2(log >= 0 ? log : devnull, 2);
        ::execv(program.c_str(), const_cast<char* const*>(argv.data()));
        ::_exit(127);
    }
    m_pid = pid;
    // Waits up to 1000 times 10 ms, about ten seconds. A failed execv ends the child with 127 and
    // is caught here without waiting that long.
    for (int i = 0; i < 1000 && !fs::exists(portsFile); ++i) {
        int status = 0;
        if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
            // waitpid has already reaped the child, so the pid is dropped lest kill() signal an
            // unrelated process that got the same number.
            m_pid = -1;
            throw std::runtime_error("cloud-standin exited at start: " + readFile(err));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!fs::exists(portsFile)) {
        kill();
        throw std::runtime_error("cloud-standin did not start: " + readFile(err));
    }
    auto p = json::parse(readFile(portsFile));
    m_ports[0] = p.at("https");
    m_ports[1] = p.at("other");
    m_ports[2] = p.at("plain");
}

// Does nothing when no process is running, so the destructor may follow an explicit call. Waiting
// for the child avoids a zombie and ensures it has ended before a new start() reuses its ports.
void CloudStandin::kill() {
    if (m_pid <= 0) return;
    ::kill(m_pid, SIGKILL);
    ::waitpid(m_pid, nullptr, 0);
    m_pid = -1;
}

} // namespace zorv::test
