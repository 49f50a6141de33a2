/*
 * Joins a storage node's description with what is needed to talk to it: a channel, the clients on
 * it and, for some nodes, a cloud client. The constructor picks a cloud, private or in-process
 * channel, then asks any node but the Halvern cloud what it is. It also sets m_connect, from which
 * ownConnection and readerChannel make further connections; left empty, it means the in-process
 * channel, and everything shares m_channel. Readers go through readerChannel, writers and unary
 * calls through m_channel. Creating a recovery point with retries rests on a repeatable create
 * that recognises the point of an earlier try.
 */
#include "client/storage/storagecombo.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <set>
#include <stdexcept>

#include <openssl/crypto.h>

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>

#include "client/storage/blockreader.h"
#include "client/storage/blockwriter.h"
#include "client/storage/extentreader.h"
#include "client/storage/extentwriter.h"
#include "common/config/channel.h"
#include "common/config/config.h"
#include "common/config/logutil.h"
#include "common/config/service.h"
#include "os/errors/error.h"
#include "os/grpcutil.h"
#include "os/interruptible.h"
#include "os/log/log.h"
#include "os/receivedbytes.h"

using namespace zorv;
namespace seam = zorv::cloud::seam;

namespace zorv::storage {

namespace {
// Shared by every install; it only travels with finished uploads, never checked here.
constexpr char const kDefaultGcsImagePasswordHash[] =
    "pbkdf2_sha256$10000$Hq3mTeLw9cYb$Vn2Zp7GkR0dXs5JuCf8QyMa1Ht6WbE3oLi9Nj4Ug7Kc=";

// Checks the outer form only: the length, the prefix and the third '$'. The characters between
// them are not looked at.
bool hasHashForm(char const* text) {
    static constexpr char const prefix[] = "pbkdf2_sha256$10000$";
    std::string_view v(text);
    // The prefix takes 20 characters (sizeof also counts the closing null, hence the - 1), 12 more
    // reach index 31, the '$' sits at 32 and 44 follow: 20 + 12 + 1 + 44 = 77. The length is
    // tested first, so v[32] exists whenever it is read.
    return v.size() == 77 && v.substr(0, sizeof(prefix) - 1) == prefix && v[32] == '$';
}
} // namespace

// The environment is read on each call. Unset and empty both give the default without a word, a
// malformed value gives it with a log line, so the result is never empty.
secure_string gcsImagePasswordHash() {
    char const* setting = std::getenv("GCS_IMAGE_PASSWORD_HASH");
    if (setting && *setting) {
        if (hasHashForm(setting)) return secure_string(setting);
        // The value itself stays out of the log.
        log::impl(4, false, "GCS_IMAGE_PASSWORD_HASH is not a password hash; using the default");
    }
    return secure_string(kDefaultGcsImagePasswordHash);
}

} // namespace zorv::storage

std::string toString(proto::storagenode::Node::InfoCase kind) {
    using Node = proto::storagenode::Node;
    switch (kind) {
    case Node::kSmb: return "SMB";
    case Node::kNfs: return "NFS";
    case Node::kIscsi: return "iSCSI";
    case Node::kMarlode: return "Marlode";
    case Node::kLocal: return "Local";
    case Node::kNtfs: return "NTFS";
    case Node::kExternal: return "External";
    case Node::kGcs: return "GCS";
    case Node::kBucket: return "Bucket";
    case Node::kAzure: return "Azure";
    case Node::kS3: return "S3";
    // A node without any info (INFO_NOT_SET) ends up here, as does a kind added to the proto
    // later.
    default: return "Unknown";
    }
}

namespace {

Error badParameter(std::string const& message) {
    return Error(proto::make_error_code(proto::errc::BAD_PARAMETER), message,
                 proto::Error::SEV_ERROR);
}

secure_string secret(std::string const& text) { return secure_string(text.begin(), text.end()); }

} // namespace

