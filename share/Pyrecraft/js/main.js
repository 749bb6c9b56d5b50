// The page: the account, the disc put together, the options, the job with its phases and
// its result, the other jobs, the saved sessions, the account's discs and the drives. Every
// text from the server goes into the page as text.
import {dayAndTime, discsOf, manifestOf, matchesOf, secondsText} from './catalogue.js';
import {explainJobFailure, explainUploadFailure, overServerMaximum, readServerFailure} from './explain.js';
import {Texts} from './i18n.js';
import {addDropped, DataPlan, mediumBytes, pickedName, PlanProblem} from './plan.js';
import {JobProgress} from './progress.js';
import {Connection, ConnectionClosed, encodeArgument, encodeBytes, firstPieceOf} from './wire.js';

const texts = new Texts();
const t = (key, ...args) => texts.t(key, ...args);
const $ = (id) => document.getElementById(id);

const state = {
  connection: null,
  greeting: [],
  user: '',    // the account, or '' when anonymous
  secret: '',  // kept in this page only, to log in again when the server closed an idle connection
  signedIn: false,
  facts: {sessionLimitMB: null, utf8: null},
  plan: new DataPlan(),
  tracks: [],
  busy: false,
  progress: null,
  cancelWanted: false,
  reopened: '',
  discsChanged: false,
};

/** A failure whose text is for the person as it stands. */
class Said extends Error {}

function socketURL() {
  return (location.protocol === 'https:' ? 'wss://' : 'ws://') + location.host + '/ws';
}

// ---- The server's facts: its session limit and whether it writes names in UTF-8.

async function loadFacts() {
  try {
    const response = await fetch('/config.html', {cache: 'no-store'});
    if (!response.ok) return;
    const html = await response.text();
    const value = (key) => {
      const re = new RegExp('(?:^|[\\n>])' + key + ' = ([^<\\n]*)');
      const m = re.exec(html);
      return m ? m[1] : null;
    };
    const limit = Number(value('maxMBytesPerSession'));
    if (Number.isInteger(limit) && limit > 0) state.facts.sessionLimitMB = limit;
    const utf8 = value('useUTF8');
    if (utf8 === 'true') state.facts.utf8 = true;
    if (utf8 === 'false') state.facts.utf8 = false;
  } catch (e) {
    // The server judges for itself then.
  }
}

// ---- The connection and the account.

async function expect(line) {
  const reply = await state.connection.command(line);
  if (!reply.ok) throw new Said(reply.text || t('commandFailed', line.split(' ')[0]));
  return reply;
}

async function connect() {
  if (state.connection && !state.connection.closed) return;
  const connection = new Connection();
  connection.onClose = () => {
    if (state.connection === connection && !state.busy) showWho();
  };
  let greeting;
  try {
    greeting = await connection.open(socketURL());
  } catch (e) {
    throw new Said(t('cannotConnect'));
  }
  state.connection = connection;
  if (!greeting.ok) {
    connection.close();
    throw new Said(t('refused', greeting.text));
  }
  state.greeting = greeting.lines;
  await expect('setProtocol 5');
  await expect('client Pyrecraft 1.0');
  if (state.user) {
    const reply = await connection.command(
        'login ' + encodeArgument(state.user) + ' ' + encodeArgument(state.secret));
    if (!reply.ok) {
      connection.close();
      throw new Said(t('loginRefused', state.user, reply.text));
    }
  }
}

function showWho() {
  $('who').textContent = state.signedIn ?
      state.user ? t('loggedInAs', state.user) : t('workingAnonymously') :
      t('notLoggedIn');
  $('loginForm').hidden = state.signedIn;
  $('logout').hidden = !state.signedIn;
  $('passwordBox').hidden = !(state.signedIn && state.user);
  $('newAccountBox').hidden = state.signedIn;
  // Only an account keeps its sessions: an anonymous one ends with the connection.
  $('sessionNamePart').hidden = !state.user;
  $('sessions').hidden = !state.user;
  $('work').hidden = !state.signedIn;
  $('more').hidden = !state.signedIn;
  // Only an account has a catalogue of its discs.
  $('discs').hidden = !state.signedIn;
  $('discsAnonymous').hidden = Boolean(state.user);
  $('discsPart').hidden = !state.user;
}

function accountMessage(text) {
  $('accountMessage').textContent = text;
}

async function signIn(user, secret) {
  accountMessage('');
  state.user = user;
  state.secret = secret;
  try {
    await connect();
    state.signedIn = true;
    showWho();
    $('workTitle').focus();
    if (state.user) listDiscs();
  } catch (e) {
    state.user = '';
    state.secret = '';
    if (state.connection) state.connection.close();
    accountMessage(e instanceof Said ? e.message : t('connectionLost'));
  }
}

