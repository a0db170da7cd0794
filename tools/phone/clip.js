// The clipboard panel: the text last copied on the PC, with a button that copies it to
// the phone's own clipboard, and a field whose text goes onto the PC's clipboard. The
// PC takes at most 48 KiB of text; larger text is refused here before it is sent.

const MAX_CLIP_BYTES = 49152;

const $ = (id) => document.getElementById(id);

export class ClipPanel {
  // send(message) sends on "input" and says whether it went.
  constructor(send) {
    this.send = send;
    this.pcText = '';
    this.received = 0;       // texts that came from the PC
    this.available = false;  // the PC mirrors its clipboard (host information "clip")
    $('clip-toggle').addEventListener('click', () => this.setShown($('clip-panel').hidden));
    $('clip-close').addEventListener('click', () => this.setShown(false));
    $('clip-copy').addEventListener('click', () => this.copyToPhone());
    $('clip-form').addEventListener('submit', (e) => {
      e.preventDefault();
      this.sendToPC($('clip-input').value);
    });
    this.setAvailable(false);
  }

  setShown(shown) {
    $('clip-panel').hidden = !shown;
  }

  setAvailable(on) {
    this.available = Boolean(on);
    $('clip-toggle').hidden = !this.available;
    if (!this.available) this.setShown(false);
  }

  // A {"type":"clip"} message: the PC's clipboard changed.
  onPCText(s) {
    if (typeof s !== 'string') return;
    this.pcText = s;
    this.received++;
    $('clip-pc').textContent = s;
    $('clip-copy').disabled = false;
    this.status(`copied on the PC (${new Blob([s]).size} bytes)`);
  }

  // An "err" answer about the clipboard.
  onError(msg) {
    this.status(`the PC says: ${msg}`);
  }

  sendToPC(text) {
    if (new Blob([text]).size > MAX_CLIP_BYTES) {
      this.status('too long for the PC clipboard (48 KiB at most)');
      return false;
    }
    const ok = this.send({ t: 'clip', s: text });
    this.status(ok ? 'sent to the PC clipboard' : 'not connected');
    return ok;
  }

  async copyToPhone() {
    try {
      await navigator.clipboard.writeText(this.pcText);
      this.status('copied to this phone');
    } catch (e) {
      // No clipboard permission (an insecure page): let the user copy by hand.
      const range = document.createRange();
      range.selectNodeContents($('clip-pc'));
      const sel = window.getSelection();
      sel.removeAllRanges();
      sel.addRange(range);
      this.status('selected: copy it with the phone\'s menu');
    }
  }

  status(text) {
    $('clip-status').textContent = text;
  }

  snapshot() {
    return { available: this.available, received: this.received, pcText: this.pcText };
  }
}
