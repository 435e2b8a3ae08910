// The local time from the real-time clock and the system's time-zone rules.
#include <ctime>

#include "platform/clock.h"

namespace kel::platform {
namespace {

class PosixClock final : public Clock {
 public:
  LocalTime localTime() override {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    tm parts{};
    ::localtime_r(&now.tv_sec, &parts);
    return LocalTime{parts.tm_year + 1900, parts.tm_mon + 1,
                     parts.tm_wday,        parts.tm_mday,
                     parts.tm_hour,        parts.tm_min,
                     parts.tm_sec,         static_cast<int>(now.tv_nsec / 1000000)};
  }
};

}  // namespace

Clock& systemClock() {
  static PosixClock clock;
  return clock;
}

}  // namespace kel::platform
