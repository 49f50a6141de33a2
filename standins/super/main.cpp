// A stand-in of the local super service (zorv.proto.super.Super) on a unix socket.
//
//   super-standin --socket PATH --state DIR [--export-size SIZE | --no-exports]
//
// Mount mounts block-device file systems with mount(2), except "ntfs", which Debian mounts
// through ntfs-3g (FUSE): the stand-in runs it as the real service would. NFS and CIFS cannot be mounted here,
// so "nfs" and "cifs" are served from an export table: DIR/exports, a tmpfs of its own, holds a
// directory per server and export ("server:/a/b" and "//server/a/b" both name
// DIR/exports/server/a/b), which is bind-mounted onto the target (the table stays mounted when
// the service ends, for the next run; whoever started it unmounts it); an export that is not there
// is refused like a mount the server refuses. UnMount is umount2. Every request is appended to
// DIR/requests.log with the value after "password=" masked. While DIR/hang-mount exists, Mount
// waits for the file to go (a test can kill the service in the middle of a mount). The options
// nosymfollow, nosuid and nodev are applied to the bind mount, as the kernel's clients apply
// them. The system state lives in memory.
//
// Updates, the update channel, Decommission and SystemShutdown never act on the machine: each
// request is recorded in DIR/requests.log and answered from scripted files. DIR/METHOD.fail
// ("CODE message", CODE a gRPC status number) makes METHOD fail; DIR/CheckUpdates.reply and
// DIR/DownloadUpdates.reply hold the response in protobuf text format (none: no packages).
// SetUpdateChannel keeps the channel in DIR/update-channel, which GetUpdateChannel reads.
// SetSystemState and SetSystemSetting are recorded too; settings live in memory, where
// GetSystemSetting finds them (SetSystemSetting.fail scripts a refusal).
// --no-exports leaves the export table out (no tmpfs, so no root needed) for callers that
// never mount.

#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include <google/protobuf/text_format.h>
#include <grpcpp/grpcpp.h>

#include "os/command.h"
#include "super.grpc.pb.h"

namespace fs = std::filesystem;
namespace super = zorv::proto::super;

namespace {

std::atomic<bool> g_stop{false};

void onSignal(int) { g_stop = true; }

// The value after "password=" up to the next option; doubled commas belong to the value.
std::string maskPasswords(std::string const& options) {
    static std::string const key = "password=";
    std::string out;
    std::size_t i = 0;
    while (i < options.size()) {
        auto found = options.find(key, i);
        if (found == std::string::npos) {
            out += options.substr(i);
            break;
        }
        out += options.substr(i, found - i) + key + "********";
        i = found + key.size();
        while (i < options.size()) {
            if (options[i] == ',' && i + 1 < options.size() && options[i + 1] == ',') {
                i += 2;
            } else if (options[i] == ',') {
                break;
            } else {
                ++i;
            }
        }
    }
    return out;
}

class SuperService final : public super::Super::Service {
public:
    explicit SuperService(fs::path state) : m_state(std::move(state)) {}

