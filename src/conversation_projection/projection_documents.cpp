#include "conversation_projection/projection_documents.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

namespace quillmar {
namespace {

// Where the elements of one list stand in a text: [begin, end) each.
struct Span {
  size_t begin = 0;
  size_t end = 0;
};
struct ListLayout {
  bool found = false;
  size_t open = 0;   // the '['
  size_t close = 0;  // the ']'
  std::vector<Span> elements;
};
// The two long lists of a projection text.
struct Layout {
  ListLayout messages;  // conversation.messages
  ListLayout turns;     // conversation.reconciliation.turns
};

// Deeper texts are left to the strict reader alone, whose bound (512
// levels) a piece read apart could not see.
constexpr size_t kSkimDepth = 256;

// Finds the layout of a projection text without reading its values: strings
// are passed over, brackets counted. Nothing is checked beyond what finding
// the lists needs; every byte it passes over is later read strictly, or is
// whitespace or a separator it checked. Gives up (nullopt) on anything
// unexpected, a list found twice or nesting deeper than kSkimDepth.
class Skimmer {
 public:
  explicit Skimmer(std::string_view text) : t_(text) {}

  std::optional<Layout> layout() {
    Layout out;
    skip_ws();
    const bool ok = object([&](std::string_view key) {
      if (key != "conversation" || !peek('{')) return value();
      return object([&](std::string_view key) {
        if (key == "messages" && peek('[')) return list(out.messages);
        if (key != "reconciliation" || !peek('{')) return value();
        return object([&](std::string_view key) {
          if (key == "turns" && peek('[')) return list(out.turns);
          return value();
        });
      });
    });
    skip_ws();
    if (!ok || at_ != t_.size() || deepest_ > kSkimDepth) return std::nullopt;
    return out;
  }

 private:
  bool peek(char c) const { return at_ < t_.size() && t_[at_] == c; }

  void skip_ws() {
    while (at_ < t_.size() && (t_[at_] == ' ' || t_[at_] == '\n' || t_[at_] == '\r' || t_[at_] == '\t')) ++at_;
  }

  // A string from its opening quote; its raw bytes between the quotes. A
  // quote ends it unless an odd run of backslashes stands before it.
  bool string(std::string_view* raw = nullptr) {
    const size_t from = ++at_;
    for (;;) {
      const void* found = at_ < t_.size() ? std::memchr(t_.data() + at_, '"', t_.size() - at_) : nullptr;
      if (found == nullptr) return false;
      const size_t quote = static_cast<size_t>(static_cast<const char*>(found) - t_.data());
      size_t backslashes = 0;
      while (quote - backslashes > from && t_[quote - backslashes - 1] == '\\') ++backslashes;
      at_ = quote + 1;
      if (backslashes % 2 == 0) {
        if (raw != nullptr) *raw = t_.substr(from, quote - from);
        return true;
      }
    }
  }

  // Any value, passed over.
  bool value() {
    if (at_ >= t_.size()) return false;
    const char c = t_[at_];
    if (c == '"') return string();
    if (c != '{' && c != '[') {
      const size_t from = at_;
      while (at_ < t_.size() && std::string_view(",]} \n\r\t").find(t_[at_]) == std::string_view::npos) ++at_;
      return at_ > from;
    }
    size_t nested = 0;
    while (at_ < t_.size()) {
      const char d = t_[at_];
      if (d == '"') {
        if (!string()) return false;
        continue;
      }
      ++at_;
      if (d == '{' || d == '[') {
        deepest_ = std::max(deepest_, depth_ + ++nested);
      } else if ((d == '}' || d == ']') && --nested == 0) {
        return true;
      }
    }
    return false;
  }

  // An object from its '{', `member` called on each key with the position on
  // its value.
  template <typename Member>
  bool object(const Member& member) {
    if (!peek('{')) return false;
    ++at_;
    deepest_ = std::max(deepest_, ++depth_);
    skip_ws();
    if (peek('}')) {
      ++at_;
      --depth_;
      return true;
    }
    for (;;) {
      std::string_view key;
      if (!peek('"') || !string(&key)) return false;
      skip_ws();
      if (!peek(':')) return false;
      ++at_;
      skip_ws();
      if (!member(key)) return false;
      skip_ws();
      if (peek(',')) {
        ++at_;
        skip_ws();
        continue;
      }
      if (!peek('}')) return false;
      ++at_;
      --depth_;
      return true;
    }
  }

