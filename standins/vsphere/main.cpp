// vsphere-standin: serves the VSphere service of proto/vmware.proto on a loopback port over
// plain files. See README.md for its options, files and scenario.

#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <google/protobuf/util/json_util.h>
#include <grpcpp/grpcpp.h>
#include <nlohmann/json.hpp>

#include "errors.pb.h"
#include "standin.h"
#include "vmware.grpc.pb.h"

namespace fs = std::filesystem;
namespace vm = zorv::proto::vmware;
using nlohmann::json;

namespace {

// Granularity of the extents in bytes: allocatedAreas and changedAreas round down to multiples of
// it, and changedAreas compares whole blocks, so one changed byte reports its full 64 KiB block,
// cut at the end of the file.
constexpr std::int64_t kBlock = 65536;

// Gives two digits per byte, so randomHex(16) is 32 characters long. The engine is shared by all
// callers and has a mutex of its own, because GetSession calls this without holding the service's
// mutex.
std::string randomHex(std::size_t bytes) {
    static std::mutex mutex;
    static std::mt19937_64 engine{std::random_device{}()};
    std::lock_guard lock(mutex);
    static char const digits[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < bytes; ++i) {
        // Only the low eight bits of each draw are used; a byte of 0x3f becomes "3f", high half
        // first.
        auto b = static_cast<unsigned>(engine() & 0xff);
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// Forms a version 4 UUID, 36 characters with its four dashes. Machine ids come from here, and they
// pass machinePath because they hold nothing but hex digits and dashes.
std::string randomUuid() {
    auto h = randomHex(16);
    h[12] = '4';
    // The variant digit must be 8, 9, a or b. The character code of the random digit picks one:
    // '7' is 55, 55 % 4 is 3, which gives 'b'.
    h[16] = "89ab"[h[16] % 4];
    return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" +
           h.substr(20);
}

// A change-tracking epoch as VMware writes it: 16 bytes in hex pairs, a dash after the eighth
// (47 characters); a change id is the epoch, "/" and a sequence number.
std::string newEpoch() {
    auto h = randomHex(16);
    std::string out;
    for (int i = 0; i < 16; ++i) {
        // The separator goes in front of every pair but the first, so the text neither starts nor
        // ends with one.
        if (i > 0) out += i == 8 ? '-' : ' ';
        out += h.substr(static_cast<std::size_t>(i) * 2, 2);
    }
    return out;
}

// The error travels twice: as the status message, and as a serialized Error in the status details,
// from which a client can read the exact code.
grpc::Status failure(zorv::proto::errors::Code code, std::string const& message,
                     grpc::StatusCode status = grpc::StatusCode::FAILED_PRECONDITION) {
    zorv::proto::Error error;
    error.set_code(code);
    error.set_message(message);
    error.set_severity(zorv::proto::Error::SEV_ERROR);
    return grpc::Status(status, message, error.SerializeAsString());
}

// Turns an error name from the scenario file into its enum value. A name the enum does not know
// becomes SNAPSHOT_ERROR, so a misspelt scenario still fails the call.
zorv::proto::errors::Code codeNamed(std::string const& name) {
    zorv::proto::errors::Code code{};
    if (!zorv::proto::errors::Code_Parse(name, &code)) code = zorv::proto::errors::SNAPSHOT_ERROR;
    return code;
}

template <typename Message>
json toJson(Message const& message) {
    std::string text;
    google::protobuf::util::JsonPrintOptions options;
    // Keeps keys as the proto spells them, such as "device_key" and "power_state". The machine
    // records are also read and edited by those names as plain JSON, which the default camel-case
    // names would break.
    options.preserve_proto_field_names = true;
    (void)google::protobuf::util::MessageToJsonString(message, &text, options);
    return json::parse(text);
}

template <typename Message>
Message fromJson(json const& value) {
    Message message;
    google::protobuf::util::JsonParseOptions options;
    // A record may hold keys the message does not have; they are skipped instead of stopping the
    // conversion.
    options.ignore_unknown_fields = true;
    (void)google::protobuf::util::JsonStringToMessage(value.dump(), &message, options);
    return message;
}

// Copies a disk file: a reflink clone where the file system allows, else its data areas
// (holes stay holes).
void copyDisk(fs::path const& from, fs::path const& to) {
    fs::create_directories(to.parent_path());
    int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) throw std::runtime_error("cannot open " + from.string());
    // The copy is built beside its target and renamed at the end, so the final name never shows a
    // half-written disk.
    auto tmp = to;
    tmp += ".tmp";
    int out = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out < 0) {
        ::close(in);
        throw std::runtime_error("cannot create " + tmp.string());
    }
    // A clone shares its blocks with the source until one of them is rewritten. Besides being
    // quick, this is what lets changedAreas skip blocks by their place on the device.
    bool ok = ::ioctl(out, FICLONE, in) == 0;
    if (!ok) {
        struct stat st {};
        // The full size is set first. Only data areas are written afterwards, so everything in
        // between, and a hole at the end, stays unallocated and reads as zeros.
        ok = ::fstat(in, &st) == 0 && ::ftruncate(out, st.st_size) == 0;
        std::vector<char> buffer(1 << 20);
        off_t at = 0;
        while (ok && at < st.st_size) {
            off_t data = ::lseek(in, at, SEEK_DATA);
            // SEEK_DATA fails when no data follows, so a file that ends in a hole leaves the loop
            // here with ok still true.
            if (data < 0) break;
            off_t hole = ::lseek(in, data, SEEK_HOLE);
            if (hole < 0) hole = st.st_size;
            for (off_t p = data; ok && p < hole;) {
                auto want = static_cast<std::size_t>(std::min<off_t>(hole - p, static_cast<off_t>(buffer.size())));
                auto got = ::pread(in, buffer.data(), want, p);
                // A read of zero bytes inside a data area counts as a failure, as does a short
                // write. A short read is fine: p moves on by what was read and the loop asks for
                // the rest.
                ok = got > 0 && ::pwrite(out, buffer.data(), static_cast<std::size_t>(got), p) == got;
                p += got > 0 ? got : 0;
            }
            at = hole;
        }
    }
    // fsync stands first in the condition so that it runs whatever ok holds. It comes before the
    // rename, so the data is on disk before the final name points at it.
    ok = ::fsync(out) == 0 && ok;
    ::close(out);
    ::close(in);
    if (!ok) {
        fs::remove(tmp);
        throw std::runtime_error("cannot copy " + from.string());
    }
    fs::rename(tmp, to);
}

using Extents = std::vector<std::pair<std::int64_t, std::int64_t>>;

// Adds an extent, joining it to the last one when they touch or overlap. Extents must arrive by
// rising offset, since only the last is looked at. After (0, 65536), adding (65536, 65536) gives
// (0, 131072), while adding (262144, 65536) starts a new entry.
void addExtent(Extents& extents, std::int64_t offset, std::int64_t length) {
    if (!extents.empty() && extents.back().first + extents.back().second >= offset) {
        // The larger end is kept, so an extent that lies wholly inside the last one does not
        // shorten it.
        auto end = std::max(extents.back().first + extents.back().second, offset + length);
        extents.back().second = end - extents.back().first;
    } else {
        extents.emplace_back(offset, length);
    }
}

// The data areas of a file in whole 64 KiB blocks, merged, from start.
Extents allocatedAreas(fs::path const& file, std::int64_t start) {
    Extents extents;
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("cannot open " + file.string());
    struct stat st {};
    ::fstat(fd, &st);
    off_t at = start;
    while (at < st.st_size) {
        off_t data = ::lseek(fd, at, SEEK_DATA);
        // No data lies after this point, so the rest of the file is a hole and is not listed.
        if (data < 0) break;
        off_t hole = ::lseek(fd, data, SEEK_HOLE);
        if (hole < 0) hole = st.st_size;
        // Data from 70000 to 140000 becomes 65536 to 196608, or ends at 150000 if that is the
        // file's size. Two data areas rounded into the same block overlap here, and addExtent
        // merges them.
        std::int64_t first = data / kBlock * kBlock;
        std::int64_t end = std::min<std::int64_t>((hole + kBlock - 1) / kBlock * kBlock, st.st_size);
        addExtent(extents, std::max<std::int64_t>(first, start / kBlock * kBlock), end - first);
        at = hole;
    }
    ::close(fd);
    return extents;
}

// Where a file's data lies on its device: (logical, physical, length) in bytes, by logical
// offset, its dirty pages written first. Empty when the file system does not say.
struct Mapping {
    std::int64_t logical, physical, length;
    // Allocated space that was not written yet reads as zeros whatever the device holds there. Two
    // files sharing a place therefore match only if this flag agrees as well.
    bool unwritten;
};
std::vector<Mapping> mappings(int fd) {
    std::vector<Mapping> out;
    constexpr unsigned kCount = 256;
    // The kernel's structure is a header followed by an array, so both share one buffer. One call
    // returns at most kCount extents, and the loop asks again from where the last one ended.
    std::vector<char> storage(sizeof(fiemap) + kCount * sizeof(fiemap_extent));
    std::uint64_t at = 0;
    for (;;) {
        std::fill(storage.begin(), storage.end(), 0);
        auto* map = reinterpret_cast<fiemap*>(storage.data());
        map->fm_start = at;
        map->fm_length = FIEMAP_MAX_OFFSET - at;
        map->fm_flags = FIEMAP_FLAG_SYNC;
        map->fm_extent_count = kCount;
        // Drops what earlier rounds gathered too. Without a mapping placeOf finds nothing, so
        // changedAreas reads and compares the blocks instead.
        if (::ioctl(fd, FS_IOC_FIEMAP, map) != 0) return {};
        // Nothing is mapped from here on: the file is empty or has only a hole left.
        if (map->fm_mapped_extents == 0) return out;
        for (unsigned i = 0; i < map->fm_mapped_extents; ++i) {
            auto const& e = map->fm_extents[i];
            // Data whose place is not known or not its own cannot be matched by place.
            constexpr unsigned kUnplaced = FIEMAP_EXTENT_UNKNOWN | FIEMAP_EXTENT_DELALLOC | FIEMAP_EXTENT_ENCODED |
                                           FIEMAP_EXTENT_DATA_ENCRYPTED | FIEMAP_EXTENT_NOT_ALIGNED |
                                           FIEMAP_EXTENT_DATA_INLINE | FIEMAP_EXTENT_DATA_TAIL;
            // A skipped extent leaves a gap in the list. placeOf answers -1 for blocks in a gap,
            // so they are compared by content. Shared extents are kept, since they are the ones a
            // match relies on.
            if ((e.fe_flags & kUnplaced) == 0)
                out.push_back({static_cast<std::int64_t>(e.fe_logical), static_cast<std::int64_t>(e.fe_physical),
                               static_cast<std::int64_t>(e.fe_length), (e.fe_flags & FIEMAP_EXTENT_UNWRITTEN) != 0});
            // Moves on past skipped extents as well; otherwise a full batch ending in one would be
            // asked for again.
            at = e.fe_logical + e.fe_length;
            if (e.fe_flags & FIEMAP_EXTENT_LAST) return out;
        }
    }
}

// The physical offset of [at, at + length) when one mapped extent holds all of it, else -1;
// `cursor` walks the mapping forwards as `at` grows.
std::int64_t placeOf(std::vector<Mapping> const& map, std::size_t& cursor, std::int64_t at, std::int64_t length,
                     bool& unwritten) {
    while (cursor < map.size() && map[cursor].logical + map[cursor].length <= at) ++cursor;
    // Past the last extent, or with an empty mapping, there is no place to give.
    if (cursor == map.size()) return -1;
    auto const& m = map[cursor];
    // A block that begins in a hole or runs over the end of its extent has no single place, even
    // if the next extent follows directly on the device. It costs a read, never a wrong match.
    if (m.logical > at || m.logical + m.length < at + length) return -1;
    unwritten = m.unwritten;
    // With an extent at logical 131072, physical 1048576 and length 196608, the block at 196608
    // lies 65536 into it, so its place is 1114112.
    return m.physical + (at - m.logical);
}

// The 64 KiB blocks in which two files differ (past either's end a file reads as zeros). A
// block that both files keep in the same place on the device (reflink clones share what
// neither has rewritten since) holds the same bytes and is not read. The blocks that are read
// are asked for all at once, and dropped from the page cache afterwards: a hypervisor's change
// tracking reads no data, so the backup that follows must not find these blocks cached.
Extents changedAreas(fs::path const& now, fs::path const& before, std::int64_t start) {
    Extents extents;
    int a = ::open(now.c_str(), O_RDONLY | O_CLOEXEC);
    int b = ::open(before.c_str(), O_RDONLY | O_CLOEXEC);
    if (a < 0 || b < 0) {
        if (a >= 0) ::close(a);
        if (b >= 0) ::close(b);
        throw std::runtime_error("cannot open " + now.string() + " or " + before.string());
    }
    struct stat sa {}, sb {};
    ::fstat(a, &sa);
    ::fstat(b, &sb);
    std::int64_t size = std::max<std::int64_t>(sa.st_size, sb.st_size);
    // Physical offsets mean something only within one device. On different devices both mappings
    // stay empty and every block becomes a candidate for reading.
    bool const sameDevice = sa.st_dev == sb.st_dev;
    auto const mapA = sameDevice ? mappings(a) : std::vector<Mapping>{};
    auto const mapB = sameDevice ? mappings(b) : std::vector<Mapping>{};
    // Each file has its own cursor, which only moves forward. That works because the loop below
    // visits blocks by rising offset, and it keeps the search linear over the whole file.
    std::size_t cursorA = 0, cursorB = 0;
    std::vector<std::int64_t> candidates;
    // A start inside a block is rounded down to that block: 100000 begins at 65536.
    for (std::int64_t at = start / kBlock * kBlock; at < size; at += kBlock) {
        std::int64_t const length = std::min<std::int64_t>(kBlock, size - at);
        // Only where both files reach: past the shorter one's end the other is compared to zeros.
        if (at + length <= sa.st_size && at + length <= sb.st_size) {
            bool unwrittenA = false, unwrittenB = false;
            std::int64_t const placeA = placeOf(mapA, cursorA, at, length, unwrittenA);
            std::int64_t const placeB = placeOf(mapB, cursorB, at, length, unwrittenB);
            // A place of -1 on both sides is no match, so blocks that are holes in both files are
            // still read and found equal. The unwritten flags are compared because the same place
            // can read as data in one file and as zeros in the other.
            if (placeA >= 0 && placeA == placeB && unwrittenA == unwrittenB) continue;
        }
        candidates.push_back(at);
    }
    // Gives the kernel the same advice for each candidate block in both files; used once before
    // the reads and once after them.
    auto advise = [&](int advice) {
        for (auto at : candidates) {
            ::posix_fadvise(a, at, kBlock, advice);
            ::posix_fadvise(b, at, kBlock, advice);
        }
    };
    advise(POSIX_FADV_WILLNEED);
    std::vector<char> x(kBlock), y(kBlock);
    for (auto at : candidates) {
        // The buffers are cleared each time because a read at or past the end of a file fills them
        // partly or not at all. If one file has 100000 bytes and the other 65536, the second block
        // compares 34464 bytes of the first with zeros.
        std::fill(x.begin(), x.end(), 0);
        std::fill(y.begin(), y.end(), 0);
        (void)!::pread(a, x.data(), kBlock, at);
        (void)!::pread(b, y.data(), kBlock, at);
        // The last block is cut at the larger of the two sizes, so the extent can reach past the
        // end of a file that has become shorter.
        if (x != y) addExtent(extents, at, std::min<std::int64_t>(kBlock, size - at));
    }
    advise(POSIX_FADV_DONTNEED);
    ::close(a);
    ::close(b);
    return extents;
}

// The outcome of a task whose work is already done when the task is added. QueryTask reports it as
// running until pollsLeft reaches zero, then hands out result on each later query.
struct Task {
    int pollsLeft = 0;
    vm::QueryTaskResponse result;
};

// Each machine is one JSON record under state/machines, and its disks are plain files under the
// datastore root. Calls take the mutex, check the profile, then load, change and save the record.
// With change tracking on, a snapshot also leaves reference copies of the disks, and ListExtents
// answers a change id by comparing a disk with the reference that id names. Tasks and the snapshot
// call count live in memory only, so a restart forgets them while the machines remain.
class Service final : public vm::VSphere::Service {
public:
    Service(fs::path stateDir, fs::path scenarioPath)
        : state(std::move(stateDir)), scenarioPath(std::move(scenarioPath)) {
        datastore = standin::env("VDDKD_DATASTORE");
        credentialsPath = standin::env("VDDKD_CREDENTIALS");
        fs::create_directories(state / "machines");
    }

