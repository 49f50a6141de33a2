/*
 * Starts the SMB client kit once per process, stops it at exit, and supplies the names,
 * credentials and error translation that the file system code uses. The kit has three layers,
 * started in the order ud, sy, cc and stopped in reverse, with a flag for each layer that is up.
 * Kit failures arrive in errno, and lastError turns them into errors that callers can compare with
 * standard conditions.
 */
#include "vfs/smb/ynq.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cerrno>
#include <cwctype>

#include "os/log/log.h"
#include "vfs/errors.h"
#include "smbkit/ynq.h"

namespace vfs::smb {

namespace {

// Kit codes of a path or share that is not there.
constexpr uint32_t NotFound = 0xFF000020;
constexpr uint32_t BadPath = 0xFF0003EA;

// Cuts the text to the smallest of its length, the capacity and the field less one for the
// terminator: 30 units into a field of 16 with capacity 20 leave 15.
template <std::size_t N>
void put(char16_t (&field)[N], std::u16string_view text, std::size_t capacity) {
    std::size_t n = std::min({text.size(), capacity, N - 1});
    std::copy_n(text.data(), n, field);
    field[n] = u'\0';
}

}  // namespace

YNQ& YNQ::instance() {
    // A constructor that throws leaves the static unset, so the next call starts again; the
    // kit's own state is made during the start, so it outlives this one at exit.
    static YNQ kit;
    return kit;
}

YNQ::YNQ() {
    // The return values differ: udInit reports success as 0, while syInit and ccInit report
    // failure as 0.
    if (udInit() != 0) {
        // The client library is loaded here, on the first SMB use, and may be missing.
        std::string const why = smbkit::loadError();
        if (!why.empty()) {
            throw zorv::Error(std::error_code(ELIBACC, std::system_category()), why, zorv::proto::Error::SEV_ERROR,
                              VFS_LOCATION("YNQ"));
        }
        throw smb::lastError("Failed to initialize ynq::ud", zorv::proto::Error::SEV_ERROR, VFS_LOCATION("YNQ"));
    }
    ud_ = true;
    try {
        if (syInit() == 0) throw smb::lastError("Failed to initialize ynq::sy", zorv::proto::Error::SEV_ERROR, VFS_LOCATION("YNQ"));
        sy_ = true;
        if (ccInit(&notify) == 0) throw smb::lastError("Failed to initialize ynq::cc", zorv::proto::Error::SEV_ERROR, VFS_LOCATION("YNQ"));
        cc_ = true;
    } catch (...) {
        // The destructor does not run for an object whose constructor throws, so the layers
        // already started are stopped here.
        if (sy_) syStop();
        udStop();
        throw;
    }
}

YNQ::~YNQ() {
    if (cc_) {
        zorv::log::impl(8, false, "Shutdown ynq::cc");
        // Connections are closed while all three layers still run.
        ccCloseAllConnections();
        ccShutdown();
    }
    if (sy_) {
        zorv::log::impl(8, false, "Shutdown ynq::sy");
        syStop();
    }
    if (ud_) {
        zorv::log::impl(8, false, "Shutdown ynq::ud");
        udStop();
    }
}

// Different arguments can give one name: the paths "a/b" and "a.b" both end in "a_b". The name
// alone is therefore not unique, and connect appends a serial.
std::u16string YNQ::mountPoint(std::string const& address, std::string const& share, std::string const& path) {
    std::u16string name = u"\\" + to_utf16(address) + u"_" + to_utf16(share) + u"_" + to_utf16(path);
    std::replace(name.begin(), name.end(), u'/', u'_');
    std::replace(name.begin(), name.end(), u'.', u'_');
    return name;
}

std::u16string YNQ::remotePath(std::string const& address, std::string const& share) {
    std::u16string path = u"\\\\" + to_utf16(address) + u"\\" + to_utf16(share);
    std::replace(path.begin(), path.end(), u'/', u'\\');
    return path;
}

void fillCredentials(AMCredentialsW& record, std::string const& domain, std::string const& user,
                     Password const& password) {
    OPENSSL_cleanse(&record, sizeof record);
    std::u16string wideDomain = to_utf16(domain);
    for (auto& c : wideDomain) c = static_cast<char16_t>(std::towupper(static_cast<wint_t>(c)));
    put(record.domain, wideDomain, CM_DOMAINLENGTH);
    put(record.user, to_utf16(user), CM_USERNAMELENGTH);
    WidePassword widePassword = smbkit::toUtf16<WidePassword>(std::string_view(password.data(), password.size()));
    put(record.password, widePassword, CM_PASSWORDLENGTH);
}

void notify(int event, unsigned long param) { zorv::log::impl(4, false, "YNQ event", "event", event, "param", param); }

zorv::Error lastError(std::string const& message, zorv::proto::Error_Severity severity,
                      zorv::source_location location) {
    // Kit codes such as 0xFF000020 do not fit a positive int, so errno is compared as unsigned.
    auto const code = static_cast<uint32_t>(errno);
    // A failure that left no code must still read as one.
    if (code == 0) return zorv::Error(std::error_code(EIO, std::system_category()), message, severity, location);
    // FileSystem::rename tests for this condition to learn that its target is free, so both codes
    // must keep mapping to it.
    if (code == NotFound || code == BadPath) {
        return zorv::Error(std::make_error_code(std::errc::no_such_file_or_directory), message, severity, location);
    }
    return zorv::Error(std::error_code(udNqToSystemError(code), std::system_category()), message, severity, location);
}

std::string to_utf8(std::u16string const& text) { return smbkit::toUtf8(text); }
std::u16string to_utf16(std::string const& text) { return smbkit::toUtf16(text); }

}  // namespace vfs::smb
