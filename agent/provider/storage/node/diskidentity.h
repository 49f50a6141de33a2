#pragma once

// What a disk is, as opposed to where the kernel put it: kernel names (/dev/sdb, /dev/loop3)
// move with hot-plug and controller order, so a node that may erase or mount a disk checks the
// disk's own identity first.

#include <string>

#include "os/errors/expected.h"

namespace zorv::storage::filesystem {

// The stable identity of the whole disk `disk`, in the first form that it has:
//  - its serial: udev's (ID_SERIAL_SHORT, else ID_SERIAL), else the kernel's (sysfs "serial"
//    of the disk or of its device), white space tidied as node names are;
//  - "wwn:" and its world-wide name: udev's ID_WWN_WITH_EXTENSION or ID_WWN, else sysfs "wwid";
//  - "by-id:" and the first (in name order) link under /dev/disk/by-id that leads to it;
//  - for a loop device, "loop:" and its backing file (with "@" and the offset when not 0).
// Fails with DEVICE_NOT_FOUND when `disk` is no block device, BAD_PARAMETER when it is a
// partition, and STORAGE_IO_ERROR when it has none of these.
zorv::ex::expected<std::string> diskIdentity(std::string const& disk);

namespace detail {
// Where the identity is read from; tests point them at fixtures.
struct IdentitySources {
    std::string sysDevBlock = "/sys/dev/block";
    std::string byIdDir = "/dev/disk/by-id";
};
IdentitySources& identitySources();
}  // namespace detail

}  // namespace zorv::storage::filesystem