    grpc::Status VerifyConnection(grpc::ServerContext*, vm::VerifyConnectionRequest const* request,
                                  vm::VerifyConnectionResponse*) override {
        return checkProfile(request->profile());
    }

    // Answers without a profile and without the mutex, so a long disk copy in another call does
    // not hold it up.
    grpc::Status Check(grpc::ServerContext*, zorv::proto::HealthCheckRequest const*,
                       zorv::proto::HealthCheckResponse* out) override {
        out->set_status(zorv::proto::HealthCheckResponse::SERVING);
        return grpc::Status::OK;
    }

    grpc::Status GetSession(grpc::ServerContext*, vm::GetSessionRequest const* request,
                            vm::GetSessionResponse* out) override {
        if (auto s = checkProfile(request->profile()); !s.ok()) return s;
        // The id is not stored. The other calls check the profile they carry and do not look for a
        // session.
        out->set_session_id(randomHex(16));
        out->set_session_username(request->profile().user());
        return grpc::Status::OK;
    }

    grpc::Status QueryTask(grpc::ServerContext*, vm::QueryTaskRequest const* request,
                           vm::QueryTaskResponse* out) override {
        return locked(request->profile(), [&] {
            auto it = tasks.find(request->task().moid());
            if (it == tasks.end())
                return failure(zorv::proto::errors::OBJECT_NOT_FOUND, "no task " + request->task().moid(),
                               grpc::StatusCode::NOT_FOUND);
            // With task_polls at 2, the first two queries report a running task at 50 percent and
            // the third returns the result.
            if (it->second.pollsLeft > 0) {
                --it->second.pollsLeft;
                out->set_state(vm::QueryTaskResponse::TASK_RUNNING);
                out->set_progress(50);
                return grpc::Status::OK;
            }
            *out = it->second.result;
            return grpc::Status::OK;
        });
    }

