/*
 * Holds the rules that job stores share: ids and lease names, the JSON form of words, the folder
 * lock, and two ways for threads to wait on each other. WorkNotices pairs a generation number with
 * a count of queued jobs: claiming() notes the generation for the thread, claimed() corrects the
 * count, and wait() sleeps until the generation moves. Announcements holds a worker back until the
 * id it claimed has been announced.
 */
#include "service/job_policy.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

namespace kel::service {
namespace {

constexpr std::size_t kIdBytes = 16;

std::string randomHex(std::size_t bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::vector<unsigned char> raw(bytes);
  std::size_t got = 0;
  // getrandom may return fewer bytes than asked or be interrupted by a signal; the loop then goes
  // on from the bytes it has.
  while (got < bytes) {
    // Blocks only before the kernel's pool is first seeded, once per boot.
    const ssize_t n = ::getrandom(raw.data() + got, bytes - got, 0);
    if (n > 0) got += static_cast<std::size_t>(n);
  }
  std::string hex;
  hex.reserve(2 * bytes);
  for (const unsigned char byte : raw) {
    hex += kDigits[byte >> 4];
    hex += kDigits[byte & 0xF];
  }
  return hex;
}

}  // namespace

std::string newJobId() {
  return randomHex(kIdBytes);
}

std::string randomName() {
  return randomHex(kIdBytes);
}

bool isJobId(std::string_view text) {
  return text.size() == 2 * kIdBytes && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

nlohmann::json wordsToJson(const std::vector<Word>& words) {
  auto list = nlohmann::json::array();
  for (const auto& word : words) {
    list.push_back({{"word", word.word}, {"start", word.start}, {"end", word.end}});
  }
  return list;
}

std::optional<std::vector<Word>> wordsFromJson(const nlohmann::json& words) {
  if (!words.is_array()) return std::nullopt;
  std::vector<Word> list;
  try {
    // A missing key or a value of the wrong type throws, and the whole list is dropped rather than
    // returned in part.
    for (const auto& word : words) {
      list.push_back(Word{word.at("word").get<std::string>(), word.at("start").get<double>(),
                          word.at("end").get<double>()});
    }
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
  return list;
}

std::string abandonedReason() {
  return "the job was abandoned by " + std::to_string(kMaxAttempts) +
         " workers that stopped while decoding it";
}

int FileDescriptor::reset() {
  // Ownership is given up before the close, so a close that fails is not tried again by the
  // destructor.
  const int fd = release();
  return fd >= 0 && ::close(fd) != 0 ? errno : 0;
}

Outcome<FileDescriptor> lockFolder(const std::filesystem::path& folder, std::string_view what) {
  const std::filesystem::path path = folder / "lock";
  // O_CLOEXEC keeps a program started by exec from inheriting the descriptor and with it the lock;
  // O_NOFOLLOW makes the open fail when the lock file is a symbolic link.
  FileDescriptor lock(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!lock.valid()) {
    return Problem::lasting("the lock file cannot be opened",
                            path.string() + ": " + std::strerror(errno));
  }
  if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    // Saved at once, since building the message may change errno.
    const int why = errno;
    const std::string name = std::string(what) + " " + folder.string();
    if (why != EWOULDBLOCK) return Problem::lasting(name + " cannot be locked", std::strerror(why));
    char owner[32] = {};
    const ssize_t n = ::pread(lock.get(), owner, sizeof owner - 1, 0);
    std::string pid = n > 0 ? std::string(owner, static_cast<std::size_t>(n)) : "";
    while (!pid.empty() && (pid.back() == '\n' || pid.back() == ' ')) pid.pop_back();
    return Problem::lasting(name + " is in use by another kel-speech-service" +
                            (pid.empty() ? "" : " (process " + pid + ")"));
  }
  // The name of the owner is a courtesy to operators; the lock is what counts.
  const std::string pid = std::to_string(::getpid()) + "\n";
  // Emptied first, so a short process id leaves no digits of a longer one behind it. This happens
  // only once the lock is held, and a failure here does not give the lock up.
  if (::ftruncate(lock.get(), 0) == 0) {
    [[maybe_unused]] const ssize_t written = ::pwrite(lock.get(), pid.data(), pid.size(), 0);
  }
  ::fchmod(lock.get(), 0600);
  // The lock lasts as long as this descriptor stays open, so the caller must keep the returned
  // object.
  return lock;
}

namespace {
struct SeenNotice {
  std::uint64_t notices = 0;  // the serial of the WorkNotices
  std::uint64_t generation = 0;
};
// One slot a thread, for its latest claim on any WorkNotices. Serials start at 1, so the initial 0
// matches none.
thread_local SeenNotice tSeen;
std::atomic<std::uint64_t> gNotices{0};
}  // namespace

WorkNotices::WorkNotices() : serial_(++gNotices) {}

bool WorkNotices::claiming() {
  std::lock_guard lock(mutex_);
  // Noted before the store is asked: a notice that arrives during the claim then differs from it.
  tSeen = {serial_, generation_};
  return queued_ > 0;
}

void WorkNotices::claimed(bool took) {
  std::lock_guard lock(mutex_);
  if (took) {
    // An unknown count stays unknown after a job is taken, and 0 is not lowered, as it would wrap.
    if (queued_ > 0 && queued_ != kUnknown) --queued_;
  } else if (tSeen.notices == serial_ && tSeen.generation == generation_) {
    // Nothing came since the claim began, and it found the queue empty.
    queued_ = 0;
  }
}

void WorkNotices::wait(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // A thread with no claim on this object waits for the next notice from now on.
  const std::uint64_t seen = tSeen.notices == serial_ ? tSeen.generation : generation_;
  changed_.wait_for(lock, timeout, [&] { return generation_ != seen; });
}

void WorkNotices::notify(std::uint64_t jobs) {
  {
    std::lock_guard lock(mutex_);
    ++generation_;
    // The cap keeps an unknown count, the largest value, from growing: adding a job to it gives
    // kUnknown again.
    queued_ = std::min(kUnknown, queued_ + jobs);
  }
  for (std::uint64_t i = 0; i < jobs; ++i) changed_.notify_one();
}

void WorkNotices::wakeAll() {
  {
    std::lock_guard lock(mutex_);
    ++generation_;
  }
  changed_.notify_all();
}

void WorkNotices::unknown() {
  {
    std::lock_guard lock(mutex_);
    ++generation_;
    queued_ = kUnknown;
  }
  changed_.notify_all();
}

std::string leaseName() {
  static const std::string prefix = randomHex(kIdBytes / 2);
  static std::atomic<std::uint64_t> counter{0};
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string name = prefix;
  name.resize(2 * kIdBytes);
  std::uint64_t serial = ++counter;
  // Fills the last 16 digits from the right: serial 26 (0x1a) ends the name in "1a" with zeros
  // before it. Sixteen digits hold the whole 64-bit counter.
  for (std::size_t i = name.size(); i-- > prefix.size(); serial >>= 4)
    name[i] = kDigits[serial & 0xF];
  return name;
}

// Must come before a worker can claim the job, or waitFor() finds no entry and returns at once.
void Announcements::storing(const std::string& id) {
  std::lock_guard lock(mutex_);
  storing_.insert(id);
}

void Announcements::announced(const std::string& id) {
  {
    std::lock_guard lock(mutex_);
    storing_.erase(id);
  }
  changed_.notify_all();
}

void Announcements::waitFor(const std::string& id) {
  std::unique_lock lock(mutex_);
  // There is no timeout, so each storing() needs its announced(), also when storing the job fails.
  changed_.wait(lock, [&] { return !storing_.contains(id); });
}

}  // namespace kel::service
