// The page's microphone tap for listening live: turns what the microphone hears into 24 kHz
// 16-bit little-endian mono PCM and posts it to the page in pieces of 100 ms, each with its
// level. Runs in the audio thread (an AudioWorklet), so that no piece is lost while the page is
// busy. The page asks for a context at 24 kHz, where the browser's own resampler does the work;
// at any other rate each output sample is the mean of the input samples of its span.
'use strict';

const kRate = 24000;
const kPiece = kRate / 10;  // samples a piece

class Pcm24k extends AudioWorkletProcessor {
  constructor() {
    super();
    this.step = sampleRate / kRate;  // input samples an output sample spans
    this.clock = 0;  // input samples into the current output sample's span
    this.sum = 0;
    this.count = 0;
    this.held = 0;  // the last output, for a span no input sample falls in
    this.newPiece();
    this.ending = false;
    this.ended = false;
    // 'end': the page stops listening; what is left goes out as a last, shorter piece.
    this.port.onmessage = (event) => {
      if (event.data === 'end') this.ending = true;
    };
  }

  newPiece() {
    this.piece = new DataView(new ArrayBuffer(kPiece * 2));
    this.filled = 0;
    this.energy = 0;
  }

  post() {
    if (this.filled === 0) return;
    const level = Math.sqrt(this.energy / this.filled);
    const bytes = this.piece.buffer.slice(0, this.filled * 2);
    this.port.postMessage({pcm: bytes, level}, [bytes]);
    this.newPiece();
  }

  put(sample) {
    const clipped = Math.max(-1, Math.min(1, sample));
    this.energy += clipped * clipped;
    this.piece.setInt16(this.filled * 2, clipped < 0 ? clipped * 0x8000 : clipped * 0x7fff, true);
    this.filled += 1;
    if (this.filled === kPiece) this.post();
  }

  process(inputs) {
    if (this.ended) return false;
    if (this.ending) {
      this.post();
      this.port.postMessage({ended: true});
      this.ended = true;
      return false;
    }
    const channels = inputs[0];
    if (!channels || channels.length === 0) return true;  // no input connected yet
    const frames = channels[0].length;
    for (let i = 0; i < frames; i += 1) {
      let sample = 0;
      for (const channel of channels) sample += channel[i];
      this.sum += sample / channels.length;
      this.count += 1;
      this.clock += 1;
      while (this.clock >= this.step) {
        if (this.count > 0) this.held = this.sum / this.count;
        this.put(this.held);
        this.sum = 0;
        this.count = 0;
        this.clock -= this.step;
      }
    }
    return true;
  }
}

registerProcessor('pcm24k', Pcm24k);
