// The generic job service and serviceCall on loopback gRPC servers of the tests' own, over a
// provider of scripted jobs; and the streaming frame of Consolidate.

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "backup.grpc.pb.h"
#include "consolidate.grpc.pb.h"
#include "restore.grpc.pb.h"
#include "os/errors/grpc_status.h"
#include "os/log/memory_sink.h"
#include "provider/jobs/jobfixture.h"
#include "service/jobservice.h"

using namespace zorv;
using namespace zorv::test;

// Global names: the thread and service names derive from them.
class BackupProbe : public SimpleJobProvider<proto::backup::Config> {
public:
    BackupProbe() : SimpleJobProvider("BackupJob", 1, JobQueueNoFlags) {}
    ex::expected<std::shared_ptr<Job>> start(proto::backup::StartRequest const& request) {
        startThread = threadName();
        if (request.check_seed()) {
            return Error(proto::make_error_code(proto::errors::SEED_DRIVE_IN_TRANSIT),
                         "Seed Drive in transit.");
        }
        auto job = std::make_shared<ScriptJob>(script ? script : succeed(), updateConfigForNewJob());
        last = job;
        return enqueue(job);
    }
    ScriptJob::Script script;
    std::shared_ptr<ScriptJob> last;
    std::string startThread;
};

// Takes restore updates, as the restore provider does.
class RestoreProbe : public SimpleJobProvider<proto::restore::Config> {
public:
    RestoreProbe() : SimpleJobProvider("RestoreJob", 1, JobQueueNoFlags) {}
    ex::expected<std::shared_ptr<Job>> start(proto::restore::StartRequest const&) {
        return Error(proto::make_error_code(proto::errors::UNIMPLEMENTED), "");
    }
    void update(proto::restore::UpdateRequest const& request) {
        UUID const id(request.id());  // a malformed id throws
        std::lock_guard lock(updatesMutex);
        updates.push_back(id);
    }
    std::mutex updatesMutex;
    std::vector<UUID> updates;
};

// Runs one scripted job on the call's thread, its messages going to the stream.
class ConsolidateProbe : public SimpleJobProvider<proto::consolidate::Config> {
public:
    ConsolidateProbe() : SimpleJobProvider("ConsolidateJob", 1, JobQueueNoFlags) {}
    ex::expected<std::shared_ptr<Job>> start(proto::consolidate::StartRequest const&) {
        return Error(proto::make_error_code(proto::errors::UNIMPLEMENTED), "");
    }
    ex::expected<Job::State> run(proto::consolidate::StartRequest const& request,
                                 std::function<bool(proto::job::Job&)> update) {
        if (request.dry_run()) return Error(proto::make_error_code(proto::errors::OBJECT_NOT_FOUND), "");
        auto job = std::make_shared<ScriptJob>(script, updateConfigForNewJob());
        job->setUpdates([update](proto::job::Job const& m) {
            proto::job::Job copy(m);
            return update(copy);
        });
        last = job;
        job->executeInCurrentThread();
        return job->state();
    }
    ScriptJob::Script script;
    std::shared_ptr<ScriptJob> last;
};

class ConsolidateProbeService
    : public JobService<ConsolidateProbe, proto::consolidate::Consolidate> {
public:
    grpc::Status Consolidate(grpc::ServerContext* context,
                             proto::consolidate::StartRequest const* request,
                             grpc::ServerWriter<proto::job::Job>* writer) override {
        return serviceCall(
            context, [this, request, writer] { runStreamed(provider(), *request, *writer); },
            Details(), source_location{"agent/service/consolidate", "Consolidate", 21});
    }
};

namespace {

// A server of the given services on a free loopback port.
class Loopback {
public:
    explicit Loopback(std::vector<grpc::Service*> services) {
        grpc::ServerBuilder builder;
        builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &m_port);
        for (auto* s : services) builder.RegisterService(s);
        m_server = builder.BuildAndStart();
        m_channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(m_port),
                                        grpc::InsecureChannelCredentials());
    }
    ~Loopback() { m_server->Shutdown(); }
    std::shared_ptr<grpc::Channel> channel() const { return m_channel; }

private:
    int m_port = 0;
    std::unique_ptr<grpc::Server> m_server;
    std::shared_ptr<grpc::Channel> m_channel;
};

Error errorOf(grpc::Status const& status) {
    return Error(status);
}

proto::UUID idOf(std::string const& text) {
    proto::UUID id;
    id.set_value(text);
    return id;
}

} // namespace