// Throws when the description yields no channel or a cloud account has no image password hash. The
// three clients are therefore set in every finished object, and the methods below use them without
// a null check.
StorageCombo::StorageCombo(proto::storage::StorageNode const& description)
    : m_description(description) {
    // Built up front but logged last, so the line appears only when nothing in between threw.
    std::string const initialized =
        "Storage target initialized: " + logutil::debugString(m_description);

    if (m_description.has_zorv_cloud()) {
        auto const& account = m_description.zorv_cloud();
        std::shared_ptr<seam::Halvern> client;
        // Both URLs are needed for this form; with only one of them set, the account goes by
        // talq_url and masq_user is not used.
        if (!account.api_url().empty() && !account.portal_url().empty()) {
            client = seam::makeHalvern(account.api_url(), account.portal_url(), account.username(),
                                       secret(account.password()), account.masq_user());
        } else {
            client = seam::makeHalvern(account.talq_url(), account.username(),
                                       secret(account.password()));
        }
        // Must be set before initCloudChannel, which gets its call credentials through halvern();
        // m_address must be set by then too, as it is the channel's target.
        m_cloudClient = client;
        m_machineUrl = account.machine_url();
        m_address = proto::formatAddress(client->storageServiceAddress(),
                                         proto::servicePort(Service::Storage));
        initCloudChannel();
        if (account.image_password_hash().empty()) throw badParameter("Missing image password hash");
        m_imagePasswordHash = secret(account.image_password_hash());
        m_userName = account.username();
    } else if (m_description.has_server()) {
        initPrivateChannel(m_description.server());
    }
    // Reached without a channel when the description has neither a cloud account nor a server.
    if (!m_channel) throw badParameter("No storage service channel was created in StorageCombo.");

    m_storageClient = std::make_unique<StorageClient>(m_channel);
    m_repositoryClient = m_storageClient->repositoryClient();
    m_nodeClient = m_storageClient->nodeClient();

    // Only the cloud account's client is a Halvern, so this is the private case. When the query
    // fails, m_node stays empty and name() returns an empty string.
    if (!halvern()) {
        // A node that cannot be asked stays unknown; its calls will tell what is wrong.
        if (auto queried = m_nodeClient->Query(nodeID()); queried) {
            m_node = *queried;
            if (m_node.info_case() == proto::storagenode::Node::kGcs) {
                m_cloudClient =
                    seam::makeBrannock(m_node.gcs().api_url(), secret(m_node.gcs().api_token()));
                m_imagePasswordHash = storage::gcsImagePasswordHash();
            } else {
                m_seedDrive = m_node.has_seed_info();
            }
        }
    }
    log::impl(6, false, initialized);
}

StorageCombo::~StorageCombo() = default;

