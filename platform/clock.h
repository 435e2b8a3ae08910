// The local wall-clock time, broken down the way the upload's boundary token needs it.
#pragma once

namespace kel::platform {

struct LocalTime {
  int year;         // e.g. 2015
  int month;        // 1 to 12
  int dayOfWeek;    // 0 = Sunday to 6 = Saturday
  int day;          // day of the month, 1 to 31
  int hour;         // 0 to 23
  int minute;       // 0 to 59
  int second;       // 0 to 59 (60 on a leap second)
  int millisecond;  // 0 to 999
};

class Clock {
 public:
  virtual ~Clock() = default;
  virtual LocalTime localTime() = 0;
};

// The system's clock in the local time zone.
Clock& systemClock();

}  // namespace kel::platform
