// The admin panel: the actions the PC's privileged helper offers, with their parameters.
// Requests are signed here, in the browser, with the administrator's Ed25519 private key
// (imported as the Base64 of its 32-byte seed, or as a PKCS #8 PEM); the PC only relays
// them to its helper, which verifies, runs and answers. Results show what was done, the
// output, the exit code and the time taken.

const $ = (id) => document.getElementById(id);

// A request may be valid for 120 s at most; this one asks for 60.
const VALID_SECONDS = 60;
// PKCS #8 wrapping of a raw Ed25519 seed (RFC 8410).
const PKCS8_ED25519_PREFIX = [0x30, 0x2e, 0x02, 0x01, 0x00, 0x30, 0x05, 0x06, 0x03, 0x2b, 0x65, 0x70, 0x04, 0x22, 0x04, 0x20];

function b64ToBytes(b64) {
  const s = atob(b64.replace(/\s+/g, ''));
  return Uint8Array.from(s, (c) => c.charCodeAt(0));
}

function bytesToB64(bytes) {
  let s = '';
  for (const b of bytes) s += String.fromCharCode(b);
  return btoa(s);
}

function randomNonce() {
  const b = crypto.getRandomValues(new Uint8Array(16));
  return Array.from(b, (x) => x.toString(16).padStart(2, '0')).join('');
}

// The exact bytes the helper verifies: one line per field, arguments in byte order of
// their names. Names and values with a line feed (or names with "=") are refused by the
// helper, so they are refused here too.
export function signedMessage(req) {
  const enc = new TextEncoder();
  const keys = Object.keys(req.args || {}).sort((a, b) => {
    const x = enc.encode(a);
    const y = enc.encode(b);
    for (let i = 0; i < Math.min(x.length, y.length); i++) if (x[i] !== y[i]) return x[i] - y[i];
    return x.length - y.length;
  });
  let m = 'halvoran-admin:v1\n';
  m += `device=${req.device}\n`;
  m += `action=${req.action}\n`;
  for (const k of keys) m += `arg.${k}=${req.args[k]}\n`;
  m += `nonce=${req.nonce}\n`;
  m += `iat=${req.iat}\n`;
  m += `exp=${req.exp}\n`;
  return enc.encode(m);
}

// A signing key from the Base64 of a 32-byte seed or a PKCS #8 PEM; null when unreadable.
export async function keyFrom(text) {
  try {
    let der;
    const t = (text || '').trim();
    if (t.startsWith('-----BEGIN')) {
      der = b64ToBytes(t.replace(/-----[^-]+-----/g, ''));
    } else {
      const seed = b64ToBytes(t);
      if (seed.length !== 32) return null;
      der = new Uint8Array([...PKCS8_ED25519_PREFIX, ...seed]);
    }
    return await crypto.subtle.importKey('pkcs8', der, { name: 'Ed25519' }, false, ['sign']);
  } catch (e) {
    return null;
  }
}

export class AdminPanel {
  // send(message) sends on "input" and says whether it went.
  constructor(send) {
    this.send = send;
    this.key = null;
    this.device = '';
    this.offer = { helper: false };
    this.nextId = 1;
    this.results = new Map();  // id -> the "adminres" reply
    $('admin-toggle').addEventListener('click', () => this.setShown($('admin-panel').hidden));
    $('admin-close').addEventListener('click', () => this.setShown(false));
    $('admin-key-form').addEventListener('submit', (e) => {
      e.preventDefault();
      this.importKey($('admin-key').value).then((ok) => this.status(ok ? 'key ready' : 'that key could not be read'));
    });
    this.setOffer({ helper: false }, '');
  }

  setShown(shown) {
    $('admin-panel').hidden = !shown;
  }

  // The host information's "admin" object and the device id requests are signed for.
  setOffer(offer, device) {
    this.offer = offer || { helper: false };
    this.device = device || '';
    $('admin-toggle').hidden = !this.offer.helper;
    if (!this.offer.helper) this.setShown(false);
    const list = $('admin-actions');
    list.textContent = '';
    for (const a of this.offer.actions || []) list.appendChild(this.actionForm(a));
  }

