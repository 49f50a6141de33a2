/*
 * Turns an iSCSI target into a block device that can be mounted. prepareMount resolves the
 * address, runs discovery, logs in, waits for the disk to show up and sees to its file system;
 * postUnmount undoes the login and the record. The steps share no session handle: each names
 * target and portal to iscsiadm again and works from its text output. The CHAP values and the file
 * system type are guarded by fieldMutex, and the steps work on a copy from chap(), so the lock is
 * not held while a command runs.
 */
#include "provider/storage/node/iscsinode.h"

#include <blkid/blkid.h>
#include <sys/stat.h>

#include <sstream>
#include <thread>

#include "os/command.h"
#include "os/errors/categories.h"
#include "os/log/log.h"
#include "provider/storage/node/iscsiadm.h"

namespace fs = std::filesystem;
using zorv::Error;
using zorv::detail::iscsiadmCommand;
using namespace std::chrono_literals;

namespace {

// The default argument is evaluated where the function is called, so the error points at the
// throwing line and not at this helper.
Error protoError(zorv::proto::errc code, std::string const& message = {},
                 zorv::source_location where = zorv::source_location::current()) {
    return Error(zorv::proto::make_error_code(code), message, Error::kDefaultSeverity, where);
}

std::string text(zorv::secure_string const& s) { return std::string(s.begin(), s.end()); }

// Empty parts are kept and there is at least one part: "a\n" split at the newline gives "a" and
// "", and an empty string gives one empty part. Callers have to skip lines that are blank.
std::vector<std::string> split(std::string const& s, char separator) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        auto at = s.find(separator, start);
        parts.push_back(s.substr(start, at == std::string::npos ? std::string::npos : at - start));
        if (at == std::string::npos) return parts;
        start = at + 1;
    }
}

std::string trimmed(std::string const& s) {
    auto first = s.find_first_not_of(" \t\r");
    if (first == std::string::npos) return {};
    return s.substr(first, s.find_last_not_of(" \t\r") - first + 1);
}

// A device name as the session listing gives it: one plain name under /dev, nothing that
// could point elsewhere.
bool plainDeviceName(std::string const& name) {
    // "." and ".." would pass the character test below, so they are refused by name. A slash is
    // not among the allowed characters, which keeps the name directly under /dev.
    if (name.empty() || name == "." || name == "..") return false;
    for (char c : name)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.')) return false;
    return true;
}

}  // namespace

// A new node takes its credentials through the same code as a later update, so both read the
// message alike.
ISCSINode::ISCSINode(StorageProvider& provider, Node const& message)
    : SingleBackendNode(provider, NodeType::iSCSI, message) {
    ISCSINode::update(message);
}

ISCSINode::~ISCSINode() = default;

void ISCSINode::update(Node const& message) {
    // The operation lock is taken before the field lock; code that needs both must keep this
    // order, or two threads could wait for each other.
    auto operation = operationLock();
    auto const& m = message.iscsi();
    auto secure = [](std::string const& s) { return zorv::secure_string(s.begin(), s.end()); };
    std::lock_guard lock(fieldMutex());
    // Chap is filled by position, so the order here must follow the declaration: session before
    // discovery, initiator before server. The whole set is replaced, so a value absent from the
    // message clears the stored one.
    m_chap = Chap{m.session_initiator_username(), secure(m.session_initiator_password()),
                  m.session_server_username(),    secure(m.session_server_password()),
                  m.discovery_initiator_username(), secure(m.discovery_initiator_password()),
                  m.discovery_server_username(),  secure(m.discovery_server_password())};
}

// The CHAP names and passwords, all taken again.
bool ISCSINode::updateTakes(std::string const& field) const { return field.starts_with("iscsi."); }

// Returns a copy made under the lock, so a caller sees one consistent set even if an update
// arrives while it works.
ISCSINode::Chap ISCSINode::chap() const {
    std::lock_guard lock(fieldMutex());
    return m_chap;
}