    grpc::Status CancelTask(grpc::ServerContext*, vm::CancelTaskRequest const* request,
                            vm::CancelTaskResponse*) override {
        return locked(request->profile(), [&] {
            auto scenario = standin::readJson(scenarioPath);
            // The scenario can make cancelling fail, which is decided before the task is looked up
            // and leaves it as it was.
            if (scenario.contains("cancel_error"))
                return failure(codeNamed(scenario["cancel_error"].get<std::string>()), "the task cannot be cancelled");
            auto it = tasks.find(request->task().moid());
            // An unknown task is not an error. For a known one the next query reports the
            // cancellation at once, but the effects of the call that made the task stay, since
            // they took place before it was added.
            if (it != tasks.end()) {
                it->second.pollsLeft = 0;
                it->second.result.set_state(vm::QueryTaskResponse::TASK_ERROR);
                it->second.result.set_canceled(true);
            }
            return grpc::Status::OK;
        });
    }

    grpc::Status QueryChangeTracking(grpc::ServerContext*, vm::QueryChangeTrackingRequest const* request,
                                     vm::QueryChangeTrackingResponse* out) override {
        return withMachine(request->profile(), request->vm_instance_id(), [&](json& machine) {
            out->set_change_tracking_enabled(machine.value("change_tracking", false));
            return grpc::Status::OK;
        });
    }