async function logout() {
  if (state.connection && !state.connection.closed) {
    try {
      await state.connection.command('quit');
    } catch (e) {
      // Closed first: nothing is lost.
    }
    state.connection.close();
  }
  state.connection = null;
  state.user = '';
  state.secret = '';
  state.signedIn = false;
  forgetAccountLists();
  showWho();
  $('user').focus();
}

async function newAccount(event) {
  event.preventDefault();
  const name = $('newName').value.trim();
  const mail = $('newMail').value.trim();
  accountMessage('');
  const connection = new Connection();
  try {
    const greeting = await connection.open(socketURL());
    if (!greeting.ok) throw new Said(t('refused', greeting.text));
    await connection.command('setProtocol 5');
    const reply =
        await connection.command('newAccount ' + encodeArgument(name) + ' ' + encodeArgument(mail));
    if (!reply.ok) throw new Said(t('accountRefused', reply.text));
    accountMessage(t('accountCreated', name, mail));
    $('user').value = name;
    await connection.command('quit').catch(() => {});
  } catch (e) {
    accountMessage(e instanceof Said ? e.message : t('cannotConnect'));
  } finally {
    connection.close();
  }
}

async function changePassword(event) {
  event.preventDefault();
  const first = $('newPassword').value;
  const second = $('againPassword').value;
  accountMessage('');
  if (first !== second) return accountMessage(t('passwordsDiffer'));
  if (first === '') return accountMessage(t('passwordEmpty'));
  try {
    await connect();
    await expect('changePassword ' + encodeArgument(first));
    state.secret = first;
    $('newPassword').value = '';
    $('againPassword').value = '';
    accountMessage(t('passwordChanged'));
  } catch (e) {
    accountMessage(e instanceof Said ? e.message : t('connectionLost'));
  }
}

// ---- What the disc holds.

function kind() {
  return document.querySelector('input[name=kind]:checked').value;
}

function showKind() {
  $('dataPart').hidden = kind() !== 'data';
  $('imagePart').hidden = kind() !== 'image';
  $('audioPart').hidden = kind() !== 'audio';
  $('volume').disabled = kind() !== 'data';
  $('append').disabled = kind() !== 'data';
  showSizes();
}

function megabytes(bytes) {
  return (bytes / 1e6).toFixed(1);
}

const TREE_SHOWN = 400;
/** Commands of an upload sent ahead of their replies. */
const IN_FLIGHT = 32;

function showTree() {
  const list = $('tree');
  list.replaceChildren();
  const entries = state.plan.sorted();
  for (const entry of entries.slice(0, TREE_SHOWN)) {
    const item = document.createElement('li');
    const depth = entry.name.split('/').length - 1;
    item.style.setProperty('--depth', String(depth));
    const last = entry.name.substring(entry.name.lastIndexOf('/') + 1);
    item.textContent =
        entry.directory ? last + '/' : last + '  (' + megabytes(entry.file.size) + ' MB)';
    item.title = entry.name;
    list.append(item);
  }
  if (entries.length > TREE_SHOWN) {
    const item = document.createElement('li');
    item.textContent = t('treeMore', entries.length - TREE_SHOWN);
    list.append(item);
  }
  showSizes();
}

/** The first fault of what is chosen, as a sentence, or '' when it can be written. */
function planFault() {
  const medium = $('medium').value;
  const limit = state.facts.sessionLimitMB;
  if (kind() === 'data') {
    if (state.plan.entries.length === 0) return state.reopened ? '' : t('nothingChosen');
    try {
      state.plan.check(state.facts.utf8 !== false);
    } catch (e) {
      if (e instanceof PlanProblem) return t(e.key, ...e.args);
      throw e;
    }
    const bytes = state.plan.bytes();
    if (limit && bytes > limit * 1048576)
      return t('overSessionLimit', megabytes(bytes), megabytes(limit * 1048576));
    const image = state.plan.imageBytes();
    if (image > mediumBytes(medium)) {
      return t(
          medium === 'CD-R' ? 'overMediumCD' : 'overMedium', megabytes(image), medium,
          megabytes(mediumBytes(medium)));
    }
    return '';
  }
  const files = kind() === 'image' ? imageFiles() : state.tracks;
  if (files.length === 0) return t(kind() === 'image' ? 'noImage' : 'noTracks');
  const bytes = files.reduce((sum, f) => sum + f.size, 0);
  if (limit && bytes > limit * 1048576)
    return t('overSessionLimit', megabytes(bytes), megabytes(limit * 1048576));
  if (kind() === 'image' && bytes > mediumBytes(medium)) {
    return t(
        medium === 'CD-R' ? 'overMediumCD' : 'overMedium', megabytes(bytes), medium,
        megabytes(mediumBytes(medium)));
  }
  return '';
}

