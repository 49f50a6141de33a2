// pbencode: writes one persisted protobuf record (repository header and records, a recovery
// point's transaction journal, an event, a browse target) from JSON. Identifiers may be given
// as plain UUID text and bytes fields as plain text: the JSON is rewritten into the protobuf
// JSON mapping before it is parsed, and the record is saved by the writer the repository
// itself uses.

#include <cstdlib>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <set>
#include <sstream>
#include <string>

#include <argh.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/util/json_util.h>
#include <nlohmann/json.hpp>

#include "common.pb.h"
#include "os/base64.h"
#include "os/errors/error.h"
#include "os/file.h"
#include "os/startuperror.h"
#include "storage.pb.h"
#include "storage/fileio.h"
#include "storagebackend_header.pb.h"
#include "storagebackend_v1.pb.h"
#include "storagebackend_v2.pb.h"
#include "vfs.pb.h"
#include "vfs/local.h"

namespace {

constexpr int usageStatus = 255;
constexpr int failureStatus = 254;

void printUsage(std::ostream& out) {
    out << "Usage: pbencode TYPE -o|--output=PATH (-j JSON | -f FILE)\n"
           "   -o|--output=    Path to output the proto file\n"
           "   -j              JSON string to encode\n"
           "   -f              Path to the input JSON file to encode\n"
           "   --rpt           Encode a Recovery Point Transaction File\n"
           "   --header        Encode a Storage Header\n"
           "   --extent-map-v1 Encode a version 1 Extent Map File\n"
           "   --image-v1      Encode a version 1 Image File\n"
           "   --point-v1      Encode a version 1 Recovery Point\n"
           "   -b              Encode a Bad Extents File\n"
           "   -e|--extent-map-v2\n"
           "                   Encode an Extent Map File\n"
           "   -i|--image-v2   Encode an Image File\n"
           "   -d|--image-dep-v2\n"
           "                   Encode an Image Dependency File\n"
           "   --imageRefs     Encode an Image References File\n"
           "   --pointRefs     Encode a Recovery Point References File\n"
           "   -p|--point-v2   Encode a Recovery Point\n"
           "   --setRefs       Encode a Recovery Set References File\n"
           "   -v              Encode an Event File\n"
           "   -t              Encode a VFS Target\n"
           "   --help|-h\n"
        << std::flush;
}

int usage() {
    printUsage(std::cout);
    return usageStatus;
}

using nlohmann::json;
namespace gp = google::protobuf;

json& encodeJSON(gp::FieldDescriptor const* field, json& value);

// Rewrites value as the JSON of a message of the type: plain UUID text becomes {"value": ...},
// bytes given as text become base64. A key that names no field is taken as the second field,
// which is how the values of a map (an entry's field 1) are reached.
json& encode(gp::Descriptor const* descriptor, json& value) {
    if (!descriptor) return value;
    if (value.is_object()) {
        for (auto& [key, member] : value.items()) {
            auto const* field = descriptor->FindFieldByCamelcaseName(key);
            if (!field && descriptor->field_count() > 1) field = descriptor->field(1);
            encodeJSON(field, member);
        }
    } else if (value.is_array()) {
        for (auto& element : value) encode(descriptor, element);
    }
    return value;
}

json& encodeJSON(gp::FieldDescriptor const* field, json& value) {
    if (!field) return value;
    switch (field->type()) {
    case gp::FieldDescriptor::TYPE_MESSAGE:
        if (field->message_type()->full_name() == "zorv.proto.UUID") {
            if (value.is_string()) value = json{{"value", value}};
        } else {
            encode(field->message_type(), value);
        }
        break;
    case gp::FieldDescriptor::TYPE_GROUP:
        encode(field->message_type(), value);
        break;
    case gp::FieldDescriptor::TYPE_BYTES:
        value = zorv::base64::encode(value.get<std::string>());
        break;
    default:
        break;
    }
    return value;
}

template <typename T>
T fromJSON(json const& value) {
    T message;
    gp::util::JsonParseOptions options;
    options.ignore_unknown_fields = false;
    options.case_insensitive_enum_parsing = false;
    auto const status = gp::util::JsonStringToMessage(value.dump(), &message, options);
    if (!status.ok()) {
        zorv::Error error(std::errc::invalid_argument, "", zorv::proto::Error::SEV_ERROR);
        error.details().why(std::string(status.message()));
        throw error;
    }
    return message;
}

template <typename T>
int jsonToFile(json& value, std::string const& path) {
    if (value.is_array() && value.size() == 1) {
        json element = value[0];
        value = std::move(element);
    }
    encode(T::descriptor(), value);
    T message;
    try {
        message = fromJSON<T>(value);
    } catch (zorv::Error const& error) {
        // The parser's own words ("nosuch: Cannot find field.") are the cause.
        auto const why = error.details().find("why");
        std::string cause = why != error.details().end() ? why->second : zorv::oneLine(error);
        for (auto& c : cause)
            if (c == '\n' || c == '\r') c = ' ';
        std::cerr << "pbencode: Error parsing request: " << cause << "\n" << error << "\n";
        return failureStatus;
    }
    auto saved = zorv::storage::saveProtoToFile<T>(message, vfs::local::filesystem(), path, -1, nullptr, {});
    if (!saved) {
        // What the system said of the file (a folder in the way, a missing parent) is the cause.
        auto const& error = saved.error();
        std::string const cause = error.systemCode() ? error.systemCode().message() : zorv::oneLine(error);
        std::cerr << "pbencode: Failed to save proto file " << path << ": " << cause << "\n" << error;
        return failureStatus;
    }
    std::cout << "Success\n";
    return 0;
}

// The output path: one word, or a double-quoted text with backslash escapes.
bool outputPath(argh::parser const& cmdl, std::string& path) {
    auto stream = cmdl({"-o", "--output"});
    if (!stream) return false;
    stream >> std::quoted(path);
    return !stream.fail() && !path.empty();
}

// The first argument that reads as an option and names none of this program's, as given
// (without a value joined by "="); empty when there is none. Options are told from values as
// the parser tells them: a leading dash that does not begin a number; the word after -o, -j
// or -f is their value.
std::string unknownOption(int argc, char** argv) {
    static std::set<std::string> const known{
        "o", "output", "j", "f", "h", "help", "rpt", "header", "extent-map-v1", "image-v1", "point-v1", "b",
        "extent-map-v2", "e", "image-v2", "i", "image-dep-v2", "d", "imageRefs", "pointRefs", "point-v2", "p",
        "setRefs", "v", "t"};
    static std::set<std::string> const withValue{"o", "j", "f"};
    auto isOption = [](std::string const& arg) {
        std::istringstream number(arg);
        double ignored;
        number >> ignored;
        return number.fail() && !arg.empty() && arg[0] == '-';
    };
    for (int i = 1; i < argc; ++i) {
        std::string const arg = argv[i];
        if (!isOption(arg)) continue;
        auto const given = arg.substr(0, arg.find('='));
        auto const start = given.find_first_not_of('-');
        auto const name = start == std::string::npos ? std::string() : given.substr(start);
        if (!known.count(name)) return given;
        if (withValue.count(name) && given.size() == arg.size() && i + 1 < argc && !isOption(argv[i + 1])) ++i;
    }
    return {};
}

} // namespace