class JobServiceTest : public LoggerFixture {
protected:
    JobService<BackupProbe, proto::backup::Backup> service;
};

TEST_F(JobServiceTest, NineRpcs) {
    EventRecorder events;
    Loopback server({&service});
    auto stub = proto::backup::Backup::NewStub(server.channel());

    // Start: the job right after queueing, on a thread named after provider and method.
    Latch release;
    service.provider().script = [&](ScriptJob&) -> ex::expected<void> {
        Interruptible::checkpoint();
        release.wait();
        Interruptible::checkpoint();
        return {};
    };
    grpc::ClientContext c1;
    proto::backup::StartRequest start;
    proto::backup::StartResponse started;
    ASSERT_TRUE(stub->Start(&c1, start, &started).ok());
    EXPECT_EQ(service.provider().startThread, "BackupProStart");
    auto const running = service.provider().last;
    running->started().wait();
    EXPECT_EQ(UUID(started.job().id()), running->id());

    // A second job waits behind the first.
    service.provider().script = succeed();
    grpc::ClientContext c2;
    proto::backup::StartResponse queued;
    ASSERT_TRUE(stub->Start(&c2, start, &queued).ok());
    EXPECT_EQ(queued.job().state(), proto::job::Job::CREATED);

    grpc::ClientContext c3;
    proto::backup::ListResponse list;
    ASSERT_TRUE(stub->List(&c3, {}, &list).ok());
    ASSERT_EQ(list.jobs_size(), 2);
    EXPECT_EQ(list.jobs(0).id().value(), queued.job().id().value());

    grpc::ClientContext c4;
    proto::backup::QueryRequest query;
    *query.mutable_id() = started.job().id();
    proto::backup::QueryResponse queried;
    ASSERT_TRUE(stub->Query(&c4, query, &queried).ok());
    EXPECT_EQ(queried.job().state(), proto::job::Job::RUNNING);

    // Cancel: CANCELED for the waiting job, which leaves the list; CANCELING for the running.
    grpc::ClientContext c5;
    proto::backup::CancelRequest cancel;
    *cancel.mutable_id() = queued.job().id();
    proto::backup::CancelResponse cancelled;
    ASSERT_TRUE(stub->Cancel(&c5, cancel, &cancelled).ok());
    EXPECT_EQ(cancelled.job().state(), proto::job::Job::CANCELED);
    grpc::ClientContext c6;
    *cancel.mutable_id() = started.job().id();
    ASSERT_TRUE(stub->Cancel(&c6, cancel, &cancelled).ok());
    EXPECT_EQ(cancelled.job().state(), proto::job::Job::CANCELING);
    grpc::ClientContext c7;
    ASSERT_TRUE(stub->List(&c7, {}, &list).ok());
    EXPECT_EQ(list.jobs_size(), 1);
    release.open();

    grpc::ClientContext c8;
    proto::backup::UpdateResponse updated;
    EXPECT_TRUE(stub->Update(&c8, {}, &updated).ok());
    grpc::ClientContext c9;
    proto::backup::GetStatusResponse status;
    ASSERT_TRUE(stub->GetStatus(&c9, {}, &status).ok());
    EXPECT_EQ(status.status().state(), proto::Status::HEALTHY);

    grpc::ClientContext c10;
    proto::backup::GetConfigResponse config;
    ASSERT_TRUE(stub->GetConfig(&c10, {}, &config).ok());
    EXPECT_EQ(config.config().update_config().time(), 5000);
    EXPECT_FALSE(config.config().local_enabled());

    // SetConfig replaces, it does not merge; jobs made afterwards get the new policy.
    grpc::ClientContext c11;
    proto::backup::SetConfigRequest set;
    set.mutable_config()->set_local_enabled(true);
    proto::backup::SetConfigResponse setDone;
    ASSERT_TRUE(stub->SetConfig(&c11, set, &setDone).ok());
    grpc::ClientContext c12;
    ASSERT_TRUE(stub->GetConfig(&c12, {}, &config).ok());
    EXPECT_TRUE(config.config().local_enabled());
    EXPECT_FALSE(config.config().has_update_config());

    grpc::ClientContext c13;
    proto::HealthCheckResponse health;
    ASSERT_TRUE(stub->Check(&c13, {}, &health).ok());
    EXPECT_EQ(health.status(), proto::HealthCheckResponse::SERVING);
}

