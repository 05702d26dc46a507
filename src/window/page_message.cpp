#include "window/page_message.h"

#include <string>
#include <utility>
#include <vector>

namespace quillmar {
namespace {

// Owns one reference of a GObject.
template <typename T>
struct Ref {
  T* p = nullptr;
  Ref() = default;
  explicit Ref(T* value) : p(value) {}
  Ref(Ref&& other) noexcept : p(std::exchange(other.p, nullptr)) {}
  Ref& operator=(Ref&& other) noexcept {
    std::swap(p, other.p);
    return *this;
  }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  ~Ref() {
    if (p) g_object_unref(p);
  }
};

bool is_record(JSCValue* value) { return jsc_value_is_object(value) && !jsc_value_is_array(value); }

// A string with no lone surrogate: its UTF-8 is exactly what its JSON
// escape reads back as. (A lone surrogate is escaped as \uD8xx, which the
// strict reader refuses; such a text stays in the JSON text.)
bool is_well_formed(JSCValue* text) {
  JSCContext* context = jsc_value_get_context(text);
  Ref<JSCValue> check(jsc_context_evaluate(context, "(s) => s.isWellFormed() === true", -1));
  Ref<JSCValue> answer(jsc_value_function_call(check.p, JSC_TYPE_VALUE, text, G_TYPE_NONE));
  if (jsc_context_get_exception(context) != nullptr) {
    jsc_context_clear_exception(context);
    return false;
  }
  return answer.p != nullptr && jsc_value_is_boolean(answer.p) && jsc_value_to_boolean(answer.p);
}

PageCall read_as_text(JSCValue* message) {
  char* text = jsc_value_to_json(message, 0);
  PageCall call = read_page_call(text ? text : "");
  g_free(text);
  return call;
}

struct Taken {
  std::string name;
  Ref<JSCValue> value;
  std::string utf8;
};

}  // namespace

PageCall read_page_message(JSCValue* message) {
  if (!is_record(message)) return read_as_text(message);
  Ref<JSCValue> args(jsc_value_object_get_property(message, "args"));
  if (!is_record(args.p)) return read_as_text(message);

  // Each text member of the arguments is read as UTF-8 and stands as null
  // in the message's JSON text.
  std::vector<Taken> taken;
  char** names = jsc_value_object_enumerate_properties(args.p);
  for (char** name = names; name != nullptr && *name != nullptr; ++name) {
    if (std::string_view(*name) == "__proto__") continue;
    Ref<JSCValue> member(jsc_value_object_get_property(args.p, *name));
    if (!jsc_value_is_string(member.p) || !is_well_formed(member.p)) continue;
    GBytes* bytes = jsc_value_to_string_as_bytes(member.p);
    gsize size = 0;
    const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
    taken.push_back({*name, std::move(member), std::string(data ? data : "", size)});
    g_bytes_unref(bytes);
  }
  g_strfreev(names);
  if (taken.empty()) return read_as_text(message);
  Ref<JSCValue> null(jsc_value_new_null(jsc_value_get_context(message)));
  for (const Taken& t : taken) jsc_value_object_set_property(args.p, t.name.c_str(), null.p);

  PageCall call = read_as_text(message);
  for (const Taken& t : taken) jsc_value_object_set_property(args.p, t.name.c_str(), t.value.p);
  if (call.kind == PageCall::Kind::Malformed || !call.args || !call.args->is_object()) {
    // A refusal is the whole text's, word for word.
    return read_as_text(message);
  }
  for (Taken& t : taken) (*call.args)[t.name] = std::move(t.utf8);
  return call;
}

}  // namespace quillmar
