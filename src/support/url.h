// Absolute URLs parsed and serialized the way web browsers do (WHATWG URL
// Standard, no base URL).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "support/result.h"

namespace quillmar {

// Every field holds its serialized form; href() joins them with their
// delimiters.
struct WebUrl {
  std::string scheme;              // lower-case, e.g. "https"
  std::string username, password;  // percent-encoded
  // Domain (ASCII, lower-case), IPv4 dotted decimal, "[v6]", or for other
  // schemes the percent-encoded opaque host; empty when none (a "file" URL
  // always has a host, usually the empty one).
  std::string host;
  std::optional<uint16_t> port;  // none when absent or the scheme's default
  // "/" or "/a/b%20c"; for an opaque path ("mailto:a@b") the text after ':'.
  std::string path;
  std::optional<std::string> query, fragment;  // without '?' / '#'

  // Exact for http, https, ws, wss, ftp and file. Other schemes cannot tell an
  // empty host from none here, so "foo:///x" serializes as "foo:/x".
  std::string href() const;
};

// The schemes http, https, ws, wss, ftp and file are parsed in full; any other
// scheme gets an opaque host and path, enough for a caller to see the scheme
// and refuse it. Fails on input without a scheme, on a bad host or port, and
// on bytes that are not UTF-8.
Result<WebUrl> parse_web_url(std::string_view input);

}  // namespace quillmar
