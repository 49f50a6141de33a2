#pragma once

// A test hook: a process started with the environment variable `variable` set to `step` dies
// by SIGKILL when it reaches that step, so that tests can see what a crash there leaves behind
// and what its peers make of it.

namespace zorv {

void crashPoint(char const* variable, char const* step);

}  // namespace zorv
