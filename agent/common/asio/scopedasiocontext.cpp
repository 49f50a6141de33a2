#include "common/asio/scopedasiocontext.h"

#include "os/errors/error.h"

namespace zorv {

ScopedAsioContext::ScopedAsioContext()
    : m_work(boost::asio::make_work_guard(context)), m_thread([this] {
          // A handler that throws must not end the process through this thread; it is logged
          // and the context goes on serving its other timers until it is stopped.
          for (;;) {
              try {
                  context.run();
                  return;
              } catch (...) {
                  lippincott("Handler of a scoped I/O context failed");
              }
          }
      }) {}

ScopedAsioContext::~ScopedAsioContext() {
    context.stop();
    m_thread.join();
    m_work.reset();
}

} // namespace zorv
