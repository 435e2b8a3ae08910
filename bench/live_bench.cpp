// Live transcription against kel-speech-service, side by side in one run:
//
//   stream    stream=true on /v1/audio/transcriptions of a file of four phrases with pauses:
//             when the first and the last transcript.text.delta arrive, beside a plain request of
//             the same file (its answer comes when the job ends, as a stream that waits for the
//             end would) and the bare recogniser's own utterance ends (the limit).
//   delay     20 utterances sent to /v1/realtime at the pace of speech, with the phrase list and
//             in dictation: from the end of each utterance's speech to its `completed` event,
//             median and worst; beside the peer of a live session, each utterance recorded and
//             then sent whole to /v1/audio/transcriptions, and the floor, the silence the session
//             waits for before it ends an utterance.
//   cpu       the service's CPU time for that live session, beside the service's batch job of the
//             same audio and bare decoding of it through the same recogniser (the limit).
//   sessions  how many live sessions at once the machine holds at the pace of speech: ramped
//             until one falls behind (an utterance later than kBehind, a send held back, a
//             transcript missing).
// Every session is driven from one client thread; its CPU time and how late its sends went are
// printed beside, so that the client is seen not to be what limits the service. The rounds of
// each pair alternate.
//
// Each live session holds a decoder of its own, so the ramp also stops when the service's
// resident memory passes --max-memory (MiB), on a machine it shares.
//
//   live_bench [--rounds N] [--max-sessions N] [--max-memory MIB]
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "service/recognizer.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using json = nlohmann::json;

constexpr const char* kKey = "live-bench-key-7c41e9d2";
constexpr int kRate = 24000;                // the session's PCM
constexpr std::size_t kPiece = kRate / 10;  // samples an append: 100 ms
constexpr double kPause = 1.5;              // seconds of silence after each utterance
constexpr int kSilenceMs = 500;             // the sessions' turn detection
constexpr double kBehind = 3.0;             // seconds: an utterance later is behind
constexpr double kLateSend = 1.0;           // seconds: a send held back this long
constexpr std::chrono::seconds kGrace{20};  // for the last transcripts after the audio
const std::vector<std::string> kPhrases = {"turn on the kitchen light",
                                           "what time is it",
                                           "open the front door",
                                           "play some music",
                                           "close the back door",
                                           "turn off the radio",
                                           "call my sister",
                                           "set an alarm for seven",
                                           "stop the music",
                                           "read my messages"};
const std::vector<std::string> kDictation = {
    "the weather is nice today",         "please send me the report",
    "we will meet again next week",      "the train leaves at noon",
    "i would like a cup of coffee",      "this is a short test of dictation",
    "the children played in the garden", "she wrote a letter to her friend",
    "turn left at the next corner",      "the meeting has been moved to monday"};

std::string readText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

