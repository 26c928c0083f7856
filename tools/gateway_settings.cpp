// gateway-settings FILE [SECTION] prints, as JSON on standard output, how the gateway reads a
// configuration file: the whole folded tree, or the settings of one section. It reads exactly
// FILE, without the file lookup, through the same YAML reading as the gateway.

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "appkit/output.h"
#include "cli/command_line.h"
#include "confsrc/config.h"
#include "confsrc/quote.h"
#include "confsrc/read_file.h"
#include "confsrc/yaml_reader.h"
#include "json_text.h"

namespace {

void writeFloat(std::string& out, double number) {
  if (std::isnan(number)) {
    out += "\".nan\"";
  } else if (std::isinf(number)) {
    out += number > 0 ? "\".inf\"" : "\"-.inf\"";
  } else {
    char buffer[32];
    auto* const end = std::to_chars(buffer, buffer + sizeof buffer, number).ptr;
    const std::string_view digits(buffer, end - buffer);
    out += digits;
    // A float always shows a point or an exponent, so that 9.0 never reads as the integer 9.
    if (digits.find_first_of(".e") == std::string_view::npos) out += ".0";
  }
}

void writeTimestamp(std::string& out, const confsrc::Timestamp& stamp) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "\"%04d-%02d-%02dT%02d:%02d:%02d", stamp.Year, stamp.Month,
                stamp.Day, stamp.Hour, stamp.Minute, stamp.Second);
  out += buffer;
  if (stamp.Nanosecond != 0) {
    std::snprintf(buffer, sizeof buffer, ".%09lld", static_cast<long long>(stamp.Nanosecond));
    std::string fraction = buffer;
    fraction.erase(fraction.find_last_not_of('0') + 1);
    out += fraction;
  }
  // A timestamp written without a zone is in UTC.
  const int offset = stamp.OffsetMinutes.value_or(0);
  if (offset == 0) {
    out += "Z\"";
  } else {
    std::snprintf(buffer, sizeof buffer, "%c%02d:%02d\"", offset < 0 ? '-' : '+',
                  std::abs(offset) / 60, std::abs(offset) % 60);
    out += buffer;
  }
}

void writeValue(std::string& out, const confsrc::Value& value, int indent);

void newline(std::string& out, int indent) {
  out += '\n';
  out.append(static_cast<std::size_t>(indent) * 2, ' ');
}

void writeMap(std::string& out, const confsrc::SettingsMap& map, int indent) {
  if (map.empty()) {
    out += "{}";
    return;
  }
  std::vector<const confsrc::SettingsMap::value_type*> entries;
  for (const auto& entry : map) entries.push_back(&entry);
  std::sort(entries.begin(), entries.end(), [](auto* a, auto* b) { return a->first < b->first; });
  out += '{';
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) out += ',';
    newline(out, indent + 1);
    tools::AppendJsonText(out, entries[i]->first);
    out += ": ";
    writeValue(out, entries[i]->second, indent + 1);
  }
  newline(out, indent);
  out += '}';
}

void writeList(std::string& out, const confsrc::List& list, int indent) {
  if (list.empty()) {
    out += "[]";
    return;
  }
  out += '[';
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += ',';
    newline(out, indent + 1);
    writeValue(out, list[i], indent + 1);
  }
  newline(out, indent);
  out += ']';
}

void writeValue(std::string& out, const confsrc::Value& value, int indent) {
  struct Writer {
    std::string& out;
    int indent;
    void operator()(std::monostate) const { out += "null"; }
    void operator()(bool boolean) const { out += boolean ? "true" : "false"; }
    void operator()(std::int64_t integer) const { out += std::to_string(integer); }
    void operator()(std::uint64_t integer) const { out += std::to_string(integer); }
    void operator()(double number) const { writeFloat(out, number); }
    void operator()(const confsrc::Timestamp& stamp) const { writeTimestamp(out, stamp); }
    void operator()(std::string_view text) const { tools::AppendJsonText(out, text); }
    void operator()(const confsrc::List& list) const { writeList(out, list, indent); }
    void operator()(const confsrc::SettingsMap* map) const { writeMap(out, *map, indent); }
  };
  std::visit(Writer{out, indent}, value.Data);
}

int fail(const std::string& message) {
  appkit::WriteAll(2, message + "\n");
  return 1;
}

const cli::Usage kUsage{
    .Program = "gateway-settings",
    .Flags = {},
    .Operands = {{"FILE", false}, {"SECTION", true}},
    .Description =
        "Prints, as JSON on standard output, how the gateway reads the configuration\n"
        "file FILE: the whole tree with its keys folded to lower case, or with SECTION\n"
        "(a dotted path such as http.routers) the settings of that section as the\n"
        "routing model lists them, without null entries. FILE is read exactly as named,\n"
        "without the search for config.json and the like beside it. Errors go to\n"
        "standard error.\n",
    .ExitStatuses = {{0, "the settings were printed"},
                     {1,
                      "FILE cannot be read or parsed, SECTION is absent or not a mapping, or "
                      "the output cannot be written"}},
};

// print reads the file's content as YAML and prints the tree, or the section that the second
// operand names, as JSON; it returns the exit status.
int print(const std::string& file, const std::string& content,
          const std::vector<std::string>& operands) {
  auto tree = confsrc::ReadYaml(content, file);
  if (auto* failure = std::get_if<confsrc::Error>(&tree)) return fail(failure->Message);
  const confsrc::Loader loader(std::get<confsrc::SettingsTree>(tree));

  std::string out;
  if (operands.size() == 1) {
    writeMap(out, std::get<confsrc::SettingsTree>(tree), 0);
  } else {
    const std::string& path = operands[1];
    const auto section = loader.Section(path);
    if (section == nullptr) {
      return fail("Section " + confsrc::Quote(path) + " is absent or not a mapping");
    }
    writeMap(out, section->Settings(), 0);
  }
  out += '\n';
  return cli::WriteOutput(out, "") ? 0 : 1;
}

int run(const cli::Arguments& arguments) {
  const std::string& file = arguments.Operands[0];
  auto content = confsrc::ReadWholeFile(file);
  if (auto* failure = std::get_if<confsrc::Error>(&content)) return fail(failure->Message);
  // A tree, or its JSON, too large for the memory left is refused as the gateway refuses it,
  // rather than ending the program.
  try {
    return print(file, std::get<std::string>(content), arguments.Operands);
  } catch (const std::bad_alloc&) {
    return fail("read " + file + ": " + std::strerror(ENOMEM));
  }
}

}  // namespace

int main(int argc, char** argv) { return cli::Main(kUsage, argc, argv, run); }
