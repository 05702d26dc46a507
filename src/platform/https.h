// HTTPS requests on libcurl: GET only, TLS verification always on, https on
// every hop, no verbose output, no user agent and no Accept-Encoding of our
// own. Header values given here (a bearer key) never appear in an error text.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.h"

namespace quillmar {

// Which certificate authorities a request trusts.
struct HttpsTrust {
  // A PEM bundle trusted instead of the system store; none: the system store.
  std::optional<std::filesystem::path> ca_file;
};

struct HttpsRequest {
  std::string url;                   // must be https
  std::vector<std::string> headers;  // "Name: value"
  HttpsTrust trust;
  // From the start of the request (connection and TLS included) until the
  // request is done.
  std::chrono::milliseconds timeout{15000};
  // Redirects followed (each to an https address); 0 follows none, and a 3xx
  // is then the final response.
  int max_redirects = 0;
  // When set, the final response's headers must be in this long after the
  // start (connection and TLS included), else the request fails with "No
  // answer arrived within <n> s."; a body under way is bounded by `timeout`
  // alone.
  std::optional<std::chrono::milliseconds> answer_timeout;
};

// The status of the first final (non-1xx) response; the transfer stops once
// its headers are in, so no byte of a body is read. A failure to build the
// request, connect, set up TLS, or get the headers within the time-out is an
// error whose text is libcurl's description.
Result<int> https_status(const HttpsRequest& request);

// What a streamed GET does with the final response.
struct HttpsBody {
  // Called once the final response's headers are in, before any body byte,
  // with its status and the length it declares (none for a chunked answer or
  // one without Content-Length). False stops the transfer.
  std::function<bool(int status, std::optional<uint64_t> declared_length)> on_headers;
  // Called for every chunk of the body, in order. False stops the transfer.
  std::function<bool(std::string_view chunk)> on_chunk;
};

// Runs a GET and hands the final response to `body`. Fails when the request
// cannot be made or fails (time-out, TLS, a redirect to another scheme, too
// many redirects, a broken transfer) or when a callback stopped it.
Status https_get(const HttpsRequest& request, const HttpsBody& body);

}  // namespace quillmar
