/*
 * Translates between the product's operating system names and VMware guest identifiers, reads
 * single values out of VMX text, and writes a complete VMX for restoring a recovery point as a new
 * virtual machine. The writer first checks the request, then appends settings to one string in a
 * fixed order: general settings, bridges, disks, network cards. Writer adds quotes but no
 * escaping, so each text from outside must be escaped or refused before it gets there. The lookup
 * tables are built once and stay constant.
 */
#include "provider/vmware/vmx.h"

#include <algorithm>
#include <locale>
#include <regex>
#include <sstream>
#include <vector>

#include <fmt/format.h>

#include "os/errors/error.h"
#include "os/log/log.h"
#include "os/version.h"
#include "osinfo/sysinfonames.h"
#include "provider/vmware/virtualdiskutil.h"

namespace zorv::vmx {

namespace si = systeminformation;

namespace {

// Linux guests get no workstation or server distinction, as the identifier does not reveal it.
GuestOSInfo linuxAs(std::string version) { return {si::Linux, si::Agnostic, std::move(version)}; }

// Keys are lower case and carry no "-64", the form guestOSInformation reduces its input to; a key
// added in another form would never be found.
std::map<std::string, GuestOSInfo> buildGuestOSToInfo() {
    std::map<std::string, GuestOSInfo> table;
    for (auto key : {"linux", "nld9", "other24xlinux", "other26xlinux", "otherlinux", "sjds",
                     "sles", "turbolinux"})
        table[key] = linuxAs("linux");
    table["mandrake"] = linuxAs("mandrake");
    table["mandriva"] = linuxAs("mandriva");
    table["redhat"] = linuxAs("rhel");
    // For these the identifier serves as the version too, so "rhel7" maps to version "rhel7".
    for (auto key : {"rhel2", "rhel3", "rhel4", "rhel5", "rhel6", "rhel7", "fedora", "ubuntu",
                     "coreos", "centos6", "centos7", "debian4", "debian5", "debian6", "debian7",
                     "debian8", "debian9", "debian10"})
        table[key] = linuxAs(key);
    for (auto key : {"winnetenterprise", "winnetbusiness", "winnetstandard"})
        table[key] = {si::Windows, si::Server, "server2003"};
    for (auto key : {"windows7srv", "winserver2008cluster", "winserver2008datacenter",
                     "winserver2008datacentercore", "winserver2008enterprise",
                     "winserver2008smallbusiness", "winserver2008smallbusinesspremium",
                     "winserver2008standard", "winserver2008standardcore"})
        table[key] = {si::Windows, si::Server, "server2008"};
    table["windows8srv"] = {si::Windows, si::Server, "server2012"};
    table["windows9srv"] = {si::Windows, si::Server, "server2016"};
    table["winxppro"] = {si::Windows, si::Agnostic, "xp"};
    table["winxphome"] = {si::Windows, si::Workstation, "xp"};
    table["winvista"] = {si::Windows, si::Workstation, "vista"};
    table["longhorn"] = {si::Windows, si::Workstation, "vista"};
    table["windows7"] = {si::Windows, si::Workstation, "win7"};
    table["windows8"] = {si::Windows, si::Workstation, "win8"};
    table["windows9"] = {si::Windows, si::Workstation, "win10"};
    return table;
}

// The fallback applies to a missing key only; an empty value is returned as it is.
std::string attribute(google::protobuf::Map<std::string, std::string> const& attributes,
                      std::string const& key, std::string const& fallback) {
    auto it = attributes.find(key);
    return it == attributes.end() ? fallback : it->second;
}

class Writer {
public:
    // Appends one line such as numvcpus = "2". A quote or line feed in value would end the setting
    // early, and a key set twice appears twice.
    void set(std::string const& key, std::string const& value) {
        text += key;
        text += " = \"";
        text += value;
        text += "\"\n";
    }
    std::string text;
};

// Chooses the identifier from the version if it is mapped, otherwise from the OS family. "win10"
// on amd64 gives "windows9-64". The version table lists Windows versions only, so a Linux point
// takes the fallback and becomes "otherlinux-64" on amd64.
std::string chooseGuestOS(proto::repository::RecoveryPoint const& point) {
    auto const& attributes = point.attributes().attributes();
    auto osVersion = attribute(attributes, "os_version", "unknown");
    // Recovery points without a recorded architecture are treated as 64-bit x86.
    auto cpuArch = attribute(attributes, "cpu_arch", si::to_string(si::Amd64));
    auto mapped = osVersionToGuestOs(osVersion);
    std::string guestOS;
    if (mapped) {
        guestOS = *mapped;
    } else {
        guestOS = "other";
        if (attribute(attributes, "os", "unknown") == si::to_string(si::Linux))
            guestOS = "otherlinux";
    }
    if (cpuArch == "amd64") guestOS += "-64";
    if (mapped)
        log::impl(7, false, "VMware guest OS for VMX", "os_version", osVersion, "cpu_arch", cpuArch,
                  "guest_os", guestOS);
    else
        log::impl(4, false, "Using fallback guestOS value for VMX", "os_version", osVersion,
                  "cpu_arch", cpuArch, "guest_os", guestOS);
    return guestOS;
}

bool hasControlCharacter(std::string const& text) {
    return std::any_of(text.begin(), text.end(), [](char c) {
        // Without the cast, bytes of UTF-8 text from 0x80 up would be negative where char is
        // signed, compare below 0x20 and get ordinary accented names refused.
        auto b = static_cast<unsigned char>(c);
        return b < 0x20 || b == 0x7f;
    });
}

// Values written unescaped must not end their quoted string or their line.
void refuseUnsafe(std::string const& value, std::string const& field) {
    if (value.find('"') == std::string::npos && !hasControlCharacter(value)) return;
    Error error(proto::make_error_code(proto::errc::BAD_PARAMETER),
                fmt::format("The {} holds a double quote or a control character", field),
                proto::Error::SEV_ERROR);
    // The field name goes into the error, the offending value does not.
    error.details()["field"] = field;
    throw error;
}

}  // namespace

std::map<std::string, GuestOSInfo> const GuestOSToInfo = buildGuestOSToInfo();

namespace detail {
// Several versions share one identifier, so the mapping cannot be reversed: "server2008" and
// "server2008r2" both give "windows7srv".
std::map<std::string, std::string> const OSVersionToGuestOS = {
    {"win10", "windows9"},         {"win81", "windows8"},        {"win8", "windows8"},
    {"win7sp1", "windows7"},       {"win7", "windows7"},         {"vistasp1", "winvista"},
    {"vistasp2", "winvista"},      {"vista", "winvista"},        {"xpsp3", "winxppro"},
    {"xpsp2", "winxppro"},         {"xpsp1", "winxppro"},        {"xp", "winxppro"},
    {"server2016", "windows9srv"}, {"server2012r2", "windows8srv"},
    {"server2012", "windows8srv"}, {"server2008r2", "windows7srv"},
    {"server2008", "windows7srv"}, {"server2003", "winnetenterprise"},
};
}  // namespace detail

// Uses two escape forms, a bar or a percent sign followed by two hex digits. Both introducers are
// escaped themselves, so an escape in the output cannot be confused with input text: a|b becomes
// a|7cb, and 50% becomes 50%25. Control characters pass through unchanged, which is why the VMX
// writer refuses them separately.
std::string escapeValueString(std::string const& value) {
    static constexpr std::string_view percentEscaped = "%&+/=?[\\]~";
    std::string out;
    out.reserve(value.size());
    for (char c : value) {
        auto b = static_cast<unsigned char>(c);
        if (c == '"' || c == '|')
            out += fmt::format("|{:02x}", b);
        else if (percentEscaped.find(c) != std::string_view::npos)
            out += fmt::format("%{:02x}", b);
        else
            out += c;
    }
    return out;
}

std::string bootTypeToFirmware(std::string const& bootType) {
    // The comparison is exact; an empty or unknown boot type falls to "bios".
    return bootType == "uefi" ? "efi" : "bios";
}

// Matches the exact, case-sensitive version. The error is returned, not thrown, because
// chooseGuestOS treats an unmapped version as normal and carries on with a fallback.
ex::expected<std::string> osVersionToGuestOs(std::string const& osVersion) {
    auto it = detail::OSVersionToGuestOS.find(osVersion);
    if (it != detail::OSVersionToGuestOS.end()) return it->second;
    Error error(proto::make_error_code(proto::errc::UNSUPPORTED_OS_TYPE),
                "No VMX guestOS mapping available for supplied OSVersion.",
                proto::Error::SEV_ERROR);
    error.details()["why"] = osVersion;
    return error;
}

std::optional<GuestOSInfo> guestOSInformation(std::string const& guestOS) {
    std::string key = guestOS;
    // The table makes no difference between 32-bit and 64-bit guests, so "Windows9Srv-64" is cut
    // and lowered to "windows9srv" and found as server2016.
    if (key.find("-64") != std::string::npos) key.resize(key.size() - 3);
    std::locale locale;
    for (auto& c : key) c = std::tolower(c, locale);
    auto it = GuestOSToInfo.find(key);
    if (it == GuestOSToInfo.end()) return std::nullopt;
    return it->second;
}

ex::expected<std::string> getVMXValue(std::string const& vmx, std::string const& name) {
    // The name has to start a line, so a longer key that merely ends in it does not match. Quotes
    // around the value are left out of the capture, and both line-end styles are accepted:
    // firmware = "efi" yields efi. The capture needs at least one character, so a setting with an
    // empty quoted value is reported as not found.
    std::regex pattern(fmt::format(R"((?:^|\r?\n){}\s*=\s*\"?([^"]+)\"?(?:$|\r?\n))", name),
                       std::regex::ECMAScript);
    std::smatch match;
    if (std::regex_search(vmx, match, pattern)) return match[1].str();
    Error error(proto::make_error_code(proto::errc::OBJECT_NOT_FOUND),
                "VMX value could not be found", proto::Error::SEV_ERROR);
    error.details()["name"] = name;
    return error;
}