    grpc::Status SetChangeTracking(grpc::ServerContext*, vm::SetChangeTrackingRequest const* request,
                                   vm::SetChangeTrackingResponse*) override {
        return withMachine(request->profile(), request->vm_instance_id(), [&](json& machine) {
            record("SetChangeTracking", request->vm_instance_id(), {{"enabled", request->change_tracking_enabled()}});
            setTracking(machine, request->change_tracking_enabled());
            return grpc::Status::OK;
        });
    }

    grpc::Status SetChangeTrackingTask(grpc::ServerContext*, vm::SetChangeTrackingRequest const* request,
                                       vm::Task* out) override {
        return withMachine(request->profile(), request->vm_instance_id(), [&](json& machine) {
            record("SetChangeTrackingTask", request->vm_instance_id(), {{"enabled", request->change_tracking_enabled()}});
            setTracking(machine, request->change_tracking_enabled());
            *out = addTask(success());
            return grpc::Status::OK;
        });
    }

    grpc::Status ListVMData(grpc::ServerContext*, vm::ListVMDataRequest const* request,
                            vm::ListVMDataResponse* out) override {
        return locked(request->profile(), [&] {
            // An empty id asks for all machines. An id that matches none gives an empty list and
            // not an error, unlike the calls that go through withMachine.
            std::string wanted = request->vm_instance_id().value();
            for (auto const& entry : fs::directory_iterator(state / "machines")) {
                if (entry.path().extension() != ".json") continue;
                auto machine = standin::readJson(entry.path());
                auto data = vmData(machine);
                if (!wanted.empty() && data.instance_id().value() != wanted) continue;
                *out->add_vm_datas() = data;
            }
            return grpc::Status::OK;
        });
    }

    grpc::Status ListVMDKs(grpc::ServerContext*, vm::ListVMDKsRequest const* request,
                           vm::ListVMDKsResponse* out) override {
        return withMachine(request->profile(), request->vm().instance_id(), [&](json& machine) {
            // Built through vmData so that the disks carry the current change ids, which the
            // record itself does not store.
            auto data = vmData(machine);
            for (auto const& disk : data.disks()) *out->add_vmdks() = disk;
            return grpc::Status::OK;
        });
    }

    grpc::Status GetVMConfig(grpc::ServerContext*, vm::GetVMConfigRequest const* request,
                             vm::GetVMConfigResponse* out) override {
        return withMachine(request->profile(), request->vm().instance_id(), [&](json& machine) {
            out->set_vm_config(machine.value("vmx", ""));
            return grpc::Status::OK;
        });
    }

    grpc::Status ListDatastores(grpc::ServerContext*, vm::ListDatastoresRequest const* request,
                                vm::ListDatastoresResponse* out) override {
        return locked(request->profile(), [&] {
            // With an error code in place of an exception, a root that cannot be opened gives an
            // empty list.
            std::error_code ec;
            for (auto const& entry : fs::directory_iterator(datastore, ec)) {
                // The "snapshots" directory holds the snapshot copies of disks, so it is not
                // offered as a datastore; CreateVM refuses the same name.
                if (!entry.is_directory() || entry.path().filename() == "snapshots") continue;
                auto* ds = out->add_datastores();
                ds->set_name(entry.path().filename().string());
                ds->set_moid("datastore-" + ds->name());
                ds->set_accessible(true);
            }
            return grpc::Status::OK;
        });
    }

    grpc::Status CreateSnapshotTask(grpc::ServerContext*, vm::CreateSnapshotTaskRequest const* request,
                                    vm::CreateSnapshotTaskResponse* out) override {
        return withMachine(request->profile(), request->vm_instance_id(), [&](json& machine) {
            record("CreateSnapshotTask", request->vm_instance_id(),
                   {{"name", request->name()}, {"quiesce", request->quiesce()}});
            // Taken before the sequence goes up, so the disks in the response itself carry the
            // change id from before this snapshot. The disks inside the task's snapshot get the
            // new one.
            auto data = vmData(machine);
            out->set_vmx(machine.value("vmx", ""));
            *out->mutable_settings() = fromJson<vm::VMSettings>(machine.value("settings", json::object()));
            for (auto const& disk : data.disks()) *out->add_vmdks() = disk;

            auto scenario = standin::readJson(scenarioPath);
            std::string error;
            if (scenario.contains("snapshot_errors")) {
                auto const& list = scenario["snapshot_errors"];
                // The list is indexed by the count of snapshot calls over all machines. With ["",
                // "SNAPSHOT_ERROR"], the first call succeeds, the second fails and later ones
                // succeed.
                if (snapshotCalls < list.size()) error = list[snapshotCalls].get<std::string>();
            }
            ++snapshotCalls;
            // This error applies to quiesced snapshots only, so a request without quiescing
            // passes. The call has still used up its entry in the list.
            if (error == "SNAPSHOT_NOT_QUIESCED" && !request->quiesce()) error.clear();
            if (!error.empty()) {
                vm::QueryTaskResponse result;
                // The call itself succeeds and the failure shows up when the task is queried. No
                // disk is copied and no snapshot id is used.
                result.set_state(vm::QueryTaskResponse::TASK_ERROR);
                result.mutable_error()->set_code(codeNamed(error));
                result.mutable_error()->set_message("the snapshot failed: " + error);
                result.mutable_error()->set_severity(zorv::proto::Error::SEV_ERROR);
                *out->mutable_task() = addTask(result);
                return grpc::Status::OK;
            }

            // Ids start at 1 and are not reused after a deletion. ListExtents depends on that
            // start, because it takes a snapshot id of 0 to mean the live disk.
            int id = machine.value("next_snapshot", 1);
            machine["next_snapshot"] = id + 1;
            std::string moid = "snapshot-" + randomHex(6);
            bool tracking = machine.value("change_tracking", false);
            // Enabling tracking sets the sequence to 0, so the first snapshot after it gets 1.
            // Without tracking the computed number is neither stored nor used.
            int sequence = machine.value("sequence", 0) + 1;
            if (tracking) machine["sequence"] = sequence;

            vm::QueryTaskResponse result = success();
            auto* snapshot = result.mutable_snapshot();
            snapshot->set_id(id);
            snapshot->set_moid(moid);
            snapshot->set_power_state(data.power_state());
            // The record stores the status by name; passing it through a small JSON message lets
            // the protobuf parser turn the name into its enum value.
            snapshot->set_tool_status(
                fromJson<vm::QueryTaskResponse>(json{{"snapshot", {{"tool_status", machine.value("tools_status", "STATUS_RUNNING")}}}})
                    .snapshot()
                    .tool_status());
            for (auto const& disk : data.disks()) {
                // Independent disks are outside snapshots: listed among the snapshot's disks, as
                // vSphere lists every disk of the configuration, but never copied.
                if (disk.disk_mode() == vm::VMDK::INDEPENDENT_PERSISTENT ||
                    disk.disk_mode() == vm::VMDK::INDEPENDENT_NONPERSISTENT) {
                    auto* listed = snapshot->add_vmdks();
                    *listed = disk;
                    listed->clear_change_id();
                    continue;
                }
                auto file = diskFile(disk.path());
                // Runs under the mutex, like the rest of the call. If a copy throws, the exception
                // passes over the save in withMachine, so the record keeps neither the snapshot
                // nor the new ids.
                copyDisk(file, snapshotFile(moid, disk.path()));
                auto* copy = snapshot->add_vmdks();
                *copy = disk;
                copy->clear_change_id();
                if (tracking) {
                    // This second copy is kept apart from the snapshot because a change id must
                    // still work after its snapshot is deleted. For device key 2000 and sequence 3
                    // the change id ends in "/3" and the reference file is named "2000.3".
                    copyDisk(file, referenceFile(data.instance_id().value(), disk.device_key(), sequence));
                    copy->set_change_id(machine.value("epoch", "") + "/" + std::to_string(sequence));
                }
            }
            // Goes in after the disks are copied. The id is what callers delete and list extents
            // by; the moid names the directory that holds the copies.
            machine["snapshots"].push_back({{"id", id}, {"moid", moid}, {"name", request->name()},
                                            {"quiesced", request->quiesce()}});
            *out->mutable_task() = addTask(result);
            return grpc::Status::OK;
        });
    }

