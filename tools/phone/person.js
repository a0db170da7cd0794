// The person at the PC, as the phone sees it: a card over the picture while the PC asks
// its user ("waiting for the PC"), wants the code from its screen (the states "code",
// "badcode" and "newcode", with the seconds and tries left, counted down here), refused
// the connection, or locked the session. Also whether touches go to the PC as touches
// (only when the PC reports real touch) or as mouse presses and drags.

const $ = (id) => document.getElementById(id);

const TITLES = {
  asking: 'Waiting for the PC',
  code: 'Code from the PC',
  badcode: 'Wrong code',
  newcode: 'New code on the PC',
  nocode: 'Refused',
  refused: 'Refused',
  locked: 'Locked',
};

export class PersonCard {
  // onCode(code) sends a new offer carrying the typed code; linkCode is a code that came
  // with the page's address, used once for the first offer.
  constructor(onCode, linkCode = '') {
    this.onCode = onCode;
    this.linkCode = linkCode;
    this.state = '';
    this.why = '';
    this.left = 0;
    this.tries = null;
    this.until = 0;
    this.timer = null;
    $('person-form').addEventListener('submit', (e) => {
      e.preventDefault();
      const code = $('person-code').value.trim();
      if (!code) return;
      $('person-code').value = '';
      this.show('asking', 'sending the code', null, null);
      this.onCode(code);
    });
    $('person-close').addEventListener('click', () => this.hide());
  }

  // The code that came with the address, once.
  takeLinkCode() {
    const c = this.linkCode;
    this.linkCode = '';
    return c;
  }

  // {"type":"consent","state":...,"why":...,"left":s,"tries":n} from the PC.
  consent(m) {
    this.show(m.state || 'code', m.why || '', typeof m.left === 'number' ? m.left : null,
              typeof m.tries === 'number' ? m.tries : null);
  }

  refused(why) { this.show('refused', why || 'no reason given', null, null); }

  locked(why, idle) {
    const limit = typeof idle === 'number' && idle > 0 ? ` after ${Math.round(idle / 60)} min without input` : '';
    this.show('locked', `${why || 'locked'}${limit}; sign in again to go on`, null, null);
  }

  // The session connected: nothing to show.
  connected() { this.hide(); }

  show(state, why, left, tries) {
    this.state = state;
    this.why = why;
    this.left = left || 0;
    this.tries = tries;
    this.until = left ? Date.now() + left * 1000 : 0;
    const wantsCode = ['code', 'badcode', 'newcode'].includes(state);
    $('person').hidden = false;
    $('person').dataset.state = state;
    $('person-title').textContent = TITLES[state] || state;
    $('person-why').textContent = why;
    $('person-form').hidden = !wantsCode;
    $('person-close').hidden = wantsCode || state === 'asking';
    if (wantsCode) setTimeout(() => $('person-code').focus(), 0);
    clearInterval(this.timer);
    this.renderCount();
    if (this.until) this.timer = setInterval(() => this.renderCount(), 1000);
  }

  renderCount() {
    const secs = this.until ? Math.max(0, Math.ceil((this.until - Date.now()) / 1000)) : 0;
    const parts = [];
    if (this.until) parts.push(secs > 0 ? `${secs} s left` : 'the code has expired; send any code for a new one');
    if (this.tries !== null && this.until) parts.push(`${this.tries} ${this.tries === 1 ? 'try' : 'tries'} left`);
    $('person-count').textContent = parts.join(' · ');
    if (this.until && secs === 0) clearInterval(this.timer);
  }

  hide() {
    clearInterval(this.timer);
    this.state = '';
    $('person').hidden = true;
  }

  snapshot() {
    return { state: this.state, why: this.why, left: this.left, tries: this.tries };
  }
}

// Whether the phone's touches go to the PC as touch contacts.
export function realTouch(hostInfo) {
  return Boolean(hostInfo && hostInfo.touch === true && !hostInfo.view);
}

// The colours of the picture in the middle of each edge, just inside it: top, bottom,
// left, right, each [r, g, b]; null before the first frame. The PC's notice frame runs
// along the edges, so the phone (and its tests) can see that it is there.
export function edgeColours(video) {
  const w = video.videoWidth, h = video.videoHeight;
  if (!w || !h) return null;
  const canvas = edgeColours.canvas || (edgeColours.canvas = document.createElement('canvas'));
  canvas.width = w;
  canvas.height = h;
  const ctx = canvas.getContext('2d', { willReadFrequently: true });
  ctx.drawImage(video, 0, 0, w, h);
  const at = (x, y) => Array.from(ctx.getImageData(x, y, 1, 1).data.slice(0, 3));
  return [at(w >> 1, 1), at(w >> 1, h - 2), at(1, h >> 1), at(w - 2, h >> 1)];
}
