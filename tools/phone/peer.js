// One WebRTC peer connection with the PC. The phone offers: a receive-only video
// transceiver, a receive-only audio one when sound is wanted, then the data channels
// "input" (ordered and reliable: pointer, keys, control) and "files", in that order.

export class PeerLink {
  constructor({ iceServers, audio }) {
    this.pc = makeConnection(iceServers);
    this.pc.addTransceiver('video', { direction: 'recvonly' });
    if (audio) this.pc.addTransceiver('audio', { direction: 'recvonly' });
    this.input = this.pc.createDataChannel('input', { ordered: true });
    this.files = this.pc.createDataChannel('files', { ordered: true });
    this.files.binaryType = 'arraybuffer';
    this.pendingCandidates = [];
    this.everConnected = false;
    this.closed = false;

    this.onCandidate = () => {};
    this.onState = () => {};
    this.onTrack = () => {};
    this.onInputMessage = () => {};
    this.onInputOpen = () => {};
    this.onInputClose = () => {};

    this.pc.onicecandidate = (ev) => {
      if (ev.candidate && ev.candidate.candidate) this.onCandidate(ev.candidate.toJSON());
    };
    this.pc.onconnectionstatechange = () => {
      if (this.pc.connectionState === 'connected') this.everConnected = true;
      this.onState(this.pc.connectionState);
    };
    this.pc.ontrack = (ev) => this.onTrack(ev.track, ev.streams[0]);
    this.input.onopen = () => this.onInputOpen();
    this.input.onclose = () => this.onInputClose();
    this.input.onmessage = (ev) => {
      if (typeof ev.data !== 'string') return;
      let msg;
      try {
        msg = JSON.parse(ev.data);
      } catch (e) {
        return;
      }
      if (msg && typeof msg === 'object') this.onInputMessage(msg);
    };
  }

  get state() {
    return this.closed ? 'closed' : this.pc.connectionState;
  }

  get awaitingAnswer() {
    return !this.closed && this.pc.signalingState === 'have-local-offer';
  }

  // The offer's SDP, once it is the local description; candidates then trickle.
  async offer({ iceRestart = false } = {}) {
    const desc = await this.pc.createOffer({ iceRestart });
    await this.pc.setLocalDescription(desc);
    return this.pc.localDescription.sdp;
  }

  async accept(sdp) {
    await this.pc.setRemoteDescription({ type: 'answer', sdp });
    const queued = this.pendingCandidates;
    this.pendingCandidates = [];
    for (const c of queued) await this.addCandidate(c);
  }

  // A candidate of the PC's; kept until the answer is in. A line the browser cannot use
  // is skipped.
  async addCandidate(c) {
    if (!c || !c.candidate) return;
    if (!this.pc.remoteDescription) {
      this.pendingCandidates.push(c);
      return;
    }
    const init = { candidate: c.candidate, sdpMid: c.sdpMid ?? null, sdpMLineIndex: c.sdpMLineIndex ?? null };
    if (c.usernameFragment) init.usernameFragment = c.usernameFragment;
    if (init.sdpMid === null && init.sdpMLineIndex === null) init.sdpMLineIndex = 0;
    try {
      await this.pc.addIceCandidate(init);
    } catch (e) {
      console.warn('candidate skipped:', e.message);
    }
  }

  // Sends one message on "input"; false when the channel is not open.
  sendInput(msg) {
    if (this.closed || this.input.readyState !== 'open') return false;
    this.input.send(typeof msg === 'string' ? msg : JSON.stringify(msg));
    return true;
  }

  get inputOpen() {
    return !this.closed && this.input.readyState === 'open';
  }

  // The inbound video's counters, or zeros before there are any.
  async videoStats() {
    const out = { framesDecoded: 0, frameWidth: 0, frameHeight: 0, packetsLost: 0, framesPerSecond: 0,
                  packetsReceived: 0, bytesReceived: 0, nackCount: 0, fecPacketsReceived: 0,
                  fecPacketsDiscarded: 0, freezeCount: 0, totalFreezesDuration: 0 };
    if (this.closed) return out;
    const report = await this.pc.getStats();
    report.forEach((s) => {
      if (s.type !== 'inbound-rtp' || s.kind !== 'video') return;
      out.framesDecoded = s.framesDecoded ?? 0;
      out.frameWidth = s.frameWidth ?? 0;
      out.frameHeight = s.frameHeight ?? 0;
      out.packetsLost = s.packetsLost ?? 0;
      out.framesPerSecond = s.framesPerSecond ?? 0;
      out.packetsReceived = s.packetsReceived ?? 0;
      out.bytesReceived = s.bytesReceived ?? 0;
      out.nackCount = s.nackCount ?? 0;
      out.fecPacketsReceived = s.fecPacketsReceived ?? 0;
      out.fecPacketsDiscarded = s.fecPacketsDiscarded ?? 0;
      out.freezeCount = s.freezeCount ?? 0;
      out.totalFreezesDuration = s.totalFreezesDuration ?? 0;
    });
    return out;
  }

  close() {
    if (this.closed) return;
    this.closed = true;
    this.pc.onconnectionstatechange = null;
    this.pc.onicecandidate = null;
    this.input.onclose = null;
    this.pc.close();
  }
}

// A peer connection with the servers given, or with none when the browser refuses them
// (a TURN address without credentials, a scheme it does not know).
function makeConnection(iceServers) {
  try {
    return new RTCPeerConnection({ iceServers });
  } catch (e) {
    console.warn('ice servers refused:', e.message);
    return new RTCPeerConnection({ iceServers: [] });
  }
}
