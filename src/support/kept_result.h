// The last result derived from a set of files, kept for one key with the
// identities of those files (support/kept_reads.h's FileIdentities) and given
// again while all of them are unchanged. Thread-safe.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "support/kept_reads.h"

namespace quillmar {

template <typename Key, typename Value>
class KeptResult {
 public:
  // The value kept for `key`, when every file it came from is unchanged.
  std::optional<Value> find(const Key& key) const {
    std::shared_ptr<const Entry> entry = unchanged_entry(key);
    if (!entry) return std::nullopt;
    return entry->value;
  }

  // The same, and the identities it was kept with noted in `inputs`.
  std::optional<Value> find(const Key& key, FileIdentities& inputs) const {
    std::shared_ptr<const Entry> entry = unchanged_entry(key);
    if (!entry) return std::nullopt;
    inputs.note_all(entry->inputs);
    return entry->value;
  }

  // Keeps `value` for `key`, in place of what was kept, when the files it
  // came from have settled and are still what `inputs` noted.
  void keep(Key key, FileIdentities inputs, Value value) {
    if (!inputs.settled() || !inputs.unchanged()) return;
    auto entry = std::make_shared<const Entry>(Entry{std::move(key), std::move(inputs), std::move(value)});
    std::lock_guard<std::mutex> lock(mutex_);
    entry_ = std::move(entry);
  }

  void forget() {
    std::lock_guard<std::mutex> lock(mutex_);
    entry_.reset();
  }

 private:
  struct Entry {
    Key key;
    FileIdentities inputs;
    Value value;
  };
  std::shared_ptr<const Entry> unchanged_entry(const Key& key) const {
    std::shared_ptr<const Entry> entry;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      entry = entry_;
    }
    if (!entry || !(entry->key == key) || !entry->inputs.unchanged()) return nullptr;
    return entry;
  }

  mutable std::mutex mutex_;
  std::shared_ptr<const Entry> entry_;
};

}  // namespace quillmar