function imageFiles() {
  return Array.from($('image').files);
}

function showSizes() {
  const medium = $('medium').value;
  const room = megabytes(mediumBytes(medium));
  const limit = state.facts.sessionLimitMB ? megabytes(state.facts.sessionLimitMB * 1048576) : null;
  let used = 0;
  if (kind() === 'data')
    used = state.plan.entries.length ? state.plan.imageBytes() : 0;
  else if (kind() === 'image')
    used = imageFiles().reduce((s, f) => s + f.size, 0);
  else
    used = state.tracks.reduce((s, f) => s + f.size, 0);
  const files = kind() === 'data' ? state.plan.files.length :
      kind() === 'image'          ? imageFiles().length :
                                    state.tracks.length;
  let text = t('sizeLine', files, megabytes(used), room, medium);
  if (limit) text += ' ' + t('sizeLimit', limit);
  $(kind() === 'image' ? 'imageSize' : 'sizes').textContent = text;
  $('planProblem').textContent = kind() === 'data' && state.plan.entries.length ? planFault() : '';
  if (kind() === 'data' && state.plan.entries.length && state.facts.utf8 === false) {
    const changed = state.plan.changedWithoutUtf8();
    if (changed.length) {
      const more = changed.length > 5 ? ' ' + t('andMore', changed.length - 5) : '';
      $('sizes').textContent += ' ' + t('namesChange', changed.slice(0, 5).join(', ') + more);
    }
  }
}

function addPicked(files) {
  for (const file of files) state.plan.add(pickedName(file), file);
  state.reopened = '';
  showTree();
}

async function dropped(event) {
  event.preventDefault();
  $('drop').classList.remove('over');
  const entries = [];
  for (const item of event.dataTransfer.items) {
    const entry = item.webkitGetAsEntry ? item.webkitGetAsEntry() : null;
    if (entry) entries.push(entry);
  }
  if (kind() !== 'data') {
    const files = Array.from(event.dataTransfer.files);
    if (kind() === 'audio') addTracks(files);
    return;
  }
  for (const entry of entries) await addDropped(state.plan, entry);
  state.reopened = '';
  showTree();
}

// ---- Audio tracks, in the order chosen.

function trackType(name) {
  const m = /\.(wav|mp3|ogg)$/i.exec(name);
  return m ? m[1].toLowerCase() : null;
}

async function checkTrack(file) {
  const type = trackType(file.name);
  if (!type) return t('notAudio', file.name);
  const data = new Uint8Array(await file.slice(0, 1 << 20).arrayBuffer());
  const text = (at, n) => String.fromCharCode(...data.subarray(at, at + n));
  if (type === 'wav') {
    if (data.length < 12 || text(0, 4) !== 'RIFF' || text(8, 4) !== 'WAVE')
      return t('notWav', file.name);
  } else if (type === 'mp3') {
    let at = 0;
    // An ID3v2 tag comes before the first frame; its size is in 7-bit bytes.
    if (data.length >= 10 && text(0, 3) === 'ID3') {
      at = 10;
      for (let i = 6; i < 10; ++i) at += (data[i] & 0x7f) * 2 ** (7 * (9 - i));
    }
    let frame = false;
    for (; at + 2 < data.length && !frame; ++at) {
      frame = data[at] === 0xff && data[at + 1] > 0xef && data[at + 2] < 0xf0;
    }
    if (!frame && data.length < 1 << 20) return t('notMp3', file.name);
  } else {
    let at = -1;
    for (let i = 0; i + 7 <= data.length && at < 0; ++i) {
      if (data[i] === 1 && text(i + 1, 6) === 'vorbis') at = i;
    }
    if (at < 0 || at + 16 > data.length) return t('notOgg', file.name);
    const le = (p, n) => {
      let v = 0;
      for (let i = n - 1; i >= 0; --i) v = v * 256 + data[p + i];
      return v;
    };
    const channels = data[at + 11];
    const rate = le(at + 12, 4);
    if (rate !== 44100 || channels !== 2) return t('oggNot441', file.name, rate, channels);
  }
  return '';
}

async function addTracks(files) {
  const problems = [];
  for (const file of files) {
    const fault = await checkTrack(file);
    if (fault)
      problems.push(fault);
    else
      state.tracks.push(file);
  }
  $('trackProblem').textContent = problems.join(' ');
  showTracks();
}

