// The phases of a job as its lines tell them: the upload, the wait for a writer or a disc,
// the image, the write with its percent and fifo, fixating, verifying, blanking.

const PAUSE_INFO = 'paused: the server is writing a disc';

function number(text) {
  const n = Number(text);
  return Number.isFinite(n) ? n : null;
}

/** What a line from the server says about the job: { kind, a, b }. */
export function parseJobLine(line) {
  if (line.startsWith('CDRECORD ')) {
    // cdrecord's track line as it came: "Track 01:    9 of  586 MB written (fifo  97%) ..."
    const m = /^\s*Track\s+\d+:\s*\d+\s+of\s+\d+\s+MB written(?:\s+\(fifo\s+(\d+)%\))?/.exec(
        line.substring(9),
    );
    if (m && m[1] !== undefined) return {kind: 'fifo', a: Number(m[1])};
    return {kind: 'none'};
  }
  if (line.startsWith('INFO ')) {
    return {kind: line.substring(5) === PAUSE_INFO ? 'paused' : 'none'};
  }
  if (!line.startsWith('HINT ')) return {kind: 'none'};
  const text = line.substring(5);
  let m;
  if (text === 'paused') return {kind: 'paused'};
  if (text === 'resumed') return {kind: 'resumed'};
  if ((m = /^rank (-?\d+)$/.exec(text))) return {kind: 'rank', a: Number(m[1])};
  if (text.startsWith('writer reserved')) return {kind: 'writerReserved'};
  if (text === 'CD detected') return {kind: 'discDetected'};
  if (text === 'making image') return {kind: 'makingImage'};
  if (text === 'image ready') return {kind: 'imageReady'};
  if (text === 'cdrecord started' || text === 'growisofs started' ||
      text === 'dvd-format started') {
    return {kind: 'writeStarted'};
  }
  if ((m = /^capacity (-?\d+) (-?\d+) (-?\d+)$/.exec(text))) {
    return {kind: 'capacity', a: Number(m[1]), b: Number(m[2]), c: Number(m[3])};
  }
  if ((m = /^Track \d+: (\d+) of (\d+)$/.exec(text))) {
    return {kind: 'track', a: Number(m[1]), b: Number(m[2])};
  }
  if ((m = /^percentDone (\S+)$/.exec(text)) && number(m[1]) !== null) {
    return {kind: 'percent', a: number(m[1])};
  }
  if ((m = /^msinfo (-?\d+) (-?\d+)$/.exec(text))) {
    return {kind: 'msinfo', a: Number(m[1]), b: Number(m[2])};
  }
  if (text === 'fixating') return {kind: 'fixating'};
  if (text === 'CD was closed') return {kind: 'discClosed'};
  if (text === 'verifying') return {kind: 'verifying'};
  if (text === 'blanking TOC') return {kind: 'blankingTOC'};
  return {kind: 'none'};
}

function minutesAndSeconds(seconds) {
  const s = Math.round(seconds);
  return Math.floor(s / 60) + ':' + String(s % 60).padStart(2, '0');
}

/**
 * The state of one job for the display: `phase` (a catalogue key: phaseUpload, phaseWaiting,
 * ...), `fraction` (0 to 1, or -1 for none), `detail` (a text) and the facts the result
 * needs. `changed()` is called after each change.
 */
export class JobProgress {
  constructor(t, changed) {
    this.t = t;
    this.changed = changed;
    this.phase = '';
    this.fraction = -1;
    this.detail = '';
    this.fifo = -1;
    this.paused = false;
    this.pausedDetail = '';
    this.discClosed = false;
    this.freeKB = null;
    this.earlierSessions = null;
    this.toolError = '';
    this.initial = 'phaseWriting';
    this.percentPhase = 'phaseWriting';
    this.uploadTotal = 0;
    this.uploadStart = 0;
    this.uploadDone = 0;
  }

  /** Whether the job waits for a writer or a disc: a line from us cancels it then. */
  get waiting() {
    return this.phase === 'phaseWaiting';
  }

  enter(phase, detail) {
    if (phase !== this.phase) this.fraction = -1;
    this.phase = phase;
    this.detail = detail;
    this.changed();
  }

  setFraction(fraction, detail) {
    this.fraction = Math.min(fraction, 1);
    this.detail = detail;
    this.changed();
  }

  uploadStarted(totalBytes, files) {
    this.uploadTotal = totalBytes;
    this.uploadDone = 0;
    this.uploadStart = performance.now();
    this.enter(
        'phaseUpload',
        this.t(
            files === 1 ? 'uploadOneFile' : 'uploadFiles', files, (totalBytes / 1e6).toFixed(1)));
    if (totalBytes === 0) this.setFraction(1, '');
  }