bool run(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

double seconds(Clock::duration duration) {
  return std::chrono::duration<double>(duration).count();
}

double selfCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// The CPU time a process has used, from /proc.
double processCpuSeconds(pid_t pid) {
  const std::string stat = readText("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::vector<std::string> fields;
  std::size_t at = close + 2;
  while (at < stat.size()) {
    const auto space = stat.find(' ', at);
    fields.push_back(stat.substr(at, space - at));
    if (space == std::string::npos) break;
    at = space + 1;
  }
  // utime and stime are the 14th and 15th fields, the 12th and 13th after the command.
  if (fields.size() < 13) return 0;
  const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  return (std::stod(fields[11]) + std::stod(fields[12])) / ticks;
}

// The resident memory of a process, in MiB, from /proc.
double residentMiB(pid_t pid) {
  const std::string status = readText("/proc/" + std::to_string(pid) + "/status");
  const auto at = status.find("VmRSS:");
  return at == std::string::npos ? 0 : std::atof(status.c_str() + at + 6) / 1024;
}

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

double worst(const std::vector<double>& values) {
  return values.empty() ? 0 : *std::max_element(values.begin(), values.end());
}

std::string base64(const std::int16_t* samples, std::size_t count) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const auto* bytes = reinterpret_cast<const unsigned char*>(samples);
  const std::size_t length = count * sizeof(std::int16_t);
  std::string out;
  out.reserve((length + 2) / 3 * 4);
  for (std::size_t i = 0; i < length; i += 3) {
    const unsigned value = bytes[i] << 16 | (i + 1 < length ? bytes[i + 1] << 8 : 0) |
                           (i + 2 < length ? bytes[i + 2] : 0);
    out += kAlphabet[value >> 18 & 63];
    out += kAlphabet[value >> 12 & 63];
    out += i + 1 < length ? kAlphabet[value >> 6 & 63] : '=';
    out += i + 2 < length ? kAlphabet[value & 63] : '=';
  }
  return out;
}

// Speech as a live session hears it: utterances with pauses, and where each one's speech ends.
struct Speech {
  std::vector<std::int16_t> samples;  // 24 kHz mono
  std::vector<double> speechEnds;     // seconds from the first sample
  std::vector<fs::path> utterances;   // each utterance alone, as a WAV, for the peer
  fs::path wav;                       // the whole, as a WAV
};

void writeWav(const fs::path& path, const std::vector<std::int16_t>& samples) {
  const auto bytes = static_cast<std::uint32_t>(samples.size() * 2);
  const auto le32 = [](std::uint32_t v) {
    return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)};
  };
  const auto le16 = [](std::uint16_t v) { return std::string{char(v), char(v >> 8)}; };
  std::string head = "RIFF" + le32(36 + bytes) + "WAVEfmt " + le32(16) + le16(1) + le16(1) +
                     le32(kRate) + le32(kRate * 2) + le16(2) + le16(16) + "data" + le32(bytes);
  std::ofstream out(path, std::ios::binary);
  out << head;
  out.write(reinterpret_cast<const char*>(samples.data()), bytes);
}

// A faint hiss, so that the pauses are a room's rather than digital zeros.
void hiss(std::vector<std::int16_t>& samples, std::size_t count, std::uint32_t& seed) {
  for (std::size_t i = 0; i < count; ++i) {
    seed = seed * 1664525u + 1013904223u;
    samples.push_back(static_cast<std::int16_t>(static_cast<int>(seed >> 29) - 4));
  }
}

std::optional<Speech> makeSpeech(const fs::path& dir, const std::string& name,
                                 const std::vector<std::string>& phrases, std::size_t count) {
  Speech speech;
  std::uint32_t seed = 1;
  hiss(speech.samples, kRate / 2, seed);
  for (std::size_t i = 0; i < count; ++i) {
    const fs::path spoken = dir / (name + std::to_string(i) + ".spoken.wav");
    const fs::path raw = dir / (name + std::to_string(i) + ".raw");
    // The speech alone: espeak's own silence at either end trimmed.
    if (!run("espeak-ng -w '" + spoken.string() + "' '" + phrases[i % phrases.size()] +
             "' && sox '" + spoken.string() + "' -r 24000 -c 1 -b 16 -e signed-integer -t raw '" +
             raw.string() + "' silence 1 0.01 0.5% reverse silence 1 0.01 0.5% reverse")) {
      std::fprintf(stderr, "espeak-ng and sox are needed\n");
      return std::nullopt;
    }
    const std::string bytes = readText(raw);
    std::vector<std::int16_t> utterance(bytes.size() / 2);
    std::memcpy(utterance.data(), bytes.data(), utterance.size() * 2);
    std::vector<std::int16_t> alone;
    hiss(alone, kRate / 4, seed);
    alone.insert(alone.end(), utterance.begin(), utterance.end());
    hiss(alone, kRate / 4, seed);
    speech.utterances.push_back(dir / (name + std::to_string(i) + ".wav"));
    writeWav(speech.utterances.back(), alone);
    speech.samples.insert(speech.samples.end(), utterance.begin(), utterance.end());
    speech.speechEnds.push_back(static_cast<double>(speech.samples.size()) / kRate);
    hiss(speech.samples, static_cast<std::size_t>(kPause * kRate), seed);
  }
  speech.wav = dir / (name + ".wav");
  writeWav(speech.wav, speech.samples);
  return speech;
}

