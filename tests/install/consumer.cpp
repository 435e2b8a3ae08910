// A program of another project, built against the installed library: the header, the link and
// the run-time lookup all come from the installation. Takes the version it expects.
#include <kel.h>

#include <cstdio>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
  int failures = 0;
  auto expect = [&](bool ok, const char* what) {
    if (!ok) {
      std::fprintf(stderr, "consumer: %s\n", what);
      ++failures;
    }
  };
  expect(argc == 2 && std::strcmp(argv[1], KEL_VERSION_STRING) == 0,
         "kel.h is not of the expected version");
  expect(std::to_string(KEL_VERSION_MAJOR) + "." + std::to_string(KEL_VERSION_MINOR) + "." +
                 std::to_string(KEL_VERSION_PATCH) ==
             KEL_VERSION_STRING,
         "the version macros disagree");
  expect(KelSpeech(u"/nonexistent/in.wav", u"key", u"/nonexistent/reply.json") ==
             KEL_SPEECH_WAVE_OPEN_FAILED,
         "KelSpeech did not refuse a missing WAV file");
  expect(KelSpeechFileDownload(u"ftp://127.0.0.1/none", u"/nonexistent/out") ==
             KEL_DOWNLOAD_URL_FAILED,
         "KelSpeechFileDownload took a URL of another scheme");
  expect(KelSoundRecorderStop() == 0, "KelSoundRecorderStop without a recording is not 0");
  std::puts(failures == 0 ? "consumer: ok" : "consumer: failed");
  return failures == 0 ? 0 : 1;
}
