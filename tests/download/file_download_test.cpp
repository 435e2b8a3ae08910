// The download job over a fake platform: the exact sequence of operations, the size of every
// write, and what each failing operation returns and leaves behind.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "download/file_download.h"
#include "platform/files_gather.h"
#include "support/fake_platform.h"
#include "support/recording_files.h"

namespace kel::download {
namespace {

using platform::FileAccess;
using platform::FileCreation;
using platform::FileShare;
using test::FakePlatform;
using test::RecordingFiles;

constexpr KelChar kUrl[] = u"http://docs.test/result/42?format=json";
// The narrow form of the path given to the job; the fake keys its files by it, so it has to match
// the u"doc.bin" used in the calls.
const std::string kPath = "doc.bin";

// i * 31 alone repeats every 256 bytes; i / 256 adds one per block, so bytes 0, 256 and 512 are 0,
// 1 and 2. Two neighbouring 512-byte pieces thus differ at each offset, and a swapped or repeated
// piece is noticed.
std::string document(std::size_t bytes) {
  std::string body(bytes, '\0');
  for (std::size_t i = 0; i < bytes; ++i) body[i] = static_cast<char>(i * 31 + i / 256);
  return body;
}

// One call of the job on a fresh fake; gathered puts the gathering layer between the job and the
// fake's files, as the library does.
struct Download {
  FakePlatform fake;
  bool gathered = false;

