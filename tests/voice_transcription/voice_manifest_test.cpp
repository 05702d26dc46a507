/*
 * Checks which voice manifests are accepted or refused, and then how files are fetched over HTTPS.
 * The manifest tests take a valid JSON manifest from a helper, alter it, write it out as text and
 * parse it for linux/x64, so no network is involved. The download tests start a TLS server on
 * loopback, set its behaviour through routes, and fetch from it with a client that trusts its CA
 * file. Failures come back as short codes in a Result, and the tests compare those.
 */
#include "voice_transcription/voice_manifest.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "common/scoped_env.h"
#include "common/text.h"
#include "common/tls_stand_in.h"
#include "gtest/gtest.h"
#include "platform/https.h"
#include "voice_transcription/voice_fixture.h"

namespace quillmar {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using testing::TlsStandIn;
using namespace voice_transcription;

// Leaves the loopback switch off, so a test that needs it calls parse_manifest itself. Without a
// model, the manifest's own defaultModel decides.
Result<VoiceComponentManifest> parse(const ordered_json& manifest,
                                     const std::optional<std::string>& model = std::nullopt) {
  return parse_manifest(write_compact(manifest), "linux", "x64", false, model);
}

TEST(SafeFileNameTest, AllowsOnlyPlainNames) {
  // Dots are fine inside a name but not at its start, which also rules out "." and "..". The
  // length limit is 128 bytes.
  const std::pair<std::string, bool> cases[] = {
      {"ggml-base.en.bin", true},
      {"a..b", true},
      {"A_b-9", true},
      {testing::repeat("a", 128), true},
      {".hidden", false},
      {"", false},
      {testing::repeat("a", 129), false},
      {"a/b", false},
      {"a b", false},
      {"..", false},
      {".", false},
      {"é", false},
      {"a\\b", false},
  };
  for (const auto& [name, safe] : cases) EXPECT_EQ(is_safe_file_name(name), safe) << name;
}

TEST(ManifestUrlTest, TheBuiltInAddressUnlessTheSwitchIsOn) {
  testing::ScopedEnv variable("SOLVAN_DESKTOP_VOICE_MANIFEST_URL", "  https://elsewhere.example/m.json \n");
  EXPECT_EQ(manifest_url(false), "https://updates.solvanloom.com/solvan-desktop/voice/manifest.json");
  EXPECT_EQ(manifest_url(true), "https://elsewhere.example/m.json");
  testing::ScopedEnv blank("SOLVAN_DESKTOP_VOICE_MANIFEST_URL", "   ");
  EXPECT_EQ(manifest_url(true), kDefaultManifestUrl);
}

TEST(LoopbackHttpTest, ComparesTheHostExactly) {
  const std::pair<std::string, bool> cases[] = {
      {"http://127.0.0.1:8080/m.json", true},
      {"http://localhost:9/x", true},
      {"http://127.0.0.1/", true},
      {"http://localhost.evil.example/x", false},
      {"http://127.0.0.1.evil.example/x", false},
      {"https://127.0.0.1/x", false},
      {"http://localhost", true},  // exactly 16 bytes
      {"http://10.0.0.1/xxxxxxxx", false},
  };
  for (const auto& [address, loopback] : cases) EXPECT_EQ(loopback_http(address), loopback) << address;
}

TEST(ParseManifestTest, ReducesToThisBuildAndTheChosenModel) {
  ordered_json manifest = testing::valid_manifest("https://files.example");
  manifest["componentVersion"] = " 1.7.2 ";
  manifest["extra"] = {{"ignored", true}};
  // A copy of the first model, so digest and URL stay valid. The size set below is 768 MiB, the
  // largest a model may have.
  ordered_json second = manifest["models"][0];
  second["id"] = "small";
  second["fileName"] = "model-small.bin";
  second["sizeBytes"] = 805306368;
  manifest["models"].push_back(second);
  Result<VoiceComponentManifest> parsed = parse(manifest);
  ASSERT_TRUE(parsed.ok()) << parsed.error();
  EXPECT_EQ(parsed->component_version, " 1.7.2 ");
  EXPECT_EQ(parsed->executable.file_name, "engine");
  EXPECT_EQ(parsed->model_id, "base.en");
  EXPECT_EQ(parsed->model.file_name, "model-base.bin");
  EXPECT_EQ(write_compact(catalog_json(parsed->catalog)),
            R"({"componentVersion":" 1.7.2 ","defaultModel":"base.en","models":[{"id":"base.en","sizeBytes":11},)"
            R"({"id":"small","sizeBytes":805306368}]})");
  Result<VoiceComponentManifest> small = parse(manifest, "small");
  ASSERT_TRUE(small.ok());
  EXPECT_EQ(small->model.file_name, "model-small.bin");
  // An empty string is a choice, not the absence of one: it matches no id and does not fall back
  // to the default. Ids are compared with their case, so "Small" does not find "small".
  EXPECT_EQ(parse(manifest, "").error(), "voice_model_unknown");
  EXPECT_EQ(parse(manifest, "Small").error(), "voice_model_unknown");

  // Two models with one id: both listed, the first taken.
  manifest["models"][1]["id"] = "base.en";
  Result<VoiceComponentManifest> twice = parse(manifest, "base.en");
  ASSERT_TRUE(twice.ok());
  EXPECT_EQ(twice->catalog.models.size(), 2u);
  EXPECT_EQ(twice->model.file_name, "model-base.bin");
}

TEST(ParseManifestTest, RefusesWhatBreaksItsRules) {
  using Change = std::function<void(ordered_json&)>;
  // The reference return types matter: a lambda returning plain auto would hand back a copy, and
  // the edits in the table would never reach the manifest.
  auto exe = [](ordered_json& m) -> ordered_json& { return m["executables"][0]; };
  auto model = [](ordered_json& m) -> ordered_json& { return m["models"][0]; };
  struct Case {
    const char* what;
    Change change;
    std::string code;  // empty: accepted
  };
  const std::string invalid = "voice_manifest_invalid";
  // The caps are 96 MiB for the executable (96 * 1048576 = 100663296) and 768 MiB for a model,
  // each tried at the limit and one byte above. Sizes must be JSON integers: 1500.0 is refused
  // though its value is whole.
  const std::vector<Case> cases = {
      {"version of 64 bytes", [](auto& m) { m["componentVersion"] = testing::repeat("v", 64); }, ""},
      {"version of 65 bytes", [](auto& m) { m["componentVersion"] = testing::repeat("v", 65); }, invalid},
      {"blank version", [](auto& m) { m["componentVersion"] = " \t "; }, invalid},
      {"version a number", [](auto& m) { m["componentVersion"] = 1; }, invalid},
      {"schema 1.0.1", [](auto& m) { m["schemaVersion"] = "1.0.1"; }, invalid},
      {"product in other case", [](auto& m) { m["product"] = "solvan desktop"; }, invalid},
      {"another component", [](auto& m) { m["component"] = "whisper"; }, invalid},
      {"size 0", [&](auto& m) { model(m)["sizeBytes"] = 0; }, invalid},
      {"size -1", [&](auto& m) { model(m)["sizeBytes"] = -1; }, invalid},
      {"size 1500.0", [&](auto& m) { model(m)["sizeBytes"] = 1500.0; }, invalid},
      {"size a text", [&](auto& m) { model(m)["sizeBytes"] = "1500"; }, invalid},
      {"executable at its cap", [&](auto& m) { exe(m)["sizeBytes"] = 100663296; }, ""},
      {"executable over its cap", [&](auto& m) { exe(m)["sizeBytes"] = 100663297; }, invalid},
      {"model at its cap", [&](auto& m) { model(m)["sizeBytes"] = 805306368; }, ""},
      {"model over its cap", [&](auto& m) { model(m)["sizeBytes"] = 805306369; }, invalid},
      {"digest in capitals", [&](auto& m) { model(m)["sha256"] = std::string(64, 'A'); }, invalid},
      {"digest of 63", [&](auto& m) { model(m)["sha256"] = std::string(63, 'a'); }, invalid},
      {"digest of 65", [&](auto& m) { exe(m)["sha256"] = std::string(65, 'a'); }, invalid},
      {"http url", [&](auto& m) { exe(m)["url"] = "http://files.example/engine"; }, invalid},
      {"HTTPS url", [&](auto& m) { model(m)["url"] = "HTTPS://files.example/m"; }, invalid},
      {"hidden file name", [&](auto& m) { model(m)["fileName"] = ".model"; }, invalid},
      {"file name with a slash", [&](auto& m) { exe(m)["fileName"] = "bin/engine"; }, invalid},
      {"unsafe model id",
       [&](auto& m) {
         // The default moves along with the id, since otherwise the refusal could come from a
         // default that is not listed.
         model(m)["id"] = "a b";
         m["defaultModel"] = "a b";
       },
       invalid},
      {"model named like the executable", [&](auto& m) { model(m)["fileName"] = "engine"; }, invalid},
      {"empty models", [](auto& m) { m["models"] = ordered_json::array(); }, invalid},
      {"default not listed", [](auto& m) { m["defaultModel"] = "large"; }, invalid},
      {"a model that is not an object", [](auto& m) { m["models"].push_back(7); }, invalid},
      {"a broken second model",
       [&](auto& m) {
         // The default model stays good and only the added one has a bad digest, so models that
         // were not chosen are checked too.
         ordered_json extra = model(m);
         extra["id"] = "other";
         extra["sha256"] = "x";
         m["models"].push_back(extra);
       },
       invalid},
      {"only linux/aarch64, broken models too",
       [&](auto& m) {
         // Two faults at once, and the platform code wins: a build without an executable is
         // reported before the models are judged.
         exe(m)["architecture"] = "aarch64";
         m["models"] = ordered_json::array({1, 2});
       },
       "voice_platform_unsupported"},
      {"a broken entry for another build",
       [&](auto& m) {
         // Both inserts go to the front, giving "junk", the macos entry, then the good one. The
         // parser has to step over two unusable entries to reach its own.
         m["executables"].insert(m["executables"].begin(),
                                 ordered_json{{"platform", "macos"}, {"architecture", "x64"}});
         m["executables"].insert(m["executables"].begin(), ordered_json("junk"));
       },
       ""},
      {"executables not a list", [](auto& m) { m["executables"] = ordered_json::object(); }, invalid},
      {"duplicate key", [](auto& m) { m["__dup"] = 1; }, invalid},
  };
  for (const Case& c : cases) {
    ordered_json manifest = testing::valid_manifest("https://files.example");
    c.change(manifest);
    std::string text = write_compact(manifest);
    // A JSON object in memory cannot hold a key twice, so the repeat is made in the text:
    // substr(1) drops the opening brace, and a new one with an extra schemaVersion goes in front.
    if (std::string(c.what) == "duplicate key") text = R"({"schemaVersion":"1.0.0",)" + text.substr(1);
    Result<VoiceComponentManifest> parsed = parse_manifest(text, "linux", "x64", false, std::nullopt);
    if (c.code.empty()) {
      EXPECT_TRUE(parsed.ok()) << c.what << ": " << parsed.error();
    } else {
      ASSERT_FALSE(parsed.ok()) << c.what;
      EXPECT_EQ(parsed.error(), c.code) << c.what;
    }
  }
  EXPECT_EQ(parse_manifest("[1]", "linux", "x64", false, std::nullopt).error(), "voice_manifest_invalid");
  EXPECT_EQ(parse_manifest("{", "linux", "x64", false, std::nullopt).error(), "voice_manifest_invalid");
  // Trailing spaces are legal JSON, so the refusal comes from the size of the text and not from
  // its content.
  std::string padded = write_compact(testing::valid_manifest("https://f")) + std::string(70000, ' ');
  EXPECT_EQ(parse_manifest(padded, "linux", "x64", false, std::nullopt).error(), "voice_manifest_invalid");
}

TEST(ParseManifestTest, LoopbackSwitchAcceptsOnlyLoopbackHttp) {
  ordered_json manifest = testing::valid_manifest("http://127.0.0.1:9000");
  EXPECT_EQ(parse(manifest).error(), "voice_manifest_invalid");
  EXPECT_TRUE(parse_manifest(write_compact(manifest), "linux", "x64", true, std::nullopt).ok());
  manifest = testing::valid_manifest("http://localhost.evil.example");
  EXPECT_FALSE(parse_manifest(write_compact(manifest), "linux", "x64", true, std::nullopt).ok());
}

class DownloadTest : public ::testing::Test {
 protected:
  HttpClient client() const { return *http_client(HttpsTrust{server.ca_file()}); }
  Result<std::string> get(const std::string& path, uint64_t cap, std::vector<uint64_t>* progress = nullptr,
                          std::vector<std::optional<uint64_t>>* declared = nullptr) const {
    // Both lists are optional. The first number is a running total, so progress.back() is the last
    // byte count reported, also after a failed download.
    return download(client(), server.url(path), cap, [&](uint64_t received, std::optional<uint64_t> total) {
      if (progress) progress->push_back(received);
      if (declared) declared->push_back(total);
    });
  }

