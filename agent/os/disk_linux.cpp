#include "os/disk_linux.h"

#include <blkid/blkid.h>
#include <libudev.h>

#include <cctype>
#include <locale>
#include <memory>
#include <regex>
#include <sstream>

#include <nlohmann/json.hpp>

#include "os/command.h"
#include "os/errors/error.h"
#include "os/file.h"
#include "os/log/log.h"

namespace zorv::disk {

namespace {

constexpr auto SEV_ERROR = zorv::proto::Error::SEV_ERROR;

std::string text(char const* s) { return s ? std::string(s) : std::string(); }

bool endsInDigit(std::string const& s) {
    return !s.empty() && std::isdigit(static_cast<unsigned char>(s.back()));
}

std::string trimmed(std::string s) {
    std::locale loc;
    std::size_t b = 0, e = s.size();
    while (b < e && std::isspace(s[b], loc)) ++b;
    while (e > b && std::isspace(s[e - 1], loc)) --e;
    return s.substr(b, e - b);
}

// A partition's disk when sysfs cannot tell (the device is already gone): the node without
// its number, and without the "p" that separates it from a name ending in a digit.
std::string diskNodeFromName(std::string node) {
    while (endsInDigit(node)) node.pop_back();
    if (node.size() >= 2 && node.back() == 'p' &&
        std::isdigit(static_cast<unsigned char>(node[node.size() - 2])))
        node.pop_back();
    return node;
}

std::string jsonText(nlohmann::json const& obj, char const* key) {
    auto it = obj.find(key);
    if (it == obj.end()) return {};
    return it->get<std::string>();
}

}  // namespace

namespace detail {

Sources& sources() {
    static Sources s;
    return s;
}

}  // namespace detail

UDevDeviceInfo::UDevDeviceInfo(udev_device* device) {
    std::string node = text(udev_device_get_devnode(device));
    action = text(udev_device_get_action(device));
    model = text(udev_device_get_property_value(device, "ID_MODEL"));
    char const* shortSerial = udev_device_get_property_value(device, "ID_SERIAL_SHORT");
    serial = shortSerial ? std::string(shortSerial)
                         : text(udev_device_get_property_value(device, "ID_SERIAL"));
    devType = text(udev_device_get_devtype(device));
    bus = text(udev_device_get_property_value(device, "ID_BUS"));
    fsType = text(udev_device_get_property_value(device, "ID_FS_TYPE"));
    fullPath = node;

    // Decided by the device type, never by the node's spelling: nvme0n1, loop0 and md0 are
    // whole disks although their names end in digits.
    if (devType == "partition") {
        partition = text(udev_device_get_sysattr_value(device, "partition"));
        if (partition.empty()) partition = text(udev_device_get_property_value(device, "PARTN"));
        udev_device* parent =
            udev_device_get_parent_with_subsystem_devtype(device, "block", "disk");
        devNode = parent ? text(udev_device_get_devnode(parent)) : std::string();
        if (devNode.empty() && !node.empty()) devNode = diskNodeFromName(node);
        if (partition.empty()) {
            std::size_t i = node.size();
            while (i > 0 && std::isdigit(static_cast<unsigned char>(node[i - 1]))) --i;
            partition = node.substr(i);
        }
    } else {
        devNode = node;
    }
}

zorv::ex::expected<std::map<std::string, DeviceInfo>> enumerateDeviceInfo() {
    auto const& sources = detail::sources();
    std::filesystem::path program;
    for (auto const& candidate : sources.lshwCandidates) {
        std::error_code ec;
        if (std::filesystem::exists(std::filesystem::symlink_status(candidate, ec)) && !ec) {
            program = candidate;
            break;
        }
    }
    if (program.empty()) {
        auto found = zorv::findProgram("lshw", sources.lshwDirectories, sources.lshwAlongPath);
        if (!found) {
            std::string searched;
            for (auto const& places : {sources.lshwCandidates, sources.lshwDirectories})
                for (auto const& place : places) searched += (searched.empty() ? "" : ", ") + place.string();
            if (sources.lshwAlongPath) searched += searched.empty() ? "PATH" : ", PATH";
            zorv::Error err(std::error_code(ENOENT, std::system_category()),
                            "lshw is not installed: it lists the disks (install the lshw package)", SEV_ERROR,
                            ZORV_HERE);
            err.details().name("lshw");
            err.details()["searched"] = searched;
            return err;
        }
        program = *found;
    }
    auto run = zorv::detail::runCommandSeparately(program, "-class", "disk", "-json", "-quiet");
    if (!run) {
        // The runner's launch error names no program.
        auto err = run.error();
        err.details().path(program.string());
        return err;
    }
    // Only standard output is the report; lshw's warnings go to standard error.
    std::string const& output = run.value().out;

    nlohmann::json doc;
    try {
        doc = nlohmann::json::parse(output);
    } catch (nlohmann::json::exception const& e) {
        zorv::Error err(zorv::proto::errc::MALFORMED_JSON, std::error_code(),
                        "Failed to parse lwhw JSON output", SEV_ERROR, ZORV_HERE);
        err.details()["json"] = output;
        err.details()["why"] = e.what();
        return err;
    }
    if (!doc.is_array()) {
        zorv::Error err(zorv::proto::errc::MALFORMED_JSON, std::error_code(),
                        "Expected JSON array", SEV_ERROR, ZORV_HERE);
        err.details()["json"] = doc.dump();
        return err;
    }

    std::map<std::string, DeviceInfo> disks;
    for (auto const& obj : doc) {
        if (!obj.is_object()) continue;
        try {
            auto caps = obj.find("capabilities");
            if (caps != obj.end() && caps->is_object() && caps->contains("removable")) continue;
            auto ln = obj.find("logicalname");
            if (ln == obj.end()) continue;
            std::string name = ln->is_array() ? ln->at(0).get<std::string>() : ln->get<std::string>();
            if (name.find("/cdrom") != std::string::npos) continue;

            DeviceInfo info;
            info.model = jsonText(obj, "product");
            if (info.model.empty()) info.model = jsonText(obj, "description");
            info.serial = makePretty(jsonText(obj, "serial"));
            auto const& size = obj.at("size");
            if (!size.is_number()) throw std::runtime_error("\"size\" is not a number");
            info.size = size.get<std::int64_t>();

            if (obj.contains("dev")) {
                auto number = parseDeviceNumberString(obj.at("dev").get<std::string>());
                if (!number) return number.error();
                info.deviceNumber = (number.value().first << 8) | number.value().second;
            } else if (blkid_probe probe = blkid_new_probe_from_filename(name.c_str())) {
                info.deviceNumber = static_cast<std::uint32_t>(blkid_probe_get_wholedisk_devno(probe));
                blkid_free_probe(probe);
            }
            disks.emplace(name, info);
        } catch (std::exception const& e) {
            log::impl(4, false, "Failed to process lshw disk object", "disk_object", obj.dump(),
                      "error", e.what());
        }
    }
    return disks;
}

std::string makePretty(std::string const& input) {
    static const std::regex escape("\\\\x([0-9a-fA-F][0-9a-fA-F])", std::regex::ECMAScript);
    std::string s = input;
    std::smatch m;
    while (std::regex_search(s, m, escape)) {
        char byte = static_cast<char>(std::stoi(m[1].str(), nullptr, 16));
        s.replace(static_cast<std::size_t>(m.position(0)), 4, 1, byte);
    }
    return trimmed(std::move(s));
}

zorv::ex::expected<std::pair<std::uint32_t, std::uint32_t>> parseDeviceNumberString(
    std::string const& input) {
    std::vector<std::string> pieces;
    std::size_t start = 0;
    for (;;) {
        std::size_t colon = input.find(':', start);
        pieces.push_back(input.substr(start, colon - start));
        if (colon == std::string::npos) break;
        start = colon + 1;
    }
    if (pieces.size() != 2)
        return zorv::Error(zorv::proto::errc::BAD_PARAMETER, std::error_code(),
                           "Invalid device number string", SEV_ERROR, ZORV_HERE);
    std::uint32_t numbers[2];
    for (int i = 0; i < 2; ++i) {
        std::string const& p = pieces[i];
        if (p.empty() || !std::isdigit(static_cast<unsigned char>(p[0])))
            return zorv::Error(std::errc::invalid_argument, "", SEV_ERROR, ZORV_HERE);
        std::uint64_t v = 0;
        for (std::size_t k = 0; k < p.size() && std::isdigit(static_cast<unsigned char>(p[k])); ++k) {
            v = v * 10 + static_cast<unsigned>(p[k] - '0');
            if (v > 0xffffffffULL)
                return zorv::Error(std::errc::result_out_of_range, "", SEV_ERROR, ZORV_HERE);
        }
        numbers[i] = static_cast<std::uint32_t>(v);
    }
    return std::make_pair(numbers[0], numbers[1]);
}

zorv::ex::expected<std::string> partitionPath(std::string const& disk, int number) {
    std::string name = disk.rfind("/dev/", 0) == 0 ? disk.substr(5) : disk;
    auto noSuch = [&](zorv::source_location where) {
        zorv::Error err(zorv::proto::errc::STORAGE_IO_ERROR, std::error_code(),
                        "No such partition", SEV_ERROR, where);
        err.details()["device"] = disk;
        err.details()["partition"] = std::to_string(number);
        return err;
    };

    // Read first: a missing partition list is a failure of its own, raised.
    std::string partitions = zorv::file::read(detail::sources().procPartitions).value();
    if (number < 1 || name.empty() || name.find('/') != std::string::npos) return noSuch(ZORV_HERE);

    std::string wanted = name + (endsInDigit(name) ? "p" : "") + std::to_string(number);
    bool listed = false;
    std::istringstream lines(partitions);
    std::string line;
    while (!listed && std::getline(lines, line)) {
        std::istringstream fields(line);
        std::vector<std::string> f;
        for (std::string w; fields >> w;) f.push_back(w);
        if (f.size() >= 4 && f[0] != "major" && f[3] == wanted) listed = true;
    }
    if (!listed) return noSuch(ZORV_HERE);

    // Confirmed by the kernel: a partition of exactly this disk, with exactly this number.
    auto attr = zorv::file::read(detail::sources().sysClassBlock / name / wanted / "partition");
    if (!attr || trimmed(attr.value()) != std::to_string(number)) return noSuch(ZORV_HERE);
    return "/dev/" + wanted;
}

std::string devicePath(std::string const& path) {
    if (path.empty()) return path;
    std::string resolved = path;
    std::error_code ec;
    auto canonical = std::filesystem::canonical(path, ec);
    if (!ec) resolved = canonical.string();

    blkid_probe probe = blkid_new_probe_from_filename(resolved.c_str());
    if (!probe) return resolved;
    std::string result = resolved;
    if (!blkid_probe_is_wholedisk(probe)) {
        if (char* name = blkid_devno_to_devname(blkid_probe_get_wholedisk_devno(probe))) {
            result = name;
            free(name);
        }
    }
    blkid_free_probe(probe);
    return result;
}

namespace detail {

zorv::ex::expected<std::vector<UDevDeviceInfo>> enumerateDiskDevInfos(
    std::vector<PropertyFilter> const& filters) {
    std::unique_ptr<udev, decltype(&udev_unref)> ctx(udev_new(), &udev_unref);
    if (!ctx)
        return zorv::Error(zorv::proto::errc::DISK_MONITORING_FAILED, std::error_code(),
                           "Unable to create udev context.", SEV_ERROR, ZORV_HERE);
    std::unique_ptr<udev_enumerate, decltype(&udev_enumerate_unref)> en(
        udev_enumerate_new(ctx.get()), &udev_enumerate_unref);
    if (!en)
        return zorv::Error(zorv::proto::errc::DISK_MONITORING_FAILED, std::error_code(),
                           "Unable to create udev enumeration.", SEV_ERROR, ZORV_HERE);
    udev_enumerate_add_match_subsystem(en.get(), "block");
    for (auto const& f : filters)
        udev_enumerate_add_match_property(en.get(), f.name.c_str(), f.value.c_str());
    udev_enumerate_scan_devices(en.get());

    std::vector<UDevDeviceInfo> out;
    udev_list_entry* entry;
    udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(en.get())) {
        udev_device* dev = udev_device_new_from_syspath(ctx.get(), udev_list_entry_get_name(entry));
        if (!dev) continue;
        UDevDeviceInfo info(dev);
        log::impl(6, false, "Udev enumerated disk with filter", "dev_node", info.devNode,
                  "action", info.action, "model", info.model, "serial", info.serial,
                  "partition", info.partition, "full_path", info.fullPath, "dev_type",
                  info.devType, "bus", info.bus, "fs_type", info.fsType);
        out.push_back(std::move(info));
        udev_device_unref(dev);
    }
    return out;
}

}  // namespace detail

zorv::ex::expected<std::vector<std::string>> enumerateDisks(std::vector<PropertyFilter> const& filters) {
    auto infos = detail::enumerateDiskDevInfos(filters);
    if (!infos) return infos.error();
    std::vector<std::string> out;
    for (auto const& i : infos.value())
        if (i.partition.empty()) out.push_back(i.devNode);
    return out;
}

zorv::ex::expected<std::uint32_t> parseDiskNumber(std::string const&) {
    return zorv::Error(zorv::proto::errc::UNIMPLEMENTED, std::error_code(), "", SEV_ERROR, ZORV_HERE);
}

std::string getDiskNameFromNumber(std::uint32_t) {
    throw zorv::Error(zorv::proto::errc::UNIMPLEMENTED, std::error_code(), "", SEV_ERROR, ZORV_HERE);
}

}  // namespace zorv::disk
