// gateway-check [--json] [--format FORMAT] [-C DIR] [FILE] builds the routing model from a
// configuration file with the gateway's own code, prints it on standard output, and prints every
// problem that the gateway would stop at, and every warning, on standard error: as
// FILE:LINE:COLUMN: error: ..., as one JSON object per line, or as CI workflow commands.
// gateway-check --schema prints the JSON Schema of configuration files instead.

#include <sys/stat.h>
#include <unicode/uchar.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "appkit/output.h"
#include "cli/command_line.h"
#include "config/check.h"
#include "config/config.h"
#include "config_schema.h"
#include "confsrc/config.h"
#include "confsrc/quote.h"
#include "confsrc/read_file.h"
#include "confsrc/utf8.h"
#include "confsrc/yaml_reader.h"
#include "json_text.h"

namespace {

constexpr std::string_view kProgram = "gateway-check";

const cli::Usage kUsage{
    .Program = kProgram,
    .Flags = {{"--json", "print the model as JSON instead of columns"},
              {"--format",
               "write the problems as text (the default), as json (one object a line) or as "
               "github (workflow commands that annotate the line)",
               "",
               "FORMAT",
               {"text", "json", "github"}},
              {"--directory", "read as the gateway started in DIR would; FILE is found from DIR",
               "-C", "DIR"},
              {"--schema",
               "print the JSON Schema of configuration files, for editors, and read no "
               "file"}},
    .Operands = {{"FILE", true}},
    .Description =
        "Checks a configuration file as the gateway reads it, without starting it. The\n"
        "routing model is printed on standard output: every router (entry point,\n"
        "service, rules), service (URL), entry point (TLS on or off) and certificate\n"
        "provider (cert, key), sorted by name. Every problem is printed on standard\n"
        "error as FILE:LINE:COLUMN: error: ... (the gateway would stop) or\n"
        "FILE:LINE:COLUMN: warning: ... (it would start, likely not as meant); an entry\n"
        "with an error is left out of the model. --format=json writes each problem as\n"
        "one JSON object a line (file, line, column, severity, message, hint) and\n"
        "--format=github as a workflow command (::error file=...,line=...,col=...::...);\n"
        "the exit status is the same in every format. FILE is read exactly as named; without\n"
        "it, the file that the gateway would read in this directory is checked (the\n"
        "first of assets/config/config.json, config.toml, config.yaml, ... that exists);\n"
        "the installed service's is checked with -C /etc/gateway. A warning names each\n"
        "file of that look-up that exists but is not read, and FILE when it is one of them.\n"
        "\n"
        "--schema prints a JSON Schema (draft 2020-12) of configuration files instead,\n"
        "made from the keys that gateway-check checks, for an editor to check a file as\n"
        "it is written; no file is read, and FILE, -C and the other flags are unused.\n",
    .ExitStatuses = {{0,
                      "the gateway would start with this file (there may be warnings), or the "
                      "schema was printed"},
                     {1,
                      "the gateway would stop: the file cannot be found, read or parsed, or "
                      "holds an error; or the output cannot be written"}},
};

// holdsControlCharacter: the text holds a C0 or C1 control character or DEL, which a terminal
// may act on rather than show.
bool holdsControlCharacter(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    const int c = confsrc::NextCodePoint(text, at);
    if ((c >= 0 && c < 0x20) || (c >= 0x7f && c <= 0x9f)) return true;
  }
  return false;
}

// cell shows a text in a column as written, unless it is empty, has blanks at either end or
// holds characters that would break the columns: then it is shown in double quotes, escaped.
std::string cell(std::string_view text) {
  const bool plain = !text.empty() && text.front() != ' ' && text.back() != ' ' &&
                     text.front() != '"' && !holdsControlCharacter(text);
  return plain ? std::string(text) : confsrc::Quote(text);
}

