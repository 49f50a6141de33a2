/*
 * Builds vSphere task replies and serves them to a VMwareClient through a fake service inside the
 * test process. A test scripts the replies on service, gets a client from client(), and afterwards
 * reads the recorded requests with callsOf or rpcs. The channel finds the server through an
 * environment variable that SetUp exports, so client() is of use only after SetUp has run.
 */
#pragma once

// A vSphere service of the tests' own on loopback (the fake of the client tests) with the
// agent's vSphere channel pointed at it, helpers that script snapshot tasks, and no waits
// between task polls.

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "common/config/channel.h"
#include "common/config/config.h"
#include "client/vmware/fakevsphere.h"
#include "client/vmware/vmwareclient.h"
#include "common/grpcpeer.h"
#include "os/errors/error.h"
#include "provider/vmware/backup/job.h"
#include "common/config/testpeers.h"

namespace zorv::test {

inline proto::vmware::QueryTaskResponse taskState(proto::vmware::QueryTaskResponse::TaskState state) {
    proto::vmware::QueryTaskResponse r;
    r.set_state(state);
    return r;
}

// The message is the same for every code, so tests tell failures apart by the code alone.
inline proto::vmware::QueryTaskResponse taskError(proto::errc code) {
    auto r = taskState(proto::vmware::QueryTaskResponse::TASK_ERROR);
    *r.mutable_error() = proto::Error(Error(proto::make_error_code(code), "vSphere says no", proto::Error::SEV_ERROR));
    return r;
}

// The id is random on each call, so two disks with the same key still differ in id and can be
// matched only by device_key. The default capacity is 1 << 20, which is 1048576 bytes.
inline proto::vmware::VMDK vmdk(int key, std::string path, std::int64_t capacity = 1 << 20) {
    proto::vmware::VMDK d;
    d.set_device_key(key);
    d.set_path(std::move(path));
    d.set_capacity(capacity);
    *d.mutable_id() = UUID::random();
    return d;
}

// The finished snapshot task: its id and moid, the disks as of the snapshot, the power state.
inline proto::vmware::QueryTaskResponse snapshotDone(int id, std::string moid,
                                                     std::vector<proto::vmware::VMDK> disks,
                                                     proto::vmware::VMPowerState power = proto::vmware::POWERED_ON,
                                                     proto::vmware::VMToolsStatus tools = proto::vmware::STATUS_RUNNING) {
    // The defaults describe a running machine with running tools, so a test names power and tools
    // only when they matter to it.
    auto r = taskState(proto::vmware::QueryTaskResponse::TASK_SUCCESS);
    auto* s = r.mutable_snapshot();
    s->set_id(id);
    s->set_moid(std::move(moid));
    for (auto& d : disks) *s->add_vmdks() = d;
    s->set_power_state(power);
    s->set_tool_status(tools);
    return r;
}

class VSphereFixture : public ::testing::Test {
protected:
    void SetUp() override {
        StartupConfig::instance()->grpcSecureChannels = false;
        StartupConfig::instance()->serviceNodeId = UUID::random();
        // Drops channels made with another port or with secure channels on, before the new port is
        // exported.
        proto::clearChannelCache();
        port = std::make_unique<ScopedEnv>("__ZORV_VSPHERE_PORT", std::to_string(server.port()).c_str());
        // Has to come before the next line, which copies the task into the reply: a moid set later
        // would be missing there.
        service.task.set_moid("task-1");
        *service.snapshotReply.mutable_task() = service.task;
        VMwareBackupJob::setPause([](std::chrono::seconds) {});
    }
    // The pause belongs to the whole process and is put back. The channel cache is emptied after
    // the server stops, so the next test does not get a channel to a dead port.
    void TearDown() override {
        VMwareBackupJob::setPause({});
        server.stop();
        proto::clearChannelCache();
    }

    // Each call makes a new client with its own callbacks. Its pause is separate from the one of
    // VMwareBackupJob, so it has to be switched off here too.
    std::shared_ptr<VMwareClient> client(VMwareClient::Callbacks callbacks = {}) {
        auto c = std::make_shared<VMwareClient>(profile, std::move(callbacks), proto::channel(Service::vSphere));
        c->setPause([](std::chrono::seconds) {});
        return c;
    }
    std::vector<RecordedCall> callsOf(std::string const& rpc) const {
        std::vector<RecordedCall> out;
        for (auto const& c : service.recorder.calls())
            if (c.rpc == rpc) out.push_back(c);
        return out;
    }
    // Polls are left out, so an expected sequence of calls does not depend on how often a task was
    // queried.
    std::vector<std::string> rpcs() const {
        std::vector<std::string> out;
        for (auto const& c : service.recorder.calls())
            if (c.rpc != "QueryTask") out.push_back(c.rpc);
        return out;
    }

    ClientIdentity identity;
    FakeVSphere service;
    // Holds a pointer to service and so is declared after it: the server is gone before the
    // service it calls.
    LoopbackServer server{{&service}};
    std::unique_ptr<ScopedEnv> port;
    proto::vmware::Profile const profile = testProfile();
};

}  // namespace zorv::test