  uploaded(doneBytes) {
    this.uploadDone = doneBytes;
    if (this.uploadTotal === 0) return;
    const elapsed = (performance.now() - this.uploadStart) / 1000;
    let detail =
        this.t('uploadDone', (doneBytes / 1e6).toFixed(1), (this.uploadTotal / 1e6).toFixed(1));
    if (elapsed > 0.2 && doneBytes > 0) {
      const rate = doneBytes / elapsed;
      detail += ', ' + this.t('uploadRate', (rate / 1e6).toFixed(1));
      if (doneBytes < this.uploadTotal) {
        detail +=
            ', ' + this.t('uploadLeft', minutesAndSeconds((this.uploadTotal - doneBytes) / rate));
      }
    }
    if (this.paused) {
      this.pausedDetail = detail;
      detail = this.detail;
    }
    this.setFraction(doneBytes / this.uploadTotal, detail);
  }

  jobStarted(initial) {
    this.initial = initial;
    this.percentPhase = initial;
    this.fifo = -1;
  }

  line(text) {
    const e = parseJobLine(text);
    if (text.startsWith('CDRECORD ') || text.startsWith('MKISOFS ')) {
      const said = text.substring(text.indexOf(' ') + 1);
      if (isToolError(said)) this.toolError = said;
    }
    switch (e.kind) {
      case 'rank':
        this.enter('phaseWaiting', this.t('waitRank', e.a));
        break;
      case 'writerReserved':
        this.enter('phaseWaiting', this.t('waitDisc'));
        break;
      case 'discDetected':
        this.enter('phaseWaiting', this.t('discDetected'));
        break;
      case 'makingImage':
        this.percentPhase = 'phaseImage';
        this.enter('phaseImage', this.t('makingImage'));
        break;
      case 'imageReady':
        this.setFraction(1, this.t('imageReady'));
        break;
      case 'writeStarted':
        if (this.phase === 'phaseBlanking' && this.fraction < 1) break;
        this.percentPhase = this.initial === 'phaseBlanking' ? 'phaseBlanking' : 'phaseWriting';
        this.enter(this.percentPhase, '');
        break;
      case 'track': {
        if (this.phase !== 'phaseWriting') this.enter('phaseWriting', '');
        let detail = this.t('trackDone', e.a, e.b);
        if (this.fifo >= 0) detail += ', ' + this.t('fifo', this.fifo);
        this.setFraction(e.b > 0 ? e.a / e.b : -1, detail);
        break;
      }
      case 'fifo':
        this.fifo = e.a;
        break;
      case 'percent':
        if (this.phase === '' || this.phase === 'phaseWaiting' || this.phase === 'phaseUpload') {
          this.enter(this.percentPhase, '');
        }
        this.setFraction(e.a / 100, this.detail);
        break;
      case 'fixating':
        this.enter('phaseFixating', this.t('fixatingDetail'));
        break;
      case 'discClosed':
        this.discClosed = true;
        this.detail = this.t('discClosedDetail');
        this.changed();
        break;
      case 'verifying':
        this.percentPhase = 'phaseVerifying';
        this.enter('phaseVerifying', this.t('verifyingDetail'));
        break;
      case 'blankingTOC':
        this.percentPhase = 'phaseBlanking';
        this.enter('phaseBlanking', this.t('blankingTOCDetail'));
        break;
      case 'capacity':
        this.freeKB = e.c;
        break;
      case 'msinfo':
        this.earlierSessions = e.b > 0;
        break;
      case 'paused':
        if (this.paused) break;
        this.paused = true;
        this.pausedDetail = this.detail;
        this.detail = this.t('writingPause');
        this.changed();
        break;
      case 'resumed':
        if (!this.paused) break;
        this.paused = false;
        this.detail = this.pausedDetail;
        this.changed();
        break;
      default:
        break;
    }
  }

  complete() {
    if (this.fraction >= 0 && this.fraction < 1) this.setFraction(1, this.detail);
  }
}

/** Whether a tool's line reads as its complaint. */
export function isToolError(text) {
  if (text.startsWith(':-(') || text.includes('Sense Code') || text.includes('Error')) return true;
  const colon = text.indexOf(': ');
  if (colon < 0 || text.indexOf(' ') < colon) return false;
  const program = text.substring(0, colon);
  return ['cdrecord', 'wodim', 'mkisofs', 'genisoimage', 'growisofs', 'cdrdao', 'dvd+rw-format']
      .some(
          (name) => program.includes(name),
      );
}