function showTracks(focusIndex, focusWhich) {
  const list = $('trackList');
  list.replaceChildren();
  state.tracks.forEach((file, i) => {
    const item = document.createElement('li');
    const name = document.createElement('span');
    name.textContent = file.name + '  (' + megabytes(file.size) + ' MB)';
    item.append(name);
    const button = (key, action, disabled) => {
      const b = document.createElement('button');
      b.type = 'button';
      b.textContent = t(key);
      b.setAttribute('aria-label', t(key + 'Track', file.name));
      b.disabled = disabled;
      b.dataset.which = key;
      b.addEventListener('click', action);
      item.append(' ', b);
      return b;
    };
    button('up', () => moveTrack(i, -1), i === 0);
    button('down', () => moveTrack(i, 1), i === state.tracks.length - 1);
    button('remove', () => {
      state.tracks.splice(i, 1);
      showTracks();
    });
    list.append(item);
  });
  if (focusIndex !== undefined && list.children[focusIndex]) {
    const b = list.children[focusIndex].querySelector('button[data-which=' + focusWhich + ']');
    if (b && !b.disabled) b.focus();
  }
  showSizes();
}

function moveTrack(i, step) {
  const j = i + step;
  [state.tracks[i], state.tracks[j]] = [state.tracks[j], state.tracks[i]];
  showTracks(j, step < 0 ? 'up' : 'down');
}

// ---- Options.

function options() {
  const medium = $('medium').value;
  const copies = Number($('copies').value || '1');
  const speed = $('speed').value === '' ? 0 : Number($('speed').value);
  if (!Number.isInteger(copies) || copies < 1 || copies > 1000) throw new Said(t('badCopies'));
  if (speed !== 0 && (!Number.isInteger(speed) || speed < 1 || speed > 50))
    throw new Said(t('badSpeed'));
  const over = overServerMaximum(t, copies > 1 ? copies : 0, speed, state.greeting);
  if (over) throw new Said(over);
  const volume = $('volume').value;
  if (new TextEncoder().encode(volume).length > 32) throw new Said(t('volumeTooLong', volume));
  return {
    medium,
    copies,
    speed,
    volume,
    verify: $('verify').checked,
    close: $('close').checked,
    append: $('append').checked,
    simulate: $('simulate').checked,
  };
}

function optionLines(o, job) {
  const lines = [];
  if (o.medium !== 'CD-R') lines.push('setMedium ' + o.medium);
  if (o.verify) lines.push('setVerify');
  if (o.copies > 1) lines.push('setCopies ' + o.copies);
  if (o.speed) lines.push('setSpeed ' + o.speed);
  if (o.close && job !== 'copy') lines.push('setCloseCD');
  if (o.simulate) lines.push('setLaserOff');
  if (job === 'burn') {
    if (o.volume) lines.push('setVolumeID ' + encodeBytes(o.volume));
    lines.push('setRockRidge', 'setJoliet');
    if (!o.append && o.medium === 'CD-R') lines.push('setWarnIfNotEmpty');
  }
  return lines;
}

// ---- The job and its display.

function showProgress() {
  const p = state.progress;
  $('phase').textContent = p.phase ? t(p.phase) : '';
  const bar = $('bar');
  bar.hidden = p.fraction < 0;
  if (p.fraction >= 0) bar.value = p.fraction;
  const percent = p.fraction >= 0 ? Math.floor(p.fraction * 100) + '%' : '';
  $('detail').textContent = percent && p.detail ? percent + ' · ' + p.detail : percent || p.detail;
  $('cancel').disabled = !(p.phase === 'phaseUpload' || p.waiting || p.phase === '');
}

function setBusy(busy) {
  state.busy = busy;
  for (const id of ['start', 'blank', 'copy', 'sessions', 'showDiscs', 'find', 'logout'])
    $(id).disabled = busy;
  $('cancel').disabled = !busy;
}

function result(text, ok) {
  const r = $('result');
  r.textContent = text;
  r.className = ok ? 'ok' : 'failed';
}

function doneText(job, o) {
  if (job === 'blank') return t(o.simulate ? 'doneBlankSimulated' : 'doneBlank');
  if (o.simulate) return o.copies > 1 ? t('doneSimulatedCopies', o.copies) : t('doneSimulated');
  let text = o.copies > 1 ? t(job === 'copy' ? 'doneCopies' : 'doneDiscs', o.copies) :
                            t(job === 'copy' ? 'doneCopy' : 'doneDisc');
  if (o.verify) text += ' ' + t('doneVerified');
  return text;
}

