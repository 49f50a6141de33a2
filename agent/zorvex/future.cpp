/*
 * Sends a second get() to zorv::dbg::terminate, which keeps terminate.h out of future.h.
 */
#include "zorvex/future.h"

#include "zorvex/terminate.h"

namespace zorv::detail {

void double_get_terminate() { zorv::dbg::terminate("Double-get() on zorv::future"); }

}  // namespace zorv::detail
