#include <gtest/gtest.h>

#include "main/app_config.h"
#include "main/updater.h"
#include "support/random.h"

namespace quillmar {
namespace {

TEST(Updater, ConfigurationRegistersWithoutNetwork) {
  ApplicationContext c = build_application_context();
  ASSERT_EQ(c.updater.pubkey.size(), 152u);
  auto plugin = register_updater(c.updater);
  ASSERT_TRUE(plugin.ok()) << plugin.error();
  ASSERT_EQ(plugin->endpoints.size(), 1u);
  const std::string& endpoint = plugin->endpoints[0];
  EXPECT_EQ(endpoint.rfind("https://", 0), 0u);
  EXPECT_EQ(endpoint.substr(endpoint.size() - 52), "/quillmar/{{target}}/{{current_version}}/latest.json");
  EXPECT_EQ(c.version_text, "0.4.0-alpha.2");
  EXPECT_EQ(to_string(c.version), "0.4.0-alpha.2");
}

TEST(Updater, RefusesKeysThatAreNotMinisignPublicKeys) {
  auto file = [](const std::string& text) { return base64_encode(text); };
  std::string key42 = "Ed" + std::string(40, 'k');
  EXPECT_TRUE(parse_minisign_public_key(file("untrusted comment: x\n" + base64_encode(key42) + "\n")).ok());
  for (std::string bad : {std::string("not base64!"), file("no comment\n" + base64_encode(key42)),
                          file("untrusted comment: x\n" + base64_encode("Ex" + std::string(40, 'k'))),
                          file("untrusted comment: x\n" + base64_encode("Ed" + std::string(39, 'k')))}) {
    EXPECT_FALSE(parse_minisign_public_key(bad).ok()) << bad;
  }
  EXPECT_FALSE(register_updater({{"http://insecure/latest.json"}, file("untrusted comment: x\n" + base64_encode(key42))}).ok());
}

}  // namespace
}  // namespace quillmar
