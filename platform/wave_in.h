// Audio input in the shape of a classic wave-input API: open the default input device with a
// format and a callback function, prepare buffers, queue them, start, stop, unprepare, close.
// Captured audio comes back buffer by buffer through the callback.
//
// Road of one recording:
//   open -> prepare(buffer) -> addBuffer(buffer) -> start
//        ... callback(kWaveInData, buffer) -> [caller may addBuffer again] ...
//   stop -> unprepare(buffer) -> close
//
// Contract every backend keeps:
//
// Threads
// - kWaveInData always arrives on a thread of the audio system or of the backend, never on a
//   thread that is inside a call of this interface. Runs of the callback never overlap:
//   messages arrive one at a time, in order.
// - kWaveInOpened is the first message of a device, kWaveInClosed its last; they may arrive on
//   the calling thread, inside open and close. close returns only after kWaveInClosed has been
//   handled, and no callback runs for the device after that.
// - Inside the callback the caller may call addBuffer and nothing else of this interface (the
//   other operations may wait for the callback thread and never return).
//
// Buffers
// - A buffer is the caller's WaveBuffer record and the memory it points at; both stay the
//   caller's, and must outlive their use by the device. prepare marks the record usable; a
//   buffer is added only when prepared and not already queued.
// - From addBuffer until the buffer comes back through kWaveInData the device owns the record
//   and its memory: the caller neither reads nor writes them. When the callback gets the buffer
//   it is the caller's again: kWaveBufferDone is set, kWaveBufferQueued is cleared and
//   bytesRecorded tells how many bytes of data hold audio (whole frames).
// - Buffers are filled and returned in the order they were added. A buffer comes back when it
//   is full, when stop or close returns it, and never twice for one addBuffer.
// - Audio captured while no buffer is queued is kept by the backend, at least two seconds of it,
//   and goes into the next buffer added before newer audio, so a caller that hands a buffer
//   back from its callback loses no sample. What does not fit is dropped and counted.
// - At stop, the audio the backend holds goes into the queued buffers, including those the
//   callback adds while stop hands back the ones it filled; what it still holds then, for want
//   of a buffer, is dropped and counted too, so that a later start begins with fresh audio.
//   Every backend keeps these rules through one CaptureQueue (capture_queue.h).
// - unprepare is refused while the buffer is queued.
//
// start and stop
// - start begins capturing into the queued buffers (or, while none is queued, into the
//   backend's own store). Starting a capturing device does nothing.
// - stop ends capturing at once, with the audio the device captured up to then: the backend
//   reads what the device holds before it stops it (on a source that cannot say when it has
//   audio, stop may wait for the read in progress, at most one of the backend's periods). The
//   buffer being filled, the first queued one, comes back marked done with what it recorded,
//   possibly 0 bytes, after any audio the backend held for it; buffers behind it stay queued. When
//   stop returns, that callback has returned. Stopping a device that is not capturing does nothing:
//   its buffers stay queued. A later start resumes with fresh audio.
// - close stops the device if it is capturing, returns every buffer still queued (marked done),
//   then sends kWaveInClosed and releases the device, whatever the result code. The system's
//   side of the device may finish its release after close returns (a sound server's client
//   can take a few of the server's cycles to go); the next open waits for it.
//
// Results
// - Every operation returns kWaveInOk (0) or another WaveInResult; open leaves the device null
//   on failure, and a failed open sends no message.
#pragma once

#include <cstdint>

namespace kel::platform {

struct WaveInDevice;  // defined by each backend
using WaveInHandle = WaveInDevice*;

// The format record: uncompressed PCM is format tag 1.
struct WaveFormat {
  std::uint16_t formatTag;
  std::uint16_t channels;
  std::uint32_t samplesPerSecond;
  std::uint32_t averageBytesPerSecond;  // samplesPerSecond * blockAlign
  std::uint16_t blockAlign;             // bytes per frame: channels * bitsPerSample / 8
  std::uint16_t bitsPerSample;
  std::uint16_t extraSize;  // bytes of format-specific data after the record; 0 for PCM
};

inline constexpr std::uint16_t kWaveFormatPcm = 1;

// Flags of a WaveBuffer, set by the backend.
inline constexpr std::uint32_t kWaveBufferDone = 0x1;      // returned through the callback
inline constexpr std::uint32_t kWaveBufferPrepared = 0x2;  // between prepare and unprepare
inline constexpr std::uint32_t kWaveBufferQueued = 0x10;   // held by the device

// The buffer header record.
struct WaveBuffer {
  unsigned char* data;
  std::uint32_t bufferLength;   // bytes at data
  std::uint32_t bytesRecorded;  // set by the device when it returns the buffer
  std::uintptr_t user;          // the caller's, untouched by the device
  std::uint32_t flags;
  std::uint32_t loops;  // unused for input; kept 0
  // The backend's own, while the buffer is prepared.
  WaveBuffer* backendNext;
  std::uintptr_t backendReserved;
};

// Callback messages. param1 of kWaveInData is the address of the returned WaveBuffer; the other
// messages carry no parameters.
inline constexpr std::uint32_t kWaveInOpened = 0x3BE;
inline constexpr std::uint32_t kWaveInClosed = 0x3BF;
inline constexpr std::uint32_t kWaveInData = 0x3C0;

using WaveInCallback = void (*)(WaveInHandle device, std::uint32_t message, std::uintptr_t instance,
                                std::uintptr_t param1, std::uintptr_t param2);

enum WaveInResult : std::uint32_t {
  kWaveInOk = 0,
  kWaveInError = 1,          // the audio system failed
  kWaveInNoDevice = 2,       // there is no default input device
  kWaveInBadFormat = 3,      // the device cannot capture in this format
  kWaveInNoMemory = 4,       // the backend could not get its memory or threads
  kWaveInInvalidHandle = 5,  // a null device, or a buffer record that cannot be used
  kWaveInNotPrepared = 6,    // the buffer was not prepared
  kWaveInStillQueued = 7,    // the buffer is held by the device
};

// What a backend counts while a device is open.
struct WaveInStatistics {
  std::uint64_t overruns;  // the audio system lost audio before it was read; recovered
  // Audio read but dropped: the backend's store was full, or held it at stop with no buffer
  // queued.
  std::uint64_t framesDropped;
};

class WaveIn {
 public:
  virtual ~WaveIn() = default;

  // Opens the default input device for format; callback gets instance with every message.
  virtual std::uint32_t open(WaveInHandle& device, const WaveFormat& format,
                             WaveInCallback callback, std::uintptr_t instance) = 0;
  virtual std::uint32_t prepare(WaveInHandle device, WaveBuffer& buffer) = 0;
  virtual std::uint32_t addBuffer(WaveInHandle device, WaveBuffer& buffer) = 0;
  virtual std::uint32_t start(WaveInHandle device) = 0;
  virtual std::uint32_t stop(WaveInHandle device) = 0;
  virtual std::uint32_t unprepare(WaveInHandle device, WaveBuffer& buffer) = 0;
  virtual std::uint32_t close(WaveInHandle device) = 0;

  // Counts since open; zeros where the backend does not count.
  virtual WaveInStatistics statistics(WaveInHandle /*device*/) { return {}; }
};

// The system's audio input.
WaveIn& systemWaveIn();

}  // namespace kel::platform
