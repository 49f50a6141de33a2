#include "vddk/client.h"

#include "os/errors/error.h"
#include "vddk.pb.h"

namespace vddk {
namespace {
[[noreturn]] void notYet() {
    throw zorv::Error(std::errc::operation_not_supported, "not implemented", zorv::proto::Error::SEV_ERROR);
}
Timing g_timing;
}  // namespace
void setTiming(Timing t) { g_timing = t; }
Timing timing() { return g_timing; }
zorv::proto::vddk::PrepareRequest toProto(Connection::Params const&) { notYet(); }
Connection::Params fromProto(zorv::proto::vddk::PrepareRequest const&) { notYet(); }
std::vector<std::filesystem::path> searchPaths() { notYet(); }
std::string sharedMemoryName(std::string const&) { notYet(); }
class Client::Detail {};
Client::Client(Connection::Params p, std::filesystem::path const&) : params(std::move(p)) { notYet(); }
Client::~Client() = default;
int Client::pid() const { notYet(); }
void Client::prepare() { notYet(); }
void Client::connect(std::string const&) { notYet(); }
void Client::prepareAndConnect(std::string const&) { notYet(); }
void Client::open(std::string const&, VMDK::Flags) { notYet(); }
void Client::close(std::string const&) { notYet(); }
void Client::read(std::string const&, std::int64_t, boost::asio::mutable_buffer) { notYet(); }
void Client::write(std::string const&, std::int64_t, boost::asio::const_buffer) { notYet(); }
std::vector<Extent> Client::allocatedBlocks(std::string const&, std::int64_t, std::int64_t) { notYet(); }
std::int64_t Client::capacity(std::string const&) const { notYet(); }
VMDK::Mode Client::mode(std::string const&) const { notYet(); }
void Client::cancel() { notYet(); }
void Client::cleanup(Connection::Params const&, std::filesystem::path const&) { notYet(); }
}  // namespace vddk
