/*
 * Replaces the cloud clients by swapping the factories in cloud::seam. While a CloudSeam exists,
 * each login is noted as a line in logins and answered with a shared double, which in turn notes
 * uploads and machine calls as lines in its own calls list. The URLs the doubles return contain
 * their arguments, so a test can follow one from createMachine to startUpload and on to
 * finishUpload. serverNode and cloudNode build the node descriptions that lead a client to a plain
 * server or to the cloud.
 */
#pragma once

// What the storage-combination tests share: a log capture, a cloud double behind the cloud
// clients' seam, and node descriptions.

#include <atomic>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <spdlog/logger.h>
#include <spdlog/sinks/ostream_sink.h>

#include "client/storage/cloudseam.h"
#include "common/logcapture.h"
#include "os/log/log.h"
#include "os/uuid.h"
#include "storage.pb.h"

namespace zorv::test {

// A cloud client that records its calls; storageAddress is what the cloud names as its
// Storage service.
class CloudDouble : public cloud::seam::Halvern, public std::enable_shared_from_this<CloudDouble> {
public:
    // The name becomes the end of the returned URL: a later startUpload line that contains
    // "machines/web" shows that the URL for "web" was passed on.
    std::string createMachine(UUID const& endpoint, std::string const& machineName) override {
        std::lock_guard lock(mutex);
        calls.push_back("createMachine " + to_string(endpoint) + " " + machineName);
        return "https://cloud.example/machines/" + machineName;
    }
    std::string startUpload(std::string const& machineUrl, std::string const& imageId,
                            long size) override {
        std::lock_guard lock(mutex);
        calls.push_back("startUpload " + machineUrl + " " + imageId + " " + std::to_string(size));
        return "https://cloud.example/finish/" + imageId;
    }
    void finishUpload(std::string const& finishUrl, secure_string const& hash) override {
        std::lock_guard lock(mutex);
        calls.push_back("finishUpload " + finishUrl + " " + std::string(hash.begin(), hash.end()));
    }
    // Neither recorded nor locked, so storageAddress has to be set before a client on another
    // thread can ask for it. The same goes for callCredentials, which is null unless a test sets
    // it.
    std::string storageServiceAddress() override { return storageAddress; }
    std::shared_ptr<grpc::CallCredentials> creds() override { return callCredentials; }
    void requestSnapshot(std::string const& machineUrl) override {
        std::lock_guard lock(mutex);
        calls.push_back("requestSnapshot " + machineUrl);
        // Runs with the mutex held, after the call is noted. The callback must not use recorded()
        // or another locking method of this object, or it deadlocks.
        if (onSnapshot) onSnapshot();
    }
    // Returns a copy, for use while client threads may still be adding calls.
    std::vector<std::string> recorded() {
        std::lock_guard lock(mutex);
        return calls;
    }

    std::mutex mutex;
    std::vector<std::string> calls;
    std::string storageAddress = "127.0.0.1:1";
    std::shared_ptr<grpc::CallCredentials> callCredentials;
    std::function<void()> onSnapshot;
};

// Has no mutex, unlike CloudDouble, so calls should be read only once the code under test has
// finished with it.
class BrannockDouble : public cloud::seam::Brannock {
public:
    // The endpoint is left out of the recorded line; only the name can be checked here.
    std::string createMachine(UUID const&, std::string const& name) override {
        calls.push_back("createMachine " + name);
        return "https://provisioning.example/" + name;
    }
    std::string startUpload(std::string const& machineUrl, std::string const& imageId,
                            long size) override {
        calls.push_back("startUpload " + machineUrl + " " + imageId + " " + std::to_string(size));
        return "https://provisioning.example/finish/" + imageId;
    }
    void finishUpload(std::string const& finishUrl, secure_string const& hash) override {
        calls.push_back("finishUpload " + finishUrl + " " + std::string(hash.begin(), hash.end()));
    }
    std::vector<std::string> calls;
};

// Installs the doubles for the scope; factories record how they were called.
class CloudSeam {
public:
    // The lambdas capture this, so the object has to stay where it is until the destructor has
    // taken them out again.
    CloudSeam() {
        cloud::seam::Factories f;
        f.halvern = [this](std::string const& api, std::string const& portal,
                           std::string const& user, secure_string const& password,
                           std::string const& masq) {
            // The first word says which factory was used: "portal", "location" or "brannock".
            logins.push_back("portal " + api + " " + portal + " " + user + " " +
                             std::string(password.begin(), password.end()) + " " + masq);
            return halvern;
        };
        f.halvernByLocation = [this](std::string const& talq, std::string const& user,
                                     secure_string const& password) {
            logins.push_back("location " + talq + " " + user + " " +
                             std::string(password.begin(), password.end()));
            // The same double as for a portal login, so calls made after either kind of login end
            // up in one list.
            return halvern;
        };
        f.brannock = [this](std::string const& api, secure_string const& token) {
            logins.push_back("brannock " + api + " " + std::string(token.begin(), token.end()));
            return brannock;
        };
        // install() hands back the factories it replaced, and the destructor puts them in place
        // again. Nested seams must therefore end in reverse order, or an outer one would be
        // overwritten by stale lambdas.
        m_previous = cloud::seam::install(std::move(f));
    }
    ~CloudSeam() { cloud::seam::install(std::move(m_previous)); }

    std::shared_ptr<CloudDouble> halvern = std::make_shared<CloudDouble>();
    std::shared_ptr<BrannockDouble> brannock = std::make_shared<BrannockDouble>();
    std::vector<std::string> logins;

private:
    cloud::seam::Factories m_previous;
};

// The defaults describe a server reached without TLS, under a new random node id. Pass node when a
// test has to compare the id later.
inline proto::storage::StorageNode serverNode(std::string const& address, bool insecure = true,
                                              std::string const& override = {},
                                              UUID const& node = UUID::random()) {
    proto::storage::StorageNode d;
    *d.mutable_node_id() = node;
    d.mutable_server()->set_address(address);
    d.mutable_server()->set_insecure(insecure);
    d.mutable_server()->set_target_name_override(override);
    return d;
}

// Fills every credential and URL with a different value, so an argument that reaches the wrong
// parameter is visible in the logins line.
inline proto::storage::StorageNode cloudNode() {
    proto::storage::StorageNode d;
    *d.mutable_node_id() = UUID::random();
    auto* c = d.mutable_zorv_cloud();
    c->set_api_url("https://api.example");
    c->set_portal_url("https://portal.example");
    c->set_talq_url("https://talq.example");
    c->set_username("ann");
    c->set_password("s3cret-pass");
    c->set_api_token("tok-123456");
    c->set_masq_user("bob");
    c->set_image_password_hash("pbkdf2_sha256$10000$abcdefghijkl$AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=");
    return d;
}

} // namespace zorv::test
