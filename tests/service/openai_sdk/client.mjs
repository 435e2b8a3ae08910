// The npm openai package's own client against kel-speech-service: every response_format, the
// models by name, a translation, an unknown path, a wrong key, a body over the limit and
// stream=true. Arguments: base URL, key, the speech as
// FLAC, a file over --max-body, the phrase list.
import fs from "node:fs";
import OpenAI, { AuthenticationError, APIError } from "openai";

const [baseURL, apiKey, speech, tooBig, phrases] = process.argv.slice(2);
const expected = "open the front door";
const client = new OpenAI({ baseURL, apiKey, maxRetries: 0 });
let failures = 0;
const check = (what, ok, detail) => {
  console.log(`${ok ? "ok  " : "FAIL"} ${what}${ok ? "" : ": " + JSON.stringify(detail)}`);
  if (!ok) failures++;
};
// Any model name is served by the service's model; phrases is this service's own field.
const ask = (extra) =>
  client.audio.transcriptions.create({
    file: fs.createReadStream(speech),
    model: "whisper-1",
    phrases: fs.readFileSync(phrases, "utf8"),
    ...extra,
  });

const json = await ask({ response_format: "json" });
check("json", json.text === expected, json);
const text = await ask({ response_format: "text" });
check("text", typeof text === "string" && text.trim() === expected, text);
for (const format of ["srt", "vtt"]) {
  const captions = await ask({ response_format: format });
  const ok = typeof captions === "string" && captions.includes(" --> ") &&
    captions.includes(expected) && (format === "srt" || captions.startsWith("WEBVTT"));
  check(format, ok, captions);
}
const verbose = await ask({
  response_format: "verbose_json",
  timestamp_granularities: ["word", "segment"],
});
check("verbose_json", verbose.text === expected && verbose.duration > 0 &&
  verbose.segments?.length === 1 && verbose.words?.map((w) => w.word).join(" ") === expected,
  verbose);

const models = await client.models.list();
check("models", models.data.length === 1 && typeof models.data[0].id === "string", models.data);
for (const id of [models.data[0].id, "whisper-1"]) {
  const model = await client.models.retrieve(id);
  check(`the model ${id}`, model.id === id && model.object === "model", model);
}
const translation = await client.audio.translations.create({
  file: fs.createReadStream(speech),
  model: "whisper-1",
  phrases: fs.readFileSync(phrases, "utf8"),
});
check("translation", translation.text === expected, translation);
try {
  await client.get("/engines");
  check("an unknown path", false, "answered");
} catch (error) {
  check("an unknown path", error.status === 404 && error.type === "invalid_request_error" &&
    error.error?.message === "Invalid URL (GET /v1/engines)", String(error));
}

try {
  await new OpenAI({ baseURL, apiKey: "not-a-key", maxRetries: 0 }).audio.transcriptions.create(
    { file: fs.createReadStream(speech), model: "whisper-1" });
  check("a wrong key", false, "answered");
} catch (error) {
  check("a wrong key", error instanceof AuthenticationError && error.status === 401 &&
    error.code === "invalid_api_key" && error.headers.get("www-authenticate") === "Bearer",
    String(error));
}
try {
  await client.audio.transcriptions.create({ file: fs.createReadStream(tooBig), model: "whisper-1" });
  check("too big", false, "answered");
} catch (error) {
  check("too big", error instanceof APIError && error.status === 413, String(error));
}

const stream = await ask({ stream: true });
let deltas = "";
let done = null;
for await (const event of stream) {
  if (event.type === "transcript.text.delta") deltas += event.delta;
  if (event.type === "transcript.text.done") done = event.text;
}
check("stream", deltas === expected && done === expected, { deltas, done });

console.log(failures === 0 ? "all passed" : `${failures} failed`);
process.exit(failures === 0 ? 0 : 1);
