// Establishes director trust from the environment's settings, as start-up does, so that a test
// can kill it part-way (__ZORV_TEST_ENROLMENT_KILL_AT) and look at what it left.
//
//   trust-helper [--force]        exit 0 on success, 1 with the error on standard error

#include <cstring>
#include <iostream>

#include "common/config/config.h"
#include "os/errors/error.h"
#include "os/log/logger.h"
#include "service/registration.h"

int main(int argc, char** argv) {
    bool const force = argc > 1 && std::strcmp(argv[1], "--force") == 0;
    zorv::initDebugLogging(0);
    int rc = 0;
    try {
        zorv::establishDirectorTrust(Service::Agent, force);
    } catch (std::exception const& e) {
        std::cerr << "trust-helper: " << e.what() << "\n";
        rc = 1;
    }
    zorv::shutdownDebugLogging();
    return rc;
}
