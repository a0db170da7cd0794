// The page around the video: the information overlay (link state, the PC's host
// information, the screen state, video counters, notices), the toolbar (quality, text,
// keys) and the key panel. It only shows what it is given and reports what the user
// asks for through the `on...` callbacks.

import { KEY_BUTTONS, MODIFIER_BUTTONS, COMBOS } from './input.js';

const $ = (id) => document.getElementById(id);

export class PhoneUI {
  constructor() {
    this.video = $('screen');
    this.sound = $('sound');
    this.onQuality = () => {};
    this.onText = () => {};
    this.onKey = () => {};
    this.onModifier = () => false;
    this.onCombo = () => {};
    this.onCode = () => {};
    this.onReconnect = () => {};

    $('overlay').addEventListener('click', (e) => {
      if (e.target.closest('form, button, input')) return;
      this.setOverlayShown(false);
    });
    $('info-toggle').addEventListener('click', () => this.setOverlayShown($('overlay').classList.contains('hidden')));
    $('quality').addEventListener('change', (e) => {
      if (e.target.value) this.onQuality(e.target.value);
    });
    $('text-form').addEventListener('submit', (e) => {
      e.preventDefault();
      const input = $('text-input');
      if (input.value) this.onText(input.value);
      input.value = '';
    });
    $('code-form').addEventListener('submit', (e) => {
      e.preventDefault();
      const code = $('code-input').value.trim();
      if (code) this.onCode(code);
      $('code-input').value = '';
      $('code-form').hidden = true;
    });
    $('reconnect').addEventListener('click', () => {
      $('reconnect').hidden = true;
      this.onReconnect();
    });
    $('keys-toggle').addEventListener('click', () => {
      $('keys').hidden = !$('keys').hidden;
    });
    this.buildKeys();
    // Sound may play only after the user touched the page.
    const unmute = () => this.sound.play().catch(() => {});
    document.addEventListener('pointerdown', unmute);
  }

  buildKeys() {
    const panel = $('keys');
    const add = (label, onClick) => {
      const b = document.createElement('button');
      b.type = 'button';
      b.textContent = label;
      b.addEventListener('click', () => onClick(b));
      panel.appendChild(b);
      return b;
    };
    const modButtons = [];
    for (const [label, vk] of MODIFIER_BUTTONS) {
      modButtons.push(add(label, (b) => b.classList.toggle('held', this.onModifier(vk))));
    }
    const clearHeld = () => modButtons.forEach((b) => b.classList.remove('held'));
    for (const [label, vk] of KEY_BUTTONS) add(label, () => { this.onKey(vk); clearHeld(); });
    for (const [label, vks] of COMBOS) add(label, () => this.onCombo(vks));
  }

  // Whether a key typed now belongs to the page itself (its fields) rather than the PC.
  typingInPage(e) {
    const t = e.target;
    return t && (t.tagName === 'INPUT' || t.tagName === 'SELECT' || t.tagName === 'TEXTAREA');
  }

  setOverlayShown(shown) {
    $('overlay').classList.toggle('hidden', !shown);
  }

  showConnection(text) {
    $('conn').textContent = text;
  }

  showHost(info) {
    if (!info) return;
    const parts = [info.devName || info.dev || 'PC', `${info.w}x${info.h}`,
                   `${info.q} ${info.fps} fps ${info.kbps} kbps`, info.codec];
    if (info.maxLevel && info.maxLevel !== 'hi') parts.push(`best ${info.maxLevel}`);
    if (info.view) parts.push('view only');
    if (info.v) parts.push(`v${info.v}`);
    $('host').textContent = parts.join(' · ');
    if (info.q) $('quality').value = info.q;
  }

  showScreen(state) {
    $('screen-state').textContent = state || '-';
  }

  showStats(s, heartbeatAgeMs) {
    let text = s.frameWidth ? `${s.frameWidth}x${s.frameHeight} ${Math.round(s.framesPerSecond || 0)} fps` : 'no picture yet';
    // The link: what stayed lost, what was asked for again or rebuilt from repair packets,
    // and how often the picture froze.
    const sent = (s.packetsReceived || 0) + (s.packetsLost || 0);
    const pct = sent > 0 ? (100 * (s.packetsLost || 0) / sent).toFixed(1) : '0.0';
    text += `, lost ${s.packetsLost} (${pct}%)`;
    const fecUsed = Math.max(0, (s.fecPacketsReceived || 0) - (s.fecPacketsDiscarded || 0));
    if (s.nackCount || s.fecPacketsReceived) text += `, repair: ${s.nackCount || 0} asked again, ${fecUsed} FEC used`;
    if (s.freezeCount) text += `, froze ${s.freezeCount}x (${(s.totalFreezesDuration || 0).toFixed(1)} s)`;
    if (heartbeatAgeMs !== null && heartbeatAgeMs > 2000) text += `, PC silent ${Math.round(heartbeatAgeMs / 1000)} s`;
    $('video-stats').textContent = text;
  }

  // A line for the user (consent, refusal, end, lock); empty hides it.
  showNotice(text) {
    $('notice').textContent = text || '';
    $('notice-row').hidden = !text;
    if (text) this.setOverlayShown(true);
  }

  askCode() {
    $('code-form').hidden = false;
    this.setOverlayShown(true);
    $('code-input').focus();
  }

  offerReconnect() {
    $('reconnect').hidden = false;
    this.setOverlayShown(true);
  }

  attachMedia(track, stream) {
    const target = track.kind === 'video' ? this.video : this.sound;
    target.srcObject = stream || new MediaStream([track]);
    target.play().catch(() => {});
  }
}
