#pragma once

// The command-line tools take a secret from standard input when its value is a lone dash.

#include <algorithm>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace zorv::backend {

// The arguments with "OPTION -" joined into "OPTION=-" for each option named in secrets (its
// name without dashes): argh takes a lone dash for an option of its own.
inline std::vector<std::string> joinSecretDash(int argc, char** argv, std::initializer_list<std::string_view> secrets) {
    std::vector<std::string> args(argv, argv + argc);
    std::vector<std::string> out;
    for (std::size_t i = 0; i < args.size(); ++i) {
        auto const& a = args[i];
        auto const name = a.substr(std::min(a.find_first_not_of('-'), a.size()));
        bool const secret = std::find(secrets.begin(), secrets.end(), name) != secrets.end();
        if (i + 1 < args.size() && args[i + 1] == "-" && a.size() > name.size() && secret) {
            out.push_back(a + "=-");
            ++i;
        } else {
            out.push_back(a);
        }
    }
    return out;
}

}  // namespace zorv::backend
