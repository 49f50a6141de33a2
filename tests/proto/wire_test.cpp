// Field numbers and enum values that stored files and peers depend on, checked against
// hand-written bytes, plus the schema facts a reader relies on.

#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/util/json_util.h>

#include <string>

#include "common.pb.h"
#include "errors.pb.h"
#include "hardware.pb.h"
#include "job.pb.h"
#include "service.pb.h"
#include "storage.pb.h"
#include "storagebackend_header.pb.h"
#include "storagebackend_v1.pb.h"
#include "storagebackend_v2.pb.h"
#include "storagenode.pb.h"
#include "vfs.pb.h"

// Deprecated fields are read on purpose: they must still parse.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace {

namespace pb = google::protobuf;
namespace sb = zorv::proto::storagebackend;

// Takes int so that hex numbers and characters can be mixed in one list; values above 0x7f would
// be refused as narrowing in a list of char. Zero bytes are kept like any other.
std::string bytes(std::initializer_list<int> b) {
    std::string s;
    for (int c : b) {
        s.push_back(static_cast<char>(c));
    }
    return s;
}

// A failed parse is reported but does not stop the test, because a function that returns a value
// cannot use ASSERT. The message is returned in whatever state parsing left it.
template <typename M> M parsed(std::string const& wire) {
    M m;
    EXPECT_TRUE(m.ParseFromString(wire));
    return m;
}

// Uses the default print options: fields without a value are left out and enums appear by name.
template <typename M> std::string toJson(M const& m) {
    std::string json;
    EXPECT_TRUE(pb::util::MessageToJsonString(m, &json).ok());
    return json;
}

// Each tag byte is the field number times 8 plus the wire type, so 0x08 is field 1 as a varint,
// 0x1a field 3 and 0x2a field 5 with a length. Nested lengths must add up: the map entry's 0x0d is
// 7 bytes for the key field plus 6 for the value field.
TEST(Wire, StorageHeader) {
    // version VER_3; id "r"; encryption{suite GCM}; properties{"block": "4096"};
    // meta_encryption{master_key{key_slot{method AES_KEYWRAP, wrapped_key "w",
    // well_known_credential "m"}}, suite GCM}
    auto const h = parsed<sb::StorageHeader>(
        bytes({0x08, 0x03, 0x12, 0x03, 0x0a, 0x01, 'r', 0x1a, 0x02, 0x10, 0x03,
               0x22, 0x0d, 0x0a, 0x05, 'b', 'l', 'o', 'c', 'k', 0x12, 0x04, '4', '0', '9', '6',
               0x2a, 0x0e, 0x0a, 0x0a, 0x0a, 0x08, 0x08, 0x03, 0x1a, 0x01, 'w', 0x22, 0x01, 'm',
               0x10, 0x03}));
    EXPECT_EQ(h.version(), sb::StorageHeader::VER_3);
    EXPECT_EQ(h.id().value(), "r");
    EXPECT_EQ(h.encryption().suite(), zorv::proto::storageencryption::AES_256_GCM_V1);
    EXPECT_EQ(h.properties().at("block"), "4096");
    ASSERT_EQ(h.meta_encryption().master_key().key_slot_size(), 1);
    auto const& slot = h.meta_encryption().master_key().key_slot(0);
    EXPECT_EQ(slot.method(), sb::AES_KEYWRAP);
    EXPECT_EQ(slot.wrapped_key(), "w");
    EXPECT_EQ(slot.well_known_credential(), "m");
    // Nothing with number 2 is in this slot, so params must read as absent and not as an empty
    // message.
    EXPECT_FALSE(slot.has_params());

    // A password slot: params{pbkdf2{salt "s", iterations 10000}}; the digest and its params.
    auto const k = parsed<sb::WrappedMasterKey>(
        bytes({0x0a, 0x0c, 0x08, 0x01, 0x12, 0x08, 0x0a, 0x06, 0x0a, 0x01, 's', 0x10, 0x90,
               0x4e, 0x12, 0x01, 'd', 0x1a, 0x03, 0x10, 0x90, 0x4e}));
    EXPECT_EQ(k.key_slot(0).params().pbkdf2().salt(), "s");
    // A varint holds 7 bits per byte, lowest first: 0x90 0x4e is 16 + 78 * 128 = 10000.
    EXPECT_EQ(k.key_slot(0).params().pbkdf2().iterations(), 10000u);
    EXPECT_EQ(k.master_key_digest(), "d");
    EXPECT_EQ(k.master_key_digest_params().iterations(), 10000u);
}

