/*
 * Drives one WebSocket connection to a server on this machine for tests, with asynchronous reads
 * and writes behind methods that look blocking. Nothing moves on its own: reads and writes
 * progress only while a method runs the io_context through runUntil, up to a condition or a
 * deadline. Outgoing messages wait in a queue and are written one at a time; incoming ones are
 * parsed as JSON and queued until next or until takes them. The constructor performs the
 * handshake, and unless it succeeded, or once the connection has closed, starting a read or a
 * write does nothing. Two helpers turn a WAV file into samples and samples into base64.
 */
#include "tests/service/realtime_client.h"

#include <fstream>
#include <functional>

#include <gtest/gtest.h>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "service/wave_file.h"

namespace kel::test {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

}  // namespace

// A file the check refuses is recorded as a test failure and gives no samples, so the calling test
// goes on with an empty vector.
std::vector<std::int16_t> waveSamples(const std::filesystem::path& wav) {
  const service::WaveCheck check = service::inspectWave(wav);
  if (!check.format) {
    ADD_FAILURE() << wav << ": " << check.problem;
    return {};
  }
  std::ifstream in(wav, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(check.format->dataOffset));
  std::vector<std::int16_t> samples(check.format->dataBytes / 2);
  for (auto& sample : samples) {
    unsigned char bytes[2] = {};
    in.read(reinterpret_cast<char*>(bytes), 2);
    // Low byte first, put together by hand so that the host's byte order doesn't matter: 34 12
    // becomes 0x1234, and ff ff becomes 65535 and then -1.
    sample = static_cast<std::int16_t>(static_cast<std::uint16_t>(bytes[1] << 8 | bytes[0]));
  }
  return samples;
}

std::string pcmBase64(std::span<const std::int16_t> samples) {
  std::string bytes;
  bytes.reserve(samples.size() * 2);
  for (const std::int16_t sample : samples) {
    // Made unsigned before the split so that the shift brings in no sign bits: -2 is 0xfffe and is
    // sent as fe ff.
    const auto value = static_cast<std::uint16_t>(sample);
    bytes += static_cast<char>(value & 0xff);
    bytes += static_cast<char>(value >> 8);
  }
  // Space is reserved by the encoder's own size formula, then cut to the count it reports as
  // written.
  std::string out(beast::detail::base64::encoded_size(bytes.size()), '\0');
  out.resize(beast::detail::base64::encode(out.data(), bytes.data(), bytes.size()));
  return out;
}

// The order of the members matters: the stream is built on the io_context and must be destroyed
// before it.
struct RealtimeClient::Parts {
  asio::io_context io;
  websocket::stream<beast::tcp_stream> ws{io};
  beast::flat_buffer buffer;
  std::deque<bool> binary;  // of each message in outgoing_

  // Runs the connection until done holds or deadline passes.
  void runUntil(const std::function<bool()>& done, Clock::time_point deadline) {
    // An io_context that ran out of work stays stopped and would run nothing more; restart makes
    // it usable for this call.
    io.restart();
    while (!done() && Clock::now() < deadline) {
      // Zero handlers on a stopped context means no work is left and done can't come true any
      // more. Without the break the loop would spin until the deadline.
      if (io.run_one_until(deadline) == 0 && io.stopped()) break;
    }
  }
};

RealtimeClient::RealtimeClient(int port, const RealtimeConnect& connect)
    : parts_(std::make_unique<Parts>()) {
  auto& socket = beast::get_lowest_layer(parts_->ws).socket();
  beast::error_code error;
  // Opened by hand so that the send buffer can be set before connecting. The connect below
  // overwrites error, so only its result is judged.
  socket.open(tcp::v4(), error);
  if (connect.sendBuffer > 0) {
    socket.set_option(asio::socket_base::send_buffer_size(connect.sendBuffer), error);
  }
  socket.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)}, error);
  if (error) {
    ADD_FAILURE() << "cannot connect: " << error.message();
    return;
  }
  // The decorator runs later, while the handshake request is built, and therefore holds its own
  // copy of the settings.
  parts_->ws.set_option(
      websocket::stream_base::decorator([connect](websocket::request_type& request) {
        if (connect.key.empty()) return;
        // The key can travel in the list of subprotocols instead of the Authorization header, for
        // clients that can't set headers, as in a browser.
        if (connect.keyAsProtocol) {
          request.set(beast::http::field::sec_websocket_protocol,
                      "realtime, openai-insecure-api-key." + connect.key);
        } else {
          request.set(beast::http::field::authorization, "Bearer " + connect.key);
        }
      }));
  // Allows messages up to 64 MiB.
  parts_->ws.read_message_max(64u << 20);
  // The asynchronous handshake, which keeps the answer of a refusal as well.
  websocket::response_type response;
  bool done = false;
  parts_->ws.async_handshake(response, "127.0.0.1:" + std::to_string(port),
                             "/v1/realtime" + (connect.query.empty() ? "" : "?" + connect.query),
                             [&](beast::error_code handshake) {
                               error = handshake;
                               done = true;
                             });
  parts_->runUntil([&] { return done; }, Clock::now() + std::chrono::seconds(30));
  opened_ = done && !error;
  if (!opened_) {
    // Status and body are kept only for a failed handshake, so a test can check how it was
    // refused.
    refusedStatus_ = response.result_int();
    refusedBody_ = response.body();
  }
  subprotocol_ = std::string(response[beast::http::field::sec_websocket_protocol]);
}