// Sets m_channel and, unless the in-process channel is taken, m_address and m_connect. The
// in-process return leaves those two as they were, and ownConnection, readerChannel and awaitAgent
// take an empty m_connect to mean that there is no connection to make.
void StorageCombo::initPrivateChannel(proto::Server const& server) {
    int const port = proto::servicePort(Service::Storage);
    auto const& override = server.target_name_override();
    if (port == proto::servicePort(Service::Agent)) {
        // What follows the first '@' is read as a node id. When it is this agent's own, calls can
        // stay inside the process; with another id, or without an in-process channel, the address
        // is dialled as usual.
        auto at = override.find('@');
        if (at != std::string::npos) {
            try {
                UUID const node(override.substr(at + 1));
                if (node == StartupConfig::instance()->serviceNodeId) {
                    if (auto inProcess = proto::inProcessChannel()) {
                        m_channel = std::move(inProcess);
                        m_carriesImageKeys = true;
                        log::impl(7, false, "Using private IN PROCESS channel");
                        return;
                    }
                }
            } catch (std::runtime_error const&) {
                // Not a node id: no shortcut.
            }
        }
    }

    // Dials m_address, so that has to be set before each run. The flag is cleared first because a
    // second run may replace a channel that had raised it; of the two kinds built here only the
    // secure one can raise it again.
    auto build = [&] {
        m_carriesImageKeys = false;
        if (server.insecure()) m_channel = proto::insecureChannel(m_address);
        else initSecureChannelWithTargetNameOverride(override);
    };
    m_address = proto::formatAddress(server.address(), port);
    bool built = false;
    try {
        build();
        built = true;
    } catch (Error const&) {
        // A plain channel refused for its listener's account: the WAN address may still do.
        if (server.wan_address().empty()) throw;
    }
    // Without a WAN address the first channel is all there is; an empty address would never
    // connect.
    if (!server.wan_address().empty() && (!built || !proto::channelReady(m_channel))) {
        // The WAN channel is taken without a readiness test, as there is no third address to turn
        // to. m_address changes with it, so that later connections and the log name the address in
        // use.
        m_address = proto::formatAddress(server.wan_address(), port);
        build();
    }
    std::string const address = m_address;
    if (server.insecure()) {
        // Checked again for each connection of its own: the listener may have changed since.
        m_connect = [address](grpc::ChannelArguments const& args) { return proto::plainChannel(address, args); };
    } else {
        // Captures this, because secureChannel is a member and reads m_address: the function must
        // not outlive the object. The plain variant above holds its own copy of the address.
        m_connect = [this, override](grpc::ChannelArguments const& args) { return secureChannel(override, args); };
    }
    log::impl(7, false, "Using private WAN channel", "address", m_address, "target_name_override",
              override, "insecure", server.insecure() ? "1" : "0");
}

void StorageCombo::initSecureChannelWithTargetNameOverride(std::string const& name) {
    m_channel = secureChannel(name, storageChannelArgs());
    // Without a pair of our own the peer cannot tell who asks: no mutual TLS.
    auto store = StartupConfig::instance()->lazyLoadCertStore(Service::Agent);
    // All three parts are needed: the certificate and key to show who this side is, the roots to
    // check the peer. With one missing the channel is still used, but marked as not carrying image
    // keys.
    m_carriesImageKeys = !store->certChain.empty() && !store->privateKey.empty() && !store->rootCerts.empty();
}

// Takes the arguments by value, so the name override and the connection note go into a copy and
// the caller's stay as they were. Channels with the same address and name use the same key,
// whether they are the main channel, the readers' or one from ownConnection.
std::shared_ptr<grpc::ChannelInterface> StorageCombo::secureChannel(std::string const& name,
                                                                    grpc::ChannelArguments args) const {
    auto store = StartupConfig::instance()->lazyLoadCertStore(Service::Agent);
    grpc::SslCredentialsOptions tls;
    tls.pem_root_certs = store->rootCerts;
    tls.pem_cert_chain = store->certChain;
    tls.pem_private_key.assign(store->privateKey.begin(), store->privateKey.end());
    args.SetSslTargetNameOverride(name);
    auto credentials = grpc::SslCredentials(tls);
    // gRPC keeps its own copy of the key; wipe ours.
    OPENSSL_cleanse(tls.pem_private_key.data(), tls.pem_private_key.size());
    // Its connections' bytes are a sign of life for the read streams (streams::readSilenceLimit).
    std::string const key = "tls " + m_address + " " + name;
    // Must come before the channel is created, because later changes to the arguments would not
    // reach it. Binding needs the finished channel and so comes last.
    sockdiag::noteEveryConnection(args, key);
    auto channel = grpc::CreateCustomChannel(m_address, credentials, args);
    sockdiag::bindChannel(channel, sockdiag::receivedBytesFor(key));
    return channel;
}

