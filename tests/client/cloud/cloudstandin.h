#pragma once

// The cloud REST stand-in (standins/cloud) as a test peer: writes its state files, starts it on
// free loopback ports with a certificate of a private test CA, trusts that CA for the fixture's
// lifetime through the CA-bundle seam (never the machine's store), scripts faults, reads the
// request log and stops it.
//
// State files (JSON, in dir()), which the stand-in reads at every request, so tests may change
// them between calls:
//   accounts         [{"id", "user", "password", "token", "masq_user"[, "url", "portal_url", "api_url"]}]
//   machines         [{"id", "machine_guid", "machine_name"[, "url", "images": [ids],
//                      "seeded_images": any]}]   ("url" defaults to url()/api/v1/machines/ID/)
//   recovery_points  [{"id", "uuid", "machine_id"[, "url", "machine_name", "recovery_point"]}]
//   uploads          [{"id", "machine", "file_name", "file_size", ..., "finished",
//                      "image_password_hash"}]   (written by the stand-in)
//   seeded_images    [{"id", "machine", "file_name", "pit_guid", ...}]   (written by the stand-in)
//   buckets          {"<machine guid>" | "customer": reply}
//   snapshots        {"<machine guid>": [state text or reply, ...]}
//   service          {"storage_service": "host:port"}
// A "reply" is a JSON body answered with 200, or {"status": n[, "body": text or JSON,
// "retry_after": v, "headers": {...}]}, or {"replies": [reply, ...]} answered in turn (the last
// one repeated; the turn starts again when the file changes).
//
// Faults (script()): a list, each entry used at most "count" times (default 1, -1 for ever) by
// the requests it matches ("method", "path" exact without query, "path_prefix", "listener";
// absent keys match anything); the first usable entry wins. An entry answers instead of the
// service when it has one of:
//   "status" (+ "body", "retry_after", "headers", "content_type")
//   "redirect": "same" | "other" | "plain" | "relative" | absolute URL (+ "status", default 302);
//               the Location keeps the request's path and query
//   "hang": true (+ "hang_ms"; without it the reply never comes)
//   "close": true (the connection is dropped without a reply)
//   "body" alone (answered with 200)
// and otherwise changes the service's own reply:
//   "drop": [member names], "set": {members}, "results": "object" (the page's items as an
//   object's members), "next": "self" (the page points back at itself), "encoding": "gzip" |
//   "deflate".

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/config/testpeers.h"
#include "tempdir.h"

namespace zorv::test {

struct CloudAccount {
    int id = 0;
    std::string user;
    std::string password;
    std::string token;
    std::string masqUser;
};

// One line of the stand-in's request log, written before the reply is sent.
struct CloudRequest {
    std::string listener;  // "https", "other" or "plain"
    std::string method;
    std::string target;    // as it came on the request line
    std::string path;      // without scheme, host and query
    std::string query;
    std::map<std::string, std::string> headers;  // lower-case names; never the Authorization
    std::string token;        // "none", "right" (a known account's token) or "wrong"
    std::string credentials;  // "right" or "wrong" for calls carrying user and password, else ""
    std::string body;         // members and fields named like passwords, tokens or secrets masked
    int status = 0;           // status answered; 0 when none was (hang, dropped connection)
    int fault = -1;           // index of the scripted fault used, -1 for none

    bool has(std::string const& header) const { return headers.count(header) != 0; }
    std::string header(std::string const& name) const {
        auto it = headers.find(name);
        return it == headers.end() ? "" : it->second;
    }
    nlohmann::json json() const { return nlohmann::json::parse(body, nullptr, false); }
};

class CloudStandin {
public:
    // Writes one account (account()), starts the stand-in and trusts its CA.
    CloudStandin();
    ~CloudStandin();
    CloudStandin(CloudStandin const&) = delete;
    CloudStandin& operator=(CloudStandin const&) = delete;

    // Origins: the service, a second HTTPS origin and a plain-http one, all served alike.
    std::string url() const;       // "https://127.0.0.1:PORT", no trailing slash (the API URL)
    std::string otherUrl() const;
    std::string plainUrl() const;
    std::string portalUrl() const;    // url() + "/portal/"
    std::string locationUrl() const;  // url() + "/location/"
    std::string seedKeyUrl() const;   // url() + "/seed-public"
    std::string machineUrl(int id) const;        // url() + "/api/v1/machines/ID/"
    std::string recoveryPointUrl(int id) const;  // url() + "/api/v1/recovery_points/ID/"
    std::string accountUrl(int id) const;        // url() + "/api/v1/accounts/ID/"

    TestCA& ca() { return m_ca; }
    std::string const& caPem() const { return m_ca.certPem(); }
    std::filesystem::path caFile() const { return m_dir.path() / "ca.pem"; }
    std::filesystem::path const& dir() const { return m_dir.path(); }

    CloudAccount const& account() const { return m_accounts.front(); }
    CloudAccount addAccount(std::string const& user, std::string const& password, std::string token = {},
                            std::string const& masqUser = {});

    // Adds a machine record and returns its id; extra members are merged into the record.
    int addMachine(std::string const& guid, std::string const& name, nlohmann::json const& extra = nlohmann::json::object());
    // Adds a recovery point record of a machine and returns its id.
    int addRecoveryPoint(int machineId, std::string const& uuid, nlohmann::json const& extra = nlohmann::json::object());
    // key: a machine guid, or "customer" for the account's bucket.
    void setBucket(std::string const& key, nlohmann::json const& reply);
    void setStorageService(std::string const& address);
    void setSnapshots(std::string const& machineGuid, nlohmann::json const& states);
    void setSeedPublicKey(std::optional<std::string> const& pem);

    // Any state file by name (see above); null when it does not exist.
    nlohmann::json state(std::string const& name) const;
    void setState(std::string const& name, nlohmann::json const& value);

    void script(nlohmann::json const& faults);
    void clearFaults() { script(nlohmann::json::array()); }

    std::vector<CloudRequest> requests() const;
    void clearRequests();

    // SIGKILL, as a crash; stop() ends it too. start() runs it again on the same ports and state.
    void kill();
    void stop() { kill(); }
    void start();
    bool running() const { return m_pid > 0; }

private:
    void writeAccounts();

    TempDir m_dir;
    TestCA m_ca;
    std::vector<CloudAccount> m_accounts;
    std::vector<std::filesystem::path> m_savedCandidates;
    pid_t m_pid = -1;
    int m_ports[3] = {0, 0, 0};  // https, other, plain
    long m_generation = 0;
};

}  // namespace zorv::test