TEST(Wire, FormatOneRecords) {
    // block_size 4096; sparse (16); differential_deprecated (17); foreign_volume (18)
    auto const image = parsed<sb::v1::Image>(bytes(
        {0x38, 0x80, 0x20, 0x80, 0x01, 0x01, 0x88, 0x01, 0x01, 0x92, 0x01, 0x02, 0x10, 0x05}));
    // 0x80 0x20 is 0 + 32 * 128 = 4096. Field numbers from 16 up need a two-byte tag: 0x80 0x01 is
    // 128, which is field 16 as a varint, and 0x92 0x01 is 146, field 18 with a length.
    EXPECT_EQ(image.block_size(), 4096);
    EXPECT_TRUE(image.sparse());
    EXPECT_TRUE(image.differential_deprecated());
    EXPECT_EQ(image.foreign_volume().total_size(), 5);
    EXPECT_FALSE(image.has_parent_id());

    // attributes (5) of a recovery point: {"a": "\0"}
    auto const point = parsed<sb::v1::RecoveryPoint>(
        bytes({0x2a, 0x07, 0x0a, 0x05, 0x0a, 0x01, 'a', 0x12, 0x00}));
    // The value field is present with length 0, so the key must exist and map to an empty string.
    // An entry with an empty value is not the same as a missing entry.
    EXPECT_EQ(point.attributes().attributes().at("a"), "");

    // extents{"i": {extents{extent{offset 1, length 2}, file_delta 3}}}
    auto const map = parsed<sb::v1::ExtentMap>(bytes({0x0a, 0x0f, 0x0a, 0x01, 'i', 0x12, 0x0a,
                                                     0x0a, 0x08, 0x0a, 0x04, 0x08, 0x01, 0x10,
                                                     0x02, 0x10, 0x03}));
    // The file_delta sits beside the nested extent, not inside it: the inner message ends after 4
    // bytes, and 0x10 0x03 belongs to the level above.
    auto const& stored = map.extents().at("i").extents(0);
    EXPECT_EQ(stored.extent().offset(), 1);
    EXPECT_EQ(stored.extent().length(), 2);
    EXPECT_EQ(stored.file_delta(), 3);
    // count() looks a key up without adding it, so asking for an unknown image leaves the map as
    // it was.
    EXPECT_EQ(map.extents().count("other"), 0u);
}