// kel-speech-service on a free loopback port, stopped when destroyed.
struct Service {
  pid_t pid = -1;
  int port = 0;
  Service() = default;
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;
  ~Service() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

bool startService(Service& service, const fs::path& dir, const std::string& name,
                  const std::vector<std::string>& extra) {
  const fs::path log = dir / (name + ".log");
  std::vector<std::string> arguments = {KEL_BENCH_SERVICE_BINARY,
                                        "--key-file",
                                        (dir / "keys").string(),
                                        "--listen",
                                        "127.0.0.1:0",
                                        "--data-dir",
                                        (dir / (name + "-data")).string(),
                                        "--workers",
                                        "1",
                                        "--live-sessions",
                                        "1024",
                                        "--max-connections",
                                        "4096",
                                        "--max-per-address",
                                        "4096"};
  arguments.insert(arguments.end(), extra.begin(), extra.end());
  std::vector<char*> argv;
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const int spawned = posix_spawn(&service.pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return false;
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  while (Clock::now() < deadline) {
    const std::string text = readText(log);
    const auto at = text.find("listening on http://127.0.0.1:");
    if (at != std::string::npos) {
      service.port = std::atoi(text.c_str() + at + std::strlen("listening on http://127.0.0.1:"));
      return service.port > 0;
    }
    if (::waitpid(service.pid, nullptr, WNOHANG) == service.pid) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::fprintf(stderr, "the service did not start:\n%s\n", readText(log).c_str());
  return false;
}

// A POST of audio to /v1/audio/transcriptions; when each delta event and the end arrived.
struct Posted {
  int status = 0;
  std::vector<double> deltas;  // seconds from the request
  double ended = 0;
  std::string body;
};

Posted postTranscription(int port, const fs::path& audio, bool stream) {
  const std::string boundary = "live-bench-boundary";
  std::string body;
  const auto field = [&](const std::string& name, const std::string& value) {
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" +
            value + "\r\n";
  };
  field("model", "whisper-1");
  if (stream) field("stream", "true");
  body += "--" + boundary +
          "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"speech.wav\"\r\n"
          "Content-Type: audio/wav\r\n\r\n" +
          readText(audio) + "\r\n--" + boundary + "--\r\n";
  const std::string request =
      "POST /v1/audio/transcriptions HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
      std::string(kKey) + "\r\nContent-Type: multipart/form-data; boundary=" + boundary +
      "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  Posted posted;
  asio::io_context io;
  tcp::socket socket(io);
  boost::system::error_code error;
  socket.connect(
      tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)), error);
  if (error) return posted;
  const auto began = Clock::now();
  asio::write(socket, asio::buffer(request), error);
  std::string reply;
  char buffer[16384];
  std::size_t counted = 0;
  static constexpr std::string_view kDelta = "event: transcript.text.delta";
  for (;;) {
    const std::size_t got = socket.read_some(asio::buffer(buffer), error);
    const double at = seconds(Clock::now() - began);
    reply.append(buffer, got);
    for (auto found = reply.find(kDelta, counted); found != std::string::npos;
         found = reply.find(kDelta, counted)) {
      posted.deltas.push_back(at);
      counted = found + kDelta.size();
    }
    if (error) break;
  }
  posted.ended = seconds(Clock::now() - began);
  if (reply.rfind("HTTP/1.1 ", 0) == 0) posted.status = std::atoi(reply.c_str() + 9);
  posted.body = reply.substr(std::min(reply.size(), reply.find("\r\n\r\n") + 4));
  return posted;
}

// One live session: the speech sent at its pace, the events heard.
struct Session {
  const Speech* speech = nullptr;
  Clock::time_point start;        // when its first sample was spoken
  std::vector<double> completed;  // seconds after start, one an utterance, in order
  std::vector<std::string> transcripts;
  double lateness = 0;  // the most a send went after its time
  bool failed = false;
  std::string problem;
};

// Drives sessions on one thread: each connects, opens a transcription session, sends its speech
// in 100 ms appends as it would be spoken and reads its events, until every utterance's
// transcript has come or the grace after the audio has passed.
class LiveClient {
 public:
  explicit LiveClient(int port) : port_(port) {}

  void run(std::vector<Session>& sessions) {
    for (auto& session : sessions) std::make_shared<Driver>(io_, port_, session)->begin();
    io_.run();
    io_.restart();
  }

 private:
  struct Driver : std::enable_shared_from_this<Driver> {
    Driver(asio::io_context& io, int givenPort, Session& given)
        : socket(asio::make_strand(io)),
          timer(socket.get_executor()),
          port(givenPort),
          session(given) {}

