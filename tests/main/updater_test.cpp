/*
 * Exercises the updater from key parsing to the replaced executable. Signature files made with a
 * test key are parsed and verified, manifests are compared with a running version, and packages
 * come from a local TLS server. TestKey produces the public key and the signatures alike, so a
 * test can hand the updater a matching, altered or mismatched set. The end-to-end tests set the
 * server's routes first, run check_for_update, and pass its result to download_and_install with a
 * progress sink that logs into a vector. SealedFolder makes an install folder unwritable for one
 * scope, after which the same update is tried again.
 */
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sodium.h>
#include <sys/ioctl.h>

#include <fstream>

#include "common/temp_folder.h"
#include "common/tls_stand_in.h"
#include "main/app_config.h"
#include "main/updater.h"
#include "support/files.h"
#include "support/random.h"

namespace quillmar {
namespace {

// The stand-ins' test key, signing as minisign does.
struct TestKey {
  // Both halves are derived from one seed in the constructor, so each run signs with the same
  // pair.
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> pk;
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> sk;
  // Raw bytes, not hex. It goes into the public key and into the signatures, which is how the
  // verifier pairs them.
  std::string key_id;

  // sodium_init returns 0 the first time, 1 when the library is already set up and -1 on failure.
  // Several tests build a TestKey in one process, so 1 has to pass too.
  TestKey() {
    EXPECT_GE(sodium_init(), 0);
    std::ifstream in(std::string(QUILLMAR_SOURCE_DIR) + "/stand-ins/update-key/test-key.json");
    nlohmann::json key = nlohmann::json::parse(in);
    // Takes two hex digits per byte: "0aff" gives the bytes 0x0a and 0xff. A character that is no
    // hex digit at the start of a pair makes std::stoi throw.
    auto bytes = [](const std::string& hex) {
      std::string out;
      for (size_t i = 0; i < hex.size(); i += 2)
        out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
      return out;
    };
    std::string seed = bytes(key["seed"]);
    key_id = bytes(key["keyId"]);
    // The call takes no length and reads 32 bytes, so the seed in the JSON file must hold at least
    // 64 hex digits.
    crypto_sign_seed_keypair(pk.data(), sk.data(), reinterpret_cast<const unsigned char*>(seed.data()));
  }

  // Returns the raw 64 signature bytes; callers encode them. The length output is null because an
  // Ed25519 signature has a fixed size, which the string already has before the call.
  std::string sign(std::string_view data) const {
    std::string out(crypto_sign_BYTES, '\0');
    crypto_sign_detached(reinterpret_cast<unsigned char*>(out.data()), nullptr,
                         reinterpret_cast<const unsigned char*>(data.data()), data.size(), sk.data());
    return out;
  }

  // Encoded twice: the key line is base64 of "Ed", the id and the 32 key bytes, and the comment
  // line together with that key line is then encoded again as one string.
  // parse_minisign_public_key expects both layers.
  std::string public_file() const {
    return base64_encode(
        "untrusted comment: test key\n" +
        base64_encode("Ed" + key_id + std::string(reinterpret_cast<const char*>(pk.data()), pk.size())) + "\n");
  }