TEST(Wire, FormatTwoRecords) {
    // inner_data (5); cipher (6){image_key, meta_key, inner_hash}; object_size (9);
    // compression (10) ZSTD; differential_deprecated (16); foreign_volume (17)
    auto const image = parsed<sb::v2::Image>(
        bytes({0x2a, 0x02, 'a', 'b', 0x32, 0x09, 0x0a, 0x01, 'i', 0x12, 0x01, 'm', 0x1a, 0x01,
               'h', 0x48, 0x80, 0x80, 0x04, 0x50, 0x05, 0x80, 0x01, 0x01, 0x8a, 0x01, 0x02, 0x10,
               0x05}));
    EXPECT_EQ(image.inner_data(), "ab");
    EXPECT_EQ(image.cipher().image_key(), "i");
    EXPECT_EQ(image.cipher().meta_key(), "m");
    EXPECT_EQ(image.cipher().inner_hash(), "h");
    // Three varint bytes: 0x80 0x80 0x04 is 4 * 128 * 128 = 65536.
    EXPECT_EQ(image.object_size(), 65536);
    EXPECT_EQ(image.compression(), zorv::proto::storageencoding::COMPRESS_ZSTD);
    // The same two fields have other numbers than in the first format, 16 and 17 here against 17
    // and 18 there, so the bytes of one format cannot be reused for the other.
    EXPECT_TRUE(image.differential_deprecated());
    EXPECT_EQ(image.foreign_volume().total_size(), 5);

    // Parallel arrays, packed: offsets {0, 4096}, lengths {4096, 1}, file_deltas {7, 8},
    // key_indexes {0, 1}, data_encryption_keys {"k"}.
    std::string const wire = bytes({0x0a, 0x03, 0x00, 0x80, 0x20, 0x12, 0x03, 0x80, 0x20, 0x01,
                                    0x1a, 0x02, 0x07, 0x08, 0x22, 0x02, 0x00, 0x01, 0x2a, 0x01,
                                    'k'});
    auto const map = parsed<sb::v2::ExtentMap>(wire);
    // Position i in offsets, lengths, file_deltas and key_indexes describes one extent, so these
    // arrays must keep equal lengths. Entry 1 is offset 4096, length 1, delta 8, key index 1.
    ASSERT_EQ(map.offsets_size(), 2);
    EXPECT_EQ(map.offsets(1), 4096);
    EXPECT_EQ(map.lengths(0), 4096);
    EXPECT_EQ(map.file_deltas(1), 8);
    EXPECT_EQ(map.key_indexes(1), 1u);
    EXPECT_EQ(map.data_encryption_keys(0), "k");
    // Writing must give the same bytes, which pins the packed form as well as reading. A packed
    // length counts bytes, not elements: {0, 4096} takes 3. Zeros inside an array are written,
    // since dropping one would shift the entries after it.
    EXPECT_EQ(map.SerializeAsString(), wire);

    // cipher (4){meta_key, inner_hash}; inner_data (5)
    auto const point = parsed<sb::v2::RecoveryPoint>(
        bytes({0x22, 0x06, 0x0a, 0x01, 'm', 0x12, 0x01, 'h', 0x2a, 0x01, 'x'}));
    // The point's cipher has meta_key at 1 and inner_hash at 2, while the image's cipher has them
    // at 2 and 3. The two messages look alike but are not interchangeable on the wire.
    EXPECT_EQ(point.cipher().meta_key(), "m");
    EXPECT_EQ(point.cipher().inner_hash(), "h");
    EXPECT_EQ(point.inner_data(), "x");

    // parent_id (1), child_id (2), point_id (3)
    auto const refs = parsed<sb::v2::ImageRefs>(
        bytes({0x0a, 0x03, 0x0a, 0x01, 'p', 0x12, 0x03, 0x0a, 0x01, 'c', 0x1a, 0x03, 0x0a, 0x01,
               'r'}));
    // Each id is a message of its own around the string, hence the doubled header 0x0a 0x03 0x0a
    // 0x01. The parent is a single field, while children and points are lists.
    EXPECT_EQ(refs.parent_id().value(), "p");
    EXPECT_EQ(refs.child_id(0).value(), "c");
    EXPECT_EQ(refs.point_id(0).value(), "r");
    auto const pointRefs = parsed<sb::v2::PointRefs>(
        bytes({0x0a, 0x03, 0x0a, 0x01, 'i', 0x12, 0x03, 0x0a, 0x01, 's', 0x1a, 0x03, 0x0a, 0x01,
               'l'}));
    EXPECT_EQ(pointRefs.lock_id(0).value(), "l");
    EXPECT_EQ(parsed<sb::v2::ImageDep>(bytes({0x0a, 0x03, 0x0a, 0x01, 'e'})).cipher().extent_hash(),
              "e");
}

