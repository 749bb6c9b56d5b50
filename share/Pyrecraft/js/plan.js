// What a data disc will hold: the entries chosen in the page, the checks made before
// anything is sent (the names the disc writes, their clashes, the Joliet names), and the
// room the session needs.

/** Joliet names hold this many UTF-16 units; mkisofs cuts longer ones. */
export const JOLIET_LENGTH = 64;

/** 80 minutes of a CD-R, and 2295104 sectors of a single-layer DVD. */
export function mediumBytes(medium) {
  return medium === 'CD-R' ? 359849 * 2048 : 2295104 * 2048;
}

/** A name as a server writes it: code 0 as "_", and without UTF-8 only Latin-1 kept. */
export function nameOnDisc(name, utf8) {
  let out = '';
  for (const ch of name) {
    const code = ch.codePointAt(0);
    if (code === 0)
      out += '_';
    else if (code < 128 || utf8 || code <= 255)
      out += ch;
    else
      out += '_';
  }
  return out;
}

function jolietName(name) {
  let out = '';
  let units = 0;
  for (const ch of name) {
    units += ch.length;
    if (units > JOLIET_LENGTH) break;
    out += ch;
  }
  return out;
}

/** A fault found before the upload: its catalogue key and the texts it names. */
export class PlanProblem extends Error {
  constructor(key, args) {
    super(key);
    this.key = key;
    this.args = args;
  }
}

/**
 * The entries of a data disc, each { name, directory, file }: the names are paths in the
 * session ("a/b/c.txt"), parents before their children, the files with their File.
 */
export class DataPlan {
  constructor() {
    this.entries = [];
    this.byName = new Map();
  }

  /** Adds a file or directory under its path; the directories above it come first. */
  add(name, file) {
    const parts = name.split('/').filter((p) => p !== '');
    if (parts.length === 0) return;
    for (let i = 1; i < parts.length; ++i) this.addOne(parts.slice(0, i).join('/'), null);
    this.addOne(parts.join('/'), file);
  }

  addOne(name, file) {
    const directory = file === null;
    const seen = this.byName.get(name);
    if (seen) {
      if (seen.directory && directory) return;  // two trees share a directory
      // The later choice of a file replaces the earlier one of the same name.
      if (!seen.directory && !directory) {
        seen.file = file;
        return;
      }
    }
    const entry = {name, directory, file};
    if (!seen) this.byName.set(name, entry);
    this.entries.push(entry);
  }

  clear() {
    this.entries = [];
    this.byName.clear();
  }

  /** The entries in the order of their names, component by component: parents first. */
  sorted() {
    const parts = (e) => e.name.split('/');
    return [...this.entries].sort((a, b) => {
      const x = parts(a);
      const y = parts(b);
      for (let i = 0; i < Math.min(x.length, y.length); ++i) {
        if (x[i] !== y[i]) return x[i] < y[i] ? -1 : 1;
      }
      return x.length - y.length;
    });
  }

  get files() {
    return this.entries.filter((e) => !e.directory);
  }

  /** The bytes that will be uploaded. */
  bytes() {
    let total = 0;
    for (const e of this.entries)
      if (!e.directory) total += e.file.size;
    return total;
  }

  /** The image: every file in whole 2 KB sectors, a sector for each entry's names. */
  imageBytes() {
    let image = 1 << 20;
    for (const e of this.entries) {
      image += Math.ceil((e.directory ? 0 : e.file.size) / 2048) * 2048 + 2048;
    }
    return image;
  }

  /**
   * The faults of the names as a server with (or without) UTF-8 writes them: two entries
   * that become one name, two long names that become one Joliet name. Throws the first.
   */
  check(utf8) {
    const seen = new Map();
    const joliet = new Map();
    for (const e of this.sorted()) {
      const disc = nameOnDisc(e.name, utf8);
      const before = seen.get(disc);
      if (before !== undefined) {
        if (before.directory && e.directory) continue;
        throw new PlanProblem('problemClash', [before.name, e.name, disc]);
      }
      seen.set(disc, e);
      const slash = disc.lastIndexOf('/');
      const parent = slash < 0 ? '' : disc.substring(0, slash);
      const last = slash < 0 ? disc : disc.substring(slash + 1);
      const cut = jolietName(last);
      if (cut.length === last.length) continue;
      const key = parent + '/' + cut;
      const other = joliet.get(key);
      if (other !== undefined) {
        throw new PlanProblem('problemJoliet', [other, e.name, cut, String(JOLIET_LENGTH)]);
      }
      joliet.set(key, e.name);
    }
  }

  /** The names a server without UTF-8 writes otherwise, at most five of them. */
  changedWithoutUtf8() {
    const changed = [];
    for (const e of this.sorted()) {
      const last = e.name.substring(e.name.lastIndexOf('/') + 1);
      if (nameOnDisc(last, true) !== nameOnDisc(last, false)) changed.push(e.name);
    }
    return changed;
  }
}

/** The path of a file chosen with a folder picker, without the folder itself. */
export function pickedName(file) {
  const path = file.webkitRelativePath || file.name;
  const slash = path.indexOf('/');
  return slash < 0 ? path : path.substring(slash + 1);
}

function readAll(reader) {
  // readEntries hands out a directory in batches until it gives an empty one.
  return new Promise((resolve, reject) => {
    const all = [];
    const more = () => reader.readEntries((batch) => {
      if (batch.length === 0) {
        resolve(all);
        return;
      }
      all.push(...batch);
      more();
    }, reject);
    more();
  });
}

function fileOf(entry) {
  return new Promise((resolve, reject) => entry.file(resolve, reject));
}

/**
 * Adds a dropped entry: a folder's contents at the top of the disc (empty folders kept),
 * a file under its name.
 */
export async function addDropped(plan, entry) {
  if (entry.isFile) {
    plan.add(entry.name, await fileOf(entry));
    return;
  }
  await walk(plan, entry, '');
}

async function walk(plan, directory, prefix) {
  const children = await readAll(directory.createReader());
  children.sort((a, b) => (a.name < b.name ? -1 : a.name > b.name ? 1 : 0));
  for (const child of children) {
    const name = prefix === '' ? child.name : prefix + '/' + child.name;
    if (child.isDirectory) {
      plan.add(name, null);
      await walk(plan, child, name);
    } else if (child.isFile) {
      plan.add(name, await fileOf(child));
    }
  }
}