RealtimeClient::~RealtimeClient() {
  drop();
}

// Closes the socket without a WebSocket close handshake, so the server sees the connection break
// off. Calling it again, as the destructor does, is harmless because the error is ignored.
void RealtimeClient::drop() {
  beast::error_code ignored;
  beast::get_lowest_layer(parts_->ws).socket().close(ignored);
  closed_ = true;
}

// Only one read may be pending on the stream, which reading_ ensures. Each completed read starts
// the next, so while the context runs the client also keeps answering pings and notices a close.
void RealtimeClient::startRead() {
  if (reading_ || closed_ || !opened_) return;
  reading_ = true;
  parts_->ws.async_read(parts_->buffer, [this](beast::error_code error, std::size_t) {
    reading_ = false;
    if (error) {
      closed_ = true;
      // Holds the code of the server's close frame, or 0 when the connection ended without one.
      closeCode_ = parts_->ws.reason().code;
      return;
    }
    const std::string text = beast::buffers_to_string(parts_->buffer.data());
    // async_read appends to the buffer; without this the next message would be parsed together
    // with this one.
    parts_->buffer.consume(parts_->buffer.size());
    // Parses without exceptions: malformed text gives a discarded value, which fails the test on
    // the next line but is still queued.
    auto event = nlohmann::json::parse(text, nullptr, false);
    EXPECT_FALSE(event.is_discarded()) << text;
    events_.push_back(std::move(event));
    startRead();
  });
}

// One write at a time, as the stream requires. The message stays at the front of the queue until
// its handler runs, because the write refers to its bytes and does not copy them.
void RealtimeClient::startWrite() {
  if (writing_ || closed_ || !opened_ || outgoing_.empty()) return;
  writing_ = true;
  // Applies to the message about to be written, so it has to be set before each write.
  parts_->ws.binary(parts_->binary.front());
  parts_->ws.async_write(asio::buffer(outgoing_.front()),
                         [this](beast::error_code error, std::size_t) {
                           writing_ = false;
                           outgoing_.pop_front();
                           parts_->binary.pop_front();
                           // A failed message is already off the queue: it is neither counted nor
                           // tried again, and no further write starts here.
                           if (error) return;
                           ++written_;
                           startWrite();
                         });
}

// Only queues a text message. It leaves with a later sendText, or with next when that has to wait
// for an event.
void RealtimeClient::sendQueued(std::string text) {
  outgoing_.push_back(std::move(text));
  parts_->binary.push_back(false);
}

// Returns once the whole queue is written, including what sendQueued left there. Reading goes on
// meanwhile, so a server that is busy sending can't block the write for good.
void RealtimeClient::sendText(const std::string& text, bool binary) {
  outgoing_.push_back(text);
  parts_->binary.push_back(binary);
  startRead();
  startWrite();
  parts_->runUntil([this] { return outgoing_.empty() || closed_; },
                   Clock::now() + std::chrono::seconds(30));
  EXPECT_TRUE(outgoing_.empty() || closed_) << "a message was not taken within 30 s";
}

void RealtimeClient::append(std::span<const std::int16_t> samples) {
  send({{"type", "input_audio_buffer.append"}, {"audio", pcmBase64(samples)}});
}

// An event already queued is returned at once without touching the network. Nothing comes back
// when the limit passes or the connection closes first.
std::optional<nlohmann::json> RealtimeClient::next(std::chrono::milliseconds limit) {
  if (events_.empty()) {
    startRead();
    startWrite();
    parts_->runUntil([this] { return !events_.empty() || closed_; }, Clock::now() + limit);
  }
  if (events_.empty()) return std::nullopt;
  auto event = std::move(events_.front());
  events_.pop_front();
  return event;
}

// Returns all events up to and including the first of the wanted type. The limit covers the whole
// wait, not each event; when it passes or the connection closes, the test fails with the types
// seen so far.
std::vector<nlohmann::json> RealtimeClient::until(const std::string& type,
                                                  std::chrono::milliseconds limit) {
  std::vector<nlohmann::json> seen;
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // The rest may round down to 0 ms; at least 1 ms gives the last wait a chance to run.
    auto event = next(std::max(left, std::chrono::milliseconds(1)));
    if (!event) break;
    seen.push_back(*event);
    if ((*event)["type"] == type) return seen;
  }
  std::string types;
  for (const auto& event : seen) types += " " + event.value("type", std::string("?"));
  ADD_FAILURE() << "no " << type << " event; seen:" << types;
  return seen;
}

// Queued writes are not started here. The result is 0 when the connection is still open at the
// limit.
int RealtimeClient::waitClose(std::chrono::milliseconds limit) {
  startRead();
  parts_->runUntil([this] { return closed_; }, Clock::now() + limit);
  return closed_ ? closeCode_ : 0;
}

}  // namespace kel::test
