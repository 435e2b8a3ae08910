// KelSoundRecorderStart and KelSoundRecorderStop: the library's recorder on the system's file
// streams and audio input.
#include "kel.h"
#include "platform/stream.h"
#include "platform/wave_in.h"
#include "recorder/recorder.h"

extern "C" KEL_API int32_t KEL_CALL KelSoundRecorderStart(const KelChar* wavePath) {
  using namespace kel::platform;
  return kel::recorder::soundRecorderStart(kel::recorder::libraryRecorder(),
                                           {systemStreams(), systemWaveIn()}, wavePath);
}

extern "C" KEL_API int32_t KEL_CALL KelSoundRecorderStop(void) {
  return kel::recorder::soundRecorderStop(kel::recorder::libraryRecorder());
}