TEST(Wire, StorageSharedTypes) {
    // storage_node (1){node_id (1), server (2){address "a"}}; image_ids (2)
    auto const tx = parsed<zorv::proto::storage::RecoveryPointTransaction>(
        bytes({0x0a, 0x0a, 0x0a, 0x03, 0x0a, 0x01, 'n', 0x12, 0x03, 0x0a, 0x01, 'a', 0x12, 0x03,
               0x0a, 0x01, 'i'}));
    // The first 0x0a is the tag and the second is the length, 10 bytes: 5 for the node id and 5
    // for the server. The image id after it belongs to the transaction.
    EXPECT_EQ(tx.storage_node().node_id().value(), "n");
    EXPECT_EQ(tx.storage_node().server().address(), "a");
    EXPECT_EQ(tx.image_ids(0).value(), "i");

    // ExtentData: offset 1, data 2, bad_blocks 4, hashes 5
    auto const extent = parsed<zorv::proto::storage::ExtentData>(
        bytes({0x08, 0x01, 0x12, 0x01, 'd', 0x22, 0x02, 0x10, 0x09, 0x2a, 0x01, 'h'}));
    // The bad block holds field 2 alone, so 9 must arrive as the length and not as the offset.
    EXPECT_EQ(extent.bad_blocks(0).length(), 9);
    EXPECT_EQ(extent.hashes(0), "h");
}

// Field 16 is the first number that needs a two-byte tag: 16 * 8 + 2 = 130, written as 0x82 0x01.
// The length 0 after it still makes one event, because an empty message in a list counts as an
// element.
TEST(Wire, StatusEventsUseFieldSixteen) {
    auto const status = parsed<zorv::proto::Status>(bytes({0x82, 0x01, 0x00}));
    EXPECT_EQ(status.events_size(), 1);
    EXPECT_EQ(status.state(), zorv::proto::Status::STATE_UNSPECIFIED);
    // The opposite direction: an added event must be written even though none of its fields is
    // set.
    zorv::proto::Status s;
    s.add_events();
    EXPECT_EQ(s.SerializeAsString(), bytes({0x82, 0x01, 0x00}));
}

// The priority is a message around the number, so its presence is kept apart from its value. A set
// zero gives 0x52 0x00, field 10 with an empty body; a plain number would leave the zero out and
// look the same as no priority.
TEST(Wire, EventPriorityZeroDiffersFromNone) {
    zorv::proto::Event withZero;
    withZero.mutable_priority()->set_value(0);
    EXPECT_EQ(withZero.SerializeAsString(), bytes({0x52, 0x00}));
    EXPECT_EQ(zorv::proto::Event().SerializeAsString(), "");
}

TEST(Wire, CompressionAliases) {
    using namespace zorv::proto::storageencoding;
    // Two names share the number 1. Messages store the number alone, so which name was used to set
    // it is lost.
    EXPECT_EQ(COMPRESS_NONE, COMPRESS_OFF);
    EXPECT_EQ(COMPRESS_OFF, 1);
    sb::v2::Image image;
    image.set_compression(COMPRESS_NONE);
    // Printing has to settle on one of the two names, and readers of the JSON see COMPRESS_OFF
    // even when COMPRESS_NONE was set. Parsing accepts both, as the loop below checks.
    EXPECT_EQ(toJson(image), R"({"compression":"COMPRESS_OFF"})");
    for (char const* name : {"COMPRESS_NONE", "COMPRESS_OFF"}) {
        sb::v2::Image in;
        ASSERT_TRUE(pb::util::JsonStringToMessage(std::string(R"({"compression":")") + name +
                                                      "\"}",
                                                  &in)
                        .ok());
        EXPECT_EQ(in.compression(), 1) << name;
    }
}

TEST(Wire, NegativeS3Provider) {
    zorv::proto::storagenode::S3Node s3;
    s3.set_provider(zorv::proto::storagenode::S3Node::LOCALHOST);
    std::string const wire = s3.SerializeAsString();
    // A negative enum value is extended to 64 bits before it is written. At 7 bits per byte, -1
    // takes ten bytes: nine of 0xff carry 63 bits and the last 0x01 carries the top one.
    EXPECT_EQ(wire, bytes({0x08, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}));
    EXPECT_EQ(parsed<zorv::proto::storagenode::S3Node>(wire).provider(), -1);
    std::string const json = toJson(s3);
    // JSON carries the name, so the negative number does not appear there and has to come back
    // through the name.
    EXPECT_EQ(json, R"({"provider":"LOCALHOST"})");
    zorv::proto::storagenode::S3Node back;
    ASSERT_TRUE(pb::util::JsonStringToMessage(json, &back).ok());
    EXPECT_EQ(back.provider(), -1);
}

