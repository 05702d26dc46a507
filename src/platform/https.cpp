/*
 * Performs HTTPS GET requests with libcurl, either for the status alone or with headers and body
 * handed to the caller's callbacks. perform sets up a handle and runs it; during that call curl
 * calls on_header, on_write and on_progress, which share one Transfer on the caller's stack.
 * Header lines collect there for one response at a time, and only the final response is delivered,
 * once. A callback that wants to stop returns a value curl treats as an error, so Transfer keeps
 * flags that tell such a stop from a network failure.
 */
#include "platform/https.h"

#include <curl/curl.h>

#include <cctype>
#include <memory>
#include <mutex>

namespace quillmar {

namespace {

// Concurrent first transfers wait here until the one initialization is done.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Only the text is folded, so the prefix must be given in lower case. The cast is needed because
// tolower is undefined for negative char values.
bool starts_with_no_case(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  }
  return true;
}

// Header lines arrive with their line end still on, so CR and LF are removed at the back along
// with blanks.
std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

// The state of one transfer as its header and body callbacks see it.
struct Transfer {
  // Borrowed, like the body: both must outlive the transfer.
  const HttpsRequest* request = nullptr;
  const HttpsBody* body = nullptr;  // null: status only

  // The response whose headers are arriving.
  int status = 0;
  // Empty when the header is missing or its value is not a plain number.
  std::optional<uint64_t> content_length;
  bool chunked = false;
  bool has_location = false;

  bool delivered = false;   // the final response's headers were handed on
  bool stopped = false;     // a callback of ours stopped the transfer
  bool unanswered = false;  // the answer time-out passed before the final headers
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  int final_status = 0;

  // Clears what an earlier response left, so that the length or Location of a redirect does not
  // count for the response after it. A status line that cannot be read leaves status 0.
  void start_response(std::string_view status_line) {
    status = 0;
    content_length.reset();
    chunked = false;
    has_location = false;
    size_t space = status_line.find(' ');
    if (space == std::string_view::npos) return;
    // In "HTTP/1.1 200 OK" the first space is at 8, so this takes "200"; "HTTP/2 204" works the
    // same way without a reason text.
    std::string_view code = status_line.substr(space + 1, 3);
    if (code.size() != 3) return;
    int value = 0;
    for (char c : code) {
      if (c < '0' || c > '9') return;
      value = value * 10 + (c - '0');
    }
    status = value;
  }

  void header_line(std::string_view line) {
    if (starts_with_no_case(line, "content-length:")) {
      std::string_view value = trimmed(line.substr(15));
      uint64_t n = 0;
      // Nineteen digits at most: 9999999999999999999 still fits in 64 bits, while twenty digits
      // could overflow. A longer value is ignored, not cut.
      bool valid = !value.empty() && value.size() <= 19;
      for (char c : value) {
        if (c < '0' || c > '9') valid = false;
        if (valid) n = n * 10 + static_cast<uint64_t>(c - '0');
      }
      if (valid) content_length = n;
    } else if (starts_with_no_case(line, "transfer-encoding:")) {
      std::string value(trimmed(line.substr(18)));
      for (char& c : value) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      // A search, not a comparison, because the header can list several codings, as in "gzip,
      // chunked".
      if (value.find("chunked") != std::string::npos) chunked = true;
    } else if (starts_with_no_case(line, "location:")) {
      has_location = true;
    }
  }

  // The headers of the final response are in: hand them on. False stops.
  bool deliver() {
    delivered = true;
    final_status = status;
    // Stopping here is the normal end of a status request; https_status takes the delivered status
    // and disregards the error curl then reports.
    if (body == nullptr) return false;  // status only: no body byte is read
    // With chunked coding the framing gives the body's end, so a Content-Length sent beside it is
    // not passed on as the size.
    std::optional<uint64_t> declared = chunked ? std::nullopt : content_length;
    return body->on_headers(status, declared);
  }

  // The end of one response's headers. False stops the transfer.
  bool end_of_headers() {
    if (delivered) return true;  // trailers
    // An interim response such as 100 is followed by another status line, which starts the
    // collecting over.
    if (status >= 100 && status < 200) return true;
    // With redirects allowed, a 302 with Location is passed over and the next response awaited;
    // with max_redirects 0, or without Location, the same 302 is final and is delivered.
    bool followed = status >= 300 && status < 400 && has_location && request->max_redirects > 0;
    if (followed) return true;
    return deliver();
  }
};

// Curl calls this once for each complete header line, which is not null-terminated. Returning
// anything but the full length aborts the transfer.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t length = size * count;
  std::string_view line(data, length);
  if (t->delivered) return length;
  if (line.rfind("HTTP/", 0) == 0) {
    t->start_response(line);
  } else if (line == "\r\n" || line == "\n") {
    if (!t->end_of_headers()) {
      t->stopped = true;
      return 0;
    }
  } else {
    t->header_line(line);
  }
  return length;
}

// Body bytes go straight to on_chunk in pieces of whatever size curl has, and nothing is kept
// here. The view is valid only during the call.
size_t on_write(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t length = size * count;
  // A final response whose header end we did not see as final (a 3xx that
  // was not followed) is handed on at its first body byte.
  if (!t->delivered && !t->deliver()) {
    t->stopped = true;
    return 0;
  }
  if (t->body == nullptr) {
    t->stopped = true;
    return 0;
  }
  if (!t->body->on_chunk(std::string_view(data, length))) {
    t->stopped = true;
    return 0;
  }
  return length;
}

