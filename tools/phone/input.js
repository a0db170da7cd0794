// Input from the phone to the PC, as the agent's input messages: "m" moves (fractions of
// the PC's screen), "b" buttons, "w" wheel, "k" keys (Windows virtual-key codes), "txt"
// text, "tp" touch contacts.

// Buttons as the browser numbers them (0 left, 1 middle, 2 right) to the agent's
// numbers (0 left, 1 right, 2 middle).
const BUTTONS = { 0: 0, 1: 2, 2: 1 };
// Wheel units of one notch, and the agent's clamp.
const NOTCH = 120;
const MAX_WHEEL = 1200;
// Pixels a browser reports for one wheel notch, and lines.
const PIXELS_PER_NOTCH = 100;
const LINES_PER_NOTCH = 3;
// The agent types at most this many bytes of text per message.
const MAX_TEXT_BYTES = 4096;
// Touch contact numbers the agent takes: 0..9.
const MAX_CONTACTS = 10;

// Key codes of the browser's KeyboardEvent.code to Windows virtual-key codes.
const KEY_CODES = (() => {
  const m = {
    Backspace: 8, Tab: 9, Enter: 13, NumpadEnter: 13, Pause: 19, CapsLock: 20, Escape: 27, Space: 32,
    PageUp: 33, PageDown: 34, End: 35, Home: 36, ArrowLeft: 37, ArrowUp: 38, ArrowRight: 39, ArrowDown: 40,
    PrintScreen: 44, Insert: 45, Delete: 46, MetaLeft: 91, MetaRight: 92, ContextMenu: 93,
    NumpadMultiply: 106, NumpadAdd: 107, NumpadSubtract: 109, NumpadDecimal: 110, NumpadDivide: 111,
    NumLock: 144, ScrollLock: 145,
    ShiftLeft: 160, ShiftRight: 161, ControlLeft: 162, ControlRight: 163, AltLeft: 164, AltRight: 165,
    Semicolon: 186, Equal: 187, Comma: 188, Minus: 189, Period: 190, Slash: 191, Backquote: 192,
    BracketLeft: 219, Backslash: 220, BracketRight: 221, Quote: 222, IntlBackslash: 226,
  };
  for (let i = 0; i < 26; i++) m['Key' + String.fromCharCode(65 + i)] = 65 + i;
  for (let i = 0; i <= 9; i++) {
    m['Digit' + i] = 48 + i;
    m['Numpad' + i] = 96 + i;
  }
  for (let i = 1; i <= 24; i++) m['F' + i] = 111 + i;
  return m;
})();

// The keys the phone offers as buttons, with their virtual-key codes.
export const KEY_BUTTONS = [
  ['Esc', 27], ['Tab', 9], ['Enter', 13], ['Bksp', 8], ['Del', 46], ['Home', 36], ['End', 35],
  ['PgUp', 33], ['PgDn', 34], ['Left', 37], ['Up', 38], ['Down', 40], ['Right', 39],
  ['F2', 113], ['F4', 115], ['F5', 116], ['F11', 122], ['PrtSc', 44], ['Menu', 93],
];
// Modifiers the phone holds down until the next key button.
export const MODIFIER_BUTTONS = [['Ctrl', 17], ['Shift', 16], ['Alt', 18], ['Win', 91]];
// Combinations pressed in order and released in reverse.
export const COMBOS = [
  ['Ctrl+Alt+Del', [17, 18, 46]],
  ['Alt+Tab', [18, 9]],
  ['Alt+F4', [18, 115]],
  ['Ctrl+Esc', [17, 27]],
];

export function vkForCode(code) {
  return KEY_CODES[code] ?? 0;
}

// Where a point of the element falls on the picture that object-fit: contain draws in
// it, as fractions of the picture clamped to 0..1; null before the video has a size.
export function pictureFraction(el, clientX, clientY) {
  const vw = el.videoWidth, vh = el.videoHeight;
  const r = el.getBoundingClientRect();
  if (!vw || !vh || !r.width || !r.height) return null;
  const scale = Math.min(r.width / vw, r.height / vh);
  const w = vw * scale, h = vh * scale;
  const left = r.left + (r.width - w) / 2, top = r.top + (r.height - h) / 2;
  const clamp = (v) => Math.min(1, Math.max(0, v));
  return { x: clamp((clientX - left) / w), y: clamp((clientY - top) / h) };
}

// The wheel units of one browser wheel event: positive dy is forward (away from the
// user), which the browser reports as a negative deltaY.
export function wheelUnits(ev) {
  const per = ev.deltaMode === 1 ? NOTCH / LINES_PER_NOTCH : ev.deltaMode === 2 ? NOTCH * 3 : NOTCH / PIXELS_PER_NOTCH;
  const clamp = (v) => Math.max(-MAX_WHEEL, Math.min(MAX_WHEEL, Math.round(v)));
  return { dx: clamp(ev.deltaX * per), dy: clamp(-ev.deltaY * per) };
}

// Text cut into pieces of at most 4096 UTF-8 bytes, never inside a character.
export function textChunks(text) {
  const enc = new TextEncoder();
  const out = [];
  let cur = '', curBytes = 0;
  for (const ch of text) {
    const n = enc.encode(ch).length;
    if (curBytes + n > MAX_TEXT_BYTES) {
      out.push(cur);
      cur = '';
      curBytes = 0;
    }
    cur += ch;
    curBytes += n;
  }
  if (cur) out.push(cur);
  return out;
}