// displayWidth is how many columns a terminal gives the text: two for a wide or full-width
// character (CJK, most emoji), none for a combining mark or an invisible format character, one
// for any other; a byte that starts no well-formed character shows as one replacement character.
std::size_t displayWidth(std::string_view text) {
  std::size_t width = 0;
  for (std::size_t at = 0; at < text.size();) {
    const int c = confsrc::NextCodePoint(text, at);
    if (c < 0) {
      ++width;
      continue;
    }
    const auto category = static_cast<UCharCategory>(u_charType(c));
    if (category == U_NON_SPACING_MARK || category == U_ENCLOSING_MARK ||
        (category == U_FORMAT_CHAR && c != 0xAD) || (c >= 0x1160 && c <= 0x11FF)) {
      continue;
    }
    const int eastAsian = u_getIntPropertyValue(c, UCHAR_EAST_ASIAN_WIDTH);
    width += eastAsian == U_EA_WIDE || eastAsian == U_EA_FULLWIDTH ? 2 : 1;
  }
  return width;
}

using Row = std::vector<std::string>;

// appendColumns writes a heading and rows in columns two spaces apart, each as wide as its
// widest cell; the last column is not padded.
void appendColumns(std::string& out, const Row& heading, const std::vector<Row>& rows) {
  // Each cell's width, found once: measuring takes a character-property look-up per character.
  std::vector<std::vector<std::size_t>> cellWidths;
  cellWidths.reserve(rows.size() + 1);
  std::vector<std::size_t> widths(heading.size());
  const auto measure = [&](const Row& row) {
    std::vector<std::size_t>& cells = cellWidths.emplace_back(row.size());
    for (std::size_t i = 0; i < row.size(); ++i) {
      cells[i] = displayWidth(row[i]);
      widths[i] = std::max(widths[i], cells[i]);
    }
  };
  measure(heading);
  for (const Row& row : rows) measure(row);
  std::size_t rowIndex = 0;
  const auto appendRow = [&](const Row& row) {
    const std::vector<std::size_t>& cells = cellWidths[rowIndex++];
    for (std::size_t i = 0; i < row.size(); ++i) {
      out += row[i];
      if (i + 1 < row.size()) out.append(widths[i] - cells[i] + 2, ' ');
    }
    out += '\n';
  };
  appendRow(heading);
  for (const Row& row : rows) appendRow(row);
}

template <typename Map>
std::vector<const typename Map::value_type*> sortedByName(const Map& map) {
  std::vector<const typename Map::value_type*> entries;
  entries.reserve(map.size());
  for (const auto& entry : map) entries.push_back(&entry);
  std::sort(entries.begin(), entries.end(),
            [](const auto* a, const auto* b) { return a->first < b->first; });
  return entries;
}

std::string columns(const config::Config& model) {
  std::string out;
  std::vector<Row> rows;
  for (const auto* entry : sortedByName(model.HTTP.Routers)) {
    const config::Router& router = entry->second;
    rows.push_back(
        {cell(entry->first), cell(router.EntryPoint), cell(router.Service), cell(router.Rules)});
  }
  appendColumns(out, {"ROUTER", "ENTRY POINT", "SERVICE", "RULES"}, rows);
  rows.clear();
  for (const auto* entry : sortedByName(model.HTTP.Services)) {
    rows.push_back({cell(entry->first), cell(entry->second.URL)});
  }
  out += '\n';
  appendColumns(out, {"SERVICE", "URL"}, rows);
  rows.clear();
  for (const auto* entry : sortedByName(model.EntryPoints)) {
    rows.push_back({cell(entry->first), entry->second.TLS->Enabled ? "on" : "off"});
  }
  out += '\n';
  appendColumns(out, {"ENTRY POINT", "TLS"}, rows);
  rows.clear();
  for (const auto* entry : sortedByName(model.TLS.CertProviders)) {
    rows.push_back({cell(entry->first), cell(entry->second.Cert), cell(entry->second.Key)});
  }
  out += '\n';
  appendColumns(out, {"CERTIFICATE PROVIDER", "CERT", "KEY"}, rows);
  return out;
}

// A field of one JSON object: its name, and its value written already.
using Field = std::pair<std::string_view, std::string>;

std::string jsonText(std::string_view text) {
  std::string out;
  tools::AppendJsonText(out, text);
  return out;
}

