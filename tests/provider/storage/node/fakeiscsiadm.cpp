// Plays iscsiadm for the tests: records each argument list (one line, arguments separated by
// tabs) in $FAKE_ISCSIADM_DIR/calls, prints $FAKE_ISCSIADM_DIR/KEY.out and exits with the
// number in KEY.status (0 without one). KEY names the command: "discovery-discover",
// "discoverydb-new", "discoverydb-update", "discoverydb-discover", "node-update",
// "node-login", "node-logout", "node-delete", "session-print".

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    char const* dir = std::getenv("FAKE_ISCSIADM_DIR");
    if (!dir) return 99;
    std::filesystem::path root(dir);
    std::vector<std::string> args(argv + 1, argv + argc);
    {
        std::ofstream calls(root / "calls", std::ios::app);
        for (std::size_t i = 0; i < args.size(); ++i) calls << (i ? "\t" : "") << args[i];
        calls << "\n";
    }
    std::string mode, action;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--mode" && i + 1 < args.size()) mode = args[i + 1];
        if (args[i] == "--op" && i + 1 < args.size()) action = args[i + 1];
        if (args[i] == "--discover") action = "discover";
        if (args[i] == "--login") action = "login";
        if (args[i] == "--logout") action = "logout";
        if (args[i] == "--print") action = "print";
    }
    auto const key = mode + "-" + action;
    std::ifstream out(root / (key + ".out"));
    std::cout << out.rdbuf();
    int status = 0;
    std::ifstream(root / (key + ".status")) >> status;
    return status;
}
