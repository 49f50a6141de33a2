// The Hyper-V client against hyperv-standin on a free loopback port.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "client/hyperv/hypervclient.h"
#include "client/machineid/machineidentifier.h"
#include "common/grpcpeer.h"
#include "os/errors/error.h"
#include "tempdir.h"

using namespace zorv;

namespace {

class HyperVStandin {
public:
    HyperVStandin() {
        auto const portFile = (dir / "port").string(), refreshed = (dir / "refreshed").string(),
                   failing = (dir / "failing").string();
        std::ofstream(dir / "failing");
        m_pid = ::fork();
        if (m_pid == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            // The stand-in listens where the HyperV port variable says; 0 lets it pick.
            ::setenv("__ZORV_HYPERV_PORT", "0", 1);
            ::execl(ZORV_HYPERV_STANDIN, ZORV_HYPERV_STANDIN, "--port-file", portFile.c_str(),
                    "--refreshed", refreshed.c_str(), "--failing", failing.c_str(),
                    "--error-code", "256", "--error-message", "VM not on this host",
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
        for (int i = 0; i < 400 && !std::filesystem::exists(portFile); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        std::ifstream(portFile) >> m_port;
        if (m_port <= 0) throw std::runtime_error("hyperv-standin did not start");
    }
    ~HyperVStandin() {
        ::kill(m_pid, SIGTERM);
        ::waitpid(m_pid, nullptr, 0);
    }
    std::shared_ptr<grpc::Channel> channel() const {
        return grpc::CreateChannel("127.0.0.1:" + std::to_string(m_port),
                                   grpc::InsecureChannelCredentials());
    }
    std::vector<std::string> refreshed() const {
        std::vector<std::string> lines;
        std::ifstream in(dir / "refreshed");
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

    test::TempDir dir;

private:
    pid_t m_pid = -1;
    int m_port = 0;
};

TEST(HyperVStandin, RecordsEachRefreshAndFailsTheListedMachines) {
    test::ClientIdentity identity;
    HyperVStandin standin;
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
