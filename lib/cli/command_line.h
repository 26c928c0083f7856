#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace cli {

// The exit status of every companion program when its command line is wrong.
inline constexpr int kBadUsage = 2;

// Flag is an option of one program: one that takes no value, such as --json, or one that takes
// a value, such as -C DIR, which may also be written -CDIR, --directory=DIR or --directory DIR.
struct Flag {
  std::string_view Name;        // written with its dashes: "--json"
  std::string_view Help;        // one line for --help
  std::string_view Short = {};  // "-C", or empty when the flag has no short form
  std::string_view Value = {};  // the name of its value, "DIR", or empty when it takes none
  // The values that the flag takes, such as "text" and "json"; empty when it takes any.
  std::vector<std::string_view> Choices = {};
};

// Operand is one positional argument; the required ones come before the optional ones.
struct Operand {
  std::string_view Name;  // "FILE"
  bool Optional = false;
};

// ExitStatus is one line of the exit status table that --help prints.
struct ExitStatus {
  int Status;
  std::string_view Meaning;
};

// Usage describes a program's command line, from which the usage line, --help, --version and
// the messages for a wrong command line are all made. Every program also takes -h and --help,
// --version, and "--", after which every argument is an operand even when it begins with "-".
struct Usage {
  std::string_view Program;              // "gateway-settings"
  std::vector<Flag> Flags;               // the program's own flags, in the order to show them
  std::vector<Operand> Operands;         // in order
  std::string_view Description;          // paragraphs for --help, lines already wrapped
  std::vector<ExitStatus> ExitStatuses;  // the program's own; kBadUsage is added to them
};

// Arguments is a command line that fits its Usage.
struct Arguments {
  std::vector<std::string> Operands;  // as given, in order
  std::vector<std::string> Flags;     // the program's flags that were given, each once
  // The values of the flags that take one, by the flag's Name, in the order given.
  std::vector<std::pair<std::string, std::string>> Values;

  // Has says whether the flag (its Name, written with its dashes) was given.
  bool Has(std::string_view flag) const;

  // ValuesOf gives the values of the flag (its Name) in the order given; none when not given.
  std::vector<std::string> ValuesOf(std::string_view flag) const;
};

// Parsed is what a command line asks for: either a run of the program with Run set, or an
// answer that Parse has made already (help, version or a usage error) with the text for each
// output stream and the exit status.
struct Parsed {
  std::optional<Arguments> Run;
  std::string Stdout;
  std::string Stderr;
  int Status = 0;
};

// Parse reads the arguments after the program name. -h or --help anywhere before "--" gives the
// help on standard output and status 0, else --version gives "PROGRAM (gateway) VERSION" and
// status 0. An unknown option, a flag without its value or with one not among its Choices, a
// missing operand or one too many gives what is wrong, the usage line and a pointer to --help on
// standard error, with status kBadUsage.
Parsed Parse(const Usage& usage, const std::vector<std::string_view>& arguments);

// WriteOutput writes text on standard output and says whether it could. When it cannot (a full
// disk, a closed descriptor), it writes prefix, "write standard output: " and the system's reason
// on standard error, so that the failure status never comes without a word.
bool WriteOutput(std::string_view text, std::string_view prefix);

// Main is a program's whole command-line handling: it parses argv, writes Parse's answer when
// there is one and returns its status (1 when the help or version cannot be written), or else
// returns what run returns for the arguments.
int Main(const Usage& usage, int argc, const char* const* argv,
         const std::function<int(const Arguments&)>& run);

}  // namespace cli