// appendJsonMap writes "name": {entries}, one entry per line as an object on one line.
template <typename Map, typename Fields>
void appendJsonMap(std::string& out, std::string_view name, const Map& map, const Fields& fields,
                   bool last) {
  out += "  " + jsonText(name) + ": {";
  const auto entries = sortedByName(map);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    out += i == 0 ? "\n    " : ",\n    ";
    out += jsonText(entries[i]->first) + ": {";
    const std::vector<Field> written = fields(entries[i]->second);
    for (std::size_t j = 0; j < written.size(); ++j) {
      if (j > 0) out += ", ";
      out += jsonText(written[j].first) + ": " + written[j].second;
    }
    out += '}';
  }
  out += entries.empty() ? "}" : "\n  }";
  out += last ? "\n" : ",\n";
}

std::string json(const config::Config& model) {
  std::string out = "{\n";
  appendJsonMap(
      out, "routers", model.HTTP.Routers,
      [](const config::Router& router) {
        return std::vector<Field>{{"entryPoint", jsonText(router.EntryPoint)},
                                  {"service", jsonText(router.Service)},
                                  {"rules", jsonText(router.Rules)}};
      },
      false);
  appendJsonMap(
      out, "services", model.HTTP.Services,
      [](const config::Service& service) {
        return std::vector<Field>{{"url", jsonText(service.URL)}};
      },
      false);
  appendJsonMap(
      out, "entryPoints", model.EntryPoints,
      [](const config::EntryPoint& entryPoint) {
        return std::vector<Field>{{"tls", entryPoint.TLS->Enabled ? "true" : "false"}};
      },
      false);
  appendJsonMap(
      out, "certProviders", model.TLS.CertProviders,
      [](const config::CertProvider& provider) {
        return std::vector<Field>{{"cert", jsonText(provider.Cert)},
                                  {"key", jsonText(provider.Key)}};
      },
      true);
  out += "}\n";
  return out;
}

// Format is how problems are written on standard error.
enum class Format { Text, Json, Github };

// A problem as it is written: the file it is in (empty when it is about no one file), its place
// (0:0 when it has none), and the problem's text, whose hint follows the first "; ".
struct Written {
  std::string_view File;
  config::Problem Problem;
};

// splitHint parts a problem's text into what is wrong and the hint after the first "; " that
// stands outside a quoted text (a quoted name may hold "; " itself).
std::pair<std::string_view, std::string_view> splitHint(std::string_view text) {
  bool quoted = false;
  for (std::size_t at = 0; at < text.size(); ++at) {
    if (quoted && text[at] == '\\') {
      ++at;
    } else if (text[at] == '"') {
      quoted = !quoted;
    } else if (!quoted && text.substr(at).starts_with("; ")) {
      return {text.substr(0, at), text.substr(at + 2)};
    }
  }
  return {text, {}};
}

// githubEscape escapes a workflow command's message: "%", CR and LF as %25, %0D and %0A; a
// property value has ":" and "," escaped as well, as %3A and %2C.
std::string githubEscape(std::string_view text, bool property) {
  std::string out;
  for (const char c : text) {
    if (c == '%') {
      out += "%25";
    } else if (c == '\r') {
      out += "%0D";
    } else if (c == '\n') {
      out += "%0A";
    } else if (property && c == ':') {
      out += "%3A";
    } else if (property && c == ',') {
      out += "%2C";
    } else {
      out += c;
    }
  }
  return out;
}

