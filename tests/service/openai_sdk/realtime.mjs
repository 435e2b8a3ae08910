// The npm openai package's own Realtime client, unchanged, against the service's live
// transcription: two phrases with a pause between them, sent at the pace of speech. Both
// transcripts must come, in order, and the first while the audio is still being sent: the
// silence after it is sent, at its pace, only until the first transcript has arrived.
// Usage: node realtime.mjs BASE_URL KEY FIRST.raw SECOND.raw PHRASES_FILE
// (raw: 16-bit little-endian mono PCM at 24 kHz)
import fs from 'node:fs';
import OpenAI from 'openai';
import { OpenAIRealtimeWS } from 'openai/realtime/ws';

const [baseURL, apiKey, firstFile, secondFile, phrasesFile] = process.argv.slice(2);
const phrases = fs.readFileSync(phrasesFile, 'utf8').split('\n').filter(Boolean);
const expected = ['open the front door', 'what time is it'];
const rate = 24000;
const piece = rate / 10; // 100 ms of samples
const ceiling = 60000; // the most any wait below may take, however loaded the machine

function fail(message) {
  console.error(`FAIL: ${message}`);
  process.exit(1);
}

const began = Date.now();
const seen = [];
const waiters = [];
function record(event) {
  seen.push(event);
  console.log(`${((Date.now() - began) / 1000).toFixed(2)} s  ${event.type}` +
    (event.transcript !== undefined ? `  "${event.transcript}"` : '') +
    (event.delta !== undefined ? `  +"${event.delta}"` : ''));
  for (const waiter of waiters.splice(0)) waiter();
}
// Resolves once some event seen satisfies test.
function until(test, what) {
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`no ${what} within ${ceiling} ms`)), ceiling);
    const check = () => {
      const found = seen.find(test);
      if (found) {
        clearTimeout(timer);
        resolve(found);
      } else {
        waiters.push(check);
      }
    };
    check();
  });
}
const completions = () =>
  seen.filter((e) => e.type === 'conversation.item.input_audio_transcription.completed');

const client = new OpenAI({ baseURL, apiKey });
// This version of the client opens a session by model name; the service serves transcription
// sessions whatever the name.
const rt = new OpenAIRealtimeWS({ model: 'gpt-4o-transcribe' }, client);
rt.on('event', record);
rt.on('error', (error) => fail(`error event: ${error.message}`));
await new Promise((resolve, reject) => {
  rt.socket.once('open', resolve);
  rt.socket.once('error', reject);
}).catch((error) => fail(`the socket did not open: ${error.message}`));

try {
  await until((e) => e.type === 'session.created', 'session.created');
  rt.send({
    type: 'session.update',
    session: {
      type: 'transcription',
      audio: {
        input: {
          format: { type: 'audio/pcm', rate },
          transcription: { model: 'gpt-4o-transcribe', language: 'en', phrases },
          turn_detection: { type: 'server_vad', silence_duration_ms: 500 },
        },
      },
    },
  });
  await until((e) => e.type === 'session.updated', 'session.updated');

  // Sends samples in pieces of 100 ms, each at the moment it would have been spoken; stop ends
  // it early, when it is true between two pieces.
  let sentSeconds = 0;
  const paceStart = Date.now();
  const send = async (samples, stop = () => false) => {
    for (let at = 0; at < samples.length && !stop(); at += piece * 2) {
      const due = paceStart + sentSeconds * 1000;
      if (due > Date.now()) await new Promise((resolve) => setTimeout(resolve, due - Date.now()));
      const chunk = samples.subarray(at, Math.min(samples.length, at + piece * 2));
      rt.send({ type: 'input_audio_buffer.append', audio: chunk.toString('base64') });
      sentSeconds += chunk.length / 2 / rate;
    }
  };
  const silence = (seconds) => Buffer.alloc(Math.round(seconds * rate) * 2);

  await send(Buffer.concat([silence(0.3), fs.readFileSync(firstFile)]));
  // The pause: silence at the pace of speech until the first transcript is here.
  const pauseFrom = sentSeconds;
  await send(silence(ceiling / 1000), () => completions().length > 0);
  if (completions().length === 0) fail('no transcript of the first phrase during the pause');
  console.log(`the first transcript came ${(sentSeconds - pauseFrom).toFixed(1)} s into the ` +
    'pause, before the second phrase was sent');
  await send(Buffer.concat([silence(0.3), fs.readFileSync(secondFile), silence(1)]));
  await until(() => completions().length >= 2, 'second transcript');

  const transcripts = completions().map((e) => e.transcript);
  if (JSON.stringify(transcripts) !== JSON.stringify(expected)) {
    fail(`transcripts ${JSON.stringify(transcripts)}, expected ${JSON.stringify(expected)}`);
  }
  // Each utterance: speech started and stopped, committed, then its words and its transcript,
  // under one item id.
  for (const done of completions()) {
    const of = seen.filter((e) => e.item_id === done.item_id).map((e) => e.type);
    const want = [
      'input_audio_buffer.speech_started',
      'input_audio_buffer.speech_stopped',
      'input_audio_buffer.committed',
      'conversation.item.input_audio_transcription.delta',
      'conversation.item.input_audio_transcription.completed',
    ];
    if (JSON.stringify(of) !== JSON.stringify(want)) {
      fail(`the events of ${done.item_id}: ${of.join(', ')}`);
    }
  }
  console.log('realtime: both transcripts, in order, the first before the second phrase');
} catch (error) {
  fail(error.message);
} finally {
  rt.close();
}
