// What the Pi install tests share: a host runtime folder whose node runs the
// build's pinned Node.js, installer scripts pinned into its receipt, an
// application-data folder, a recorder of progress events, npm tarballs with
// their integrity, and a package registry on 127.0.0.1.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/build_dir.h"
#include "common/scoped_env.h"
#include "main/harness_fixture.h"
#include "pi_install/pi_install.h"
#include "pi_toolchain/pin_receipt.h"
#include "pi_toolchain/toolchain_fixture.h"
#include "platform/process.h"
#include "support/hash.h"
#include "support/json.h"

namespace quillmar::testing {

inline std::filesystem::path built_runtime() { return build_dir() / "share" / "quillmar" / "solvan-host"; }
inline std::filesystem::path built_node() { return built_runtime() / "node" / "bin" / "node"; }

// Writes a new file at `path`, never through an existing one (a hard link
// there stays untouched).
inline void replace_with(const std::filesystem::path& path, const std::string& bytes, mode_t mode = 0644) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
  put_file(path, bytes, mode);
}

// Updates one JSON Pointer of a runtime folder's pin receipt.
inline void set_pin(const std::filesystem::path& runtime, const std::string& pointer, const ordered_json& value) {
  ordered_json receipt = ordered_json::parse(*read_file(runtime / kPinReceiptFile));
  if (value.is_null()) {
    ordered_json::json_pointer at(pointer);
    receipt[at.parent_pointer()].erase(at.back());
  } else {
    receipt[ordered_json::json_pointer(pointer)] = value;
  }
  replace_with(runtime / kPinReceiptFile, receipt.dump(2));
}

// Puts `script` in place as the runtime's installer and pins its digest.
inline void pin_installer(const std::filesystem::path& runtime, const std::string& script) {
  replace_with(runtime / kInstallerScript, script);
  set_pin(runtime, "/piInstaller/sha256", sha256_hex(script));
}

// Puts `lockfile` in place as the runtime's Pi lockfile and pins its digest.
inline void pin_lockfile(const std::filesystem::path& runtime, const std::string& lockfile) {
  replace_with(runtime / "pi" / "package-lock.json", lockfile);
  set_pin(runtime, "/pi/lockfileSha256", sha256_hex(lockfile));
}

// The digest of a source folder as the installer defines it: for each
// regular file in byte order of its relative path, the path, a NUL, the hex
// SHA-256 of its bytes and a line feed; the SHA-256 of all of that.
inline std::string source_digest(const std::filesystem::path& folder) {
  std::vector<std::string> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    if (entry.is_regular_file()) files.push_back(std::filesystem::relative(entry.path(), folder).string());
  }
  std::sort(files.begin(), files.end());
  std::string listing;
  for (const std::string& file : files) {
    listing += file + '\0' + sha256_hex(*read_file(folder / file)) + "\n";
  }
  return sha256_hex(listing);
}

// A host runtime folder (pins, a lockfile, an installer; the provider's
// lockfile and sources) whose "node/bin/node" is a small regular script that
// runs the build's Node.js.
struct InstallFixture : ToolchainFixture {
  std::filesystem::path root = app_data / "pi";
  std::filesystem::path anthropic_root = app_data / "anthropic";
  std::filesystem::path provider_source = host / "anthropic" / "provider";
  // Where the fake installers below note that they ran.
  std::filesystem::path started = temp / "installer-started";

  InstallFixture() {
    // The shell exports PWD; the installer must see the environment it was given.
    replace_with(host / "node" / "bin" / "node", "#!/bin/sh\nunset PWD\nexec '" + built_node().string() + "' \"$@\"\n",
                 0755);
    const std::string lockfile = R"({"lockfileVersion": 3, "packages": {}})";
    pi.lockfile_sha256 = sha256_hex(lockfile);
    write_pin_receipt(pin_receipt());
    pin_lockfile(host, lockfile);
    pin_installer(host, fake_installer("process.stdout.write('{\"event\":\"installed\"}\\n');"));
    put_file(provider_source / "src" / "index.ts", "export default function () {}\n");
    use_anthropic_lockfile(R"({"lockfileVersion": 3, "packages": {"": {}}})");
    pin_provider_source();
  }

