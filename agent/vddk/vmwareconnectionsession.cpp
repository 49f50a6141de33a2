#include "vddk/vmwareconnectionsession.h"

#include <sys/stat.h>

#include <algorithm>

#include "common/config/config.h"
#include "os/crypto/keyfile.h"
#include "os/errors/error.h"
#include "os/file.h"
#include "os/log/log.h"
#include "os/uuid.h"
#include "vddk.pb.h"
#include "vddk/client.h"

namespace fs = std::filesystem;

namespace zorv {

namespace {

// The plaintext holds the vSphere password: wipe it once it has been protected or replayed.
void wipe(std::string& text) {
    std::fill(text.begin(), text.end(), '\0');
    text.clear();
}

void makeSessionDir(fs::path const& dir) {
    fs::create_directories(dir);
    // Only the agent's user may list or read the records, whatever the umask made of it.
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace);
}

}  // namespace

fs::path sessionMutableDir() { return mutableRoot() / "session"; }

fs::path commonMutableDir() { return mutableRoot() / "common"; }

VMwareConnectionSession::VMwareConnectionSession() = default;

VMwareConnectionSession::~VMwareConnectionSession() {
    log::impl(7, false, "Closing VMware connection session", "path", sessionFile.string());
    removeSessionFile(sessionFile);
}

fs::path VMwareConnectionSession::sessionFileName() {
    return fs::path(to_string(UUID::random()) + ".vmwcs");
}

void VMwareConnectionSession::create(vddk::Connection::Params const& params) {
    auto dir = sessionMutableDir();
    makeSessionDir(dir);

    std::string plaintext;
    if (!vddk::toProto(params).SerializeToString(&plaintext))
        throw Error(proto::make_error_code(proto::errc::GENERAL_IO),
                    "Failed to serialize VMware connection session file", proto::Error::SEV_ERROR);
    // The key lives beside the agent's other protected texts.
    auto cipherText = crypt::encrypt(plaintext, commonMutableDir());
    wipe(plaintext);
    if (!cipherText) throw cipherText.error();

    sessionFile = dir / sessionFileName();
    log::impl(7, false, "Creating VMware connection session file", "path", sessionFile.string());
    secure_string content(cipherText->begin(), cipherText->end());
    if (auto written = file::write(sessionFile, content, file::WriteMode::NoReplace); !written) {
        // The connection goes on without a record; only a crash would need one.
        log::impl(4, false, "Failed to write VMware connection session file", "path",
                  sessionFile.string(), "error", written.error());
    }
}

void VMwareConnectionSession::removeSessionFile(fs::path const& path) {
    if (path.empty()) return;
    std::error_code ec;
    if (fs::remove(path, ec) || !ec || ec == std::errc::no_such_file_or_directory) return;
    log::impl(3, true, "Failed removing VMware connection session file", "path", path.string(),
              "error", ec.message());
}

void VMwareConnectionSession::cleanupPreviousSessions() {
    auto dir = sessionMutableDir();
    std::error_code ec;
    auto status = fs::status(dir, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) throw fs::filesystem_error("status", dir, ec);
    if (!fs::is_directory(status)) return;

    for (auto const& entry : fs::directory_iterator(dir)) {
        auto const& path = entry.path();
        if (!entry.is_regular_file() || path.extension() != ".vmwcs") continue;
        log::impl(7, false, "Cleaning up VMware connection session", "path", path.string());
        try {
            auto text = file::read(path).value();
            auto plain = crypt::decrypt(text, commonMutableDir());
            if (!plain) throw plain.error();
            proto::vddk::PrepareRequest request;
            bool parsed = request.ParseFromString(*plain);
            wipe(*plain);
            if (parsed) {
                vddk::Client::cleanup(vddk::fromProto(request), {});
            } else {
                log::impl(3, true, "Failed to deserialize VMware connection session file", "path",
                          path.string());
            }
        } catch (...) {
            lippincott();
        }
        removeSessionFile(path);
    }
}

}  // namespace zorv