    grpc::Status DeleteSnapshot(grpc::ServerContext*, vm::DeleteSnapshotRequest const* request,
                                vm::DeleteSnapshotResponse*) override {
        return withMachine(request->profile(), request->vm_instance_id(), [&](json& machine) {
            record("DeleteSnapshot", request->vm_instance_id(), {{"snapshot_id", request->snapshot_id()}});
            return deleteSnapshots(machine, [&](json const& s) { return s.value("id", 0) == request->snapshot_id(); });
        });
    }

    grpc::Status DeleteSnapshotTask(grpc::ServerContext*, vm::DeleteSnapshotRequest const* request,
                                    vm::Task* out) override {
        return withMachine(request->profile(), request->vm_instance_id(), [&](json& machine) {
            record("DeleteSnapshotTask", request->vm_instance_id(), {{"snapshot_id", request->snapshot_id()}});
            auto s = deleteSnapshots(machine, [&](json const& s) { return s.value("id", 0) == request->snapshot_id(); });
            // The task is made only when the deletion worked. A missing snapshot is reported by
            // the call itself, not through a task.
            if (s.ok()) *out = addTask(success());
            return s;
        });
    }

    grpc::Status DeleteAllSnapshots(grpc::ServerContext*, vm::DeleteAllSnapshotsRequest const* request,
                                    vm::DeleteAllSnapshotsResponse* out) override {
        return withMachine(request->profile(), request->vm_instance_id(), [&](json& machine) {
            // The match function counts as it goes, which is right because deleteSnapshots calls
            // it exactly once for each snapshot. An empty name matches them all.
            int count = 0;
            auto s = deleteSnapshots(machine, [&](json const& s) {
                bool match = request->snapshot_name().empty() || s.value("name", "") == request->snapshot_name();
                count += match ? 1 : 0;
                return match;
            }, true);
            out->set_snapshots_deleted(count);
            // Logged after the deletion, because the entry includes the number of snapshots
            // deleted.
            record("DeleteAllSnapshots", request->vm_instance_id(),
                   {{"snapshot_name", request->snapshot_name()}, {"deleted", count}});
            return s;
        });
    }

    grpc::Status VMConsolidationNeeded(grpc::ServerContext*, vm::VMConsolidationNeededRequest const* request,
                                       vm::VMConsolidationNeededResponse* out) override {
        return withMachine(request->profile(), request->vm_instance_id(), [&](json&) {
            // The answer is fixed, but the machine must exist and the profile must be accepted
            // before it is given.
            out->set_consolidation_needed(false);
            return grpc::Status::OK;
        });
    }

    grpc::Status ConsolidateVM(grpc::ServerContext*, vm::ConsolidateVMRequest const* request,
                               vm::ConsolidateVMResponse*) override {
        return withMachine(request->profile(), request->vm_instance_id(), [&](json& machine) {
            record("ConsolidateVM", request->vm_instance_id());
            // There is nothing to merge, since snapshots are separate copies; the record just
            // counts the requests.
            machine["consolidations"] = machine.value("consolidations", 0) + 1;
            return grpc::Status::OK;
        });
    }

    grpc::Status ConsolidateVMTask(grpc::ServerContext*, vm::ConsolidateVMRequest const* request,
                                   vm::Task* out) override {
        return withMachine(request->profile(), request->vm_instance_id(), [&](json& machine) {
            record("ConsolidateVMTask", request->vm_instance_id());
            machine["consolidations"] = machine.value("consolidations", 0) + 1;
            *out = addTask(success());
            return grpc::Status::OK;
        });
    }

    grpc::Status RemoveDevicesFromVmTask(grpc::ServerContext*, vm::RemoveVMDevicesRequest const* request,
                                         vm::Task* out) override {
        return withMachine(request->profile(), request->vm_instance_id(), [&](json& machine) {
            auto& disks = machine["vm"]["disks"];
            json kept = json::array();
            for (auto const& disk : disks) {
                int key = disk.value("device_key", 0);
                // Disks whose key is in the request are dropped from the record, and their files
                // stay in the datastore. Keys that match no disk are ignored.
                if (std::find(request->device_keys().begin(), request->device_keys().end(), key) ==
                    request->device_keys().end())
                    kept.push_back(disk);
            }
            disks = kept;
            *out = addTask(success());
            return grpc::Status::OK;
        });
    }

    grpc::Status PowerOnVM(grpc::ServerContext*, vm::PowerOnVMRequest const* request,
                           vm::PowerOnVMResponse*) override {
        return withMachine(request->profile(), request->vm_instance_id(), [&](json& machine) {
            record("PowerOnVM", request->vm_instance_id());
            auto scenario = standin::readJson(scenarioPath);
            // The call was logged above, so a refused attempt shows in calls.jsonl too. The power
            // state stays as it was.
            if (scenario.value("power_on_error", false))
                return failure(zorv::proto::errors::FAILED_TO_POWER_ON, "the machine cannot be powered on");
            machine["vm"]["power_state"] = "POWERED_ON";
            return grpc::Status::OK;
        });
    }

    grpc::Status RemoveVM(grpc::ServerContext*, vm::RemoveVMRequest const* request, vm::RemoveVMResponse*) override {
        return removeVM(request->profile(), request->vm_instance_id());
    }

