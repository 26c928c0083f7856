#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "valuedump/terminfo.h"

namespace valuedump {

// ColourLevel is how many colours the terminal is taken to show.
enum class ColourLevel { None, Basic, Hundreds, Millions };

// ColourLevelName returns "none", "basic", "hundreds" or "millions".
std::string_view ColourLevelName(ColourLevel level);

// ColourSources is everything the colour level is found from. The defaults are the process's
// own files; Env has no default.
struct ColourSources {
  EnvLookup Env;
  // Read only when WSL_DISTRO_NAME is set, to tell a Windows Subsystem for Linux kernel.
  std::string_view ProcVersionPath = "/proc/version";
  // Searched by the terminfo lookup after the directories the environment names.
  std::span<const std::string_view> SystemTerminfoDirs = kSystemTerminfoDirs;
};

// ColourLevelReport is the outcome of FindColourLevel.
struct ColourLevelReport {
  ColourLevel Level = ColourLevel::None;
  // The diagnostics messages, in the order they arose, without the "COLOR_DEBUG: " prefix. Each
  // internal error appears among them as InnerErrorMessage(text), where it was noted.
  std::vector<std::string> Diagnostics;
  // The texts of the internal errors noted on the way, in order.
  std::vector<std::string> Errors;
};

// FindColourLevel finds the colour level from the sources by the first rule that applies: a
// Windows Subsystem for Linux kernel, or the JetBrains-JediTerm emulator outside screen, give
// millions; else
// COLORTERM, FORCE_COLOR, TERM_PROGRAM (with TERM_PROGRAM_VERSION) and TERM's terminfo entry
// decide; when they give none, the name in TERM alone decides. Never fails: a failed terminfo
// lookup or /proc/version close, or a TERM_PROGRAM_VERSION that is no number, is noted in the
// report's Errors and the rules carry on. Writes nothing.
ColourLevelReport FindColourLevel(const ColourSources& sources);

// InnerErrorMessage is the diagnostics message that reports an internal error:
// "inner error: " followed by its text.
std::string InnerErrorMessage(std::string_view text);

}  // namespace valuedump
