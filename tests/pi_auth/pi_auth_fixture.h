// What the sign-in helper tests share: a fixture runtime with the
// application's Pi "installed" and a fake helper pinned into it, helpers run
// by the build's Node.js, and the check that a process is gone.
#pragma once

#include <signal.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "pi_auth/pi_auth.h"
#include "pi_install/pi_install_fixture.h"

namespace quillmar::testing {

// A runtime whose Pi is installed and whose "pi-auth.mjs" is `script`.
struct AuthFixture : InstallFixture {
  AuthFixture() {
    install_pi();
    pin_helper("process.stdout.write('{\"event\":\"status\",\"providers\":[]}\\n');");
  }

  // Puts `script` in place as the helper and pins its digest.
  void pin_helper(const std::string& script) const {
    replace_with(host / kPiAuthScript, script);
    set_pin(host, "/piAuth/sha256", sha256_hex(script));
  }

  // A helper that notes its command line, environment and working folder in
  // <temp>/seen.json, then prints `result`.
  std::string recording_helper(const std::string& result) const {
    return "import fs from 'node:fs';\nfs.writeFileSync(" + ordered_json((temp / "seen.json").string()).dump() +
           ", JSON.stringify({argv: process.argv.slice(1), env: process.env, cwd: process.cwd()}));\n"
           "process.stdout.write(" +
           ordered_json(result + "\n").dump() + ");\n";
  }
  ordered_json seen() const { return ordered_json::parse(*read_file(temp / "seen.json")); }
};

// The build's Node.js running `script`, as a helper command.
inline SpawnOptions node_script(const std::string& script) {
  SpawnOptions options;
  options.argv = {built_node().string(), "--input-type=module", "-e", script};
  options.environment = {{"PATH", "/usr/bin:/bin"}};
  return options;
}

// True once no process `pid` is left, a zombie counting as gone only when
// it is not ours to reap (reparented to init).
inline bool process_gone(pid_t pid, std::chrono::milliseconds within = std::chrono::milliseconds(3000)) {
  const auto until = std::chrono::steady_clock::now() + within;
  for (;;) {
    if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');
    if (close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z' &&
        text.find(" 1 ", close) == close + 3) {
      return true;
    }
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// The pid a helper wrote to `file`, once it is there.
inline pid_t pid_in(const std::filesystem::path& file) {
  for (int i = 0; i < 300; ++i) {
    std::optional<std::string> text = read_file(file);
    if (text && !text->empty() && text->back() == '\n') return static_cast<pid_t>(std::stol(*text));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return -1;
}

}  // namespace quillmar::testing