void StorageCombo::initCloudChannel() {
    grpc::SslCredentialsOptions tls;
    tls.pem_root_certs = StartupConfig::instance()->lazyLoadSystemCertStore();
    std::shared_ptr<grpc::ChannelCredentials> credentials = grpc::SslCredentials(tls);
    // Without call credentials the channel has TLS alone; with them, each call on it carries them
    // as well.
    if (auto call = halvern()->creds())
        credentials = grpc::CompositeChannelCredentials(credentials, call);
    // Its connections' bytes are a sign of life for the read streams (streams::readSilenceLimit).
    auto connect = [address = m_address, credentials](grpc::ChannelArguments args) {
        std::string const key = "cloud " + address;
        sockdiag::noteEveryConnection(args, key);
        auto channel = grpc::CreateCustomChannel(address, credentials, args);
        sockdiag::bindChannel(channel, sockdiag::receivedBytesFor(key));
        return channel;
    };
    // The main channel and all later ones come from the same lambda. It holds copies of the
    // address and the credentials, so it needs nothing from this object.
    m_channel = connect(storageChannelArgs());
    m_connect = [connect](grpc::ChannelArguments const& args) { return connect(args); };
    log::impl(6, false, "Create cloud gRPC channel", "address", m_address);
}

grpc::ChannelArguments StorageCombo::storageChannelArgs() const {
    auto args = streams::channelArguments();
    if (m_description.has_zorv_cloud()) {
        // A quiet connection is pinged after 20 s and has 15 s to answer, so a dead one is noticed
        // after about 35 s instead of when some later call hangs.
        args.SetInt("grpc.keepalive_time_ms", 20000);
        args.SetInt("grpc.keepalive_timeout_ms", 15000);
        args.SetInt("grpc.http2.min_time_between_pings_ms", 10000);
        args.SetInt("grpc.http2.max_pings_without_data", 4);
        // Without this the pings would stop whenever no call is open, and an idle connection could
        // die unseen.
        args.SetInt("grpc.keepalive_permit_without_calls", 1);
    }
    return args;
}

// Makes a new channel on each call, unlike readerChannel, which keeps one. On the in-process
// channel there is nothing to dial, so the caller gets m_channel itself, shared with everyone
// else.
std::shared_ptr<grpc::ChannelInterface> StorageCombo::ownConnection(int receiveWindowBytes) const {
    if (!m_connect) return m_channel;
    // A pool of its own: a channel of the same target and arguments would share the subchannel,
    // and with it the connection.
    auto args = storageChannelArgs();
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    if (receiveWindowBytes > 0) {
        // With the probe on, gRPC would resize the window by its own estimate; turned off, the
        // given size holds. A size of 0 or less leaves both settings to gRPC.
        args.SetInt(GRPC_ARG_HTTP2_BDP_PROBE, 0);
        args.SetInt(GRPC_ARG_HTTP2_STREAM_LOOKAHEAD_BYTES, receiveWindowBytes);
    }
    return m_connect(args);
}

// All readers made by this object share one channel, built on first use. The lock keeps two
// threads that come first together from building one each.
std::shared_ptr<grpc::ChannelInterface> StorageCombo::readerChannel() {
    if (!m_connect) return m_channel;
    std::lock_guard lock(m_readerChannelMutex);
    // GetState(false) looks without starting a connection. A channel that has merely lost its
    // connection makes a new one by itself, but one that is shut down never does, so only that one
    // is replaced.
    if (!m_readerChannel || m_readerChannel->GetState(false) == GRPC_CHANNEL_SHUTDOWN) {
        auto args = storageChannelArgs();
        streams::limitReaderMemory(args);
        args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
        m_readerChannel = m_connect(args);
    }
    return m_readerChannel;
}

StorageNodeClient* StorageCombo::node() { return m_nodeClient.get(); }
std::shared_ptr<grpc::ChannelInterface> StorageCombo::channel() const { return m_channel; }
UUID StorageCombo::nodeID() const { return UUID(m_description.node_id()); }
std::string StorageCombo::address() const { return m_address; }

