// The file browser: the PC's shared folders, their folders and files with sizes; a tap on
// a file downloads it (saved by the browser), the upload button sends files from the
// phone's picker into the PC's incoming folder. Requests and replies travel as JSON on
// "input"; contents as chunks on "files": 8 bytes (transfer id, chunk number, both
// big-endian) and up to 16384 bytes of data; chunk number 0xFFFFFFFF ends an upload.
// Every transfer shows a progress bar with its speed and can be cancelled; the PC's
// error texts are shown as they come.

const HEADER = 8;
const CHUNK = 16384;
const END_OF_UPLOAD = 0xffffffff;
const MAX_ID = 1048576;
// An upload waits while more than this is queued on "files", until it drains to the low mark.
const HIGH_WATER = 1 << 20;
const LOW_WATER = 256 * 1024;
// Uploads read the file in blocks of this size and cut them into chunks.
const READ_BLOCK = 1 << 20;
// The progress line is redrawn at most this often.
const REDRAW_MS = 200;

const $ = (id) => document.getElementById(id);

export function formatSize(n) {
  if (n < 1024) return `${n} B`;
  const units = ['KB', 'MB', 'GB', 'TB'];
  let v = n;
  let u = -1;
  do {
    v /= 1024;
    u++;
  } while (v >= 1024 && u < units.length - 1);
  return `${v < 10 ? v.toFixed(1) : Math.round(v)} ${units[u]}`;
}