std::string vmxFromPhysicalRestoreRequest(proto::restore::StartRequest const& request,
                                          proto::repository::RecoveryPoint const& point,
                                          int diskNameNumber) {
    if (!point.has_attributes()) {
        throw Error(proto::make_error_code(proto::errc::BAD_PARAMETER),
                    "No attributes on recovery point", proto::Error::SEV_ERROR);
    }
    // Both branches are existing messages, so this binds without a copy, and the references taken
    // below stay valid for the whole call. With another target the default message supplies an
    // empty name and no network cards.
    proto::restore::StartRequest::NewVM const& newVm =
        request.target_case() == proto::restore::StartRequest::kNewVm
            ? request.new_vm()
            : proto::restore::StartRequest::NewVM::default_instance();
    auto const& settings = newVm.vm_settings();
    auto const& network = settings.network_config();

    // Refused before anything is written: no half text for a bad request.
    for (int i = 0; i < network.nic_settings_size(); ++i)
        refuseUnsafe(network.nic_settings(i).network_name(),
                     fmt::format("vm_settings.network_config.nic_settings[{}].network_name", i));
    // Escaping keeps quotes in the name but not line breaks.
    if (hasControlCharacter(newVm.name())) refuseUnsafe(newVm.name(), "name");

    Writer w;
    std::ostringstream version;
    version << Version::qyreCurrent();
    // Assigned, not appended, so it has to come before the first set call. The leading # makes
    // these lines comments in the VMX.
    w.text = "#  Generated by Varnholt\n#  v" + version.str() + "\n";
    w.set(".encoding", "UTF-8");
    w.set("config.version", "8");
    w.set("virtualHW.version", "11");
    // memsize counts megabytes while the request holds bytes: 4294967296 becomes 4096. The
    // division drops any remainder.
    w.set("memsize", std::to_string(settings.memory() / 1048576));
    w.set("MemAllowAutoScaleDown", "FALSE");
    // The one free text that is escaped; network names are written as they are, after the check
    // above.
    w.set("displayName", escapeValueString(newVm.name()));
    w.set("guestOS", chooseGuestOS(point));
    w.set("numvcpus", std::to_string(settings.cpu_count()));
    w.set("firmware", bootTypeToFirmware(settings.boot_type()));
    w.set("pciBridge0.present", "TRUE");
    for (int bridge : {4, 5, 6, 7}) {
        auto prefix = fmt::format("pciBridge{}", bridge);
        w.set(prefix + ".present", "TRUE");
        w.set(prefix + ".virtualDev", "pcieRootPort");
        w.set(prefix + ".functions", "8");
    }

    // A copy, because the recovery point is constant and the list is reordered and perhaps
    // shortened.
    std::vector<proto::storage::Image> images(point.images().begin(), point.images().end());
    auto isBoot = [](proto::storage::Image const& image) {
        // The presence of the attribute counts, whatever its value.
        return image.attributes().attributes().count("contains_boot_part") != 0;
    };
    // Puts boot disks at the front, so the first of them lands on scsi0:0. The order within each
    // group is kept. This must happen before the list is cut, or a boot disk beyond position 60
    // would be lost.
    std::stable_partition(images.begin(), images.end(), isBoot);
    if (images.size() > 60) {
        log::impl(4, false, "More than 60 disk images. Ignoring disk 61+");
        // Four controllers with 15 disks each is the most the numbering below will produce.
        images.resize(60);
    }
    // Becomes the last part of each disk file name, so it must be the number used when the disk
    // files themselves are named, or the VMX points to files that do not exist.
    auto suffix = std::to_string(diskNameNumber);
    // Rounds up: 15 images need one controller, 16 give 30 / 15 = 2, and 60 give 4. Without images
    // one controller is still written.
    std::size_t controllers = std::max<std::size_t>(1, (images.size() + 14) / 15);
    for (std::size_t controller = 0; controller < controllers; ++controller) {
        auto prefix = fmt::format("scsi{}", controller);
        w.set(prefix + ".present", "TRUE");
        w.set(prefix + ".virtualDev", "lsisas1068");
        for (std::size_t unit = 0; unit < 15; ++unit) {
            // Position in the sorted list, so the second disk of controller 1 is image 16. Running
            // out of images ends only the last controller early.
            std::size_t index = controller * 15 + unit;
            if (index >= images.size()) break;
            auto disk = fmt::format("{}:{}", prefix, unit);
            w.set(disk + ".present", "TRUE");
            w.set(disk + ".fileName", virtualDiskFileNameFromImage(images[index], ".vmdk", suffix));
        }
    }

    for (int i = 0; i < network.nic_settings_size(); ++i) {
        auto prefix = fmt::format("ethernet{}", i);
        w.set(prefix + ".present", "TRUE");
        w.set(prefix + ".addressType", "generated");
        w.set(prefix + ".virtualDev", "e1000");
        w.set(prefix + ".startConnected", "TRUE");
        // Written unescaped; the check at the top has already refused quotes and control
        // characters in it.
        w.set(prefix + ".networkName", network.nic_settings(i).network_name());
    }
    // No trailing empty line: the last setting's line feed ends the text.
    return w.text;
}

}  // namespace zorv::vmx