    void begin() {
      auto self = shared_from_this();
      timer.expires_at(session.start - std::chrono::milliseconds(500));
      timer.async_wait([self](boost::system::error_code) { self->connect(); });
    }

    void connect() {
      auto self = shared_from_this();
      beast::get_lowest_layer(socket).async_connect(
          tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)),
          [self](boost::system::error_code error) {
            if (error) return self->fail("connect: " + error.message());
            self->socket.set_option(
                websocket::stream_base::decorator([](websocket::request_type& request) {
                  request.set(beast::http::field::authorization, std::string("Bearer ") + kKey);
                }));
            self->socket.async_handshake("127.0.0.1:" + std::to_string(self->port),
                                         "/v1/realtime?intent=transcription",
                                         [self](boost::system::error_code handshake) {
                                           if (handshake)
                                             return self->fail("handshake: " + handshake.message());
                                           self->update();
                                           self->read();
                                         });
          });
    }

    void update() {
      json event{{"type", "session.update"},
                 {"session",
                  {{"type", "transcription"},
                   {"audio",
                    {{"input",
                      {{"format", {{"type", "audio/pcm"}, {"rate", kRate}}},
                       {"turn_detection",
                        {{"type", "server_vad"}, {"silence_duration_ms", kSilenceMs}}}}}}}}}};
      queue(event.dump());
      timer.expires_at(session.start + std::chrono::milliseconds(100));
      timer.async_wait([self = shared_from_this()](boost::system::error_code error) {
        if (!error && !self->closing) self->append();
      });
    }

    // The piece whose last sample has just been spoken.
    void append() {
      const auto& samples = session.speech->samples;
      const std::size_t from = sent * kPiece;
      if (from >= samples.size()) {
        audioDone = Clock::now();
        timer.expires_after(kGrace);
        timer.async_wait([self = shared_from_this()](boost::system::error_code error) {
          if (!error) self->finish();
        });
        return;
      }
      const std::size_t count = std::min(kPiece, samples.size() - from);
      const auto due = session.start + std::chrono::milliseconds(100 * (sent + 1));
      session.lateness = std::max(session.lateness, seconds(Clock::now() - due));
      queue(json{{"type", "input_audio_buffer.append"},
                 {"audio", base64(samples.data() + from, count)}}
                .dump());
      ++sent;
      timer.expires_at(session.start + std::chrono::milliseconds(100 * (sent + 1)));
      timer.async_wait([self = shared_from_this()](boost::system::error_code error) {
        if (!error && !self->closing) self->append();
      });
    }

    // One write at a time; a send held back by the service's flow control waits here, and
    // counts as late when its turn comes.
    void queue(std::string text) {
      outbox.push_back(std::move(text));
      if (outbox.size() == 1) write();
    }
    void write() {
      socket.text(true);
      socket.async_write(asio::buffer(outbox.front()),
                         [self = shared_from_this()](boost::system::error_code error, std::size_t) {
                           if (error) return self->fail("write: " + error.message());
                           self->outbox.erase(self->outbox.begin());
                           if (!self->outbox.empty()) self->write();
                         });
    }

    void read() {
      socket.async_read(
          buffer, [self = shared_from_this()](boost::system::error_code error, std::size_t) {
            if (error) {
              if (!self->closing) self->fail("read: " + error.message());
              return;
            }
            const auto now = Clock::now();
            const json event =
                json::parse(beast::buffers_to_string(self->buffer.data()), nullptr, false);
            self->buffer.consume(self->buffer.size());
            const std::string type = event.is_object() ? event.value("type", "") : "";
            if (type == "conversation.item.input_audio_transcription.completed") {
              self->session.completed.push_back(seconds(now - self->session.start));
              self->session.transcripts.push_back(event.value("transcript", ""));
              if (self->session.completed.size() == self->session.speech->speechEnds.size() &&
                  self->audioDone != Clock::time_point{}) {
                return self->finish();
              }
            } else if (type == "error") {
              self->session.problem = event.dump();
            }
            self->read();
          });
    }

