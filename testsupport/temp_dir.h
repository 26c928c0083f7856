#pragma once

#include <string>
#include <string_view>

namespace testsupport {

// TempDir is a fresh directory under the system's temporary directory ($TMPDIR, else /tmp),
// removed with everything in it when the TempDir goes, so that each test works in a directory
// of its own. Throws std::runtime_error when the directory cannot be made.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // Path is the directory's absolute path, without a trailing "/".
  const std::string& Path() const { return path_; }

  // WriteFile writes bytes to the file at the path relative to the directory, making its parent
  // directories, and returns the file's full path. Throws std::runtime_error when it cannot.
  std::string WriteFile(std::string_view relative, std::string_view bytes) const;

 private:
  std::string path_;
};

}  // namespace testsupport
