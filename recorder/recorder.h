// The sound recorder: records the default audio input into a WAV file, one second per buffer.
//
// Start creates the file with a placeholder header and starts the device on the one capture
// buffer; the device callback, on the audio system's thread, copies each full second, hands the
// buffer straight back and appends the copy to the file; Stop ends the device, appends the last
// partial second, writes the final header and returns the number of sample bytes.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "kel.h"
#include "platform/stream.h"
#include "platform/wave_in.h"
#include "recorder/wave_header.h"

namespace kel::recorder {

// The one capture buffer holds one second of audio.
inline constexpr std::uint32_t kCaptureBufferBytes = kWaveByteRate;  // 88200

// The format asked of the device; the header announces the same.
inline constexpr platform::WaveFormat kCaptureFormat{
    platform::kWaveFormatPcm,
    kWaveChannels,
    kWaveSampleRate,
    kWaveByteRate,
    kWaveBlockAlign,
    kWaveBitsPerSample,
    0,
};

// How long Stop waits for the device to return the buffer it held: a device may keep a buffer
// in which it recorded nothing.
inline constexpr std::chrono::milliseconds kLastBufferWait{1000};

// The platform services the recorder uses.
struct RecorderPlatform {
  platform::Streams& streams;
  platform::WaveIn& waveIn;
  std::chrono::milliseconds lastBufferWait = kLastBufferWait;
};

// Everything a recording keeps between Start, the callback and Stop. The library has one, in
// static storage (libraryRecorder); nothing of it is allocated while recording.
struct RecorderState {
  // Shared with the device callback. stopFlag, deviceHoldsBuffer, callbackRunning,
  // lastBufferDone and acceptingBuffers are used only under `section`; the stream and
  // dataBytes only by the callback while recording, and by Stop once no callback runs.
  std::int32_t stopFlag = 0;
  std::uint32_t dataBytes = 0;
  platform::StreamHandle stream = nullptr;
  platform::WaveInHandle device = nullptr;
  platform::WaveBuffer bufferHeader{};
  std::array<unsigned char, kCaptureBufferBytes> CaptureBuffer{};
  std::array<unsigned char, kCaptureBufferBytes> SpareBuffer{};
  WaveFileHeader waveFileHeader{};  // supplies the next recording's placeholder

  // The services of the running recording, set by Start.
  platform::Streams* streams = nullptr;
  platform::WaveIn* waveIn = nullptr;
  std::chrono::milliseconds lastBufferWait = kLastBufferWait;

  bool recording = false;          // from the file's creation to Stop
  bool started = false;            // the device was started
  bool deviceHoldsBuffer = false;  // the buffer was added and has not come back yet
  bool callbackRunning = false;    // a run of the callback is between its two sections
  bool lastBufferDone = false;     // the callback has written the buffer returned at stop
  bool acceptingBuffers = false;   // false once Stop is done with the device's buffers

  std::mutex control;  // one Start or Stop at a time
  std::mutex section;  // the callback's flag test and hand-back against Stop's flag
  std::condition_variable callbackDone;
};

// The library's recorder.
RecorderState& libraryRecorder();

// Creates wavePath and starts recording into it. KEL_SUCCESS or a KelRecorderStatus.
std::int32_t soundRecorderStart(RecorderState& state, const RecorderPlatform& platform,
                                const KelChar* wavePath);

// Ends the recording and returns its sample byte count; 0 when none is running.
std::int32_t soundRecorderStop(RecorderState& state);

// The device callback; instance is the address of the RecorderState.
void deviceCallback(platform::WaveInHandle device, std::uint32_t message, std::uintptr_t instance,
                    std::uintptr_t param1, std::uintptr_t param2);

}  // namespace kel::recorder
