#include <gtest/gtest.h>

#include "common/vmwareutil.h"

using zorv::vmware::util::managedObjectRef;

TEST(ManagedObjectRef, PrefixesTheId) {
    EXPECT_EQ(managedObjectRef("vm-42"), "moref=vm-42");
    EXPECT_EQ(managedObjectRef(""), "moref=");
    zorv::proto::vmware::VM vm;
    vm.set_moid("vm-7");
    vm.mutable_instance_id()->set_value("ignored");
    EXPECT_EQ(managedObjectRef(vm), "moref=vm-7");
}