  // Makes `lockfile` the runtime's pinned provider lockfile.
  void use_anthropic_lockfile(const std::string& lockfile) {
    replace_with(host / "anthropic" / "package-lock.json", lockfile);
    set_pin(host, "/anthropic/lockfileSha256", sha256_hex(lockfile));
    anthropic.lockfile_sha256 = sha256_hex(lockfile);
  }
  // Pins the digest of the provider sources as they are now.
  void pin_provider_source() {
    anthropic.source_sha256 = source_digest(provider_source);
    set_pin(host, "/anthropic/sourceSha256", anthropic.source_sha256);
  }

  // Makes `lockfile` the runtime's pinned Pi lockfile.
  void use_lockfile(const std::string& lockfile) {
    pin_lockfile(host, lockfile);
    pi.lockfile_sha256 = sha256_hex(lockfile);
  }

  // An installer that notes its start in `started`, then runs `body`.
  std::string fake_installer(const std::string& body) const {
    return "import fs from 'node:fs';\nfs.appendFileSync(" + ordered_json(started.string()).dump() + ", 'ran\\n');\n" +
           body + "\n";
  }
  bool installer_ran() const { return std::filesystem::exists(started); }
};

// Records the events an install emits; any thread.
class EventLog {
 public:
  InstallEventEmitter emitter() {
    return [this](const std::string& event, const ordered_json& payload) {
      std::lock_guard<std::mutex> lock(mu_);
      events_.emplace_back(event, payload.dump());
    };
  }
  std::vector<std::pair<std::string, std::string>> events() {
    std::lock_guard<std::mutex> lock(mu_);
    return events_;
  }

 private:
  std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> events_;
};