TEST(Wire, UnknownNumbersAreKept) {
    // Job.state 4 has no name; proto3 enums are open.
    std::string const job = bytes({0x30, 0x04});
    auto const j = parsed<zorv::proto::job::Job>(job);
    EXPECT_EQ(static_cast<int>(j.state()), 4);
    // The number is kept and written out again, so a program that does not know a state can pass
    // the job on without changing it.
    EXPECT_EQ(j.SerializeAsString(), job);
    // An error code newer than this list.
    auto const e = parsed<zorv::proto::Error>(bytes({0x10, 0xb8, 0x17}));
    // 0xb8 0x17 is 56 + 23 * 128 = 3000. The cast avoids naming a value the enum does not have.
    EXPECT_EQ(static_cast<int>(e.code()), 3000);
    // MachineInfo has no field 3; it stays as an unknown field.
    std::string const info = bytes({0x1a, 0x01, 'x'});
    // 0x1a is field 3 with a length. Reading and writing the message must not drop data from a
    // schema that has this field.
    EXPECT_EQ(parsed<zorv::proto::hardware::MachineInfo>(info).SerializeAsString(), info);
}

TEST(Wire, TargetFiles) {
    // An empty target file is an empty Volume.
    zorv::proto::vfs::Volume volume;
    // No bytes at all is a valid message with every field unset, so parsing succeeds and a caller
    // cannot tell an empty file from a stored empty Volume by the result.
    EXPECT_TRUE(volume.ParseFromString(""));
    EXPECT_EQ(volume.data_size(), 0);
    // JSON with a member that is no field is refused.
    EXPECT_FALSE(pb::util::JsonStringToMessage(R"({"bogus": 1})", &volume).ok());
    // snapshot (17) and id (18) share the one-of "from"; single_link (16) is outside it.
    auto const target = parsed<zorv::proto::vfs::Target>(
        bytes({0x2a, 0x01, 'f', 0x80, 0x01, 0x01, 0x8a, 0x01, 0x01, 's', 0x92, 0x01, 0x03, 0x0a,
               0x01, 'i'}));
    // Both members of the one-of are in the bytes, and the one read last wins: id follows snapshot
    // and replaces it. With the order swapped the result would be snapshot.
    EXPECT_EQ(target.file(), "f");
    EXPECT_TRUE(target.single_link());
    EXPECT_EQ(target.from_case(), zorv::proto::vfs::Target::kId);
    EXPECT_EQ(target.id().value(), "i");
}

TEST(Schema, ErrorCodes) {
    auto const* codes = zorv::proto::errors::Code_descriptor();
    // Pins the total, so adding or removing a code fails here until the number is changed on
    // purpose. As aliases are not allowed, 502 values also mean 502 different numbers.
    EXPECT_EQ(codes->value_count(), 502);
    EXPECT_FALSE(codes->options().allow_alias());
    struct Case {
        int number;
        char const* name;
    };
    // Checks number and name together, which catches a renumbered code as well as a renamed one.
    // Deprecated codes are included because stored records may still hold their numbers: 113 and
    // 914 differ in name by the suffix alone.
    for (auto [number, name] : std::initializer_list<Case>{
             {0, "UNKNOWN"},
             {4, "SENTRY_TEST"},
             {113, "CHANGE_TRACKING_FAILURE_REQUIRES_DIFFERENTIAL__deprecated"},
             {124, "BAD_PARAMETER"},
             {183, "DATA_CORRUPTION"},
             {396, "INVALID_OR_MISSING_PARAMETER"},
             {489, "VOLUME_NOT_IN_INCLUSION_LIST"},
             {606, "DUPLICATE_CREDS"},
             {906, "FULL_BACKUP__deprecated"},
             {914, "CHANGE_TRACKING_FAILURE_REQUIRES_DIFFERENTIAL"},
             {4012, "ERR_DUPLICATE_USERNAME_IN_EMAIL"},
             {6001, "MARLODE_AGENT_NOT_FOUND"},
             {7210, "VHDX_INVALID_BAT_TABLE"},
             {9000, "SYSTEM_ALERT_OSTMERE_OFFLINE"},
             {10013, "PHASE_CONSOLIDATE_VM"},
             {11014, "GRPC_UNAVAILABLE"},
             {11016, "GRPC_UNAUTHENTICATED"},
         }) {
        auto const* value = codes->FindValueByNumber(number);
        ASSERT_NE(value, nullptr) << number;
        EXPECT_EQ(value->name(), name);
    }
    // These numbers must stay without a name, so a new code cannot quietly take one of them. 11017
    // lies just past the highest gRPC code, 11000 + 16.
    for (int gap : {5, 100, 119, 172, 331, 355, 356, 380, 382, 434, 440, 444, 449, 477, 490,
                    607, 900, 918, 1000, 4010, 10000, 11017}) {
        EXPECT_EQ(codes->FindValueByNumber(gap), nullptr) << gap;
    }
    // gRPC status codes are 11000 plus the status code.
    EXPECT_EQ(zorv::proto::errors::GRPC_OK + 14, zorv::proto::errors::GRPC_UNAVAILABLE);
}

