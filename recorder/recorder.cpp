#include "recorder/recorder.h"

#include <algorithm>
#include <cstring>

namespace kel::recorder {
namespace {

RecorderState theRecorder;

}  // namespace

RecorderState& libraryRecorder() {
  return theRecorder;
}

std::int32_t soundRecorderStart(RecorderState& state, const RecorderPlatform& platform,
                                const KelChar* wavePath) {
  using namespace platform;
  std::lock_guard control(state.control);
  if (state.recording) return KEL_RECORDER_BUSY;
  WaveIn& waveIn = platform.waveIn;

  // 1. A fresh recording.
  {
    std::lock_guard section(state.section);
    state.stopFlag = 0;
    state.dataBytes = 0;
    state.started = false;
    state.deviceHoldsBuffer = false;
    state.callbackRunning = false;
    state.lastBufferDone = false;
    state.acceptingBuffers = true;
    state.streams = &platform.streams;
    state.waveIn = &waveIn;
    state.lastBufferWait = platform.lastBufferWait;
  }

  // 2, 3. The file with its placeholder. A file that cannot be created, or that does not even
  // take the header, is no recording: nothing else starts.
  ScopedStream stream(platform.streams, platform.streams.open(wavePath, "wb"));
  if (!stream) return KEL_RECORDER_FILE_CREATE_FAILED;
  if (!writePlaceholder(platform.streams, stream.get(), state.waveFileHeader)) {
    return KEL_RECORDER_FILE_CREATE_FAILED;
  }
  state.stream = stream.release();
  state.recording = true;

  // 4. The device. From here on a failure leaves the file open for Stop to finalise.
  WaveInHandle device = nullptr;
  if (waveIn.open(device, kCaptureFormat, &deviceCallback,
                  reinterpret_cast<std::uintptr_t>(&state)) != kWaveInOk) {
    return KEL_RECORDER_DEVICE_OPEN_FAILED;
  }
  state.device = device;

  // 5. The one capture buffer; whether the device could prepare it shows when it is added.
  state.bufferHeader = WaveBuffer{};
  state.bufferHeader.data = state.CaptureBuffer.data();
  state.bufferHeader.bufferLength = kCaptureBufferBytes;
  waveIn.prepare(device, state.bufferHeader);

  // 6. Hand it to the device.
  {
    std::lock_guard section(state.section);
    if (waveIn.addBuffer(device, state.bufferHeader) != kWaveInOk) {
      return KEL_RECORDER_ADD_BUFFER_FAILED;
    }
    state.deviceHoldsBuffer = true;
  }

  // 7. Start capturing.
  if (waveIn.start(device) != kWaveInOk) return KEL_RECORDER_START_FAILED;
  {
    std::lock_guard section(state.section);
    state.started = true;
  }
  return KEL_SUCCESS;
}

void deviceCallback(platform::WaveInHandle device, std::uint32_t message, std::uintptr_t instance,
                    std::uintptr_t /*param1*/, std::uintptr_t /*param2*/) {
  if (message != platform::kWaveInData) return;
  RecorderState& state = *reinterpret_cast<RecorderState*>(instance);

  std::uint32_t bytes = 0;
  bool lastBuffer = false;
  platform::Streams* streams = nullptr;
  {
    std::lock_guard section(state.section);
    if (!state.acceptingBuffers) return;
    state.callbackRunning = true;
    state.deviceHoldsBuffer = false;
    streams = state.streams;
    if (state.stopFlag == 0) {
      // A full second while recording: copy it and give the buffer straight back.
      std::memcpy(state.SpareBuffer.data(), state.CaptureBuffer.data(), kCaptureBufferBytes);
      bytes = kCaptureBufferBytes;
      state.bufferHeader.bytesRecorded = 0;
      state.deviceHoldsBuffer =
          state.waveIn->addBuffer(device, state.bufferHeader) == platform::kWaveInOk;
    } else {
      // The last buffer, returned at stop (or full just as Stop began): it stays here.
      lastBuffer = true;
      bytes = std::min(state.bufferHeader.bytesRecorded, kCaptureBufferBytes);
      bytes -= bytes % kWaveBlockAlign;
    }
  }
  if (lastBuffer) std::memcpy(state.SpareBuffer.data(), state.CaptureBuffer.data(), bytes);

  // The file write, outside the section. A recording stops growing before its header could no
  // longer announce it, and counts only the bytes that reached the file.
  bytes = std::min(bytes, kMaxWaveDataBytes - state.dataBytes);
  if (bytes > 0) {
    const std::size_t half = bytes / 2;
    const std::size_t items = streams->write(state.SpareBuffer.data(), half, 2, state.stream);
    state.dataBytes += static_cast<std::uint32_t>(items * half);
  }

  std::lock_guard section(state.section);
  state.callbackRunning = false;
  if (lastBuffer) state.lastBufferDone = true;
  state.callbackDone.notify_all();
}

std::int32_t soundRecorderStop(RecorderState& state) {
  using namespace platform;
  std::lock_guard control(state.control);
  if (!state.recording) return 0;

  // 1. From now on the callback keeps what it gets. Only a buffer the running device holds now
  // will come back.
  bool awaitLastBuffer = false;
  {
    std::lock_guard section(state.section);
    state.stopFlag = 1;
    awaitLastBuffer = state.started && state.deviceHoldsBuffer;
  }

  // 2. The device returns the buffer it holds, with what it recorded.
  WaveIn& waveIn = *state.waveIn;
  if (state.device != nullptr) waveIn.stop(state.device);

  // 3. The wait for the returned buffer is bounded; the wait for a run of the callback that is
  // writing the file is not, since the stream is about to be closed under it.
  {
    std::unique_lock section(state.section);
    state.callbackDone.wait_for(section, state.lastBufferWait, [&] {
      return !state.callbackRunning && (!awaitLastBuffer || state.lastBufferDone);
    });
    state.callbackDone.wait(section, [&] { return !state.callbackRunning; });
    state.acceptingBuffers = false;
  }

  // 4. Release the device; a buffer it returns from now on is ignored.
  if (state.device != nullptr) {
    waveIn.unprepare(state.device, state.bufferHeader);
    waveIn.close(state.device);
    state.device = nullptr;
  }

  // 5. The final header over the placeholder.
  finaliseFile(*state.streams, state.stream, state.waveFileHeader, state.dataBytes);
  state.stream = nullptr;
  state.recording = false;

  // 6. Above 2 GiB the count reads negative as a signed 32-bit number.
  return static_cast<std::int32_t>(state.dataBytes);
}

}  // namespace kel::recorder
