/* A host written in C: the public header compiles as C11 and the library links and answers. */
#include <stdio.h>

#include "kel.h"

int main(void) {
  int failures = 0;
  const KelChar* missing = u"/nonexistent/kel/in.wav";
  if (KelSpeech(missing, u"key", u"/nonexistent/kel/reply.json") != KEL_SPEECH_WAVE_OPEN_FAILED) {
    fputs("KelSpeech did not refuse a missing file\n", stderr);
    ++failures;
  }
  if (KelSpeech(missing, u"key", NULL) != KEL_SPEECH_REPLY_CREATE_FAILED) {
    fputs("KelSpeech did not refuse a null reply path\n", stderr);
    ++failures;
  }
  puts(failures == 0 ? "C host: ok" : "C host: failed");
  return failures == 0 ? 0 : 1;
}
