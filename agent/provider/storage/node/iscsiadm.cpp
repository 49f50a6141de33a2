/*
 * Finds the iscsiadm program and runs it with a list of arguments, handing back its output or
 * throwing an Error that carries the exit status and the arguments with passwords masked. The path
 * is looked up again for each run, so a changed PATH takes effect at the next command.
 */
#include "provider/storage/node/iscsiadm.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "os/command.h"
#include "os/errors/categories.h"
#include "os/errors/error.h"

namespace fs = std::filesystem;

namespace zorv::detail {

fs::path iscsiadmBinaryPath() {
    if (char const* path = std::getenv("PATH")) {
        std::string dirs = path;
        std::size_t start = 0;
        for (;;) {
            auto colon = dirs.find(':', start);
            auto dir = dirs.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
            auto candidate = fs::path(dir) / "iscsiadm";
            struct stat info {};
            // Empty PATH entries are skipped rather than read as the current directory: "::/sbin"
            // only tries /sbin/iscsiadm.
            if (!dir.empty() && ::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
                ::access(candidate.c_str(), X_OK) == 0)
                return candidate;
            if (colon == std::string::npos) break;
            start = colon + 1;
        }
    }
    return "/sbin/iscsiadm";
}

std::string iscsiadmCommand(std::vector<std::string> const& args) {
    std::vector<CommandElement> elements;
    elements.push_back({iscsiadmBinaryPath().string(), true});
    for (auto const& a : args) elements.push_back({a, false});
    auto result = runCommand(std::move(elements));
    if (!result) throw result.error();
    auto const& [output, status] = *result;
    if (status == 0) return output;

    std::string shown;
    for (std::size_t i = 0; i < args.size(); ++i) {
        // For "--name node.session.auth.password --value x", x is at i, the name at i - 2 and
        // "--name" at i - 3. Searching for "password" covers names ending in "password_in" too.
        bool const secret = i > 0 && args[i - 1] == "--value" && i >= 3 && args[i - 3] == "--name" &&
                            args[i - 2].find("password") != std::string::npos;
        shown += (secret ? std::string("********") : args[i]) + " ";
    }
    Error error(iscsi::make_error_code(static_cast<iscsi::errc>(status)), output);
    error.details().path(iscsiadmBinaryPath().string());
    error.details().arguments(shown);
    error.details()["exit_code"] = std::to_string(status);
    error.details().output(output);
    throw error;
}

}  // namespace zorv::detail
