// A scripted HTTPS server on 127.0.0.1 (stand-ins/tls-server/server.mjs on
// the host runtime's Node.js) with a certificate authority of its own, made
// by Debian's openssl when the server starts. Tests trust it by passing
// ca_file() where the system store would be used.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/build_dir.h"
#include "common/temp_folder.h"
#include "platform/process.h"

#ifndef QUILLMAR_SOURCE_DIR
#error "tests/CMakeLists.txt defines QUILLMAR_SOURCE_DIR"
#endif

namespace quillmar::testing {

// Owns a temporary folder and the server process that works from it. The two exchange data through
// files there: routes are written for the server to read, and its log of requests is read back.
class TlsStandIn {
 public:
  // Certificates and a route file are made before the process starts, because their paths are on
  // its command line. The constructor then blocks until the server prints its first line, so a
  // finished object has a known port.
  TlsStandIn() {
    const std::filesystem::path dir = folder_.path();
    make_certificates(dir);
    // An empty table makes sure the route file exists before the server is started.
    set_routes(nlohmann::json::object());
    SpawnOptions options;
    options.argv = {(build_dir() / "share/quillmar/solvan-host/node/bin/node").string(),
                    std::string(QUILLMAR_SOURCE_DIR) + "/stand-ins/tls-server/server.mjs",
                    "--cert",
                    (dir / "server.pem").string(),
                    "--key",
                    (dir / "server.key").string(),
                    "--routes",
                    (dir / "routes.json").string(),
                    "--requests",
                    (dir / "requests.jsonl").string()};
    options.environment = {{"PATH", "/usr/bin:/bin"}};
    // The server ends at the end of its input, so it never outlives the test.
    options.stdin_mode = Stdio::Pipe;
    options.stderr_mode = Stdio::Null;
    Result<ChildProcess> child = spawn(options);
    if (!child) throw std::runtime_error("cannot start the TLS stand-in: " + child.error());
    child_.emplace(std::move(*child));
    LineReader reader(child_->stdout_fd());
    Result<std::optional<std::string>> first = reader.next();
    // Parsing with exceptions turned off yields a discarded value for bad JSON. A read error, an
    // early end of output and a malformed line therefore all end in the one check below.
    nlohmann::json announced =
        first && first->has_value() ? nlohmann::json::parse(**first, nullptr, false) : nlohmann::json();
    // The object test must come first, since indexing some other kind of value by name throws a
    // different error. A missing port is read as null and so fails the integer test.
    if (!announced.is_object() || !announced["port"].is_number_integer()) {
      throw std::runtime_error("the TLS stand-in did not announce its port");
    }
    port_ = announced["port"].get<int>();
  }

  int port() const { return port_; }
  // The numeric address matches the IP entry in the server's certificate, which clients compare
  // with the host in the URL.
  std::string url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(port_) + path; }
  // The PEM file of the authority that signed the server's certificate.
  std::filesystem::path ca_file() const { return folder_ / "ca.pem"; }
  const std::filesystem::path& folder() const { return folder_.path(); }

  // Replaces every route: {"<path>": <answer>} (see server.mjs).
  void set_routes(const nlohmann::json& routes) const {
    // The new table is written beside the old one and renamed over it. A rename within one folder
    // is atomic, so a reader finds the old table or the new one, never half of one. The stream is
    // a temporary object and closes at the end of its statement, before the rename.
    std::filesystem::path temporary = folder_ / "routes.json.tmp";
    std::ofstream(temporary, std::ios::binary) << nlohmann::json{{"routes", routes}}.dump();
    std::filesystem::rename(temporary, folder_ / "routes.json");
  }
  // This replaces the whole table: after calls for /a and then /b, /b is the one route left.
  void route(const std::string& path, const nlohmann::json& answer) const { set_routes({{path, answer}}); }

  // Every request so far: {"method","path","authorization","bodyBytes"}.
  std::vector<nlohmann::json> requests() const {
    std::vector<nlohmann::json> out;
    // If the log does not exist yet, the loop ends at once and the list is empty.
    std::ifstream in(folder_ / "requests.jsonl");
    for (std::string line; std::getline(in, line);) {
      // A line that is not a whole JSON object is skipped, which covers a record still being
      // written while the log is read.
      nlohmann::json record = nlohmann::json::parse(line, nullptr, false);
      if (record.is_object()) out.push_back(record);
    }
    return out;
  }
  // The paths asked for, in order.
  std::vector<std::string> paths() const {
    std::vector<std::string> out;
    for (const nlohmann::json& r : requests()) out.push_back(r["path"].get<std::string>());
    return out;
  }

 private:
  // Waits for the command to end, so each step can use the files of the one before. The
  // certificate folder is the working folder, which is why the callers pass bare file names, and
  // RANDFILE keeps the random seed file there too.
  static void run(const std::vector<std::string>& argv, const std::filesystem::path& dir) {
    SpawnOptions options;
    options.argv = argv;
    options.environment = {{"PATH", "/usr/bin:/bin"}, {"RANDFILE", (dir / ".rnd").string()}};
    options.working_folder = dir;
    options.stdout_mode = Stdio::Null;
    options.stderr_mode = Stdio::Null;
    Result<ChildProcess> child = spawn(options);
    if (!child || !child->wait().success()) throw std::runtime_error("openssl failed: " + argv[1]);
  }

  // The order matters: first a self-signed authority, then a key and signing request for the
  // server, and last the server certificate signed with the authority's key.
  static void make_certificates(const std::filesystem::path& dir) {
    const std::string openssl = "/usr/bin/openssl";
    // Clients match the host against these alternative names, so both the address and localhost
    // are listed. The file is closed when the statement ends, before openssl reads it.
    std::ofstream(dir / "server.ext") << "subjectAltName=IP:127.0.0.1,DNS:localhost\n"
                                         "basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n";
    run({openssl,
         "req",
         "-x509",
         "-newkey",
         "ec",
         "-pkeyopt",
         "ec_paramgen_curve:prime256v1",
         "-nodes",
         "-keyout",
         "ca.key",
         "-out",
         "ca.pem",
         "-days",
         "2",
         "-subj",
         "/CN=Quillmar test authority",
         "-addext",
         "basicConstraints=critical,CA:TRUE",
         "-addext",
         "keyUsage=critical,keyCertSign,cRLSign"},
        dir);
    run({openssl, "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", "server.key",
         "-out", "server.csr", "-subj", "/CN=127.0.0.1"},
        dir);
    // The extensions must be given here, because the signing request made above carries none. The
    // folder is new and has no serial number file, so openssl is told to create one.
    run({openssl, "x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial", "-out",
         "server.pem", "-days", "2", "-extfile", "server.ext"},
        dir);
  }

  // Members are destroyed in reverse order, so the folder is declared first to outlast the process
  // object that depends on its files.
  TempFolder folder_;
  // Optional because the process can be started only after the constructor has written the files
  // it needs.
  std::optional<ChildProcess> child_;
  int port_ = 0;
};

}  // namespace quillmar::testing
