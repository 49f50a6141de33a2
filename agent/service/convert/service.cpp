#include "service/convert/service.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <optional>

#include "common/proto/secrets.h"
#include "errors.pb.h"
#include "os/errors/error.h"
#include "os/log/log.h"
#include "os/uuid.h"
#include "service/callertrust.h"
#include "service/convert/convert.h"
#include "service/jobservice.h"
#include "storage/vfs/backend/image.h"
#include "storage/vfs/target/target.h"
#include "vfs/zbk/imagewriter.h"

namespace convert {

namespace {

namespace pc = zorv::proto::convert;

zorv::source_location here(char const* rpc, std::uint32_t line) {
    return zorv::source_location{"agent/service/convert", rpc, line};
}

// Short text of a message with every secret masked.
template <typename Message>
std::string masked(Message message) {
    zorv::proto::maskSecrets(message);
    return message.ShortDebugString();
}

}  // namespace

struct Service::State {
    std::mutex mutex;
    std::condition_variable changed;
    std::set<Job*> jobs;
    bool shuttingDown = false;
};

Service::Job::Job(Service& owner, pc::ConvertRequest const& r, grpc::ServerContext* callContext)
    : token(std::make_shared<zorv::Interruptible>()), scope(token), request(r), state(owner.state_),
      context(callContext) {
    std::lock_guard lock(state->mutex);
    if (state->shuttingDown)
        throw zorv::Error(zorv::proto::errc::JOB_CANCELING, std::error_code(),
                          "Convert service is shutting down. Cancelling all jobs.", zorv::proto::Error::SEV_ERROR);
    state->jobs.insert(this);
}

Service::Job::~Job() {
    {
        std::lock_guard lock(state->mutex);
        state->jobs.erase(this);
    }
    state->changed.notify_all();
}

bool Service::Job::cancel() {
    if (settled) return false;
    cancelled = true;
    token->interrupt();
    // A conversion blocked in a progress write (its caller stopped reading) sees no checkpoint:
    // ending the call makes the write return.
    if (context) context->TryCancel();
    return true;
}

bool Service::Job::settle() {
    std::lock_guard lock(state->mutex);
    if (cancelled) return false;
    settled = true;
    return true;
}

pc::Job Service::Job::toMessage() const {
    pc::Job job;
    *job.mutable_request() = request;
    zorv::proto::maskSecrets(*job.mutable_request());
    *job.mutable_response() = response;
    return job;
}

Service::Service() : state_(std::make_shared<State>()) { vfs::target::installForeignVolumeOpener(); }

Service::~Service() = default;

grpc::Status Service::Convert(grpc::ServerContext* context, pc::ConvertRequest const* request,
                              grpc::ServerWriter<pc::ConvertResponse>* stream) {
    try {
        // Source and destination are paths and devices of this machine, opened as root.
        zorv::requireMachineAuthority(*context, "Convert.Convert");
        Job job(*this, *request, context);
        zorv::UUID const pointId = request->has_recovery_point_id() ? zorv::UUID(request->recovery_point_id()) : zorv::UUID::random();
        zorv::UUID const endpointId = request->has_endpoint_id() ? zorv::UUID(request->endpoint_id()) : zorv::UUID::random();
        zorv::log::impl(6, false, "convert start", "source", masked(request->source()), "destination",
                        masked(request->destination()), "point_id", zorv::to_string(pointId), "endpoint_id",
                        zorv::to_string(endpointId));

        auto hasher = std::make_shared<Hasher>(16777216);
        vfs::File source = reader(request->source(), hasher);
        int64_t const size = source.impl()->size();
        std::optional<pc::ForeignImage> foreign;
        if (request->has_foreign_image()) foreign = request->foreign_image();
        vfs::File destination = writer(request->destination(), request->source(), size, pointId, endpointId, foreign);
        // Until it is committed or dropped, the destination is this conversion's: on any other
        // way out it is discarded.
        struct Unsettled {
            Target const& target;
            bool settled = false;
            ~Unsettled() {
                if (!settled) discardDestination(target);
            }
        } unsettled{request->destination()};
        std::string const id = destinationName(request->destination(), destination);
        auto* zbkWriter = dynamic_cast<vfs::zbk::Writer*>(destination.impl().get());

        pc::ConvertResponse response;
        response.set_total_bytes(size);
        response.set_current_bytes(0);
        zorv::Error conversionError;
        bool copied = false;
        // A zbk image not finished is never left under its name, nor marked complete.
        // A file that existed is overwritten in place: one that did not succeed stays, and the
        // answer says it is incomplete.
        bool const inPlace = leftIncomplete(request->destination());
        auto const cancelled = [&] {
            return grpc::Status(grpc::StatusCode::CANCELLED,
                                inPlace ? "convert cancelled; the destination file is left incomplete"
                                        : "convert cancelled");
        };
        auto drop = [&] {
            if (zbkWriter) zbkWriter->abandon();
            zbkWriter = nullptr;
            destination = vfs::File();
            unsettled.settled = true;
            discardDestination(request->destination());
        };
        try {
            std::optional<vfs::Interval> range;
            int64_t const offset = request->offset();
            if (offset != 0 || request->length() != 0) {
                int64_t const end = request->length() == 0 ? size : offset + request->length();
                range = vfs::Interval(offset, end);
            }
            int64_t const copyEnd = (range ? std::min(range->upper(), size) : size) - offset;
            vfs::Extents written;
            bool gone = false;
            int64_t reached = offset;
            {
                // The writer thread ends with this scope, before the image is abandoned or closed.
                int64_t const sector = zbkWriter ? zbkWriter->alignment() : 1;
                AsyncWriter async(destination, sector);
                std::optional<SectorAligner> aligner;
                if (zbkWriter) aligner.emplace(sector);
                // The source bytes handed on so far: progress never counts the zeros that
                // complete a sector.
                int64_t fed = 0;
                auto hand = [&](int64_t at, std::span<char const> piece) {
                    if (gone) return;
                    async.write(at, piece, [&](int64_t n) {
                        if (gone) return;
                        response.set_current_bytes(std::min(response.current_bytes() + n, fed));
                        if (!stream->Write(response)) {
                            gone = true;
                            return;
                        }
                        std::lock_guard lock(job.state->mutex);
                        job.response = response;
                    });
                };
                for (auto const& [at, data] : source.reader(range)) {
                    zorv::Interruptible::checkpoint();
                    zorv::log::impl(7, false, "convert", "id", id, "offset", std::to_string(at), "length",
                                    std::to_string(data.size()));
                    int64_t const to = at - offset;
                    auto const length = static_cast<int64_t>(data.size());
                    fed += length;
                    written.add(vfs::Interval(to, to + length));
                    std::span<char const> piece(data.data(), data.size());
                    if (aligner) {
                        aligner->feed(to, piece, hand);
                    } else {
                        hand(to, piece);
                    }
                    if (gone) break;
                    reached = at + length;
                }
                if (!gone) {
                    if (aligner) aligner->finish(hand);
                    if (!gone) async.finish();
                }
            }
            if (gone) {
                zorv::log::impl(4, false, "convert cancelled", "id", id, "offset", std::to_string(reached));
                drop();
                return cancelled();
            }
            // An existing file keeps nothing of its old bytes where the source holds none.
            if (request->destination().has_file()) clearUnwritten(destination, written, copyEnd);
            // The data is all there: a cancel that has not come by now would only take away the
            // answer of a conversion that completes all the same.
            if (!job.settle()) {
                drop();
                return cancelled();
            }
            if (auto* backendWriter = dynamic_cast<vfs::backend::Writer*>(destination.impl().get())) backendWriter->finish();
            auto extentBytes = [&] {
                int64_t bytes = 0;
                for (auto const& interval : destination.impl()->extents()) bytes += interval.upper() - interval.lower();
                return bytes;
            };
            // A local file has extents only while open; an image in a bucket lists its own once
            // closed (finished).
            bool const local = request->destination().has_file();
            int64_t volumeBytes = local ? extentBytes() : 0;
            // On disk before success is answered, as a zbk image is when it is committed.
            if (local) destination.sync(vfs::Sync::Data);
            destination.close();
            if (!local) volumeBytes = extentBytes();
            commitDestination(request->destination());
            unsettled.settled = true;
            zorv::log::impl(6, false, "convert data finished", "id", id);
            response.set_current_bytes(size);
            response.mutable_result()->set_volume_bytes(volumeBytes);
            copied = true;
        } catch (zorv::Interruptible::Exception const&) {
            drop();
            return cancelled();
        } catch (...) {
            zorv::Details details;
            details["id"] = id;
            if (inPlace) details["incomplete"] = request->destination().file();
            conversionError = zorv::lippincott("convert error", details);
            drop();
        }

        if (request->source().has_zbk()) {
            for (auto const& [name, digest] : hasher->digests()) (*response.mutable_result()->mutable_hashes())[name] = upperHex(digest);
        }
        if (zbkWriter && copied) response.mutable_result()->set_md5(zbkWriter->md5());
        if (conversionError) *response.mutable_result()->mutable_error() = static_cast<zorv::proto::Error>(conversionError);
        zbkWriter = nullptr;
        destination = vfs::File();
        source = vfs::File();
        stream->Write(response);
        {
            std::lock_guard lock(job.state->mutex);
            job.response = response;
        }
        zorv::log::impl(6, false, "convert finished", "id", id);
        return grpc::Status::OK;
    } catch (zorv::Interruptible::Exception const&) {
        return grpc::Status(grpc::StatusCode::CANCELLED, "convert cancelled");
    } catch (...) {
        return static_cast<grpc::Status>(zorv::lippincott("convert failed"));
    }
}

grpc::Status Service::CancelAll(grpc::ServerContext* context, pc::CancelAllRequest const*, pc::CancelAllResponse* response) {
    return zorv::serviceCall(
        context,
        [&] {
            zorv::requireMachineAuthority(*context, "Convert.CancelAll");
            auto deadline = std::chrono::system_clock::now() + std::chrono::seconds(60);
            deadline = std::min(deadline, context->deadline());
            *response = cancelAll(deadline, [context] { return context->IsCancelled(); });
        },
        zorv::Details(), here("CancelAll", __LINE__));
}

grpc::Status Service::List(grpc::ServerContext* context, pc::ListRequest const*, pc::ListResponse* response) {
    return zorv::serviceCall(
        context,
        [&] {
            // The requests name this machine's paths.
            zorv::requireMachineAuthority(*context, "Convert.List");
            std::lock_guard lock(state_->mutex);
            for (auto* job : state_->jobs) *response->add_jobs() = job->toMessage();
        },
        zorv::Details(), here("List", __LINE__));
}

void Service::cancelRunning(std::unique_lock<std::mutex> const&) {
    for (auto* job : state_->jobs) {
        if (job->settled) {
            zorv::log::impl(6, false, "Convert job is finishing; it answers as it ends", "request",
                            masked(job->request));
            continue;
        }
        zorv::log::impl(6, false, "Cancelling convert job", "request", masked(job->request), "response",
                        job->response.ShortDebugString());
        job->cancel();
    }
}

pc::CancelAllResponse Service::cancelAll(std::chrono::system_clock::time_point deadline,
                                         std::function<bool()> const& abandon) {
    std::unique_lock lock(state_->mutex);
    cancelRunning(lock);
    // Asked again now and then: the caller may give up while a conversion is slow to end.
    while (!state_->jobs.empty() && std::chrono::system_clock::now() < deadline && !(abandon && abandon()))
        state_->changed.wait_until(lock, std::min(deadline, std::chrono::system_clock::now() + std::chrono::milliseconds(100)));
    return {};
}

void Service::beginShutdown() {
    std::unique_lock lock(state_->mutex);
    if (state_->shuttingDown) return;
    state_->shuttingDown = true;
    cancelRunning(lock);
}

bool Service::waitIdle(std::chrono::system_clock::time_point deadline) {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_until(lock, deadline, [&] { return state_->jobs.empty(); });
}

}  // namespace convert