  explicit Download(std::string body, bool gatheredFiles = false) : gathered(gatheredFiles) {
    fake.answerBody = std::move(body);
  }
  // The fake serves as both files and HTTP client, so its plan numbers the calls of both in one
  // sequence. The gathering layer exists only during the call and is gone before the caller looks
  // at the fake.
  std::int32_t run(const KelChar* url = kUrl, const KelChar* path = u"doc.bin") {
    if (gathered) {
      platform::GatheringFiles files(fake);
      return fileDownload({files, fake}, url, path);
    }
    return fileDownload({fake, fake}, url, path);
  }
};

TEST(FileDownloadJob, RunsTheOperationsInOrder) {
  Download download(document(1300));
  RecordingFiles files(download.fake);
  // Calls the job directly instead of through run(), to put the recorder between the job and the
  // fake's files.
  ASSERT_EQ(fileDownload({files, download.fake}, kUrl, u"doc.bin"), KEL_SUCCESS);

  // 1300 bytes take reads of 512, 512 and 276; the fourth read delivers nothing and ends the loop
  // without a write. The two closes at the end release the URL and the session.
  const std::vector<std::string> expected = {
      "http.openSession", "http.openUrl", "files.open", "http.read",   "files.write",
      "http.read",        "files.write",  "http.read",  "files.write", "http.read",
      "files.flush",      "files.close",  "http.close", "http.close"};
  EXPECT_EQ(download.fake.operations(), expected);
  const auto calls = download.fake.plan.calls();
  EXPECT_EQ(calls[0].detail, "VIR_ad_EVU");
  EXPECT_EQ(calls[1].detail, "http://docs.test/result/42?format=json flags=0x80000000");
  EXPECT_EQ(calls[2].detail, kPath);
  // Every read asks for a full piece, even when only 276 bytes are left.
  for (const auto& call : calls) {
    if (call.operation == "http.read") {
      EXPECT_EQ(call.detail, "512");
    }
  }

  // Stops the test before openings[0] is touched if no open was recorded.
  ASSERT_EQ(files.openings.size(), 1u);
  EXPECT_EQ(files.openings[0].access, FileAccess::ReadWrite);
  EXPECT_EQ(files.openings[0].share, FileShare::ReadWrite);
  EXPECT_EQ(files.openings[0].creation, FileCreation::CreateAlways);
  // The last writes are confirmed by a flush before the file is released.
  const std::vector<std::string> fileLog = {"open",      "write 512", "write 512",
                                            "write 276", "flush",     "close"};
  EXPECT_EQ(files.log(), fileLog);
  EXPECT_EQ(download.fake.files.at(kPath), download.fake.answerBody);
  EXPECT_EQ(download.fake.openHandles(), 0u);
}

TEST(FileDownloadJob, WritesExactlyTheBytesOfEachRead) {
  struct Case {
    std::size_t bodyBytes;
    std::size_t readLimit;  // what the client delivers per read at most
    std::vector<std::size_t> writes;
  };
  // 1024 is an exact multiple of the piece, so no empty write may follow the second one. With
  // reads limited to 300, four full reads and one of 100 make 1300: short reads are written as
  // they come, not collected into 512.
  const Case cases[] = {
      {1300, SIZE_MAX, {512, 512, 276}},
      {1024, SIZE_MAX, {512, 512}},
      {1, SIZE_MAX, {1}},
      {0, SIZE_MAX, {}},
      {1300, 300, {300, 300, 300, 300, 100}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.bodyBytes) + " bytes, reads of at most " +
                 std::to_string(c.readLimit));
    Download download(document(c.bodyBytes));
    download.fake.answerReadLimit = c.readLimit;
    RecordingFiles files(download.fake);
    ASSERT_EQ(fileDownload({files, download.fake}, kUrl, u"doc.bin"), KEL_SUCCESS);
    EXPECT_EQ(files.writeSizes, c.writes);
    // at() throws when the file is missing, so the empty document also proves that a file is
    // created without any write.
    EXPECT_EQ(download.fake.files.at(kPath), download.fake.answerBody);
  }
}

TEST(FileDownloadJob, NullArgumentsFailBeforeAnythingIsOpened) {
  struct Case {
    const KelChar* url;
    const KelChar* path;
    std::int32_t code;
  };
  // With both arguments null the URL's code wins, so the URL is checked first.
  const Case cases[] = {
      {nullptr, u"doc.bin", KEL_DOWNLOAD_URL_FAILED},
      {kUrl, nullptr, KEL_DOWNLOAD_FILE_CREATE_FAILED},
      {nullptr, nullptr, KEL_DOWNLOAD_URL_FAILED},
  };
  for (const Case& c : cases) {
    Download download(document(10));
    EXPECT_EQ(download.run(c.url, c.path), c.code);
    // Not even the session was opened.
    EXPECT_EQ(download.fake.plan.callCount(), 0u);
  }
}

// Fails every recorded operation of a successful run in turn, directly over the fake files and
// through the gathering layer, for an empty and a 1300-byte document.
TEST(FileDownloadJob, EveryFailingOperationIsReportedAndReleasesEverything) {
  // The code expected when the named operation fails. A failed flush counts as a failed write,
  // since only then is it known that the bytes did not arrive.
  const std::map<std::string, std::int32_t> codeOf = {
      {"http.openSession", KEL_DOWNLOAD_SESSION_FAILED},
      {"http.openUrl", KEL_DOWNLOAD_URL_FAILED},
      {"files.open", KEL_DOWNLOAD_FILE_CREATE_FAILED},
      {"http.read", KEL_DOWNLOAD_READ_FAILED},
      {"files.write", KEL_DOWNLOAD_WRITE_FAILED},
      {"files.flush", KEL_DOWNLOAD_WRITE_FAILED},
      // Releasing reports nothing.
      {"files.close", KEL_SUCCESS},
      {"http.close", KEL_SUCCESS},
  };
  for (bool gathered : {false, true}) {
    for (std::size_t bodyBytes : {std::size_t{0}, std::size_t{1300}}) {
      Download clean(document(bodyBytes), gathered);
      ASSERT_EQ(clean.run(), KEL_SUCCESS);
      // An undisturbed run tells how many calls there are; each of them is then made to fail once,
      // in a fresh Download so that no state carries over.
      const std::size_t callCount = clean.fake.plan.callCount();

      std::set<std::string> failed;
      for (std::size_t n = 0; n < callCount; ++n) {
        Download download(document(bodyBytes), gathered);
        download.fake.plan.failCall(n);
        const std::int32_t code = download.run();
        const auto calls = download.fake.plan.calls();
        // The failing call must have been reached, otherwise calls[n] would lie past the end.
        ASSERT_GT(calls.size(), n);
        const std::string operation = calls[n].operation;
        SCOPED_TRACE((gathered ? "gathered, " : "") + std::to_string(bodyBytes) +
                     " bytes, failing call " + std::to_string(n) + ": " + operation);
        failed.insert(operation);

        ASSERT_TRUE(codeOf.contains(operation));
        EXPECT_EQ(code, codeOf.at(operation));
        EXPECT_EQ(download.fake.openHandles(), 0u);
        // After a failure nothing but releasing happens; releasing a gathered file passes on
        // the bytes it held.
        if (code != KEL_SUCCESS) {
          for (std::size_t k = n + 1; k < calls.size(); ++k) {
            const std::string& later = calls[k].operation;
            // Only a write directly before the file's close is let through, and only with the
            // gathering layer; any other write after a failure is an error.
            const bool passOnAtClose = gathered && later == "files.write" && k + 1 < calls.size() &&
                                       calls[k + 1].operation == "files.close";
            EXPECT_TRUE(later == "files.close" || later == "http.close" || passOnAtClose) << later;
          }
        }
        // The file exists only once the URL is open, and keeps what arrived before a failed
        // read.
        const bool fileCreated = download.fake.files.contains(kPath);
        if (operation == "http.openSession" || operation == "http.openUrl" ||
            operation == "files.open") {
          EXPECT_FALSE(fileCreated);
        } else if (operation == "http.read") {
          std::size_t readsBefore = 0;
          // Counts the reads that succeeded before the failing one. If the fourth read of 1300
          // bytes fails, 3 * 512 = 1536 is cut by substr to the full 1300; if the first fails, the
          // file is expected to exist and be empty.
          for (std::size_t k = 0; k < n; ++k) readsBefore += calls[k].operation == "http.read";
          ASSERT_TRUE(fileCreated);
          EXPECT_EQ(download.fake.files.at(kPath),
                    download.fake.answerBody.substr(0, readsBefore * kDownloadPiece));
        } else if (code == KEL_SUCCESS) {
          EXPECT_EQ(download.fake.files.at(kPath), download.fake.answerBody);
        }
      }
      // Guards the loop itself: every kind of operation must have been failed at least once, so a
      // step that vanishes from the job does not silently drop its check.
      std::set<std::string> reached = {"http.openSession", "http.openUrl", "files.open",
                                       "http.read",        "files.flush",  "files.close",
                                       "http.close"};
      // An empty document causes no write, in either arrangement.
      if (bodyBytes > 0) reached.insert("files.write");
      EXPECT_EQ(failed, reached);
    }
  }
}

}  // namespace
}  // namespace kel::download
