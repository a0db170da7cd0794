// What every test page shares: reports to the test (POST /report), the offer and answer
// through the test (POST /offer), candidates both ways (POST /candidate and the test's
// "candidate" command), and the loop that fetches the test's commands (GET /poll).
'use strict';

const report = (o) => fetch('/report', {method: 'POST', body: JSON.stringify(o)}).catch(() => {});
window.onerror = (msg) => report({event: 'error', text: String(msg)});
window.onunhandledrejection = (e) => report({event: 'error', text: String(e.reason)});

// Wires pc to the test; run(command) carries out the page's own commands. Returns
// negotiate(restart) and poll().
function connectToTest(pc, run) {
  let pending = [];
  pc.onicecandidate = (e) => {
    const c = e.candidate ? e.candidate.toJSON() : {candidate: ''};
    fetch('/candidate', {method: 'POST', body: JSON.stringify(c)}).catch(() => {});
  };
  pc.onconnectionstatechange = () => report({event: 'state', value: pc.connectionState});

  async function addRemote(c) {
    if (!pc.remoteDescription) {
      pending.push(c);
      return;
    }
    try {
      await pc.addIceCandidate(c);
    } catch (e) {
      report({event: 'error', text: 'addIceCandidate: ' + e});
    }
  }

  async function negotiate(restart) {
    if (restart) pc.restartIce();
    const offer = await pc.createOffer();
    await pc.setLocalDescription(offer);
    const r = await fetch('/offer', {method: 'POST', body: offer.sdp});
    const answer = await r.text();
    if (!r.ok) {
      report({event: 'error', text: 'offer refused: ' + answer});
      return;
    }
    try {
      await pc.setRemoteDescription({type: 'answer', sdp: answer});
    } catch (e) {
      report({event: 'error', text: 'setRemoteDescription: ' + e});
      return;
    }
    report({event: 'answer-applied', restart: !!restart});
    const waiting = pending;
    pending = [];
    for (const c of waiting) await addRemote(c);
  }

  async function poll() {
    for (;;) {
      let commands = [];
      try {
        const r = await fetch('/poll');
        commands = await r.json();
      } catch (e) {
        await new Promise((ok) => setTimeout(ok, 200));
        continue;
      }
      for (const c of commands) {
        if (c.cmd === 'candidate') await addRemote({candidate: c.candidate, sdpMid: c.sdpMid, sdpMLineIndex: c.sdpMLineIndex});
        else if (c.cmd === 'restart-ice') await negotiate(true);
        else await run(c);
      }
    }
  }

  return {negotiate, poll};
}
