// The web phone: joins the PC's room on the page's own server, offers a peer connection
// to the PC's agent, shows its screen and sends input. The page's query says where:
//   device=<the PC's device id>  secret=<the server's phone secret>  (both required)
//   name=<shown at the PC>  id=<this phone's identity>  view=1  q=hi|med|lo|min
//   codec=<preference>  audio=0  prompts=1  code=<the PC's access code, sent with the
//   first offer>  report=1 (POST a state snapshot to
//   /phone-report every second)  scenario=files (runs the file steps of files.js once
//   the PC shares files; get=<path> repeatable, put=<bytes>, escape=<path>, rate=<bytes/s>,
//   cancel=0 (no cancelled upload), discard=1 (downloads are counted, not kept))
// window.quorPhone is the hook the end-to-end tests drive the page with.

import { Signaling, phoneSocketUrl, fetchIceServers } from './signaling.js';
import { PeerLink } from './peer.js';
import { InputSender } from './input.js';
import { PhoneUI } from './ui.js';
import { FileBrowser, runFileScenario } from './files.js';
import { ClipPanel } from './clip.js';
import { SoundToggle } from './sound.js';
import { PersonCard, realTouch, edgeColours } from './person.js';
import { AdminPanel, runAdminScenario } from './admin.js';

// An offer the PC has not answered by then is made again (a question at the PC may take
// up to 30 s of that).
const ANSWER_TIMEOUT_MS = 45000;
// A renewal of the path that gets no answer by then becomes a new connection.
const RESTART_ANSWER_TIMEOUT_MS = 10000;
// Pause before a new connection the PC asked for, so that the old one has closed.
const START_OVER_DELAY_MS = 500;
const STATS_INTERVAL_MS = 1000;
// The agent messages kept for the test hook.
const KEPT_MESSAGES = 50;

function readParams() {
  const q = new URLSearchParams(location.search);
  const flag = (k, dflt) => (q.has(k) ? !['0', 'false', ''].includes(q.get(k)) : dflt);
  return {
    device: q.get('device') || '',
    secret: q.get('secret') || '',
    name: q.get('name') || '',
    id: q.get('id') || storedPhoneId(),
    view: flag('view', false),
    quality: q.get('q') || '',
    codec: q.get('codec') || '',
    audio: flag('audio', true),
    prompts: flag('prompts', false),
    report: flag('report', false),
    scenario: q.get('scenario') || '',
    get: q.getAll('get'),
    put: Number(q.get('put') || 0),
    escape: q.get('escape') || '',
    rate: Number(q.get('rate') || 0),
    cancel: flag('cancel', true),
    discard: flag('discard', false),
    code: q.get('code') || '',
    adminKey: q.get('adminkey') || '',
    otherKey: q.get('otherkey') || '',
  };
}

// One identity per browser, so that the PC recognises this phone after the socket
// reconnects (the server would otherwise give it a new one each time).
function storedPhoneId() {
  const key = 'quor-phone-id';
  const fresh = () => 'web-' + Array.from(crypto.getRandomValues(new Uint8Array(8)), (b) => b.toString(16).padStart(2, '0')).join('');
  try {
    let id = localStorage.getItem(key);
    if (!id || !/^[A-Za-z0-9._-]{1,64}$/.test(id)) {
      id = fresh();
      localStorage.setItem(key, id);
    }
    return id;
  } catch (e) {
    return fresh();
  }
}

class Phone {
  constructor(params, ui) {
    this.params = params;
    this.ui = ui;
    this.sig = new Signaling(phoneSocketUrl(location, params));
    this.iceServers = [];
    this.link = null;
    this.generation = 0;       // bumped by every new offer; late results of older ones are dropped
    this.answerTimer = null;
    this.hostPresent = false;
    this.stopped = false;      // ended at the PC or refused: wait for the user
    this.hostInfo = null;
    this.screen = '';
    this.notice = '';
    this.lastHeartbeat = 0;
    this.lastStats = null;
    this.received = [];
    this.quality = params.quality;
    this.files = new FileBrowser((m) => this.sendInput(m));
    this.scenario = null;  // the file scenario's outcome, once it ran
    // A view-only phone keeps its pointer and keys to itself (the PC would drop them).
    this.clip = new ClipPanel((m) => this.sendInput(m));
    this.admin = new AdminPanel((m) => this.sendInput(m));
    this.sound = new SoundToggle(ui.sound);
    this.input = new InputSender(ui.video, (m) => !this.viewOnly() && this.sendInput(m), (e) => !ui.typingInPage(e));
    this.input.realTouch = () => realTouch(this.hostInfo);
    this.person = new PersonCard((code) => this.newSession({ code }), params.code);
    this.wireUI();
  }