async function upload(job) {
  const p = state.progress;
  const connection = state.connection;
  const stopped = () => state.cancelWanted;
  let done = 0;
  const onBytes = (n) => {
    done += n;
    p.uploaded(done);
  };
  connection.onLine = (line) => p.line(line);
  // The upload's span in the browser's performance timeline ("upload"), for who measures it.
  performance.clearMarks('upload-start');
  performance.clearMeasures('upload');
  performance.mark('upload-start');
  if (job === 'burn') {
    const entries = state.plan.sorted();
    p.uploadStarted(state.plan.bytes(), state.plan.files.length);
    // The next commands follow before the replies of the last ones have come: a tree of
    // small files does not wait a round trip for each. The replies come in order.
    const sent = [];
    const check = async () => {
      const {reply, name} = sent.shift();
      const answer = await reply;
      if (!answer.ok) {
        throw new Said(explainUploadFailure(t, name, answer.text, state.facts.sessionLimitMB));
      }
    };
    // The first piece of the next file is read while this one is sent.
    const following = new Array(entries.length + 1).fill(-1);  // the next file after each
    for (let i = entries.length - 1; i >= 0; --i) {
      following[i] = entries[i].directory ? following[i + 1] : i;
    }
    const nextFile = (from) => following[from + 1];
    let ahead = nextFile(-1);
    let aheadPiece = ahead >= 0 ? firstPieceOf(entries[ahead].file) : null;
    for (const [i, e] of entries.entries()) {
      if (state.cancelWanted) throw new Said(t('cancelled'));
      const name = encodeArgument(e.name);
      if (e.directory) {
        const reply = connection.command('mkdir ' + name + ' 755 ' + Math.floor(Date.now() / 1000));
        reply.catch(() => {});
        sent.push({reply, name: e.name});
      } else {
        const mtime = Math.floor((e.file.lastModified || Date.now()) / 1000);
        const first = aheadPiece;
        ahead = nextFile(i);
        aheadPiece = ahead >= 0 ? firstPieceOf(entries[ahead].file) : null;
        const {reply} = await connection.sendWithData(
            'putFile ' + name + ' ' + e.file.size + ' 644 ' + mtime, e.file, onBytes, stopped,
            first);
        sent.push({reply, name: e.name});
      }
      while (sent.length > IN_FLIGHT) await check();
    }
    while (sent.length > 0) await check();
  } else {
    const files = job === 'image' ? imageFiles() : state.tracks;
    p.uploadStarted(files.reduce((s, f) => s + f.size, 0), files.length);
    for (const file of files) {
      const type = job === 'image' ? 'iso' : trackType(file.name);
      const reply = await connection.commandWithData(
          'putTrack ' + type + ' ' + file.size, file, onBytes, stopped);
      if (!reply.ok)
        throw new Said(explainUploadFailure(t, file.name, reply.text, state.facts.sessionLimitMB));
    }
  }
  p.uploaded(done);
  performance.measure('upload', {start: 'upload-start', detail: {bytes: done}});
}

async function runJob(job, line, initial, o, sessionBytes) {
  const p = state.progress;
  const connection = state.connection;
  p.jobStarted(initial);
  connection.onLine = (l) => p.line(l);
  state.cancelJob = () => {
    if (p.waiting && !state.cancelSent) {
      // Any line from the client ends a wait for a drive or a disc.
      state.cancelSent = connection.command('noop').catch(() => null);
    }
  };
  const reply = await connection.command(line);
  state.cancelJob = null;
  if (state.cancelSent) {
    await state.cancelSent;
    if (!reply.ok) throw new Said(t('cancelled'));
  }
  if (!reply.ok) {
    throw new Said(
        reply.text ? explainJobFailure(t, reply.text, {
          command: job,
          sessionBytes,
          freeKB: p.freeKB,
          toolError: p.toolError,
        }) :
                     t('jobFailed'));
  }
  p.complete();
  let text = doneText(job, o);
  if ((job === 'burn' || job === 'image') && o.medium !== 'DVD+RW') {
    if (o.append && p.earlierSessions !== null) {
      text += ' ' + t(p.earlierSessions ? 'addedAfterEarlier' : 'firstSession');
    }
    if (!o.close && !p.discClosed && job === 'burn') text += ' ' + t('staysOpen');
  }
  return text;
}

async function withJob(work) {
  if (state.busy) return;
  result('', true);
  state.cancelWanted = false;
  state.cancelSent = null;
  state.progress = new JobProgress(t, showProgress);
  $('phase').textContent = '';
  $('detail').textContent = '';
  $('bar').hidden = true;
  setBusy(true);
  try {
    const text = await work();
    result(text, true);
  } catch (e) {
    if (e instanceof Said)
      result(e.message, false);
    else if (e instanceof ConnectionClosed)
      result(state.cancelWanted ? t('cancelled') : t('connectionLost'), false);
    else
      result(t('failPlain', String(e && e.message ? e.message : e)), false);
  } finally {
    if (state.connection) state.connection.onLine = null;
    setBusy(false);
    showProgress();
    $('cancel').disabled = true;
  }
  // A disc written for the account shows in its list at once.
  if (state.discsChanged && state.user) listDiscs();
  state.discsChanged = false;
}