// Stops a transfer whose final headers are not in by the answer time-out.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  // Once the final headers are in, the answer time-out no longer applies, and a slow body is
  // bounded only by the request's whole time-out.
  if (t->delivered || !t->request->answer_timeout) return 0;
  if (std::chrono::steady_clock::now() - t->started < *t->request->answer_timeout) return 0;
  // Recorded before the abort, because curl's own code says only that a callback stopped the
  // transfer.
  t->unanswered = true;
  return 1;
}

struct CurlDeleter {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// Runs one transfer; `t` learns what came back.
Status perform(const HttpsRequest& request, Transfer& t) {
  global_init();
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return fail("The HTTPS client could not be set up.");
  // Curl does not copy the header list, so it has to stay alive until the transfer is over.
  std::unique_ptr<curl_slist, ListDeleter> headers;
  for (const std::string& header : request.headers) {
    curl_slist* grown = curl_slist_append(headers.get(), header.c_str());
    // A failed append leaves the old list untouched and still owned by the pointer, which frees it
    // on return.
    if (grown == nullptr) return fail("The HTTPS client could not be set up.");
    (void)headers.release();
    // After the first append, curl hands back the same head. Without the release above, this reset
    // would free the list it is about to own.
    headers.reset(grown);
  }
  // Starts empty, so that its first byte tells later whether curl wrote a detailed message.
  char errors[CURL_ERROR_SIZE] = {0};
  CURL* c = curl.get();
  // The chain stops at the first option curl rejects, and nothing is sent unless all were
  // accepted. The protocol limits cover the first URL and redirects alike, so a redirect to plain
  // http fails. Numbers are passed as long because curl reads them that way from a variadic call.
  bool set =
      curl_easy_setopt(c, CURLOPT_URL, request.url.c_str()) == CURLE_OK &&
      curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https") == CURLE_OK &&
      curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https") == CURLE_OK &&
      curl_easy_setopt(c, CURLOPT_HTTPGET, 1L) == CURLE_OK && curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
      curl_easy_setopt(c, CURLOPT_NOPROGRESS, 1L) == CURLE_OK && curl_easy_setopt(c, CURLOPT_VERBOSE, 0L) == CURLE_OK &&
      curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
      curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK &&
      curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count())) == CURLE_OK &&
      curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, request.max_redirects > 0 ? 1L : 0L) == CURLE_OK &&
      curl_easy_setopt(c, CURLOPT_MAXREDIRS, static_cast<long>(request.max_redirects)) == CURLE_OK &&
      curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get()) == CURLE_OK &&
      curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errors) == CURLE_OK &&
      curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header) == CURLE_OK &&
      curl_easy_setopt(c, CURLOPT_HEADERDATA, &t) == CURLE_OK &&
      curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_write) == CURLE_OK &&
      curl_easy_setopt(c, CURLOPT_WRITEDATA, &t) == CURLE_OK;
  // Clearing the directory as well makes the given file the only source of trusted roots, instead
  // of an addition to the default ones.
  if (set && request.trust.ca_file) {
    set = curl_easy_setopt(c, CURLOPT_CAINFO, request.trust.ca_file->c_str()) == CURLE_OK &&
          curl_easy_setopt(c, CURLOPT_CAPATH, nullptr) == CURLE_OK;
  }
  // The connect limit covers the phase before a connection exists, and on_progress the wait for
  // headers after it. Curl calls the progress function only when NOPROGRESS is 0.
  if (set && request.answer_timeout) {
    set = curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.answer_timeout->count())) ==
              CURLE_OK &&
          curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L) == CURLE_OK &&
          curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress) == CURLE_OK &&
          curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t) == CURLE_OK;
  }
  if (!set) return fail("The HTTPS client could not be set up.");
  // Restarted here so that the setup above does not count against the answer time-out.
  t.started = std::chrono::steady_clock::now();
  CURLcode code = curl_easy_perform(c);
  // Curl uses one code for the connect limit and the whole time-out, so the elapsed time decides.
  // With a whole time-out of 5 s and an answer time-out of 10 s, the failure comes at 5 s and
  // keeps curl's own text.
  if (code != CURLE_OK && !t.delivered && request.answer_timeout &&
      (t.unanswered || code == CURLE_OPERATION_TIMEDOUT) &&
      std::chrono::steady_clock::now() - t.started >= *request.answer_timeout) {
    const auto ms = request.answer_timeout->count();
    // 15000 ms reads "15 s", while 1500 ms stays "1500 ms" rather than losing its half second.
    const std::string amount = ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
    return fail("No answer arrived within " + amount + ".");
  }
  if (code == CURLE_OK) {
    // A response without a body (204, or Content-Length 0) ends here.
    if (!t.delivered && !t.deliver()) t.stopped = true;
    // Success here means only that curl finished; a refusal by on_headers just above is left in
    // the stopped flag, which https_get checks.
    return {};
  }
  // Checked before curl's text, which would describe our own stop as a write error.
  if (t.stopped) return fail("The transfer was stopped.");
  return fail(errors[0] != '\0' ? std::string(errors) : std::string(curl_easy_strerror(code)));
}

}  // namespace

Result<int> https_status(const HttpsRequest& request) {
  Transfer t;
  t.request = &request;
  Status done = perform(request, t);
  // Looked at before the result of perform, which is a failure even when all went well, because
  // the transfer is cut off at the headers.
  if (t.delivered) return t.final_status;
  if (!done) return done.failure();
  return fail("No response arrived.");
}

// The callbacks run on the calling thread before this returns. A failure can come after some
// chunks were handed on, so the caller must not take what it received as complete until this
// succeeds.
Status https_get(const HttpsRequest& request, const HttpsBody& body) {
  Transfer t;
  t.request = &request;
  t.body = &body;
  Status done = perform(request, t);
  if (!done) return done;
  if (t.stopped) return fail("The transfer was stopped.");
  return {};
}

}  // namespace quillmar
