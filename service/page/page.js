// The page that tries kel-speech-service: records or takes an audio file, sends it to the
// service's POST v1/audio/transcriptions and shows the words, their times and the captions; or
// listens live, sending the microphone to the service's v1/realtime as it hears it (worklet.js
// makes the PCM) and showing each utterance as the service completes it.
// Everything runs here: no other script, no cookie; the key stays in this tab's session storage.
'use strict';

(() => {
  const $ = (id) => document.getElementById(id);
  const ui = {
    key: $('key'),
    record: $('record'),
    live: $('live'),
    stop: $('stop'),
    elapsed: $('elapsed'),
    level: $('level'),
    drop: $('drop'),
    file: $('file'),
    phrases: $('phrases'),
    progress: $('progress'),
    status: $('status'),
    error: $('error'),
    transcript: $('transcript'),
    heard: $('heard'),
    hearing: $('hearing'),
    player: $('player'),
    length: $('length'),
    result: $('result'),
    words: $('words'),
    downloads: $('downloads'),
  };
  const kKeyName = 'kel-speech-service.key';
  const kEndpoint = 'v1/audio/transcriptions';
  // A recording's file name, by the container the browser wrote.
  const kExtensions = {
    'audio/webm': 'webm',
    'video/webm': 'webm',
    'audio/ogg': 'ogg',
    'audio/mp4': 'm4a',
    'video/mp4': 'm4a',
    'audio/wav': 'wav',
  };

  // -- the key: session storage only, which some browsers refuse
  try {
    ui.key.value = sessionStorage.getItem(kKeyName) || '';
  } catch (e) {
    // nothing kept: the field starts empty
  }
  ui.key.addEventListener('input', () => {
    try {
      sessionStorage.setItem(kKeyName, ui.key.value);
    } catch (e) {
      // kept in the field only
    }
  });

  // -- messages
  function say(text) { ui.status.textContent = text; }
  function showError(text) {
    ui.error.textContent = text;
    ui.error.hidden = false;
    say('');
  }
  function clearError() {
    ui.error.hidden = true;
    ui.error.textContent = '';
  }

  // The API's error ({"error": {"message", "type", "param", "code"}}) in plain words, with the
  // service's own reason where it says more than the status; retryAfter: the seconds its
  // Retry-After gave.
  function plainError(status, body, retryAfter) {
    let error = null;
    try {
      error = JSON.parse(body).error;
    } catch (e) {
      // not the API's shape: the status alone tells
    }
    const detail = error && typeof error.message === 'string' && error.message ? error.message : '';
    const because = detail ? ` (${detail.replace(/\.$/, '')}.)` : '';
    const seconds = Number(retryAfter) > 0 ? Number(retryAfter) : 0;
    const later = seconds > 0 ?
        ` Try again in ${seconds} second${seconds === 1 ? '' : 's'}.` :
        ' Try again in a moment.';
    switch (status) {
      case 0:
        return 'The service could not be reached. Check that it is running and try again.';
      case 401:
        return 'The API key was not accepted. Check the key and try again.';
      case 404:
        return 'This service has no transcription endpoint: it may be older than this page.';
      case 413:
        return 'The file is too big for this service.' + because;
      case 415:
        // The service's reason says "not audio" too: once is enough.
        return 'That file is not audio the service can read. Pick a recording in WAV, FLAC, ' +
            'MP3, Ogg, WebM or MP4.';
      case 503:
        if (/stopping/.test(detail)) return 'The service is stopping.' + later;
        return 'The service is busy' + (detail ? ` (${detail.replace(/\.$/, '')})` : '') + '.' +
            later;
      case 429:
        return 'The service is busy.' + later;
      case 400:
        return 'The service could not use this request.' + because;
      default:
        return `The service failed (status ${status}).` + because;
    }
  }

  // -- times
  function clock(seconds) {
    const minutes = Math.floor(seconds / 60);
    const rest = seconds - minutes * 60;
    return `${minutes}:${rest < 10 ? '0' : ''}${rest.toFixed(1)}`;
  }
  function captionTime(seconds, separator) {
    const ms = Math.max(0, Math.round(seconds * 1000));
    const pad = (n, width) => String(n).padStart(width, '0');
    return `${pad(Math.floor(ms / 3600000), 2)}:${pad(Math.floor(ms / 60000) % 60, 2)}:` +
        `${pad(Math.floor(ms / 1000) % 60, 2)}${separator}${pad(ms % 1000, 3)}`;
  }

  // -- the audio being transcribed, kept to play it and to send it again
  let audio = null;  // {blob, name, seconds}
  let playerUrl = '';
  function showLength(seconds) {
    ui.length.textContent = seconds > 0 && Number.isFinite(seconds) ? `Length ${clock(seconds)}` : '';
    ui.length.hidden = !ui.length.textContent;
  }
  // seconds: the length when it is known here (a recording's, measured while it was made).
  function setAudio(blob, name, seconds) {
    audio = {blob, name, seconds: seconds || 0};
    if (playerUrl) URL.revokeObjectURL(playerUrl);
    playerUrl = URL.createObjectURL(blob);
    ui.player.src = playerUrl;
    ui.player.hidden = false;
    showLength(audio.seconds);
    $('again').disabled = false;
  }
  // Audio the service refused as not audio: nothing to play, nothing to send again.
  function dropAudio() {
    audio = null;
    if (playerUrl) URL.revokeObjectURL(playerUrl);
    playerUrl = '';
    ui.player.removeAttribute('src');
    ui.player.load();
    ui.player.hidden = true;
    showLength(0);
    $('again').disabled = true;
  }
  // A file's length once the player has read it; a recording written as it was made (WebM)
  // tells none, and keeps the length measured here.
  ui.player.addEventListener('loadedmetadata', () => {
    if (audio && !audio.seconds) showLength(ui.player.duration);
  });

  // -60 dBFS and below show empty, 0 dBFS full.
  function showLevel(rms) {
    ui.level.value = rms > 0 ? Math.max(0, Math.min(1, 1 + Math.log10(rms) / 3)) : 0;
  }

  // -- recording: MediaRecorder in whatever container the browser writes
  let recording = null;
  async function startRecording() {
    clearError();
    const refused = microphoneRefused('Recording', 'record', typeof MediaRecorder !== 'undefined',
                                      'Pick a file instead.');
    if (refused) return showError(refused);
    microphoneInUse(true);
    let stream;
    try {
      stream = await navigator.mediaDevices.getUserMedia(kVoice);
    } catch (e) {
      microphoneInUse(false);
      showError(microphoneProblem(e));
      return;
    }
    const recorder = new MediaRecorder(stream);
    const chunks = [];
    const context = new AudioContext();
    const analyser = context.createAnalyser();
    analyser.fftSize = 2048;
    context.createMediaStreamSource(stream).connect(analyser);
    const samples = new Float32Array(analyser.fftSize);
    const started = performance.now();
    const meter = setInterval(() => {
      analyser.getFloatTimeDomainData(samples);
      let sum = 0;
      for (const sample of samples) sum += sample * sample;
      showLevel(Math.sqrt(sum / samples.length));
      ui.elapsed.textContent = clock((performance.now() - started) / 1000);
    }, 100);
    recording = {stream, recorder, context, meter, started};
    recorder.addEventListener('dataavailable', (event) => {
      if (event.data && event.data.size > 0) chunks.push(event.data);
    });
    recorder.addEventListener('stop', () => {
      const type = recorder.mimeType || (chunks[0] && chunks[0].type) || '';
      const blob = new Blob(chunks, {type});
      const seconds = (performance.now() - started) / 1000;
      const extension = kExtensions[type.split(';')[0]] || 'audio';
      if (blob.size === 0) {
        showError('Nothing was recorded. Check the microphone and try again.');
        return;
      }
      ui.record.dataset.type = type;
      say(`Recorded ${seconds.toFixed(1)} s as ${type || 'audio'}.`);
      setAudio(blob, `recording.${extension}`, seconds);
      transcribe();
    });
    recorder.start(250);
    ui.stop.focus();
    say('Recording: speak now, then press Stop.');
  }

  function stopRecording() {
    if (!recording) return;
    const {stream, recorder, context, meter} = recording;
    recording = null;
    clearInterval(meter);
    ui.level.value = 0;
    if (recorder.state !== 'inactive') recorder.stop();
    for (const track of stream.getTracks()) track.stop();
    context.close();
    microphoneInUse(false);
    ui.record.focus();
  }

  // Record and Live take the microphone in turn; Stop ends whichever has it.
  function microphoneInUse(inUse) {
    ui.record.disabled = inUse;
    ui.live.disabled = inUse;
    ui.stop.disabled = !inUse;
  }
  // Why the microphone cannot be had for doing here, or nothing; able: the browser has the rest.
  function microphoneRefused(doing, verb, able, instead) {
    if (!window.isSecureContext) {
      return `${doing} needs this page over https (or on localhost). Pick a file instead.`;
    }
    if (!navigator.mediaDevices || !navigator.mediaDevices.getUserMedia || !able) {
      return `This browser cannot ${verb} here. ${instead}`;
    }
    return '';
  }
  function microphoneProblem(error) {
    return error && error.name === 'NotAllowedError' ?
        'The browser was not allowed to use the microphone.' :
        'No microphone could be opened.';
  }
  // The voice as it is: the processing meant for calls (gain control above all, which drives
  // loud speech into clipping) costs the recogniser words.
  const kVoice = {
    audio: {autoGainControl: false, noiseSuppression: false, echoCancellation: false},
  };

  ui.record.addEventListener('click', startRecording);
  ui.live.addEventListener('click', startLive);
  ui.stop.addEventListener('click', () => {
    stopRecording();
    stopLive();
  });

  // -- a file: picked, or dropped anywhere on the page
  function takeFile(file) {
    if (!file) return;
    clearError();
    setAudio(file, file.name || 'audio');
    transcribe();
  }
  ui.file.addEventListener('change', () => {
    takeFile(ui.file.files[0]);
  });
  document.addEventListener('dragover', (event) => {
    event.preventDefault();
    ui.drop.classList.add('over');
  });
  document.addEventListener('dragleave', (event) => {
    if (!event.relatedTarget) ui.drop.classList.remove('over');
  });
  document.addEventListener('drop', (event) => {
    event.preventDefault();
    ui.drop.classList.remove('over');
    const files = event.dataTransfer && event.dataTransfer.files;
    if (files && files.length > 0) takeFile(files[0]);
  });

  // -- the transcript
  let result = null;  // {text, words, segments, duration}
  let sending = null;

  function clearResult() {
    result = null;
    ui.transcript.textContent = '';
    ui.transcript.hidden = false;
    ui.heard.replaceChildren();
    ui.heard.hidden = true;
    ui.hearing.textContent = '';
    ui.hearing.hidden = true;
    ui.words.replaceChildren();
    ui.words.hidden = true;
    ui.downloads.hidden = true;
  }

  function showResult(answer) {
    const words = Array.isArray(answer.words) ? answer.words : [];
    const segments = Array.isArray(answer.segments) ? answer.segments : [];
    const text = typeof answer.text === 'string' ? answer.text.trim() : '';
    result = {text, words, segments, duration: Number(answer.duration) || 0};
    ui.transcript.textContent = text || '(no words heard)';
    ui.words.replaceChildren();
    for (const word of words) {
      const button = document.createElement('button');
      button.type = 'button';
      button.className = 'word';
      button.dataset.start = word.start;
      button.dataset.end = word.end;
      const spoken = document.createElement('span');
      spoken.textContent = String(word.word).trim();
      const times = document.createElement('small');
      times.textContent = `${Number(word.start).toFixed(2)}–${Number(word.end).toFixed(2)}`;
      // Named by what it shows, the word and its times (a space between them), so that a voice
      // command saying the visible text finds it.
      button.append(spoken, ' ', times);
      button.addEventListener('click', () => {
        ui.player.currentTime = Number(word.start);
        ui.player.play().catch(() => {});
      });
      ui.words.append(button);
    }
    ui.words.hidden = words.length === 0;
    ui.downloads.hidden = false;
  }

  // The word under the player's position lights up.
  let lit = null;
  function lightWord() {
    const now = ui.player.currentTime;
    let found = null;
    for (const button of ui.words.children) {
      if (now >= Number(button.dataset.start) && now < Number(button.dataset.end)) {
        found = button;
        break;
      }
    }
    if (found === lit) return;
    if (lit) lit.classList.remove('lit');
    if (found) found.classList.add('lit');
    lit = found;
  }
  let lighting = 0;
  ui.player.addEventListener('play', () => {
    clearInterval(lighting);
    lighting = setInterval(lightWord, 50);
  });
  for (const name of ['pause', 'ended']) {
    ui.player.addEventListener(name, () => {
      clearInterval(lighting);
      lightWord();
    });
  }
  ui.player.addEventListener('seeked', lightWord);

  function transcribe() {
    if (!audio) return;
    const key = ui.key.value.trim();
    if (!key) {
      showError('Enter the API key first, then send the audio again.');
      ui.key.focus();
      return;
    }
    if (sending) sending.abort();
    clearError();
    clearResult();
    const form = new FormData();
    form.append('file', audio.blob, audio.name);
    form.append('model', 'default');
    form.append('response_format', 'verbose_json');
    form.append('timestamp_granularities[]', 'word');
    form.append('timestamp_granularities[]', 'segment');
    const phrases = ui.phrases.value.split('\n').map((line) => line.trim()).filter(Boolean);
    if (phrases.length > 0) form.append('phrases', phrases.join('\n'));

    const request = new XMLHttpRequest();
    sending = request;
    request.open('POST', kEndpoint);
    try {
      request.setRequestHeader('Authorization', `Bearer ${key}`);
    } catch (e) {
      sending = null;
      showError('The API key was not accepted: it holds characters no key has.');
      return;
    }
    ui.progress.hidden = false;
    ui.progress.value = 0;
    say('Uploading…');
    request.upload.addEventListener('progress', (event) => {
      if (!event.lengthComputable || event.total === 0) return;
      ui.progress.value = event.loaded / event.total;
      say(`Uploading… ${Math.round((100 * event.loaded) / event.total)}%`);
    });
    request.upload.addEventListener('load', () => {
      ui.progress.removeAttribute('value');  // under way, length unknown
      say('Recognising…');
    });
    const finished = () => {
      if (sending === request) sending = null;
      ui.progress.hidden = true;
    };
    request.addEventListener('load', () => {
      finished();
      if (request.status !== 200) {
        showError(plainError(
            request.status, request.responseText, request.getResponseHeader('Retry-After')));
        if (request.status === 415) dropAudio();
        reveal(ui.error);
        return;
      }
      let answer;
      try {
        answer = JSON.parse(request.responseText);
      } catch (e) {
        showError('The service answered something this page cannot read.');
        return;
      }
      showResult(answer);
      say(`Done: ${result.words.length} words.`);
      reveal(ui.result);
    });
    request.addEventListener('error', () => {
      finished();
      showError(plainError(0, ''));
    });
    request.addEventListener('abort', finished);
    request.send(form);
  }

  // What the page just showed, scrolled into view when it is out of it (a phone's screen ends
  // above the transcript once the inputs are filled).
  function reveal(element) {
    const box = element.getBoundingClientRect();
    if (box.top >= 0 && box.top < window.innerHeight - 40) return;
    const still = window.matchMedia('(prefers-reduced-motion: reduce)').matches;
    element.scrollIntoView({block: 'start', behavior: still ? 'auto' : 'smooth'});
  }

  $('again').addEventListener('click', transcribe);

  // -- listening live: the microphone, made 24 kHz PCM by worklet.js, goes to v1/realtime as the
  // Realtime API's transcription session; each utterance shows once the service completes it,
  // and the words it has of the one under way below them.
  const kLiveEndpoint = 'v1/realtime?intent=transcription';
  const kLiveRate = 24000;
  // What is heard before the socket opens waits for it, up to this many seconds of it.
  const kWaitingSeconds = 30;
  // After Stop, the utterance under way has this long to be completed.
  const kLastWordsMs = 10000;
  // The codes of the error with which the service ends a session, the close that follows telling.
  const kEnding = new Set(['server_stopping', 'session_idle', 'session_expired']);
  // A browser sends the key as a WebSocket protocol name, a token of these characters.
  const kTokenKey = /^[!#$%&'*+\-.^_`|~0-9A-Za-z]+$/;
  let live = null;

  function liveUrl() {
    const url = new URL(kLiveEndpoint, document.baseURI);
    url.protocol = url.protocol === 'https:' ? 'wss:' : 'ws:';
    return url.href;
  }

  function base64(buffer) {
    const bytes = new Uint8Array(buffer);
    let text = '';
    for (let at = 0; at < bytes.length; at += 0x8000) {
      text += String.fromCharCode.apply(null, bytes.subarray(at, at + 0x8000));
    }
    return btoa(text);
  }

  async function startLive() {
    clearError();
    const refused = microphoneRefused(
        'Listening live', 'listen live',
        typeof AudioWorkletNode !== 'undefined' && typeof WebSocket !== 'undefined',
        'Record or pick a file instead.');
    if (refused) return showError(refused);
    const key = ui.key.value.trim();
    if (!key) {
      showError('Enter the API key first, then press Live again.');
      ui.key.focus();
      return;
    }
    if (!kTokenKey.test(key)) {
      showError('This key cannot listen live: a browser sends it as a WebSocket protocol name, ' +
                'which holds only letters, digits and !#$%&\'*+-.^_`|~. Press Record instead.');
      return;
    }
    microphoneInUse(true);
    // Made in the click, where the browser lets it run; at the session's rate, so that the browser
    // resamples.
    const asked = new AudioContext({sampleRate: kLiveRate});
    // shown: the session has the transcript's place; heard: the samples the worklet has made,
    // the session's clock; items: the service's utterances by id, {start, end (ms), text}; done:
    // those completed, in order.
    const session = {stream: null, context: asked, node: null, socket: null, shown: false,
                     opened: false, stopping: false, ended: false, timer: 0, waiting: [], heard: 0,
                     items: new Map(), done: [], problem: '', last: ''};
    live = session;
    try {
      session.stream = await navigator.mediaDevices.getUserMedia(kVoice);
    } catch (e) {
      endLive(session, microphoneProblem(e));
      return;
    }
    const stream = session.stream;
    if (session.ended) return endLive(session, '');  // stopped while the browser asked
    if (sending) sending.abort();
    dropAudio();
    clearResult();
    ui.transcript.hidden = true;
    session.shown = true;
    ui.elapsed.textContent = clock(0);
    ui.stop.focus();
    try {
      let source;
      try {
        source = asked.createMediaStreamSource(stream);
      } catch (e) {
        // A browser that joins no microphone to a context of another rate than its own: the
        // worklet resamples.
        asked.close();
        session.context = new AudioContext();
        source = session.context.createMediaStreamSource(stream);
      }
      const context = session.context;
      await context.audioWorklet.addModule('try/worklet.js');
      if (session.ended) return;
      session.node = new AudioWorkletNode(context, 'pcm24k');
      source.connect(session.node);
      // Its output is silence; joined to the speakers, it is run whatever the browser.
      session.node.connect(context.destination);
    } catch (e) {
      endLive(session, 'The browser could not make the microphone\'s sound for the service.');
      return;
    }
    session.node.port.onmessage = (event) => heardPiece(session, event.data);
    try {
      session.socket = new WebSocket(liveUrl(), ['realtime', `openai-insecure-api-key.${key}`]);
    } catch (e) {
      endLive(session, 'The browser could not open a connection to this service.');
      return;
    }
    const socket = session.socket;
    socket.addEventListener('open', () => {
      session.opened = true;
      const transcription = {model: 'default'};
      const phrases = ui.phrases.value.split('\n').map((line) => line.trim()).filter(Boolean);
      if (phrases.length > 0) transcription.phrases = phrases;
      socket.send(JSON.stringify({
        type: 'session.update',
        session: {
          type: 'transcription',
          audio: {
            input: {
              format: {type: 'audio/pcm', rate: kLiveRate},
              transcription,
              turn_detection: {type: 'server_vad', silence_duration_ms: 500},
            },
          },
        },
      }));
      for (const audio of session.waiting) socket.send(audio);
      session.waiting = [];
      if (!session.stopping) say('Listening: speak now, then press Stop.');
    });
    socket.addEventListener('message', (event) => serviceEvent(session, event.data));
    socket.addEventListener('close', (event) => {
      if (session.ended) return;
      if (session.stopping) return endLive(session, '');
      if (!session.opened) {
        endLive(session, '');
        say('');
        liveRefusal(key).then((problem) => {
          if (!live) showError(problem);
        });
        return;
      }
      endLive(session, closedProblem(event, session.problem));
    });
    say('Connecting…');
  }

  // A piece of the worklet's PCM, or its word that the last piece has gone.
  function heardPiece(session, piece) {
    if (session.ended) return;
    if (piece.ended) return lastWords(session);
    showLevel(piece.level);
    session.heard += piece.pcm.byteLength / 2;
    ui.elapsed.textContent = clock(session.heard / kLiveRate);
    const audio = JSON.stringify({type: 'input_audio_buffer.append', audio: base64(piece.pcm)});
    if (session.opened) {
      session.socket.send(audio);
    } else if (session.waiting.length < kWaitingSeconds * 10) {
      session.waiting.push(audio);
    }
  }

  function serviceEvent(session, data) {
    let event;
    try {
      event = JSON.parse(data);
    } catch (e) {
      return;  // not an event: nothing to show
    }
    if (!event || typeof event !== 'object' || session.ended) return;
    const item = () => {
      const id = String(event.item_id);
      if (!session.items.has(id)) session.items.set(id, {text: ''});
      return session.items.get(id);
    };
    switch (event.type) {
      case 'input_audio_buffer.speech_started':
        item().start = Number(event.audio_start_ms);
        break;
      case 'input_audio_buffer.speech_stopped':
        item().end = Number(event.audio_end_ms);
        break;
      case 'input_audio_buffer.committed':
        session.last = String(event.item_id);
        break;
      case 'conversation.item.input_audio_transcription.delta':
        item().text += typeof event.delta === 'string' ? event.delta : '';
        ui.hearing.textContent = item().text.trim();
        ui.hearing.hidden = !ui.hearing.textContent;
        break;
      case 'conversation.item.input_audio_transcription.completed': {
        const heard = item();
        heard.text = typeof event.transcript === 'string' ? event.transcript.trim() : '';
        ui.hearing.textContent = '';
        ui.hearing.hidden = true;
        if (heard.text) showUtterance(session, heard);
        if (session.stopping && String(event.item_id) === session.last) session.socket.close(1000);
        break;
      }
      case 'error': {
        const error = event.error && typeof event.error === 'object' ? event.error : {};
        session.problem = typeof error.message === 'string' ? error.message : '';
        if (session.stopping) {
          // What Stop's commit finds (nothing left to commit) ends the session as asked.
          session.socket.close(1000);
        } else if (!kEnding.has(error.code)) {
          showError('The service refused part of the session' +
                    (session.problem ? ` (${session.problem.replace(/\.$/, '')}).` : '.'));
        }
        break;
      }
      default:
        break;
    }
  }

  function showUtterance(session, heard) {
    session.done.push(heard);
    const line = document.createElement('li');
    line.textContent = heard.text;
    // On the session's clock, in ms: where the service heard the speech start and stop, and how
    // much the microphone had heard when the words were shown.
    if (Number.isFinite(heard.start)) line.dataset.start = heard.start;
    if (Number.isFinite(heard.end)) line.dataset.end = heard.end;
    line.dataset.shown = Math.round((1000 * session.heard) / kLiveRate);
    ui.heard.append(line);
    ui.heard.hidden = false;
  }

  function stopLive() {
    const session = live;
    if (!session || session.stopping) return;
    session.stopping = true;
    if (!session.node) return endLive(session, '');
    for (const track of session.stream.getTracks()) track.stop();
    say('Stopping: the last words…');
    session.node.port.postMessage('end');
  }

  // The microphone's last piece has gone: the service commits what it has not yet ended as an
  // utterance, and the session closes once that is completed.
  function lastWords(session) {
    const socket = session.socket;
    if (!socket || socket.readyState !== WebSocket.OPEN) {
      if (socket) socket.close(1000);
      return endLive(session, '');
    }
    socket.send(JSON.stringify({type: 'input_audio_buffer.commit'}));
    session.timer = setTimeout(() => socket.close(1000), kLastWordsMs);
  }

  // The session's end, whatever ended it: everything it held let go, and what was heard kept
  // for the downloads.
  function endLive(session, problem) {
    if (live === session) live = null;
    if (session.stream) {
      for (const track of session.stream.getTracks()) track.stop();
    }
    if (session.ended) return;
    session.ended = true;
    clearTimeout(session.timer);
    if (session.context) session.context.close();
    if (session.socket && session.socket.readyState < WebSocket.CLOSING) {
      session.socket.close(1000);
    }
    showLevel(0);
    ui.hearing.hidden = true;
    microphoneInUse(false);
    ui.live.focus();
    if (problem) {
      showError(problem);
      reveal(ui.error);
    }
    // A session stopped before it began leaves what the page showed as it was.
    if (!session.shown) return;
    const text = session.done.map((heard) => heard.text).join(' ');
    const timed = session.done.every((heard) => heard.start >= 0 && heard.end > heard.start);
    result = {
      text,
      words: [],
      segments: timed ? session.done.map((heard) => ({
        start: heard.start / 1000,
        end: heard.end / 1000,
        text: heard.text,
      })) : [],
      duration: session.heard / kLiveRate,
    };
    ui.downloads.hidden = session.done.length === 0;
    if (!problem) {
      const count = session.done.length;
      say(`Stopped: ${count} utterance${count === 1 ? '' : 's'} heard in ` +
          `${clock(session.heard / kLiveRate)}.`);
    }
  }

  // Why an open session was closed by the service, in plain words.
  function closedProblem(event, problem) {
    const reason = problem || event.reason;
    const because = reason ? ` (${reason.replace(/\.$/, '')}).` : '.';
    switch (event.code) {
      case 1001:
        return 'The service is stopping: the live session has ended.';
      case 1006:
        return 'The connection to the service was lost.';
      default:
        return 'The service ended the live session' + because;
    }
  }

  // A browser tells nothing of a refused WebSocket: the service's answer to the key, and to the
  // same request made plainly, tells why.
  async function liveRefusal(key) {
    const ask = async (path) => {
      const answer =
          await fetch(path, {headers: {Authorization: `Bearer ${key}`}, cache: 'no-store'});
      return {status: answer.status, body: await answer.text(),
              retryAfter: answer.headers.get('Retry-After')};
    };
    try {
      const models = await ask('v1/models');
      if (models.status === 401) return plainError(401, models.body);
      const refused = await ask(kLiveEndpoint);
      if (refused.status === 404) {
        return 'This service does not listen live: it may be older than this page. ' +
            'Press Record instead.';
      }
      if (refused.status === 401 || refused.status === 429 || refused.status === 503) {
        return plainError(refused.status, refused.body, refused.retryAfter);
      }
      return 'The service did not open a live session. Try again in a moment; if this goes on, ' +
          'check that a proxy in front of it passes WebSockets on.';
    } catch (e) {
      return plainError(0, '');
    }
  }

  // -- downloads, written here from the service's segments
  function cues() {
    if (result.segments.length > 0) return result.segments;
    const words = result.words;
    if (words.length > 0) {
      return [{start: words[0].start, end: words[words.length - 1].end, text: result.text}];
    }
    return result.text ? [{start: 0, end: result.duration, text: result.text}] : [];
  }
  function captions(vtt) {
    const blocks = cues().map((cue, index) => {
      const times = `${captionTime(Number(cue.start), vtt ? '.' : ',')} --> ` +
          `${captionTime(Number(cue.end), vtt ? '.' : ',')}`;
      const text = String(cue.text).trim();
      return vtt ? `${times}\n${text}\n` : `${index + 1}\n${times}\n${text}\n`;
    });
    return (vtt ? 'WEBVTT\n\n' : '') + blocks.join('\n');
  }
  function save(contents, extension, type) {
    const base = (audio ? audio.name : 'transcript').replace(/\.[^.]*$/, '') || 'transcript';
    const link = document.createElement('a');
    link.href = URL.createObjectURL(new Blob([contents], {type}));
    link.download = `${base}.${extension}`;
    document.body.append(link);
    link.click();
    link.remove();
    setTimeout(() => URL.revokeObjectURL(link.href), 10000);
  }
  $('save-text').addEventListener('click', () => {
    if (result) save(result.text + '\n', 'txt', 'text/plain');
  });
  $('save-srt').addEventListener('click', () => {
    if (result) save(captions(false), 'srt', 'application/x-subrip');
  });
  $('save-vtt').addEventListener('click', () => {
    if (result) save(captions(true), 'vtt', 'text/vtt');
  });
})();