    grpc::Status RemoveVMTask(grpc::ServerContext*, vm::RemoveVMRequest const* request, vm::Task* out) override {
        auto s = removeVM(request->profile(), request->vm_instance_id());
        if (s.ok()) {
            // removeVM has released the mutex by now. It cannot be held across both steps, because
            // removeVM locks it itself and std::mutex is not recursive.
            std::lock_guard lock(mutex);
            *out = addTask(success());
        }
        return s;
    }

    grpc::Status CreateVM(grpc::ServerContext*, vm::CreateVMRequest const* request,
                          vm::CreateVMResponse* out) override {
        return locked(request->profile(), [&] {
            if (request->vm_name().empty())
                return failure(zorv::proto::errors::BAD_PARAMETER, "vm_name is empty", grpc::StatusCode::INVALID_ARGUMENT);
            // The datastore is a directory of the root, "datastore-<name>" its moid; the disks go
            // into a folder named after the machine (with "_N" when taken), as vSphere lays them out.
            std::string const dsMoid = request->datastore_moid();
            // The prefix has ten characters: "datastore-ds1" gives "ds1". A moid without it gives
            // an empty name, which is refused below.
            std::string const dsName = dsMoid.rfind("datastore-", 0) == 0 ? dsMoid.substr(10) : std::string();
            // The name becomes one path component under the root, so anything that would lead
            // elsewhere, or into the snapshot copies, counts as an unknown datastore.
            if (dsName.empty() || dsName == "snapshots" || dsName.find('/') != std::string::npos || dsName == "." ||
                dsName == ".." || !fs::is_directory(datastore / dsName))
                return failure(zorv::proto::errors::OBJECT_NOT_FOUND, "no datastore " + dsMoid,
                               grpc::StatusCode::NOT_FOUND);
            std::string const& name = request->vm_name();
            if (name.find('/') != std::string::npos || name == "." || name == ".." || name.front() == '[')
                return failure(zorv::proto::errors::BAD_PARAMETER, "vm_name cannot name a folder",
                               grpc::StatusCode::INVALID_ARGUMENT);
            std::string folder = name;
            // If "web" and "web_1" exist, the new folder is "web_2". The name in the record stays
            // as requested.
            for (int n = 1; fs::exists(datastore / dsName / folder); ++n) folder = name + "_" + std::to_string(n);
            // Every disk's file name is checked before anything is made.
            for (auto const& profile : request->disk_properties().storage_profiles()) {
                auto vmdk = profile.properties().find("vmdk");
                // A profile without "vmdk" makes no disk; its properties are still kept in the
                // record further down.
                if (vmdk == profile.properties().end()) continue;
                if (vmdk->second.empty() || vmdk->second.find('/') != std::string::npos || vmdk->second == "." ||
                    vmdk->second == "..")
                    return failure(zorv::proto::errors::BAD_PARAMETER, "vmdk is no file name: " + vmdk->second,
                                   grpc::StatusCode::INVALID_ARGUMENT);
            }
            std::string id = randomUuid();
            zorv::proto::UUID instance;
            instance.set_value(id);
            record("CreateVM", instance,
                   {{"vm_name", request->vm_name()}, {"virtual_boot", request->is_virtual_boot()},
                    {"disks", request->disk_properties().storage_profiles_size()}});
            vm::VMData data;
            data.set_name(request->vm_name());
            data.mutable_instance_id()->set_value(id);
            data.set_moid("vm-" + randomHex(4));
            data.set_power_state(vm::POWERED_OFF);
            data.set_datastore_moid(request->datastore_moid());
            json properties = json::array();
            // Device keys rise by one per disk made, in request order: 2000, 2001 and so on.
            // Profiles without a disk use no number.
            int key = 2000;
            for (auto const& profile : request->disk_properties().storage_profiles()) {
                json masked = json::object();
                for (auto const& [name, value] : profile.properties()) {
                    // The properties are written to the machine's file in the state directory, so
                    // the values of these keys are replaced before they get there.
                    bool secret = name == "private_key" || name == "cert_chain" || name == "api_token";
                    masked[name] = secret ? std::string("***") : value;
                }
                properties.push_back(masked);
                auto vmdk = profile.properties().find("vmdk");
                if (vmdk == profile.properties().end()) continue;
                std::string const diskPath = "[" + dsName + "] " + folder + "/" + vmdk->second;
                // Without a "size" property the disk has zero bytes, and atoll also gives 0 for
                // text that does not begin with a number.
                std::int64_t size = 0;
                if (auto s = profile.properties().find("size"); s != profile.properties().end())
                    size = std::atoll(s->second.c_str());
                fs::path file;
                try {
                    file = diskFile(diskPath);
                } catch (std::exception const& e) {
                    return failure(zorv::proto::errors::BAD_PARAMETER, e.what(), grpc::StatusCode::INVALID_ARGUMENT);
                }
                fs::create_directories(file.parent_path());
                {
                    std::ofstream touch(file, std::ios::binary | std::ios::trunc);
                }
                // Growing the empty file leaves one large hole: it has its full size but takes no
                // data blocks, and allocatedAreas lists nothing for it until something is written.
                fs::resize_file(file, static_cast<std::uintmax_t>(size));
                auto* disk = data.add_disks();
                disk->set_path(diskPath);
                disk->set_device_key(key++);
                disk->set_capacity(size);
                disk->set_disk_mode(vm::VMDK::PERSISTENT);
                disk->mutable_id()->set_value(randomUuid());
                if (auto image = profile.properties().find("image_id"); image != profile.properties().end()) {
                    // Tells the caller which new disk belongs to which image, for the profiles
                    // that name one.
                    auto* mapping = out->add_device_to_image();
                    mapping->mutable_image_id()->set_value(image->second);
                    mapping->set_vmdk_path(diskPath);
                }
            }
            json machine{{"vm", toJson(data)},
                         {"tools_status", "STATUS_NOT_RUNNING"},
                         {"settings", toJson(request->vm_settings())},
                         {"vmx", request->vmx()},
                         {"virtual_boot", request->is_virtual_boot()},
                         {"change_tracking", false},
                         {"snapshots", json::array()},
                         {"disk_properties", properties}};
            // Saved directly, since withMachine works only on records that exist. The record has
            // no epoch or sequence yet; setTracking adds them.
            save(machine);
            *out->mutable_vm_data() = data;
            out->set_datastore_name(dsName);
            return grpc::Status::OK;
        });
    }

