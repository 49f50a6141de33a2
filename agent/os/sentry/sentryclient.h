// The crash-report client: events made from posted log lines and errors, and the one
// process-wide client that stores and uploads them.
#pragma once

#include <cstdarg>
#include <filesystem>
#include <map>
#include <string>

#include <crashreport.h>

#include "os/sentry/values.h"
#include "os/uuid.h"

namespace zorv {
class Error;
}

namespace zorv::sentry {

class Event : public Object {
public:
    Event(std::string const& message, std::map<std::string, std::string> const& tags,
          StackTrace const& trace);
    explicit Event(zorv::Error const& error);
};

class Client {
public:
    // Starts the client; throws when it cannot start. One client exists at a time.
    Client(std::string const& dsn, std::string const& environment, std::string const& user);
    // The "prod" client with user id "unknown".
    Client();
    ~Client();
    Client(Client const&) = delete;
    Client& operator=(Client const&) = delete;

    // The DSN of the environment from the installed DSN file, or "" when the file has none.
    static std::string dsn(std::string const& environment);

    // Stores the event for sending and returns its id; never waits on the network.
    zorv::UUID capture(Event const& event);
};

// The installed DSN file: the installation root (__ZORV_INSTALL_ROOT, default "/opt/Varnholt")
// joined with "qyre-sentry-dsn.json".
std::filesystem::path dsnFilePath();
// Where waiting events are kept: the mutable root joined with "backend" and "sentry".
std::string databasePath();

}  // namespace zorv::sentry

// The client's own log messages, as log lines; errors and fatal ones are posted.
void sentry_logger_function(sentry_level_t level, const char* message, va_list args, void* userdata);
