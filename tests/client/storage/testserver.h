#pragma once

// The tests' own server of the Storage, Repository and StorageNode services: real engines on
// temporary repositories behind the wire protocol that a storage node's agent speaks (Create's
// encoding choice and resume, the write streams' window of 40 blocks, offset rules and end of
// line, the read streams), reachable in process, on loopback with mutual TLS from a test CA,
// or on plain loopback. It records every request and has hooks for the faults a client must
// survive. Test code only.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <google/protobuf/message.h>
#include <grpcpp/channel.h>

#include "os/uuid.h"
#include "storageencoding.pb.h"
#include "storageencryption.pb.h"
#include "tempdir.h"

namespace zorv::storage {
class Backend;
}
namespace zorv::proto::storagenode {
class Node;
}

namespace zorv::test {

class TestCA;
struct KeyPair;

// One received request: a unary request, the request of a server stream, or one message of a
// client stream (all messages of one stream share its stream number).
struct RecordedRequest {
    std::string rpc;        // "Storage.Create", "Storage.Write", "Repository.List", ...
    std::uint64_t stream = 0;
    std::shared_ptr<google::protobuf::Message> message;
    std::multimap<std::string, std::string> metadata;
    // Empty when the call came without a deadline.
    std::optional<std::chrono::system_clock::time_point> deadline;

    template <typename M>
    M const& as() const {
        return dynamic_cast<M const&>(*message);
    }
};

struct TestNodeOptions {
    proto::storageencryption::CipherSuite suite = proto::storageencryption::AES_256_GCM_V1;
    proto::storageencoding::Compression compression = proto::storageencoding::COMPRESS_LZ4;
    // Primary (1): block repository; Cloud (3): object store with linear chains.
    int presets = 1;
    // Nil: a random id.
    UUID id;
    // Empty: a fresh temporary directory. An existing repository there is opened, not made.
    std::filesystem::path root;
    std::string name = "test-node";
    // Changes how StorageNode answers for the node (its kind, seed-drive facts).
    std::function<void(proto::storagenode::Node&)> describe;
};

// What Create answers in place of the truth.
struct CreateOverrides {
    std::optional<std::int32_t> blockSize;
    std::optional<UUID> parentId;
    // Bytes handed out as the image key, whatever the image's own key is.
    std::optional<std::string> imageKey;
    // Leave parent_id out of the answer altogether.
    bool dropParentId = false;
};

enum class ListEnding {
    Normal,
    NoSuchMachine,   // "Machine matching query does not exist."
    Http404,         // an error whose system code is http 404
};

struct TestServerOptions {
    TestNodeOptions node;
    // Also listen on a plain loopback port.
    bool insecure = true;
    // Also listen on a mutual-TLS loopback port.
    bool tls = true;
    // False: the TLS port takes clients without a certificate (as the cloud's Storage service,
    // which checks call credentials instead).
    bool requireClientCertificate = true;
    // The TLS port's identity and the CA its clients must come from; empty: made from a CA of
    // the server's own (ca()).
    std::string caPem, certPem, keyPem;
};

class TestStorageServer {
public:
    explicit TestStorageServer(TestServerOptions options = {});
    ~TestStorageServer();
    TestStorageServer(TestStorageServer const&) = delete;
    TestStorageServer& operator=(TestStorageServer const&) = delete;

    // The node made at construction; Create without node_id uses it.
    UUID defaultNode() const;
    UUID addNode(TestNodeOptions options);
    std::shared_ptr<storage::Backend> backend(UUID const& node) const;
    std::shared_ptr<storage::Backend> backend() const { return backend(defaultNode()); }

    // A channel into the server without a socket.
    std::shared_ptr<grpc::Channel> inProcessChannel();
    int insecurePort() const;
    int tlsPort() const;
    std::string insecureAddress() const;   // "127.0.0.1:PORT"
    std::string tlsAddress() const;
    // A mutual-TLS channel with a client certificate of the test CA. The server's certificate
    // names "localhost" and 127.0.0.1.
    std::shared_ptr<grpc::Channel> tlsChannel(std::string const& address = {});
    std::shared_ptr<grpc::Channel> insecureChannel(std::string const& address = {});
    TestCA& ca();
    KeyPair const& clientKeys() const;
    KeyPair const& serverKeys() const;

