/*
 * Picks the folder an agent run works in and points the stored session at a folder.
 * resolve_journey_workspace checks the id, then tries the configured folder, and any reason
 * against it leads to neutral_folder, which creates its two levels through ensure_neutral_level.
 * anchor_session_cwd is separate: it rewrites the first line of a session file and carries the
 * rest over unchanged.
 */
#include "journey_workspace/turn_folder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "journey_workspace/unicode_classes.h"
#include "journey_workspace/workspace_io.h"
#include "journey_workspace/workspace_rules.h"
#include "solvan_home/path_text.h"
#include "support/files.h"
#include "support/json.h"
#include "support/utf8.h"

namespace quillmar {

namespace fs = std::filesystem;

namespace {

constexpr const char* kNeutralParent = "Solvan Journeys";

// No path separator passes, so an accepted id stays a single path component.
bool folder_id_char(char32_t c) {
  return c == U'-' || c == U'.' || c == U'_' || unicode_classes::is_alphabetic(c) || unicode_classes::is_numeric(c);
}

// The id in double quotation marks with backslash escapes; combining marks
// and characters that are not printable as \u{hex}.
std::string quoted(std::string_view id) {
  // The scalars call below requires well-formed UTF-8, so an id that is not goes through path_text
  // first.
  std::string text = is_valid_utf8(id) ? std::string(id) : path_text(fs::path(std::string(id)));
  std::string out = "\"";
  for (char32_t c : workspace_io::scalars(text)) {
    switch (c) {
      case U'"':
        out += "\\\"";
        continue;
      case U'\\':
        out += "\\\\";
        continue;
      case U'\t':
        out += "\\t";
        continue;
      case U'\r':
        out += "\\r";
        continue;
      case U'\n':
        out += "\\n";
        continue;
      case U'\0':
        out += "\\0";
        continue;
      default:
        break;
    }
    if (unicode_classes::is_grapheme_extend(c) || !unicode_classes::is_printable(c)) {
      char hex[16];
      std::snprintf(hex, sizeof hex, "\\u{%x}", static_cast<unsigned>(c));
      out += hex;
    } else {
      append_utf8(out, c);
    }
  }
  out += "\"";
  return out;
}

// One level of the neutral folder: an existing real folder, or created.
Status ensure_neutral_level(const fs::path& folder) {
  // Gives no value when lstat fails for whatever reason, not just a missing entry; the mkdir that
  // follows then supplies the error to report. lstat rather than stat makes a link to a folder
  // count as not a folder.
  auto examine = [&]() -> std::optional<Status> {
    struct stat st;
    if (::lstat(folder.c_str(), &st) != 0) return std::nullopt;
    if (S_ISDIR(st.st_mode)) return Status{};
    return Status(fail(path_text(folder) + " is not a folder Quillmar can work in."));
  };
  if (auto found = examine()) return *found;
  if (::mkdir(folder.c_str(), 0777) == 0) return {};
  // Saved at once, because the lstat inside examine() can overwrite errno.
  int error = errno;
  // Another run created it meanwhile: judge what is there now.
  if (error == EEXIST) {
    if (auto found = examine()) return *found;
  }
  return fail("Could not create " + path_text(folder) + ": " + system_text(error));
}

}  // namespace

Status check_journey_folder_id(std::string_view journey_id) {
  auto refuse = [&] { return fail("Journey id " + quoted(journey_id) + " cannot name a folder."); };
  // The order matters: front() below needs a non-empty id, and scalars needs valid UTF-8. The
  // limit counts bytes, so 64 two-byte letters fit and 65 do not.
  if (journey_id.empty() || journey_id.size() > 128 || !is_valid_utf8(journey_id)) return refuse();
  // Without this, "." and ".." would pass the character test and name the neutral parent or the
  // user's home folder.
  if (journey_id.front() == '.') return refuse();
  for (char32_t c : workspace_io::scalars(journey_id)) {
    if (!folder_id_char(c)) return refuse();
  }
  return {};
}

Result<fs::path> neutral_folder(std::string_view journey_id, const fs::path& user_home) {
  const fs::path parent = user_home / kNeutralParent;
  // mkdir creates one level at a time, so the parent has to stand before the Journey's own folder;
  // `user_home` itself is not created.
  Status made = ensure_neutral_level(parent);
  if (!made) return made.failure();
  const fs::path folder = parent / fs::path(std::string(journey_id));
  made = ensure_neutral_level(folder);
  if (!made) return made.failure();
  return folder;
}

Result<WorkspaceResolution> resolve_journey_workspace(std::string_view journey_id,
                                                      const std::optional<fs::path>& configured_folder,
                                                      const fs::path& bound_home_folder, const fs::path& user_home) {
  // Checked before anything else because neutral_folder appends the id to a path as it is. A bad
  // id is refused even when the configured folder would have been usable.
  Status id = check_journey_folder_id(journey_id);
  if (!id) return id.failure();
  if (!configured_folder) {
    Result<fs::path> neutral = neutral_folder(journey_id, user_home);
    if (!neutral) return neutral.failure();
    return WorkspaceResolution{*neutral, std::nullopt};
  }

  const fs::path& configured = *configured_folder;
  // Doubles as the verdict: it stays null while the configured folder is usable, and otherwise
  // holds the middle of the notice's sentence.
  const char* reason = nullptr;
  fs::path canonical;
  std::error_code ec;
  if (!configured.is_absolute()) {
    reason = "is not an absolute path";
  } else if (canonical = fs::canonical(configured, ec); ec) {
    reason = "does not exist";
  } else if (!fs::is_directory(canonical, ec)) {
    reason = "is not a folder";
  } else {
    // Both sides are canonical, so a link into the home is recognised. If the home cannot be
    // resolved, its path is compared as given. The home folder itself counts as inside.
    fs::path home = fs::canonical(bound_home_folder, ec);
    if (ec) home = bound_home_folder;
    if (path_within(canonical, home)) reason = "is inside your Solvan home";
  }
  if (reason == nullptr) return WorkspaceResolution{canonical, std::nullopt};

  Result<fs::path> neutral = neutral_folder(journey_id, user_home);
  if (!neutral) return neutral.failure();
  std::string notice = "This Journey's folder " + path_text(configured) + " " + reason + ", so the agent works in " +
                       path_text(*neutral) + " for this turn.";
  return WorkspaceResolution{*neutral, std::move(notice)};
}

Result<bool> anchor_session_cwd(const fs::path& session_file, const fs::path& working_folder) {
  bool missing = false;
  Result<std::string> read = workspace_io::read_whole_file(session_file, &missing);
  if (!read) {
    // No session file means nothing to anchor, which is not an error.
    if (missing) return false;
    return reworded(read.failure(), "Could not read this Conversation's Pi session: " + read.error());
  }
  const std::string& content = *read;
  // A file without a newline is all header.
  const size_t line_end = content.find('\n');
  const std::string_view header_line =
      line_end == std::string::npos ? std::string_view(content) : std::string_view(content).substr(0, line_end);

  // Lenient: Pi's own header line, read only to recognise a session file.
  const std::optional<std::string> replaced = replace_lone_surrogate_escapes(header_line);
  nlohmann::json header = nlohmann::json::parse(replaced ? std::string_view(*replaced) : header_line, nullptr,
                                                /*allow_exceptions=*/false);
  auto type = header.is_object() ? header.find("type") : header.end();
  if (!header.is_object() || type == header.end() || !type->is_string() || *type != "session") {
    return fail("This Conversation's Pi session does not start with a header.");
  }
  const std::string folder_text = path_text(working_folder);
  auto cwd = header.find("cwd");
  if (cwd != header.end() && cwd->is_string() && cwd->get_ref<const std::string&>() == folder_text) return false;
  header["cwd"] = folder_text;

  // `header` is a plain nlohmann::json, so its keys are written in sorted order, whatever order
  // the line had. dump throws on text that is not UTF-8, so `folder_text` has to be well-formed.
  std::string rewritten = header.dump();
  // Copies from the newline itself onwards, so the later lines keep their exact bytes.
  if (line_end != std::string::npos) rewritten.append(content, line_end, std::string::npos);

  struct stat st;
  if (::stat(session_file.c_str(), &st) != 0) return fail(system_text(errno));

  fs::path anchoring = session_file;
  // "a.jsonl" gives "a.jsonl.anchoring", in the same folder, so the rename stays within one file
  // system.
  anchoring.replace_extension("jsonl.anchoring");
  // Created or truncated owner-only, then given the session file's mode;
  // flushed and renamed over it; the folder is not flushed.
  ReplaceOptions options;
  options.temporary = anchoring;
  options.exclusive = false;
  options.mode = 0600;
  options.exact_mode = st.st_mode & 07777;
  options.check_close = false;
  options.sync_folder = false;
  if (Status replaced = replace_file(session_file, rewritten, options); !replaced) {
    // Whatever stands at the anchoring name is removed after any failure.
    if (replaced.failure().step == FileStep::Create) ::unlink(anchoring.c_str());
    return fail("Could not move this Conversation's Pi session to the Journey's folder: " +
                system_text(replaced.failure()));
  }
  return true;
}

}  // namespace quillmar