// Passwords are written out along with the names, so a node built from this message has the same
// credentials.
StorageNode::Node ISCSINode::toMessage() const {
    auto message = SingleBackendNode::toMessage();
    auto c = chap();
    auto* m = message.mutable_iscsi();
    m->set_discovery_initiator_username(c.discoveryInitiatorUser);
    m->set_discovery_initiator_password(text(c.discoveryInitiatorPassword));
    m->set_discovery_server_username(c.discoveryServerUser);
    m->set_discovery_server_password(text(c.discoveryServerPassword));
    m->set_session_initiator_username(c.sessionInitiatorUser);
    m->set_session_initiator_password(text(c.sessionInitiatorPassword));
    m->set_session_server_username(c.sessionServerUser);
    m->set_session_server_password(text(c.sessionServerPassword));
    return message;
}

// Joined as text, since the path operator / would drop base if the element began with a slash.
// "/mnt" and "host" give "/mnt/host"; an empty base gives the element alone.
fs::path ISCSINode::mountpointPrefix(fs::path const& base) const {
    auto element = sanitizeMountpointPath(server()).string();
    auto text = base.string();
    if (!text.empty() && text.back() != '/') text += "/";
    return fs::path(text + element);
}

std::string ISCSINode::portalAddress(std::string const& field) {
    auto portal = field.substr(0, field.find(','));
    if (!portal.empty() && portal.front() == '[') {
        // In "[::1]:3260" the closing bracket is at 4, so three characters from 1 give "::1". A
        // bracket that is never closed leaves the text as it is.
        auto close = portal.find(']');
        return close == std::string::npos ? portal : portal.substr(1, close - 1);
    }
    // An IPv6 address without brackets has several colons: keep it whole.
    if (std::count(portal.begin(), portal.end(), ':') == 1) return portal.substr(0, portal.find(':'));
    return portal;
}

// The order matters: discovery leaves the node record that login needs, and login yields the disk
// that is then probed. prepareFilesystem may change device from the disk to its first partition,
// and that is what gets mounted. It also sets m_filesystem before it returns normally.
StorageNode::MountParams ISCSINode::prepareMount() {
    resolveIPAddress();
    discoverAndValidateTarget();
    auto device = loginISCSI();
    prepareFilesystem(device);
    std::lock_guard lock(fieldMutex());
    return MountParams{m_filesystem, device, ""};
}

// Logout comes first because iscsiadm does not delete a record that a session still uses. If
// logout throws, the record stays.
void ISCSINode::postUnmount() {
    logoutISCSI();
    removeISCSIDevice();
}

void ISCSINode::discoverAndValidateTarget() {
    auto const c = chap();
    std::string mode = "discovery";
    // One configured user name, in either direction, is enough to switch to discoverydb mode,
    // where discovery uses the record just filled with the CHAP settings.
    if (!c.discoveryInitiatorUser.empty() || !c.discoveryServerUser.empty()) {
        initializeDiscoveryCHAP();
        mode = "discoverydb";
    }
    auto const portal = address();
    auto const target = this->target().string();
    auto output = iscsiadmCommand("--mode", mode, "--type", "sendtargets", "--portal", portal, "--discover");
    bool found = false;
    for (auto const& line : split(output, '\n')) {
        auto fields = split(line, ' ');
        if (fields.size() != 2) continue;
        // The same target can be listed at several portals; only the one at this node's address
        // counts. The loop goes on after a match so that the remaining records get the startup
        // setting as well.
        if (fields[1] == target && portalAddress(fields[0]) == portal) {
            zorv::log::impl(6, false, "iSCSI target identified during discovery", "line", line, "iqn", fields[1]);
            found = true;
        }
        // Discovery records targets other than ours too. Manual startup keeps the host from
        // logging into them by itself at boot. A failure here is only logged, as the mount can
        // still succeed.
        try {
            iscsiadmCommand("--mode", "node", "--targetname", fields[1], "--portal", fields[0], "--op", "update",
                            "--name", "node.startup", "--value", "manual");
        } catch (Error const& error) {
            error.log(zorv::NoPost{}, "");
        }
    }
    if (!found) throw protoError(zorv::proto::errc::ISCSI_TARGET_NOT_FOUND);
}