TEST(Schema, ServiceIdentifiers) {
    auto const* services = zorv::proto::service::Service_descriptor();
    // The count and the loop work together: 27 values and a hit for each number from 0 to 26 leave
    // no gap, no duplicate and nothing outside the range.
    EXPECT_EQ(services->value_count(), 27);
    for (int i = 0; i <= 26; ++i) {
        EXPECT_NE(services->FindValueByNumber(i), nullptr) << i;
    }
    // The loop above sees numbers only, so swapping two services would pass it. These lines tie
    // some names to their numbers.
    EXPECT_EQ(zorv::proto::service::Ravel, 25);
    EXPECT_EQ(zorv::proto::service::Marlode, 18);
    EXPECT_EQ(zorv::proto::service::vSphere, 16);
    EXPECT_EQ(zorv::proto::service::Refresh, 26);
}

TEST(Schema, JobPhasesKeepTheirNumbers) {
    // The same phase has the same number in every job type.
    for (auto const* phase : {zorv::proto::job::Backup::Phase::descriptor(),
                              zorv::proto::job::Maintenance::Phase::descriptor(),
                              zorv::proto::job::Restore::Phase::descriptor(),
                              zorv::proto::job::Retention::Phase::descriptor(),
                              zorv::proto::job::Replication::Phase::descriptor(),
                              zorv::proto::job::Consolidate::Phase::descriptor()}) {
        // Startup and cleanup are looked up without a null check, so every job type in the list
        // must have both.
        EXPECT_EQ(phase->FindFieldByName("startup")->number(), 10);
        EXPECT_EQ(phase->FindFieldByName("cleanup")->number(), 100);
        // Not every job type has to have a copy phase, but where there is one its number must be
        // 50.
        if (auto const* copy = phase->FindFieldByName("copy")) {
            EXPECT_EQ(copy->number(), 50);
        }
    }
    // A phase's code is PHASE_STARTUP plus its position among the phase messages.
    auto const* phases = zorv::proto::job::Phases::descriptor();
    // Position matters, so a phase message added in the middle would shift the code of each one
    // after it. ConsolidateVM at position 12 goes with PHASE_CONSOLIDATE_VM, 10013, which puts
    // position 0 at 10001.
    ASSERT_EQ(phases->nested_type_count(), 13);
    EXPECT_EQ(phases->nested_type(2)->name(), "Copy");
    EXPECT_EQ(phases->nested_type(12)->name(), "ConsolidateVM");
    zorv::proto::job::Job job;
    job.mutable_backup();
    job.mutable_restore();
    // The job kinds share a one-of: touching restore, even without setting a field in it, clears
    // the backup part.
    EXPECT_FALSE(job.has_backup());
}

} // namespace
