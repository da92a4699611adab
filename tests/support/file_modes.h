#pragma once
// For tests of file permissions: the umask opened up for a while, so that a test sees the modes
// the code asks for itself, and the permission bits of a path.
#include <sys/stat.h>

#include <filesystem>

namespace ravik::testing {

// umask 0 for the object's life; the old one comes back after.
class OpenUmask {
 public:
  OpenUmask() : old_(::umask(0)) {}
  ~OpenUmask() { ::umask(old_); }
  OpenUmask(const OpenUmask&) = delete;
  OpenUmask& operator=(const OpenUmask&) = delete;

 private:
  mode_t old_;
};

// The permission bits (0777 mask) of the path, or 0xffff when it cannot be read.
inline unsigned mode_of(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0xffff;
  return st.st_mode & 0777;
}

}  // namespace ravik::testing
