// What the server's failure texts mean for the person at the page, and what to do: the
// server's own words matched exactly, as the server sends them ("to big" included).

const WORDS = {
  'session to big': 'sessionTooBig',
  'medium is not empty': 'mediumNotEmpty',
  'may not fit': 'mayNotFit',
  'disc is closed': 'discClosed',
  'disc is not a CD': 'notACD',
  'disc is not rewritable': 'notRewritable',
  'disc is not a DVD': 'notADVD',
  'no disc in the reader': 'noDiscInReader',
  'disc is not blank': 'discNotBlank',
  'unknown cdrecord error': 'toolFailed',
  'cdrdao failed': 'toolFailed',
  'growisofs failed': 'toolFailed',
  'can\'t make CD-image': 'toolFailed',
};

/** The kind of a failure text and, for a disc for a later copy, its number. */
export function readServerFailure(text) {
  if (Object.prototype.hasOwnProperty.call(WORDS, text)) return {failure: WORDS[text], copy: 0};
  const m = /^disc for copy ([1-9]\d*) is not blank$/.exec(text);
  if (m) return {failure: 'discNotBlank', copy: Number(m[1])};
  return {failure: 'other', copy: 0};
}

function megabytes(bytes) {
  return (bytes / 1e6).toFixed(1);
}

/**
 * The sentence for a job that failed with `text`: `job` holds the command ("burn", "audio",
 * "copy", "blank"), the session's bytes on the disc and what the progress heard (free room,
 * the tool's complaint).
 */
export function explainJobFailure(t, text, job) {
  const tool = job.toolError || '';
  const named = readServerFailure(text);
  switch (named.failure) {
    case 'mediumNotEmpty':
      return t('failMediumNotEmpty');
    case 'mayNotFit': {
      const room = job.freeKB !== null && job.freeKB !== undefined ?
          t('failRoom', megabytes(job.freeKB * 1024)) :
          '';
      return t('failMayNotFit', megabytes(job.sessionBytes || 0), room);
    }
    case 'discClosed':
      return t('failDiscClosed');
    case 'notACD':
      return t('failNotACD');
    case 'notRewritable':
      return t('failNotRewritable');
    case 'notADVD':
      return t('failNotADVD');
    case 'noDiscInReader':
      return t('failNoDiscInReader');
    case 'discNotBlank': {
      const which = named.copy > 1 ? t('failWhichCopy', named.copy) : t('failWhichWriter');
      return t(job.command === 'copy' ? 'failNotBlankCopy' : 'failNotBlankBurn', which);
    }
    case 'toolFailed':
      if (job.command === 'copy' && [
            'No medium', 'No disk', 'not present', 'No such', 'Cannot open', 'no disc'
          ].some((w) => tool.includes(w))) {
        return t('failNoDiscInReaderTool', tool);
      }
      if (tool) return t('failWithTool', text, tool);
      return t('failPlain', text);
    default:
      break;
  }
  if (text === 'reservation timeout') return t('failReservationTimeout');
  return t('failPlain', text);
}

/** The sentence for an upload the server refused. */
export function explainUploadFailure(t, name, text, sessionLimitMB) {
  if (readServerFailure(text).failure === 'sessionTooBig') {
    const limit = sessionLimitMB ? t('failAtMost', megabytes(sessionLimitMB * 1048576)) : '';
    return t('failSessionTooBig', limit, name);
  }
  return t('failUpload', name, text);
}

/** The number after `prefix` in the first of `lines` that begins with it. */
export function numberAfter(lines, prefix) {
  for (const line of lines) {
    if (!line.startsWith(prefix)) continue;
    const m = /^-?\d+/.exec(line.substring(prefix.length));
    if (m) return Number(m[0]);
  }
  return null;
}

/** Whether copies or speed ask more than the greeting says the server gives. */
export function overServerMaximum(t, copies, speed, greeting) {
  if (copies) {
    const most = numberAfter(greeting, 'HINT maxCopies ') ?? 1;
    if (copies > most)
      return most === 1 ? t('overCopiesOne', copies) : t('overCopies', copies, most);
  }
  if (speed) {
    const most = numberAfter(greeting, 'HINT maxSpeed ');
    if (most !== null && speed > most) return t('overSpeed', speed, most);
  }
  return null;
}