    void finish() {
      if (closing) return;
      closing = true;
      timer.cancel();
      socket.async_close(websocket::close_code::normal,
                         [self = shared_from_this()](boost::system::error_code) {});
    }

    void fail(const std::string& why) {
      if (session.failed || closing) return;
      session.failed = true;
      session.problem = why;
      closing = true;
      timer.cancel();
      beast::get_lowest_layer(socket).close();
    }

    websocket::stream<beast::tcp_stream> socket;
    asio::steady_timer timer;
    int port;
    Session& session;
    beast::flat_buffer buffer;
    std::vector<std::string> outbox;
    std::size_t sent = 0;
    Clock::time_point audioDone{};
    bool closing = false;
  };

  asio::io_context io_;
  int port_;
};

// The delays of a session: from each utterance's end of speech to its completed event. A
// session with its utterances not all heard has none.
std::vector<double> delays(const Session& session) {
  std::vector<double> out;
  const auto& ends = session.speech->speechEnds;
  if (session.failed || session.completed.size() != ends.size()) return out;
  for (std::size_t i = 0; i < ends.size(); ++i) out.push_back(session.completed[i] - ends[i]);
  return out;
}

bool behind(const Session& session) {
  const auto delay = delays(session);
  return delay.empty() || worst(delay) > kBehind || session.lateness > kLateSend;
}

std::vector<Session> runSessions(int port, const Speech& speech, int count) {
  std::vector<Session> sessions(static_cast<std::size_t>(count));
  const auto start = Clock::now() + std::chrono::seconds(1);
  for (int i = 0; i < count; ++i) {
    sessions[static_cast<std::size_t>(i)].speech = &speech;
    // Spread over one append, as clients that began at different moments are.
    sessions[static_cast<std::size_t>(i)].start =
        start + std::chrono::milliseconds(100 * i / count);
  }
  LiveClient(port).run(sessions);
  return sessions;
}

// The bare recogniser on the whole speech: when each utterance ended, and its CPU time.
struct Bare {
  std::vector<double> utterances;  // seconds from the start of the decode
  double total = 0;
  double cpu = 0;
};

Bare bareDecode(kel::service::Recognizer& recognizer, const fs::path& wav) {
  Bare bare;
  kel::service::RecognitionRequest request;
  const auto began = Clock::now();
  request.onUtterance = [&](const kel::service::Transcript&) {
    bare.utterances.push_back(seconds(Clock::now() - began));
  };
  const std::atomic<bool> cancel{false};
  const double cpu = selfCpuSeconds();
  recognizer.recognize(wav, request, cancel);
  bare.total = seconds(Clock::now() - began);
  bare.cpu = selfCpuSeconds() - cpu;
  return bare;
}

std::string loadAverage() {
  std::string text = readText("/proc/loadavg");
  return text.substr(0, text.find(' ', text.find(' ', text.find(' ') + 1) + 1));
}

