/*
 * Exercises the SMB file system mostly against a live server, looking at results from two sides:
 * through the client and straight in the directory that the server shares. The first tests need no
 * server and pin down name building, the credentials record and the text and time conversions. The
 * others put the server's port into smbkit::testSettings before they connect, since connect takes
 * no port argument. Those settings, the loaded client library and the switched-off dialects belong
 * to the whole process, so tests without a fixture put changed settings back by hand, and two
 * tests skip themselves when an earlier one has used up the state they need.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/thrown.h"
#include "smbkit/ynq.h"
#include "vfs/smb/filesystem.h"
#include "vfs/smb/ynq.h"
#include "vfs/smb/smbserver.h"
#include <cstring>
#include <functional>

namespace {

using vfs::smb::YNQ;
using zorv::test::SmbServer;

// Reads from the server's own disk, past the client, so a client that misreads what it miswrote is
// still caught. A file that cannot be opened gives an empty string.
std::string slurp(std::filesystem::path const& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}


using zorv::test::thrown;

TEST(SmbNames, MountPointsAndRemotePaths) {
    struct Case {
        std::string address, share, path;
        std::u16string mount;
    } const cases[] = {
        {"10.1.2.3", "backup", "/repo/a", u"\\10_1_2_3_backup__repo_a"},
        {"10.1.2.3", "backup", "/", u"\\10_1_2_3_backup__"},
        {"10.1.2.3", "my.share", "/x.y", u"\\10_1_2_3_my_share__x_y"},
        {"::1", "backup", "/", u"\\::1_backup__"},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(YNQ::mountPoint(c.address, c.share, c.path), c.mount) << c.address << " " << c.path;
        // Equal input must give an equal name on every call, so nothing random or counted may
        // enter it.
        EXPECT_EQ(YNQ::mountPoint(c.address, c.share, c.path), YNQ::mountPoint(c.address, c.share, c.path));
    }
    // The remote path keeps the dots of the address, unlike the mount point, and turns a slash
    // inside the share name into a backslash.
    EXPECT_EQ(YNQ::remotePath("10.1.2.3", "backup"), u"\\\\10.1.2.3\\backup");
    EXPECT_EQ(YNQ::remotePath("10.1.2.3", "a/b"), u"\\\\10.1.2.3\\a\\b");
}

TEST(SmbNames, CredentialsRecord) {
    AMCredentialsW record;
    // Dirty memory on purpose: a field that is not cleared or terminated would show 0x55 bytes in
    // the comparisons.
    std::memset(&record, 0x55, sizeof record);
    vfs::smb::Password password(300, 'p');
    vfs::smb::fillCredentials(record, "corp.example", "Ärger", password);
    EXPECT_EQ(std::u16string(record.domain), u"CORP.EXAMPLE");
    EXPECT_EQ(std::u16string(record.user), u"Ärger");
    // 300 characters are cut to 257. The string is built up to the first zero, so this also checks
    // that the cut password is terminated.
    EXPECT_EQ(std::u16string(record.password), std::u16string(257, u'p'));

    vfs::smb::fillCredentials(record, "", "u", vfs::smb::Password("pw"));
    EXPECT_EQ(record.domain[0], u'\0');
    // Zero-filled first: nothing of the longer password is left behind the short one.
    EXPECT_EQ(std::u16string(record.password), u"pw");
    // Starts at 2, just behind "pw", and covers the terminator and the whole rest of the field.
    // ASSERT stops at the first stray character instead of reporting hundreds.
    for (std::size_t i = 2; i < std::size(record.password); ++i) ASSERT_EQ(record.password[i], u'\0') << i;
}

TEST(SmbNames, TextConversionsAndTimes) {
    // One character for each UTF-8 length from one to four bytes; the last one needs a surrogate
    // pair in UTF-16.
    EXPECT_EQ(vfs::smb::to_utf8(u"a\u00e9\u20ac\U0001F600"), "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80");
    EXPECT_EQ(vfs::smb::to_utf16("a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"), u"a\u00e9\u20ac\U0001F600");
    // Broken text must throw and not be replaced silently: a surrogate without its partner, a byte
    // that cannot occur in UTF-8, and a two-byte sequence cut after its first byte.
    EXPECT_THROW(vfs::smb::to_utf8(std::u16string(1, char16_t(0xD800))), std::range_error);
    EXPECT_THROW(vfs::smb::to_utf16("\xff"), std::range_error);
    EXPECT_THROW(vfs::smb::to_utf16("\xc3"), std::range_error);

    // Ticks are 100 ns long, so 10000000 make a second. The first value below is the Unix epoch;
    // 9999999 ticks later is still second 0, and 15 * 10000000 + 5 ticks later is second 15.
    auto seconds = [](uint64_t ticks) {
        return std::chrono::duration_cast<std::chrono::seconds>(
                   std::chrono::file_clock::to_sys(vfs::smb::fromFileTime(ticks)).time_since_epoch())
            .count();
    };
    EXPECT_EQ(seconds(116444736000000000ULL), 0);
    EXPECT_EQ(seconds(116444736000000000ULL + 9999999), 0);
    EXPECT_EQ(seconds(116444736000000000ULL + 15 * 10000000ULL + 5), 15);
}

// Switching SMB 1 and 2.0 off lasts for the process; ctest runs each test in a process of its
// own, a whole-binary run skips what needs them on.
bool insecureDialectsOff = false;

// Gives each test a server of its own. The server is a member, so it outlives the mounts and files
// that a test body holds in local variables.
class SmbShare : public ::testing::Test {
protected:
    void SetUp() override { smbkit::testSettings().port = server.port(); }

    vfs::FileSystem connect(std::string const& path = "/", bool allowInsecure = false) {
        // Noted before the call, so a connect that throws counts as well. Once set, the flag stays
        // set, as the switch itself does.
        insecureDialectsOff |= !allowInsecure;
        return vfs::smb::connect("127.0.0.1", SmbServer::Share, path, SmbServer::User, "",
                                 vfs::smb::Password(SmbServer::Password), allowInsecure);
    }

    SmbServer server;
};

TEST_F(SmbShare, FilesAndDirectories) {
    auto fs = connect();
    EXPECT_EQ(fs.type(), vfs::FileSystemKind::Smb);
    EXPECT_TRUE(fs.createDirectory("/d"));
    // Creating a directory that exists reports false, whereas createDirectories, below, reports
    // true both times.
    EXPECT_FALSE(fs.createDirectory("/d"));
    EXPECT_TRUE(fs.createDirectories("/d/e/f"));
    EXPECT_TRUE(fs.createDirectories("/d/e/f"));
    EXPECT_TRUE(fs.children("/d/e/f").empty());
    EXPECT_TRUE(std::filesystem::is_directory(server.share() / "d/e/f"));

    fs.write("/d/a.bin", std::string("hello, share"));
    EXPECT_EQ(slurp(server.share() / "d/a.bin"), "hello, share");
    EXPECT_EQ(fs.read("/d/a.bin"), "hello, share");
    EXPECT_EQ(fs.size("/d/a.bin"), 12u);
    auto st = fs.status("/d/a.bin");
    EXPECT_EQ(st.type, vfs::FileType::regular);
    EXPECT_EQ(st.size, 12u);
    // The time comes from the server and is compared with the local clock, so it may lie on either
    // side of now; hence the absolute value and the wide limit.
    auto age = std::chrono::file_clock::now() - *st.lastWriteTime;
    EXPECT_LT(std::chrono::abs(age), std::chrono::minutes(5));
    EXPECT_EQ(fs.type("/d"), vfs::FileType::directory);
    EXPECT_EQ(fs.type("/d/missing"), vfs::FileType::not_found);
    EXPECT_EQ(fs.status("/d").type, vfs::FileType::directory);

    std::vector<std::pair<std::string, vfs::FileType>> names;
    for (auto const& c : fs.children("/d")) names.emplace_back(c.name, c.status.type);
    // The order of a listing is not part of the check, but its exact content is: "." and ".." must
    // not appear.
    EXPECT_THAT(names, ::testing::UnorderedElementsAre(std::pair{std::string("a.bin"), vfs::FileType::regular},
                                                       std::pair{std::string("e"), vfs::FileType::directory}));
    auto kids = fs.children("/d");
    for (auto const& c : kids) {
        if (c.name == "a.bin") {
            EXPECT_EQ(c.status.size, 12u);
        }
    }

    // Positioned I/O, short reads at the end, resize.
    auto file = fs.open("/d/a.bin", vfs::Read | vfs::Write);
    EXPECT_EQ(file.name(), "a.bin");
    // "hello, " is 7 bytes long, so 6 bytes written at offset 7 replace "share" and add one: 12
    // bytes become 13.
    EXPECT_EQ(file.write(7, vfs::WriteSpan("SHARE!", 6)), 6);
    std::string buffer(64, '\0');
    // Asking for 64 bytes of a 13-byte file returns 13 and is no error.
    EXPECT_EQ(file.read(0, vfs::ReadSpan(buffer.data(), buffer.size())), 13);
    EXPECT_EQ(buffer.substr(0, 13), "hello, SHARE!");
    EXPECT_EQ(file.size(), 13);
    // Vector writes land one request after the other.
    vfs::WriteRequests requests{{0, vfs::WriteSpan("HE", 2)}, {20, vfs::WriteSpan("tail", 4)}};
    // The result is the sum over the requests, 2 + 4. The second one starts at 20, beyond the end
    // at 13, so bytes 13-19 must read as zeros and the file grows to 24.
    EXPECT_EQ(file.write(requests), 6);
    file.sync();
    file.close();
    // Closing twice is allowed; the second call must not throw.
    file.close();
    EXPECT_EQ(slurp(server.share() / "d/a.bin"), std::string("HEllo, SHARE!\0\0\0\0\0\0\0tail", 24));
    // Shrinking cuts the tail; growing from 5 to 8 must add zeros and not bring the old bytes
    // back.
    fs.resize("/d/a.bin", 5);
    EXPECT_EQ(slurp(server.share() / "d/a.bin"), "HEllo");
    fs.resize("/d/a.bin", 8);
    EXPECT_EQ(slurp(server.share() / "d/a.bin"), std::string("HEllo\0\0\0", 8));

    // Open flags: read of a missing file fails, Truncate creates or empties, Exclusive
    // refuses an existing file.
    auto missing = thrown([&] { fs.open("/d/none", vfs::Read); });
    EXPECT_EQ(missing.code(), std::errc::no_such_file_or_directory);
    // The flag value 15 includes emptying: the file had 8 bytes and has none after this open.
    fs.open("/d/a.bin", static_cast<vfs::Flags>(15)).close();
    EXPECT_EQ(fs.size("/d/a.bin"), 0u);
    fs.open("/d/new", vfs::Write | vfs::Exclusive).close();
    EXPECT_TRUE(fs.exists("/d/new"));
    EXPECT_EQ(thrown([&] { fs.open("/d/new", vfs::Write | vfs::Exclusive); }).code(), std::errc::file_exists);

    // Removal: a missing path throws; removeAll counts files and directories, itself too.
    EXPECT_EQ(thrown([&] { fs.remove("/d/none"); }).code(), std::errc::no_such_file_or_directory);
    EXPECT_TRUE(fs.remove("/d/new"));
    EXPECT_FALSE(std::filesystem::exists(server.share() / "d/new"));
    fs.write("/d/e/f/g", "g");
    // The new file g sits two levels below e, so the count also shows that the removal works its
    // way down the tree.
    EXPECT_EQ(fs.removeAll("/d"), 5u);  // d, a.bin, e, f, g
    EXPECT_FALSE(std::filesystem::exists(server.share() / "d"));
    EXPECT_TRUE(fs.children("/").empty());

    auto space = fs.space("/");
    EXPECT_GT(space.capacity, 0u);
    EXPECT_GE(space.capacity, space.free);
}

// Names that mean something inside a URL reach the share as the same names (SMB itself
// refuses wildcards such as "?").
TEST_F(SmbShare, NamesWithUrlCharacters) {
    auto fs = connect();
    // Unescaped, "%" would start an escape and "#" a fragment, so such names would be cut or
    // changed on the way. The accented one is two bytes in UTF-8.
    std::vector<std::string> const names = {"a b", "100%", "x#y", "semi;colon", "at@sign", "caf\xc3\xa9", "+plus"};
    for (auto const& name : names) {
        fs.write("/" + name, name);
        EXPECT_EQ(slurp(server.share() / name), name) << name;
        EXPECT_EQ(fs.read("/" + name), name);
    }
    std::vector<std::string> listed;
    // Names must come back from the listing in plain form too, not with their escapes.
    for (auto const& c : fs.children("/")) listed.push_back(c.name);
    EXPECT_THAT(listed, ::testing::UnorderedElementsAreArray(names));
}

TEST_F(SmbShare, RelativePathsAreRefused) {
    auto fs = connect();
    // Calls go straight to the implementation object, so the check has to be made there.
    auto impl = fs.impl();
    using Op = std::function<void()>;
    // Both arguments of rename appear, each relative once, since a check on one says nothing about
    // the other.
    std::vector<std::pair<char const*, Op>> ops = {
        {"space", [&] { impl->space("x"); }},
        {"children", [&] { impl->children("x"); }},
        {"createDirectory", [&] { impl->createDirectory("x"); }},
        {"createDirectories", [&] { impl->createDirectories("x/y"); }},
        {"open", [&] { impl->open("x", vfs::Read, -1); }},
        {"remove", [&] { impl->remove("x"); }},
        {"rename from", [&] { impl->rename("x", "/y"); }},
        {"rename to", [&] { impl->rename("/x", "y"); }},
        {"resize", [&] { impl->resize("x", 1); }},
        {"removeAll", [&] { impl->removeAll("x"); }},
        {"size", [&] { impl->size("x"); }},
        {"status", [&] { impl->status("x"); }},
        {"type", [&] { impl->type("x"); }},
    };
    for (auto const& [name, op] : ops) {
        auto e = thrown(op);
        // None of these paths exists, so invalid_argument instead of a not-found error shows that
        // the form of the path is judged first.
        EXPECT_EQ(e.code(), std::errc::invalid_argument) << name;
        EXPECT_STREQ(e.what(), "Paths must be absolute") << name;
    }
}

TEST_F(SmbShare, RenameReplacesAndKeepsTheTargetOnFailure) {
    auto fs = connect();
    fs.write("/a", "new content");
    fs.write("/b", "old content");
    // The target exists, so this has to replace it; the rename to /c further down covers a free
    // target.
    fs.rename("/a", "/b");
    EXPECT_EQ(fs.read("/b"), "new content");
    EXPECT_FALSE(fs.exists("/a"));

    fs.rename("/b", "/c");
    EXPECT_EQ(fs.read("/c"), "new content");

    // A missing source leaves the target as it was, and nothing beside it.
    auto e = thrown([&] { fs.rename("/missing", "/c"); });
    EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
    EXPECT_EQ(fs.read("/c"), "new content");
    std::vector<std::string> names;
    for (auto const& c : fs.children("/")) names.push_back(c.name);
    // Only the target may be left, so anything put aside for the replacement must have been moved
    // back or removed.
    EXPECT_THAT(names, ::testing::ElementsAre("c"));

    // A source that cannot take the target's place (a directory onto a file) also restores it.
    fs.createDirectories("/dir/sub");
    // /c is a file, so nothing can be placed below it and the rename has to fail, leaving the
    // content of /c alone.
    EXPECT_THROW(fs.rename("/dir", "/c/x"), zorv::Error);
    EXPECT_EQ(fs.read("/c"), "new content");
}

// A host name resolves to its first address, IPv6 included.
TEST_F(SmbShare, HostNamesAndIpv6Addresses) {
    for (std::string host : {"localhost", "::1"}) {
        SCOPED_TRACE(host);
        auto fs = vfs::smb::connect(host, SmbServer::Share, "/", SmbServer::User, "",
                                    vfs::smb::Password(SmbServer::Password), false);
        // Both rounds write the same file, but the content is the host's own name, so the second
        // round cannot pass on what the first one left.
        fs.write("/via", host);
        EXPECT_EQ(slurp(server.share() / "via"), host);
    }
}

TEST_F(SmbShare, InsidePathIsTheRoot) {
    // Made directly on the server's disk, because the directory has to exist before it can serve
    // as the root of the mount.
    std::filesystem::create_directories(server.share() / "nodes/one");
    auto fs = connect("/nodes/one");
    fs.write("/file", "inside");
    EXPECT_EQ(slurp(server.share() / "nodes/one/file"), "inside");
    // The file must not appear at the top of the share, which would mean the inside path was
    // dropped.
    EXPECT_FALSE(std::filesystem::exists(server.share() / "file"));
}

TEST_F(SmbShare, MountsLiveWithTheirUsers) {
    // Held by pointer so that the file system can be destroyed in the middle of the test while its
    // file stays open.
    auto first = std::make_unique<vfs::FileSystem>(connect());
    auto second = connect();
    first->write("/f", "one");
    auto file = first->open("/f", vfs::Read | vfs::Write);
    // Same server, share and path: each connect is its own mount, and a file keeps its own.
    first.reset();
    EXPECT_EQ(second.read("/f"), "one");
    // The file system that opened this file is gone, yet the file goes on working: "two" is added
    // behind "one", giving the six bytes read back below.
    EXPECT_EQ(file.write(3, vfs::WriteSpan("two", 3)), 3);
    std::string buffer(6, '\0');
    EXPECT_EQ(file.read(0, vfs::ReadSpan(buffer.data(), buffer.size())), 6);
    EXPECT_EQ(buffer, "onetwo");
    file.close();
    EXPECT_EQ(slurp(server.share() / "f"), "onetwo");
}

TEST_F(SmbShare, ConcurrentFilesOnOneMount) {
    auto fs = connect();
    constexpr int Threads = 6;
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < Threads; ++t) {
        // t is captured by value, as the loop changes it while the threads run; the rest is shared
        // by reference and lives until the joins below.
        threads.emplace_back([&, t] {
            // An exception leaving a thread would end the whole process, so it is counted as a
            // failure instead.
            try {
                std::string const name = "/t" + std::to_string(t);
                auto file = fs.open(name, static_cast<vfs::Flags>(15));
                std::string block(64 * 1024, static_cast<char>('a' + t));
                // 16 blocks of 64 KiB make 1 MiB per thread, each file filled with a letter of its
                // own, so data that lands in another thread's file shows up in the comparison.
                for (int i = 0; i < 16; ++i) file.write(int64_t(i) * block.size(), vfs::WriteSpan(block.data(), block.size()));
                file.close();
                if (fs.read(name) != std::string(16 * block.size(), static_cast<char>('a' + t))) ++failures;
            } catch (...) {
                ++failures;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(fs.children("/").size(), size_t(Threads));
}

TEST_F(SmbShare, KilledServerFailsTheCallsAndCommittedFilesSurvive) {
    auto fs = connect();
    fs.write("/kept", "committed");
    auto file = fs.open("/open", static_cast<vfs::Flags>(15));
    std::string block(256 * 1024, 'x');
    // This write succeeds before the kill, so the next one fails on a file that was open and in
    // use.
    file.write(0, vfs::WriteSpan(block.data(), block.size()));
    server.kill();
    auto e = thrown([&] { file.write(int64_t(block.size()), vfs::WriteSpan(block.data(), block.size())); });
    EXPECT_STREQ(e.what(), "Write failed");
    // The detail holds the bare file name without the leading slash.
    EXPECT_EQ(e.details().at("filename"), "open");
    EXPECT_THROW(fs.children("/"), zorv::Error);
    EXPECT_THROW(fs.read("/kept"), zorv::Error);
    // Closing a file whose server is gone must report the error, since the caller cannot assume
    // that its data arrived.
    EXPECT_THROW(file.close(), zorv::Error);

    server.start();
    // A new mount is made for the restarted server; the old one is not expected to recover.
    auto again = connect();
    EXPECT_EQ(again.read("/kept"), "committed");
}

TEST_F(SmbShare, WrongPasswordFailsTheConnect) {
    // Set by hand because this test calls connect directly and not through the fixture's helper,
    // which would note it.
    insecureDialectsOff = true;
    auto e = thrown([&] {
        vfs::smb::connect("127.0.0.1", SmbServer::Share, "/", SmbServer::User, "",
                          vfs::smb::Password("not the password"), false);
    });
    EXPECT_TRUE(e.code());
    EXPECT_EQ(e.details().at("server"), "127.0.0.1");
    EXPECT_EQ(e.details().at("path"), SmbServer::Share);
    // Message and details are joined into one text, so a password in either of them fails the
    // test.
    std::string text = e.what();
    for (auto const& [key, value] : e.details()) text += " " + key + "=" + value;
    EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr("not the password")));
    // The password is right here and the share does not exist, which has to fail the connect too.
    EXPECT_THROW(vfs::smb::connect("127.0.0.1", "noshare", "/", SmbServer::User, "",
                                   vfs::smb::Password(SmbServer::Password), false),
                 zorv::Error);
}

// A port that takes connections (the kernel's backlog) but never answers a word of SMB.
TEST(SmbSilentPeer, ConnectFailsWithinTheTimeout) {
    // No accept is ever called: the kernel completes the TCP handshake from the backlog, so
    // connecting succeeds and only the missing reply can end the attempt.
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(s, 16), 0);
    // The address was bound with port 0, so the kernel picked a free one, and it has to be asked
    // which.
    ASSERT_EQ(::getsockname(s, reinterpret_cast<sockaddr*>(&a), &n), 0);
    smbkit::testSettings().port = ntohs(a.sin_port);
    smbkit::testSettings().timeoutMs = 1500;
    auto started = std::chrono::steady_clock::now();
    // Insecure dialects are allowed here, so this connect switches nothing off for the tests that
    // follow.
    EXPECT_THROW(vfs::smb::connect("127.0.0.1", "backup", "/", "root", "", vfs::smb::Password("pw"), true),
                 zorv::Error);
    // Far above the 1.5 seconds set, which leaves room for more than one step to time out on a
    // slow machine, yet low enough to catch a wait without end.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    // There is no fixture to restore it, and later tests would otherwise run with the short
    // timeout.
    smbkit::testSettings().timeoutMs = 20000;
    ::close(s);
}

TEST(SmbDialects, RefusedSwitchOffFailsTheConnect) {
    SmbServer server;
    smbkit::testSettings().port = server.port();
    // Simulates a client library that will not give up a dialect. The connect has to stop there
    // and not go on with SMB 1 still enabled.
    smbkit::testSettings().refuseDialectSwitch = true;
    auto e = thrown([&] {
        vfs::smb::connect("127.0.0.1", SmbServer::Share, "/", SmbServer::User, "",
                          vfs::smb::Password(SmbServer::Password), false);
    });
    EXPECT_STREQ(e.what(), "Unable to disable SMB 1 dialect");
    // Allowing insecure dialects makes no dialect call at all.
    auto fs = vfs::smb::connect("127.0.0.1", SmbServer::Share, "/", SmbServer::User, "",
                                vfs::smb::Password(SmbServer::Password), true);
    EXPECT_TRUE(fs.children("/").empty());
    // The setting is shared by the process, so leaving it on would fail each later connect that
    // switches dialects off.
    smbkit::testSettings().refuseDialectSwitch = false;
}

TEST(SmbDialects, OnlySmb1ServerIsRefusedUnlessAllowed) {
    if (insecureDialectsOff) GTEST_SKIP() << "SMB 1 was switched off earlier in this process";
    // With minimum and maximum both at NT1 the server speaks nothing newer, so a connection that
    // works must be using SMB 1.
    SmbServer server("  server min protocol = NT1\n  server max protocol = NT1\n");
    smbkit::testSettings().port = server.port();
    // The kit's default admits SMB 1 as long as no connect switched it off.
    auto insecure = vfs::smb::connect("127.0.0.1", SmbServer::Share, "/", SmbServer::User, "",
                                      vfs::smb::Password(SmbServer::Password), true);
    insecure.write("/f", "over SMB 1");
    EXPECT_EQ(slurp(server.share() / "f"), "over SMB 1");
    // Set before the connect below, which does the switching, so the flag holds even though that
    // connect throws.
    insecureDialectsOff = true;
    EXPECT_THROW(vfs::smb::connect("127.0.0.1", SmbServer::Share, "/", SmbServer::User, "",
                                   vfs::smb::Password(SmbServer::Password), false),
                 zorv::Error);
    // Switching off is for the whole process and stays.
    EXPECT_THROW(vfs::smb::connect("127.0.0.1", SmbServer::Share, "/", SmbServer::User, "",
                                   vfs::smb::Password(SmbServer::Password), true),
                 zorv::Error);
}

// libsmbclient is loaded on the first SMB use; a host where it cannot be loaded gets an error
// naming the library and the loader's reason, and a later load of the real one still works.
TEST(SmbLibrary, UnloadableLibraryFailsTheConnectAndALaterLoadWorks) {
    struct Case {
        std::string library, reason;
    } const cases[] = {
        {"libzorv-no-such-smbclient.so.0", "cannot open shared object file"},
        // A library that loads but lacks the client's calls.
        {"libc.so.6", "undefined symbol: smbc_"},
    };
    for (auto const& c : cases) {
        smbkit::testSettings().library = c.library;
        // A result of 0 means that a library is loaded, which cannot be the one named here, so an
        // earlier test must have loaded the real one.
        if (udInit() == 0) {
            // The real name goes back first, because GTEST_SKIP returns from the test at once.
            smbkit::testSettings().library = "libsmbclient.so.0";
            GTEST_SKIP() << "libsmbclient was loaded earlier in this process";
        }
        // Read straight after the call, before anything else can change errno.
        EXPECT_EQ(errno, ELIBACC);
        // Calls made before a load must fail, not crash.
        EXPECT_EQ(ccSetSmbDialect(CC_SMB100, false), 0);
        // The dialect call signals failure with 0, the value with which udInit signals success;
        // errno tells what went wrong.
        EXPECT_EQ(errno, ELIBACC);
        auto e = thrown([] {
            vfs::smb::connect("127.0.0.1", "backup", "/", "root", "", vfs::smb::Password("pw"), false);
        });
        EXPECT_EQ(e.code(), std::error_code(ELIBACC, std::system_category())) << c.library;
        EXPECT_THAT(e.what(), ::testing::HasSubstr("SMB client library " + c.library + ": ")) << c.library;
        EXPECT_THAT(e.what(), ::testing::HasSubstr(c.reason)) << c.library;
        // The stored reason has to equal the message of the thrown error word for word.
        EXPECT_EQ(smbkit::loadError(), e.what());
    }
    // The failures above must not be remembered as final: with the real name in place the next
    // connect tries the load again.
    smbkit::testSettings().library = "libsmbclient.so.0";
    SmbServer server;
    smbkit::testSettings().port = server.port();
    auto fs = vfs::smb::connect("127.0.0.1", SmbServer::Share, "/", SmbServer::User, "",
                                vfs::smb::Password(SmbServer::Password), true);
    fs.write("/f", "loaded");
    EXPECT_EQ(slurp(server.share() / "f"), "loaded");
    // A successful load clears the reason kept from the failed ones.
    EXPECT_EQ(smbkit::loadError(), "");
}

}  // namespace