// "sha512-<base64>" of `bytes`, as a lockfile's integrity.
inline std::string sha512_integrity(const std::string& bytes) {
  unsigned char digest[64];
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha512(), nullptr);
  std::string base64(4 * ((size + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(base64.data()), digest, static_cast<int>(size));
  base64.resize(static_cast<size_t>(n));
  return "sha512-" + base64;
}

// The .tgz of an npm package made by the system's tar from `files` (paths
// below the tarball's top folder "package").
inline std::string npm_tarball(const std::filesystem::path& work, const std::map<std::string, std::string>& files,
                               const std::string& executable = {}) {
  std::filesystem::remove_all(work);
  for (const auto& [name, bytes] : files) {
    put_file(work / "package" / name, bytes, name == executable ? 0755 : 0644);
  }
  SpawnOptions tar;
  tar.argv = {"/bin/tar", "-czf", (work / "package.tgz").string(), "-C", work.string(), "package"};
  tar.environment = {{"PATH", "/usr/bin:/bin"}};
  tar.stdout_mode = Stdio::Null;
  tar.stderr_mode = Stdio::Null;
  Result<ChildProcess> child = spawn(tar);
  if (!child || !child->wait().success()) throw std::runtime_error("tar failed");
  return *read_file(work / "package.tgz");
}

// An HTTP/1.1 server on 127.0.0.1 answering GET requests from a fixed map
// of paths (200 with the bytes, otherwise 404), one connection at a time.
class LocalRegistry {
 public:
  explicit LocalRegistry(std::map<std::string, std::string> files) : files_(std::move(files)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("the local registry cannot listen");
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~LocalRegistry() {
    stopping_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
  // The paths asked for so far, in order.
  std::vector<std::string> requests() {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }

 private:
  void serve() {
    while (!stopping_) {
      int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      std::string head;
      char buffer[4096];
      while (head.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(client, buffer, sizeof buffer);
        if (n <= 0) break;
        head.append(buffer, static_cast<size_t>(n));
      }
      size_t space = head.find(' '), end = head.find(' ', space + 1);
      std::string path = space == std::string::npos ? "" : head.substr(space + 1, end - space - 1);
      {
        std::lock_guard<std::mutex> lock(mu_);
        requests_.push_back(path);
      }
      auto it = files_.find(path);
      std::string body = it == files_.end() ? "not found" : it->second;
      std::string response = std::string(it == files_.end() ? "HTTP/1.1 404 Not Found" : "HTTP/1.1 200 OK") +
                             "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
                             body;
      for (size_t sent = 0; sent < response.size();) {
        ssize_t n = ::send(client, response.data() + sent, response.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
      }
      ::close(client);
    }
  }

  std::map<std::string, std::string> files_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> requests_;
};

inline void link_or_copy(const std::filesystem::path& from, const std::filesystem::path& to) {
  std::error_code ec;
  std::filesystem::create_hard_link(from, to, ec);
  if (ec) std::filesystem::copy_file(from, to);
}

// The build's harness and host runtime copied below a temporary folder (the
// node program hard-linked), so that a test can change the runtime.
struct HarnessCopy {
  TempFolder temp;
  std::filesystem::path runtime = temp.path() / "share" / "quillmar" / "solvan-host";

  HarnessCopy() {
    std::filesystem::create_directories(temp / "bin");
    link_or_copy(build_dir() / "bin" / "quillmar-harness", temp / "bin" / "quillmar-harness");
    const std::filesystem::path built = built_runtime();
    for (const auto& entry : std::filesystem::recursive_directory_iterator(built)) {
      const std::filesystem::path relative = std::filesystem::relative(entry.path(), built);
      const std::filesystem::path copy = runtime / relative;
      if (entry.is_directory()) {
        std::filesystem::create_directories(copy);
      } else if (relative == std::filesystem::path("node") / "bin" / "node") {
        link_or_copy(entry.path(), copy);
      } else {
        std::filesystem::copy_file(entry.path(), copy);
      }
    }
  }

  std::unique_ptr<HarnessProcess> start() const {
    ScopedEnv build("QUILLMAR_BUILD_DIR", temp.path().string());
    return std::make_unique<HarnessProcess>();
  }
};

// The harness's application-data folder, made as the shell leaves it once a
// home has been chosen (install_pi creates only the Pi root inside it).
inline std::filesystem::path app_data_of(HarnessProcess& harness) {
  nlohmann::json answer = harness.invoke("inspect_runtime_channel");
  std::filesystem::path app_data = answer["result"]["appDataRoot"].get<std::string>();
  std::filesystem::create_directories(app_data);
  return app_data;
}

inline nlohmann::json failed_answer(const std::string& text) { return nlohmann::json{{"ok", false}, {"error", text}}; }

// Binds a marked Solvan home in the harness's HOME, so the runtime profile
// can resolve.
inline void bind_home(HarnessProcess& harness, const std::filesystem::path& app_data) {
  const std::filesystem::path home = harness.home() / "homes" / "Ada";
  put_file(home / ".solvan-desktop" / "home.json",
           R"({"line": "0.3", "homeId": "home-ada-01", "createdAt": "2025-01-01T00:00:00Z"})");
  put_file(app_data / "runtime-home.v2.json",
           ordered_json{{"homePath", std::filesystem::canonical(home).string()}, {"schemaVersion", "2.0.0"}}.dump());
}

// A command called through the harness on a thread of its own.
class BackgroundCall {
 public:
  BackgroundCall(HarnessProcess& harness, std::string command)
      : thread_([this, &harness, command = std::move(command)] {
          try {
            answer_ = harness.invoke(command);
          } catch (const std::exception& e) {
            answer_ = e.what();
          }
        }) {}
  ~BackgroundCall() {
    if (thread_.joinable()) thread_.join();
  }
  // Waits for the command's answer.
  nlohmann::json answer() {
    if (thread_.joinable()) thread_.join();
    return answer_;
  }

 private:
  nlohmann::json answer_;
  std::thread thread_;
};

// Follows the progress events named `name` until the "check" phase is
// complete (`checked`) or the stream stays quiet for 10 s, checking that no
// payload has `done` above `total`; the last `done` of each phase.
inline std::map<std::string, uint64_t> follow_install_progress(EventStream& events, const std::string& name,
                                                               bool& checked) {
  std::map<std::string, uint64_t> last_done;
  checked = false;
  while (!checked) {
    std::optional<nlohmann::json> event = events.next(10);
    if (!event) break;
    if ((*event)["event"] != name) continue;
    const nlohmann::json& p = (*event)["payload"];
    EXPECT_LE(p["done"].get<uint64_t>(), p["total"].get<uint64_t>()) << p;
    last_done[p["phase"].get<std::string>()] = p["done"].get<uint64_t>();
    checked = p["phase"] == "check" && p["done"] == p["total"];
  }
  return last_done;
}

// Waits for an event named `name`, passing over others; false when the
// stream stays quiet for `seconds` first.
inline bool wait_for_event(EventStream& events, const std::string& name, int seconds = 60) {
  for (;;) {
    std::optional<nlohmann::json> event = events.next(seconds);
    if (!event) return false;
    if ((*event)["event"] == name) return true;
  }
}

}  // namespace quillmar::testing
