/*
 * Runs parse_web_url over tables of inputs and expected normalized texts, and then looks at the
 * separate fields of parsed URLs. Table rows go through check_all to check, which takes one of two
 * paths: a row without an href must be refused with a message of a fixed shape, and any other row
 * must serialize to its href and parse again to the same text. The rows share no state, so their
 * order does not matter.
 */
#include "support/url.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace quillmar {
namespace {

using namespace std::string_literals;

struct Case {
  std::string input;
  const char* href;  // nullptr: the parse must fail
};

void check(const Case& c) {
  auto url = parse_web_url(c.input);
  if (c.href == nullptr) {
    // The streamed text is evaluated only when the expectation fails, that is, when there is a URL
    // to print.
    EXPECT_FALSE(url.ok()) << "input: " << c.input << "\nparsed as: " << url->href();
    if (!url.ok()) {
      const std::string& e = url.error();
      // rfind with position 0 can match only at the start, so this tests the prefix.
      EXPECT_EQ(e.rfind("invalid URL: ", 0), 0u) << e;
      EXPECT_EQ(e.back(), '.') << e;
    }
    return;
  }
  // A failed ASSERT leaves only this call, so check_all goes on with the next row.
  ASSERT_TRUE(url.ok()) << "input: " << c.input << "\nerror: " << url.error();
  EXPECT_EQ(url->href(), c.href) << "input: " << c.input;
  // The serialization is a fixed point.
  auto again = parse_web_url(url->href());
  // The second parse catches escaping done twice: a space becomes %20, which must then stay %20
  // and not turn into %2520.
  ASSERT_TRUE(again.ok()) << url->href() << ": " << again.error();
  EXPECT_EQ(again->href(), c.href);
}

void check_all(std::initializer_list<Case> cases) {
  for (const Case& c : cases) check(c);
}

TEST(WebUrl, TrimsAndDropsTabsAndNewlines) {
  // Spaces and control characters go at both ends, but tabs, line feeds and carriage returns go
  // anywhere, even inside the scheme: "ht\ttp" is read as "http".
  check_all({
      {"  HTTPS://Example.COM  ", "https://example.com/"},
      {"\x00\x01 http://h/ \x1F"s, "http://h/"},
      {"ht\ttp://h\n/a\r/b\t", "http://h/a/b"},
      {"http://h/a\tb\nc", "http://h/abc"},
      {"http://h/a\x01"
       "b",
       "http://h/a%01b"},  // an inner control is encoded, not trimmed
      {"http://h/a\0b"s, "http://h/a%00b"},
  });
}

TEST(WebUrl, NeedsAScheme) {
  // A scheme starts with a letter and ends at a colon, so "1http:" and "ht tp:" fail, and so does
  // "http" alone. There is no base URL, which is why "//example.com/" is refused too.
  check_all({
      {"", nullptr},
      {"   ", nullptr},
      {"hello world", nullptr},
      {"example.com/x", nullptr},
      {"//example.com/", nullptr},
      {"1http://h/", nullptr},
      {"http", nullptr},
      {":foo", nullptr},
      {"ht tp://h/", nullptr},
  });
}

TEST(WebUrl, SpecialSchemesSkipAnySlashes) {
  check_all({
      {"https:\\\\example.com\\x", "https://example.com/x"},
      {"http:h", "http://h/"},
      {"http:/h", "http://h/"},
      {"http:/\\/\\//h/x", "http://h/x"},
      {"http:///x", "http://x/"},
      {"HtTpS://h", "https://h/"},
  });
}

TEST(WebUrl, Userinfo) {
  // The last '@' of the authority ends the user info and earlier ones are encoded: "a@b@c" is the
  // user a%40b at host c. The first ':' starts the password and later ones become %3A. Empty parts
  // vanish with their delimiters, so "u:@h" becomes "u@h" and ":@h" becomes "h".
  check_all({
      {"https://user:pa ss@h/", "https://user:pa%20ss@h/"},
      {"http://a@b@c/", "http://a%40b@c/"},
      {"http://u:p:q@h/", "http://u:p%3Aq@h/"},
      {"http://@h/", "http://h/"},
      {"http://:@h/", "http://h/"},
      {"http://u:@h/", "http://u@h/"},
      {"http://:p@h/", "http://:p@h/"},
      {"http://\xC3\xBC:\xC3\xB1@h/", "http://%C3%BC:%C3%B1@h/"},
      {"http://a;=[]^|{}`\"<>?b@h/", nullptr},  // '?' ends the authority: host "a;=[]^|{}`\"<>" is bad
      {"http://a;=[]^|{}`\"<>b@h/", "http://a%3B%3D%5B%5D%5E%7C%7B%7D%60%22%3C%3Eb@h/"},
      {"http://a%20b@h/", "http://a%20b@h/"},  // already encoded: kept
      {"http://u@/", nullptr},
      {"http://u@", nullptr},
      {"http://u@:80/", nullptr},
      {"http://u:p@h\\x", "http://u:p@h/x"},
  });
}

TEST(WebUrl, Domains) {
  // Escapes in a host are decoded before it is lower-cased: EX%41MPLE becomes EXAMPLE and then
  // example. Empty labels and a trailing dot are kept. "08.com" and "1.foo" are domains because
  // their last label is not a number.
  check_all({
      {"http://EXAMPLE.com./", "http://example.com./"},
      {"http://ex%61mple.com/", "http://example.com/"},
      {"http://EX%41MPLE.com/", "http://example.com/"},
      {"http://a..b/", "http://a..b/"},
      {"http://08.com/", "http://08.com/"},
      {"http://1.foo/", "http://1.foo/"},
      {"http://a_b-c.d/", "http://a_b-c.d/"},
      {"http://h?x", "http://h/?x"},
      {"http://h#x", "http://h/#x"},
  });
}

TEST(WebUrl, InternationalDomains) {
  // The conversion works on the decoded host, so raw bytes and escapes give the same name:
  // \xC3\xBC%41 is U+00FC with 'A', then with 'a', and ends as xn--a-dha. Sharp s keeps a name of
  // its own instead of becoming "ss".
  check_all({
      {"https://b\xC3\xBC"
       "cher.example/",
       "https://xn--bcher-kva.example/"},
      {"https://B\xC3\x9C"
       "CHER.Example/",
       "https://xn--bcher-kva.example/"},
      {"https://b%C3%BCcher.example/", "https://xn--bcher-kva.example/"},
      {"https://fa\xC3\x9F.de/", "https://xn--fa-hia.de/"},
      {"http://\xC3\xBC./", "http://xn--tda./"},  // the trailing dot stays
      {"http://\xC3\xBC../", "http://xn--tda../"},
      {"http://\xC3\xBC%41.com/", "http://xn--a-dha.com/"},
      {"http://a\xE3\x80\x82"
       "b/",
       "http://a.b/"},  // ideographic full stop
      {"http://xn--bcher-kva.example/", "http://xn--bcher-kva.example/"},
      {"http://\xC2\xAD/", nullptr},  // maps to nothing: empty host
      {"http://%C2%AD/", nullptr},
      {"http://%FF/", nullptr},  // decodes to bytes that are not UTF-8
      {"http://\xEF\xBF\xBD.com/", nullptr},
      {"http://\xC3\xBC<.com/", nullptr},
      {"http://\xC3\xBC%25.com/", nullptr},
  });
}

TEST(WebUrl, RefusesBadHosts) {
  check_all({
      {"http://a b/", nullptr},   {"http://exa mple.com", nullptr}, {"https://", nullptr},
      {"http://?x", nullptr},     {"http://#x", nullptr},           {"http://:80/", nullptr},
      {"http://a%20b/", nullptr}, {"http://%zz/", nullptr},  // '%' itself is forbidden in a domain
      {"http://a%00b/", nullptr}, {"http://a%7Fb/", nullptr},       {"http://a%01b/", nullptr},
      {"http://a<b/", nullptr},   {"http://a>b/", nullptr},         {"http://a^b/", nullptr},
      {"http://a|b/", nullptr},   {"http://a[b/", nullptr},         {"http://a%2Fb/", nullptr},
      {"http://a%3Ab/", nullptr}, {"http://a%40b/", nullptr},
  });
}

// When the last label is a number, the host must be a valid address and does not fall back to a
// domain, so "foo.1" and "foo.09" fail. Numbers longer than 64 bits must be refused as well; a
// value that wrapped round could pass for a valid one.
TEST(WebUrl, Ipv4) {
  check_all({
      {"http://0x7f.1/", "http://127.0.0.1/"},
      {"http://127.0.0.1/", "http://127.0.0.1/"},
      {"http://0300.0250.1.1/", "http://192.168.1.1/"},
      {"http://4294967295/", "http://255.255.255.255/"},
      {"http://0xFFFFFFFF/", "http://255.255.255.255/"},
      {"http://037777777777/", "http://255.255.255.255/"},
      {"http://1.2.65535/", "http://1.2.255.255/"},
      {"http://1.16777215/", "http://1.255.255.255/"},
      {"http://1.2.3.4./", "http://1.2.3.4/"},
      {"http://0x/", "http://0.0.0.0/"},
      {"http://1.0x/", "http://1.0.0.0/"},
      {"http://00.0/", "http://0.0.0.0/"},
      {"http://0x7%46.1/", "http://127.0.0.1/"},  // decoded before the address is read
      {"http://\xEF\xBC\x91\xEF\xBC\x92\xEF\xBC\x97.0.0.1/", "http://127.0.0.1/"},  // full-width digits
      {"http://4294967296/", nullptr},
      {"http://0x100000000/", nullptr},
      {"http://99999999999999999999999999/", nullptr},
      {"http://0x10000000000000000000001/", nullptr},
      {"http://1.2.3.4.5/", nullptr},
      {"http://1.2.3.256/", nullptr},
      {"http://256.1.1.1/", nullptr},
      {"http://1.2.65536/", nullptr},
      {"http://1.16777216/", nullptr},
      {"http://09/", nullptr},         // not octal
      {"http://0xg/", "http://0xg/"},  // not a number, so a domain
      {"http://0xg.1/", nullptr},
      {"http://1..2/", nullptr},
      {"http://.1/", nullptr},
      {"http://foo.1/", nullptr},
      {"http://foo.09/", nullptr},
      {"http://foo.0x/", nullptr},
      {"http://foo.1./", nullptr},
  });
}

// A dotted tail fills the last two of the eight pieces: 1.2 is 0x0102 and 3.4 is 0x0304, printed
// as 102:304. It takes exactly four decimal numbers up to 255 without leading zeros, and fails
// after seven pieces because only one is left.
TEST(WebUrl, Ipv6) {
  // Pieces are printed in lower case without leading zeros, and one run of at least two zero
  // pieces becomes "::". In 0:0:1:0:0:0:0:0 the run of five is shortened and the run of two is
  // written out.
  check_all({
      {"http://[::1]:8080/", "http://[::1]:8080/"},
      {"http://[0:0:0:0:0:0:0:1]/", "http://[::1]/"},
      {"http://[::]/", "http://[::]/"},
      {"http://[ABCD::]/", "http://[abcd::]/"},
      {"http://[1:2:3:4:5:6:7:8]/", "http://[1:2:3:4:5:6:7:8]/"},
      {"http://[0001:02:003:0004::]/", "http://[1:2:3:4::]/"},
      {"http://[1:0:2:3:4:5:6:7]/", "http://[1:0:2:3:4:5:6:7]/"},  // one zero is not compressed
      {"http://[1:0:0:2::3:0]/", "http://[1::2:0:0:3:0]/"},        // the longest run wins
      {"http://[1:0:0:1:0:0:1:1]/", "http://[1::1:0:0:1:1]/"},     // the first of equal runs
      {"http://[0:0:1:0:0:0:0:0]/", "http://[0:0:1::]/"},
      {"http://[::1.2.3.4]/", "http://[::102:304]/"},
      {"http://[::ffff:192.168.0.1]/", "http://[::ffff:c0a8:1]/"},
      {"http://[1:2:3:4:5:6:1.2.3.4]/", "http://[1:2:3:4:5:6:102:304]/"},
      {"http://[1:2:3:4:5:6:7:8:9]/", nullptr},
      {"http://[1:2:3:4:5:6:7]/", nullptr},
      {"http://[1::2::3]/", nullptr},
      {"http://[:1]/", nullptr},
      {"http://[1:]/", nullptr},
      {"http://[12345::]/", nullptr},
      {"http://[g::]/", nullptr},
      {"http://[]/", nullptr},
      {"http://[::1/", nullptr},
      {"http://[::1]x/", nullptr},
      {"http://[::%31]/", nullptr},
      {"http://[::1.2.3]/", nullptr},
      {"http://[::1.2.3.4.5]/", nullptr},
      {"http://[::1.2.3.04]/", nullptr},
      {"http://[::1.2.3.256]/", nullptr},
      {"http://[::1.2.3.]/", nullptr},
      {"http://[1:2:3:4:5:6:7:1.2.3.4]/", nullptr},
      {"http://[::1.2.3.4:5]/", nullptr},
  });
}

TEST(WebUrl, Ports) {
  // Ports are compared as numbers, so 0080 is 80 whatever its length. Only the scheme's own
  // default is dropped: 80 goes for http and ws but stays for https. An empty port counts as none,
  // while port 0 is a real value and is kept.
  check_all({
      {"https://example.com:443", "https://example.com/"},
      {"http://h:80/", "http://h/"},
      {"http://h:0080/", "http://h/"},
      {"http://h:00000000000000000000080/", "http://h/"},
      {"http://h:/", "http://h/"},
      {"https://h:80/", "https://h:80/"},
      {"http://h:443/", "http://h:443/"},
      {"http://h:0/", "http://h:0/"},
      {"http://h:65535/", "http://h:65535/"},
      {"http://h:8080?q", "http://h:8080/?q"},
      {"http://h:8080\\x", "http://h:8080/x"},
      {"ws://h:80/", "ws://h/"},
      {"wss://h:443/", "wss://h/"},
      {"ftp://h:21/", "ftp://h/"},
      {"http://[::1]:80/", "http://[::1]/"},
      {"http://example.com:99999", nullptr},
      {"http://h:65536/", nullptr},
      {"http://h:8a/", nullptr},
      {"http://h:-1/", nullptr},
      {"http://h: 80/", nullptr},
      {"http://h:80:80/", nullptr},
  });
}

TEST(WebUrl, DotSegments) {
  // ".." removes the segment before it but stops at the root, so "/../../a" is "/a". At the end of
  // a path, dot segments leave a slash: "/a/." is "/a/". %2e counts as a dot in either letter
  // case, but %2f is no separator, so "..%2f" is an ordinary segment. Empty segments are kept.
  check_all({
      {"http://EXAMPLE.com:80/a/./b/../c", "http://example.com/a/c"},
      {"https://h/%2e%2E/x", "https://h/x"},
      {"http://h", "http://h/"},
      {"http://h/a/..", "http://h/"},
      {"http://h/a/.", "http://h/a/"},
      {"http://h/a/b/..?q", "http://h/a/?q"},
      {"http://h/a/.#f", "http://h/a/#f"},
      {"http://h/../../a", "http://h/a"},
      {"http://h/a/%2e./b", "http://h/b"},
      {"http://h/a/.%2E/b", "http://h/b"},
      {"http://h/a/%2e/b", "http://h/a/b"},
      {"http://h/a\\b\\..\\c", "http://h/a/c"},
      {"http://h/a/..\\b", "http://h/b"},
      {"http://h/..a/a../.../", "http://h/..a/a../.../"},
      {"http://h/a/..%2f", "http://h/a/..%2f"},
      {"http://h//a//", "http://h//a//"},
  });
}

TEST(WebUrl, PathEncoding) {
  // The percent sign itself is left alone, whether or not a valid escape follows, so existing
  // escapes are not encoded twice. Characters outside ASCII are encoded byte by byte.
  check_all({
      {"http://h/a b/\xC3\xBC", "http://h/a%20b/%C3%BC"},
      {"http://h/a^b{c}`d\"e<f>g", "http://h/a%5Eb%7Bc%7D%60d%22e%3Cf%3Eg"},
      {"http://h/!$&'()*+,;=:@[]|~", "http://h/!$&'()*+,;=:@[]|~"},
      {"http://h/%zz%4/%", "http://h/%zz%4/%"},  // bad escapes stay as they are
      {"http://h/a%2Fb%20", "http://h/a%2Fb%20"},
      {"http://h/\x7F", "http://h/%7F"},
  });
}

TEST(WebUrl, QueryAndFragment) {
  // Query and fragment encode different characters: the apostrophe only in the query, the backtick
  // only in the fragment. The first '?' and the first '#' divide the URL and later ones are
  // content. Backslashes turn into slashes in the path alone.
  check_all({
      {"https://h/?a b", "https://h/?a%20b"},
      {"https://h/#a b", "https://h/#a%20b"},
      {"http://h/?a'b\"c<d>e`f{g}", "http://h/?a%27b%22c%3Cd%3Ee`f{g}"},
      {"http://h/#a'b\"c<d>e`f{g}", "http://h/#a'b%22c%3Cd%3Ee%60f{g}"},
      {"http://h/?a?b#c#d", "http://h/?a?b#c#d"},
      {"http://h/?\xC3\xBC#\xC3\xBC", "http://h/?%C3%BC#%C3%BC"},
      {"http://h/?%zz#%zz", "http://h/?%zz#%zz"},
      {"http://h?", "http://h/?"},
      {"http://h#", "http://h/#"},
      {"http://h/?#", "http://h/?#"},
      {"http://h/a\\b?c\\d#e\\f", "http://h/a/b?c\\d#e\\f"},
  });
}

TEST(WebUrl, OtherSchemes) {
  // With an unknown scheme such as foo, the host is neither decoded nor lower-cased, and an
  // apostrophe in the query stays. For file, "localhost" is dropped, and a drive letter belongs to
  // the path: "C|" becomes "C:" and ".." does not remove it. In a path without slashes a space
  // stays, except just before the '?', where it becomes %20.
  check_all({
      {"mailto:a@b", "mailto:a@b"},
      {"about:blank", "about:blank"},
      {"file:///x", "file:///x"},
      {"FILE:///x", "file:///x"},
      {"file://localhost/x", "file:///x"},
      {"file://server/share", "file://server/share"},
      {"file:x", "file:///x"},
      {"file:", "file:///"},
      {"file://C:/x", "file:///C:/x"},
      {"file:///C|/a/../..", "file:///C:/"},
      {"data:text/plain,a b", "data:text/plain,a b"},
      {"mailto:a ?x", "mailto:a%20?x"},
      {"mailto:\xC3\xBC", "mailto:%C3%BC"},
      {"foo://h:8080/p?q'#f", "foo://h:8080/p?q'#f"},
      {"foo://Ex%41mple/", "foo://Ex%41mple/"},
      {"foo://\xC3\xBC/", "foo://%C3%BC/"},
      {"foo://h\\x", nullptr},  // "\\" is not a delimiter here, and not allowed in a host
      {"foo:/.//x", "foo:/.//x"},
      {"foo:", "foo:"},
      {"foo://a b/", nullptr},
      {"foo://a:b:c/", nullptr},
      {"file://a b/", nullptr},
  });
}

TEST(WebUrl, RefusesTextThatIsNotUtf8) {
  // Bad bytes refuse the whole URL wherever they stand; they are not replaced or escaped.
  check_all({
      {"http://h/\xFF", nullptr}, {"http://h/?\xC3", nullptr}, {"http://h/\xED\xA0\x80", nullptr},  // a surrogate
  });
}

TEST(WebUrl, Fields) {
  auto url = parse_web_url("HTTPS://u%41:p@Example.COM:8443/a/b%20c?q=1#frag");
  ASSERT_TRUE(url.ok()) << url.error();
  EXPECT_EQ(url->scheme, "https");
  // Escapes stay encoded in the user name, unlike in the host.
  EXPECT_EQ(url->username, "u%41");
  EXPECT_EQ(url->password, "p");
  EXPECT_EQ(url->host, "example.com");
  EXPECT_EQ(url->port, std::optional<uint16_t>(8443));
  EXPECT_EQ(url->path, "/a/b%20c");
  EXPECT_EQ(url->query, std::optional<std::string>("q=1"));
  EXPECT_EQ(url->fragment, std::optional<std::string>("frag"));

  auto bare = parse_web_url("http://h");
  ASSERT_TRUE(bare.ok());
  EXPECT_EQ(bare->path, "/");
  EXPECT_EQ(bare->port, std::nullopt);
  EXPECT_EQ(bare->query, std::nullopt);
  EXPECT_EQ(bare->fragment, std::nullopt);

  auto empty_parts = parse_web_url("http://h/?#");
  ASSERT_TRUE(empty_parts.ok());
  EXPECT_EQ(empty_parts->query, std::optional<std::string>(""));
  EXPECT_EQ(empty_parts->fragment, std::optional<std::string>(""));

  auto v6 = parse_web_url("http://[::1]:80/");
  ASSERT_TRUE(v6.ok());
  // The brackets are part of the host field, and a default port reads the same as no port.
  EXPECT_EQ(v6->host, "[::1]");
  EXPECT_EQ(v6->port, std::nullopt);
}

TEST(WebUrl, ReportsTheSchemeOfOtherUrls) {
  // All of these parse, so success alone does not mean http or https; the lower-cased scheme field
  // tells which it is.
  const std::pair<const char*, const char*> cases[] = {
      {"mailto:a@b", "mailto"},     {"file:///x", "file"},
      {"about:blank", "about"},     {"JavaScript:alert(1)", "javascript"},
      {"git+ssh://h/r", "git+ssh"}, {"ws://h/", "ws"},
  };
  for (const auto& [input, scheme] : cases) {
    auto url = parse_web_url(input);
    ASSERT_TRUE(url.ok()) << input << ": " << url.error();
    EXPECT_EQ(url->scheme, scheme) << input;
  }
  auto mailto = parse_web_url("mailto:a@b");
  ASSERT_TRUE(mailto.ok());
  // Without "//" there is no authority, so "a@b" is all path and its '@' separates nothing.
  EXPECT_EQ(mailto->host, "");
  EXPECT_EQ(mailto->path, "a@b");
}

}  // namespace
}  // namespace quillmar
