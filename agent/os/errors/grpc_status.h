#pragma once

// Errors to and from gRPC statuses: include this where a status is made from an Error or an
// Error from a status. Kept apart from error.h so that gRPC's headers stay out of most units.

#include <grpcpp/client_context.h>
#include <grpcpp/support/status.h>

#include "os/errors/error.h"
