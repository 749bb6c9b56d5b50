// The server's catalogue of the discs written for an account, as its reply lines tell it:
// "HINT disc ..." for a disc, "HINT file ...", "HINT track ..." and "HINT image ..." for what
// a disc holds. Text fields come escaped (%XX, %uXXXX), an empty one as a lone "%".

function hexCode(text, at, digits) {
  if (at + digits > text.length) return -1;
  const part = text.substring(at, at + digits);
  return /^[0-9A-Fa-f]+$/.test(part) ? parseInt(part, 16) : -1;
}

/**
 * A text field of a reply in plain text: %XX and %uXXXX the character of that code (a
 * surrogate pair of two %uXXXX one character), a "%" of no escape as it came; a lone "%" the
 * empty text.
 */
export function decodeName(field) {
  if (field === '%') return '';
  let out = '';
  for (let i = 0; i < field.length;) {
    let code;
    if (field[i] !== '%') {
      out += field[i++];
      continue;
    }
    if (field.startsWith('%u', i) && (code = hexCode(field, i + 2, 4)) >= 0) {
      i += 6;
      if (code >= 0xd800 && code <= 0xdbff && field.startsWith('%u', i)) {
        const low = hexCode(field, i + 2, 4);
        if (low >= 0xdc00 && low <= 0xdfff) {
          code = 0x10000 + ((code - 0xd800) << 10) + (low - 0xdc00);
          i += 6;
        }
      }
    } else if ((code = hexCode(field, i + 1, 2)) >= 0) {
      i += 3;
    } else {
      out += field[i++];  // not an escape: kept as it came
      continue;
    }
    // A lone surrogate is no character: it shows as the replacement character.
    out += String.fromCodePoint(code >= 0xd800 && code <= 0xdfff ? 0xfffd : code);
  }
  return out;
}

const DISC_FIELDS = 14;

function count(text) {
  return /^\d+$/.test(text) ? Number(text) : NaN;
}

/** The disc of a "HINT disc ..." line, or null for another line or a malformed one. */
export function parseDiscLine(line) {
  if (!line.startsWith('HINT disc ')) return null;
  const f = line.substring(10).split(' ');
  if (f.length !== DISC_FIELDS) return null;
  const plain = (text) => (text === '%' ? '' : text);
  const disc = {
    id: f[0],
    date: plain(f[1]),
    kind: plain(f[2]),
    medium: plain(f[3]),
    session: count(f[4]),
    volume: decodeName(f[5]),
    created: plain(f[6]),
    files: count(f[7]),
    bytes: count(f[8]),
    result: plain(f[9]),
    verified: plain(f[10]),
    server: decodeName(f[11]),
    writer: decodeName(f[12]),
    user: decodeName(f[13]),
  };
  if (!/^\d+$/.test(disc.id) || Number.isNaN(disc.files) || Number.isNaN(disc.bytes)) return null;
  return disc;
}

/**
 * The item of a "HINT file PATH SIZE MTIME SHA256", "HINT track NUMBER BYTES SHA256" or
 * "HINT image BYTES SHA256" line: {kind, path, track, size, mtime, sha256}; null otherwise.
 */
export function parseManifestLine(line) {
  const f = line.split(' ');
  if (f[0] !== 'HINT') return null;
  if (f[1] === 'file' && f.length === 6) {
    const item = {kind: 'file', path: decodeName(f[2]), size: count(f[3]), mtime: count(f[4]),
                  sha256: f[5]};
    return Number.isNaN(item.size) || Number.isNaN(item.mtime) ? null : item;
  }
  if (f[1] === 'track' && f.length === 5) {
    const item = {kind: 'track', track: count(f[2]), size: count(f[3]), sha256: f[4]};
    return Number.isNaN(item.track) || Number.isNaN(item.size) ? null : item;
  }
  if (f[1] === 'image' && f.length === 4) {
    const item = {kind: 'image', size: count(f[2]), sha256: f[3]};
    return Number.isNaN(item.size) ? null : item;
  }
  return null;
}

/** The discs of listDiscs' lines, in their order (the newest first). */
export function discsOf(lines) {
  return lines.map(parseDiscLine).filter((d) => d !== null);
}

/** findFiles' lines as [{disc, files}], each disc with the matching files after its line. */
export function matchesOf(lines) {
  const matches = [];
  for (const line of lines) {
    const disc = parseDiscLine(line);
    if (disc) {
      matches.push({disc, files: []});
      continue;
    }
    const item = parseManifestLine(line);
    if (item && item.kind === 'file' && matches.length > 0) {
      matches[matches.length - 1].files.push(item);
    }
  }
  return matches;
}

/** getDiscManifest's lines as {disc, items}; null without a disc line. */
export function manifestOf(lines) {
  const disc = lines.map(parseDiscLine).find((d) => d !== null);
  if (!disc) return null;
  return {disc, items: lines.map(parseManifestLine).filter((i) => i !== null)};
}

/** A date of the catalogue ("2027-01-04T14:05:09Z") as "2027-01-04 14:05". */
export function dayAndTime(date) {
  const m = /^(\d{4}-\d{2}-\d{2})T(\d{2}:\d{2})/.exec(date);
  return m ? m[1] + ' ' + m[2] : date;
}

/** Unix seconds as "2027-01-04 14:05" in UTC. */
export function secondsText(seconds) {
  return dayAndTime(new Date(seconds * 1000).toISOString());
}
