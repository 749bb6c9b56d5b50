// The command protocol over the server's WebSocket: one text frame for each command line
// (without its line feed from the server, with one from us), the data bytes of an upload as
// binary frames after their command line, and one final OK or ERR line for every command.

/** The first piece of `blob`, read: to begin reading a file before its turn. */
export function firstPieceOf(blob) {
  const piece = blob.slice(0, Math.min(PIECE, blob.size)).arrayBuffer();
  piece.catch(() => {});
  return piece;
}

/** Pieces of a file are read and sent this large. */
export const PIECE = 1 << 20;
/** The next piece goes out only while the socket holds less than this. */
export const BUFFERED_LIMIT = 4 << 20;

const HEX = '0123456789ABCDEF';

function hexByte(b) {
  return '%' + HEX[b >> 4] + HEX[b & 15];
}

function hex4(n) {
  return '%u' + n.toString(16).toUpperCase().padStart(4, '0');
}

/**
 * An argument in the escaped form of the protocol: printable ASCII but "%" as it is, other
 * ASCII as %XX, every other character as %uXXXX (two of them, the surrogate pair, above
 * U+FFFF). The server decodes it back to the same UTF-8.
 */
export function encodeArgument(text) {
  let out = '';
  for (let i = 0; i < text.length; ++i) {
    const c = text.charCodeAt(i);
    if (c > 32 && c < 127 && c !== 37) {
      out += text[i];
    } else if (c < 128) {
      out += hexByte(c);
    } else {
      out += hex4(c);
    }
  }
  return out;
}

/** The bytes of `text` in UTF-8, each as %XX: the form of a volume name. */
export function encodeBytes(text) {
  let out = '';
  for (const b of new TextEncoder().encode(text)) {
    out += b > 32 && b < 127 && b !== 37 ? String.fromCharCode(b) : hexByte(b);
  }
  return out;
}

/** A reply: its OK or ERR, the text after that word and the lines that came before it. */
export class Reply {
  constructor(ok, text, lines) {
    this.ok = ok;
    this.text = text;
    this.lines = lines;
  }
}

/** Raised when the connection ends while a reply is awaited. */
export class ConnectionClosed extends Error {}

function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

export class Connection {
  constructor() {
    this.socket = null;
    this.pending = [];  // the replies awaited, in the order of their commands
    this.lines = [];
    this.onLine = null;  // every line before a final reply, as it comes
    this.onClose = null;
    this.closed = true;
    this.decoder = new TextDecoder('utf-8', {fatal: false});
  }

  /** Opens the socket of the page's own server; resolves with the greeting's reply. */
  open(url) {
    this.closed = false;
    this.lines = [];
    const greeting = this.expectReply();
    const socket = new WebSocket(url);
    socket.binaryType = 'arraybuffer';
    this.socket = socket;
    socket.onmessage = (event) => {
      const line = typeof event.data === 'string' ? event.data : this.decoder.decode(event.data);
      this.take(line);
    };
    socket.onclose = (event) => this.ended(event);
    socket.onerror = () => {};
    return greeting;
  }

  take(line) {
    const blank = line.indexOf(' ');
    const kind = blank < 0 ? line : line.substring(0, blank);
    if ((kind === 'OK' || kind === 'ERR') && this.pending.length > 0) {
      const reply =
          new Reply(kind === 'OK', blank < 0 ? '' : line.substring(blank + 1), this.lines);
      this.lines = [];
      this.pending.shift().resolve(reply);
      return;
    }
    this.lines.push(line);
    if (this.onLine) this.onLine(line);
  }

  ended(event) {
    this.closed = true;
    const waiting = this.pending;
    this.pending = [];
    for (const p of waiting) p.reject(new ConnectionClosed(String(event.code)));
    if (this.onClose) this.onClose(event);
  }

  expectReply() {
    return new Promise((resolve, reject) => this.pending.push({resolve, reject}));
  }

  /** Sends one command line; resolves with its reply. */
  command(line) {
    if (line.includes('\n')) throw new Error('a command line holds no line feed');
    this.ensureOpen();
    const reply = this.expectReply();
    this.socket.send(line + '\n');
    return reply;
  }

  /** Sends a line without awaiting anything: the reply goes to the command it ends. */
  sendLine(line) {
    this.ensureOpen();
    this.socket.send(line + '\n');
  }

  ensureOpen() {
    if (this.closed || !this.socket || this.socket.readyState !== WebSocket.OPEN) {
      throw new ConnectionClosed('closed');
    }
  }

  /**
   * A command followed by the bytes of `blob`, read in pieces and sent while the socket's
   * buffer has room; `onBytes(n)` hears of each piece sent. Resolves once the bytes are on
   * their way, with `{reply}`: the reply still to come, so that further commands can follow
   * before it. `firstPiece`, when given, is the first piece already being read.
   */
  async sendWithData(line, blob, onBytes, stopped, firstPiece) {
    const reply = this.command(line);
    reply.catch(() => {});
    let at = 0;
    const read = (from) => blob.slice(from, Math.min(from + PIECE, blob.size)).arrayBuffer();
    let next = blob.size === 0 ? null : firstPiece || read(0);
    while (next) {
      let piece;
      try {
        piece = await next;
      } catch (e) {
        // The file cannot be read any more (changed or gone): the server waits for bytes
        // that will not come, so the connection ends.
        this.socket.close(1000);
        throw e;
      }
      at += piece.byteLength;
      // Reading the next piece overlaps sending this one.
      next = at < blob.size ? read(at) : null;
      while (this.socket.bufferedAmount > BUFFERED_LIMIT && !this.closed) await sleep(1);
      this.ensureOpen();
      if (stopped && stopped()) {
        this.socket.close(1000);
        throw new ConnectionClosed('cancelled');
      }
      this.socket.send(piece);
      if (onBytes) onBytes(piece.byteLength);
    }
    return {reply};
  }

  /** A command with the bytes of `blob`; resolves with its reply. */
  async commandWithData(line, blob, onBytes, stopped) {
    return (await this.sendWithData(line, blob, onBytes, stopped)).reply;
  }

  close() {
    if (this.socket && !this.closed) this.socket.close(1000);
  }
}
