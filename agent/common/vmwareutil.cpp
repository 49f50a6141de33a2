#include "common/vmwareutil.h"

#include <fmt/format.h>

namespace zorv::vmware::util {

std::string managedObjectRef(std::string const& moid) { return fmt::format("moref={}", moid); }

std::string managedObjectRef(zorv::proto::vmware::VM const& vm) {
    return managedObjectRef(vm.moid());
}

} // namespace zorv::vmware::util