// Judges by the text of m_address and resolves no names: any host name but localhost gives false,
// even one that points to this machine.
bool StorageCombo::servedHere() const {
    // The null check counts: without it a missing channel would equal a missing in-process
    // channel.
    if (m_channel && m_channel == proto::inProcessChannel()) return true;
    // A loopback address at the agent's own port: only this machine's agent listens there.
    // "host:port" or "[v6]:port".
    std::string host;
    std::string port;
    if (!m_address.empty() && m_address.front() == '[') {
        auto const end = m_address.find("]:");
        if (end == std::string::npos) return false;
        // For "[v6]:9000" end is 3, so the host is the 2 characters from index 1, "v6", and the
        // port starts at index 5, behind the "]:".
        host = m_address.substr(1, end - 1);
        port = m_address.substr(end + 2);
    } else {
        auto const colon = m_address.rfind(':');
        // Several colons without brackets are a bare IPv6 address, whose last group cannot be told
        // from a port.
        if (colon == std::string::npos || m_address.find(':') != colon) return false;
        host = m_address.substr(0, colon);
        port = m_address.substr(colon + 1);
    }
    if (port != std::to_string(proto::servicePort(Service::Storage))) return false;
    if (host == "localhost") return true;
    in_addr v4{};
    // In host byte order the first octet is on top: 0x7f000001 shifted right by 24 gives 127. The
    // whole loopback network counts, not just its first address.
    if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
        if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
        // A mapped IPv4 address fills the last 4 of the 16 bytes, so byte 12 is its first octet.
        return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
    }
    return false;
}

// The cloud account's node is never queried, so m_node has no name for it and a fixed one is
// given.
std::string StorageCombo::name() const {
    if (m_description.has_zorv_cloud()) return "ZORV Cloud";
    return m_node.name();
}

// This and halvern() look at the same m_cloudClient: each returns null when there is none or when
// it is of another kind, so callers use them to ask what the node is.
std::shared_ptr<seam::Brannock> StorageCombo::brannock() {
    return std::dynamic_pointer_cast<seam::Brannock>(m_cloudClient);
}
std::shared_ptr<seam::Halvern> StorageCombo::halvern() {
    return std::dynamic_pointer_cast<seam::Halvern>(m_cloudClient);
}

void StorageCombo::setDiagnostic(std::function<void(Error const&)> diagnostic) {
    m_storageClient->setDiagnostic(std::move(diagnostic));
}

// Built here and not by m_storageClient->reader, which would put the stream on m_channel: reads
// belong on readerChannel, whose arguments limit the readers' memory.
std::unique_ptr<ExtentReader> StorageCombo::reader(UUID const& image, long offset, long length,
                                                   long stopGeneration) {
    return std::make_unique<ExtentReader>(readerChannel(), image, offset, length, nodeID(), stopGeneration);
}

std::unique_ptr<BlockReader> StorageCombo::blockReader(
    UUID const& image, long offset, long length, long stopGeneration,
    proto::storage::ReadBlocksRequest_Flags flags) {
    return std::make_unique<BlockReader>(readerChannel(), image, offset, length, nodeID(), stopGeneration, flags);
}

ex::expected<proto::storage::DeleteResponse> StorageCombo::DeleteImage(UUID const& image) {
    return m_storageClient->Delete(image, nodeID());
}

ex::expected<proto::storage::QueryResponse> StorageCombo::QueryImage(UUID const& image) {
    return m_storageClient->Query(image, nodeID());
}

ex::expected<void> StorageCombo::VerifyImage(
    UUID const& image, std::function<void(proto::storage::VerifyResponse&)> onMessage) {
    return m_storageClient->Verify(image, nodeID(), std::move(onMessage));
}

ex::expected<proto::storage::ListExtentsResponse> StorageCombo::ListExtents(UUID const& image,
                                                                            long stopGeneration,
                                                                            long offset,
                                                                            long length) {
    return m_storageClient->ListExtents(image, nodeID(), stopGeneration, offset, length);
}

