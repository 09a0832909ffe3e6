// Checks that every locale table in ui/i18n has exactly the keys of the English table, in the
// same order, with non-empty string texts that use exactly the English placeholders.
// Run: node scripts/check-i18n.mjs [dir]   (exit status 1 and a list of problems on failure)
import { readFileSync, readdirSync } from 'node:fs';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';

export const LANG_CODES = [
  'da', 'de', 'en', 'es', 'es-MX', 'fr', 'hi', 'id', 'it', 'ja', 'ko', 'nb', 'pl', 'pt-BR',
  'pt-PT', 'ro', 'ru', 'sv', 'tr', 'vi', 'zh-CN', 'zh-TW',
];

export const PLURAL_BASES = ['count.albums', 'count.tracks', 'count.hours', 'count.artists', 'sync.missing'];

export function placeholders(text) {
  return [...new Set([...text.matchAll(/\{(\w+)\}/g)].map((m) => m[1]))].sort();
}

function parseStrict(text, file, problems) {
  let value;
  try {
    value = JSON.parse(text);
  } catch (e) {
    problems.push(`${file}: not valid JSON: ${e.message}`);
    return null;
  }
  if (value === null || typeof value !== 'object' || Array.isArray(value)) {
    problems.push(`${file}: not a flat JSON object`);
    return null;
  }
  // JSON.parse keeps the last of duplicate members: count members in the text as well.
  const members = [...text.matchAll(/^\s*"((?:[^"\\]|\\.)*)"\s*:/gm)].length;
  if (members !== Object.keys(value).length) problems.push(`${file}: duplicate members`);
  return value;
}

export function checkLocales(dir) {
  const problems = [];
  const files = readdirSync(dir).filter((f) => f.endsWith('.json')).sort();
  const codes = files.map((f) => f.slice(0, -5));
  for (const c of LANG_CODES) if (!codes.includes(c)) problems.push(`missing table ${c}.json`);
  for (const c of codes) if (!LANG_CODES.includes(c)) problems.push(`unexpected table ${c}.json`);
  const tables = {};
  for (const f of files) {
    const t = parseStrict(readFileSync(join(dir, f), 'utf8'), f, problems);
    if (t) tables[f.slice(0, -5)] = t;
  }
  const en = tables.en;
  if (!en) return { problems: problems.concat('no English table'), tables };
  const enKeys = Object.keys(en);
  for (const k of enKeys) {
    if (!/^[a-z][A-Za-z0-9_]*(\.[A-Za-z0-9_]+)+$/.test(k)) problems.push(`en.json: bad key ${k}`);
  }
  for (const b of PLURAL_BASES) {
    for (const form of ['one', 'other']) {
      if (!(`${b}.${form}` in en)) problems.push(`en.json: plural form ${b}.${form} missing`);
    }
  }
  for (const [code, table] of Object.entries(tables)) {
    const keys = Object.keys(table);
    const keySet = new Set(keys);
    for (const k of enKeys) if (!keySet.has(k)) problems.push(`${code}: missing key ${k}`);
    for (const k of keys) if (!(k in en)) problems.push(`${code}: extra key ${k}`);
    if (keys.length === enKeys.length && keys.every((k) => k in en) && keys.join('\n') !== enKeys.join('\n')) {
      problems.push(`${code}: keys are not in the English order`);
    }
    for (const k of keys) {
      const v = table[k];
      if (typeof v !== 'string') {
        problems.push(`${code}: ${k} is not a string`);
        continue;
      }
      if (v.trim() === '') problems.push(`${code}: ${k} is empty`);
      if (!(k in en) || typeof en[k] !== 'string') continue;
      const want = placeholders(en[k]).join(',');
      const got = placeholders(v).join(',');
      if (want !== got) problems.push(`${code}: ${k} has placeholders {${got}} instead of {${want}}`);
    }
  }
  return { problems, tables };
}

const isMain = process.argv[1] && fileURLToPath(import.meta.url) === process.argv[1];
if (isMain) {
  const dir = process.argv[2] ?? join(dirname(fileURLToPath(import.meta.url)), '..', 'i18n');
  const { problems, tables } = checkLocales(dir);
  if (problems.length) {
    for (const p of problems) console.error(p);
    console.error(`i18n check: ${problems.length} problem(s)`);
    process.exit(1);
  }
  console.log(`i18n check: ${Object.keys(tables).length} tables, ${Object.keys(tables.en).length} keys each, all consistent`);
}