    grpc::Status Mount(grpc::ServerContext*, super::MountRequest const* request, super::MountResponse*) override {
        record("Mount mountType=" + request->mounttype() + " sourcePath=" + request->sourcepath() +
               " targetPath=" + request->targetpath() + " options=" + maskPasswords(request->options()));
        while (fs::exists(m_state / "hang-mount") && !g_stop) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        auto const& type = request->mounttype();
        auto const& target = request->targetpath();
        if (type == "nfs" || type == "cifs") {
            auto exported = exportDirectory(type, request->sourcepath());
            if (exported.empty() || !fs::is_directory(exported))
                return grpc::Status(grpc::StatusCode::NOT_FOUND, "mount refused: no such export: " + request->sourcepath());
            if (::mount(exported.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) return failed("mount");
            // The kernel's NFS and CIFS clients apply these; a bind mount takes them on a remount.
            unsigned long flags = 0;
            std::string option;
            std::istringstream options(request->options());
            while (std::getline(options, option, ',')) {
                if (option == "nosymfollow") flags |= MS_NOSYMFOLLOW;
                if (option == "nosuid") flags |= MS_NOSUID;
                if (option == "nodev") flags |= MS_NODEV;
            }
            if (flags != 0 &&
                ::mount(nullptr, target.c_str(), nullptr, MS_BIND | MS_REMOUNT | flags, nullptr) != 0) {
                auto status = failed("mount");
                ::umount2(target.c_str(), MNT_DETACH);
                return status;
            }
            return grpc::Status::OK;
        }
        if (type == "ntfs") return mountNtfs(request->sourcepath(), target, request->options());
        if (::mount(request->sourcepath().c_str(), target.c_str(), type.c_str(), 0,
                    request->options().empty() ? nullptr : request->options().c_str()) != 0)
            return failed("mount");
        return grpc::Status::OK;
    }

    grpc::Status UnMount(grpc::ServerContext*, super::UnMountRequest const* request, super::UnMountResponse*) override {
        record("UnMount targetPath=" + request->targetpath());
        if (::umount2(request->targetpath().c_str(), 0) != 0) return failed("umount");
        return grpc::Status::OK;
    }

    grpc::Status SetSystemState(grpc::ServerContext*, super::SetSystemStateRequest const* request,
                                super::SetSystemStateResponse* response) override {
        record("SetSystemState state=" + super::SystemState_Name(request->state()));
        std::lock_guard lock(m_mutex);
        m_systemState = request->state();
        response->set_state(m_systemState);
        return grpc::Status::OK;
    }

    // Settings are recorded and kept in memory; the machine's own settings never change.
    grpc::Status SetSystemSetting(grpc::ServerContext*, super::SetSystemSettingRequest const* request,
                                  super::SetSystemSettingResponse*) override {
        record("SetSystemSetting key=" + request->setting().key() + " value=" + request->setting().value());
        if (auto status = scripted("SetSystemSetting"); !status.ok()) return status;
        std::lock_guard lock(m_mutex);
        m_settings[request->setting().key()] = request->setting().value();
        return grpc::Status::OK;
    }

    grpc::Status GetSystemSetting(grpc::ServerContext*, super::GetSystemSettingRequest const* request,
                                  super::GetSystemSettingResponse* response) override {
        record("GetSystemSetting key=" + request->key());
        if (auto status = scripted("GetSystemSetting"); !status.ok()) return status;
        std::lock_guard lock(m_mutex);
        response->mutable_setting()->set_key(request->key());
        auto it = m_settings.find(request->key());
        if (it != m_settings.end()) response->mutable_setting()->set_value(it->second);
        return grpc::Status::OK;
    }

    grpc::Status GetSystemState(grpc::ServerContext*, super::GetSystemStateRequest const*,
                                super::GetSystemStateResponse* response) override {
        std::lock_guard lock(m_mutex);
        response->set_state(m_systemState);
        return grpc::Status::OK;
    }

    grpc::Status GetUpdateChannel(grpc::ServerContext*, super::GetUpdateChannelRequest const*,
                                  super::GetUpdateChannelResponse* response) override {
        record("GetUpdateChannel");
        if (auto status = scripted("GetUpdateChannel"); !status.ok()) return status;
        response->set_channel(read(m_state / "update-channel"));
        return grpc::Status::OK;
    }

    grpc::Status SetUpdateChannel(grpc::ServerContext*, super::SetUpdateChannelRequest const* request,
                                  super::SetUpdateChannelResponse*) override {
        record("SetUpdateChannel channel=" + request->channel());
        if (auto status = scripted("SetUpdateChannel"); !status.ok()) return status;
        std::lock_guard lock(m_mutex);
        auto const tmp = m_state / "update-channel.tmp";
        std::ofstream(tmp) << request->channel();
        std::error_code ec;
        fs::rename(tmp, m_state / "update-channel", ec);
        if (ec) return grpc::Status(grpc::StatusCode::INTERNAL, "stand-in: " + ec.message());
        return grpc::Status::OK;
    }

    grpc::Status CheckUpdates(grpc::ServerContext*, super::CheckUpdatesRequest const*,
                              super::CheckUpdatesResponse* response) override {
        record("CheckUpdates");
        return replied("CheckUpdates", *response);
    }

    grpc::Status DownloadUpdates(grpc::ServerContext*, super::DownloadUpdatesRequest const*,
                                 super::DownloadUpdatesResponse* response) override {
        record("DownloadUpdates");
        return replied("DownloadUpdates", *response);
    }

    grpc::Status ApplyUpdates(grpc::ServerContext*, super::ApplyUpdatesRequest const*,
                              super::ApplyUpdatesResponse*) override {
        record("ApplyUpdates");
        return scripted("ApplyUpdates");
    }

    grpc::Status Decommission(grpc::ServerContext*, super::DecommissionRequest const*,
                              super::DecommissionResponse*) override {
        record("Decommission");
        return scripted("Decommission");
    }

    grpc::Status SystemShutdown(grpc::ServerContext*, super::SystemShutdownRequest const* request,
                                super::SystemShutdownResponse*) override {
        record("SystemShutdown action=" + super::SystemShutdownRequest::ShutdownAction_Name(request->action()) +
               " delay_minutes=" + std::to_string(request->delay_minutes()) + " reason_message=" +
               request->reason_message());
        return scripted("SystemShutdown");
    }

private:
    static std::string read(fs::path const& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    // The failure a test scripted for the method; OK when there is none.
    grpc::Status scripted(std::string const& method) const {
        auto const path = m_state / (method + ".fail");
        if (!fs::exists(path)) return grpc::Status::OK;
        auto const text = read(path);
        int code = 0;
        std::size_t used = 0;
        try {
            code = std::stoi(text, &used);
        } catch (std::exception const&) {
            code = grpc::StatusCode::INTERNAL;
        }
        if (code <= 0 || code > 16) code = grpc::StatusCode::INTERNAL;
        auto message = text.substr(std::min(used, text.size()));
        while (!message.empty() && (message.front() == ' ' || message.back() == '\n')) {
            if (message.front() == ' ') message.erase(0, 1);
            else message.pop_back();
        }
        return grpc::Status(static_cast<grpc::StatusCode>(code), message);
    }

    template <typename Response>
    grpc::Status replied(std::string const& method, Response& response) const {
        if (auto status = scripted(method); !status.ok()) return status;
        auto const path = m_state / (method + ".reply");
        if (!fs::exists(path)) return grpc::Status::OK;
        if (!google::protobuf::TextFormat::ParseFromString(read(path), &response))
            return grpc::Status(grpc::StatusCode::INTERNAL, "stand-in: unreadable " + path.string());
        return grpc::Status::OK;
    }

    static grpc::Status failed(char const* what) {
        return grpc::Status(grpc::StatusCode::INTERNAL, std::string(what) + " failed: " + std::strerror(errno));
    }

    // ntfs-3g detaches into its FUSE daemon once the file system is mounted, so its exit code
    // is the mount's outcome.
    static grpc::Status mountNtfs(std::string const& source, std::string const& target, std::string const& options) {
        static fs::path const program("/usr/bin/ntfs-3g");
        if (!fs::exists(program)) return grpc::Status(grpc::StatusCode::UNAVAILABLE, "mount failed: ntfs-3g is not installed");
        auto ran = options.empty() ? zorv::runCommand(program, source, target)
                                   : zorv::runCommand(program, "-o", options, source, target);
        if (!ran) return grpc::Status(grpc::StatusCode::INTERNAL, std::string("mount failed: ") + ran.error().what());
        if (ran->second != 0)
            return grpc::Status(grpc::StatusCode::INTERNAL,
                                "mount failed: ntfs-3g exited with " + std::to_string(ran->second) + ": " + ran->first);
        return grpc::Status::OK;
    }

    // Where an export of the table lives; empty for a source that names none or climbs out.
    fs::path exportDirectory(std::string const& type, std::string const& source) const {
        std::string server, path;
        if (type == "nfs") {
            auto colon = source.find(':');
            if (colon == std::string::npos) return {};
            server = source.substr(0, colon);
            path = source.substr(colon + 1);
        } else {
            if (source.rfind("//", 0) != 0) return {};
            auto rest = source.substr(2);
            auto slash = rest.find('/');
            server = rest.substr(0, slash);
            path = slash == std::string::npos ? "" : rest.substr(slash);
        }
        if (server.empty() || server == "." || server == ".." || server.find('/') != std::string::npos) return {};
        fs::path relative;
        for (auto const& part : fs::path(path)) {
            auto text = part.string();
            if (text == "/" || text.empty() || text == ".") continue;
            if (text == "..") return {};
            relative /= part;
        }
        return m_state / "exports" / server / relative;
    }

    void record(std::string const& line) {
        std::lock_guard lock(m_mutex);
        std::ofstream(m_state / "requests.log", std::ios::app) << line << '\n';
    }

    fs::path m_state;
    std::mutex m_mutex;
    super::SystemState m_systemState = super::OPERATIONAL;
    std::map<std::string, std::string> m_settings;
};

int usage() {
    std::cerr << "usage: super-standin --socket PATH --state DIR [--export-size SIZE | --no-exports]\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    // As the agents: a reader of its standard error gone (`make run 2>&1 | tee LOG`) ends nothing.
    ::signal(SIGPIPE, SIG_IGN);
    fs::path socket, state;
    std::string exportSize = "256m";
    bool exportTable = true;
    for (int i = 1; i < argc; i += 2) {
        std::string option = argv[i];
        if (option == "--no-exports") {
            exportTable = false;
            --i;
            continue;
        }
        if (i + 1 >= argc) return usage();
        if (option == "--socket") {
            socket = argv[i + 1];
        } else if (option == "--state") {
            state = argv[i + 1];
        } else if (option == "--export-size") {
            exportSize = argv[i + 1];
        } else {
            return usage();
        }
    }
    if (socket.empty() || state.empty()) return usage();

    auto const exports = state / "exports";
    fs::create_directories(exports);
    // Its own device, so that a bind mount of an export always changes the target's device. A
    // table left by an earlier run is kept: the shares' data outlives the service.
    struct stat stateInfo {}, exportsInfo {};
    bool const mounted = ::stat(state.c_str(), &stateInfo) == 0 && ::stat(exports.c_str(), &exportsInfo) == 0 &&
                         stateInfo.st_dev != exportsInfo.st_dev;
    std::string data = "size=" + exportSize + ",mode=0755";
    if (exportTable && !mounted && ::mount("zorv-exports", exports.c_str(), "tmpfs", 0, data.c_str()) != 0) {
        std::cerr << "super-standin: tmpfs on " << exports << ": " << std::strerror(errno) << "\n";
        return 1;
    }

    std::error_code ec;
    fs::remove(socket, ec);
    SuperService service(state);
    grpc::ServerBuilder builder;
    builder.AddListeningPort("unix:" + socket.string(), grpc::InsecureServerCredentials());
    builder.RegisterService(&service);
    auto const previous = ::umask(0077);
    auto server = builder.BuildAndStart();
    ::umask(previous);
    if (!server) {
        std::cerr << "super-standin: cannot listen on " << socket << "\n";
        return 1;
    }
    ::chmod(socket.c_str(), 0600);

    struct sigaction action {};
    action.sa_handler = onSignal;
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
    std::ofstream(state / "ready") << ::getpid() << '\n';
    while (!g_stop) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
    fs::remove(socket, ec);
    return 0;
}
