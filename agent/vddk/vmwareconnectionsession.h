#pragma once

// A record on disk of one live connection of the VDDK service program to a vSphere server,
// kept while its vddk::Client lives. A file left by a process that ended without tearing its
// client down is replayed at the next start: the service program is asked to end that
// connection, and the file is removed.
//
// Files live in the mutable root's "session" directory (mode 0700), each under a random name
// ending in ".vmwcs", written atomically with mode 0600. The content is the connection's
// prepare request protected under the key of the mutable root's "common" directory: it holds
// the vSphere credentials and is never written in the clear.

#include <filesystem>
#include <string>

namespace vddk::Connection {
struct Params;
}

namespace zorv {

// The session directory: the mutable root joined with "session". Reads the environment on
// every call and creates nothing.
std::filesystem::path sessionMutableDir();
// The key directory: the mutable root joined with "common".
std::filesystem::path commonMutableDir();

class VMwareConnectionSession {
public:
    VMwareConnectionSession();
    ~VMwareConnectionSession();
    VMwareConnectionSession(VMwareConnectionSession const&) = delete;
    VMwareConnectionSession& operator=(VMwareConnectionSession const&) = delete;

    // Writes the session file for the parameters and remembers its path. Throws when the
    // directory cannot be made or the text cannot be serialised or protected; a failed write
    // is only logged as a warning (the connection then simply has no file).
    void create(vddk::Connection::Params const& params);

    // A fresh file name, without directory: a random UUID (version 4) and ".vmwcs". The name
    // never depends on the connection's content.
    static std::filesystem::path sessionFileName();

    // Removes one session file; a missing file (or an empty path) is no failure. Never throws.
    static void removeSessionFile(std::filesystem::path const& path);

    // Replays and removes every ".vmwcs" file of the session directory, whatever its name.
    static void cleanupPreviousSessions();

    std::filesystem::path const& path() const { return sessionFile; }

private:
    std::filesystem::path sessionFile;
};

}  // namespace zorv