  async start() {
    this.iceServers = await fetchIceServers(location, this.params.secret);
    this.sig.onState = () => this.showConnection();
    this.sig.onMessage = (m) => this.onSignal(m);
    this.sig.connect();
    setInterval(() => this.tick(), STATS_INTERVAL_MS);
    window.addEventListener('pagehide', () => this.sig.send({ type: 'bye' }));
  }

  wireUI() {
    const ui = this.ui;
    ui.onQuality = (l) => {
      this.quality = l;
      this.sendInput({ t: 'q', l });
    };
    ui.onText = (s) => this.input.text(s);
    ui.onKey = (vk) => this.input.tapKey(vk);
    ui.onModifier = (vk) => this.input.toggleModifier(vk);
    ui.onCombo = (vks) => this.input.combo(vks);
    ui.onCode = (code) => this.newSession({ code });
    ui.onReconnect = () => {
      this.stopped = false;
      this.setNotice('');
      this.newSession();
    };
  }

  // ---- Signaling ----

  onSignal(m) {
    switch (m.type) {
      case 'presence':
        if (typeof m.host === 'boolean') this.hostPresent = m.host;
        if (this.hostPresent && this.needsSession()) this.newSession();
        this.showConnection();
        break;
      case 'answer':
        this.onAnswer(m.sdp);
        break;
      case 'ice':
        if (this.link) this.link.addCandidate(m.candidate);
        break;
      case 'consent':
        this.onConsent(m);
        break;
      case 'refused':
        this.person.refused(m.why);
        this.stop(`The PC refused the connection: ${m.why || 'no reason given'}`);
        break;
      case 'norestart':
        this.startOver();
        break;
      case 'ended':
        this.onEnded(m.by);
        break;
    }
  }

  needsSession() {
    return !this.stopped && (!this.link || ['failed', 'closed'].includes(this.link.state));
  }

  async onAnswer(sdp) {
    const link = this.link;
    // The server sends answers to every phone of the room; only a waiting offer takes one.
    if (!link || !link.awaitingAnswer || typeof sdp !== 'string') return;
    clearTimeout(this.answerTimer);
    try {
      await link.accept(sdp);
    } catch (e) {
      this.setNotice(`The PC's answer did not fit: ${e.message}`);
      this.startOver();
    }
  }

  onConsent(m) {
    // The PC is asking its user or wants its code: give the offer time.
    this.armAnswerTimer(ANSWER_TIMEOUT_MS);
    this.person.consent(m);
    if (m.state === 'asking') {
      this.setNotice(`Waiting for the person at the PC (${m.why || 'asking'})`);
      return;
    }
    let text = m.why || 'Type the code shown on the PC';
    if (m.left) text += ` (${m.left} s left`;
    if (m.left && m.tries !== undefined) text += `, ${m.tries} tries)`;
    else if (m.left) text += ')';
    this.setNotice(text);  // the code card (person.js) takes the code
  }

  onEnded(by) {
    this.stop(by === 'pc' ? 'The session was ended at the PC' : 'The session ended');
  }

  stop(notice) {
    this.stopped = true;
    clearTimeout(this.answerTimer);
    if (this.link) this.link.close();
    this.setNotice(notice);
    this.ui.offerReconnect();
    this.showConnection();
  }

  startOver() {
    if (this.stopped) return;
    setTimeout(() => this.newSession(), START_OVER_DELAY_MS);
  }

  // ---- The peer connection ----

