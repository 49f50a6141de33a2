// Restore dispatch: which target builds which job, the enabled flags, shutdown and Update.

#include <gtest/gtest.h>

#include "client/storage/combofixture.h"
#include "provider/restore/azurerestorejob.h"
#include "provider/restore/localrestorejob.h"
#include "provider/restore/restore.h"
#include "provider/restore/vmwarerestorejob.h"

namespace zorv {
namespace {

using Request = proto::restore::StartRequest;

// One row of the dispatch table. `target` shapes the request, the flags configure the provider,
// and the rest is the expected outcome. With a null `refusal` and both `azure` and `vmware` false,
// the queued job must be a LocalRestoreJob; rows with a refusal never read those two.
struct DispatchCase {
    char const* name;
    // A plain function pointer, so only lambdas without captures convert to it.
    void (*target)(Request&);
    // `othersEnabled` sets both the Hyper-V and the virtual drive flag.
    bool localEnabled, vmwareEnabled, othersEnabled;
    char const* refusal;   // nullptr: a job is queued
    bool azure = false;    // the job queued restores into Azure
    bool vmware = false;   // the job queued restores into a new vSphere machine
};

TEST(RestoreDispatch, TargetsAndEnabledFlags) {
    auto local = [](Request& r) { r.mutable_local(); };
    auto vm = [](Request& r) { r.mutable_new_vm(); };
    auto hv = [](Request& r) { r.mutable_new_vm_hv(); };
    auto drive = [](Request& r) { r.mutable_virtual_drive(); };
    // Leaves every target unset, which must be refused just like a target the dispatch doesn't
    // handle.
    auto none = [](Request&) {};
    auto azure = [](Request& r) { r.mutable_azure(); };
    // Trailing members a row omits stay false, so "new vm" has to spell out `false, true` to reach
    // `vmware`. The "hyper-v" and "virtual drive" rows turn every flag on, which shows that their
    // refusal doesn't come from a disabled flag.
    DispatchCase const cases[] = {
        {"local", local, true, true, false, nullptr},
        {"local, only VMware restore on", local, false, true, false, "Local restore not enabled"},
        {"new vm", vm, false, true, false, nullptr, false, true},
        {"new vm, disabled", vm, true, false, false, "VMware restore not enabled"},
        {"hyper-v", hv, true, true, true, "unrecognized restore target case"},
        {"virtual drive", drive, true, true, true, "unrecognized restore target case"},
        {"no target", none, true, true, true, "unrecognized restore target case"},
        {"azure, every flag off", azure, false, false, false, nullptr, true},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Built anew for each row, so a job queued by an earlier row can't upset the empty
        // `jobs()` check of a later one.
        RestoreProvider provider(1);
        {
            // The guard ends with this inner block, so the mutex is released before `start` is
            // called.
            std::lock_guard lock(provider.mutex);
            provider.config.set_local_enabled(c.localEnabled);
            provider.config.set_vmware_enabled(c.vmwareEnabled);
            provider.config.set_hyperv_enabled(c.othersEnabled);
            provider.config.set_virtual_drive_enabled(c.othersEnabled);
        }
        Request r;
        *r.mutable_recovery_point_id() = UUID::random();
        c.target(r);
        auto started = provider.start(r);
        if (!c.refusal) {
            // Fatal because `value()` is read below. It leaves the whole test, so the remaining
            // rows don't run after a failure here.
            ASSERT_TRUE(started) << started.error().what();
            if (c.azure)
                EXPECT_NE(dynamic_cast<AzureRestoreJob*>(started.value().get()), nullptr);
            else if (c.vmware)
                EXPECT_NE(dynamic_cast<VMwareRestoreJob*>(started.value().get()), nullptr);
            else
                EXPECT_NE(dynamic_cast<LocalRestoreJob*>(started.value().get()), nullptr);
            continue;
        }
        ASSERT_FALSE(started);
        // Disabled and unrecognized targets share this code; only the message checked next tells
        // them apart.
        EXPECT_EQ(started.error().code(), proto::make_error_code(proto::errors::UNIMPLEMENTED));
        EXPECT_STREQ(started.error().what(), c.refusal);
        EXPECT_EQ(started.error().severity(), proto::Error::SEV_ERROR);
        EXPECT_TRUE(provider.jobs().empty());
    }
}

TEST(RestoreDispatch, QueuedJobIsLoggedAndUpdatesChangeNothing) {
    RestoreProvider provider(1);
    provider.config.set_local_enabled(true);
    Request r;
    *r.mutable_recovery_point_id() = UUID::random();
    r.mutable_local();
    // Must exist before `start`, or the queued message would be missed.
    test::LogCapture log;
    auto started = provider.start(r);
    ASSERT_TRUE(started);
    auto text = log.text();
    // The later searches begin at this offset, so a matching size or id logged earlier doesn't
    // count.
    auto line = text.find("LocalRestoreJob queued");
    ASSERT_NE(line, std::string::npos) << text;
    EXPECT_NE(text.find("queue_size:0", line), std::string::npos) << text;
    EXPECT_NE(text.find(to_string(started.value()->id()), line), std::string::npos) << text;

    // Neither an unknown id nor a local job takes an update, and neither call fails.
    proto::restore::UpdateRequest update;
    *update.mutable_id() = UUID::random();
    // There is no result to check: an exception escaping `update` would fail the test.
    provider.update(update);
    *update.mutable_id() = started.value()->id();
    update.mutable_update()->set_bytes_restored(7);
    provider.update(update);
    // A request with no id set at all is also ignored, unlike the malformed one below.
    provider.update(proto::restore::UpdateRequest());
    // A malformed id is the caller's fault and is told, not dropped.
    update.mutable_id()->set_value("not-a-uuid");
    try {
        provider.update(update);
        // Without this, a call that returned normally would skip the handler and pass unnoticed.
        ADD_FAILURE() << "a malformed id was taken";
    } catch (Error const& e) {
        EXPECT_EQ(e.code(), proto::make_error_code(proto::errc::INVALID_UUID_CONVERSION));
    }
}

TEST(RestoreDispatch, StartAfterShutdownIsRefused) {
    RestoreProvider provider(1);
    // Enabled so that the refusal below can't be put down to the local flag.
    provider.config.set_local_enabled(true);
    provider.shutdown(JobProvider<proto::restore::Config>::Deadline::max());
    Request r;
    r.mutable_local();
    auto started = provider.start(r);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().code(), proto::make_error_code(proto::errors::SERVICE_SHUTTING_DOWN));
    EXPECT_STREQ(started.error().what(), "");
    EXPECT_EQ(started.error().severity(), proto::Error::SEV_ERROR);
    EXPECT_TRUE(provider.jobs().empty());
}

} // namespace
} // namespace zorv
