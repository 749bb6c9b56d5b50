// The page's texts from the catalogue of the language the server chose for this browser
// (Pyrecraft/i18n/Messages_LL.properties, key=value lines in UTF-8), English where a key
// is missing.

function parse(text) {
  const map = new Map();
  for (const raw of text.split(/\r?\n/)) {
    const line = raw.trim();
    if (line === '' || line.startsWith('#') || line.startsWith('!')) continue;
    const eq = line.indexOf('=');
    if (eq < 0) continue;
    // "\ " keeps a blank at the start of a text.
    map.set(
        line.substring(0, eq).trim(),
        line.substring(eq + 1).trim().replace(/\\ /g, ' ').replace(/\\n/g, '\n'));
  }
  return map;
}

async function catalogue(language) {
  const response = await fetch('i18n/Messages_' + language + '.properties', {cache: 'no-store'});
  if (!response.ok) throw new Error('no catalogue for ' + language);
  return parse(await response.text());
}

export class Texts {
  constructor() {
    this.language = 'en';
    this.texts = new Map();
    this.fallback = new Map();
  }

  async load() {
    try {
      const answer = await fetch('language.json', {cache: 'no-store'});
      if (answer.ok) this.language = (await answer.json()).language || 'en';
    } catch (e) {
      this.language = 'en';
    }
    this.fallback = await catalogue('en');
    this.texts = this.language === 'en' ? this.fallback :
                                          await catalogue(this.language).catch(() => this.fallback);
  }

  /** The text of `key` with {0}, {1}, ... filled from `args`. */
  t(key, ...args) {
    const text = this.texts.get(key) ?? this.fallback.get(key) ?? key;
    return text.replace(/\{(\d+)\}/g, (all, n) => (args[n] === undefined ? '' : String(args[n])));
  }

  /** Fills every element with a data-text (its text) or data-label (its aria-label). */
  apply(root) {
    document.documentElement.lang = this.language;
    for (const element of root.querySelectorAll('[data-text]')) {
      element.textContent = this.t(element.dataset.text);
    }
    for (const element of root.querySelectorAll('[data-placeholder]')) {
      element.placeholder = this.t(element.dataset.placeholder);
    }
    for (const element of root.querySelectorAll('[data-label]')) {
      element.setAttribute('aria-label', this.t(element.dataset.label));
    }
  }
}
