// The page that tries kel-speech-service: records or takes an audio file, sends it to the
// service's POST v1/audio/transcriptions and shows the words, their times and the captions.
// Everything runs here: no other script, no cookie; the key stays in this tab's session storage.
'use strict';

(() => {
  const $ = (id) => document.getElementById(id);
  const ui = {
    key: $('key'),
    record: $('record'),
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

  // -- recording: MediaRecorder in whatever container the browser writes
  let recording = null;
  async function startRecording() {
    clearError();
    if (!window.isSecureContext) {
      showError('Recording needs this page over https (or on localhost). Pick a file instead.');
      return;
    }
    if (!navigator.mediaDevices || !navigator.mediaDevices.getUserMedia ||
        typeof MediaRecorder === 'undefined') {
      showError('This browser cannot record here. Pick a file instead.');
      return;
    }
    ui.record.disabled = true;
    let stream;
    try {
      // The voice as it is: the processing meant for calls (gain control above all, which drives
      // loud speech into clipping) costs the recogniser words.
      stream = await navigator.mediaDevices.getUserMedia(
          {audio: {autoGainControl: false, noiseSuppression: false, echoCancellation: false}});
    } catch (e) {
      ui.record.disabled = false;
      showError(
          e && e.name === 'NotAllowedError' ? 'The browser was not allowed to use the microphone.' :
                                              'No microphone could be opened.');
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
      const rms = Math.sqrt(sum / samples.length);
      // -60 dBFS and below show empty, 0 dBFS full.
      ui.level.value = rms > 0 ? Math.max(0, Math.min(1, 1 + Math.log10(rms) / 3)) : 0;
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
    ui.stop.disabled = false;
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
    ui.stop.disabled = true;
    ui.record.disabled = false;
    ui.record.focus();
  }

  ui.record.addEventListener('click', startRecording);
  ui.stop.addEventListener('click', stopRecording);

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
