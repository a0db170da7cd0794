// The phone's side of the signaling WebSocket: joins the PC's room as a phone, hands
// every JSON message from the server to `onMessage`, and reconnects with back-off when
// the socket drops (a running peer connection does not need the socket to go on).

const FIRST_RETRY_MS = 1000;
const MAX_RETRY_MS = 30000;

// The WebSocket address of the page's own server: /ws with the phone's query.
export function phoneSocketUrl(location, params) {
  const scheme = location.protocol === 'https:' ? 'wss:' : 'ws:';
  const q = new URLSearchParams({ role: 'phone', device: params.device, secret: params.secret, id: params.id });
  if (params.name) q.set('who', params.name);
  if (params.view) q.set('view', '1');
  return `${scheme}//${location.host}/ws?${q}`;
}

export class Signaling {
  constructor(url) {
    this.url = url;
    this.ws = null;
    this.state = 'idle';      // idle, connecting, open, closed
    this.closeCode = 0;       // code of the last close, 0 before one
    this.retryMs = FIRST_RETRY_MS;
    this.retryTimer = null;
    this.stopped = false;
    this.onMessage = () => {};
    this.onState = () => {};
  }

  connect() {
    this.stopped = false;
    clearTimeout(this.retryTimer);
    this.setState('connecting');
    let ws;
    try {
      ws = new WebSocket(this.url);
    } catch (e) {
      this.setState('closed');
      this.scheduleRetry();
      return;
    }
    this.ws = ws;
    ws.onopen = () => {
      this.retryMs = FIRST_RETRY_MS;
      this.setState('open');
    };
    ws.onmessage = (ev) => {
      if (typeof ev.data !== 'string') return;
      let msg;
      try {
        msg = JSON.parse(ev.data);
      } catch (e) {
        return;  // bare words and broken text mean nothing to the phone
      }
      if (msg && typeof msg === 'object' && typeof msg.type === 'string') this.onMessage(msg);
    };
    ws.onclose = (ev) => {
      if (this.ws !== ws) return;
      this.ws = null;
      this.closeCode = ev.code;
      this.setState('closed');
      if (!this.stopped) this.scheduleRetry();
    };
  }

  // Sends one message; false when the socket is not open.
  send(msg) {
    if (!this.ws || this.ws.readyState !== WebSocket.OPEN) return false;
    this.ws.send(JSON.stringify(msg));
    return true;
  }

  stop() {
    this.stopped = true;
    clearTimeout(this.retryTimer);
    if (this.ws) this.ws.close(1000);
  }

  scheduleRetry() {
    const delay = this.retryMs;
    this.retryMs = Math.min(this.retryMs * 2, MAX_RETRY_MS);
    this.retryTimer = setTimeout(() => this.connect(), delay);
  }

  setState(s) {
    this.state = s;
    this.onState(s);
  }
}

// The ICE servers the page's server hands out; none when it has no /ice or fails.
export async function fetchIceServers(location, secret) {
  try {
    const res = await fetch(`${location.origin}/ice?${new URLSearchParams({ secret })}`, { cache: 'no-store' });
    if (!res.ok) return [];
    const body = await res.json();
    return Array.isArray(body.iceServers) ? body.iceServers : [];
  } catch (e) {
    return [];
  }
}
