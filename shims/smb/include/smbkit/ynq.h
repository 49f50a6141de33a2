// The calls of the SMB client kit that the SMB back end makes, over libsmbclient.
//
// A mount is one libsmbclient context, registered under its mount-point name, with an
// authentication callback that answers from the mount's own copy of the credentials. Kit paths
// are a backslash, the mount-point name, then the path inside the mount with backslashes; they
// become smb:// URLs below the mount's remote path. A libsmbclient context is not safe for
// concurrent calls, and Debian's libsmbclient is built without its thread support (no
// smbc_thread_posix), so its scratch memory is shared by all contexts: every call of the
// process is serialised by one mutex, across all mounts.
//
// Failures report libsmbclient's errno values in the calling thread's errno; the kit's error
// codes are those values, so udNqToSystemError passes them through.
//
// libsmbclient is not linked in: udInit loads it (once, for the process) and fails with
// ELIBACC when it cannot, with the reason in smbkit::loadError().
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

using NQ_WCHAR = char16_t;
using NQ_BOOL = int;
using NQ_HANDLE = void*;

// Capacities in UTF-16 units, without the terminating zero.
constexpr std::size_t CM_USERNAMELENGTH = 256;
constexpr std::size_t CM_DOMAINLENGTH = 256;
constexpr std::size_t CM_PASSWORDLENGTH = 257;

struct AMCredentialsW {
    NQ_WCHAR domain[CM_DOMAINLENGTH + 1];
    NQ_WCHAR user[CM_USERNAMELENGTH + 1];
    NQ_WCHAR password[CM_PASSWORDLENGTH + 1];
};

// Windows file times: 100-nanosecond ticks since 1601-01-01.
struct FileInfo {
    uint32_t attributes = 0;
    uint64_t lastWriteTime = 0;
    uint64_t fileSize = 0;
};

struct FindFileDataW {
    uint32_t fileAttributes = 0;
    uint64_t lastWriteTime = 0;
    uint64_t fileSize = 0;
    NQ_WCHAR fileName[256 + 1] = {};
};

constexpr uint32_t SMB_ATTRIBUTE_DIRECTORY = 0x10;

// ccCreateFile arguments.
constexpr int FILE_AM_READ = 0;
constexpr int FILE_AM_WRITE = 1;
constexpr int FILE_AM_READ_WRITE = 2;
constexpr int FILE_CA_FAIL = 0;
constexpr int FILE_CA_CREATE = 1;
constexpr int FILE_OA_FAIL = 0;
constexpr int FILE_OA_OPEN = 1;
constexpr int FILE_OA_TRUNCATE = 2;

// ccSetSmbDialect dialects.
constexpr int CC_SMB100 = 0;
constexpr int CC_SMB200 = 1;

using CCNotifyCallback = void (*)(int event, unsigned long param);

// 0 once libsmbclient is loaded; ELIBACC (also in errno) when it cannot be.
int udInit();
void udStop();
int udNqToSystemError(uint32_t code);
NQ_BOOL syInit();
void syStop();
NQ_BOOL ccInit(CCNotifyCallback callback);
void ccShutdown();
void ccCloseAllConnections();

// Process-wide; connections made afterwards refuse a switched-off dialect.
NQ_BOOL ccSetSmbDialect(int dialect, NQ_BOOL enable);
// 0 on success. With connect true the share is reached and logged on to before it returns.
int ccAddMountWithCreds(NQ_WCHAR const* mountPoint, NQ_WCHAR const* remotePath, NQ_BOOL connect,
                        AMCredentialsW const* credentials);
// 0 on success. Files open on the mount keep its connection until they are closed.
int ccRemoveMount(NQ_WCHAR const* mountPoint);

NQ_BOOL ccGetDiskFreeSpaceEx(NQ_WCHAR const* path, uint64_t* sectorsPerCluster, uint64_t* bytesPerSector,
                             uint64_t* freeClusters, uint64_t* totalClusters);
NQ_HANDLE ccFindFirstFile(NQ_WCHAR const* pattern, FindFileDataW* data, NQ_BOOL fetchFirst);
// 0 at the end of the listing with errno 0; 0 with errno set on failure.
NQ_BOOL ccFindNextFile(NQ_HANDLE search, FindFileDataW* data);
NQ_BOOL ccFindClose(NQ_HANDLE search);
NQ_BOOL ccCreateDirectory(NQ_WCHAR const* path);
NQ_BOOL ccRemoveDirectory(NQ_WCHAR const* path);
NQ_BOOL ccDeleteFile(NQ_WCHAR const* path);
NQ_BOOL ccMoveFile(NQ_WCHAR const* from, NQ_WCHAR const* to);
NQ_BOOL ccSetFileSizeByName(NQ_WCHAR const* path, uint64_t size);
NQ_BOOL ccGetFileInformationByName(NQ_WCHAR const* path, FileInfo* info);
NQ_BOOL ccGetFileAttributes(NQ_WCHAR const* path, uint32_t* attributes);
NQ_HANDLE ccCreateFile(NQ_WCHAR const* path, int access, int shareMode, int locality, NQ_BOOL writeThrough,
                       uint32_t attributes, int createAction, int openAction);
NQ_BOOL ccSetFilePointer(NQ_HANDLE file, int64_t offset, int moveMethod);
// Reads until count bytes or the end of the file.
NQ_BOOL ccReadFile(NQ_HANDLE file, void* buffer, uint32_t count, uint32_t* done);
// Returns once the server acknowledged every byte.
NQ_BOOL ccWriteFile(NQ_HANDLE file, void const* buffer, uint32_t count, uint32_t* done);
// libsmbclient has no flush of its own; every write already waited for its acknowledgement.
NQ_BOOL ccFlushFile(NQ_HANDLE file);
NQ_BOOL ccCloseHandle(NQ_HANDLE file);
NQ_BOOL ccGetFileSize(NQ_HANDLE file, uint64_t* size);

namespace smbkit {

// Settings for tests: the server port (445 unless a test names another), the time-out of
// each call on the wire in milliseconds (libsmbclient's default), a switch that makes
// ccSetSmbDialect refuse, to show what a kit that cannot switch dialects off does, and the
// library to load, to show what a host without libsmbclient does. Read when a mount is made;
// the library name only until a load succeeds.
struct TestSettings {
    int port = 445;
    int timeoutMs = 20000;
    bool refuseDialectSwitch = false;
    std::string library = "libsmbclient.so.0";
};
TestSettings& testSettings();

// Why the last load of libsmbclient failed, naming the library and the loader's reason;
// empty when it has not failed or has since been loaded.
std::string loadError();

// UTF-8 and UTF-16 conversions; invalid input throws std::range_error.
template <typename Out = std::u16string>
Out toUtf16(std::string_view in);
template <typename Out = std::string>
Out toUtf8(std::u16string_view in);

}  // namespace smbkit

#include "smbkit/utf.inl"
