#include "vddk/vmwareconnectionsession.h"

#include "os/errors/error.h"

namespace zorv {
namespace {
[[noreturn]] void notYet() {
    throw Error(std::errc::operation_not_supported, "not implemented", proto::Error::SEV_ERROR);
}
}  // namespace
std::filesystem::path sessionMutableDir() { notYet(); }
std::filesystem::path commonMutableDir() { notYet(); }
VMwareConnectionSession::VMwareConnectionSession() = default;
VMwareConnectionSession::~VMwareConnectionSession() = default;
void VMwareConnectionSession::create(vddk::Connection::Params const&) { notYet(); }
std::filesystem::path VMwareConnectionSession::sessionFileName() { notYet(); }
void VMwareConnectionSession::removeSessionFile(std::filesystem::path const&) {}
void VMwareConnectionSession::cleanupPreviousSessions() {}
}  // namespace zorv
