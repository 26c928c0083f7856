#include "valuedump/colour_level.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <system_error>

#include "valuedump/file_prefix.h"

namespace valuedump {
namespace {

// Only this much of /proc/version is searched for the kernel's maker.
constexpr std::size_t kProcVersionPrefix = 1024;

void trace(ColourLevelReport& report, std::string message) {
  report.Diagnostics.push_back(std::move(message));
}

void noteError(ColourLevelReport& report, std::string text) {
  report.Diagnostics.push_back(InnerErrorMessage(text));
  report.Errors.push_back(std::move(text));
}

// Whether the kernel reports a Windows Subsystem for Linux build. A file that cannot be opened or
// read says no.
bool isWindowsKernel(std::string_view path, ColourLevelReport& report) {
  const std::string pathText(path);
  const int fd = ::open(pathText.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const std::optional<std::string> prefix = readPrefix(fd, kProcVersionPrefix);
  if (::close(fd) != 0) {
    const int closeError = errno;
    noteError(report, "close " + pathText + ": " + std::generic_category().message(closeError));
  }
  return prefix && prefix->find("Microsoft") != std::string::npos;
}

// Whether text, up to its first ".", is an integer (an optional sign and decimal digits) equal
// to 3; nullopt when it is no integer.
std::optional<bool> majorVersionIsThree(std::string_view version) {
  std::string_view major = version.substr(0, version.find('.'));
  const bool negative = major.starts_with('-');
  if (negative || major.starts_with('+')) major.remove_prefix(1);
  if (major.empty() || major.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  // Leading zeros are dropped instead of converting, so that no length of digits overflows.
  major.remove_prefix(std::min(major.find_first_not_of('0'), major.size() - 1));
  return !negative && major == "3";
}

// The level the terminfo entry for term gives; none when it cannot be found or read.
ColourLevel levelFromTerminfo(std::string_view term, const ColourSources& sources,
                              ColourLevelReport& report) {
  trace(report, "TERM=" + std::string(term) + " - check color level by load terminfo file");
  TerminfoEntry entry;
  if (auto error = LookupTerminfo(term, sources.Env, sources.SystemTerminfoDirs, entry)) {
    noteError(report, std::move(error->Message));
    return ColourLevel::None;
  }
  trace(report, "the loaded term info file is: " + entry.Path);
  const int colours = entry.MaxColors.value_or(-1);
  if (colours >= 256) return ColourLevel::Hundreds;
  if (colours > 16) return ColourLevel::Basic;
  return ColourLevel::None;
}

// The level that the terminal's own variables give.
ColourLevel levelFromEnvironment(std::string_view term, const ColourSources& sources,
                                 ColourLevelReport& report) {
  const std::string colourTerm = sources.Env("COLORTERM");
  const std::string program = sources.Env("TERM_PROGRAM");
  const ColourLevel trueColourUnlessScreen =
      term == "screen" ? ColourLevel::Hundreds : ColourLevel::Millions;
  if (colourTerm.find("truecolor") != std::string::npos ||
      colourTerm.find("24bit") != std::string::npos) {
    return trueColourUnlessScreen;
  }
  if (!colourTerm.empty() || !sources.Env("FORCE_COLOR").empty()) return ColourLevel::Basic;
  if (program == "Apple_Terminal") return ColourLevel::Hundreds;
  if (program == "Terminus" || program == "Hyper") return trueColourUnlessScreen;
  if (program == "iTerm.app") {
    const std::optional<bool> isThree = majorVersionIsThree(sources.Env("TERM_PROGRAM_VERSION"));
    if (!isThree) noteError(report, "invalid TERM_PROGRAM_VERSION");
    return isThree.value_or(false) && term != "screen" ? ColourLevel::Millions
                                                       : ColourLevel::Hundreds;
  }
  if (!term.empty()) return levelFromTerminfo(term, sources, report);
  return ColourLevel::None;
}

// The level that the name in TERM alone gives, for a terminal the other rules knew nothing of.
ColourLevel levelFromTermName(std::string_view term) {
  if (term.empty()) return ColourLevel::None;
  if (term == "screen" || term.find("256color") != std::string_view::npos ||
      term.find("xterm") != std::string_view::npos) {
    return ColourLevel::Hundreds;
  }
  return ColourLevel::Basic;
}

}  // namespace

std::string_view ColourLevelName(ColourLevel level) {
  switch (level) {
    case ColourLevel::None:
      return "none";
    case ColourLevel::Basic:
      return "basic";
    case ColourLevel::Hundreds:
      return "hundreds";
    case ColourLevel::Millions:
      return "millions";
  }
  return "none";
}

std::string InnerErrorMessage(std::string_view text) { return "inner error: " + std::string(text); }

ColourLevelReport FindColourLevel(const ColourSources& sources) {
  ColourLevelReport report;
  const std::string term = sources.Env("TERM");
  if (!sources.Env("WSL_DISTRO_NAME").empty() && isWindowsKernel(sources.ProcVersionPath, report)) {
    trace(report, "True Color support on WSL environment");
    report.Level = ColourLevel::Millions;
    return report;
  }
  if (term != "screen" && sources.Env("TERMINAL_EMULATOR") == "JetBrains-JediTerm") {
    trace(report, "True Color support on JetBrains-JediTerm, is win: false");
    report.Level = ColourLevel::Millions;
    return report;
  }
  report.Level = levelFromEnvironment(term, sources, report);
  trace(report,
        "color level detected from the environment: " + std::string(ColourLevelName(report.Level)));
  if (report.Level != ColourLevel::None) return report;
  trace(report, "level none - fallback check special term color support");
  if (!term.empty()) {
    trace(report, "terminfo check fail - fallback detect color by check TERM value");
  }
  report.Level = levelFromTermName(term);
  return report;
}

}  // namespace valuedump