// The record must exist before its settings can be updated, so "new" comes first. User names and
// passwords that are not configured are dropped by setDiscoveryISCSI.
void ISCSINode::initializeDiscoveryCHAP() {
    try {
        iscsiadmCommand("--mode", "discoverydb", "--portal", address(), "--type", "sendtargets", "--op", "new");
    } catch (Error const& error) {
        throw Error(error, zorv::proto::errc::UNABLE_TO_INITIALIZE_CHAP_DISCOVERY_DB);
    }
    auto const c = chap();
    setDiscoveryISCSI("discovery.sendtargets.auth.authmethod", "CHAP");
    setDiscoveryISCSI("discovery.sendtargets.auth.username", c.discoveryInitiatorUser);
    setDiscoveryISCSI("discovery.sendtargets.auth.password", text(c.discoveryInitiatorPassword));
    setDiscoveryISCSI("discovery.sendtargets.auth.username_in", c.discoveryServerUser);
    setDiscoveryISCSI("discovery.sendtargets.auth.password_in", text(c.discoveryServerPassword));
}

void ISCSINode::setDiscoveryISCSI(std::string const& name, std::string const& value) {
    // Empty means not configured. With one-way CHAP the "_in" settings are therefore not written
    // and stay as the record has them.
    if (value.empty()) return;
    try {
        iscsiadmCommand("--mode", "discoverydb", "--portal", address(), "--type", "sendtargets", "--op", "update",
                        "--name", name, "--value", value);
    } catch (Error const& error) {
        Error wrapped(error, zorv::proto::errc::ISCSI_DISCOVERYDB_ERROR);
        // The details name the setting that failed, but a value is masked when its name contains
        // "password", which covers both directions.
        wrapped.details().name(name);
        wrapped.details().value(name.find("password") != std::string::npos ? "********" : value);
        throw wrapped;
    }
}

// Returns the /dev path of the target's disk. CHAP settings have to be in the node record before
// the login, which reads them from there.
std::string ISCSINode::loginISCSI() {
    auto const c = chap();
    if (!c.sessionInitiatorUser.empty() || !c.sessionServerUser.empty()) initializeSessionCHAP();
    try {
        iscsiadmCommand("--mode", "node", "--targetname", target().string(), "--portal", address(), "--login");
    } catch (Error const& error) {
        // A session left by an earlier attempt is as good as a new one: the attach can go on.
        if (error.code() != zorv::iscsi::make_error_code(static_cast<zorv::iscsi::errc>(15))) throw;
    }
    // The disk can appear some time after the login returns, so the listing is read up to five
    // times with 500 ms after each failure, 2.5 seconds of waiting in total. Only an error with a
    // "device" detail, set when a listed name is refused, ends the wait early.
    for (int attempt = 0; attempt < 5; ++attempt) {
        try {
            return findMatchingISCSIDevice();
        } catch (Error const& error) {
            // A device name that could steer the file-system step elsewhere is no transient.
            if (error.details().has("device")) throw;
        }
        std::this_thread::sleep_for(500ms);
    }
    throw protoError(zorv::proto::errc::ISCSI_NO_DEVICES);
}

// Writes to the node record made by discovery, so it can't run before discoverAndValidateTarget.
void ISCSINode::initializeSessionCHAP() {
    auto const c = chap();
    setSessionISCSI("node.session.auth.authmethod", "CHAP");
    setSessionISCSI("node.session.auth.username", c.sessionInitiatorUser);
    setSessionISCSI("node.session.auth.password", text(c.sessionInitiatorPassword));
    setSessionISCSI("node.session.auth.username_in", c.sessionServerUser);
    setSessionISCSI("node.session.auth.password_in", text(c.sessionServerPassword));
}

