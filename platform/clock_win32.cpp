// The local time from the system's clock.
#include <windows.h>

#include "platform/clock.h"

namespace kel::platform {
namespace {

class Win32Clock final : public Clock {
 public:
  LocalTime localTime() override {
    SYSTEMTIME now{};
    ::GetLocalTime(&now);
    return LocalTime{now.wYear, now.wMonth,  now.wDayOfWeek, now.wDay,
                     now.wHour, now.wMinute, now.wSecond,    now.wMilliseconds};
  }
};

}  // namespace

Clock& systemClock() {
  static Win32Clock clock;
  return clock;
}

}  // namespace kel::platform
