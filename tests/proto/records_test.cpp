// Every persisted record type, fully populated, survives the binary and the JSON form.

#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/util/json_util.h>
#include <google/protobuf/util/message_differencer.h>

#include <memory>
#include <string>

#include "storage.pb.h"
#include "storagebackend_header.pb.h"
#include "storagebackend_v1.pb.h"
#include "storagebackend_v2.pb.h"
#include "storagenode.pb.h"
#include "vfs.pb.h"

namespace {

namespace pb = google::protobuf;
using pb::FieldDescriptor;

// Bounds the recursion, since a message type may contain itself. Messages at depths 0 to 3 get
// their message fields filled, and those at depth 4 get scalars alone.
constexpr int maxDepth = 4;

void fill(pb::Message& message, int depth, int index);

// Sets one value of a scalar field: never the default, distinct per entry so map keys differ.
void fillScalar(pb::Message& message, FieldDescriptor const* field, int index) {
    // Reflection has separate calls for singular and repeated fields and treats the wrong one as a
    // fatal usage error, so each case below picks Add or Set by rep.
    auto const* r = message.GetReflection();
    bool const rep = field->is_repeated();
    // Field numbers start at 1 and index at 0, so n is at least 2 and no number built from it is
    // zero. Proto3 leaves a plain zero out of the output, and such a field would test nothing.
    int const n = field->number() + index + 1;
    switch (field->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32:
        // Negative values check that the sign survives: field 1 with index 0 gets -2.
        rep ? r->AddInt32(&message, field, -n) : r->SetInt32(&message, field, -n);
        break;
    case FieldDescriptor::CPPTYPE_INT64:
        // Two to the power of 40 does not fit in 32 bits, so a value narrowed on the way would
        // come back different.
        rep ? r->AddInt64(&message, field, (int64_t{1} << 40) + n)
            : r->SetInt64(&message, field, (int64_t{1} << 40) + n);
        break;
    case FieldDescriptor::CPPTYPE_UINT32:
        // Above the largest signed 32-bit number, so reading it as signed would show.
        rep ? r->AddUInt32(&message, field, 4000000000u + n)
            : r->SetUInt32(&message, field, 4000000000u + n);
        break;
    case FieldDescriptor::CPPTYPE_UINT64:
        // Beyond the range of int64, and too large for a double to hold n exactly: near two to the
        // power of 63 neighbouring doubles are 2048 apart. JSON must therefore carry the digits
        // without going through a double.
        rep ? r->AddUInt64(&message, field, (uint64_t{1} << 63) + n)
            : r->SetUInt64(&message, field, (uint64_t{1} << 63) + n);
        break;
    case FieldDescriptor::CPPTYPE_DOUBLE:
        // A half is exact in binary, so the text form gives back the same number and the
        // comparison needs no tolerance.
        rep ? r->AddDouble(&message, field, n + 0.5) : r->SetDouble(&message, field, n + 0.5);
        break;
    case FieldDescriptor::CPPTYPE_FLOAT:
        rep ? r->AddFloat(&message, field, n + 0.5f) : r->SetFloat(&message, field, n + 0.5f);
        break;
    case FieldDescriptor::CPPTYPE_BOOL:
        rep ? r->AddBool(&message, field, true) : r->SetBool(&message, field, true);
        break;
    case FieldDescriptor::CPPTYPE_ENUM: {
        // A proto3 enum starts with its zero value, so the last declared one is taken to get away
        // from the default. An enum with a single value still yields that value.
        auto const* e = field->enum_type();
        int const v = e->value(e->value_count() - 1)->number();
        rep ? r->AddEnumValue(&message, field, v) : r->SetEnumValue(&message, field, v);
        break;
    }
    case FieldDescriptor::CPPTYPE_STRING: {
        std::string v = field->name() + "-" + std::to_string(index);
        // A proto3 string must be valid UTF-8, where 0xff cannot occur, so only bytes fields get
        // it. The explicit length keeps the zero byte, which checks that bytes are not cut there.
        if (field->type() == FieldDescriptor::TYPE_BYTES) {
            v += std::string("\0\xff", 2);
        }
        rep ? r->AddString(&message, field, v) : r->SetString(&message, field, v);
        break;
    }
    // Not reached from fill, which recurses into message fields itself; the case keeps the switch
    // complete.
    case FieldDescriptor::CPPTYPE_MESSAGE:
        break;
    }
}

// Well-known types get values their JSON form accepts.
bool fillWellKnown(pb::Message& message) {
    // Types are recognised by full name. A result of true tells fill that the message is done and
    // its fields must not be overwritten by the generic values.
    auto const& name = message.GetDescriptor()->full_name();
    auto const* d = message.GetDescriptor();
    auto const* r = message.GetReflection();
    if (name == "google.protobuf.Timestamp") {
        r->SetInt64(&message, d->FindFieldByName("seconds"), 1700000000);
        // Nanos must lie between 0 and 999999999 for the JSON timestamp; the generic rule would
        // give this field, number 2, the value -3 at index 0.
        r->SetInt32(&message, d->FindFieldByName("nanos"), 123000000);
        return true;
    }
    if (name == "google.protobuf.FieldMask") {
        r->AddString(&message, d->FindFieldByName("paths"), "images");
        // A path with an underscore matters: JSON writes it as createTime and parsing must turn it
        // back into create_time.
        r->AddString(&message, d->FindFieldByName("paths"), "create_time");
        return true;
    }
    if (name == "google.protobuf.Any") {
        // JSON prints the content of an Any by its type, so the payload has to be a real message
        // whose type can be looked up, not arbitrary bytes.
        zorv::proto::vfs::Volume volume;
        volume.set_total_size(1 << 20);
        volume.add_data()->mutable_target()->set_file("/base.img");
        // PackFrom belongs to the generated Any class and is not available through reflection. The
        // cast works because the prototypes are generated messages, so their submessages are too.
        auto* any = dynamic_cast<pb::Any*>(&message);
        EXPECT_NE(any, nullptr);
        any->PackFrom(volume);
        return true;
    }
    return false;
}

// Fills every field it can reach, depth first and in declaration order. The index separates
// sibling entries: it flows down into the scalar values, so two elements of one list do not end up
// equal in their numbers and strings.
void fill(pb::Message& message, int depth, int index) {
    if (fillWellKnown(message)) {
        return;
    }
    auto const* d = message.GetDescriptor();
    auto const* r = message.GetReflection();
    for (int i = 0; i < d->field_count(); ++i) {
        auto const* field = d->field(i);
        // The real one-of leaves out the synthetic ones behind proto3 optional fields, which are
        // thus filled like any other. In a real one-of the first member set is kept, because
        // setting a second would clear it. A message member skipped for depth leaves the place to
        // a later scalar member.
        auto const* oneof = field->real_containing_oneof();
        if (oneof && r->HasOneof(message, oneof)) {
            continue;
        }
        bool const isMessage = field->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE;
        if (isMessage && depth >= maxDepth) {
            continue;
        }
        // Map fields count as repeated fields of entry messages in reflection, so they get two
        // entries as well.
        int const count = field->is_repeated() ? 2 : 1;
        for (int k = 0; k < count; ++k) {
            if (!isMessage) {
                // Gives each parent its own pair of numbers: parent index 0 yields 0 and 1, parent
                // index 1 yields 2 and 3.
                fillScalar(message, field, index * 2 + k);
            } else if (field->is_repeated()) {
                // For a map the message is the entry itself. With k of 0 and 1 the string keys
                // become "key-0" and "key-2", so the second entry does not replace the first.
                fill(*r->AddMessage(&message, field), depth + 1, k);
            } else {
                // A single submessage passes on its parent's index, so the difference between
                // siblings reaches the levels below.
                fill(*r->MutableMessage(&message, field), depth + 1, index);
            }
        }
    }
}

struct Record {
    // Becomes the last part of the test's name, so it must be unique in the table and hold nothing
    // but letters, digits and underscores.
    char const* name;
    // Not owned: it points to the default instance, which lives as long as the program. Tests call
    // New() on it and leave it unchanged.
    pb::Message const* prototype;
};

// Referencing each default instance also links the record's generated code, and with it the
// types that JSON needs to resolve an Any.
Record const records[] = {
    {"StorageHeader", &zorv::proto::storagebackend::StorageHeader::default_instance()},
    {"V1Image", &zorv::proto::storagebackend::v1::Image::default_instance()},
    {"V1RecoveryPoint", &zorv::proto::storagebackend::v1::RecoveryPoint::default_instance()},
    {"V1ExtentMap", &zorv::proto::storagebackend::v1::ExtentMap::default_instance()},
    {"V1RecoveryChain", &zorv::proto::storagebackend::v1::RecoveryChain::default_instance()},
    {"V1Hashes", &zorv::proto::storagebackend::v1::Hashes::default_instance()},
    {"V2Image", &zorv::proto::storagebackend::v2::Image::default_instance()},
    {"V2ImageInner", &zorv::proto::storagebackend::v2::Image_InnerData::default_instance()},
    {"V2ImageDep", &zorv::proto::storagebackend::v2::ImageDep::default_instance()},
    {"V2ExtentMap", &zorv::proto::storagebackend::v2::ExtentMap::default_instance()},
    {"V2BadExtents", &zorv::proto::storagebackend::v2::BadExtents::default_instance()},
    {"V2RecoveryPoint", &zorv::proto::storagebackend::v2::RecoveryPoint::default_instance()},
    {"V2PointInner", &zorv::proto::storagebackend::v2::RecoveryPoint_InnerData::default_instance()},
    {"V2ImageRefs", &zorv::proto::storagebackend::v2::ImageRefs::default_instance()},
    {"V2PointRefs", &zorv::proto::storagebackend::v2::PointRefs::default_instance()},
    {"V2SetRefs", &zorv::proto::storagebackend::v2::SetRefs::default_instance()},
    {"V2RecoveryChain", &zorv::proto::storagebackend::v2::RecoveryChain::default_instance()},
    {"V2Sets", &zorv::proto::storagebackend::v2::Sets::default_instance()},
    {"ForeignImage", &zorv::proto::storage::Image::default_instance()},
    {"PointTransaction", &zorv::proto::storage::RecoveryPointTransaction::default_instance()},
    {"NodeList", &zorv::proto::storagenode::NodeList::default_instance()},
    {"TargetVolume", &zorv::proto::vfs::Volume::default_instance()},
    {"Target", &zorv::proto::vfs::Target::default_instance()},
};

class PersistedRecord : public testing::TestWithParam<Record> {
protected:
    // New() on the prototype creates an empty message of the same generated type, so one test body
    // serves all record types. The caller owns the result.
    std::unique_ptr<pb::Message> populated() const {
        std::unique_ptr<pb::Message> m(GetParam().prototype->New());
        fill(*m, 0, 0);
        return m;
    }
};

TEST_P(PersistedRecord, BinaryRoundTrip) {
    auto const original = populated();
    std::string bytes;
    ASSERT_TRUE(original->SerializeToString(&bytes));
    std::unique_ptr<pb::Message> parsed(original->New());
    ASSERT_TRUE(parsed->ParseFromString(bytes));
    // Compares messages and not bytes, because map entries have no fixed order when serialized.
    EXPECT_TRUE(pb::util::MessageDifferencer::Equals(*original, *parsed))
        << parsed->DebugString();
}

TEST_P(PersistedRecord, JsonRoundTrip) {
    auto const original = populated();
    std::string json;
    ASSERT_TRUE(pb::util::MessageToJsonString(*original, &json).ok());
    std::unique_ptr<pb::Message> parsed(original->New());
    // With the default options an unknown member is an error, so a field name that printing and
    // parsing disagree on fails here and is not silently dropped.
    auto const status = pb::util::JsonStringToMessage(json, parsed.get());
    ASSERT_TRUE(status.ok()) << status.ToString() << "\n" << json;
    EXPECT_TRUE(pb::util::MessageDifferencer::Equals(*original, *parsed)) << json;
}

// The lambda replaces the default numeric suffix, so a failure reads like
// Records/PersistedRecord.JsonRoundTrip/V2Image.
INSTANTIATE_TEST_SUITE_P(Records, PersistedRecord, testing::ValuesIn(records),
                         [](auto const& info) { return std::string(info.param.name); });

} // namespace