    grpc::Status ListExtents(grpc::ServerContext*, vm::ListExtentsRequest const* request,
                             grpc::ServerWriter<vm::ListExtentsResponse>* writer) override {
        Extents extents;
        // Both values are filled in under the mutex and used after it is released, so a slow
        // reader of the stream does not block other calls.
        int batch = 32;
        {
            std::lock_guard lock(mutex);
            if (auto s = checkProfile(request->profile()); !s.ok()) return s;
            auto path = machinePath(request->vm().instance_id().value());
            if (!fs::exists(path))
                return failure(zorv::proto::errors::MACHINE_NOT_FOUND, "no machine " + request->vm().instance_id().value(),
                               grpc::StatusCode::NOT_FOUND);
            auto machine = standin::readJson(path);
            auto const& disk = request->vmdk();
            try {
                fs::path file = diskFile(disk.path());
                // Id 0 reads the live disk; another id must be in the machine's record, whose moid
                // then leads to the copied file.
                if (request->snapshot_id() != 0) {
                    std::string moid;
                    for (auto const& s : machine["snapshots"])
                        if (s.value("id", 0) == request->snapshot_id()) moid = s.value("moid", "");
                    if (moid.empty())
                        return failure(zorv::proto::errors::OBJECT_NOT_FOUND,
                                       "no snapshot " + std::to_string(request->snapshot_id()), grpc::StatusCode::NOT_FOUND);
                    file = snapshotFile(moid, disk.path());
                }
                auto const& change = request->change_id();
                // "*" asks for all allocated data. Any other text must be a change id, compared
                // against its reference copy.
                if (change == "*") {
                    extents = allocatedAreas(file, request->starting_offset());
                } else {
                    auto slash = change.rfind('/');
                    std::string epoch = machine.value("epoch", "");
                    int key = disk.device_key();
                    fs::path reference;
                    // The epoch must be the machine's present one. Switching tracking off and on
                    // makes a new epoch, so ids from before are refused even where the sequence
                    // number exists again.
                    if (slash != std::string::npos && machine.value("change_tracking", false) && !epoch.empty() &&
                        change.substr(0, slash) == epoch)
                        reference = referenceFile(request->vm().instance_id().value(), key,
                                                  std::atoi(change.c_str() + slash + 1));
                    // Covers a malformed id, a foreign epoch, tracking switched off and a sequence
                    // or disk with no reference copy alike.
                    if (reference.empty() || !fs::exists(reference))
                        return failure(zorv::proto::errors::BAD_PARAMETER, "change id not valid: " + change,
                                       grpc::StatusCode::INVALID_ARGUMENT);
                    extents = changedAreas(file, reference, request->starting_offset());
                }
            } catch (std::exception const& e) {
                return failure(zorv::proto::errors::OBJECT_NOT_FOUND, e.what(), grpc::StatusCode::NOT_FOUND);
            }
            auto scenario = standin::readJson(scenarioPath);
            // At least 1, because the loop below advances by this number and would not end with 0.
            batch = std::max(1, scenario.value("extent_batch", 32));
            if (scenario.value("extents_out_of_order", false)) std::reverse(extents.begin(), extents.end());
        }
        // With 70 extents and a batch of 32 the messages hold 32, 32 and 6. Without extents no
        // message is sent and the stream just ends.
        for (std::size_t i = 0; i < extents.size(); i += static_cast<std::size_t>(batch)) {
            vm::ListExtentsResponse message;
            for (std::size_t j = i; j < std::min(extents.size(), i + static_cast<std::size_t>(batch)); ++j) {
                auto* e = message.add_extents();
                e->set_offset(extents[j].first);
                e->set_length(extents[j].second);
            }
            // Write returns false when the stream is broken, for instance because the client has
            // gone, so the remaining batches are not built.
            if (!writer->Write(message)) break;
        }
        return grpc::Status::OK;
    }

private:
    // One line of calls.jsonl per call that changes a machine, in the order served: what a
    // test checks the agent asked for. Never a profile. The mutex is held.
    void record(std::string const& call, zorv::proto::UUID const& id, json fields = json::object()) {
        // These two keys are set last and replace fields of the same name given by the caller.
        fields["call"] = call;
        fields["instance_id"] = id.value();
        std::ofstream out(state / "calls.jsonl", std::ios::app);
        out << fields.dump() << "\n";
        out.flush();
    }

    template <typename F>
    grpc::Status locked(vm::Profile const& profile, F&& body) {
        // Held for the whole body, so calls run one at a time. A body must not call locked or
        // withMachine again, as the mutex is not recursive.
        std::lock_guard lock(mutex);
        if (auto s = checkProfile(profile); !s.ok()) return s;
        try {
            // An exception from a body, such as a failed copy or a bad disk path, becomes an
            // INTERNAL status and does not escape into the gRPC library.
            return body();
        } catch (std::exception const& e) {
            return failure(zorv::proto::errors::SNAPSHOT_ERROR, e.what(), grpc::StatusCode::INTERNAL);
        }
    }

    // Runs body on the machine's record and saves it when body succeeds.
    template <typename F>
    grpc::Status withMachine(vm::Profile const& profile, zorv::proto::UUID const& id, F&& body) {
        return locked(profile, [&] {
            auto path = machinePath(id.value());
            if (id.value().empty() || !fs::exists(path))
                return failure(zorv::proto::errors::MACHINE_NOT_FOUND, "no machine " + id.value(),
                               grpc::StatusCode::NOT_FOUND);
            auto machine = standin::readJson(path);
            // Lets the bodies loop over and append to the list even when the record was written
            // without one.
            if (!machine.contains("snapshots")) machine["snapshots"] = json::array();
            grpc::Status status = body(machine);
            // Calls that only read save the unchanged record as well. When a body fails, its edits
            // are dropped with the local copy.
            if (status.ok()) save(machine);
            return status;
        });
    }

    grpc::Status checkProfile(vm::Profile const& profile) {
        if (standin::credentialsAccept(standin::readJson(credentialsPath), profile.server(), profile.user(),
                                       profile.password()))
            return grpc::Status::OK;
        return failure(zorv::proto::errors::INVALID_USER, "Cannot complete login due to an incorrect user name or password.",
                       grpc::StatusCode::UNAUTHENTICATED);
    }

    // Other characters, a slash or a dot among them, lead to a name without ".json", so callers
    // that test for the file report an unknown machine.
    fs::path machinePath(std::string const& id) const {
        // Ids name files: only a plain uuid-like text is one.
        if (id.empty() || id.find_first_not_of("0123456789abcdefABCDEF-") != std::string::npos) return state / "machines" / "-";
        return state / "machines" / (id + ".json");
    }

    void save(json const& machine) {
        // The file name comes from the record itself, so the record must hold vm.instance_id, and
        // a body must leave it unchanged.
        auto id = machine["vm"]["instance_id"].value("value", "");
        standin::writeAtomically(machinePath(id), machine.dump(2));
    }

    // Change ids are worked out here from the epoch and the sequence, never taken from the record.
    // At sequence 2 each disk gets the epoch followed by "/2", the state kept by the latest
    // snapshot.
    static vm::VMData vmData(json const& machine) {
        auto data = fromJson<vm::VMData>(machine.value("vm", json::object()));
        bool tracking = machine.value("change_tracking", false);
        for (auto& disk : *data.mutable_disks()) {
            if (tracking) disk.set_change_id(machine.value("epoch", "") + "/" + std::to_string(machine.value("sequence", 0)));
            else disk.clear_change_id();
        }
        return data;
    }

