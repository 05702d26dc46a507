/*
 * Helpers that turn the outcomes of command bodies into one JSON result type, passing failures on
 * unchanged.
 */
#include "main/body_support.h"

#include "support/await_task.h"

namespace quillmar::bodies {

Error invalid_arg(const CommandCall& call, std::string_view key, const std::string& reason) {
  return fail(invalid_args_text(key, call.name, reason));
}

Result<nlohmann::ordered_json> done(const Status& status) {
  if (!status) return status.failure();
  return nlohmann::ordered_json(nullptr);
}

Result<nlohmann::ordered_json> text_or_null(Result<std::optional<std::string>> text) {
  if (!text) return text.failure();
  // An empty stored text stays the JSON string ""; only an absent one becomes null.
  if (!text->has_value()) return nlohmann::ordered_json(nullptr);
  return nlohmann::ordered_json(std::move(**text));
}

Result<nlohmann::ordered_json> await_task(TaskPool& pool, std::function<Result<nlohmann::ordered_json>()> work,
                                          std::string_view failure) {
  // The qualifier is needed: a bare await_task would find this function itself, not the template.
  return quillmar::await_task<nlohmann::ordered_json>(pool, std::move(work), failure);
}

}  // namespace quillmar::bodies
