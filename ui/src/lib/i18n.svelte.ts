// Localisation runtime: the 22 locale tables, the language list, resolveLang, t and plural.
export type LocaleTable = Record<string, string>;

const files = import.meta.glob('../../i18n/*.json', { eager: true, import: 'default' }) as Record<
  string,
  LocaleTable
>;

export const tables: Record<string, LocaleTable> = {};
for (const [path, table] of Object.entries(files)) {
  const code = path.slice(path.lastIndexOf('/') + 1, -'.json'.length);
  tables[code] = table;
}

export const LANGUAGES: ReadonlyArray<readonly [string, string]> = [
  ['en', 'English'],
  ['es', 'Español (España)'],
  ['es-MX', 'Español (México)'],
  ['fr', 'Français'],
  ['de', 'Deutsch'],
  ['it', 'Italiano'],
  ['pt-BR', 'Português (Brasil)'],
  ['pt-PT', 'Português (Portugal)'],
  ['da', 'Dansk'],
  ['nb', 'Norsk bokmål'],
  ['sv', 'Svenska'],
  ['pl', 'Polski'],
  ['ro', 'Română'],
  ['ru', 'Русский'],
  ['tr', 'Türkçe'],
  ['hi', 'हिन्दी'],
  ['id', 'Bahasa Indonesia'],
  ['ja', '日本語'],
  ['ko', '한국어'],
  ['vi', 'Tiếng Việt'],
  ['zh-CN', '简体中文'],
  ['zh-TW', '繁體中文'],
];

const has = (code: string) => Object.prototype.hasOwnProperty.call(tables, code);

/** Turns the language setting and the system's language tag into one of the table codes. */
export function resolveLang(setting: string | null | undefined, systemLang: string | null | undefined): string {
  const raw = (setting === 'system' || setting == null ? systemLang : setting) ?? '';
  const tag = String(raw).replace('_', '-');
  if (has(tag)) return tag;
  const dash = tag.indexOf('-');
  const base = dash < 0 ? tag : tag.slice(0, dash);
  if (base === 'pt') return tag.endsWith('PT') ? 'pt-PT' : 'pt-BR';
  if (base === 'zh') return ['TW', 'HK', 'Hant'].some((s) => tag.includes(s)) ? 'zh-TW' : 'zh-CN';
  if (base === 'no' || base === 'nn') return 'nb';
  if (base === 'es' && ['MX', '419', 'US', 'AR', 'CO', 'CL', 'PE'].some((s) => tag.includes(s))) return 'es-MX';
  if (has(base)) return base;
  return 'en';
}

class LangStore {
  lang = $state('en');
  set(code: string) {
    this.lang = code;
    if (typeof document !== 'undefined') document.documentElement.setAttribute('lang', code);
  }
}

export const langStore = new LangStore();

function lookup(lang: string, key: string): string | undefined {
  const own = tables[lang];
  if (own && typeof own[key] === 'string') return own[key];
  const en = tables.en;
  if (en && typeof en[key] === 'string') return en[key];
  return undefined;
}

/** The text of `key` in the current language, English, or the key itself; placeholders filled. */
export function t(key: string, vars?: Record<string, unknown>): string {
  let text = lookup(langStore.lang, key) ?? key;
  if (vars) {
    for (const [name, value] of Object.entries(vars)) {
      text = text.split('{' + name + '}').join(String(value));
    }
  }
  return text;
}

const formats = new Map<string, Intl.NumberFormat>();
function fmtNumber(lang: string, n: number): string {
  let f = formats.get(lang);
  if (!f) {
    try {
      f = new Intl.NumberFormat(lang);
    } catch {
      f = new Intl.NumberFormat('en');
    }
    formats.set(lang, f);
  }
  return f.format(n);
}

/** `key.one` for exactly 1 (when such a text exists), else `key.other`, with {n} filled (and
 * the other placeholders from `vars`). */
export function plural(key: string, n: number, vars?: Record<string, unknown>): string {
  const lang = langStore.lang;
  const k = n === 1 && lookup(lang, key + '.one') !== undefined ? key + '.one' : key + '.other';
  return t(k, { ...vars, n: fmtNumber(lang, n) });
}