// Stop generation, offset and length keep the order of StorageClient::GetSize; reader and
// blockReader above take the stop generation after the other two.
ex::expected<std::int64_t> StorageCombo::GetImageSize(UUID const& image, long stopGeneration,
                                                      long offset, long length) {
    return m_storageClient->GetSize(image, nodeID(), stopGeneration, offset, length);
}

// Unlike the readers, the writer goes on the storage client's own channel, which is m_channel.
std::unique_ptr<ExtentWriter> StorageCombo::extentWriter(
    UUID const& image, long size, long resumeOffset, long blockSize,
    std::shared_ptr<encryption::CipherSuite> suite, std::string_view key,
    std::function<void()> onFinish) {
    return m_storageClient->extentWriter(image, size, resumeOffset, blockSize, nodeID(),
                                         std::move(suite), key, std::move(onFinish));
}

// For a nil id a random one is chosen, which the caller learns only from the answer. When that
// answer is lost, so is the id; a create that may have to be repeated needs an id picked
// beforehand.
ex::expected<StorageCombo::RecoveryPoint> StorageCombo::CreateRecoveryPoint(
    UUID const& endpoint, std::vector<UUID> const& images,
    std::map<std::string, std::string> const& attributes,
    google::protobuf::Timestamp const& snapshotTime, UUID const& point) {
    UUID const id = point == UUID::null ? UUID::random() : point;
    return m_repositoryClient->Create(endpoint, images, nodeID(), attributes, snapshotTime, id);
}

// Creates first and looks the point up only when that fails with EXISTS. This covers both fates of
// the earlier try: if it never arrived, Create makes the point now; if it did, Query finds what it
// made.
ex::expected<StorageCombo::RecoveryPoint> StorageCombo::CreateRecoveryPointAgain(
    UUID const& endpoint, std::vector<UUID> const& images,
    std::map<std::string, std::string> const& attributes,
    google::protobuf::Timestamp const& snapshotTime, UUID const& point) {
    if (point == UUID::null)
        throw std::invalid_argument("a point asked for again needs the id of its first try");
    auto created = m_repositoryClient->Create(endpoint, images, nodeID(), attributes, snapshotTime, point);
    // Success and every error but EXISTS go back unchanged.
    if (created || created.error().code() != proto::make_error_code(proto::errc::EXISTS)) return created;

    // The id is this writer's own: the point is the earlier try's, whose answer was lost, when it
    // names what this try asks for. One that names other images is no such point.
    auto found = m_repositoryClient->Query(point, nodeID());
    if (!found) {
        // A point that its node is still making is not visible yet (or the making failed and
        // let the id go): asked again after the caller's retry delay.
        if (found.error().code() != proto::make_error_code(proto::errc::RECOVERY_POINT_NOT_FOUND))
            return found.error();
        Error error(proto::make_error_code(proto::errc::RETRY_LATER),
                    "The recovery point is still being made on the storage node", proto::Error::SEV_WARNING);
        error.details().recoveryPointId(point).nodeId(nodeID());
        return error;
    }
    auto const& existing = found->point();
    std::set<UUID> asked(images.begin(), images.end());
    std::set<UUID> named;
    for (auto const& image : existing.images()) named.insert(UUID(image.id()));
    // As sets, order and repeats do not matter: asking for A, B, A matches a point that names B
    // and A. Attributes and snapshot time are not compared; the returned point has those it was
    // made with.
    if (UUID(existing.endpoint_id()) != endpoint || named != asked) {
        // Starts from the EXISTS error, so the caller still sees that code, now with the reason
        // the point was not accepted.
        Error error = created.error();
        error.details()["existing_images"] = std::to_string(named.size());
        error.details()["reason"] = "the existing point names other images or another endpoint";
        return error;
    }
    log::impl(6, false, "Recovery point made by an earlier try whose answer was lost", "recovery_point_id",
              to_string(point), "node_id", to_string(nodeID()));
    return existing;
}

