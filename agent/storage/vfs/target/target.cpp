/*
 * Turns a target description into one readable File. A description file is read whole and decoded
 * as a Volume or a Target, and the matching overload of open then builds the File; chain members
 * and volume pieces go back through the Target overload, so descriptions can nest. Bucket
 * repositories are read through a storage engine whose cache limit comes from gcsCacheSize. In the
 * other direction, installForeignVolumeOpener gives that engine the Volume overload, so an image
 * found in a repository can lead back into this code. What cannot be opened surfaces as an
 * exception, while unreadable settings are only logged.
 */
#include "storage/vfs/target/target.h"

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <google/protobuf/util/json_util.h>

#include "common/config/channel.h"
#include "common/config/config.h"
#include "common/crypto/storageencryption.h"
#include "errors.pb.h"
#include "os/errors/error.h"
#include "storage/backend/backend.h"
#include "storage/vfs/backend/image.h"
#include "storage/vfs/backend/readonly.h"
#include "vfs/chain.h"
#include "vfs/google/bucketseam.h"
#include "vfs/image/image.h"
#include "vfs/local.h"
#include "vfs/qcow/qcow.h"
#include "vfs/volume.h"
#include "vfs/zbk.h"


namespace vfs::target {
namespace {

using zorv::Error;
namespace pb = zorv::proto::vfs;

[[noreturn]] void fail(char const* message) { throw std::runtime_error(message); }

// An unset protobuf string field reads as empty, so a target without a key or password passes on
// an empty secret instead of failing here.
zorv::secure_string secret(std::string const& text) { return zorv::secure_string(text.begin(), text.end()); }

File openGcs(pb::Target const& target) {
    auto const& gcs = target.gcs();
    // As the target's service account when it names one, else with the process's defaults.
    auto bucket = vfs::google::bucketseam::open(gcs.bucket(), local::filesystem(), secret(gcs.service_account_key()));

    // Another process (the agent) writes this repository: this engine only reads it.
    auto const credentials = zorv::encryption::fromProto(gcs.creds());
    auto opened = vfs::backend::openForReading(bucket, "/", gcsCacheSize(), credentials);
    // The engine's error does not have to know which bucket it was working on, so the name is
    // added to a copy before the throw; the image lookup below does the same.
    if (!opened) {
        Error error = opened.error();
        error.details()["bucket"] = gcs.bucket();
        throw error;
    }
    auto backend = std::move(*opened);
    zorv::UUID const imageId(gcs.image_id());
    auto image = backend->image(imageId);
    if (!image) {
        Error error = image.error();
        error.details()["bucket"] = gcs.bucket();
        // No reader takes the engine over on this path, so it is stopped before the error leaves.
        backend->stop();
        throw error;
    }
    // The id is parsed only when it is the member set in its oneof. Otherwise the null UUID goes
    // to the reader, the same value Repository::open passes to read an image over its whole chain.
    zorv::UUID const stopId = target.from_case() == pb::Target::kId ? zorv::UUID(target.id()) : zorv::UUID::null;
    return vfs::backend::reader(std::move(backend), std::move(*image), stopId);
}

File openStorageService(pb::Target const& target) {
    // Always this machine's agent, whatever server the node names.
    auto const& service = target.storage_service();
    return vfs::image::open(zorv::UUID(service.node().node_id()), zorv::UUID(service.image_id()),
                            zorv::proto::channel(Service::Agent));
}

// Whether the message, or any message inside it, kept fields its schema does not know.
bool hasUnknownFields(::google::protobuf::Message const& message) {
    // Unknown fields are kept per message, so looking at the top level alone would miss those
    // nested deeper. ListFields yields only fields that are set, which ends the recursion where
    // the data ends.
    auto const* reflection = message.GetReflection();
    if (!reflection->GetUnknownFields(message).empty()) return true;
    std::vector<::google::protobuf::FieldDescriptor const*> fields;
    reflection->ListFields(message, &fields);
    for (auto const* field : fields) {
        if (field->cpp_type() != ::google::protobuf::FieldDescriptor::CPPTYPE_MESSAGE) continue;
        if (field->is_repeated()) {
            for (int i = 0, n = reflection->FieldSize(message, field); i < n; ++i) {
                if (hasUnknownFields(reflection->GetRepeatedMessage(message, field, i))) return true;
            }
        } else if (hasUnknownFields(reflection->GetMessage(message, field))) {
            return true;
        }
    }
    return false;
}

// Zero bytes are valid wire format for a message without required fields, so success here says
// little about whether the bytes were meant as this type.
bool parseBinary(std::string const& bytes, ::google::protobuf::Message& message) {
    return message.ParseFromString(bytes);
}

// Unlike the binary decoding, a key the schema does not know fails the parse. JSON with a key that
// only Target has is therefore turned down as a Volume and reaches the Target attempt.
bool parseJson(std::string const& bytes, ::google::protobuf::Message& message) {
    ::google::protobuf::util::JsonParseOptions options;
    options.ignore_unknown_fields = false;
    options.case_insensitive_enum_parsing = false;
    return ::google::protobuf::util::JsonStringToMessage(bytes, &message, options).ok();
}

std::string readWhole(File const& file) {
    auto const size = file.size();
    // Checked before the read: a huge file is no description, and must not be loaded whole.
    if (size < 0 || size > MaxTargetFileSize) fail("Couldn't detect a valid VFS format");
    std::string bytes(static_cast<std::size_t>(size), '\0');
    std::size_t done = 0;
    while (done < bytes.size()) {
        // A read may deliver less than asked, so the loop continues from where the last one ended:
        // 100 bytes may arrive as 60 and then 40.
        int const got = file.read(static_cast<int64_t>(done), ReadSpan(bytes.data() + done, bytes.size() - done));
        if (got <= 0) break;
        done += static_cast<std::size_t>(got);
    }
    // If the file ended early, the zero padding behind the bytes received is cut off, so the
    // decoders see file content only.
    bytes.resize(done);
    return bytes;
}

}  // namespace

File open(pb::Target const& target) {
    switch (target.target_case()) {
    case pb::Target::kZbk: {
        std::vector<File> files;
        files.reserve(static_cast<std::size_t>(target.zbk().paths_size()));
        for (auto const& path : target.zbk().paths()) files.push_back(local::open(path, Read));
        return zbk::open(files, secret(target.zbk().password()));
    }
    case pb::Target::kStorageService:
        return openStorageService(target);
    case pb::Target::kGcs:
        return openGcs(target);
    case pb::Target::kQcow:
        return qcow::open(target.qcow().path());
    case pb::Target::kFile:
        return local::open(target.file(), Read);
    case pb::Target::kChain: {
        std::vector<File> files;
        files.reserve(static_cast<std::size_t>(target.chain().targets_size()));
        // A member may be a chain itself. The order of the list is kept, and one member that fails
        // to open fails the whole chain.
        for (auto const& member : target.chain().targets()) files.push_back(open(member));
        return File(std::make_shared<Chain>(std::move(files)));
    }
    // Also reached when the message parsed but names no source at all.
    default:
        fail("Unsupported target format");
    }
}

File open(pb::Volume const& volume) {
    std::vector<std::pair<int64_t, File>> pieces;
    pieces.reserve(static_cast<std::size_t>(volume.data_size()));
    for (auto const& data : volume.data()) pieces.emplace_back(data.offset(), open(data.target()));
    if (pieces.empty()) fail("Volume must have at least one backing file");
    auto const& first = pieces.front().second;
    // The first piece in list order, not the one at the lowest offset, gives the device its name
    // and alignment. Both are taken here because the loop below moves the files out of the list
    // that first refers to.
    auto assembled = std::make_shared<VirtualFile>(first.name(), FileType::block, first.alignment());
    for (auto& [offset, file] : pieces) assembled->set(offset, std::move(file));
    return File(std::move(assembled));
}

File open(std::filesystem::path const& path, FileSystem const& fileSystem) {
    std::string const bytes = readWhole(fileSystem.open(path, Read, -1));

    // Binary decoding keeps unknown fields, so a binary Target often parses as a Volume too:
    // the first decoding that leaves nothing unknown wins, and only when none does, the
    // first that parses at all.
    pb::Volume binaryVolume, jsonVolume;
    pb::Target binaryTarget, jsonTarget;
    struct Decoding {
        ::google::protobuf::Message* message;
        bool json;
        bool parsed = false;
    };
    // The order decides between equals. For a binary Target that parses as a Volume with unknown
    // fields, the first entry becomes firstParsed, the JSON attempt fails, and the third entry
    // wins because it leaves nothing unknown.
    Decoding decodings[] = {{&binaryVolume, false}, {&jsonVolume, true}, {&binaryTarget, false}, {&jsonTarget, true}};
    Decoding* chosen = nullptr;
    Decoding* firstParsed = nullptr;
    for (auto& decoding : decodings) {
        decoding.parsed = decoding.json ? parseJson(bytes, *decoding.message) : parseBinary(bytes, *decoding.message);
        if (!decoding.parsed) continue;
        if (!firstParsed) firstParsed = &decoding;
        if (!hasUnknownFields(*decoding.message)) {
            chosen = &decoding;
            break;
        }
    }
    if (!chosen) chosen = firstParsed;
    if (!chosen) fail("Couldn't detect a valid VFS format");
    // The address of the message tells which type was decoded, which makes the casts below valid.
    if (chosen->message == &binaryVolume || chosen->message == &jsonVolume) {
        return open(*static_cast<pb::Volume*>(chosen->message));
    }
    return open(*static_cast<pb::Target*>(chosen->message));
}

// Read once per open: the engine asks for its limit on every prune, where a failure to read
// the settings must not surface.
int gcsCacheSize() {
    // Stays in force when there is no configuration instance or reading it throws.
    int64_t size = 1024;
    try {
        if (auto* config = zorv::StartupConfig::instance()) size = config->gcsMaxCacheSize;
    } catch (...) {
        zorv::lippincott();
    }
    // Clamped while still 64 bits wide, so the cast to int cannot cut the value: 0 becomes 1, and
    // 5000000000 becomes 1073741824.
    return static_cast<int>(std::clamp<int64_t>(size, 1, 1 << 30));
}

void installForeignVolumeOpener() {
    zorv::storage::setForeignVolumeOpener([](pb::Volume const& volume) { return open(volume); });
}

}  // namespace vfs::target