  bool list(ListLayout& layout) {
    if (layout.found) return false;
    layout.found = true;
    layout.open = at_++;
    deepest_ = std::max(deepest_, ++depth_);
    skip_ws();
    if (!peek(']')) {
      for (;;) {
        const size_t begin = at_;
        if (!value()) return false;
        layout.elements.push_back({begin, at_});
        skip_ws();
        if (peek(',')) {
          ++at_;
          skip_ws();
          continue;
        }
        if (!peek(']')) return false;
        break;
      }
    }
    layout.close = at_++;
    --depth_;
    return true;
  }

  std::string_view t_;
  size_t at_ = 0;
  size_t depth_ = 0;
  size_t deepest_ = 0;
};

struct Kept {
  std::shared_ptr<const std::string> text;
  std::shared_ptr<const ordered_json> document;
  std::optional<std::string> metadata;
  std::shared_ptr<const Layout> layout;  // once asked for
  std::string owner;                     // see owner_of
};

// The conversation `document` is of and what `kind` of text it is, as one
// key; empty when its liveIdentity names no conversation.
std::string owner_of(const ordered_json& document, KeptProjectionText kind) {
  const ordered_json* conversation = document.is_object() ? json_member(document, "conversation") : nullptr;
  const ordered_json* live =
      conversation != nullptr && conversation->is_object() ? json_member(*conversation, "liveIdentity") : nullptr;
  if (live == nullptr || !live->is_object()) return {};
  const std::string* journey = json_text_member(*live, "journeyId");
  const std::string* thread = json_text_member(*live, "harnessConversationId");
  const ordered_json* generation = json_member(*live, "generation");
  if (journey == nullptr || thread == nullptr || generation == nullptr) return {};
  std::string owner = kind == KeptProjectionText::sent ? "sent" : "stored";
  for (std::string_view part : {std::string_view(*journey), std::string_view(*thread)}) {
    owner += '\0';
    owner.append(part);
  }
  owner += '\0';
  owner += generation->dump();
  return owner;
}

class KeptDocuments {
 public:
  // The kept entry of exactly `text`, moved to the front; nullptr when none.
  Kept* find(std::string_view text) {
    auto it = std::find_if(kept_.begin(), kept_.end(), [&](const Kept& k) { return *k.text == text; });
    if (it == kept_.end()) return nullptr;
    std::rotate(kept_.begin(), it, it + 1);
    return &kept_.front();
  }

  Kept& keep(std::string text, std::shared_ptr<const ordered_json> document, KeptProjectionText kind) {
    std::string owner = document ? owner_of(*document, kind) : std::string();
    if (Kept* same = find(text)) {
      same->document = std::move(document);
      same->owner = std::move(owner);
      drop_older(same->owner);
      return *same;
    }
    kept_.insert(kept_.begin(), Kept{std::make_shared<const std::string>(std::move(text)), std::move(document),
                                     std::nullopt, nullptr, std::move(owner)});
    drop_older(kept_.front().owner);
    uint64_t bytes = 0;
    size_t keep = 1;
    for (; keep < kept_.size() && keep < kKeptProjectionDocuments; ++keep) {
      bytes += kept_[keep].text->size();
      if (bytes > kKeptProjectionBytes) break;
    }
    kept_.resize(keep);
    return kept_.front();
  }

  void clear() { kept_.clear(); }

  // Drops every entry but the first of `owner`'s conversation and kind.
  void drop_older(const std::string& owner) {
    if (owner.empty()) return;
    kept_.erase(std::remove_if(kept_.begin() + 1, kept_.end(), [&](const Kept& k) { return k.owner == owner; }),
                kept_.end());
  }

  // The entry of exactly this kept text, where it stands; nullptr when gone.
  Kept* holding(const std::shared_ptr<const std::string>& text) {
    auto it = std::find_if(kept_.begin(), kept_.end(), [&](const Kept& k) { return k.text == text; });
    return it == kept_.end() ? nullptr : &*it;
  }

  // The kept entry sharing the longest leading bytes with `text` (at least
  // one), or nullptr.
  Kept* closest(std::string_view text) {
    Kept* best = nullptr;
    size_t longest = 0;
    for (Kept& k : kept_) {
      const std::string_view mine = *k.text;
      const size_t n = std::min(mine.size(), text.size());
      const size_t same =
          static_cast<size_t>(std::mismatch(mine.begin(), mine.begin() + n, text.begin()).first - mine.begin());
      if (same > longest) {
        longest = same;
        best = &k;
      }
    }
    return best;
  }

  std::mutex mu;