// retries counts the tries after the first: 3 allows up to 4 in all, 0 or less just one.
// firstAsAgain suits a caller whose earlier run may already have made the point under this id.
ex::expected<StorageCombo::RecoveryPoint> StorageCombo::CreateRecoveryPointRetried(
    UUID const& endpoint, std::vector<UUID> const& images,
    std::map<std::string, std::string> const& attributes,
    google::protobuf::Timestamp const& snapshotTime, UUID const& point, int retries, bool firstAsAgain) {
    if (point == UUID::null)
        throw std::invalid_argument("a point asked for again needs its id before the first try");
    auto created = firstAsAgain ? CreateRecoveryPointAgain(endpoint, images, attributes, snapshotTime, point)
                                : CreateRecoveryPoint(endpoint, images, attributes, snapshotTime, point);
    std::int64_t delayMs = streams::firstRetryDelay().count();
    // Ends at the first success, at the first error that is not retryable or when no tries are
    // left; the last result is what the caller gets.
    for (int left = retries; !created && created.error().retryable() && left > 0; --left) {
        log::impl(4, false, "Recovery point not made on the storage node, asking again", "recovery_point_id",
                  to_string(point), "node_id", to_string(nodeID()), "error", created.error(), "timeout", delayMs);
        awaitAgent(std::chrono::milliseconds(delayMs));
        delayMs = streams::nextRetryDelay(delayMs);
        // By the same id: a point that a try whose answer was lost made is this writer's, when
        // it names these images.
        created = CreateRecoveryPointAgain(endpoint, images, attributes, snapshotTime, point);
    }
    return created;
}

// Returns when the delay is over, or sooner once an agent that was away is connected again. While
// the agent stays connected the delay runs in full, as the pause between two tries. An interrupt
// leaves through checkpoint().
void StorageCombo::awaitAgent(std::chrono::milliseconds delay) {
    using Clock = std::chrono::steady_clock;
    // Slices short enough for a prompt cancel; each one dials an agent still away again.
    constexpr std::chrono::milliseconds kSlice{250};
    // waitForAgent wants a stop flag; nothing sets this one, since cancelling is left to the
    // checkpoint between slices.
    static std::atomic<bool> const never{false};
    // The in-process channel's agent is this process: only the plain wait.
    bool const remote = static_cast<bool>(m_connect);
    // Noted before the first wait, so that an agent already lost on entry ends the wait as soon as
    // it is back.
    bool away = remote && m_channel->GetState(false) != GRPC_CHANNEL_READY;
    auto const until = Clock::now() + delay;
    for (;;) {
        Interruptible::checkpoint();
        auto const now = Clock::now();
        if (now >= until) return;
        // A delay of 600 ms gives slices ending at about 250, 500 and 600 ms.
        auto const sliceEnd = std::min(until, now + kSlice);
        // The cast drops fractions, so 0.4 ms left would become a wait of 0. The extra millisecond
        // carries a full wait past sliceEnd, and the test for an early end below relies on that.
        streams::waitForAgent(m_channel.get(),
                              std::chrono::duration_cast<std::chrono::milliseconds>(sliceEnd - now) +
                                  std::chrono::milliseconds(1),
                              never);
        if (!remote) continue;
        bool const ready = m_channel->GetState(false) == GRPC_CHANNEL_READY;
        // A slice that ended early saw the agent lost and connected again within it.
        if (ready && (away || Clock::now() < sliceEnd)) break;
        if (!ready) away = true;
    }
    // The break skips the check at the top of the loop, so an interrupt during the last slice is
    // caught here.
    Interruptible::checkpoint();
}

ex::expected<proto::repository::DeleteResponse> StorageCombo::DeleteRecoveryPoint(
    UUID const& point) {
    return m_repositoryClient->Delete(point, nodeID());
}

ex::expected<proto::repository::DeleteResponse> StorageCombo::DeleteAllRecoveryPoints(
    UUID const& endpoint) {
    return m_repositoryClient->DeleteAll(endpoint, nodeID());
}