function writeDisc() {
  return withJob(async () => {
    const job = kind() === 'data' ? 'burn' : kind();
    const o = options();
    const fault = planFault();
    if (fault) throw new Said(fault);
    await connect();
    const connection = state.connection;
    let sessionBytes = 0;
    if (state.reopened && job === 'burn' && state.plan.entries.length === 0) {
      await expect('openSession ' + encodeArgument(state.reopened));
    } else {
      const name = $('sessionName').value.trim();
      await expect('newSession' + (name ? ' ' + encodeArgument(name) : ''));
      sessionBytes = job === 'burn' ? state.plan.imageBytes() : 0;
      await upload(job);
    }
    for (const line of optionLines(o, job === 'audio' ? 'audio' : 'burn')) await expect(line);
    const text = await runJob(job, 'burnSession', 'phaseWriting', o, sessionBytes);
    state.reopened = '';
    connection.onLine = null;
    state.discsChanged = true;
    return text;
  });
}

function blankDisc() {
  return withJob(async () => {
    const o = options();
    await connect();
    if (o.speed) await expect('setSpeed ' + o.speed);
    if (o.simulate) await expect('setLaserOff');
    if (o.medium !== 'CD-R') await expect('setMedium ' + o.medium);
    return runJob('blank', 'blank ' + $('blankKind').value, 'phaseBlanking', o, 0);
  });
}

function copyDisc() {
  return withJob(async () => {
    const o = options();
    await connect();
    for (const line of optionLines(o, 'copy')) await expect(line);
    return runJob('copy', 'burnCopy', 'phaseWriting', o, 0);
  });
}

function cancel() {
  state.cancelWanted = true;
  const p = state.progress;
  if (!p) return;
  if (p.waiting && state.cancelJob) {
    state.cancelJob();
  } else if (p.phase === 'phaseUpload' || p.phase === '') {
    // The socket ends with the upload: the server drops the session.
    if (state.connection) state.connection.close();
  } else {
    result(t('cannotCancel'), false);
  }
}

// ---- Saved sessions.

/** A size as a person reads it: "12.3 MB", below a megabyte "45 kB". */
function sizeText(bytes) {
  if (bytes >= 1e6) return t('sizeMB', megabytes(bytes));
  return t('sizeKB', bytes > 0 ? Math.max(1, Math.round(bytes / 1000)) : 0);
}

function sessionMessage(text) {
  $('sessionMessage').textContent = text;
}

async function listSessions() {
  const list = $('sessionList');
  list.setAttribute('aria-busy', 'true');
  try {
    await connect();
    const names = [];
    for (const line of (await expect('listSessions')).lines) {
      if (line.startsWith('HINT ')) names.push(line.substring(5));
    }
    // The list changes at once when all is asked: the old one stays until then.
    const items = [];
    for (const name of names) {
      let files = 0;
      let tracks = 0;
      let size = 0;
      let date = '';
      for (const line of (await expect('getSessionInfo ' + encodeArgument(name))).lines) {
        let m;
        if ((m = /^HINT files (\d+)/.exec(line))) files = Number(m[1]);
        if ((m = /^HINT tracks (\d+)/.exec(line))) tracks = Number(m[1]);
        if ((m = /^HINT size (\d+)/.exec(line))) size = Number(m[1]);
        if ((m = /^HINT date (\S+)/.exec(line))) date = m[1];
      }
      const holds = files > 0 ? t('holdsFiles', files) :
          tracks > 0          ? t('holdsTracks', tracks) :
                                t('holdsNothing');
      const item = document.createElement('li');
      const label = document.createElement('span');
      label.textContent = name + ': ' + holds + ', ' + sizeText(size) +
          (date ? ', ' + t('sessionChanged', dayAndTime(date)) : '');
      item.append(label);
      for (const [key, action] of [['reopen', reopenSession], ['delete', deleteSession]]) {
        const b = document.createElement('button');
        b.type = 'button';
        b.textContent = t(key);
        b.setAttribute('aria-label', t(key + 'Session', name));
        b.addEventListener('click', () => action(name));
        item.append(' ', b);
      }
      items.push(item);
    }
    if (items.length === 0) {
      const item = document.createElement('li');
      item.textContent = t('noSessions');
      items.push(item);
    }
    list.replaceChildren(...items);
  } catch (e) {
    list.replaceChildren();
    const item = document.createElement('li');
    item.textContent = e instanceof Said ? e.message : t('connectionLost');
    list.append(item);
  } finally {
    list.removeAttribute('aria-busy');
  }
}

