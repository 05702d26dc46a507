// Environment variables set for as long as a test needs them.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>

namespace quillmar::testing {

// Sets (or, with nullopt, unsets) an environment variable while it lives,
// then puts back what was there. Given only a name, it leaves the variable
// as it is, for a test that changes it freely.
class ScopedEnv {
 public:
  explicit ScopedEnv(const char* name) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
  }
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Points XDG_DATA_HOME at `folder` while it lives.
class ScopedDataHome {
 public:
  explicit ScopedDataHome(const std::filesystem::path& folder) : env_("XDG_DATA_HOME", folder.string()) {}

 private:
  ScopedEnv env_;
};

}  // namespace quillmar::testing
