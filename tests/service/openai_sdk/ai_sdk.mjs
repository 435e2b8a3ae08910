// The Vercel AI SDK's OpenAI provider against kel-speech-service: a plain transcription, and the
// diarizing model's request (diarized_json with chunking_strategy), each with the words heard
// and, where the SDK asked for them, its segments.
// Arguments: base URL, key, the speech as FLAC.
import fs from "node:fs";
import * as ai from "ai";
import { createOpenAI } from "@ai-sdk/openai";

const [baseURL, apiKey, speech] = process.argv.slice(2);
const openai = createOpenAI({ baseURL, apiKey });
// experimental_transcribe, in both majors, asks each model's own response_format (7's new
// transcribe asks json of every model).
const transcribe = ai.experimental_transcribe;
let failures = 0;
for (const model of ["whisper-1", "gpt-4o-transcribe-diarize"]) {
  try {
    const result = await transcribe({
      model: openai.transcription(model),
      audio: fs.readFileSync(speech),
      maxRetries: 0,
    });
    // 6 asks json of a model without provider options, so gets no segments; 7 asks each
    // model's own format (verbose_json, diarized_json), whose segments it reads.
    const ok = result.text === "open the front door" &&
      result.segments.every((segment) => segment.text === result.text && segment.endSecond > 0);
    console.log(`${ok ? "ok  " : "FAIL"} the AI SDK, ${model}: ` +
      JSON.stringify(ok ? result.segments : result));
    if (!ok) failures++;
  } catch (error) {
    console.log(`FAIL the AI SDK, ${model}: ${error}`);
    failures++;
  }
}
process.exit(failures === 0 ? 0 : 1);