TEST_F(JobServiceTest, UpdateReachesAProviderThatTakesIt) {
    JobService<RestoreProbe, proto::restore::Restore> restore;
    Loopback server({&restore, &service});
    auto restoreStub = proto::restore::Restore::NewStub(server.channel());
    auto const id = UUID::random();
    grpc::ClientContext good;
    proto::restore::UpdateRequest request;
    *request.mutable_id() = id;
    proto::restore::UpdateResponse response;
    ASSERT_TRUE(restoreStub->Update(&good, request, &response).ok());
    grpc::ClientContext bad;
    *request.mutable_id() = idOf("12-34");
    auto const status = restoreStub->Update(&bad, request, &response);
    EXPECT_EQ(errorOf(status).code(), proto::make_error_code(proto::errors::INVALID_UUID_CONVERSION));
    EXPECT_EQ(restore.provider().updates, std::vector<UUID>{id});
    // A service whose provider takes no updates answers OK whatever the request holds.
    grpc::ClientContext other;
    proto::backup::UpdateRequest ignored;
    proto::backup::UpdateResponse none;
    EXPECT_TRUE(proto::backup::Backup::NewStub(server.channel())->Update(&other, ignored, &none).ok());
}

// Refused and malformed requests get their status, and the server still answers afterwards.
TEST_F(JobServiceTest, BadRequestsTable) {
    Loopback server({&service});
    auto stub = proto::backup::Backup::NewStub(server.channel());
    auto const unknown = to_string(UUID::random());
    struct Case {
        char const* name;
        std::optional<std::string> id;  // empty: no id at all
        bool cancel;
        proto::errc code;
        std::string jobIdDetail;  // "" for none
    };
    std::vector<Case> const cases{
        {"query unknown", unknown, false, proto::errors::JOB_NOT_FOUND, unknown},
        {"cancel unknown", unknown, true, proto::errors::JOB_NOT_FOUND, unknown},
        {"query without id", std::nullopt, false, proto::errors::JOB_NOT_FOUND, to_string(UUID())},
        {"cancel empty id", std::string(), true, proto::errors::JOB_NOT_FOUND, to_string(UUID())},
        {"query malformed", std::string("not-a-uuid"), false, proto::errors::INVALID_UUID_CONVERSION, ""},
        {"cancel malformed", std::string("1234"), true, proto::errors::INVALID_UUID_CONVERSION, ""},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        grpc::ClientContext context;
        grpc::Status status;
        if (c.cancel) {
            proto::backup::CancelRequest request;
            if (c.id) *request.mutable_id() = idOf(*c.id);
            proto::backup::CancelResponse response;
            status = stub->Cancel(&context, request, &response);
            EXPECT_FALSE(response.has_job());
        } else {
            proto::backup::QueryRequest request;
            if (c.id) *request.mutable_id() = idOf(*c.id);
            proto::backup::QueryResponse response;
            status = stub->Query(&context, request, &response);
            EXPECT_FALSE(response.has_job());
        }
        ASSERT_FALSE(status.ok());
        auto const error = errorOf(status);
        EXPECT_EQ(error.code(), proto::make_error_code(c.code));
        if (c.jobIdDetail.empty()) {
            EXPECT_FALSE(error.details().has("job_id"));
        } else {
            ASSERT_TRUE(error.details().has("job_id"));
            EXPECT_EQ(error.details().at("job_id"), c.jobIdDetail);
        }
        bool located = false;
        for (auto const& [k, v] : error.details())
            located |= k.rfind("source_location_", 0) == 0 && v.find("agent/service/jobservice") == 0;
        EXPECT_TRUE(located);
    }

    // A Start the provider refuses answers its error and no job.
    grpc::ClientContext refused;
    proto::backup::StartRequest seed;
    seed.set_check_seed(true);
    proto::backup::StartResponse none;
    auto const s = stub->Start(&refused, seed, &none);
    EXPECT_EQ(errorOf(s).code(), proto::make_error_code(proto::errors::SEED_DRIVE_IN_TRANSIT));
    EXPECT_FALSE(none.has_job());

    // A Start after the provider shut down is told so, not answered with a job that never runs.
    service.provider().shutdown(std::chrono::system_clock::now());
    grpc::ClientContext late;
    auto const l = stub->Start(&late, {}, &none);
    EXPECT_EQ(errorOf(l).code(), proto::make_error_code(proto::errors::SERVICE_SHUTTING_DOWN));

    grpc::ClientContext check;
    proto::HealthCheckResponse health;
    EXPECT_TRUE(stub->Check(&check, {}, &health).ok());
    EXPECT_EQ(health.status(), proto::HealthCheckResponse::SERVING);
}