// Wires the video element and the document to `send` (one input message a call).
// `keyboardActive()` says whether keys typed now go to the PC (not while the user types
// into one of the page's own fields).
export class InputSender {
  constructor(video, send, keyboardActive) {
    this.video = video;
    this.send = send;
    this.keyboardActive = keyboardActive;
    this.keysDown = new Set();
    this.heldModifiers = new Set();
    this.contacts = new Map();  // pointerId -> contact number
    // Whether the PC takes touches as touches; otherwise a finger is the left button.
    this.realTouch = () => false;
    this.mouseFinger = null;    // the pointerId that acts as the mouse
    this.buttonsDown = new Set();
    this.attachPointer();
    this.attachKeyboard();
  }

  attachPointer() {
    const v = this.video;
    v.addEventListener('contextmenu', (e) => e.preventDefault());
    v.addEventListener('pointerdown', (e) => {
      e.preventDefault();
      v.focus();
      if (e.pointerType === 'mouse') this.mouseButton(e, 1);
      else this.touch(e, 0);
    });
    v.addEventListener('pointermove', (e) => {
      if (e.pointerType === 'mouse') this.mouseMove(e);
      else if (this.contacts.has(e.pointerId)) this.touch(e, 1);
    });
    const up = (e) => {
      if (e.pointerType === 'mouse') this.mouseButton(e, 0);
      else if (this.contacts.has(e.pointerId)) this.touch(e, 2);
    };
    v.addEventListener('pointerup', up);
    v.addEventListener('pointercancel', up);
    v.addEventListener('wheel', (e) => {
      e.preventDefault();
      const { dx, dy } = wheelUnits(e);
      if (dx || dy) this.send({ t: 'w', dx, dy });
    }, { passive: false });
  }

  mouseMove(e) {
    const p = pictureFraction(this.video, e.clientX, e.clientY);
    if (p) this.send({ t: 'm', x: p.x, y: p.y });
  }

  mouseButton(e, d) {
    const b = BUTTONS[e.button];
    if (b === undefined) return;
    if (d === 1) {
      this.video.setPointerCapture(e.pointerId);
      this.mouseMove(e);  // the press lands where the pointer is
      this.buttonsDown.add(b);
    } else {
      if (!this.buttonsDown.has(b)) return;
      this.buttonsDown.delete(b);
    }
    this.send({ t: 'b', b, d });
  }

  touch(e, ph) {
    e.preventDefault();
    const p = pictureFraction(this.video, e.clientX, e.clientY);
    if (!p) return;
    if (ph === 0 && !this.realTouch()) return this.fingerAsMouse(e, p, ph);
    if (this.mouseFinger === e.pointerId) return this.fingerAsMouse(e, p, ph);
    let i = this.contacts.get(e.pointerId);
    if (ph === 0) {
      i = this.freeContact();
      if (i === undefined) return;
      this.contacts.set(e.pointerId, i);
      this.video.setPointerCapture(e.pointerId);
    }
    if (ph === 2) this.contacts.delete(e.pointerId);
    this.send({ t: 'tp', i, ph, x: p.x, y: p.y });
  }

  // Taps and drags of one finger as left-button presses, moves and releases; other
  // fingers meanwhile are ignored.
  fingerAsMouse(e, p, ph) {
    if (ph === 0) {
      if (this.mouseFinger !== null) return;
      this.mouseFinger = e.pointerId;
      this.contacts.set(e.pointerId, -1);
      this.video.setPointerCapture(e.pointerId);
    }
    this.send({ t: 'm', x: p.x, y: p.y });
    if (ph === 0) this.send({ t: 'b', b: 0, d: 1 });
    if (ph === 2) {
      this.send({ t: 'b', b: 0, d: 0 });
      this.contacts.delete(e.pointerId);
      this.mouseFinger = null;
    }
  }

  freeContact() {
    const used = new Set(this.contacts.values());
    for (let i = 0; i < MAX_CONTACTS; i++) if (!used.has(i)) return i;
    return undefined;
  }

  attachKeyboard() {
    document.addEventListener('keydown', (e) => {
      if (!this.keyboardActive(e)) return;
      const vk = vkForCode(e.code);
      if (!vk) return;
      e.preventDefault();
      this.keysDown.add(vk);
      this.send({ t: 'k', vk, d: 1 });
    });
    document.addEventListener('keyup', (e) => {
      const vk = vkForCode(e.code);
      if (!vk || !this.keysDown.has(vk)) return;
      e.preventDefault();
      this.keysDown.delete(vk);
      this.send({ t: 'k', vk, d: 0 });
    });
    // Keys still down when the page loses focus would stay down on the PC.
    window.addEventListener('blur', () => this.releaseKeys());
  }

  releaseKeys() {
    for (const vk of this.keysDown) this.send({ t: 'k', vk, d: 0 });
    this.keysDown.clear();
  }

  // A key button: a tap of the key, with the held modifiers around it (then let go).
  tapKey(vk) {
    const mods = [...this.heldModifiers];
    this.heldModifiers.clear();
    this.combo([...mods, vk]);
  }

  // Holds or lets go of a modifier for the next key button; returns whether it is held.
  toggleModifier(vk) {
    if (this.heldModifiers.has(vk)) this.heldModifiers.delete(vk);
    else this.heldModifiers.add(vk);
    return this.heldModifiers.has(vk);
  }

  combo(vks) {
    for (const vk of vks) this.send({ t: 'k', vk, d: 1 });
    for (const vk of [...vks].reverse()) this.send({ t: 'k', vk, d: 0 });
  }

  text(s) {
    for (const piece of textChunks(s)) this.send({ t: 'txt', s: piece });
  }
}
