// The body operations every client has, over write and readView, through the caller's buffer. A
// client that can offer a buffer of its own overrides them.
#include <algorithm>

#include "platform/http.h"

namespace kel::platform {

bool Http::writeFrom(HttpHandle request, BodySource& source, std::uint64_t count, void* buffer,
                     std::size_t capacity) {
  if (buffer == nullptr || capacity == 0) return false;
  while (count > 0) {
    const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(count, capacity));
    const void* data = buffer;
    if (!source.fill(buffer, take, data) || !write(request, data, take)) return false;
    count -= take;
  }
  return true;
}

bool Http::readTo(HttpHandle handle, BodySink& sink, void* buffer, std::size_t capacity) {
  if (buffer == nullptr || capacity == 0) return false;
  for (;;) {
    const void* data = nullptr;
    std::size_t got = 0;
    if (!readView(handle, buffer, capacity, data, got)) return false;
    if (got == 0) return true;
    if (!sink.take(data, got)) return false;
  }
}

}  // namespace kel::platform
