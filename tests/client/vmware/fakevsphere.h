/*
 * Stands in for the vSphere service so that client tests can script answers and inspect requests.
 * A test fills the public reply members or calls script() and stream() first, then runs the
 * client, then reads the recorder. Handlers run on server threads, so the scripts and the cancel
 * flag are private and guarded by m_mutex. For a stream held open, waitForCancel() lets the test
 * block until the handler has noticed the cancellation.
 */
#pragma once

// The vSphere management service on loopback, as far as the client calls it: every unary call
// recorded; QueryTask answers from a script of replies and failures; ListExtents streams the
// scripted batches and ends with the scripted status, or keeps the stream open until the
// client cancels.

#include <condition_variable>
#include <deque>
#include <mutex>
#include <variant>
#include <vector>

#include "common/grpcpeer.h"
#include "vmware.grpc.pb.h"

namespace zorv::test {

class FakeVSphere final : public proto::vmware::VSphere::Service {
public:
    using QueryStep = std::variant<proto::vmware::QueryTaskResponse, grpc::Status>;

    // The last macro argument is the reply: an empty message or a public member below. Five of
    // these RPCs answer with the same task member, so a test that needs different tasks must
    // change it between calls.
    ZORV_RECORDED_UNARY(CancelTask, proto::vmware::CancelTaskRequest,
                        proto::vmware::CancelTaskResponse, proto::vmware::CancelTaskResponse{})
    ZORV_RECORDED_UNARY(RemoveVMTask, proto::vmware::RemoveVMRequest, proto::vmware::Task, task)
    ZORV_RECORDED_UNARY(CreateVM, proto::vmware::CreateVMRequest, proto::vmware::CreateVMResponse,
                        createVMReply)
    ZORV_RECORDED_UNARY(CreateSnapshotTask, proto::vmware::CreateSnapshotTaskRequest,
                        proto::vmware::CreateSnapshotTaskResponse, snapshotReply)
    ZORV_RECORDED_UNARY(DeleteSnapshotTask, proto::vmware::DeleteSnapshotRequest,
                        proto::vmware::Task, task)
    ZORV_RECORDED_UNARY(DeleteAllSnapshots, proto::vmware::DeleteAllSnapshotsRequest,
                        proto::vmware::DeleteAllSnapshotsResponse, deleteAllReply)
    ZORV_RECORDED_UNARY(RemoveDevicesFromVmTask, proto::vmware::RemoveVMDevicesRequest,
                        proto::vmware::Task, task)
    ZORV_RECORDED_UNARY(SetChangeTrackingTask, proto::vmware::SetChangeTrackingRequest,
                        proto::vmware::Task, task)
    ZORV_RECORDED_UNARY(QueryChangeTracking, proto::vmware::QueryChangeTrackingRequest,
                        proto::vmware::QueryChangeTrackingResponse, changeTrackingReply)
    ZORV_RECORDED_UNARY(PowerOnVM, proto::vmware::PowerOnVMRequest,
                        proto::vmware::PowerOnVMResponse, proto::vmware::PowerOnVMResponse{})
    ZORV_RECORDED_UNARY(ListVMData, proto::vmware::ListVMDataRequest,
                        proto::vmware::ListVMDataResponse, listReply)
    ZORV_RECORDED_UNARY(ConsolidateVMTask, proto::vmware::ConsolidateVMRequest,
                        proto::vmware::Task, task)

    grpc::Status QueryTask(grpc::ServerContext* context,
                           proto::vmware::QueryTaskRequest const* request,
                           proto::vmware::QueryTaskResponse* out) override {
        // The recorder's status comes first: a failure from it returns here without using up a
        // step of the script.
        auto status = recorder.answer(context, "QueryTask", *request);
        if (!status.ok()) return status;
        std::lock_guard lock(m_mutex);
        // An exhausted script means success, so a client that polls a task finishes without any
        // setup. With a script of one response and one UNAVAILABLE status, the first query gets
        // the response, the second fails and the third reports TASK_SUCCESS.
        if (queryScript.empty()) {
            out->set_state(proto::vmware::QueryTaskResponse::TASK_SUCCESS);
            return grpc::Status::OK;
        }
        // Taken by value because pop_front() destroys the element that front() refers to.
        auto step = queryScript.front();
        queryScript.pop_front();
        // A status step becomes the result of the RPC itself, and the response stays unfilled.
        if (auto* failure = std::get_if<grpc::Status>(&step)) return *failure;
        *out = std::get<proto::vmware::QueryTaskResponse>(step);
        return grpc::Status::OK;
    }

