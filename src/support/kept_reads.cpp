/*
 * Answers repeated file reads from two in-memory tables, one of texts and one of digests, and
 * records the state of sets of paths for later comparison. Both tables go through kept_or_read,
 * which takes the file's lstat identity, looks for a match, and otherwise reads, derives and
 * perhaps keeps the value. FileIdentities works on its own list instead: the note methods fill it,
 * and unchanged, settled and fingerprint go by what was noted. It takes no lock, unlike the
 * tables.
 */
#include "support/kept_reads.h"

#include <sys/stat.h>
#include <time.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <optional>

#include "support/fault_injection.h"
#include "support/files.h"
#include "support/hash.h"

namespace quillmar {

namespace {

// The change time is compared too because a program can set the modification time back after a
// write of equal size, while that very call moves the change time.
struct Identity {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{};
  timespec changed{};

  bool operator==(const Identity& other) const {
    return device == other.device && inode == other.inode && size == other.size &&
           modified.tv_sec == other.modified.tv_sec && modified.tv_nsec == other.modified.tv_nsec &&
           changed.tv_sec == other.changed.tv_sec && changed.tv_nsec == other.changed.tv_nsec;
  }
};

// The identity of the regular file at `path`, the last component not
// followed; nothing for anything else or a failed lstat.
std::optional<Identity> identity_of(const std::filesystem::path& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return Identity{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
}

// The boundary is inclusive: with a settle time of 1 s, a change at 10.5 s is unsettled at 11.4 s
// (seconds equal, nanoseconds too few) and settled at 11.5 s. A change time ahead of the clock
// counts as unsettled.
bool settled_at(const timespec& changed, const timespec& now) {
  return changed.tv_sec + kKeptReadSettle.count() < now.tv_sec ||
         (changed.tv_sec + kKeptReadSettle.count() == now.tv_sec && changed.tv_nsec <= now.tv_nsec);
}

timespec clock_now() {
  timespec now;
  ::clock_gettime(CLOCK_REALTIME, &now);
  return now;
}

bool settled(const Identity& identity) { return settled_at(identity.changed, clock_now()); }

bool same_time(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

// Even with place_only a changed permission counts, since st_mode holds the permission bits beside
// the type.
bool same_stat(const struct stat& a, const struct stat& b, bool place_only) {
  if (a.st_dev != b.st_dev || a.st_ino != b.st_ino || a.st_mode != b.st_mode) return false;
  return place_only || (a.st_size == b.st_size && same_time(a.st_mtim, b.st_mtim) && same_time(a.st_ctim, b.st_ctim));
}

bool faults_injected() { return fault_detail::active_faults.load(std::memory_order_relaxed) != 0; }

template <typename Value>
struct Kept {
  Identity identity;
  Value value;
};

template <typename Value>
class KeptTable {
 public:
  std::optional<Value> find(const std::filesystem::path& path, const Identity& identity) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = kept_.find(path.native());
    if (it == kept_.end() || !(it->second.identity == identity)) return std::nullopt;
    return it->second.value;
  }
  void keep(const std::filesystem::path& path, const Identity& identity, Value value) {
    std::lock_guard<std::mutex> lock(mutex_);
    kept_.insert_or_assign(path.native(), Kept<Value>{identity, std::move(value)});
  }
  void forget() {
    std::lock_guard<std::mutex> lock(mutex_);
    kept_.clear();
  }

 private:
  std::mutex mutex_;
  std::map<std::string, Kept<Value>> kept_;
};

KeptTable<std::shared_ptr<const std::string>>& kept_texts() {
  static KeptTable<std::shared_ptr<const std::string>> table;
  return table;
}

KeptTable<std::string>& kept_digests() {
  static KeptTable<std::string> table;
  return table;
}

// The kept value for `path`, or `derive` of a fresh read, kept when the
// file held still and has settled.
template <typename Value, typename Derive>
Result<Value> kept_or_read(KeptTable<Value>& table, const std::filesystem::path& path, uint64_t max_bytes,
                           Derive&& derive) {
  const bool use_kept = !faults_injected();
  // Taken before the read, so that a change during it shows against the identity taken afterwards.
  // While faults are injected it stays empty, which rules out both the lookup and the keeping
  // below.
  std::optional<Identity> before = use_kept ? identity_of(path) : std::nullopt;
  // A value kept under a larger limit must not answer a call with a smaller one: a 500-byte file
  // asked for with max_bytes 100 goes on to read_bounded_file, which is given the limit.
  if (before && static_cast<uint64_t>(before->size) <= max_bytes) {
    if (std::optional<Value> found = table.find(path, *before)) return std::move(*found);
  }
  Result<std::string> text = read_bounded_file(path, max_bytes);
  if (!text) return text.failure();
  Value value = derive(std::move(*text));
  if (before && settled(*before)) {
    std::optional<Identity> after = identity_of(path);
    if (after && *after == *before) table.keep(path, *after, value);
  }
  return value;
}

}  // namespace

Result<std::shared_ptr<const std::string>> read_kept_file(const std::filesystem::path& path, uint64_t max_bytes) {
  // Later hits copy only the pointer, so callers share one const text, which outlives its table
  // entry while any of them holds it.
  return kept_or_read(kept_texts(), path, max_bytes, [](std::string text) {
    return std::shared_ptr<const std::string>(std::make_shared<std::string>(std::move(text)));
  });
}

Result<std::string> kept_file_sha256(const std::filesystem::path& path, uint64_t max_bytes) {
  return kept_or_read(kept_digests(), path, max_bytes, [](std::string text) { return sha256_hex(text); });
}

FileIdentities::Seen FileIdentities::look(const std::filesystem::path& path, bool place_only) {
  Seen seen;
  seen.place_only = place_only;
  if (::lstat(path.c_str(), &seen.link) != 0) {
    seen.error = errno;
    return seen;
  }
  if (S_ISLNK(seen.link.st_mode) && ::stat(path.c_str(), &seen.target) != 0) seen.target_error = errno;
  return seen;
}

// Both sides must have been looked at with the same place_only, since only a's is consulted. Equal
// errors count as the same state: a path missing then and now is unchanged, one missing then and
// present now is not.
bool FileIdentities::same(const Seen& a, const Seen& b) {
  if (a.error != 0 || b.error != 0) return a.error == b.error;
  if (!same_stat(a.link, b.link, a.place_only)) return false;
  if (!S_ISLNK(a.link.st_mode)) return true;
  if (a.target_error != 0 || b.target_error != 0) return a.target_error == b.target_error;
  return same_stat(a.target, b.target, a.place_only);
}

// The first noting wins for the mode too: note_place followed by note leaves the path compared by
// place only.
void FileIdentities::add(const std::filesystem::path& path, bool place_only) {
  for (const auto& [noted, seen] : seen_) {
    if (noted == path.native()) return;
  }
  seen_.emplace_back(path.native(), look(path, place_only));
}

void FileIdentities::note(const std::filesystem::path& path) { add(path, false); }

void FileIdentities::note_place(const std::filesystem::path& path) { add(path, true); }

namespace {

void append_stat(std::string& out, const struct stat& st, bool place_only) {
  out += std::to_string(st.st_dev) + ' ' + std::to_string(st.st_ino) + ' ' + std::to_string(st.st_mode);
  if (place_only) return;
  out += ' ' + std::to_string(st.st_size) + ' ' + std::to_string(st.st_mtim.tv_sec) + '.' +
         std::to_string(st.st_mtim.tv_nsec) + ' ' + std::to_string(st.st_ctim.tv_sec) + '.' +
         std::to_string(st.st_ctim.tv_nsec);
}

}  // namespace

std::string FileIdentities::fingerprint() const {
  std::string out;
  for (const auto& [path, seen] : seen_) {
    out += path;
    // A path cannot contain NUL but may contain spaces and newlines, so NUL marks its end without
    // ambiguity.
    out += '\0';
    out += seen.place_only ? "place " : "file ";
    if (seen.error != 0) {
      out += "error " + std::to_string(seen.error);
    } else {
      append_stat(out, seen.link, seen.place_only);
      if (S_ISLNK(seen.link.st_mode)) {
        out += " -> ";
        if (seen.target_error != 0)
          out += "error " + std::to_string(seen.target_error);
        else
          append_stat(out, seen.target, seen.place_only);
      }
    }
    out += '\n';
  }
  return out;
}

void FileIdentities::note_all(const FileIdentities& other) {
  for (const auto& [path, seen] : other.seen_) {
    bool known = false;
    for (const auto& [noted, mine] : seen_) known = known || noted == path;
    // Copies the earlier look instead of taking a new one, so a change since then still shows in
    // unchanged.
    if (!known) seen_.emplace_back(path, seen);
  }
}

bool FileIdentities::unchanged() const {
  if (faults_injected()) return false;
  for (const auto& [path, seen] : seen_) {
    if (!same(look(path, seen.place_only), seen)) return false;
  }
  return true;
}

bool FileIdentities::settled() const {
  const timespec now = clock_now();
  for (const auto& [path, seen] : seen_) {
    // Places are compared without times and failed looks have none, so neither can be unsettled.
    if (seen.place_only || seen.error != 0) continue;
    if (!settled_at(seen.link.st_ctim, now)) return false;
    if (S_ISLNK(seen.link.st_mode) && seen.target_error == 0 && !settled_at(seen.target.st_ctim, now)) {
      return false;
    }
  }
  return true;
}

// Each table is emptied under its own lock, so a read under way may still keep its value
// afterwards.
void forget_kept_reads() {
  kept_texts().forget();
  kept_digests().forget();
}

}  // namespace quillmar