async function reopenSession(name) {
  state.plan.clear();
  state.reopened = name;
  document.querySelector('input[name=kind][value=data]').checked = true;
  showKind();
  showTree();
  $('sizes').textContent = t('reopened', name);
  $('start').focus();
}

async function deleteSession(name) {
  sessionMessage('');
  try {
    await connect();
    // The server refuses a session open on another connection: that one goes on using it.
    const reply = await state.connection.command('deleteSession ' + encodeArgument(name));
    if (!reply.ok) sessionMessage(t('deleteRefused', name, reply.text));
    if (state.reopened === name) state.reopened = '';
  } catch (e) {
    sessionMessage(e instanceof Said ? e.message : t('connectionLost'));
  }
  await listSessions();
}

// ---- The account's discs: the list, the files found by a pattern, a disc's files.

function cell(row, text) {
  const td = document.createElement('td');
  td.textContent = text;
  row.append(td);
  return td;
}

function verifiedText(disc) {
  if (disc.result === 'failed') return t('writeFailed');
  const key = {verified: 'verified', unverified: 'unverified', 'verify-failed': 'verifyFailed'};
  return key[disc.verified] ? t(key[disc.verified]) : disc.verified;
}

function volumeText(disc) {
  return disc.volume ? "'" + disc.volume + "'" : '–';
}

function discFilesText(disc) {
  if (disc.kind === 'audio') return t('discAudio');
  if (disc.kind === 'image') return t('discImage');
  return String(disc.files);
}

function filesButton(disc) {
  const b = document.createElement('button');
  b.type = 'button';
  b.textContent = t('discFiles');
  b.setAttribute('aria-label', t('discFilesOfDisc', volumeText(disc), dayAndTime(disc.date)));
  b.addEventListener('click', () => showManifest(disc.id));
  return b;
}

function discsMessage(text) {
  $('discsMessage').textContent = text;
}

async function listDiscs() {
  const body = $('discTable').tBodies[0];
  discsMessage('');
  try {
    await connect();
    const filter = $('discFilter').value.trim();
    const reply = await expect('listDiscs' + (filter ? ' ' + encodeArgument(filter) : ''));
    const discs = discsOf(reply.lines);
    body.replaceChildren();
    for (const disc of discs) {
      const row = document.createElement('tr');
      for (const text of [dayAndTime(disc.date), volumeText(disc), disc.medium,
                          discFilesText(disc), sizeText(disc.bytes), verifiedText(disc)]) {
        cell(row, text);
      }
      cell(row, '').append(filesButton(disc));
      body.append(row);
    }
    $('discTable').hidden = discs.length === 0;
    if (discs.length === 0) discsMessage(t(filter ? 'noDiscsMatch' : 'noDiscs', filter));
  } catch (e) {
    body.replaceChildren();
    $('discTable').hidden = true;
    discsMessage(e instanceof Said ? e.message : t('connectionLost'));
  }
}

function discHeading(disc) {
  return t('discHeading', dayAndTime(disc.date), volumeText(disc), disc.medium, disc.session);
}

async function findFiles(event) {
  event.preventDefault();
  const list = $('foundList');
  const pattern = $('findPattern').value.trim();
  if (!pattern) return;
  list.replaceChildren();
  const say = (text) => {
    const item = document.createElement('li');
    item.textContent = text;
    list.append(item);
  };
  try {
    await connect();
    const matches = matchesOf((await expect('findFiles ' + encodeArgument(pattern))).lines);
    for (const {disc, files} of matches) {
      const item = document.createElement('li');
      const heading = document.createElement('span');
      heading.textContent = discHeading(disc);
      item.append(heading, ' ', filesButton(disc));
      const inner = document.createElement('ul');
      for (const file of files) {
        const line = document.createElement('li');
        line.textContent = file.path + '  (' + sizeText(file.size) + ', ' +
            secondsText(file.mtime) + ')';
        inner.append(line);
      }
      item.append(inner);
      list.append(item);
    }
    if (matches.length === 0) say(t('nothingFound', pattern));
  } catch (e) {
    say(e instanceof Said ? e.message : t('connectionLost'));
  }
}

async function showManifest(id) {
  // While a job runs its connection answers nothing else.
  if (state.busy) return;
  const box = $('manifest');
  const body = $('manifestTable').tBodies[0];
  discsMessage('');
  try {
    await connect();
    const manifest = manifestOf((await expect('getDiscManifest ' + id)).lines);
    if (!manifest) throw new Said(t('noSuchDisc'));
    body.replaceChildren();
    for (const item of manifest.items) {
      const row = document.createElement('tr');
      const name = item.kind === 'file' ? item.path :
          item.kind === 'track'         ? t('trackItem', item.track) :
                                          t('imageItem');
      cell(row, name);
      cell(row, String(item.size));
      cell(row, item.kind === 'file' ? secondsText(item.mtime) : '');
      const sum = document.createElement('code');
      sum.textContent = item.sha256;
      cell(row, '').append(sum);
      body.append(row);
    }
    $('manifestTitle').textContent = t('manifestTitle', discHeading(manifest.disc));
    box.hidden = false;
    $('manifestTitle').focus();
  } catch (e) {
    box.hidden = true;
    discsMessage(e instanceof Said ? e.message : t('connectionLost'));
  }
}

