// The Hyper-V client against hyperv-standin on a free loopback port.
#include <fstream>
#include <string>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "client/hyperv/hypervclient.h"
#include "client/machineid/machineidentifier.h"
#include "common/grpcpeer.h"
#include "common/hypervstandin.h"
#include "os/errors/error.h"
#include "tempdir.h"

using namespace zorv;

namespace {

using test::HyperVStandin;

TEST(HyperVStandin, RecordsEachRefreshAndFailsTheListedMachines) {
    test::ClientIdentity identity;
    HyperVStandin standin(256);
    MachineIdentifier const vm1{UUID::random(), "vm-one"}, vm2{UUID::random(), "vm-two"};
    std::ofstream(standin.dir / "failing") << to_string(vm2.machineId) << "\n";

    HyperVClient client(standin.channel());
    auto ok = client.refreshVirtualMachineInfo(vm1);
    ASSERT_TRUE(ok) << ok.error().what();
    auto refused = client.refreshVirtualMachineInfo(vm2);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), proto::make_error_code(proto::errc::MACHINE_NOT_FOUND));
    EXPECT_EQ(refused.error().details().at("service_name"), "hyperv");
    EXPECT_EQ(refused.error().details().at("name"), "refresh");

    EXPECT_EQ(standin.refreshed(),
              (std::vector<std::string>{to_string(vm1.machineId) + "\tvm-one",
                                        to_string(vm2.machineId) + "\tvm-two"}));

    // A forged line break is refused and leaves the record as it was.
    auto forged = client.refreshVirtualMachineInfo({UUID::random(), "x\nforged"});
    ASSERT_FALSE(forged);
    EXPECT_EQ(forged.error().code(), proto::make_error_code(proto::errc::BAD_PARAMETER));
    EXPECT_EQ(standin.refreshed().size(), 2u);
}

} // namespace