  // A new offer: a whole new connection, or with `restart` a renewal of the running
  // one's path. `code` is the access code the user typed.
  async newSession({ restart = false, code = '' } = {}) {
    if (this.sig.state !== 'open') return;  // the next presence message starts it
    const gen = ++this.generation;
    const msg = { type: 'offer', mode: this.params.view ? 'view' : 'control' };
    if (this.params.name) msg.who = this.params.name;
    if (this.quality) msg.q = this.quality;
    if (this.params.codec) msg.codec = this.params.codec;
    if (this.params.prompts) msg.prompts = true;
    if (!code && !restart) code = this.person.takeLinkCode();
    if (code) msg.code = code;

    let link = this.link;
    try {
      if (restart && link && !link.closed) {
        msg.restart = true;
        msg.sdp = await link.offer({ iceRestart: true });
      } else {
        // The last connection came up but showed nothing: tell the PC.
        if (link && link.everConnected && !(this.lastStats && this.lastStats.framesDecoded > 0)) msg.nothing = true;
        if (link) link.close();
        link = this.makeLink();
        this.link = link;
        this.lastStats = null;
        msg.sdp = await link.offer();
      }
    } catch (e) {
      this.setNotice(`Could not make an offer: ${e.message}`);
      return;
    }
    if (gen !== this.generation) return;
    this.sig.send(msg);
    this.armAnswerTimer(restart ? RESTART_ANSWER_TIMEOUT_MS : ANSWER_TIMEOUT_MS);
    this.showConnection();
  }

  armAnswerTimer(ms) {
    clearTimeout(this.answerTimer);
    const gen = this.generation;
    this.answerTimer = setTimeout(() => {
      if (gen === this.generation && this.link && this.link.awaitingAnswer && !this.stopped) {
        this.link.close();
        this.newSession();
      }
    }, ms);
  }

  makeLink() {
    const link = new PeerLink({ iceServers: this.iceServers, audio: this.params.audio });
    this.files.attach(link.files);
    link.onCandidate = (c) => {
      if (link === this.link) this.sig.send({ type: 'ice', candidate: c });
    };
    link.onState = (s) => {
      if (link !== this.link) return;
      this.showConnection();
      if (s === 'connected' && !this.stopped) {
        this.setNotice('');
        this.person.connected();
      }
      if (s === 'failed' && !this.stopped) {
        this.newSession({ restart: Boolean(this.hostInfo && this.hostInfo.restart) });
      }
    };
    link.onTrack = (track, stream) => {
      if (track.kind === 'audio') this.sound.attach(new MediaStream([track]));
      else this.ui.attachMedia(track, stream);
    };
    link.onInputOpen = () => this.showConnection();
    link.onInputClose = () => {
      this.input.releaseKeys();
      this.showConnection();
    };
    link.onInputMessage = (m) => {
      if (link === this.link) this.onAgentMessage(m);
    };
    return link;
  }

  onAgentMessage(m) {
    if (m.type !== 'hb') {
      this.received.push(m);
      if (this.received.length > KEPT_MESSAGES) this.received.shift();
    }
    if (this.files.onMessage(m)) return;
    switch (m.type) {
      case 'hb':
        this.lastHeartbeat = Date.now();
        break;
      case 'hostinfo':
        this.hostInfo = m;
        this.ui.showHost(m);
        this.files.setEnabled(Boolean(m.files) && !m.view);
        if (m.files && this.params.scenario === 'files' && !this.scenario) {
          this.scenario = { running: true };
          runFileScenario(this.files, this.params).then((r) => { this.scenario = r; });
        }
        this.clip.setAvailable(m.clip && !m.view);
        this.sound.setAvailable(m.audio);
        // Signed for the device this page asked the server for, never the one the PC names
        // itself: a request signed for a claimed id would be good on that other machine.
        this.admin.setOffer(m.view ? null : m.admin, this.params.device);
        if (m.admin && m.admin.helper && this.params.scenario === 'admin' && !this.scenario) {
          this.scenario = { running: true };
          runAdminScenario(this.admin, this.params).then((r) => { this.scenario = r; });
        }
        break;
      case 'adminres':
        this.admin.onResult(m);
        break;
      case 'clip':
        this.clip.onPCText(m.s);
        break;
      case 'screen':
        this.screen = m.state;
        this.ui.showScreen(m.state);
        break;
      case 'ended':
        this.onEnded(m.by);
        break;
      case 'locked':
        this.setNotice(`The session is locked${m.why ? ': ' + m.why : ''}`);
        this.person.locked(m.why, m.idle);
        break;
      case 'err':
        if (m.id === 0 && /clipboard/.test(m.msg || '')) this.clip.onError(m.msg);
        this.setNotice(`The PC says: ${m.msg}`);
        break;
    }
  }

