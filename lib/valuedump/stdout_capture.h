#pragma once

#include <functional>
#include <string>

namespace valuedump {

// CaptureStdout runs action with file descriptor 1 pointed at a pipe and returns every byte
// written to it, standard output being restored afterwards. For tests only; returns the empty
// text when the pipe cannot be made. Buffered stdio output is flushed before and after, so only
// action's own output is captured.
std::string CaptureStdout(const std::function<void()>& action);

}  // namespace valuedump
