// The process-wide state of the SMB client kit: starting and stopping it, its events, its
// errors, and the names and credentials under which a share is mounted.
#pragma once

#include <string>

#include "os/errors/error.h"
#include "os/zallocator.h"

struct AMCredentialsW;

namespace vfs::smb {

using Password = zorv::secure_string;
using WidePassword = std::basic_string<char16_t, std::char_traits<char16_t>, zorv::zallocator<char16_t>>;

class YNQ {
public:
    // Starts the kit on the first call; a failed start throws and is tried again next time.
    static YNQ& instance();

    // \SERVER_SHARE_PATH with every slash and dot turned into "_": the same arguments always
    // give the same name.
    static std::u16string mountPoint(std::string const& address, std::string const& share, std::string const& path);
    // \\SERVER\SHARE, slashes of the share as backslashes.
    static std::u16string remotePath(std::string const& address, std::string const& share);

    YNQ(YNQ const&) = delete;
    YNQ& operator=(YNQ const&) = delete;

private:
    YNQ();
    ~YNQ();

    bool ud_ = false;
    bool sy_ = false;
    bool cc_ = false;
};

// Fills the kit's record: zeroed, then the domain in upper case, the user and the password,
// each cut to the record's capacity. The record holds the password: wipe it after use.
void fillCredentials(AMCredentialsW& record, std::string const& domain, std::string const& user,
                     Password const& password);

// The kit's event callback.
void notify(int event, unsigned long param);

// The error of the kit's last failure on this thread; call directly after the failed call.
zorv::Error lastError(std::string const& message, zorv::proto::Error_Severity severity,
                      zorv::source_location location);

// Invalid UTF-16 throws std::range_error.
std::string to_utf8(std::u16string const& text);
std::u16string to_utf16(std::string const& text);

}  // namespace vfs::smb