    grpc::Status ListExtents(grpc::ServerContext* context,
                             proto::vmware::ListExtentsRequest const* request,
                             grpc::ServerWriter<proto::vmware::ListExtentsResponse>* writer) override {
        // Serves only to record the request; how the stream ends is decided by stream().
        recorder.answer(context, "ListExtents", *request);
        std::vector<std::vector<std::pair<std::int64_t, std::int64_t>>> batches;
        grpc::Status end;
        bool holdOpen;
        {
            // The script is copied so that writing and the wait for cancellation run without the
            // lock, which script(), stream() and waitForCancel() also need.
            std::lock_guard lock(m_mutex);
            batches = extentBatches;
            end = extentsEnd;
            holdOpen = extentsHoldOpen;
        }
        // One message per batch, so the batches {(0, 4096), (8192, 4096)} and {} arrive as two
        // messages, the second without extents.
        for (auto const& batch : batches) {
            proto::vmware::ListExtentsResponse message;
            for (auto [offset, length] : batch) {
                auto* e = message.add_extents();
                e->set_offset(offset);
                e->set_length(length);
            }
            writer->Write(message);
        }
        if (holdOpen) {
            // IsCancelled() is polled because a synchronous handler is not told of a cancel. It
            // also turns true when the call's deadline passes, so that ends the loop too.
            while (!context->IsCancelled())
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            std::lock_guard lock(m_mutex);
            // Set under the lock before notifying, so a waiter cannot miss it between testing the
            // flag and going to sleep.
            sawCancel = true;
            m_cancelled.notify_all();
            return grpc::Status::CANCELLED;
        }
        return end;
    }

    // Returns true as soon as a held stream has ended, even if that happened before this call,
    // since the predicate is tested first. It returns false if 60 seconds pass without it. The
    // flag is not reset, so it reports on any held stream since the object was made.
    bool waitForCancel() {
        std::unique_lock lock(m_mutex);
        return m_cancelled.wait_for(lock, std::chrono::seconds(60), [&] { return sawCancel; });
    }

    // Replaces the steps still waiting; it does not append to them.
    void script(std::deque<QueryStep> steps) {
        std::lock_guard lock(m_mutex);
        queryScript = std::move(steps);
    }
    // Sets all three parts together, so a call with batches alone also returns to an OK ending and
    // no holding. When holdOpen is true, end is not used: the handler returns CANCELLED.
    void stream(std::vector<std::vector<std::pair<std::int64_t, std::int64_t>>> batches,
                grpc::Status end = grpc::Status::OK, bool holdOpen = false) {
        std::lock_guard lock(m_mutex);
        extentBatches = std::move(batches);
        extentsEnd = std::move(end);
        extentsHoldOpen = holdOpen;
    }

    Recorder recorder;
    // Replies for the recorded unary calls, filled directly by the test before the call that
    // should return them.
    proto::vmware::Task task;
    proto::vmware::CreateVMResponse createVMReply;
    proto::vmware::CreateSnapshotTaskResponse snapshotReply;
    proto::vmware::DeleteAllSnapshotsResponse deleteAllReply;
    proto::vmware::QueryChangeTrackingResponse changeTrackingReply;
    proto::vmware::ListVMDataResponse listReply;

private:
    std::mutex m_mutex;
    std::condition_variable m_cancelled;
    std::deque<QueryStep> queryScript;
    std::vector<std::vector<std::pair<std::int64_t, std::int64_t>>> extentBatches;
    grpc::Status extentsEnd;
    bool extentsHoldOpen = false;
    bool sawCancel = false;
};

// Inline because the header may be included in several test files. Every call makes a new random
// id, so a test that compares ids must keep the profile it was given.
inline proto::vmware::Profile testProfile() {
    proto::vmware::Profile profile;
    *profile.mutable_id() = UUID::random();
    profile.set_server("vcenter.example");
    profile.set_port(443);
    profile.set_user("administrator");
    profile.set_password("vsphere-secret");
    profile.set_thumbprint("AA:BB");
    return profile;
}

} // namespace zorv::test
