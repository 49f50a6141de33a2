#pragma once

// Text forms of vSphere managed-object references, as the VDDK service program takes them.

#include <string>

#include "vmware.pb.h"

namespace zorv::vmware::util {

// "moref=" and the managed-object id.
std::string managedObjectRef(std::string const& moid);
std::string managedObjectRef(zorv::proto::vmware::VM const& vm);

} // namespace zorv::vmware::util