// problemLine writes one problem in the format, ending in a newline. A problem about no one file
// is written as the program's own ("gateway-check: error: ...") in the text format.
std::string problemLine(Format format, const Written& written) {
  const config::Problem& problem = written.Problem;
  const bool error = problem.Severity == config::Problem::Level::Error;
  const bool placed = problem.At.Line != 0;
  std::string out;
  switch (format) {
    case Format::Text:
      out =
          written.File.empty() ? std::string(kProgram) : config::Location(written.File, problem.At);
      out += error ? ": error: " : ": warning: ";
      out += problem.Text;
      break;
    case Format::Json: {
      const auto [message, hint] = splitHint(problem.Text);
      out = "{\"file\": " + (written.File.empty() ? "null" : jsonText(written.File));
      out += ", \"line\": " + (placed ? std::to_string(problem.At.Line) : "null");
      out += ", \"column\": " + (placed ? std::to_string(problem.At.Column) : "null");
      out += error ? R"(, "severity": "error")" : R"(, "severity": "warning")";
      out += ", \"message\": " + jsonText(message);
      out += ", \"hint\": " + (hint.empty() ? std::string("null") : jsonText(hint)) + "}";
      break;
    }
    case Format::Github: {
      out = error ? "::error" : "::warning";
      std::string properties;
      if (!written.File.empty()) properties = "file=" + githubEscape(written.File, true);
      if (placed) {
        properties += ",line=" + std::to_string(problem.At.Line);
        properties += ",col=" + std::to_string(problem.At.Column);
      }
      if (!properties.empty()) out += " " + properties;
      out += "::" + githubEscape(problem.Text, false);
      break;
    }
  }
  return out + "\n";
}

// fileError reports a file that cannot be found or read, as gcc reports such a file in the text
// format, with a note after it when there is one (in the json format, the note is the hint).
int fileError(Format format, std::string_view message, std::string_view note = {}) {
  std::string out;
  if (format == Format::Json) {
    std::string text(message);
    if (!note.empty()) text += "; " + std::string(note);
    out = problemLine(format, {{}, {config::Problem::Level::Error, {}, std::move(text)}});
  } else {
    out = problemLine(format, {{}, {config::Problem::Level::Error, {}, std::string(message)}});
    if (!note.empty()) {
      out += format == Format::Text ? std::string(kProgram) + ": note: " : "::notice::";
      out += format == Format::Text ? std::string(note) : githubEscape(note, false);
      out += '\n';
    }
  }
  appkit::WriteAll(2, out);
  return 1;
}

// parseError reports the reader's error at its place in the file as "FILE:LINE:COLUMN: error:
// WHAT", and one without a place as a file that cannot be read.
int parseError(Format format, const confsrc::Error& failure) {
  if (failure.At.Line == 0) return fileError(format, failure.Message);
  appkit::WriteAll(
      2, problemLine(format, {failure.File,
                              {config::Problem::Level::Error, failure.At, failure.Description}}));
  return 1;
}

// report writes the problems in the order of their places, those without one first, each once.
std::string report(Format format, const std::string& file, std::vector<config::Problem> problems) {
  std::stable_sort(problems.begin(), problems.end(), [](const auto& a, const auto& b) {
    return a.At.Line != b.At.Line ? a.At.Line < b.At.Line : a.At.Column < b.At.Column;
  });
  problems.erase(std::unique(problems.begin(), problems.end()), problems.end());
  std::string out;
  for (config::Problem& problem : problems) out += problemLine(format, {file, std::move(problem)});
  return out;
}

// warnOfSecondDocument adds the warning that the file goes on past its first document, which is
// all that the gateway reads, at the place where it does; nothing when the place is 0:0.
void warnOfSecondDocument(confsrc::Position at, std::vector<config::Problem>& problems) {
  if (at.Line == 0) return;
  problems.push_back({config::Problem::Level::Warning, at,
                      "a second document starts here; the gateway reads only the first, so the "
                      "rest of the file is not read"});
}

// formatOf is the format that the command line asks for; the last --format given wins.
Format formatOf(const cli::Arguments& arguments) {
  const std::vector<std::string> formats = arguments.ValuesOf("--format");
  if (formats.empty() || formats.back() == "text") return Format::Text;
  return formats.back() == "json" ? Format::Json : Format::Github;
}