  actionForm(a) {
    const form = document.createElement('form');
    form.className = 'admin-action';
    const title = document.createElement('div');
    title.className = 'admin-title';
    title.textContent = a.title;
    title.title = a.about;
    form.appendChild(title);
    for (const p of a.params || []) {
      const input = document.createElement('input');
      input.name = p.name;
      input.placeholder = p.about;
      input.autocomplete = 'off';
      form.appendChild(input);
    }
    const go = document.createElement('button');
    go.type = 'submit';
    go.textContent = 'Run';
    form.appendChild(go);
    form.addEventListener('submit', (e) => {
      e.preventDefault();
      const args = {};
      for (const p of a.params || []) args[p.name] = form.elements[p.name].value;
      this.request(a.name, args).catch((err) => this.status(String(err)));
    });
    return form;
  }

  async importKey(text) {
    this.key = await keyFrom(text);
    return Boolean(this.key);
  }

  // A signed request object for the action (not sent).
  async sign(action, args, key = this.key) {
    if (!key) throw new Error('import the administrator key first');
    const iat = Math.floor(Date.now() / 1000);
    const req = { device: this.device, action, args: args || {}, nonce: randomNonce(), iat, exp: iat + VALID_SECONDS };
    const sig = await crypto.subtle.sign({ name: 'Ed25519' }, key, signedMessage(req));
    req.sig = bytesToB64(new Uint8Array(sig));
    return req;
  }

  // Sends a request object as it is; returns its id (0 when not connected).
  sendRequest(req) {
    const id = this.nextId++;
    if (!this.send({ t: 'admin', id, req })) return 0;
    this.status(`request ${id} sent: ${req.action}`);
    return id;
  }

  async request(action, args) {
    const req = await this.sign(action, args);
    return { id: this.sendRequest(req), req };
  }

  // An "adminres" reply.
  onResult(m) {
    this.results.set(m.id, m);
    const box = $('admin-result');
    if (m.error && m.what === undefined) {
      box.textContent = `request ${m.id} refused: ${m.error}`;
      return;
    }
    let text = `${m.what}\nexit ${m.exit}, ${m.tookMs} ms`;
    if (m.timedOut) text += ', timed out';
    if (m.truncated) text += `, ${m.truncated} bytes of output left out`;
    if (m.error) text += `\n${m.error}`;
    if (m.output) text += `\n\n${m.output}`;
    box.textContent = text;
  }

  status(text) {
    $('admin-status').textContent = text;
  }

  snapshot() {
    return { helper: Boolean(this.offer.helper), keyReady: Boolean(this.key), results: Object.fromEntries(this.results) };
  }
}

// The browser tests' scenario: a support bundle, what listens on this page's own port,
// the bundle's request once more, and a request signed by another key. Each reply is
// kept in the result, which the phone reports.
export async function runAdminScenario(panel, params) {
  const waitFor = async (id) => {
    for (let i = 0; i < 1200 && id; i++) {
      if (panel.results.has(id)) return panel.results.get(id);
      await new Promise((r) => setTimeout(r, 100));
    }
    return { id, error: 'no answer' };
  };
  if (!(await panel.importKey(params.adminKey))) return { error: 'the key could not be imported' };
  const other = await keyFrom(params.otherKey);
  const out = {};
  const bundle = await panel.request('support-bundle', {});
  out.bundle = await waitFor(bundle.id);
  const who = await panel.request('port-who', { port: location.port });
  out.port = location.port;
  out.portWho = await waitFor(who.id);
  out.replay = await waitFor(panel.sendRequest(bundle.req));
  if (other) out.forged = await waitFor(panel.sendRequest(await panel.sign('dns-flush', {}, other)));
  out.done = true;
  return out;
}
