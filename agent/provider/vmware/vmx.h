#pragma once

// VMware VMX configuration texts: the text written for a new machine restored from a
// physical machine's recovery point, one value read back out of a VMX text, and the
// classification of VMware guest-OS identifiers.

#include <map>
#include <optional>
#include <string>

#include "os/errors/expected.h"
#include "os/sysinfo.h"
#include "repository.pb.h"
#include "restore.pb.h"

namespace zorv::vmx {

struct GuestOSInfo {
    systeminformation::OS os = systeminformation::Windows;
    systeminformation::OSType osType = systeminformation::Agnostic;
    std::string version;
    bool operator==(GuestOSInfo const&) const = default;
};

// VMware guest-OS identifier (lower case, without "-64") to its family, type and version.
extern std::map<std::string, GuestOSInfo> const GuestOSToInfo;

namespace detail {
// "os_version" of a physical recovery point to the VMware guest-OS identifier.
extern std::map<std::string, std::string> const OSVersionToGuestOS;
}  // namespace detail

// The VMX text of a new machine for a physical recovery point. The disk-name number is the
// suffix of every disk file name (the restore names the files it creates the same way).
// Throws BAD_PARAMETER for a point without attributes, and for a network name holding a
// double quote or a control character (it could add settings to the text).
std::string vmxFromPhysicalRestoreRequest(proto::restore::StartRequest const& request,
                                          proto::repository::RecoveryPoint const& point,
                                          int diskNameNumber);

std::string escapeValueString(std::string const& value);
std::string bootTypeToFirmware(std::string const& bootType);
ex::expected<std::string> osVersionToGuestOs(std::string const& osVersion);
std::optional<GuestOSInfo> guestOSInformation(std::string const& guestOS);
ex::expected<std::string> getVMXValue(std::string const& vmx, std::string const& name);

}  // namespace zorv::vmx
