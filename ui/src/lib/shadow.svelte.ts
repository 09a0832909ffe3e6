// The covers' shadow as a picture. A blurred box-shadow is drawn anew every time its box is painted,
// and in a web view that renders in software that costs milliseconds per cover: a wall or a song
// list scrolled fast paints dozens of covers a frame. So the shadow token is drawn once per theme,
// corner radius and pixel ratio into a small canvas, and a cover paints it around itself as a
// nine-part border image: the same shadow for the cost of copying a bitmap. Where no canvas is
// available the cover keeps its plain box-shadow.

export interface ShadowLayer {
  x: number;
  y: number;
  blur: number;
  spread: number;
  color: string;
}

/** The layers of a CSS box-shadow list; null for what this drawing does not cover (inset, units other than px). */
export function parseShadow(text: string): ShadowLayer[] | null {
  const parts: string[] = [];
  let depth = 0;
  let cur = '';
  for (const ch of text) {
    if (ch === '(') depth++;
    if (ch === ')') depth--;
    if (ch === ',' && depth === 0) {
      parts.push(cur);
      cur = '';
    } else cur += ch;
  }
  parts.push(cur);
  const layers: ShadowLayer[] = [];
  for (const part of parts) {
    const words = part.trim().match(/[^\s(]+(\([^)]*\))?/g) ?? [];
    if (words.length === 0) continue;
    const lengths: number[] = [];
    const color: string[] = [];
    for (const w of words) {
      if (w === 'inset') return null;
      const m = /^(-?\d*\.?\d+)(px)?$/.exec(w);
      if (m && (m[2] || Number(m[1]) === 0)) lengths.push(Number(m[1]));
      else if (/^-?\d/.test(w)) return null;
      else color.push(w);
    }
    if (lengths.length < 2 || lengths.length > 4 || color.length > 1) return null;
    layers.push({
      x: lengths[0],
      y: lengths[1],
      blur: lengths[2] ?? 0,
      spread: lengths[3] ?? 0,
      color: color[0] ?? 'currentcolor',
    });
  }
  return layers.length ? layers : null;
}

/** Where the picture of a shadow around a box with corner radius `radius` is cut. */
export function shadowGeometry(layers: ShadowLayer[], radius: number) {
  // How far the shadow reaches outside the box, and how far in from the box's edge the corner
  // still shapes it (three standard deviations of the blur, which is half the blur radius).
  let ext = 0;
  let blur = 0;
  for (const l of layers) {
    ext = Math.max(ext, l.blur + l.spread + Math.max(Math.abs(l.x), Math.abs(l.y)));
    blur = Math.max(blur, l.blur);
  }
  ext = Math.ceil(ext) + 1;
  const inner = Math.ceil(radius + 1.5 * blur);
  return { ext, inner, slice: ext + inner, size: 2 * (ext + inner) + 2 };
}

export interface CoverShadow {
  /** CSS declarations for the element that carries the picture. */
  style: string;
}

const cache = new Map<string, CoverShadow | null>();

function draw(layers: ShadowLayer[], radius: number, ratio: number): CoverShadow | null {
  if (typeof document === 'undefined') return null;
  const g = shadowGeometry(layers, radius);
  const canvas = document.createElement('canvas');
  canvas.width = canvas.height = Math.round(g.size * ratio);
  let ctx: CanvasRenderingContext2D | null = null;
  try {
    ctx = canvas.getContext('2d');
  } catch {
    ctx = null;
  }
  if (!ctx || typeof ctx.roundRect !== 'function') return null;
  ctx.scale(ratio, ratio);
  // Only the shadow: the box itself is drawn far off the canvas and its shadow moved back in.
  const away = 4 * g.size;
  for (const l of layers) {
    ctx.save();
    ctx.shadowColor = l.color;
    ctx.shadowBlur = l.blur * ratio;
    ctx.shadowOffsetX = (l.x + away) * ratio;
    ctx.shadowOffsetY = l.y * ratio;
    ctx.fillStyle = '#000';
    const side = g.size - 2 * g.ext;
    ctx.beginPath();
    ctx.roundRect(g.ext - l.spread - away, g.ext - l.spread, side + 2 * l.spread, side + 2 * l.spread, Math.max(0, radius + l.spread));
    ctx.fill();
    ctx.restore();
  }
  let url: string;
  try {
    url = canvas.toDataURL('image/png');
  } catch {
    return null;
  }
  if (!url.startsWith('data:image/png')) return null;
  const slice = Math.round(g.slice * ratio);
  return {
    style: `--shade:url(${url}) ${slice};--shade-ext:${g.ext}px;--shade-width:${g.slice}px`,
  };
}

// Bumped when the theme (and so the token) may have changed.
const theme = $state({ rev: 0 });
let watching = false;

function watchTheme() {
  if (watching || typeof document === 'undefined') return;
  watching = true;
  const bump = () => theme.rev++;
  if (typeof MutationObserver !== 'undefined')
    new MutationObserver(bump).observe(document.documentElement, { attributes: true, attributeFilter: ['data-theme'] });
  if (typeof matchMedia === 'function') matchMedia('(prefers-color-scheme: dark)').addEventListener?.('change', bump);
}

let token = '';
let tokenRev = -1;

// Rounder covers (the artists' circles) keep the plain box-shadow: their corners are cut to half
// the box, which the picture cannot know.
export const MAX_PICTURE_RADIUS = 24;

/** The picture of the `--shadow-1` token around a box of corner radius `radius`; null to keep box-shadow. */
export function coverShadow(radius: number): CoverShadow | null {
  if (!(radius >= 0 && radius <= MAX_PICTURE_RADIUS)) return null;
  watchTheme();
  const rev = theme.rev;
  if (typeof document === 'undefined' || typeof getComputedStyle !== 'function') return null;
  // Read once per theme change: reading a computed style while covers are being added would
  // make the page work out its styles in the middle of building them.
  if (rev !== tokenRev) {
    tokenRev = rev;
    token = getComputedStyle(document.documentElement).getPropertyValue('--shadow-1').trim();
  }
  if (!token) return null;
  const ratio = typeof devicePixelRatio === 'number' && devicePixelRatio > 0 ? devicePixelRatio : 1;
  const key = `${token}|${radius}|${ratio}`;
  if (!cache.has(key)) {
    const layers = parseShadow(token);
    cache.set(key, layers ? draw(layers, radius, ratio) : null);
  }
  return cache.get(key) ?? null;
}
