#include "service/ravel/ravel.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <system_error>

#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>
#include <grpcpp/security/auth_context.h>
#include <grpcpp/server_context.h>

#include "errors.pb.h"
#include "os/command.h"
#include "os/errors/error.h"
#include "os/log/log.h"
#include "service/jobservice.h"

namespace {

zorv::source_location here(std::uint32_t line) {
    return zorv::source_location{"agent/service/ravel", "Launch", line};
}

zorv::Error fileError(int error, std::filesystem::path const& path, char const* what) {
    zorv::Error failure(std::error_code(error, std::system_category()), what, zorv::proto::Error::SEV_ERROR);
    failure.details().path(path);
    return failure;
}

// A line break or NUL in a device or mount point would let a caller forge lines in the file
// the program reads.
void checkText(std::string const& text, char const* field) {
    if (text.find_first_of(std::string_view("\n\r\0", 3)) == std::string::npos) return;
    zorv::Error refused(zorv::proto::errc::BAD_PARAMETER, std::error_code(),
                        "Mount mapping holds a line break or NUL", zorv::proto::Error::SEV_ERROR);
    refused.details().name(field);
    throw refused;
}

// Writes the whole text to the descriptor; false with errno set on failure.
bool writeAll(int fd, std::string const& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t const n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Removes the mapping file on every way out of the call.
struct RemoveOnExit {
    std::filesystem::path path;
    ~RemoveOnExit() {
        std::error_code ec;
        std::filesystem::remove(path, ec);
    }
};

} // namespace

RavelService::~RavelService() = default;

grpc::Status RavelService::Launch(grpc::ServerContext* context, zorv::proto::ravel::LaunchRequest const* request,
                                  zorv::proto::ravel::LaunchResponse*) {
    return zorv::serviceCall(
        context,
        [&] {
            // Only a peer whose client certificate the server verified may have programs run.
            auto const auth = context->auth_context();
            if (!auth || !auth->IsPeerAuthenticated())
                throw zorv::Error(zorv::proto::errc::UNAUTHORIZED_REQUEST, std::error_code(),
                                  "Launch needs a peer authenticated by mutual TLS",
                                  zorv::proto::Error::SEV_ERROR);
            launch(*request, boost::filesystem::temp_directory_path().string());
        },
        zorv::Details(), here(__LINE__));
}

void RavelService::launch(zorv::proto::ravel::LaunchRequest const& request, std::filesystem::path const& directory) {
    std::string const script = request.script();
    std::string content;
    for (auto const& mapping : request.mount_mappings()) {
        checkText(mapping.device(), "device");
        checkText(mapping.mount_point(), "mount_point");
        content += mapping.device();
        content += ' ';
        content += mapping.mount_point();
        content += '\n';
    }
    // An empty path would let the runner take the mapping file for the program.
    if (script.empty())
        throw zorv::Error(std::error_code(ENOENT, std::system_category()), "", zorv::proto::Error::SEV_ERROR);

    // A fresh name, created exclusively and never through a symlink: nothing planted in the
    // temporary directory can be written through or read by others.
    std::filesystem::path const path =
        directory / boost::filesystem::unique_path("%%%%-%%%%-%%%%-%%%%").string();
    int const fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) throw fileError(errno, path, "Cannot create the mount mapping file");
    RemoveOnExit guard{path};
    if (!writeAll(fd, content)) {
        int const error = errno;
        ::close(fd);
        throw fileError(error, path, "Cannot write the mount mapping file");
    }
    if (::close(fd) != 0) throw fileError(errno, path, "Cannot close the mount mapping file");

    // The script is one path: never split into words, never looked up along PATH.
    auto ran = zorv::runCommand(std::filesystem::path(script), path);
    if (!ran) throw ran.error();
    // The program's output is not ours to keep.
    int const status = ran.value().second;
    if (status != 0) {
        zorv::Error failed(zorv::proto::errc::CHILD_PROCESS_FAILED, std::error_code(), "",
                           zorv::proto::Error::SEV_ERROR);
        failed.details().exitCode(status);
        failed.log(zorv::NoPost{}, "");
        throw failed;
    }
}