  TlsStandIn server;
};

TEST_F(DownloadTest, GivesTheBodyAndReportsEveryChunk) {
  server.route("/f", {{"bodyBytes", 3000}, {"pieces", 3}, {"pieceDelayMs", 100}});
  std::vector<uint64_t> progress;
  std::vector<std::optional<uint64_t>> declared;
  Result<std::string> body = get("/f", 3000, &progress, &declared);
  ASSERT_TRUE(body.ok()) << body.error();
  EXPECT_EQ(*body, std::string(3000, 'x'));
  ASSERT_GE(progress.size(), 3u);
  EXPECT_EQ(progress.back(), 3000u);
  for (const auto& d : declared) EXPECT_EQ(d, 3000u);

  // A chunked response has no Content-Length, so the total is nullopt in each report. The list is
  // emptied first because it still holds the 3000s from the request above.
  server.route("/f", {{"bodyBytes", 10}, {"chunked", true}});
  declared.clear();
  ASSERT_TRUE(get("/f", 10, nullptr, &declared).ok());
  for (const auto& d : declared) EXPECT_EQ(d, std::nullopt);
}

// A host that takes the connection and never answers: the kernel accepts
// into the backlog of a socket that is never read.
struct SilentHost {
  SilentHost() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Zeroing the address leaves the port at 0, which asks the kernel for a free one; getsockname
    // reads back what it picked, so it must come after bind.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd, 8) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      ADD_FAILURE() << "no listening socket";
    }
    port = ntohs(address.sin_port);
  }
  ~SilentHost() { ::close(fd); }
  std::string url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(port) + path; }
  int fd = -1;
  int port = 0;
};

