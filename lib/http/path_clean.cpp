#include "http/path_clean.h"

namespace appkit {

void CleanPath(std::string_view path, std::string& out) {
  out.clear();
  out.push_back('/');
  std::size_t start = 0;
  while (start < path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view segment = path.substr(start, end - start);
    start = end + 1;
    if (segment.empty() || segment == ".") continue;
    if (segment == "..") {
      // Climbing above the root stays at the root; otherwise drop the last segment kept.
      out.resize(out.size() > 1 ? out.rfind('/') : 0);
      if (out.empty()) out.push_back('/');
      continue;
    }
    if (out.size() > 1) out.push_back('/');
    out.append(segment);
  }
  if (!path.empty() && path.back() == '/' && out.size() > 1) out.push_back('/');
}

}  // namespace appkit