function formatDate(secs) {
  if (!secs) return '';
  const d = new Date(secs * 1000);
  const pad = (x) => String(x).padStart(2, '0');
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())} ${pad(d.getHours())}:${pad(d.getMinutes())}`;
}

// The separator the PC's paths use.
function separatorOf(path) {
  return path.includes('\\') && !path.includes('/') ? '\\' : '/';
}

function joinPath(folder, name) {
  const sep = separatorOf(folder);
  return folder.endsWith(sep) ? folder + name : folder + sep + name;
}

export async function sha256Hex(blob) {
  const digest = await crypto.subtle.digest('SHA-256', await blob.arrayBuffer());
  return Array.from(new Uint8Array(digest), (b) => b.toString(16).padStart(2, '0')).join('');
}

// One download or upload and its row in the transfer list.
class Transfer {
  constructor(kind, id, name, size) {
    this.kind = kind;
    this.id = id;
    this.name = name;
    this.size = size;
    this.bytes = 0;
    this.state = 'waiting';  // waiting, running, done, failed, cancelled
    this.message = '';
    this.started = performance.now();
    this.finished = 0;
    this.parts = [];         // a download's chunks
    this.nextChunk = 0;
    this.blob = null;
    this.settle = null;      // resolves the promise of the whole transfer
    this.promise = new Promise((resolve) => { this.settle = resolve; });
    this.row = null;
    this.drawnAt = 0;
  }

  get active() {
    return this.state === 'waiting' || this.state === 'running';
  }

  speed() {
    const ms = (this.finished || performance.now()) - this.started;
    return ms > 0 ? this.bytes / ms * 1000 : 0;
  }

  end(state, message = '') {
    if (!this.active) return;
    this.state = state;
    this.message = message;
    this.finished = performance.now();
    if (state !== 'done') this.parts = [];
    this.settle(this.summary());
  }

  summary() {
    return { kind: this.kind, id: this.id, name: this.name, size: this.size, bytes: this.bytes, state: this.state,
             message: this.message, ms: Math.round((this.finished || performance.now()) - this.started) };
  }
}

export class FileBrowser {
  // send(msg) puts a message on "input" and says whether it could.
  constructor(send) {
    this.send = send;
    this.channel = null;
    this.enabled = false;
    this.path = '';
    this.parent = '';
    this.entries = [];
    this.transfers = new Map();
    this.nextId = 1;
    this.error = '';
    this.listWaiters = [];
    this.roomWaiters = [];
    this.wireUI();
  }

  wireUI() {
    $('files-toggle').addEventListener('click', () => this.toggle());
    $('files-close').addEventListener('click', () => this.show(false));
    $('files-up').addEventListener('click', () => this.list(this.parent));
    $('files-roots').addEventListener('click', () => this.list(''));
    $('files-pick').addEventListener('change', (e) => {
      for (const f of e.target.files) this.upload(f);
      e.target.value = '';
    });
    $('files-list').addEventListener('click', (e) => {
      const row = e.target.closest('[data-index]');
      if (!row) return;
      const entry = this.entries[Number(row.dataset.index)];
      const path = this.path ? joinPath(this.path, entry.n) : entry.n;
      if (entry.d) this.list(path);
      else this.download(path);
    });
    $('files-transfers').addEventListener('click', (e) => {
      const b = e.target.closest('button[data-cancel]');
      if (b) this.cancel(Number(b.dataset.cancel));
    });
  }

  // ---- The connection ----

  // The "files" channel of a new connection; transfers of the old one are over.
  attach(channel) {
    for (const t of this.transfers.values()) t.end('failed', 'the connection was renewed');
    this.channel = channel;
    channel.binaryType = 'arraybuffer';
    channel.bufferedAmountLowThreshold = LOW_WATER;
    channel.onbufferedamountlow = () => this.wakeSenders();
    channel.onclose = () => this.wakeSenders();
    channel.onmessage = (ev) => this.onChunk(ev.data);
    this.drawTransfers();
  }

  // The PC's host information says whether it shares files.
  setEnabled(on) {
    this.enabled = on;
    $('files-toggle').hidden = !on;
    if (!on) this.show(false);
  }

  toggle() {
    this.show($('files').hidden);
  }

  show(shown) {
    $('files').hidden = !shown;
    if (shown && !this.path && this.entries.length === 0) this.list('');
  }

  // Every message of the PC's that belongs to files; false for the others.
  onMessage(m) {
    switch (m.type) {
      case 'ls':
        this.onListing(m);
        return true;
      case 'getinfo':
        this.onGetInfo(m);
        return true;
      case 'putok':
        this.onPutOk(m);
        return true;
      case 'done':
        this.onDone(m);
        return true;
      case 'err':
        return this.onError(m);
      default:
        return false;
    }
  }

  takeId() {
    const id = this.nextId;
    this.nextId = this.nextId >= MAX_ID ? 1 : this.nextId + 1;
    return id;
  }

  // ---- Listing ----

  // Resolves with the PC's "ls" reply, or with {error} when it refused.
  list(path) {
    this.setError('');
    const p = new Promise((resolve) => this.listWaiters.push(resolve));
    if (!this.send({ t: 'ls', path })) {
      this.setError('Not connected');
      this.listWaiters.pop()({ error: 'not connected' });
    }
    return p;
  }

  // Replies come in the order of the requests: the oldest waiting one gets this one.
  settleList(result) {
    const w = this.listWaiters.shift();
    if (w) w(result);
  }

  onListing(m) {
    this.path = m.path || '';
    this.parent = m.parent || '';
    this.entries = Array.isArray(m.entries) ? m.entries : [];
    this.drawListing();
    this.settleList(m);
  }

  drawListing() {
    // Kept left to right inside the right-aligned cut, so the end of a long path shows.
    $('files-path').textContent = this.path ? `\u2066${this.path}\u2069` : 'Shared folders';
    $('files-up').disabled = !this.parent;
    $('files-roots').disabled = !this.path;
    const list = $('files-list');
    list.replaceChildren();
    if (this.entries.length === 0) {
      const empty = document.createElement('li');
      empty.className = 'files-empty';
      empty.textContent = 'Empty folder';
      list.appendChild(empty);
    }
    this.entries.forEach((e, i) => {
      const li = document.createElement('li');
      li.dataset.index = String(i);
      li.className = e.d ? 'folder' : 'file';
      const name = document.createElement('span');
      name.className = 'files-name';
      name.textContent = e.n;
      const meta = document.createElement('span');
      meta.className = 'files-meta';
      meta.textContent = e.d ? formatDate(e.m) : `${formatSize(e.s)} · ${formatDate(e.m)}`;
      li.append(name, meta);
      list.appendChild(li);
    });
  }

  // ---- Downloads ----

  // Resolves with the transfer's summary once it ended; keep=false leaves the file unsaved,
  // discard=true only counts its bytes.
  download(path, { keep = true, discard = false } = {}) {
    const id = this.takeId();
    const name = path.split(/[\\/]/).pop();
    const t = new Transfer('get', id, name, 0);
    t.keep = keep && !discard;
    t.discard = discard;
    this.transfers.set(id, t);
    if (!this.send({ t: 'get', id, path })) t.end('failed', 'not connected');
    this.drawTransfers();
    return t.promise;
  }

  // "getinfo" and "done" come on "input", the chunks on "files": either may come first.
  onGetInfo(m) {
    const t = this.transfers.get(m.id);
    if (!t || t.kind !== 'get' || !t.active) return;
    t.name = m.name;
    t.size = m.size;
    t.state = 'running';
    this.drawTransfers();
  }

  onChunk(data) {
    if (!(data instanceof ArrayBuffer) || data.byteLength < HEADER) return;
    const view = new DataView(data);
    const id = view.getUint32(0);
    const n = view.getUint32(4);
    const t = this.transfers.get(id);
    if (!t || t.kind !== 'get' || !t.active) return;
    if (n !== t.nextChunk) {
      this.send({ t: 'cancel', id });
      t.end('failed', `chunk ${n} arrived where ${t.nextChunk} was due`);
      this.drawTransfers();
      return;
    }
    t.nextChunk++;
    if (!t.discard) t.parts.push(new Uint8Array(data, HEADER));
    t.bytes += data.byteLength - HEADER;
    if (t.expected !== undefined && t.bytes >= t.expected) this.finishDownload(t);
    else this.drawTransfer(t);
  }

  // ---- Uploads ----

  // Sends a File (or Blob with a name); resolves with the summary once it ended.
  // cancelAt (0..1) cancels it once that share is sent.
  // rate (bytes/s) holds the upload back, to watch one under way. Uploads go one after
  // the other (the PC takes only a few at once, and they share the link anyway).
  upload(file, { cancelAt = 0, rate = 0 } = {}) {
    const id = this.takeId();
    const t = new Transfer('put', id, file.name, file.size);
    t.file = file;
    t.cancelAt = cancelAt;
    t.rate = rate;
    this.transfers.set(id, t);
    this.drawTransfers();
    this.uploads = (this.uploads || Promise.resolve()).then(() => {
      if (!t.active) return undefined;  // cancelled while it waited
      t.started = performance.now();
      if (!this.send({ t: 'put', id, name: file.name, size: file.size })) t.end('failed', 'not connected');
      this.drawTransfers();
      return t.promise;
    });
    return t.promise;
  }

  onPutOk(m) {
    const t = this.transfers.get(m.id);
    if (!t || t.kind !== 'put' || t.state !== 'waiting') return;
    t.state = 'running';
    t.started = performance.now();
    this.drawTransfers();
    this.sendFile(t).catch((e) => {
      this.send({ t: 'cancel', id: t.id });
      t.end('failed', `could not read the file: ${e.message}`);
      this.drawTransfers();
    });
  }

  async sendFile(t) {
    const ch = this.channel;
    for (let off = 0; off < t.size && t.active;) {
      const block = new Uint8Array(await t.file.slice(off, off + READ_BLOCK).arrayBuffer());
      for (let i = 0; i < block.length && t.active; i += CHUNK) {
        if (!(await this.waitForRoom(ch))) {
          t.end('failed', 'the file channel closed');
          break;
        }
        if (!t.active) break;
        const data = block.subarray(i, i + CHUNK);
        const msg = new Uint8Array(HEADER + data.length);
        const view = new DataView(msg.buffer);
        view.setUint32(0, t.id);
        view.setUint32(4, t.nextChunk++);
        msg.set(data, HEADER);
        ch.send(msg);
        t.bytes += data.length;
        if (t.rate) {
          const due = t.started + t.bytes / t.rate * 1000;
          const wait = due - performance.now();
          if (wait > 0) await new Promise((resolve) => setTimeout(resolve, wait));
        }
        this.drawTransfer(t);
        if (t.cancelAt && t.bytes >= t.size * t.cancelAt) this.cancel(t.id);
      }
      off += block.length;
      if (block.length === 0) break;
    }
    if (!t.active) return;
    const end = new Uint8Array(HEADER);
    const view = new DataView(end.buffer);
    view.setUint32(0, t.id);
    view.setUint32(4, END_OF_UPLOAD);
    if (ch.readyState === 'open') ch.send(end);
  }

  // Waits while the channel is full; false once it is closed.
  async waitForRoom(ch) {
    while (ch.readyState === 'open' && ch.bufferedAmount > HIGH_WATER) {
      await new Promise((resolve) => this.roomWaiters.push(resolve));
    }
    return ch.readyState === 'open';
  }

  wakeSenders() {
    const waiters = this.roomWaiters;
    this.roomWaiters = [];
    for (const w of waiters) w();
  }

  // ---- Endings ----

  onDone(m) {
    const t = this.transfers.get(m.id);
    if (!t || !t.active) return;
    if (m.name) t.name = m.name;
    if (t.kind === 'get') {
      // The last chunks may still be on their way.
      t.expected = m.bytes;
      if (t.bytes >= t.expected) this.finishDownload(t);
      return;
    }
    t.bytes = m.bytes;
    t.end('done');
    this.drawTransfers();
  }

  finishDownload(t) {
    if (t.discard) {
      t.end(t.bytes === t.expected ? 'done' : 'failed', t.bytes === t.expected ? '' : `${t.bytes} bytes arrived`);
      this.drawTransfers();
      return;
    }
    t.blob = new Blob(t.parts);
    t.parts = [];
    if (t.blob.size !== t.expected) {
      t.end('failed', `${t.blob.size} bytes arrived, the PC sent ${t.expected}`);
    } else {
      t.end('done');
      if (t.keep) {
        this.save(t);
        t.blob = null;  // the browser has it now
      }
    }
    this.drawTransfers();
  }

  save(t) {
    const url = URL.createObjectURL(t.blob);
    const a = document.createElement('a');
    a.href = url;
    a.download = t.name;
    document.body.appendChild(a);
    a.click();
    a.remove();
    setTimeout(() => URL.revokeObjectURL(url), 60000);
  }

  // An error of a transfer or a listing; false when it is none of ours.
  onError(m) {
    if (!m.id) {
      if (this.listWaiters.length === 0) return false;  // the clipboard's, or the PC's own
      this.setError(m.msg);
      this.settleList({ error: m.msg });
      return true;
    }
    const t = this.transfers.get(m.id);
    if (!t) return false;
    if (t.active) {
      t.end('failed', m.msg);
      this.drawTransfers();
    }
    return true;  // a late error of a cancelled transfer is expected
  }

  cancel(id) {
    const t = this.transfers.get(id);
    if (!t || !t.active) return;
    this.send({ t: 'cancel', id });
    t.end('cancelled');
    this.drawTransfers();
  }

  setError(text) {
    this.error = text || '';
    $('files-error').textContent = this.error;
    $('files-error').hidden = !this.error;
  }

  // ---- Transfer list ----

  drawTransfers() {
    const box = $('files-transfers');
    box.replaceChildren();
    const shown = [...this.transfers.values()].slice(-6);
    for (const t of shown) {
      t.row = document.createElement('div');
      t.row.className = `transfer ${t.state}`;
      t.row.innerHTML = '<div class="transfer-line"><span class="transfer-name"></span><button type="button">Cancel</button></div>' +
                        '<progress max="1" value="0"></progress><div class="transfer-status"></div>';
      t.row.querySelector('.transfer-name').textContent = `${t.kind === 'get' ? 'Download' : 'Upload'}: ${t.name}`;
      const b = t.row.querySelector('button');
      b.dataset.cancel = String(t.id);
      box.appendChild(t.row);
      t.drawnAt = 0;
      this.drawTransfer(t, true);
    }
  }

  drawTransfer(t, now = false) {
    if (!t.row) return;
    const at = performance.now();
    if (!now && at - t.drawnAt < REDRAW_MS) return;
    t.drawnAt = at;
    t.row.querySelector('progress').value = t.size ? t.bytes / t.size : t.state === 'done' ? 1 : 0;
    t.row.querySelector('button').hidden = !t.active;
    let status = `${formatSize(t.bytes)} of ${formatSize(t.size)}`;
    if (t.state === 'running') status += ` · ${formatSize(t.speed())}/s`;
    if (t.state === 'done') status += ` · done, ${formatSize(t.speed())}/s`;
    if (t.state === 'cancelled') status += ' · cancelled';
    if (t.state === 'failed') status += ` · ${t.message}`;
    if (t.state === 'waiting') status = 'waiting for the PC';
    t.row.querySelector('.transfer-status').textContent = status;
  }

  snapshot() {
    return {
      enabled: this.enabled,
      path: this.path,
      entries: this.entries.length,
      error: this.error,
      transfers: [...this.transfers.values()].map((t) => t.summary()),
    };
  }
}

// ---- The test scenario (scenario=files) ----

// Bytes the same for the same seed (xorshift32), as a File named `name`.
export function generatedFile(name, size, seed) {
  const bytes = new Uint8Array(size);
  const words = new Uint32Array(bytes.buffer, 0, Math.floor(size / 4));
  let x = seed >>> 0 || 1;
  for (let i = 0; i < words.length; i++) {
    x ^= x << 13; x >>>= 0;
    x ^= x >>> 17;
    x ^= x << 5; x >>>= 0;
    words[i] = x;
  }
  for (let i = words.length * 4; i < size; i++) bytes[i] = i & 255;
  return new File([bytes], name);
}

// Lists the shares and the first shared folder, downloads each get= path (SHA-256 of
// what arrived), uploads put= bytes (SHA-256 of what was sent), uploads as much again
// and cancels it half-way, and asks for the escape= path.
export async function runFileScenario(browser, params) {
  const out = { running: false };
  try {
    browser.show(true);
    const roots = await browser.list('');
    out.roots = roots.entries ? roots.entries.map((e) => e.n) : roots;
    if (roots.entries && roots.entries.length > 1) {
      const l = await browser.list(roots.entries[1].n);
      out.listed = l.entries ? l.entries.map((e) => e.n) : l;
    }
    out.gets = [];
    for (const path of params.get) {
      const s = await browser.download(path, { keep: false, discard: params.discard });
      const t = browser.transfers.get(s.id);
      if (t.blob) s.sha256 = await sha256Hex(t.blob);
      t.blob = null;
      out.gets.push(s);
    }
    if (params.put > 0) {
      const file = generatedFile('upload.bin', params.put, 1);
      const sha256 = await sha256Hex(file);
      out.put = { ...(await browser.upload(file, { rate: params.rate })), sha256 };
      if (params.cancel) {
        const half = generatedFile('cancelled.bin', params.put, 2);
        out.cancelled = await browser.upload(half, { cancelAt: 0.5 });
      }
    }
    if (params.escape) out.escape = await browser.download(params.escape, { keep: false });
  } catch (e) {
    out.error = String(e && e.message ? e.message : e);
  }
  out.done = true;
  return out;
}
