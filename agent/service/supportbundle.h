#pragma once

// Support bundles: the diagnostics a bundle gathers, the archive they go into and the object
// name it is stored under. The Machine service's worker drives these (supportbundle.cpp).

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

struct zip;
struct zip_source;

namespace zorv::bundle {

// Pairs of (command line or "#file"/"#limitfile", entry name or path), in collection order.
using DiagnosticList = std::vector<std::pair<std::string, std::string>>;

// How long one diagnostic command may run: the knob "diagnostic_command_timeout_seconds" of
// SYSTEM_SETTINGS, 300 seconds when unset.
std::chrono::milliseconds commandTimeLimit();

// A name field of the object name: safe as a file name, the reserved characters replaced, no
// surrounding blanks; the fallback when nothing is left.
std::string cleanNameField(std::string const& value, std::string const& fallback);

// "{tenant}-{email}-{tenant id}/{host}-{node type}.{service node id}.{time}.zip".
std::string objectName(std::string const& tenantName, std::string const& userEmail, std::string const& tenantId,
                       std::string const& nodeType, std::chrono::system_clock::time_point at);

// The settings file with the values of its three token lines removed.
std::string maskSettings(std::string const& text);

// A ZIP archive written into a file (libzip finishes each entry by seeking back, so it cannot
// write to a stream). Outputs added from memory stay held until close; files are read then.
class Archive {
public:
    explicit Archive(std::filesystem::path const& path);
    ~Archive();
    Archive(Archive const&) = delete;
    Archive& operator=(Archive const&) = delete;

    // False with lastError() set when the writer refuses the entry. A file is read when the
    // archive closes; gone or unreadable by then, its entry is empty (logged), and without
    // followLinks a link put in its place gives an empty entry too.
    bool addMemory(std::string const& name, std::string data);
    bool addFile(std::string const& name, std::filesystem::path const& source, bool followLinks = true);
    std::string lastError() const;
    // Writes the archive; throws CREATE_SUPPORT_BUNDLE "Failed to finalize zip archive".
    void close();

private:
    bool add(std::string const& name, ::zip_source* source);

    ::zip* m_zip = nullptr;
    std::vector<std::unique_ptr<std::string>> m_held;
    std::string m_lastError;
};

// Runs each item into the archive; failures of single items are logged and skipped.
void collect(DiagnosticList const& list, Archive& archive, std::filesystem::file_time_type cutoff,
             std::chrono::milliseconds commandLimit);

} // namespace zorv::bundle