/** What one account was shown leaves the page with its logout. */
function forgetAccountLists() {
  $('sessionList').replaceChildren();
  sessionMessage('');
  $('discTable').tBodies[0].replaceChildren();
  $('discTable').hidden = true;
  discsMessage('');
  $('foundList').replaceChildren();
  $('manifestTable').tBodies[0].replaceChildren();
  $('manifest').hidden = true;
  $('discFilter').value = '';
  $('findPattern').value = '';
}

// ---- The drives, live from /status.json.

async function showDrives() {
  try {
    const response = await fetch('/status.json', {cache: 'no-store'});
    if (!response.ok) return;
    const status = await response.json();
    const body = $('driveTable').tBodies[0];
    body.replaceChildren();
    const rows = [
      ...(status.writers || []).map((d) => [t('writer'), d]),
      ...(status.readers || []).map((d) => [t('reader'), d])
    ];
    for (const [role, d] of rows) {
      const row = document.createElement('tr');
      const cells = [
        role + ' ' + (d.number + 1) + ' (' + d.address + ')',
        d.state +
            (d.owner ? ' – ' + (typeof d.owner === 'string' ? d.owner : JSON.stringify(d.owner)) :
                       ''),
        d.state !== 'free' && d.percent > 0 ? d.percent + '%' : ''
      ];
      for (const text of cells) {
        const cell = document.createElement('td');
        cell.textContent = text;
        row.append(cell);
      }
      body.append(row);
    }
    const q = status.queues || {};
    $('queues').textContent = t('queueLine', q.writers ?? 0, q.readers ?? 0);
  } catch (e) {
    // The next look tries again.
  }
}

// ---- Wiring.

async function start() {
  await texts.load();
  texts.apply(document);
  showWho();
  await loadFacts();
  $('loginForm').addEventListener('submit', (e) => {
    e.preventDefault();
    signIn($('user').value.trim(), $('password').value);
    $('password').value = '';
  });
  $('anonymous').addEventListener('click', () => signIn('', ''));
  $('logout').addEventListener('click', logout);
  $('newAccountForm').addEventListener('submit', newAccount);
  $('passwordForm').addEventListener('submit', changePassword);
  for (const radio of document.querySelectorAll('input[name=kind]'))
    radio.addEventListener('change', showKind);
  $('folder').addEventListener('change', () => {
    addPicked($('folder').files);
    $('folder').value = '';
  });
  $('files').addEventListener('change', () => {
    for (const file of $('files').files) state.plan.add(file.name, file);
    $('files').value = '';
    showTree();
  });
  $('image').addEventListener('change', showSizes);
  $('tracks').addEventListener('change', async () => {
    await addTracks(Array.from($('tracks').files));
    $('tracks').value = '';
  });
  $('clear').addEventListener('click', () => {
    state.plan.clear();
    state.reopened = '';
    showTree();
  });
  $('medium').addEventListener('change', showSizes);
  const drop = $('drop');
  drop.addEventListener('dragover', (e) => {
    e.preventDefault();
    drop.classList.add('over');
  });
  drop.addEventListener('dragleave', () => drop.classList.remove('over'));
  drop.addEventListener('drop', dropped);
  $('start').addEventListener('click', writeDisc);
  $('cancel').addEventListener('click', cancel);
  $('blank').addEventListener('click', blankDisc);
  $('copy').addEventListener('click', copyDisc);
  $('sessions').addEventListener('click', listSessions);
  $('discFilterForm').addEventListener('submit', (e) => {
    e.preventDefault();
    listDiscs();
  });
  $('findForm').addEventListener('submit', findFiles);
  window.addEventListener('beforeunload', (e) => {
    // Closed while it waits or uploads, the job ends; once writing, it goes on at the server.
    if (state.busy && state.progress &&
        (state.progress.waiting || state.progress.phase === 'phaseUpload')) {
      e.preventDefault();
    }
  });
  showKind();
  showDrives();
  // Every second while a job of this page runs, else every three.
  let looked = Date.now();
  setInterval(() => {
    if (!state.busy && Date.now() - looked < 2900) return;
    looked = Date.now();
    showDrives();
  }, 1000);
  document.body.dataset.ready = 'true';
}

start();
