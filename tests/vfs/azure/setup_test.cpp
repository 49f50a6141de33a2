// The Azure back end without traffic: the SharedKey signer, block ids and the block-list body,
// blob names, times, and connection strings (masking, refusals, the development account).
#include <gtest/gtest.h>

#include "os/errors/categories.h"
#include "vfs/azure/azure.h"
#include "vfs/azure/detail.h"

namespace vfs::azure {
namespace {

namespace storage = ::azure::storage;

// Comparing whole std::error_code values checks the category as well as the number, so an equal
// number from another category still fails a test.
std::error_code proto(zorv::proto::errc code) { return zorv::proto::make_error_code(code); }

TEST(AzureSigner, HmacAndStringToSign) {
    // RFC 4231, test case 2.
    EXPECT_EQ(storage::hmac_sha256_base64(zorv::secure_string("Jefe"), "what do ya want for nothing?"),
              "W9zBRr9gdU5qBCQmCJV1x1oAPwidJzmDnexYuWTsOEM=");

    // The standard headers in their fixed order (a zero Content-Length signs as empty), the
    // x-ms- headers sorted and lower-cased, then the account, the encoded path and the query
    // sorted by name with decoded values.
    std::string const s = storage::shared_key_string_to_sign(
        "PUT",
        {{"x-ms-version", "2021-08-06"}, {"Content-Length", "0"}, {"X-MS-Date", "Sat, 19 Dec 2026 06:00:00 GMT"},
         {"Content-Type", "application/xml"}, {"x-ms-blob-type", " BlockBlob "}},
        "acct", "/acct/c/a/%24%24%24.%24%24%24", {{"restype", "container"}, {"comp", "list"}, {"blockid", "AQ+/="}});
    // After PUT come four empty lines (encoding, language, the zero length, MD5), then the content
    // type, then six more empty ones for date, conditions and range. An absent header still keeps
    // its line, so dropping one would shift the rest. The blanks around BlockBlob are trimmed. The
    // account stands twice because the path given here already begins with it.
    EXPECT_EQ(s,
              "PUT\n\n\n\n\napplication/xml\n\n\n\n\n\n\n"
              "x-ms-blob-type:BlockBlob\nx-ms-date:Sat, 19 Dec 2026 06:00:00 GMT\nx-ms-version:2021-08-06\n"
              "/acct/acct/c/a/%24%24%24.%24%24%24\nblockid:AQ+/=\ncomp:list\nrestype:container");
}

TEST(AzureBlocks, IdsAndBlockList) {
    // Base64 of the index as 8 little-endian bytes: one length for every id of a blob.
    struct Case {
        std::uint64_t index;
        char const* id;
    };
    // 256 sets only the second byte, which pins the byte order. 0xffffffff fills the four low
    // bytes and leaves the four high ones zero, so the index is neither cut nor sign-extended.
    for (auto const& c : {Case{0, "AAAAAAAAAAA="}, Case{1, "AQAAAAAAAAA="}, Case{2, "AgAAAAAAAAA="},
                          Case{256, "AAEAAAAAAAA="}, Case{0xffffffff, "/////wAAAAA="}})
        EXPECT_EQ(storage::block_id(c.index), c.id) << c.index;

    // The order of the list is the order of the bytes in the committed blob, so the ids must come
    // out as they were passed in.
    std::string const xml = storage::block_list_xml({storage::block_id(0), storage::block_id(1), storage::block_id(2)});
    EXPECT_NE(xml.find("<BlockList><Latest>AAAAAAAAAAA=</Latest><Latest>AQAAAAAAAAA=</Latest>"
                       "<Latest>AgAAAAAAAAA=</Latest></BlockList>"),
              std::string::npos)
        << xml;
}

TEST(AzureNames, ObjectNamesAndTimes) {
    struct Case {
        char const* path;
        char const* name;
    };
    // One leading slash goes and a double slash collapses. The root gives an empty name without an
    // error, unlike the empty path below. The dollar signs stay as they are: percent-encoding is
    // not part of the name.
    for (auto const& c : {Case{"/a/b", "a/b"}, Case{"a//b", "a/b"}, Case{"/", ""}, Case{"/a/$$$.$$$", "a/$$$.$$$"},
                          Case{"x", "x"}})
        EXPECT_EQ(objectName(c.path), c.name) << c.path;
    try {
        objectName("");
        ADD_FAILURE() << "an empty path named a blob";
    } catch (zorv::Error const& e) {
        EXPECT_EQ(e.code(), proto(zorv::proto::errc::BAD_PARAMETER));
        EXPECT_STREQ(e.what(), "Empty object name");
    }

    using namespace std::chrono;
    // Zero stays the epoch itself, so it can be told from the -1 s that stands for earlier times.
    EXPECT_EQ(fileTime(0), file_clock::from_sys(sys_seconds(seconds(0))));
    EXPECT_EQ(fileTime(1700000000), file_clock::from_sys(sys_seconds(seconds(1700000000))));
    EXPECT_EQ(fileTime(-86400), file_clock::from_sys(sys_seconds(seconds(-1)))) << "a time before 1970 becomes -1 s";
}

TEST(AzureConnectionStrings, MaskingShowsNoCredential) {
    struct Case {
        char const* in;
        char const* out;
    };
    // A value runs to the next semicolon, so the equals signs inside a key or a signature are
    // masked with it. The mask has a fixed length and does not tell how long the secret was. A
    // repeated key is masked each time, and a final semicolon is kept.
    for (auto const& c : {Case{"DefaultEndpointsProtocol=https;AccountName=a;AccountKey=S3cr3t==;EndpointSuffix=x",
                               "DefaultEndpointsProtocol=https;AccountName=a;AccountKey=********;EndpointSuffix=x"},
                          Case{"BlobEndpoint=https://h/;SharedAccessSignature=sv=1&sig=abc%3D",
                               "BlobEndpoint=https://h/;SharedAccessSignature=********"},
                          Case{"AccountName=a;AccountKey=k1;AccountKey=k2;", "AccountName=a;AccountKey=********;AccountKey=********;"},
                          Case{"UseDevelopmentStorage=true", "UseDevelopmentStorage=true"}})
        EXPECT_EQ(maskConnectionString(c.in), c.out);
}

TEST(AzureConnectionStrings, RefusedBeforeAnyRequest) {
    // The settings are shared by the whole process. They are put back on the last line of the
    // test, so checks in between must not return early, as an ASSERT would. Default settings leave
    // the development account unconfigured, which the last case of the table needs.
    auto saved = settings();
    setSettings(Settings{});
    std::string const secret = "U2NsmhO6U1I7RCjmeG54f5PLu1NERMDv";
    struct Case {
        std::string text;
        char const* why;
    };
    // Each text breaks one rule, and the expected fragment of the message shows that this rule
    // refused it. In the second case the secret follows the bad characters, so an error that
    // quoted the key would be caught.
    for (auto const& c : {Case{"AccountName=a;BlobEndpoint=http://127.0.0.1:1/a", "neither AccountKey"},
                          Case{"AccountName=a;AccountKey=not*base64!" + secret, "not valid Base64"},
                          Case{"AccountKey=" + secret, "no AccountName"},
                          Case{"AccountName=a;AccountKey=" + secret + ";BlobEndpoint=ftp://h/a", "http or https"},
                          Case{"UseDevelopmentStorage=true", "not configured"}}) {
        try {
            container::open(c.text, "c");
            ADD_FAILURE() << c.why;
        } catch (zorv::Error const& e) {
            EXPECT_EQ(e.code(), proto(zorv::proto::errc::BAD_PARAMETER)) << c.why;
            EXPECT_NE(std::string(e.what()).find(c.why), std::string::npos) << e.what();
            EXPECT_EQ(e.details().at("name"), "c");
            // The error is streamed, not just asked for what(), so that the search covers
            // everything it prints about itself.
            std::ostringstream text;
            text << e;
            EXPECT_EQ(text.str().find(secret), std::string::npos) << text.str();
        }
    }

    // The development account is only ever a configured one on the loopback interface.
    Settings s;
    // Name, key and endpoint are all set, so the refusal cannot come from a missing value as in
    // the table above; only the remote host is left as the reason.
    s.testAccountName = "dev";
    s.testAccountKey = "a2V5";
    s.testBlobEndpoint = "https://dev.blob.example.com/dev";
    setSettings(s);
    try {
        container::open("UseDevelopmentStorage=true", "c");
        ADD_FAILURE() << "development storage went to a remote host";
    } catch (zorv::Error const& e) {
        EXPECT_EQ(e.code(), proto(zorv::proto::errc::BAD_PARAMETER));
        EXPECT_EQ(e.details().at("provider"), "UseDevelopmentStorage");
    }
    setSettings(saved);
}

}  // namespace
}  // namespace vfs::azure