TEST_F(JobServiceTest, IncomingRpcLineAndTiming) {
    std::vector<std::pair<std::string, double>> timed;
    std::mutex timedMutex;
    ServiceCallTimer::setStatistics([&](std::string const& name, double seconds) {
        std::lock_guard lock(timedMutex);
        timed.emplace_back(name, seconds);
    });
    {
        Loopback server({&service});
        auto stub = proto::backup::Backup::NewStub(server.channel());
        grpc::ClientContext bare;
        proto::HealthCheckResponse health;
        ASSERT_TRUE(stub->Check(&bare, {}, &health).ok());
        grpc::ClientContext named;
        named.AddMetadata("x-zorv-snid", "node-1");
        named.AddMetadata("x-real-ip", "10.0.0.1");
        named.AddMetadata("x-real-ip", "10.0.0.2");
        ASSERT_TRUE(stub->Check(&named, {}, &health).ok());
    }
    ServiceCallTimer::setStatistics(nullptr);
    std::string const name = "JobService<BackupProbe, zorv::proto::backup::Backup>::Check";
    auto const lines = texts();
    auto has = [&](std::string const& text) {
        return std::find(lines.begin(), lines.end(), text) != lines.end();
    };
    EXPECT_TRUE(has("Incoming RPC service:" + name + ", service_node_id:N/A, real_ip:N/A"));
    EXPECT_TRUE(has("Incoming RPC service:" + name + ", service_node_id:node-1, real_ip:10.0.0.1"));
    ASSERT_EQ(timed.size(), 2u);
    EXPECT_EQ(timed[0].first, name);
}

// Handlers called directly: the names each handler's type gives, and how failures convert.
struct ConsolidaProbe {
    grpc::Status Consolidate(grpc::ServerContext* c) { return serviceCall(c, [] {}, Details(), ZORV_HERE); }
};
namespace vfs {
struct ServiceProbe {
    grpc::Status Read(grpc::ServerContext* c) { return serviceCall(c, [] {}, Details(), ZORV_HERE); }
    grpc::Status Write(grpc::ServerContext* c) { return serviceCall(c, [] {}, Details(), ZORV_HERE); }
    grpc::Status Fail(grpc::ServerContext* c) {
        return serviceCall(c, [] { throw Error(proto::make_error_code(proto::errors::JOB_NOT_FOUND), ""); }, Details(),
                           ZORV_HERE);
    }
};
} // namespace vfs
struct FailProbe {
    template <typename F>
    grpc::Status call(grpc::ServerContext* c, F&& f) {
        Details d;
        d["request"] = "r1";
        return serviceCall(c, std::forward<F>(f), d, source_location{"agent/service/fail", "Call", 7});
    }
};

TEST_F(JobServiceTest, ServiceCallNamesAndStatuses) {
    grpc::ServerContext context;
    std::string thread;
    ConsolidaProbe{}.Consolidate(&context);
    EXPECT_EQ(threadName(), "ConsolidaConsol");
    vfs::ServiceProbe{}.Read(&context);
    EXPECT_EQ(threadName(), "vfsServic");
    vfs::ServiceProbe{}.Write(&context);

    FailProbe probe;
    auto const notFound = probe.call(&context, [] {
        throw Error(proto::make_error_code(proto::errors::JOB_NOT_FOUND), "");
    });
    auto const e1 = errorOf(notFound);
    EXPECT_EQ(e1.code(), proto::make_error_code(proto::errors::JOB_NOT_FOUND));
    EXPECT_EQ(e1.details().at("request"), "r1");
    bool located = false;
    for (auto const& [k, v] : e1.details()) located |= v == "agent/service/fail:7";
    EXPECT_TRUE(located);

    auto const plain = probe.call(&context, [] { throw std::runtime_error("plain"); });
    EXPECT_FALSE(plain.ok());
    EXPECT_EQ(errorOf(plain).code().value(), 0);
    EXPECT_THROW(probe.call(&context, [] { throw Interruptible::Exception(); }), Interruptible::Exception);

    vfs::ServiceProbe{}.Fail(&context);

    auto const logged = drain();
    int consolidate = 0, vfsLines = 0, failures = 0;
    bool methodNamed = false;
    for (auto const& line : logged) {
        auto const& l = line.text;
        consolidate += l.rfind("Incoming RPC service:ConsolidaProbe::Consolidate,", 0) == 0;
        vfsLines += l.rfind("Incoming RPC service:vfs::ServiceProbe,", 0) == 0;
        if (line.level != spdlog::level::err) continue;
        // A failed call's line leads with the call, whether or not its error has a message.
        ++failures;
        EXPECT_EQ(l.rfind("gRPC call ", 0), 0u) << l;
        methodNamed |= l.rfind("gRPC call vfs::ServiceProbe::Fail failed error:", 0) == 0;
    }
    EXPECT_EQ(consolidate, 1);
    EXPECT_EQ(vfsLines, 3);  // every method of a namespaced class shares one name
    EXPECT_EQ(failures, 3);
    EXPECT_TRUE(methodNamed);  // the method comes from the location where the name stops at the class
}

