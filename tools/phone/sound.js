// Sound on and off. Browsers play sound only after the user touched the page, so the
// PC's audio track waits in a muted element until the Sound button is tapped; the
// button then switches it off and on. The level and the dominant pitch of what plays are
// measured with a WebAudio analyser (shown on the button, and kept for reports).

const $ = (id) => document.getElementById(id);
// The analyser's window: 4096 samples at 48 kHz, about 12 Hz per bin.
const FFT_SIZE = 4096;
// Below this level (dB of the strongest bin) the sound counts as silence.
const SILENCE_DB = -70;

export class SoundToggle {
  constructor(audioElement) {
    this.el = audioElement;
    this.el.muted = true;
    this.on = false;
    this.available = false;
    this.stream = null;
    this.ctx = null;
    this.analyser = null;
    this.bins = null;
    $('sound-toggle').addEventListener('click', () => this.setOn(!this.on));
    this.setAvailable(false);
  }

  setAvailable(on) {
    this.available = Boolean(on);
    $('sound-toggle').hidden = !this.available;
  }

  // The PC's audio track arrived.
  attach(stream) {
    this.stream = stream;
    this.el.srcObject = stream;
    this.el.play().catch(() => {});
    // The meter listens even while muted; a phone's browser keeps it suspended until the tap.
    this.startAnalyser();
  }

  // Called from a tap: that is when the browser lets sound start.
  setOn(on) {
    this.on = on;
    this.el.muted = !on;
    if (on) {
      this.el.play().catch(() => {});
      if (this.ctx) this.ctx.resume().catch(() => {});
    }
    const b = $('sound-toggle');
    b.textContent = on ? 'Sound on' : 'Sound off';
    b.classList.toggle('active', on);
  }

  startAnalyser() {
    if (!this.ctx) {
      try {
        this.ctx = new AudioContext();
      } catch (e) {
        return;
      }
    }
    this.ctx.resume().catch(() => {});
    this.connectAnalyser();
  }

  connectAnalyser() {
    if (!this.stream || this.stream.getAudioTracks().length === 0) return;
    const src = this.ctx.createMediaStreamSource(this.stream);
    this.analyser = this.ctx.createAnalyser();
    this.analyser.fftSize = FFT_SIZE;
    this.analyser.smoothingTimeConstant = 0;
    this.bins = new Float32Array(this.analyser.frequencyBinCount);
    src.connect(this.analyser);
  }

  // The strongest frequency now and its level: {hz, db}; hz is 0 in silence.
  peak() {
    if (!this.analyser) return { hz: 0, db: -Infinity };
    this.analyser.getFloatFrequencyData(this.bins);
    let best = 1;
    for (let i = 2; i < this.bins.length; i++) if (this.bins[i] > this.bins[best]) best = i;
    const db = this.bins[best];
    if (!(db > SILENCE_DB)) return { hz: 0, db };
    return { hz: (best * this.ctx.sampleRate) / FFT_SIZE, db };
  }

  snapshot() {
    const p = this.peak();
    return { available: this.available, on: this.on, peakHz: Math.round(p.hz), peakDb: Math.round(p.db) };
  }
}