    // Every request received so far, in order of arrival; rpc filters when not empty.
    std::vector<RecordedRequest> requests(std::string const& rpc = {}) const;
    void clearRequests();

    // ---- fault hooks; each holds until changed.
    // The next `times` streams of rpc ("Storage.Write", "Storage.WriteBlocks", "Storage.Read",
    // "Storage.ReadBlocks", ...) end with UNAVAILABLE once `messages` messages have been
    // handled (write streams: taken in and answered; read streams: sent). times < 0: always.
    // "Repository.Query" and "Repository.Create" take it too: the call fails with UNAVAILABLE.
    void failStreamsAfter(std::string const& rpc, int messages, int times = 1);
    // The largest Read packet, in data bytes (a MiB unless set; an older server cut 64 KiB).
    void setReadPacketBytes(std::int64_t bytes);
    // The next `times` calls of rpc answer nothing (write streams take messages in and answer
    // none) until the client cancels or the server stops. times < 0: always.
    void silence(std::string const& rpc, int times = 1);
    // Write streams take messages in and write them but keep their answers back; releasing
    // sends what was kept.
    void holdAcknowledgements(bool hold);
    // A block stream's end of line finishes its image only after this delay.
    void delayFinish(std::chrono::milliseconds delay);
    // The window (`length`) of every write answer; empty: 40 blocks.
    void grantWindow(std::optional<std::int64_t> bytes);
    void overrideCreate(CreateOverrides overrides);
    void endListWith(ListEnding ending);
    // Calls on the TLS port that lack any of these metadata pairs (the cloud storage service's
    // "authorization" and "masq_user", say) are refused with UNAUTHENTICATED; empty: none.
    void requireMetadata(std::map<std::string, std::string> pairs);
    // The next `times` answers of Repository.Query carry the point without its images, as
    // the cloud answers for a point it has not made a snapshot of yet.
    void queryPointsWithoutImages(int times);
    // The images StorageNode.GetStatus reports as being written, each with its idle seconds.
    void setActiveImages(std::vector<std::pair<UUID, std::int64_t>> images);
    // Answers held back at this moment, over all write streams.
    int heldAnswers() const;

    // Stops serving; later calls fail with UNAVAILABLE. The destructor does it too.
    void shutdown();

    struct Impl;

private:
    std::unique_ptr<Impl> m_impl;
};

// The test server as a program of its own (zorv_test_storage_server) in a child process on a
// free loopback port, for kill and restart tests and the benchmark. Its repository lives in
// `root`, so a restart finds what the killed one stored.
class StorageServerProcess {
public:
    struct Options {
        std::filesystem::path root;   // empty: a temporary directory owned by the fixture
        UUID node;                    // nil: random, kept across restarts
        proto::storageencryption::CipherSuite suite = proto::storageencryption::AES_256_GCM_V1;
        proto::storageencoding::Compression compression = proto::storageencoding::COMPRESS_LZ4;
        int presets = 1;
        bool tls = true;              // mutual TLS, else plain
    };
    explicit StorageServerProcess(Options options);
    StorageServerProcess() : StorageServerProcess(Options{}) {}
    ~StorageServerProcess();

    void start();
    void kill();      // SIGKILL, then reaped
    void restart() { kill(); start(); }
    bool running() const { return m_pid > 0; }
    int port() const { return m_port; }
    std::string address() const;
    UUID node() const { return m_options.node; }
    std::filesystem::path root() const { return m_options.root; }
    std::shared_ptr<grpc::Channel> channel();
    TestCA& ca();
    KeyPair const& clientKeys() const;

private:
    Options m_options;
    std::unique_ptr<TempDir> m_dir;
    std::unique_ptr<TestCA> m_ca;
    std::unique_ptr<KeyPair> m_server, m_client;
    int m_pid = -1;
    int m_port = 0;
};

} // namespace zorv::test
