/*
 * Keeps a full copy of each thread's name in a fixed-size thread-local slot, so storing and
 * reading it needs no lock.
 */
#include "support/thread_name.h"

#include <pthread.h>

#include <cstring>

namespace quillmar {
namespace {
struct NameSlot {
  char bytes[255];
  // One byte suffices because `bytes` holds at most 255; no terminator is stored.
  unsigned char size;
};
thread_local NameSlot slot{};
}  // namespace

void set_thread_name(const std::string& name) {
  size_t size = name.size() < sizeof slot.bytes ? name.size() : sizeof slot.bytes;
  std::memcpy(slot.bytes, name.data(), size);
  slot.size = static_cast<unsigned char>(size);
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

std::string_view current_thread_name() { return std::string_view(slot.bytes, slot.size); }

}  // namespace quillmar
