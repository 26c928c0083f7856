#include "cli/command_line.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "appkit/output.h"
#include "confsrc/quote.h"

namespace cli {

namespace {

// The longest line of help, so that it fits an 80-column terminal.
constexpr std::size_t kHelpWidth = 79;

const Flag kHelp{"-h, --help", "print this help and exit"};
const Flag kVersion{"--version", "print the version and exit"};
const Flag kEndOfOptions{"--",
                         "the arguments after it are operands, even if they begin with \"-\""};

std::string usageLine(const Usage& usage) {
  std::string line = "usage: ";
  line += usage.Program;
  const auto append = [&line](std::string_view name, bool optional) {
    line += optional ? " [" : " ";
    line += name;
    if (optional) line += ']';
  };
  for (const Flag& flag : usage.Flags) {
    if (flag.Value.empty()) {
      append(flag.Name, true);
    } else {
      append(
          std::string(flag.Short.empty() ? flag.Name : flag.Short) + " " + std::string(flag.Value),
          true);
    }
  }
  for (const Operand& operand : usage.Operands) append(operand.Name, operand.Optional);
  return line + "\n";
}

// appendTable writes rows of two columns, the second aligned after the widest first and
// wrapped at kHelpWidth, its further lines indented to the same column.
void appendTable(std::string& out,
                 const std::vector<std::pair<std::string, std::string_view>>& rows) {
  std::size_t width = 0;
  for (const auto& row : rows) width = std::max(width, row.first.size());
  const std::size_t column = 2 + width + 2;
  for (const auto& [left, right] : rows) {
    std::string line = "  " + left + std::string(width - left.size() + 2, ' ');
    std::size_t lineStart = 0;
    bool first = true;
    for (std::size_t at = 0; at < right.size();) {
      const std::size_t end = std::min(right.find(' ', at), right.size());
      const std::string_view word = right.substr(at, end - at);
      if (!first && line.size() - lineStart + 1 + word.size() > kHelpWidth) {
        line += '\n';
        lineStart = line.size();
        line += std::string(column, ' ');
      } else if (!first) {
        line += ' ';
      }
      line += word;
      first = false;
      at = end + 1;
    }
    out += line + '\n';
  }
}

std::string help(const Usage& usage) {
  std::string out = usageLine(usage);
  if (!usage.Description.empty()) {
    out += '\n';
    out += usage.Description;
    if (usage.Description.back() != '\n') out += '\n';
  }
  std::vector<std::pair<std::string, std::string_view>> flags;
  for (const Flag& flag : usage.Flags) {
    std::string label = flag.Short.empty() ? "" : std::string(flag.Short) + ", ";
    label += flag.Name;
    if (!flag.Value.empty()) label += "=" + std::string(flag.Value);
    flags.emplace_back(std::move(label), flag.Help);
  }
  for (const Flag& flag : {kHelp, kVersion, kEndOfOptions})
    flags.emplace_back(flag.Name, flag.Help);
  out += "\nOptions:\n";
  appendTable(out, flags);

  std::vector<std::pair<std::string, std::string_view>> statuses;
  for (const ExitStatus& status : usage.ExitStatuses) {
    statuses.emplace_back(std::to_string(status.Status), status.Meaning);
  }
  statuses.emplace_back(std::to_string(kBadUsage),
                        "bad usage: an unknown option, or an operand missing or too many");
  out += "\nExit status:\n";
  appendTable(out, statuses);
  return out;
}

Parsed badUsage(const Usage& usage, const std::string& problem) {
  const std::string program(usage.Program);
  return {.Run = std::nullopt,
          .Stdout = "",
          .Stderr = program + ": " + problem + "\n" + usageLine(usage) + "Run \"" + program +
                    " --help\" for the options and exit statuses.\n",
          .Status = kBadUsage};
}

// FlagMatch is what an argument says about one flag: which flag, and the value written in the
// argument itself ("-CDIR", "--directory=DIR") when it holds one.
struct FlagMatch {
  const Flag* Which = nullptr;
  std::optional<std::string_view> Value;
};

// choiceProblem says what is wrong with a flag's value that is not among its choices ("unknown
// FORMAT \"xml\" for --format; expected text, json or github"), or nothing when it is.
std::optional<std::string> choiceProblem(const Flag& flag, std::string_view value) {
  const auto& choices = flag.Choices;
  if (choices.empty() || std::find(choices.begin(), choices.end(), value) != choices.end()) {
    return std::nullopt;
  }
  std::string problem = "unknown " + std::string(flag.Value) + " " + confsrc::Quote(value) +
                        " for " + std::string(flag.Name) + "; expected ";
  for (std::size_t i = 0; i < choices.size(); ++i) {
    if (i > 0) problem += i + 1 == choices.size() ? " or " : ", ";
    problem += choices[i];
  }
  return problem;
}

FlagMatch matchFlag(const Usage& usage, std::string_view argument) {
  for (const Flag& flag : usage.Flags) {
    if (argument == flag.Name || (!flag.Short.empty() && argument == flag.Short))
      return {&flag, std::nullopt};
    if (flag.Value.empty()) continue;
    if (argument.starts_with(flag.Name) && argument.substr(flag.Name.size()).starts_with('=')) {
      return {&flag, argument.substr(flag.Name.size() + 1)};
    }
    if (!flag.Short.empty() && argument.starts_with(flag.Short)) {
      return {&flag, argument.substr(flag.Short.size())};
    }
  }
  return {};
}

}  // namespace

bool Arguments::Has(std::string_view flag) const {
  return std::find(Flags.begin(), Flags.end(), flag) != Flags.end();
}

std::vector<std::string> Arguments::ValuesOf(std::string_view flag) const {
  std::vector<std::string> values;
  for (const auto& [name, value] : Values) {
    if (name == flag) values.push_back(value);
  }
  return values;
}

Parsed Parse(const Usage& usage, const std::vector<std::string_view>& arguments) {
  Arguments given;
  std::optional<std::string> problem;
  bool wantsHelp = false;
  bool wantsVersion = false;
  bool optionsEnded = false;
  for (std::size_t at = 0; at < arguments.size(); ++at) {
    const std::string_view argument = arguments[at];
    const bool isOption = !optionsEnded && argument.size() > 1 && argument.front() == '-';
    const FlagMatch match = isOption ? matchFlag(usage, argument) : FlagMatch{};
    if (!isOption) {
      given.Operands.emplace_back(argument);
    } else if (argument == "--") {
      optionsEnded = true;
    } else if (argument == "-h" || argument == "--help") {
      wantsHelp = true;
    } else if (argument == "--version") {
      wantsVersion = true;
    } else if (match.Which != nullptr && match.Which->Value.empty()) {
      if (!given.Has(match.Which->Name)) given.Flags.emplace_back(match.Which->Name);
    } else if (match.Which != nullptr) {
      std::optional<std::string_view> value = match.Value;
      if (!value && at + 1 < arguments.size()) value = arguments[++at];
      if (value && !problem) problem = choiceProblem(*match.Which, *value);
      if (value) {
        given.Values.emplace_back(match.Which->Name, *value);
        if (!given.Has(match.Which->Name)) given.Flags.emplace_back(match.Which->Name);
      } else if (!problem) {
        problem = std::string(match.Which->Value) + " is missing after " + std::string(argument);
      }
    } else if (!problem) {
      problem = "unknown option " + confsrc::Quote(argument);
    }
  }
  if (wantsHelp) return {.Run = std::nullopt, .Stdout = help(usage), .Stderr = "", .Status = 0};
  if (wantsVersion) {
    return {.Run = std::nullopt,
            .Stdout = std::string(usage.Program) + " (gateway) " GATEWAY_VERSION "\n",
            .Stderr = "",
            .Status = 0};
  }
  if (problem) return badUsage(usage, *problem);

  const auto required = static_cast<std::size_t>(
      std::count_if(usage.Operands.begin(), usage.Operands.end(),
                    [](const Operand& operand) { return !operand.Optional; }));
  if (given.Operands.size() < required) {
    return badUsage(usage, std::string(usage.Operands[given.Operands.size()].Name) + " is missing");
  }
  if (given.Operands.size() > usage.Operands.size()) {
    return badUsage(usage,
                    "unexpected argument " + confsrc::Quote(given.Operands[usage.Operands.size()]));
  }
  return {.Run = std::move(given), .Stdout = "", .Stderr = "", .Status = 0};
}

bool WriteOutput(std::string_view text, std::string_view prefix) {
  if (appkit::WriteStdout(text)) return true;
  const int error = errno;
  appkit::WriteAll(STDERR_FILENO,
                   std::string(prefix) + "write standard output: " + std::strerror(error) + "\n");
  return false;
}

int Main(const Usage& usage, int argc, const char* const* argv,
         const std::function<int(const Arguments&)>& run) {
  const std::vector<std::string_view> arguments(argv + std::min(argc, 1), argv + argc);
  const Parsed parsed = Parse(usage, arguments);
  if (parsed.Run) return run(*parsed.Run);
  // Help or a version that cannot be written fails like any other output of the program.
  if (!WriteOutput(parsed.Stdout, std::string(usage.Program) + ": ")) return 1;
  appkit::WriteAll(STDERR_FILENO, parsed.Stderr);
  return parsed.Status;
}

}  // namespace cli