// The streaming frame: every job message on the stream, writes from two threads serialised,
// a broken stream cancels the job once, a run that fails to start answers its error.
class StreamTest : public LoggerFixture {
protected:
    ConsolidateProbeService service;
};

TEST_F(StreamTest, MessagesFromTwoThreads) {
    Loopback server({&service});
    service.provider().script = [](ScriptJob& job) -> ex::expected<void> {
        EXPECT_EQ(threadName(), "ConsolidaConsol");
        std::thread other([&] {
            for (int i = 0; i < 200; ++i) job.phaseUpdateNow();
        });
        for (int i = 0; i < 200; ++i) job.phaseUpdateNow();
        other.join();
        return {};
    };
    auto stub = proto::consolidate::Consolidate::NewStub(server.channel());
    grpc::ClientContext context;
    auto reader = stub->Consolidate(&context, {});
    proto::job::Job message;
    std::vector<proto::job::Job> got;
    while (reader->Read(&message)) got.push_back(message);
    ASSERT_TRUE(reader->Finish().ok());
    ASSERT_EQ(got.size(), 402u);  // start, 400 updates, end
    EXPECT_EQ(got.front().state(), proto::job::Job::CREATED);
    EXPECT_EQ(got.back().state(), proto::job::Job::SUCCEEDED);
    // The streamed job is in no queue.
    grpc::ClientContext list;
    proto::consolidate::ListResponse jobs;
    ASSERT_TRUE(stub->List(&list, {}, &jobs).ok());
    EXPECT_EQ(jobs.jobs_size(), 0);
}

TEST_F(StreamTest, BrokenStreamCancelsOnce) {
    Latch gone;
    service.provider().script = [&](ScriptJob& job) -> ex::expected<void> {
        gone.wait();
        for (;;) {
            job.phaseUpdateNow();  // fails to write once the caller is gone, which cancels
            Interruptible::checkpoint();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    };
    {
        Loopback server({&service});
        auto stub = proto::consolidate::Consolidate::NewStub(server.channel());
        grpc::ClientContext context;
        auto reader = stub->Consolidate(&context, {});
        proto::job::Job message;
        ASSERT_TRUE(reader->Read(&message));
        context.TryCancel();
        gone.open();
        while (reader->Read(&message)) {
        }
        reader->Finish();
    }  // the server's shutdown waits for the call, which lasts as long as its job
    auto const job = service.provider().last;
    ASSERT_TRUE(job);
    EXPECT_EQ(job->state(), Job::CANCELED);
    EXPECT_EQ(count(job->diagnosticsCopy(), proto::errors::JOB_CANCELING), 1);
}

TEST_F(StreamTest, FailedRunAnswersItsError) {
    Loopback server({&service});
    auto stub = proto::consolidate::Consolidate::NewStub(server.channel());
    grpc::ClientContext context;
    proto::consolidate::StartRequest request;
    request.set_dry_run(true);  // the probe's way of failing to make the job
    auto reader = stub->Consolidate(&context, request);
    proto::job::Job message;
    EXPECT_FALSE(reader->Read(&message));
    auto const status = reader->Finish();
    auto const error = errorOf(status);
    EXPECT_EQ(error.code(), proto::make_error_code(proto::errors::OBJECT_NOT_FOUND));
    bool located = false;
    for (auto const& [k, v] : error.details()) located |= v == "agent/service/consolidate:21";
    EXPECT_TRUE(located);
    auto const lines = texts();
    bool named = false;
    for (auto const& l : lines)
        named |= l.rfind("Incoming RPC service:ConsolidateProbeService::Consolidate,", 0) == 0;
    EXPECT_TRUE(named);
}