    // "[name] dir/file" is $VDDKD_DATASTORE/name/dir/file; a path without brackets is relative
    // to the root; ".." is refused.
    fs::path relative(std::string const& path) const {
        std::string rel = path;
        if (!rel.empty() && rel.front() == '[') {
            auto close = rel.find(']');
            if (close == std::string::npos) throw std::runtime_error("bad disk path " + path);
            auto rest = rel.substr(close + 1);
            while (!rest.empty() && rest.front() == ' ') rest.erase(0, 1);
            // "[ds1] web/disk.vmdk" becomes "ds1/web/disk.vmdk". Spaces after the bracket are
            // dropped first, or they would become part of the folder name.
            rel = rel.substr(1, close - 1) + "/" + rest;
        }
        fs::path p(rel);
        // Joining an absolute path to the datastore root would replace the root. Empty brackets
        // end here too: "[] x" turns into "/x".
        if (p.is_absolute() || rel.empty()) throw std::runtime_error("bad disk path " + path);
        for (auto const& part : p)
            if (part == "..") throw std::runtime_error("bad disk path " + path);
        return p;
    }
    fs::path diskFile(std::string const& path) const { return datastore / relative(path); }
    fs::path snapshotFile(std::string const& moid, std::string const& path) const {
        return datastore / "snapshots" / moid / relative(path);
    }
    // One file per device key and sequence, in a directory per machine, so that setTracking and
    // removeVM can drop all of a machine's references at once.
    fs::path referenceFile(std::string const& id, int key, int sequence) const {
        return state / "tracking" / id / (std::to_string(key) + "." + std::to_string(sequence));
    }

    void setTracking(json& machine, bool on) {
        bool was = machine.value("change_tracking", false);
        // Enabling what is already enabled must keep the epoch; a new one would make the change
        // ids that callers hold invalid.
        if (on == was) return;
        std::error_code ec;
        // The references belong to the old epoch. As the sequence starts again at 0, their file
        // names would otherwise clash with those of the new one.
        fs::remove_all(state / "tracking" / machine["vm"]["instance_id"].value("value", "-"), ec);
        machine["change_tracking"] = on;
        machine["epoch"] = on ? newEpoch() : "";
        machine["sequence"] = 0;
    }

    template <typename Match>
    grpc::Status deleteSnapshots(json& machine, Match match, bool any = false) {
        json kept = json::array();
        // With any set, finding no match is a success, as DeleteAllSnapshots needs; otherwise it
        // is an error and the record stays as it was.
        bool found = false;
        for (auto const& s : machine["snapshots"]) {
            if (!match(s)) {
                kept.push_back(s);
                continue;
            }
            found = true;
            std::error_code ec;
            // Only the snapshot's own copies go. Reference copies under the state directory stay,
            // so its change ids remain usable.
            fs::remove_all(datastore / "snapshots" / s.value("moid", "-"), ec);
        }
        if (!found && !any) return failure(zorv::proto::errors::OBJECT_NOT_FOUND, "no such snapshot", grpc::StatusCode::NOT_FOUND);
        machine["snapshots"] = kept;
        return grpc::Status::OK;
    }

    grpc::Status removeVM(vm::Profile const& profile, zorv::proto::UUID const& id) {
        return locked(profile, [&] {
            // Logged before the lookup, so a request for an unknown machine appears as well.
            // withMachine is not used here because it would save the record again after its
            // removal.
            record("RemoveVM", id);
            auto path = machinePath(id.value());
            if (id.value().empty() || !fs::exists(path))
                return failure(zorv::proto::errors::MACHINE_NOT_FOUND, "no machine " + id.value(), grpc::StatusCode::NOT_FOUND);
            auto machine = standin::readJson(path);
            std::error_code ec;
            for (auto const& s : machine.value("snapshots", json::array()))
                fs::remove_all(datastore / "snapshots" / s.value("moid", "-"), ec);
            auto data = vmData(machine);
            for (auto const& disk : data.disks()) {
                // Each disk has its own try block, so one path that relative refuses does not keep
                // the other disks from being removed.
                try {
                    fs::remove(diskFile(disk.path()), ec);
                } catch (std::exception const&) {
                }
            }
            // A second pass, because disks can share a folder and fs::remove deletes a directory
            // only when it is empty. A folder with other files in it stays.
            for (auto const& disk : data.disks()) {
                try {
                    // The machine's folder goes with its last file.
                    fs::remove(diskFile(disk.path()).parent_path(), ec);
                } catch (std::exception const&) {
                }
            }
            fs::remove_all(state / "tracking" / id.value(), ec);
            // The record goes last, so if an earlier step throws, the machine can still be found
            // and removed again.
            fs::remove(path);
            return grpc::Status::OK;
        });
    }

    vm::QueryTaskResponse success() {
        vm::QueryTaskResponse result;
        result.set_state(vm::QueryTaskResponse::TASK_SUCCESS);
        result.set_progress(100);
        return result;
    }

    // Needs the mutex, since it changes tasks and taskCount. The first task is "task-1".
    vm::Task addTask(vm::QueryTaskResponse result) {
        vm::Task task;
        task.set_moid("task-" + std::to_string(++taskCount));
        auto scenario = standin::readJson(scenarioPath);
        // The number of polls is fixed when the task is added; a later change of the scenario
        // affects new tasks only.
        tasks[task.moid()] = Task{scenario.value("task_polls", 0), std::move(result)};
        return task;
    }

    // Guards the tasks, the counters, the machine records and calls.jsonl.
    std::mutex mutex;
    fs::path state, scenarioPath, datastore, credentialsPath;
    std::map<std::string, Task> tasks;
    int taskCount = 0;
    // Counts the snapshot requests that reached a machine, failed ones included; it is the
    // position in the scenario's snapshot_errors.
    std::size_t snapshotCalls = 0;
};

int usage() {
    std::cerr << "usage: vsphere-standin --state DIR [--port N] [--scenario FILE] "
                 "[--insecure | --ca CA.pem --cert CERT.pem --key KEY.pem]\n";
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    auto options = standin::parseGrpcOptions(argc, argv, {"scenario"});
    if (!options) return usage();
    ::umask(077);
    // Follows the umask, so that what the process creates from here on is open to its owner alone,
    // and precedes the Service, whose constructor makes the "machines" directory inside the state
    // directory.
    standin::prepareState(options->dir);
    Service service(options->dir, options->extra["scenario"]);
    return standin::serveGrpc("vsphere-standin", *options, service);
}
