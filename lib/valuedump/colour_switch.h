#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace valuedump {

// DecideColourSwitch decides, once for the whole process, whether value dumps carry colour
// codes, from the environment (and, for some terminals, the terminfo database and
// /proc/version). With COLOR_DEBUG_MODE set to exactly "on" it traces the decision on standard
// output as "COLOR_DEBUG: " lines. Called once during process start, before any other thread
// exists; later calls change nothing. Safe to call during static initialisation: it depends on
// no other file's globals. Whether standard output is a terminal is never asked.
void DecideColourSwitch();

// ColourSwitchOn reports the decision: true when NO_COLOR is unset or empty and the colour level
// is not none. False before DecideColourSwitch has run.
bool ColourSwitchOn();

// NoteInternalError records an internal error of the colour machinery (a failed terminfo
// lookup, a failed write of a dump line) and, when colour diagnostics are on, writes
// "COLOR_DEBUG: inner error: " and the text as one line on standard output.
void NoteInternalError(std::string_view text);

// InternalErrors lists the texts of the internal errors noted so far, the decision's first, in
// the order they were noted.
const std::vector<std::string>& InternalErrors();

}  // namespace valuedump