 private:
  std::vector<Kept> kept_;
};

KeptDocuments& kept() {
  static KeptDocuments* documents = new KeptDocuments();
  return *documents;
}

// A kept text to copy elements from: its bytes, its document and layout.
struct Source {
  std::shared_ptr<const std::string> text;
  std::shared_ptr<const ordered_json> document;
  std::shared_ptr<const Layout> layout;
};

std::optional<Source> closest_source(std::string_view text) {
  KeptDocuments& documents = kept();
  Source source;
  {
    std::lock_guard<std::mutex> lock(documents.mu);
    Kept* k = documents.closest(text);
    if (k == nullptr) return std::nullopt;
    source = {k->text, k->document, k->layout};
  }
  if (source.layout) return source;
  std::optional<Layout> layout = Skimmer(*source.text).layout();
  if (!layout) return std::nullopt;
  source.layout = std::make_shared<const Layout>(std::move(*layout));
  std::lock_guard<std::mutex> lock(documents.mu);
  if (Kept* k = documents.holding(source.text)) k->layout = source.layout;
  return source;
}

const ordered_json* list_at(const ordered_json& projection, bool turns) {
  const ordered_json* conversation = json_member(projection, "conversation");
  if (conversation == nullptr) return nullptr;
  if (!turns) return json_member(*conversation, "messages");
  const ordered_json* reconciliation = json_member(*conversation, "reconciliation");
  return reconciliation != nullptr ? json_member(*reconciliation, "turns") : nullptr;
}

ordered_json* list_at(ordered_json& projection, bool turns) {
  return const_cast<ordered_json*>(list_at(static_cast<const ordered_json&>(projection), turns));
}

// Fills `into` (an empty array) with the elements `mine` places in `text`:
// copies of the source's element of the same bytes, else read strictly.
// Without `into` the elements are only checked: those of the source's bytes
// are not read again.
bool fill_list(std::string_view text, const ListLayout& mine, const std::optional<Source>& source, bool turns,
               ordered_json* into) {
  const ordered_json* theirs = source ? list_at(*source->document, turns) : nullptr;
  const ListLayout* their_layout = source ? (turns ? &source->layout->turns : &source->layout->messages) : nullptr;
  if (theirs != nullptr && (!theirs->is_array() || theirs->size() != their_layout->elements.size())) theirs = nullptr;
  auto bytes_of = [](std::string_view t, const Span& span) { return t.substr(span.begin, span.end - span.begin); };
  std::optional<std::unordered_map<std::string_view, size_t>> by_bytes;
  size_t misses = 0;
  ordered_json::array_t* out = into != nullptr ? &into->get_ref<ordered_json::array_t&>() : nullptr;
  if (out != nullptr) out->reserve(mine.elements.size());
  for (size_t i = 0; i < mine.elements.size(); ++i) {
    const std::string_view element = bytes_of(text, mine.elements[i]);
    if (theirs != nullptr) {
      const std::string_view their_text = *source->text;
      std::optional<size_t> same;
      const bool theirs_too = i < their_layout->elements.size();
      if (theirs_too && bytes_of(their_text, their_layout->elements[i]) == element) {
        same = i;
      } else if ((theirs_too && ++misses > 1) || by_bytes) {
        // Elements moved (a window, a removal): looked up by their bytes.
        // One element changed in place, or elements appended past the
        // source's, are read at once.
        if (!by_bytes) {
          by_bytes.emplace();
          by_bytes->reserve(their_layout->elements.size());
          for (size_t j = 0; j < their_layout->elements.size(); ++j) {
            by_bytes->emplace(bytes_of(their_text, their_layout->elements[j]), j);
          }
        }
        if (auto found = by_bytes->find(element); found != by_bytes->end()) same = found->second;
      }
      if (same) {
        if (out != nullptr) out->push_back((*theirs)[*same]);
        continue;
      }
    }
    Result<ordered_json> parsed = parse_strict_json(element);
    if (!parsed) return false;
    if (out != nullptr) out->push_back(std::move(*parsed));
  }
  return true;
}

// What a reading of the lists' elements left out notes of them.
struct PieceCounts {
  size_t messages = 0;
  size_t turns = 0;
  std::string_view last_turn;  // the last turn's bytes
};

// parse_projection_text's piecewise reading; nullopt where the text must be
// read whole (its layout not found, or any piece refused). With `outline`
// the lists' elements are checked and left out, and noted there.
std::optional<ordered_json> parse_in_pieces(std::string_view text, PieceCounts* outline = nullptr) {
  std::optional<Layout> layout = Skimmer(text).layout();
  if (!layout) return std::nullopt;
  // The text without the lists' elements: its brackets stay, empty.
  std::vector<const ListLayout*> lists;
  for (const ListLayout* list : {&layout->messages, &layout->turns}) {
    if (list->found) lists.push_back(list);
  }
  std::sort(lists.begin(), lists.end(), [](auto* a, auto* b) { return a->open < b->open; });
  std::string shell;
  size_t from = 0;
  for (const ListLayout* list : lists) {
    shell.append(text.substr(from, list->open + 1 - from));
    from = list->close;
  }
  shell.append(text.substr(from));
  Result<ordered_json> document = parse_strict_json(shell);
  if (!document) return std::nullopt;
  const std::optional<Source> source = closest_source(text);
  for (bool turns : {false, true}) {
    const ListLayout& list = turns ? layout->turns : layout->messages;
    if (!list.found) continue;
    ordered_json* into = list_at(*document, turns);
    if (into == nullptr || !into->is_array() || !into->empty()) return std::nullopt;
    if (!fill_list(text, list, source, turns, outline != nullptr ? nullptr : into)) return std::nullopt;
    if (outline == nullptr) continue;
    (turns ? outline->turns : outline->messages) = list.elements.size();
    if (turns && !list.elements.empty()) {
      const Span& last = list.elements.back();
      outline->last_turn = text.substr(last.begin, last.end - last.begin);
    }
  }
  return std::move(*document);
}

}  // namespace

Result<ordered_json> parse_projection_text(std::string_view text) {
  if (std::optional<ordered_json> pieces = parse_in_pieces(text)) return std::move(*pieces);
  return parse_strict_json(text);
}

Result<ProjectionOutline> outline_projection_text(std::string_view text) {
  ProjectionOutline outline;
  PieceCounts counts;
  if (std::optional<ordered_json> shell = parse_in_pieces(text, &counts)) {
    outline.document = std::move(*shell);
    outline.messages = counts.messages;
    outline.turns = counts.turns;
    if (!counts.last_turn.empty()) {
      // Checked with its list; read for the caller.
      Result<ordered_json> last = parse_strict_json(counts.last_turn);
      if (!last) return last.failure();
      outline.last_turn = std::move(*last);
    }
    return outline;
  }
  Result<ordered_json> whole = parse_strict_json(text);
  if (!whole) return whole.failure();
  outline.document = std::move(*whole);
  for (bool turns : {false, true}) {
    ordered_json* list = list_at(outline.document, turns);
    if (list == nullptr || !list->is_array()) continue;
    (turns ? outline.turns : outline.messages) = list->size();
    if (turns && !list->empty()) outline.last_turn = std::move(list->back());
    *list = ordered_json::array();
  }
  return outline;
}

Result<std::shared_ptr<const ordered_json>> parsed_projection(std::string_view text) {
  KeptDocuments& documents = kept();
  {
    std::lock_guard<std::mutex> lock(documents.mu);
    if (Kept* found = documents.find(text)) return found->document;
  }
  Result<ordered_json> parsed = parse_projection_text(text);
  if (!parsed) return parsed.failure();
  auto document = std::make_shared<const ordered_json>(std::move(*parsed));
  std::lock_guard<std::mutex> lock(documents.mu);
  documents.keep(std::string(text), document, KeptProjectionText::stored);
  return document;
}

void keep_projection_document(std::string text, std::shared_ptr<const ordered_json> document, KeptProjectionText kind) {
  KeptDocuments& documents = kept();
  std::lock_guard<std::mutex> lock(documents.mu);
  documents.keep(std::move(text), std::move(document), kind);
}

Result<std::string> projection_metadata_line(std::string_view text,
                                             const std::function<Result<std::string>(const ordered_json&)>& make) {
  KeptDocuments& documents = kept();
  {
    std::lock_guard<std::mutex> lock(documents.mu);
    if (Kept* found = documents.find(text); found != nullptr && found->metadata) return *found->metadata;
  }
  Result<std::shared_ptr<const ordered_json>> document = parsed_projection(text);
  if (!document) return document.failure();
  Result<std::string> line = make(**document);
  if (!line) return line;
  std::lock_guard<std::mutex> lock(documents.mu);
  if (Kept* found = documents.find(text)) found->metadata = *line;
  return line;
}

void forget_projection_documents() {
  KeptDocuments& documents = kept();
  std::lock_guard<std::mutex> lock(documents.mu);
  documents.clear();
}

}  // namespace quillmar