ex::expected<proto::repository::RecoveryPointLock> StorageCombo::LockRecoveryPoint(
    UUID const& point, UUID const& lock) {
    return m_repositoryClient->Lock(point, nodeID(), lock);
}

// Unlock takes the lock before the node, Lock above takes the node before the lock. All are UUIDs,
// so the compiler does not notice a swap; the same goes for SetExists and InspectSet, which take
// the node first.
ex::expected<void> StorageCombo::UnlockRecoveryPoint(UUID const& point, UUID const& lock) {
    return m_repositoryClient->Unlock(point, lock, nodeID());
}

ex::expected<proto::repository::QueryResponse> StorageCombo::QueryRecoveryPoint(
    UUID const& point) {
    return m_repositoryClient->Query(point, nodeID());
}

ex::expected<bool> StorageCombo::SetExists(UUID const& endpoint) {
    return m_repositoryClient->SetExists(nodeID(), endpoint);
}

ex::expected<void> StorageCombo::InspectSet(UUID const& endpoint, bool fix) {
    return m_repositoryClient->InspectSet(nodeID(), endpoint, fix);
}

ex::expected<std::vector<UUID>> StorageCombo::ListRecoverySets() {
    return m_repositoryClient->ListRecoverySets(nodeID());
}

ex::expected<std::vector<StorageCombo::RecoveryPoint>> StorageCombo::ListRecoveryPoints(
    UUID const& endpoint, std::optional<google::protobuf::FieldMask> const& mask,
    RepositoryClient::PointListSort sort) {
    return m_repositoryClient->List(nodeID(), endpoint, mask, sort);
}

// Failures are thrown inside the try, so that an error from List and an exception take the same
// way through lippincott and reach the caller as an error with this text.
ex::expected<std::vector<StorageCombo::RecoveryPoint>> StorageCombo::getRecoveryPoints(
    UUID const& endpoint, google::protobuf::FieldMask mask, RepositoryClient::PointListSort sort) {
    try {
        m_storageClient->setDiagnostic([](Error const& e) { throw e; });
        // A mask without paths asks for every field, as no mask does.
        std::optional<google::protobuf::FieldMask> asked;
        if (mask.paths_size() > 0) asked = std::move(mask);
        auto points = m_repositoryClient->List(nodeID(), endpoint, asked, sort);
        if (!points) throw points.error();
        return std::move(*points);
    } catch (...) {
        return lippincott("Failed to query recovery points");
    }
}

ex::expected<std::vector<UUID>> StorageCombo::getRecoveryPointIDs(
    UUID const& endpoint, RepositoryClient::PointListSort sort) {
    try {
        m_storageClient->setDiagnostic([](Error const& e) { throw e; });
        google::protobuf::FieldMask mask;
        // Only the ids are asked for, so id() is the one field of these points to rely on. The
        // result keeps the order of the list, as set by sort.
        mask.add_paths("id");
        auto points = m_repositoryClient->List(nodeID(), endpoint, mask, sort);
        if (!points) throw points.error();
        std::vector<UUID> ids;
        ids.reserve(points->size());
        for (auto const& point : *points) ids.emplace_back(point.id());
        return ids;
    } catch (...) {
        return lippincott("Failed to query recovery point IDs");
    }
}

// For the cloud account the answer is derived from a list of ids: the chain exists when at least
// one point comes back. Other nodes are asked directly through SetExists. A failed list is
// returned as an error, not as false.
ex::expected<bool> StorageCombo::recoveryChainExists(UUID const& endpoint) {
    if (halvern()) {
        google::protobuf::FieldMask mask;
        mask.add_paths("id");
        auto points =
            getRecoveryPoints(endpoint, mask, RepositoryClient::PointListSort::CreateDescending);
        if (!points) return points.error();
        return !points->empty();
    }
    return SetExists(endpoint);
}