// The host must answer within the answer time-out; a body under way then
// has the whole time-out. (The answer time-out is cut short here.)
TEST_F(DownloadTest, AHostThatDoesNotAnswerInTimeFailsAndABodyUnderWayGoesOn) {
  SilentHost silent;
  struct Case {
    const char* name;
    std::string address;
    json route;
    bool ok;
  };
  // Three pieces 700 ms apart take at least 1400 ms, past the 800 ms answer time-out set below,
  // yet must succeed because the headers came at once. The null route marks the address that is
  // not on the server.
  const Case cases[] = {
      {"connection taken, no TLS answer", silent.url("/manifest.json"), nullptr, false},
      {"TLS, no response headers", server.url("/late"), {{"delayMs", 60'000}}, false},
      {"headers at once, the body slower than the answer time-out",
       server.url("/slow"),
       {{"bodyBytes", 3000}, {"pieces", 3}, {"pieceDelayMs", 700}},
       true},
  };
  HttpClient quick = client();
  quick.answer_timeout = std::chrono::milliseconds(800);
  for (const Case& c : cases) {
    if (!c.route.is_null()) server.route(c.address.substr(c.address.rfind('/')), c.route);
    Result<std::string> got = download(quick, c.address, 4000, nullptr);
    EXPECT_EQ(got.ok(), c.ok) << c.name << ": " << (got.ok() ? "" : got.error());
    if (!c.ok && !got.ok()) {
      EXPECT_EQ(got.error(), "voice_download_failed") << c.name;
    }
  }
  // The failure says why.
  HttpsRequest request;
  // download answers with a code alone, so the wording is read from https_get directly. With 1200
  // s for the whole request, the 1 s answer time-out is the one that runs out.
  request.url = silent.url("/manifest.json");
  request.answer_timeout = std::chrono::seconds(1);
  request.timeout = std::chrono::seconds(1200);
  Status unanswered = https_get(
      request, HttpsBody{[](int, std::optional<uint64_t>) { return true; }, [](std::string_view) { return true; }});
  ASSERT_FALSE(unanswered.ok());
  EXPECT_EQ(unanswered.error(), "No answer arrived within 1 s.");
}

TEST_F(DownloadTest, ADeclaredLengthOverTheCapFailsBeforeTheBody) {
  // The length is one byte over the cap and no body follows. A client that waited for data would
  // hang, so the early failure and the empty progress list show that the header alone decides.
  server.route("/f", {{"contentLength", 2001}, {"stallAfterHeaders", true}});
  std::vector<uint64_t> progress;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(get("/f", 2000, &progress).error(), "voice_download_failed");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  EXPECT_TRUE(progress.empty());
}

TEST_F(DownloadTest, AChunkedBodyFailsAtTheChunkThatCrossesTheCap) {
  // Without a declared length the cap is applied while reading: totals of 1000 and 2000 pass, and
  // the piece that would make 3000 exceeds 2500. That total is not reported, so the last report
  // stays a multiple of 1000.
  server.route("/f", {{"bodyBytes", 4000}, {"chunked", true}, {"pieces", 4}, {"pieceDelayMs", 150}});
  std::vector<uint64_t> progress;
  EXPECT_EQ(get("/f", 2500, &progress).error(), "voice_download_failed");
  ASSERT_FALSE(progress.empty());
  EXPECT_LE(progress.back(), 2500u);
  EXPECT_EQ(progress.back() % 1000, 0u);
  // Endless: fails as soon as the total passes the cap.
  server.route("/f", {{"endless", true}});
  EXPECT_EQ(get("/f", 1 << 20).error(), "voice_download_failed");
  // Exactly the cap is fine.
  server.route("/f", {{"bodyBytes", 65536}});
  EXPECT_TRUE(get("/f", 65536).ok());
  server.route("/f", {{"bodyBytes", 65537}});
  EXPECT_EQ(get("/f", 65536).error(), "voice_download_failed");
}

TEST_F(DownloadTest, StatusRedirectsAndTrust) {
  server.route("/f", {{"status", 404}});
  EXPECT_EQ(get("/f", 100).error(), "voice_download_failed");
  server.route("/f", {{"status", 500}, {"body", "oops"}});
  EXPECT_EQ(get("/f", 100).error(), "voice_download_failed");
  server.route("/f", {{"status", 302}, {"headers", {{"Location", "http://127.0.0.1:1/x"}}}});
  EXPECT_EQ(get("/f", 100).error(), "voice_download_failed");

  // A chain of n redirects on the server itself, then the file.
  auto chain = [&](int n) {
    // Each hop sends the client to the next and the last one to /end: chain(2) gives /r0 to /r1 to
    // /end. Ten hops are followed, eleven are refused.
    json routes = {{"/end", {{"body", "done"}}}};
    for (int i = 0; i < n; ++i) {
      std::string next = i + 1 == n ? "/end" : "/r" + std::to_string(i + 1);
      routes["/r" + std::to_string(i)] = {{"status", 302}, {"headers", {{"Location", server.url(next)}}}};
    }
    server.set_routes(routes);
  };
  chain(10);
  Result<std::string> followed = get("/r0", 100);
  ASSERT_TRUE(followed.ok()) << followed.error();
  EXPECT_EQ(*followed, "done");
  chain(11);
  EXPECT_EQ(get("/r0", 100).error(), "voice_download_failed");

  server.route("/f", {{"body", "x"}});
  // This second server only lends its CA file. Address, route and cap would all do, so the failure
  // comes from a certificate the client has no reason to trust.
  TlsStandIn other;
  EXPECT_EQ(download(*http_client(HttpsTrust{other.ca_file()}), server.url("/f"), 100, nullptr).error(),
            "voice_download_failed");
  EXPECT_EQ(download(client(), "http://127.0.0.1:1/f", 100, nullptr).error(), "voice_manifest_invalid");
  EXPECT_EQ(download(client(), "https:/", 100, nullptr).error(), "voice_manifest_invalid");
}

}  // namespace
}  // namespace quillmar