  // The signature file of `data`, as text; `prehash` signs its BLAKE2b-512.
  std::string signature_file(std::string_view data, bool prehash = false, std::string comment = "timestamp:0") const {
    // The first signature covers the data itself or, with `prehash`, its 64-byte digest. The tag
    // written below, "Ed" or "ED", tells the verifier which of the two to check, so tag and
    // message must change together.
    std::string message(data);
    if (prehash) {
      std::string digest(64, '\0');
      crypto_generichash(reinterpret_cast<unsigned char*>(digest.data()), 64,
                         reinterpret_cast<const unsigned char*>(data.data()), data.size(), nullptr, 0);
      message = digest;
    }
    // The second signature covers the raw bytes of the first followed by the comment text without
    // its "trusted comment: " label. Changing either the signature or the comment therefore breaks
    // it.
    std::string sig = sign(message);
    return "untrusted comment: sig\n" + base64_encode((prehash ? "ED" : "Ed") + key_id + sig) +
           "\ntrusted comment: " + comment + "\n" + base64_encode(sign(sig + comment)) + "\n";
  }
};

// Untouched files verify under both algorithms. After that one thing at a time is altered, so that
// each refusal can be tied to its own check by the message it gives.
TEST(Updater, VerifiesMinisignSignaturesOfBothAlgorithmsAndRefusesEveryAlteration) {
  TestKey key;
  auto public_key = parse_minisign_public_key(key.public_file());
  ASSERT_TRUE(public_key.ok()) << public_key.error();
  const std::string package = "the new executable";
  for (bool prehash : {false, true}) {
    auto signature = parse_minisign_signature(key.signature_file(package, prehash));
    ASSERT_TRUE(signature.ok()) << signature.error();
    EXPECT_TRUE(verify_minisign(*public_key, *signature, package).ok());
    EXPECT_EQ(verify_minisign(*public_key, *signature, package + "!").error(),
              "The update signature does not match the package.");
  }
  std::string file = key.signature_file(package);
  std::string forged_comment = file;
  // The replacement has the same length and leaves the file well formed, so parsing still
  // succeeds. The package signature also still matches; just the second signature, over the
  // comment, can fail.
  forged_comment.replace(forged_comment.find("timestamp:0"), 11, "timestamp:9");
  auto forged = parse_minisign_signature(forged_comment);
  ASSERT_TRUE(forged.ok());
  EXPECT_EQ(verify_minisign(*public_key, *forged, package).error(),
            "The update signature's trusted comment does not match.");
  MinisignPublicKey other = *public_key;
  // Flips one bit of the id and leaves the key bytes alone. The signature itself would still
  // verify, so the refusal has to come from comparing ids.
  other.key_id[0] ^= 1;
  EXPECT_EQ(verify_minisign(other, *parse_minisign_signature(file), package).error(),
            "The update was signed with another key.");
  // Three shapes that must fail at parsing: an empty text, base64 lines that decode to 3 bytes
  // where a tag, id and signature are needed, and a file cut off before its trusted comment.
  for (std::string bad : {std::string(""), std::string("untrusted comment: x\nAAAA\ntrusted comment: y\nAAAA\n"),
                          file.substr(0, file.find("trusted comment"))}) {
    EXPECT_FALSE(parse_minisign_signature(bad).ok()) << bad;
  }
}

// Three outcomes are told apart: a newer version gives a value, the same or an older one gives
// success without a value, and an unusable manifest gives an error.
TEST(Updater, ReadsOurManifestAndOffersOnlyANewerVersion) {
  // Complete manifest in which just the version and address vary. Its signature is not verified at
  // this stage; reading the manifest merely carries it along.
  auto manifest = [](const std::string& version, const std::string& url = "https://u.example/q") {
    return nlohmann::json{{"version", version},
                          {"notes", "n"},
                          {"pub_date", "2026-12-01T00:00:00Z"},
                          {"platforms", {{"linux-x86_64", {{"url", url}, {"signature", "c2ln"}}}}}}
        .dump();
  };
  auto found = read_update_manifest(manifest("0.5.0"), "0.4.0-alpha.2");
  ASSERT_TRUE(found.ok()) << found.error();
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->url, "https://u.example/q");
  EXPECT_EQ(update_answer(**found)["currentVersion"], "0.4.0-alpha.2");
  // The arrow looks through the outer result into the optional: "no update" is a success that
  // holds nothing. 0.3.9 is older than 0.4.0-alpha.2, so it is not offered either.
  EXPECT_FALSE(read_update_manifest(manifest("0.4.0-alpha.2"), "0.4.0-alpha.2")->has_value());
  EXPECT_FALSE(read_update_manifest(manifest("0.3.9"), "0.4.0-alpha.2")->has_value());
  // The version is newer here, so the refusal comes from the plain http address. The next two lack
  // the platforms or are not an object at all.
  EXPECT_FALSE(read_update_manifest(manifest("0.5.0", "http://u.example/q"), "0.4.0").ok());
  EXPECT_FALSE(read_update_manifest("{\"version\":\"0.5.0\"}", "0.4.0").ok());
  EXPECT_FALSE(read_update_manifest("[]", "0.4.0").ok());
  EXPECT_EQ(fill_update_endpoint("https://x/{{target}}/{{current_version}}/latest.json", "1.0.0"),
            "https://x/linux-x86_64/1.0.0/latest.json");
}

// Manifests from the server that lack members or give them the wrong type:
// each is refused with its text, never read past what it holds.
TEST(Updater, RefusesAManifestWithMissingOrMistypedMembers) {
  // Two sentences separate a broken manifest from one that has no entry for this platform. An
  // entry of null is broken, while `platforms` itself being null or a list counts as offering
  // nothing. The row with version 0.5 as a number has empty platforms as well and still expects
  // the first sentence, so the version is examined first.
  const std::string invalid = "The update manifest is invalid.";
  const std::string nothing = "The update manifest offers nothing for linux-x86_64.";
  const struct {
    const char* manifest;
    std::string error;
  } cases[] = {
      {R"({"version":"0.5.0","platforms":{"linux-x86_64":{"signature":"c2ln"}}})", invalid},
      {R"({"version":"0.5.0","platforms":{"linux-x86_64":{"url":"https://u.example/q"}}})", invalid},
      {R"({"version":"0.5.0","platforms":{"linux-x86_64":{}}})", invalid},
      {R"({"version":"0.5.0","platforms":{"linux-x86_64":{"url":1,"signature":"c2ln"}}})", invalid},
      {R"({"version":"0.5.0","platforms":{"linux-x86_64":["url","signature"]}})", invalid},
      {R"({"version":"0.5.0","platforms":{"linux-x86_64":null}})", invalid},
      {R"({"version":"0.5.0","platforms":{"other":{"url":"https://u.example/q","signature":"c2ln"}}})", nothing},
      {R"({"version":"0.5.0","platforms":[]})", nothing},
      {R"({"version":"0.5.0","platforms":null})", nothing},
      {R"({"version":0.5,"platforms":{}})", invalid},
      {R"({"platforms":{}})", invalid},
      {R"("0.5.0")", invalid},
      {"{\"version\":\"0.5.0\",\"platforms\":{\"linux-x86_64\":{\"url\"", invalid},
  };
  for (const auto& c : cases) {
    auto found = read_update_manifest(c.manifest, "0.4.0");
    ASSERT_FALSE(found.ok()) << c.manifest;
    EXPECT_EQ(found.error(), c.error) << c.manifest;
  }
  // Wrongly typed optional members are passed over.
  auto found = read_update_manifest(
      R"({"version":"0.5.0","notes":7,"pub_date":null,"platforms":{"linux-x86_64":{"url":"https://u.example/q","signature":"c2ln"}}})",
      "0.4.0");
  ASSERT_TRUE(found.ok()) << found.error();
  ASSERT_TRUE(found->has_value());
  EXPECT_FALSE((*found)->notes.has_value());
  EXPECT_FALSE((*found)->date.has_value());
}

// Two rounds run against the same installed file: first with a signature made for other data, then
// with the right one. The old content shows that a refused package leaves the installation as it
// was.
TEST(Updater, InstallsOnlyAVerifiedPackage) {
  TestKey key;
  testing::TlsStandIn server;
  testing::TempFolder folder;
  const std::string package = "#!/bin/sh\necho new\n";
  testing::write_file(folder / "package", package);
  const std::filesystem::path installed = folder / "quillmar";
  testing::write_file(installed, "old");
  // The signature file has several lines, so it is base64-encoded once more to travel as one JSON
  // string.
  auto manifest = [&](const std::string& signature) {
    return nlohmann::json{
        {"version", "9.0.0"},
        {"platforms", {{"linux-x86_64", {{"url", server.url("/package")}, {"signature", base64_encode(signature)}}}}}}
        .dump();
  };
  // The endpoint keeps its placeholders. The server has a route just for the filled-in path, so a
  // successful check also shows that they were replaced.
  UpdaterPlugin plugin{{server.url("/{{target}}/{{current_version}}/latest.json")},
                       *parse_minisign_public_key(key.public_file()),
                       HttpsTrust{server.ca_file()},
                       installed};
  std::vector<std::string> events;
  // The callbacks hold `events` by reference, so the vector has to outlive the sink. A download of
  // unknown size would be logged as "started 0".
  UpdateProgressSink progress{
      [&](std::optional<uint64_t> n) { events.push_back("started " + std::to_string(n.value_or(0))); },
      [&](uint64_t n) { events.push_back("chunk " + std::to_string(n)); }, [&] { events.push_back("finished"); }};

  // The manifest is valid and its signature parses, so the check offers the update. The mismatch
  // can show up no earlier than when the package has been fetched.
  server.set_routes({{"/linux-x86_64/1.0.0/latest.json", {{"body", manifest(key.signature_file("something else"))}}},
                     {"/package", {{"bodyFile", (folder / "package").string()}}}});
  auto found = check_for_update(plugin, "1.0.0", std::chrono::seconds(10));
  ASSERT_TRUE(found.ok()) << found.error();
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ(download_and_install(plugin, **found, progress).error(),
            "The update signature does not match the package.");
  EXPECT_EQ(*read_whole_file(installed), "old");
  // The package is 19 bytes long, so the last event is "chunk 19". It was received in full before
  // the signature was refused, and "finished" is not sent for a refused package.
  EXPECT_EQ(events.back(), "chunk " + std::to_string(package.size()));

  server.set_routes({{"/linux-x86_64/1.0.0/latest.json", {{"body", manifest(key.signature_file(package))}}},
                     {"/package", {{"bodyFile", (folder / "package").string()}}}});
  // Without this, front() below would still show an event from the refused round.
  events.clear();
  found = check_for_update(plugin, "1.0.0", std::chrono::seconds(10));
  ASSERT_TRUE(found.ok() && found->has_value());
  Status done = download_and_install(plugin, **found, progress);
  ASSERT_TRUE(done.ok()) << done.error();
  EXPECT_EQ(*read_whole_file(installed), package);
  // The mask picks out the owner's execute bit and ignores the others. Replacing the content alone
  // would not do, since a program without that bit cannot be started.
  EXPECT_EQ(std::filesystem::status(installed).permissions() & std::filesystem::perms::owner_exec,
            std::filesystem::perms::owner_exec);
  EXPECT_EQ(events.front(), "started " + std::to_string(package.size()));
  EXPECT_EQ(events.back(), "finished");
}

// A folder nobody may write to, root included: read-only by its mode and,
// where the file system allows it, immutable (which binds root too).
class SealedFolder {
 public:
  // The mode goes first: once a folder is immutable, its permissions can no longer be changed.
  explicit SealedFolder(const std::filesystem::path& path) : path_(path) {
    std::filesystem::permissions(path_, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec |
                                            std::filesystem::perms::group_read | std::filesystem::perms::group_exec |
                                            std::filesystem::perms::others_read | std::filesystem::perms::others_exec);
    set_immutable(true);
  }
  // Undone in reverse order, because changing the mode fails while the flag is set. The owner's
  // rights must be back before the surrounding temporary folder can delete what is inside.
  ~SealedFolder() {
    set_immutable(false);
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add);
  }
  // Whether this process really cannot create a file in it.
  bool sealed() const {
    // Tries it out instead of trusting the mode, since root passes over mode bits and setting the
    // flag may have failed silently. The folder must hold no file named "probe": O_EXCL would then
    // fail and be taken for sealed.
    std::filesystem::path probe = path_ / "probe";
    int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (fd < 0) return true;
    ::close(fd);
    ::unlink(probe.c_str());
    return false;
  }

 private:
  // Reads the flags first and changes one bit, so the others survive: 0x80000 becomes 0x80010 when
  // switched on and 0x80000 again when switched off. Failures are ignored because file systems may
  // lack these flags and setting this one needs a privilege; sealed() tells whether it worked.
  void set_immutable(bool on) {
    int fd = ::open(path_.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0) return;
    int flags = 0;
    if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
      flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
      (void)::ioctl(fd, FS_IOC_SETFLAGS, &flags);
    }
    ::close(fd);
  }
  std::filesystem::path path_;
};

// The folder must be tested before the package is requested. The progress events, the server's
// list of paths and the folder's content each confirm that nothing was started.
TEST(Updater, RefusesAnInstallFolderItCannotWriteBeforeDownloading) {
  TestKey key;
  testing::TlsStandIn server;
  testing::TempFolder folder;
  const std::string package = "#!/bin/sh\necho new\n";
  testing::write_file(folder / "package", package);
  const std::filesystem::path bin = folder / "bin";
  std::filesystem::create_directory(bin);
  const std::filesystem::path installed = bin / "quillmar";
  testing::write_file(installed, "old");
  server.set_routes({{"/linux-x86_64/1.0.0/latest.json",
                      {{"body", nlohmann::json{{"version", "9.0.0"},
                                               {"platforms",
                                                {{"linux-x86_64",
                                                  {{"url", server.url("/package")},
                                                   {"signature", base64_encode(key.signature_file(package))}}}}}}
                                    .dump()}}},
                     {"/package", {{"bodyFile", (folder / "package").string()}}}});
  UpdaterPlugin plugin{{server.url("/{{target}}/{{current_version}}/latest.json")},
                       *parse_minisign_public_key(key.public_file()),
                       HttpsTrust{server.ca_file()},
                       installed};
  // Done before the folder is sealed, so the same offer serves both the refused attempt and the
  // later one.
  auto found = check_for_update(plugin, "1.0.0", std::chrono::seconds(10));
  ASSERT_TRUE(found.ok() && found->has_value()) << (found.ok() ? "no update" : found.error());

  std::vector<std::string> events;
  UpdateProgressSink progress{[&](std::optional<uint64_t>) { events.push_back("started"); },
                              [&](uint64_t) { events.push_back("chunk"); }, [&] { events.push_back("finished"); }};
  {
    // The inner block ends the sealing before the second attempt. A skip returns from the test
    // here, and the destructor still unseals the folder on the way out.
    SealedFolder sealed(bin);
    if (!sealed.sealed()) GTEST_SKIP() << "this file system lets this user write to any folder";
    Status refused = download_and_install(plugin, **found, progress);
    EXPECT_EQ(refused.error(),
              "Quillmar cannot update itself: its folder " + bin.string() +
                  " is not writable. Install the new version the way this copy was installed, with its package.");
  }
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(server.paths(), std::vector<std::string>{"/linux-x86_64/1.0.0/latest.json"});
  EXPECT_EQ(*read_whole_file(installed), "old");
  // The empty braces stand for the end iterator, so the vector lists the whole folder. One entry
  // means that neither a temporary nor the probe was left behind.
  EXPECT_EQ(std::vector<std::filesystem::path>(std::filesystem::directory_iterator(bin), {}),
            std::vector<std::filesystem::path>{installed});

  // Writable again, with a temporary left behind by an interrupted install: the update goes in.
  testing::write_file(bin / "quillmar.update", "half");
  Status done = download_and_install(plugin, **found, progress);
  ASSERT_TRUE(done.ok()) << done.error();
  EXPECT_EQ(*read_whole_file(installed), package);
  // The stale "half" neither blocked the install nor ended up in the result, and its file is gone
  // afterwards.
  EXPECT_FALSE(std::filesystem::exists(bin / "quillmar.update"));
}

// Takes the configuration the application itself builds, so a damaged key or endpoint in it fails
// here and not on a user's machine.
TEST(Updater, ConfigurationRegistersWithoutNetwork) {
  ApplicationContext c = build_application_context();
  // 152 base64 characters decode to 112 to 114 bytes: a comment line plus the 56 characters that
  // encode a 42-byte key.
  ASSERT_EQ(c.updater.pubkey.size(), 152u);
  auto plugin = register_updater(c.updater);
  ASSERT_TRUE(plugin.ok()) << plugin.error();
  ASSERT_EQ(plugin->endpoints.size(), 1u);
  const std::string& endpoint = plugin->endpoints[0];
  // Searching backwards from position 0 can match just at the start, which makes this a prefix
  // test.
  EXPECT_EQ(endpoint.rfind("https://", 0), 0u);
  // The expected ending is 52 characters long. Its placeholders must still be there after
  // registration, since they are filled in for each check. An endpoint shorter than that makes
  // substr throw.
  EXPECT_EQ(endpoint.substr(endpoint.size() - 52), "/quillmar/{{target}}/{{current_version}}/latest.json");
  EXPECT_EQ(c.version_text, "0.4.0-alpha.2");
  // The parsed version must print like the text, so its pre-release part is not lost.
  EXPECT_EQ(to_string(c.version), "0.4.0-alpha.2");
}

TEST(Updater, RefusesKeysThatAreNotMinisignPublicKeys) {
  auto file = [](const std::string& text) { return base64_encode(text); };
  // Two tag letters, 8 id bytes and 32 key bytes make 42. The bad keys below break the base64, the
  // comment line, the tag or, with 41 bytes, the length.
  std::string key42 = "Ed" + std::string(40, 'k');
  EXPECT_TRUE(parse_minisign_public_key(file("untrusted comment: x\n" + base64_encode(key42) + "\n")).ok());
  for (std::string bad : {std::string("not base64!"), file("no comment\n" + base64_encode(key42)),
                          file("untrusted comment: x\n" + base64_encode("Ex" + std::string(40, 'k'))),
                          file("untrusted comment: x\n" + base64_encode("Ed" + std::string(39, 'k')))}) {
    EXPECT_FALSE(parse_minisign_public_key(bad).ok()) << bad;
  }
  // The key holds the 42 bytes accepted above, but the endpoint is plain http.
  EXPECT_FALSE(
      register_updater({{"http://insecure/latest.json"}, file("untrusted comment: x\n" + base64_encode(key42))}).ok());
}

}  // namespace
}  // namespace quillmar