  viewOnly() {
    return this.params.view || Boolean(this.hostInfo && this.hostInfo.view);
  }

  sendInput(m) {
    return Boolean(this.link && this.link.sendInput(m));
  }

  // ---- State ----

  setNotice(text) {
    this.notice = text;
    this.ui.showNotice(text);
  }

  connectionState() {
    return this.link ? this.link.state : 'none';
  }

  showConnection() {
    let text = `server ${this.sig.state}`;
    if (this.sig.state === 'open' && !this.hostPresent) text += ', the PC is offline';
    text += `, peer ${this.connectionState()}`;
    if (this.link && this.link.inputOpen) text += ', input open';
    this.ui.showConnection(text);
  }

  heartbeatAgeMs() {
    return this.lastHeartbeat ? Date.now() - this.lastHeartbeat : null;
  }

  snapshot() {
    return {
      time: Date.now(),
      phone: this.params.id,
      device: this.params.device,
      signaling: this.sig.state,
      hostPresent: this.hostPresent,
      connection: this.connectionState(),
      inputOpen: Boolean(this.link && this.link.inputOpen),
      hostInfo: this.hostInfo,
      screen: this.screen,
      notice: this.notice,
      stopped: this.stopped,
      heartbeatAgeMs: this.heartbeatAgeMs(),
      stats: this.lastStats,
      files: this.files.snapshot(),
      scenario: this.scenario,
      clip: this.clip.snapshot(),
      sound: this.sound.snapshot(),
      person: this.person.snapshot(),
      edges: this.params.report ? edgeColours(this.ui.video) : null,
      admin: this.admin.snapshot(),
    };
  }

  async tick() {
    if (this.link && !this.link.closed) {
      try {
        this.lastStats = await this.link.videoStats();
      } catch (e) {
        // a connection closing under getStats
      }
    }
    if (this.lastStats) this.ui.showStats(this.lastStats, this.heartbeatAgeMs());
    if (this.params.report) this.report();
  }

  report() {
    fetch(`${location.origin}/phone-report`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', Authorization: `Bearer ${this.params.secret}` },
      body: JSON.stringify(this.snapshot()),
    }).catch(() => {});
  }
}

function main() {
  const ui = new PhoneUI();
  const params = readParams();
  if (!params.device || !params.secret) {
    ui.showConnection('not started');
    ui.showNotice('Open this page with ?device=<the PC>&secret=<the phone secret>');
    return;
  }
  const phone = new Phone(params, ui);
  window.quorPhone = {
    state: () => phone.snapshot(),
    hostInfo: () => phone.hostInfo,
    screen: () => phone.screen,
    connection: () => phone.connectionState(),
    stats: async () => (phone.link ? phone.link.videoStats() : null),
    // Everything but heartbeats the agent sent on "input", oldest first (the last 50).
    received: () => phone.received.slice(),
    // Any message on "input" as it stands (a string goes unchanged); false when closed.
    send: (msg) => phone.sendInput(msg),
    restart: () => phone.newSession(),
    files: phone.files,
    // Text for the PC's clipboard; sound on or off (as the buttons do).
    clip: (s) => phone.clip.sendToPC(s),
    sound: (on) => phone.sound.setOn(on),
    // Admin requests: importKey(seed or PEM), sign(action, args), sendRequest(req), request(action, args).
    admin: phone.admin,
  };
  phone.start();
}

main();
