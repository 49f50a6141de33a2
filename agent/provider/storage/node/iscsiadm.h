#pragma once

// Runs the host's iSCSI administration program: the first executable "iscsiadm" on the PATH,
// else "/sbin/iscsiadm". A non-zero exit is an error of the "iscsi" category whose value is the
// exit status; its "arguments" detail shows every CHAP password as "********".

#include <filesystem>
#include <string>
#include <vector>

namespace zorv::detail {

std::filesystem::path iscsiadmBinaryPath();

// The program's output (standard output, then standard error); throws zorv::Error.
std::string iscsiadmCommand(std::vector<std::string> const& args);

template <typename... Args>
std::string iscsiadmCommand(Args const&... args) {
    return iscsiadmCommand(std::vector<std::string>{std::string(args)...});
}

}  // namespace zorv::detail