int main(int argc, char** argv) {
    try {
        argh::parser cmdl;
        cmdl.add_params({"-o", "-j", "-f"});
        cmdl.parse(argc, argv);
        if (cmdl[{"-h", "--help"}]) return usage();
        // A mistyped flag must not go unnoticed: it may be the one that chose the record type.
        if (auto const unknown = unknownOption(argc, argv); !unknown.empty()) {
            std::cerr << "pbencode: unknown option " << unknown << "\n";
            printUsage(std::cerr);
            return usageStatus;
        }

        std::string path;
        if (!outputPath(cmdl, path)) {
            std::cerr << "pbencode: Missing output path\n";
            return failureStatus;
        }

        json value;
        {
            std::istringstream text(cmdl("-j") ? cmdl("-j").str() : std::string("null"));
            try {
                text >> value;
            } catch (json::exception const& e) {
                std::cerr << "pbencode: Failed to parse JSON string: " << e.what() << "\n";
                return failureStatus;
            }
        }
        if (cmdl("-f")) {
            std::string const file = cmdl("-f").str();
            auto content = zorv::file::read(file);
            if (!content) {
                auto const& error = content.error();
                auto const& why = error.systemCode() ? error.systemCode() : error.code();
                std::cerr << "pbencode: cannot read the JSON file " << file << ": " << why.message() << "\n"
                          << error << "\n";
                return failureStatus;
            }
            try {
                value = json::parse(*content);
            } catch (json::exception const& e) {
                std::cerr << "pbencode: Failed to parse JSON file " << file << ": " << e.what() << "\n";
                return failureStatus;
            }
        }
        if (value.is_null()) {
            std::cerr << "pbencode: Missing JSON to encode\n";
            return failureStatus;
        }

        namespace ps = zorv::proto::storage;
        namespace pb = zorv::proto::storagebackend;
        if (cmdl["--rpt"]) return jsonToFile<ps::RecoveryPointTransaction>(value, path);
        if (cmdl["--header"]) return jsonToFile<pb::StorageHeader>(value, path);
        if (cmdl["--extent-map-v1"]) return jsonToFile<pb::v1::ExtentMap>(value, path);
        if (cmdl["--image-v1"]) return jsonToFile<pb::v1::Image>(value, path);
        if (cmdl["--point-v1"]) return jsonToFile<pb::v1::RecoveryPoint>(value, path);
        if (cmdl["-b"]) return jsonToFile<pb::v2::BadExtents>(value, path);
        if (cmdl[{"--extent-map-v2", "-e"}]) return jsonToFile<pb::v2::ExtentMap>(value, path);
        if (cmdl[{"--image-v2", "-i"}]) return jsonToFile<pb::v2::Image>(value, path);
        if (cmdl[{"--image-dep-v2", "-d"}]) return jsonToFile<pb::v2::ImageDep>(value, path);
        if (cmdl["--imageRefs"]) return jsonToFile<pb::v2::ImageRefs>(value, path);
        if (cmdl["--pointRefs"]) return jsonToFile<pb::v2::PointRefs>(value, path);
        if (cmdl[{"--point-v2", "-p"}]) return jsonToFile<pb::v2::RecoveryPoint>(value, path);
        if (cmdl["--setRefs"]) return jsonToFile<pb::v2::SetRefs>(value, path);
        if (cmdl["-v"]) return jsonToFile<zorv::proto::Event>(value, path);
        if (cmdl["-t"]) return jsonToFile<zorv::proto::vfs::Target>(value, path);
        // Nothing written and status 0 would pass for success.
        std::cerr << "pbencode: Missing record type: name one of the type flags\n";
        printUsage(std::cerr);
        return usageStatus;
    } catch (...) {
        // A failure is never reported as success.
        auto const error = zorv::lippincott();
        std::cerr << zorv::toolErrorLine("pbencode", error) << error;
        return failureStatus;
    }
}