// sameFile: the two paths lead to one file, through links or as hard links to it; false when
// either has no status.
bool sameFile(const std::string& a, const std::string& b) {
  struct stat first, second;
  return ::stat(a.c_str(), &first) == 0 && ::stat(b.c_str(), &second) == 0 &&
         first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

// notRead is the warning on a candidate file that the gateway's look-up passes over for the one
// it reads.
Written notRead(std::string_view candidate, const std::string& chosen) {
  return {candidate,
          {config::Problem::Level::Warning,
           {},
           "this file is not read: the gateway reads " + confsrc::Quote(chosen) +
               ", which it tries before this one; remove whichever of the two is not meant to be "
               "read"}};
}

// lookupWarnings warns of the files of the gateway's look-up (candidates, in its order: it reads
// the first) that the gateway would not read, as far as the file checked bears on them: when that
// file is one of them but not the first, of it alone; when it is the first, of each other one. A
// candidate that leads to the first file (a link to it) is that file, and read. Nothing when the
// file checked is none of them.
std::string lookupWarnings(Format format, const std::string& file,
                           const std::vector<std::string>& candidates) {
  const auto checked = std::find_if(candidates.begin(), candidates.end(),
                                    [&file](const std::string& c) { return sameFile(file, c); });
  if (checked == candidates.end()) return "";
  const std::string& chosen = candidates.front();
  if (!sameFile(*checked, chosen)) return problemLine(format, notRead(file, chosen));
  std::string out;
  for (const std::string& candidate : candidates) {
    if (!sameFile(candidate, chosen)) out += problemLine(format, notRead(candidate, chosen));
  }
  return out;
}

// kServiceDirectory is the working directory of the packaged service.
constexpr std::string_view kServiceDirectory = "/etc/gateway";

int run(const cli::Arguments& arguments) {
  if (arguments.Has("--schema")) {
    return cli::WriteOutput(tools::ConfigSchema(), std::string(kProgram) + ": error: ") ? 0 : 1;
  }
  const Format format = formatOf(arguments);
  // One after the other, as make -C and git -C take them: a relative DIR is found from the one
  // before it.
  const std::vector<std::string> directories = arguments.ValuesOf("--directory");
  for (const std::string& directory : directories) {
    if (::chdir(directory.c_str()) != 0) {
      return fileError(format, "-C " + confsrc::Quote(directory) + ": " + std::strerror(errno));
    }
  }
  const auto source = config::NewSource();
  std::string file;
  if (arguments.Operands.empty()) {
    // The gateway's own look-up; the file it settles on is then read once, as if named: a file
    // that gives its content only once (a FIFO) or slowly is not read twice.
    if (const auto notFound = source->Locate()) {
      // Where the gateway would find nothing, the installed service's directory is named.
      const std::string note = directories.empty()
                                   ? "the installed service's configuration is checked with \"" +
                                         std::string(kProgram) + " -C " +
                                         std::string(kServiceDirectory) + "\""
                                   : "";
      return fileError(format, notFound->Message, note);
    }
    file = source->ChosenFile();
  } else {
    file = arguments.Operands[0];
  }
  // Said before the file is read, so that it is said even when the file read does not parse.
  appkit::WriteAll(2, lookupWarnings(format, file, source->Candidates()));
  auto content = confsrc::ReadWholeFile(file);
  if (const auto* failure = std::get_if<confsrc::Error>(&content)) {
    return fileError(format, failure->Message);
  }
  const std::string& text = std::get<std::string>(content);
  std::vector<confsrc::FoldedAway> foldedAway;
  std::vector<config::Problem> problems;
  config::Config model;
  try {
    confsrc::Position secondDocument;
    auto tree = confsrc::ReadYaml(text, file, &foldedAway, &secondDocument);
    if (const auto* failure = std::get_if<confsrc::Error>(&tree)) {
      return parseError(format, *failure);
    }
    model = config::Check(
        text, std::get<confsrc::SettingsTree>(tree), foldedAway,
        [&problems](config::Problem problem) { problems.push_back(std::move(problem)); });
    warnOfSecondDocument(secondDocument, problems);
  } catch (const std::bad_alloc&) {
    return fileError(format, "read " + file + ": Cannot allocate memory");
  }
  const bool printed = cli::WriteOutput(arguments.Has("--json") ? json(model) : columns(model),
                                        std::string(kProgram) + ": error: ");
  appkit::WriteAll(2, report(format, file, problems));
  const bool stops = std::any_of(problems.begin(), problems.end(), [](const auto& problem) {
    return problem.Severity == config::Problem::Level::Error;
  });
  return printed && !stops ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) { return cli::Main(kUsage, argc, argv, run); }
