// A message of the page read from the value the window's handler gives must
// be the call that reading its JSON text gives: the same route, arguments
// and refusal texts, whatever its texts hold.
#include "window/page_message.h"

#include <jsc/jsc.h>

#include <string>

#include "gtest/gtest.h"

namespace quillmar {
namespace {

struct Context {
  JSCContext* context = jsc_context_new();
  ~Context() { g_object_unref(context); }
  // The value of a script, as the handler would receive it.
  JSCValue* value(const std::string& script) {
    JSCValue* v = jsc_context_evaluate(context, script.c_str(), -1);
    EXPECT_EQ(jsc_context_get_exception(context), nullptr) << script;
    return v;
  }
};

std::string json_of(JSCValue* value) {
  char* text = jsc_value_to_json(value, 0);
  std::string out = text ? text : "";
  g_free(text);
  return out;
}

void expect_same_call(const PageCall& got, const PageCall& want, const std::string& script) {
  EXPECT_EQ(got.kind, want.kind) << script;
  EXPECT_EQ(got.name, want.name) << script;
  ASSERT_EQ(bool(got.args), bool(want.args)) << script;
  if (want.args) {
    EXPECT_EQ(*got.args, *want.args) << script;
  } else {
    EXPECT_EQ(got.args.error(), want.args.error()) << script;
  }
}

TEST(PageMessageTest, ReadsTheCallItsJsonTextGives) {
  const std::string cases[] = {
      // Texts of every kind beside other members.
      R"(({command: 'save', args: {journeyId: 'home', generation: 2, payload: '{\n  "a": "b"\n}', mode: 'lifecycle'}}))",
      R"(({command: 'save', args: {t: 'naïve 日本語 😀 \u2028 \u007f', e: '', q: '"\\/\b\f\n\r\t'}}))",
      R"(({command: 'save', args: {nul: 'a\u0000b\u0000', c: '\u0001\u001f'}}))",
      R"(({command: 'save', args: {big: 'é'.repeat(300000) + '😀'.repeat(1000), n: null, b: true, x: 1.5, o: {s: 'inner'}, a: ['s', 1]}}))",
      R"(({shell: 'clipboard_write', args: {text: 'copied'}}))",
      // A lone surrogate: refused alike, in the arguments or beside them.
      R"(({command: 'save', args: {payload: 'lone \ud800 surrogate', other: 'fine'}}))",
      R"(({command: 'save', args: {payload: 'ok'}, extra: '\udc00'}))",
      R"(({command: 'save', args: {o: {s: 'lone \udfff'}, payload: 'ok'}}))",
      // Keys the text writes in its own way.
      R"((() => { const a = JSON.parse('{"__proto__": "own", "p": "x"}'); return {command: 'save', args: a}; })())",
      R"(({command: 'save', args: {'k"ey\n': 'v', '': 'empty', '1': 'one'}}))",
      // Arguments that are not an object of texts, and no call at all.
      R"(({command: 'save', args: ['a', 'b']}))",
      R"(({command: 'save', args: 'text'}))",
      R"(({command: 'save'}))",
      R"(({command: 'save', args: {}}))",
      R"(({args: {payload: 'x'}}))",
      R"(({command: 7, args: {payload: 'x'}}))",
      R"('a text')",
      R"([{command: 'save', args: {payload: 'x'}}])",
      R"(null)",
  };
  for (const std::string& script : cases) {
    Context c;
    JSCValue* message = c.value(script);
    const std::string before = json_of(message);
    const PageCall want = read_page_call(before);
    expect_same_call(read_page_message(message), want, script);
    EXPECT_EQ(json_of(message), before) << script << ": the message is left as it was";
    g_object_unref(message);
  }
}

}  // namespace
}  // namespace quillmar
