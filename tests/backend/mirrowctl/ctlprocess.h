#pragma once

// Runs the built mirrowctl as a user would: its arguments, an environment of the test's own
// (a mutable root under the test's directory, insecure channels), a line of standard input,
// and its exit status, standard output and standard error.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "backend/toolprocess.h"

namespace zorv::test {

using CtlResult = ToolResult;

inline CtlResult runCtl(std::filesystem::path const& dir, std::vector<std::string> const& args,
                        std::map<std::string, std::optional<std::string>> const& extra = {},
                        std::string const& input = {}) {
    ToolEnv env{{"SERVICE_NODE_ID", std::nullopt},
                {"CLIENT_TIMEOUTS", std::nullopt},
                {"QYRE_AGENT_LOG_STDERR", std::nullopt},
                {"GRPC_LIMITS", std::nullopt},
                {"__ZORV_MUTABLE_ROOT", (dir / "root").string()},
                {"GRPC_SECURE_CHANNELS", "false"}};
    for (auto const& [k, v] : extra) env[k] = v;
    return runTool(dir, ZORV_MIRROWCTL, args, env, input);
}

} // namespace zorv::test
