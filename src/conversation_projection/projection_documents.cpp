#include "conversation_projection/projection_documents.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <vector>

namespace quillmar {
namespace {

struct Kept {
  std::string text;
  std::shared_ptr<const ordered_json> document;
  std::optional<std::string> metadata;
};

class KeptDocuments {
 public:
  // The kept entry of exactly `text`, moved to the front; nullptr when none.
  Kept* find(std::string_view text) {
    auto it = std::find_if(kept_.begin(), kept_.end(), [&](const Kept& k) { return k.text == text; });
    if (it == kept_.end()) return nullptr;
    std::rotate(kept_.begin(), it, it + 1);
    return &kept_.front();
  }

  Kept& keep(std::string text, std::shared_ptr<const ordered_json> document) {
    if (Kept* same = find(text)) {
      same->document = std::move(document);
      return *same;
    }
    kept_.insert(kept_.begin(), Kept{std::move(text), std::move(document), std::nullopt});
    uint64_t bytes = 0;
    size_t keep = 1;
    for (; keep < kept_.size() && keep < kKeptProjectionDocuments; ++keep) {
      bytes += kept_[keep].text.size();
      if (bytes > kKeptProjectionBytes) break;
    }
    kept_.resize(keep);
    return kept_.front();
  }

  void clear() { kept_.clear(); }

  std::mutex mu;

 private:
  std::vector<Kept> kept_;
};

KeptDocuments& kept() {
  static KeptDocuments* documents = new KeptDocuments();
  return *documents;
}

}  // namespace

Result<std::shared_ptr<const ordered_json>> parsed_projection(std::string_view text) {
  KeptDocuments& documents = kept();
  {
    std::lock_guard<std::mutex> lock(documents.mu);
    if (Kept* found = documents.find(text)) return found->document;
  }
  Result<ordered_json> parsed = parse_strict_json(text);
  if (!parsed) return parsed.failure();
  auto document = std::make_shared<const ordered_json>(std::move(*parsed));
  std::lock_guard<std::mutex> lock(documents.mu);
  documents.keep(std::string(text), document);
  return document;
}

void keep_projection_document(std::string text, std::shared_ptr<const ordered_json> document) {
  KeptDocuments& documents = kept();
  std::lock_guard<std::mutex> lock(documents.mu);
  documents.keep(std::move(text), std::move(document));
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