// Unlike the discovery setter, this lets the error from iscsiadmCommand through as it is; the
// password is already masked in its arguments detail.
void ISCSINode::setSessionISCSI(std::string const& name, std::string const& value) {
    if (value.empty()) return;
    iscsiadmCommand("--mode", "node", "--targetname", target().string(), "--portal", address(), "--op", "update",
                    "--name", name, "--value", value);
}

// Reads the listing line by line. A "Target:" line closes the previous block and opens a new one;
// portal and disk are judged together only when the block ends, so their order inside it doesn't
// matter.
std::string ISCSINode::findMatchingISCSIDevice() {
    auto output = iscsiadmCommand("--mode", "session", "--print", "3");
    auto const portal = address();
    auto const target = this->target().string();
    // One block per "Target:" line; only a disk inside the block of this target at this
    // portal counts.
    bool inTarget = false, portalMatches = false;
    std::optional<std::string> disk;
    auto finish = [&]() -> std::optional<std::string> {
        if (inTarget && portalMatches && disk) return disk;
        return std::nullopt;
    };
    for (auto const& raw : split(output, '\n')) {
        auto line = trimmed(raw);
        if (line.rfind("Target:", 0) == 0) {
            if (auto found = finish()) return "/dev/" + *found;
            // "Target:" has 7 characters. Only the first word after it is taken as the name, so a
            // remark behind it does no harm.
            std::istringstream words(line.substr(7));
            std::string name;
            words >> name;
            inTarget = name == target;
            portalMatches = false;
            disk.reset();
            continue;
        }
        if (!inTarget) continue;
        // Either portal line may carry our address, as a redirected login can make the two differ.
        for (auto const* key : {"Current Portal:", "Persistent Portal:"}) {
            if (line.rfind(key, 0) == 0 && portalAddress(trimmed(line.substr(std::strlen(key)))) == portal)
                portalMatches = true;
        }
        if (line.rfind("Attached scsi disk", 0) == 0 && !disk) {
            // The prefix has 18 characters. "Attached scsi disk sdb State: running" leaves "sdb",
            // "State:" and "running". The first running disk wins; one in another state is passed
            // over, and loginISCSI then tries again.
            std::istringstream words(line.substr(18));
            std::string name, stateKey, state;
            words >> name >> stateKey >> state;
            if (stateKey == "State:" && state == "running") {
                struct stat info {};
                auto const path = "/dev/" + name;
                if (!plainDeviceName(name) || ::stat(path.c_str(), &info) != 0 || !S_ISBLK(info.st_mode)) {
                    auto error = protoError(zorv::proto::errc::BAD_PARAMETER, "iscsiadm names no block device");
                    error.details().device(name);
                    throw error;
                }
                disk = name;
            }
        }
    }
    // The last block has no "Target:" line after it to close it, so it is judged here.
    if (auto found = finish()) return "/dev/" + *found;
    throw protoError(zorv::proto::errc::BAD_PARAMETER, "iscsiadm output failed to match");
}

