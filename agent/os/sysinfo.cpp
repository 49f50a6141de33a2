#include "os/sysinfo.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <fstream>
#include <locale>
#include <thread>

#include "common.pb.h"
#include "os/env.h"
#include "os/errors/categories.h"
#include "os/errors/error.h"
#include "os/file.h"

namespace zorv::systeminformation {

namespace detail {

const zorv::UUID LinuxUniqueSystemIDNamespace("aa9309ed-62da-4b9e-bdcf-3cf21ce4489e");

Sources& sources() {
    static Sources s;
    return s;
}

std::filesystem::path installationIdentifierPath() {
    std::string root = zorv::getEnvVar("__ZORV_MUTABLE_ROOT").value_or("/var/opt/Varnholt");
    if (!root.empty() && root.back() != '/') root += '/';
    return root + "system-install.id";
}

}  // namespace detail

std::optional<OS> os() { return Linux; }
std::optional<OSType> osType() { return Agnostic; }
std::optional<CPUArchitecture> cpuArchitecture() { return std::nullopt; }
std::optional<BootType> bootType() { return std::nullopt; }
std::optional<std::size_t> nicCount() { return std::nullopt; }
HyperVRoleStatus hyperVRoleStatus() { return NotInstalled; }

std::optional<zorv::Version> osKernelVersion() {
    utsname u{};
    if (::uname(&u) != 0) return std::nullopt;
    return zorv::Version::fromString(u.release);
}

std::string osVersion() {
    std::filesystem::path chosen;
    for (auto const& p : detail::sources().osRelease) {
        std::error_code ec;
        if (std::filesystem::exists(std::filesystem::symlink_status(p, ec)) && !ec) {
            chosen = p;
            break;
        }
    }
    if (chosen.empty()) return "unknown";

    std::string name, release;
    zorv::file::InputStream in(chosen);
    std::string line;
    while ((name.empty() || release.empty()) && std::getline(in, line)) {
        std::size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        std::string key = line.substr(0, eq);
        std::string value = line.substr(eq + 1);
        if (!value.empty() && value.front() == '"' && value.back() == '"') {
            value = value.size() >= 2 ? value.substr(1, value.size() - 2) : std::string();
        }
        if (key == "ID")
            name = value;
        else if (key == "VERSION_ID")
            release = value;
    }
    if (name.empty() || release.empty()) return "unknown";
    std::locale loc;
    std::string out;
    for (char c : name + release) out += std::tolower(c, loc);
    return out;
}

std::optional<std::uint32_t> cpuCount() { return std::thread::hardware_concurrency(); }

std::optional<std::uint64_t> physicalMemory() {
    long pages = ::sysconf(_SC_PHYS_PAGES);
    long size = ::sysconf(_SC_PAGESIZE);
    if (pages < 0 || size < 0) return std::nullopt;
    return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(size);
}

zorv::ex::expected<zorv::UUID> systemHardwareIdentifier() {
    auto content = zorv::file::read(detail::sources().dmiDir / "product_uuid");
    if (!content)
        return zorv::Error(zorv::proto::errc::ERR_SYSTEM_IDENTIFIER, std::error_code(), "",
                           zorv::proto::Error::SEV_ERROR, ZORV_HERE);
    // The whole content is the name, trailing line feed included: identifiers already issued
    // depend on it.
    return zorv::UUID::named(detail::LinuxUniqueSystemIDNamespace, content.value());
}

zorv::ex::expected<zorv::UUID> systemInstallationIdentifier() {
    auto content = zorv::file::read(detail::installationIdentifierPath());
    if (!content)
        return zorv::Error(zorv::proto::errc::ERR_SYSTEM_IDENTIFIER, std::error_code(),
                           "System installation identifier does not exist",
                           zorv::proto::Error::SEV_ERROR, ZORV_HERE);
    return zorv::UUID(content.value());
}

zorv::ex::expected<zorv::UUID> generateSystemInstallationIdentifier() {
    auto existing = systemInstallationIdentifier();
    if (existing) return existing;

    zorv::UUID id = zorv::UUID::random();
    // Created only if no other caller got there first; then theirs is the identifier.
    auto written = zorv::file::write(detail::installationIdentifierPath(), zorv::to_string(id),
                                     zorv::file::WriteMode::NoReplace);
    if (!written) {
        if (written.error().systemCode() == std::errc::file_exists)
            return systemInstallationIdentifier();
        return written.error();
    }
    return id;
}

zorv::ex::expected<std::vector<std::string>> ipAddresses() {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return zorv::lastError("", zorv::proto::Error::SEV_ERROR, ZORV_HERE);
    std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)> guard(list, &::freeifaddrs);

    std::vector<std::string> out;
    for (ifaddrs* a = list; a; a = a->ifa_next) {
        if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
        char host[1025];
        int rc = ::getnameinfo(a->ifa_addr, sizeof(sockaddr_in), host, sizeof host, nullptr, 0,
                               NI_NUMERICHOST);
        if (rc != 0)
            return zorv::Error(std::error_code(rc, zorv::getaddrinfo::errorCategory()), "",
                               zorv::proto::Error::SEV_ERROR, ZORV_HERE);
        out.emplace_back(host);
    }
    return out;
}

}  // namespace zorv::systeminformation

namespace zorv::super {

PackageInfo::PackageInfo(zorv::proto::SystemPackageInfo const& message)
    : name(message.name()),
      version(message.version()),
      installTime(message.has_installtime() ? message.installtime().seconds() : 0) {}

zorv::proto::SystemPackageInfo PackageInfo::toProto() const {
    zorv::proto::SystemPackageInfo m;
    m.set_name(name);
    m.set_version(version);
    if (installTime > 0) m.mutable_installtime()->set_seconds(installTime);
    return m;
}

}  // namespace zorv::super
