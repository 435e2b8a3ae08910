// The upload receiver on its own, where the disk under the spool is what the test makes it: a
// full disk, or a spool folder that is not there.
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "service/upload.h"
#include "support/wide.h"

namespace kel::service {
namespace {

constexpr const char* kKey = "upload-test-key";
constexpr const char* kBoundary = "----2015080030164022123";

// A front desk whose spool is a path the test chose, and which makes no job.
class SpoolDesk final : public FrontDesk {
 public:
  explicit SpoolDesk(std::filesystem::path spool) : spool_(std::move(spool)) {}
  std::filesystem::path incomingPath() override { return spool_; }
  Outcome<std::string> create(const std::filesystem::path&, const KeyDigest&,
                              const std::function<void(const std::string&)>&) override {
    return Problem::lasting("the test makes no job");
  }
  StoreResult find(const std::string&, const KeyDigest&, JobRecord&) override {
    return StoreResult::NotFound;
  }
  StoreResult remove(const std::string&, const KeyDigest&) override {
    return StoreResult::NotFound;
  }
  void onJobEnded(std::function<void(const std::string&)>) override {}
  Outcome<> health() override { return {}; }

 private:
  std::filesystem::path spool_;
};

std::string form(std::size_t fileBytes) {
  return std::string("--") + kBoundary +
         "\r\nContent-Disposition: form-data; name=\"apikey\"\r\n\r\n" + kKey + "\r\n--" +
         kBoundary +
         "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.wav\"\r\n\r\n" +
         std::string(fileBytes, 'x') + "\r\n--" + kBoundary + "--\r\n";
}

TEST(UploadTest, ASpoolThatCannotBeWrittenIsAnsweredForWhatItIsAndLeavesNothing) {
  test::TempDir dir;
  // A full disk: /dev/full takes the open and fails every write with ENOSPC. The upload reaches
  // it through a link of the test's own, which is what a refused upload removes.
  const auto full = dir / "full-disk";
  std::filesystem::create_symlink("/dev/full", full);
  struct Case {
    const char* name;
    std::filesystem::path spool;
    int status;
    const char* error;
    bool retry;
  };
  const Case cases[] = {
      {"a full disk", full, 503, "the upload cannot be stored: the disk is full", true},
      {"no spool folder", dir / "gone" / "upload", 500,
       "the upload cannot be stored: No such file or directory", false},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    SpoolDesk desk(test.spool);
    UnverifiedSpool unverified(1u << 20);
    UploadReceiver receiver(UploadLimits{1u << 20, AudioLimits{}}, desk,
                            std::make_shared<const ApiKeys>(ApiKeys::fromKeys({kKey})), unverified);
    const std::string body = form(256 * 1024);
    ASSERT_FALSE(
        receiver.begin(UploadHead{std::to_string(body.size()), "",
                                  std::string("multipart/form-data; boundary=") + kBoundary}));
    bool taken = true;
    for (std::size_t at = 0; at < body.size() && taken; at += 65536) {
      taken = receiver.feed(body.data() + at, std::min<std::size_t>(65536, body.size() - at));
    }
    EXPECT_FALSE(taken);
    const UploadResult result = receiver.finish(BodyEnd::Stopped, {});
    EXPECT_EQ(result.status, test.status);
    EXPECT_EQ(result.error, test.error);
    EXPECT_EQ(result.retryAfter > 0, test.retry);
    EXPECT_FALSE(std::filesystem::is_symlink(test.spool)) << "the refused upload's spool stays";
    EXPECT_EQ(unverified.held(), 0u);
  }
  EXPECT_TRUE(std::filesystem::exists("/dev/full"));
}

}  // namespace
}  // namespace kel::service
