/*
 * Runs device_name under different COMPUTERNAME and HOSTNAME values and compares the name it
 * builds, with EnvGuard setting the variables for one case at a time.
 */
#include "core/wire/device_name.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace ravik::wire {
namespace device_name_test {

// Sets or unsets one variable for the test's lifetime and puts the old value back.
class EnvGuard {
 public:
  EnvGuard(const char* name, std::optional<std::string> value) : name_(name) {
    // Copied into a string, since the pointer from getenv may not survive the setenv below.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~EnvGuard() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;

 private:
  // Not copied: the name must outlive the guard, as the string literals below do.
  const char* name_;
  std::optional<std::string> old_;
};

TEST(DeviceName, FromTheEnvironment) {
  using V = std::optional<std::string>;
  struct Case {
    V computername;
    V hostname;
    std::string want;
  };
  // COMPUTERNAME wins over HOSTNAME. A variable that is set but empty ends the search and leaves
  // plain "linux", whereas one that is not UTF-8 is passed over.
  const Case cases[] = {
      {std::nullopt, "workbox", "workbox (linux)"},
      {"OFFICE-PC", "workbox", "OFFICE-PC (linux)"},
      {"OFFICE-PC", std::nullopt, "OFFICE-PC (linux)"},
      {std::nullopt, std::nullopt, "linux"},
      {"", "workbox", "linux"},
      {std::nullopt, "", "linux"},
      {"Машина Ани", std::nullopt, "Машина Ани (linux)"},
      {"bad\xff", "workbox", "workbox (linux)"},
      {"bad\xff", "also\xfe", "linux"},
  };
  for (const auto& c : cases) {
    EnvGuard a("COMPUTERNAME", c.computername);
    EnvGuard b("HOSTNAME", c.hostname);
    EXPECT_EQ(device_name(), c.want) << c.computername.value_or("<unset>") << " / "
                                     << c.hostname.value_or("<unset>");
  }
}

}  // namespace device_name_test
}  // namespace ravik::wire
