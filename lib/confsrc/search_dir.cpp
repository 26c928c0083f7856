#include "confsrc/search_dir.h"

#include <sys/stat.h>

#include <cstdlib>
#include <vector>

namespace confsrc {
namespace {

bool isNameCharacter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

std::string expandVariables(std::string_view text, const Environment& environment) {
  std::string out;
  std::size_t at = 0;
  while (at < text.size()) {
    const char c = text[at];
    if (c != '$' || at + 1 == text.size()) {
      out += c;
      ++at;
      continue;
    }
    std::size_t nameStart = at + 1, nameEnd = nameStart;
    std::size_t next;
    if (text[nameStart] == '{') {
      ++nameStart;
      nameEnd = text.find('}', nameStart);
      if (nameEnd == std::string_view::npos) nameEnd = nameStart;
      next = nameEnd + 1;
    } else {
      while (nameEnd < text.size() && isNameCharacter(text[nameEnd])) ++nameEnd;
      next = nameEnd;
    }
    const std::string_view name = text.substr(nameStart, nameEnd - nameStart);
    bool valid = !name.empty();
    for (char n : name) valid = valid && isNameCharacter(n);
    if (!valid) {
      out += c;
      ++at;
      continue;
    }
    out += environment(std::string(name)).value_or("");
    at = next;
  }
  return out;
}

// isCandidate: the path exists (links followed) and is not a directory; a status that cannot
// be read counts as absent.
bool isCandidate(const std::string& path) {
  struct stat status;
  return ::stat(path.c_str(), &status) == 0 && !S_ISDIR(status.st_mode);
}

}  // namespace

std::optional<std::string> ProcessEnvironment(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::string SearchDirectoryPath(std::string_view text, const Environment& environment,
                                std::string_view workingDirectory) {
  std::string path(text);
  if (path == "$HOME" || path.starts_with("$HOME/")) {
    path = environment("HOME").value_or("") + path.substr(5);
  }
  path = expandVariables(path, environment);
  if (!path.starts_with('/')) {
    if (workingDirectory.empty()) return "";
    path = std::string(workingDirectory) + "/" + path;
  }
  return CleanFilePath(path);
}

std::string CleanFilePath(std::string_view path) {
  const bool absolute = path.starts_with('/');
  std::vector<std::string_view> parts;
  std::size_t at = 0;
  while (at <= path.size()) {
    std::size_t end = path.find('/', at);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(at, end - at);
    at = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
        continue;
      }
      if (absolute) continue;
    }
    parts.push_back(part);
  }
  std::string out = absolute ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  return out.empty() ? "." : out;
}

std::vector<std::string> CandidateFiles(std::span<const std::string> directories,
                                        std::string_view name, bool typed, std::size_t most) {
  std::vector<std::string> found;
  for (const std::string& directory : directories) {
    const std::string base = directory + "/" + std::string(name);
    for (const std::string_view extension : kSupportedExtensions) {
      if (found.size() == most) return found;
      std::string candidate = base + "." + std::string(extension);
      if (isCandidate(candidate)) found.push_back(std::move(candidate));
    }
    if (found.size() == most) return found;
    if (typed && isCandidate(base)) found.push_back(base);
  }
  return found;
}

}  // namespace confsrc
