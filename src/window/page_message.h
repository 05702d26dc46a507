// Reading one message of the page from the value the window's script
// message handler gives: the same call, arguments and refusals as reading
// the message's JSON text (read_page_call), but the arguments' texts are
// taken as they are instead of being escaped into that text and read back
// (a save's payload is megabytes, and this runs on the main thread).
#pragma once

#include <jsc/jsc.h>

#include "main/page_call.h"

namespace quillmar {

// `message` is left as it was given.
PageCall read_page_message(JSCValue* message);

}  // namespace quillmar