int argument(int argc, char** argv, const char* name, int fallback) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], name) == 0) return std::atoi(argv[i + 1]);
  }
  return fallback;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = std::max(1, argument(argc, argv, "--rounds", 3));
  const int maxSessions = std::max(1, argument(argc, argv, "--max-sessions", 64));
  const double maxMemory = std::max(64, argument(argc, argv, "--max-memory", 4096));
  ::signal(SIGPIPE, SIG_IGN);
  kel::service::quietRecognizerLog();
  const fs::path dir = fs::temp_directory_path() / ("kel-live-bench-" + std::to_string(getpid()));
  fs::create_directories(dir);
  std::ofstream(dir / "keys") << kKey << "\n";
  fs::permissions(dir / "keys", fs::perms::owner_read | fs::perms::owner_write);
  {
    std::ofstream list(dir / "phrases");
    for (const auto& phrase : kPhrases) list << phrase << "\n";
  }
  std::printf("live_bench: %u cores, load %s at the start\n", std::thread::hardware_concurrency(),
              loadAverage().c_str());

  struct Mode {
    const char* name;
    const std::vector<std::string>* phrases;
    std::vector<std::string> flags;
    std::optional<Speech> speech;  // 20 utterances
    std::optional<Speech> ramp;    // 4 utterances, for the ramp
  };
  Mode modes[] = {{"phrase list", &kPhrases, {"--phrases", (dir / "phrases").string()}, {}, {}},
                  {"dictation", &kDictation, {}, {}, {}}};
  for (auto& mode : modes) {
    const std::string name = mode.flags.empty() ? "dictation" : "phrases";
    mode.speech = makeSpeech(dir, name, *mode.phrases, 20);
    mode.ramp = makeSpeech(dir, name + "-ramp", *mode.phrases, 4);
    if (!mode.speech || !mode.ramp) return 1;
  }
  const auto four = makeSpeech(dir, "four", kPhrases, 4);
  if (!four) return 1;

  bool allMet = true;
  for (auto& mode : modes) {
    Service service;
    if (!startService(service, dir, mode.flags.empty() ? "dictation" : "phrases", mode.flags)) {
      return 1;
    }
    kel::service::ModelFiles files;
    files.acousticModel = "/usr/share/pocketsphinx/model/en-us/en-us";
    files.dictionary = "/usr/share/pocketsphinx/model/en-us/cmudict-en-us.dict";
    files.languageModel = "/usr/share/pocketsphinx/model/en-us/en-us.lm.bin";
    if (!mode.flags.empty()) files.phraseFile = dir / "phrases";
    const auto model = kel::service::prepareModel(files, false);
    if (!model) {
      std::fprintf(stderr, "the model: %s\n", model.problem().reason.c_str());
      return 1;
    }
    kel::service::Recognizer recognizer(*model);
    std::printf("\n== %s (%.1f s of speech in 20 utterances, %.1f s pauses)\n", mode.name,
                static_cast<double>(mode.speech->samples.size()) / kRate, kPause);

    // stream=true, beside the plain request and the bare recogniser.
    if (!mode.flags.empty()) {
      std::vector<double> first, last, done, plain, bareFirst, bareLast;
      for (int round = 0; round < rounds; ++round) {
        const Posted streamed = postTranscription(service.port, four->wav, true);
        const Posted whole = postTranscription(service.port, four->wav, false);
        const Bare bare = bareDecode(recognizer, four->wav);
        if (streamed.status != 200 || whole.status != 200 || streamed.deltas.empty() ||
            bare.utterances.empty()) {
          std::fprintf(stderr, "stream round failed: %d %d\n%s\n", streamed.status, whole.status,
                       streamed.body.c_str());
          return 1;
        }
        first.push_back(streamed.deltas.front());
        last.push_back(streamed.deltas.back());
        done.push_back(streamed.ended);
        plain.push_back(whole.ended);
        bareFirst.push_back(bare.utterances.front());
        bareLast.push_back(bare.utterances.back());
      }
      const bool met = median(first) < median(last);
      allMet = allMet && met;
      std::printf(
          "stream=true, 4 phrases (%.1f s), median of %d alternating rounds, seconds from the "
          "request:\n"
          "  service stream     first delta %.4f  last delta %.4f  done %.4f\n"
          "  service plain      answer %.4f (what a stream sent at the job's end gives)\n"
          "  bare recogniser    first utterance %.4f  last utterance %.4f\n"
          "  first delta before the last (the issue: both at 0.3194 s): %s\n",
          static_cast<double>(four->samples.size()) / kRate, rounds, median(first), median(last),
          median(done), median(plain), median(bareFirst), median(bareLast),
          met ? "met" : "NOT MET");
    }

    // The delay of a live session, beside its peer (each utterance recorded, then posted),
    // and the CPU of the live session, the batch job and the bare decode.
    std::vector<double> liveDelays, peerDelays, liveCpu, batchCpu, bareCpu, clientCpu, lateness;
    for (int round = 0; round < rounds; ++round) {
      const double serviceBefore = processCpuSeconds(service.pid);
      const double clientBefore = selfCpuSeconds();
      auto sessions = runSessions(service.port, *mode.speech, 1);
      liveCpu.push_back(processCpuSeconds(service.pid) - serviceBefore);
      clientCpu.push_back(selfCpuSeconds() - clientBefore);
      const auto delay = delays(sessions[0]);
      if (delay.empty()) {
        std::fprintf(stderr, "the live session failed: %s (%zu of %zu transcripts)\n",
                     sessions[0].problem.c_str(), sessions[0].completed.size(),
                     mode.speech->speechEnds.size());
        return 1;
      }
      liveDelays.insert(liveDelays.end(), delay.begin(), delay.end());
      lateness.push_back(sessions[0].lateness);
      for (const auto& utterance : mode.speech->utterances) {
        const Posted posted = postTranscription(service.port, utterance, false);
        if (posted.status == 200) peerDelays.push_back(posted.ended);
      }
      const double batchBefore = processCpuSeconds(service.pid);
      const Posted batch = postTranscription(service.port, mode.speech->wav, false);
      batchCpu.push_back(processCpuSeconds(service.pid) - batchBefore);
      if (batch.status != 200) return 1;
      bareCpu.push_back(bareDecode(recognizer, mode.speech->wav).cpu);
    }
    const double audio = static_cast<double>(mode.speech->samples.size()) / kRate;
    std::printf(
        "end of speech to completed, %zu utterances (%d rounds), seconds:\n"
        "  live session       median %.3f  worst %.3f\n"
        "  peer: recorded, then posted whole (from the end of speech, as if sent at once)\n"
        "                     median %.3f  worst %.3f\n"
        "  floor: the silence the session waits for, %.3f\n"
        "  (the issue sets no target for these)\n",
        liveDelays.size(), rounds, median(liveDelays), worst(liveDelays), median(peerDelays),
        worst(peerDelays), kSilenceMs / 1000.0);
    std::printf(
        "CPU for %.1f s of audio, median of %d rounds, seconds (share of real time):\n"
        "  live session       %.3f (%.1f%%)\n"
        "  batch job          %.3f (%.1f%%)\n"
        "  bare decoding      %.3f (%.1f%%)  live / bare %.2f\n"
        "  the client         %.3f, its sends at most %.3f s late\n",
        audio, rounds, median(liveCpu), 100 * median(liveCpu) / audio, median(batchCpu),
        100 * median(batchCpu) / audio, median(bareCpu), 100 * median(bareCpu) / audio,
        median(bareCpu) > 0 ? median(liveCpu) / median(bareCpu) : 0, median(clientCpu),
        worst(lateness));

    // Sessions at once, ramped until one falls behind.
    int held = 0;
    double heldWorst = 0;
    std::printf(
        "sessions at once, each %.1f s of speech at its pace (behind: an utterance later "
        "than %.1f s, a send %.1f s late, or one missing):\n",
        static_cast<double>(mode.ramp->samples.size()) / kRate, kBehind, kLateSend);
    for (int count = 1; count <= maxSessions;
         count = count < 4 ? count * 2 : count + std::max(2, count / 4)) {
      const double serviceBefore = processCpuSeconds(service.pid);
      const double clientBefore = selfCpuSeconds();
      const auto sessions = runSessions(service.port, *mode.ramp, count);
      const double serviceCpu = processCpuSeconds(service.pid) - serviceBefore;
      const double client = selfCpuSeconds() - clientBefore;
      const double memory = residentMiB(service.pid);
      std::vector<double> all;
      double late = 0;
      int behindCount = 0;
      std::string problem;
      for (const auto& session : sessions) {
        const auto delay = delays(session);
        all.insert(all.end(), delay.begin(), delay.end());
        late = std::max(late, session.lateness);
        if (behind(session)) {
          ++behindCount;
          if (problem.empty()) problem = session.problem;
        }
      }
      std::printf(
          "  %4d sessions: delay median %.3f worst %.3f, %d behind; service CPU %.1f s, "
          "%.0f MiB; client CPU %.2f s, sends at most %.3f s late%s%s\n",
          count, median(all), worst(all), behindCount, serviceCpu, memory, client, late,
          problem.empty() ? "" : "; ", problem.substr(0, 120).c_str());
      std::fflush(stdout);
      if (behindCount > 0) break;
      held = count;
      heldWorst = worst(all);
      if (memory > maxMemory) {
        std::printf("  (the ramp stops: the service holds more than %.0f MiB)\n", maxMemory);
        break;
      }
    }
    std::printf(
        "  held at the pace of speech: %d sessions (worst delay %.3f s; the issue sets no "
        "target)\n",
        held, heldWorst);
  }
  std::printf("\nload %s at the end\n", loadAverage().c_str());
  fs::remove_all(dir);
  return allMet ? 0 : 1;
}