// Returns true and stores the type when blkid recognises a file system, and false when it finds
// none, which makes prepareFilesystem create one. On a partitioned disk the first partition is
// examined instead and device is changed to match: "/dev/sdb" with partition 1 becomes
// "/dev/sdb1".
bool ISCSINode::detectFilesystem(std::string& device) {
    using Probe = std::unique_ptr<std::remove_pointer_t<blkid_probe>, decltype(&blkid_free_probe)>;
    Probe probe(blkid_new_probe_from_filename(device.c_str()), &blkid_free_probe);
    if (!probe) {
        auto error = protoError(zorv::proto::errc::ISCSI_BLKID_PROBE_FAILURE, "blkid_new_probe_from_filename()");
        error.details().path(device);
        throw error;
    }
    blkid_partlist list = blkid_probe_get_partitions(probe.get());
    int const count = list ? blkid_partlist_numof_partitions(list) : 0;
    if (count >= 1) {
        blkid_partition first = blkid_partlist_get_partition(list, 0);
        if (!first) throw protoError(zorv::proto::errc::ISCSI_BLKID_PROBE_FAILURE, "Failed to get partition list");
        // The list index and the partition number are different things: entry 0 may be partition
        // 2, and the device name needs the number.
        int number = blkid_partition_get_partno(first);
        if (number == -1)
            throw protoError(zorv::proto::errc::ISCSI_BLKID_PROBE_FAILURE, "Failed to get partition number");
        device += std::to_string(number);
        // Frees the whole-disk probe and with it the partition list, so list and first must not be
        // used from here on.
        probe.reset(blkid_new_probe_from_filename(device.c_str()));
        if (!probe) {
            auto error = protoError(zorv::proto::errc::ISCSI_BLKID_PROBE_FAILURE, "blkid_new_probe_from_filename()");
            error.details().path(device);
            throw error;
        }
    }
    // A probe that cannot run says nothing about the disk: a failed attempt, not "empty".
    if (blkid_do_probe(probe.get()) == -1) {
        auto error = protoError(zorv::proto::errc::ISCSI_BLKID_PROBE_FAILURE, "blkid_do_probe()");
        error.details().path(device);
        throw error;
    }
    char const* type = nullptr;
    if (blkid_probe_lookup_value(probe.get(), "TYPE", &type, nullptr) != 0 || !type) return false;
    {
        // type points into memory owned by the probe, so it is copied while the probe is still
        // alive.
        std::lock_guard lock(fieldMutex());
        m_filesystem = type;
    }
    zorv::log::impl(6, false, "Filesystem detected.", "device", device, "type", std::string(type));
    return true;
}

void ISCSINode::prepareFilesystem(std::string& device) {
    // Three states: unset while no attempt has got an answer, true for an existing file system,
    // false for none. Only false leads to mkfs; five failed attempts end in an error and leave the
    // disk alone.
    std::optional<bool> found;
    auto const original = device;
    for (int attempt = 0; attempt < 5 && !found; ++attempt) {
        try {
            // A failed attempt may already have added a partition number, so each one starts again
            // from the whole disk.
            device = original;
            found = detectFilesystem(device);
        } catch (Error const&) {
            std::this_thread::sleep_for(500ms);
        }
    }
    if (!found) throw Error(zorv::lastError(""), zorv::proto::errc::FAILED_TO_DETECT_FILESYSTEM);
    if (*found) {
        zorv::log::impl(6, false, "Using existing filesystem", "device", device);
        return;
    }
    zorv::log::impl(6, false, "Creating filesystem", "device", device, "type", "xfs");
    // device may be a partition here, if the disk has a table but nothing was recognised inside.
    // Without -f, mkfs.xfs itself refuses a device where it sees an existing file system.
    auto result = zorv::runCommand(fs::path("/sbin/mkfs.xfs"), device);
    if (!result) throw result.error();
    // A program that could not be started was handled above; this is one that ran and failed. Its
    // output tells a misaligned device from other causes.
    if (result->second != 0) {
        auto code = result->first.find("device is not properly aligned") != std::string::npos
                        ? zorv::proto::errc::MISALIGNED_DEVICE
                        : zorv::proto::errc::FAILED_TO_CREATE_FILESYSTEM_ISCSI;
        auto error = protoError(code);
        error.details().output(result->first);
        error.details().path(device);
        throw error;
    }
    std::lock_guard lock(fieldMutex());
    m_filesystem = "xfs";
}

void ISCSINode::logoutISCSI() {
    iscsiadmCommand("--mode", "node", "--targetname", target().string(), "--portal", address(), "--logout");
}

void ISCSINode::removeISCSIDevice() {
    iscsiadmCommand("--mode", "node", "--targetname", target().string(), "--portal", address(), "--op", "delete");
}
