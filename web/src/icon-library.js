// The built-in icon library of the icon editor: 216 line icons on a 24-unit grid in seven categories, searched
// by id, name and keywords without regard to case or accents, and drawn as SVG markup.
import { LIBRARY_CATEGORIES, LIBRARY_TABLES } from './icon-library-data.js';

export const iconCategories = Object.freeze(LIBRARY_CATEGORIES.map((c) => Object.freeze({ ...c })));

export const iconLibrary = Object.freeze(iconCategories.flatMap(({ id: cat }) => LIBRARY_TABLES[cat].map(
  ([id, name, keywords, body]) => Object.freeze({ id, name, cat, keywords, body }),
)));

const byId = new Map(iconLibrary.map((entry) => [entry.id, entry]));

// Lower case without accents ("Música" and "musica" compare equal).
export function normalizeText(text) {
  return String(text ?? '').toLowerCase().normalize('NFD').replace(/[\u0300-\u036f]/g, '');
}

const haystacks = new Map(iconLibrary.map((e) => [e, normalizeText(`${e.id} ${e.name} ${e.keywords}`)]));

// Entries of a category ("all" for every one) whose text holds every word of the query, in library order.
export function searchIcons(query = '', category = 'all') {
  const words = normalizeText(query).split(/\s+/).filter(Boolean);
  return iconLibrary.filter((entry) => (category === 'all' || entry.cat === category)
    && words.every((w) => haystacks.get(entry).includes(w)));
}

export function iconById(id) {
  return byId.get(id) ?? null;
}

// SVG markup of an entry: size × size, stroked in the current colour (set by `color` when given).
export function iconSvg(entry, { size = 24, color = null, strokeWidth = 2 } = {}) {
  const style = color ? ` style="color:${color}"` : '';
  return `<svg xmlns="http://www.w3.org/2000/svg" width="${size}" height="${size}" viewBox="0 0 24 24"${style}` +
    ` fill="none" stroke="currentColor" stroke-width="${strokeWidth}" stroke-linecap="round"` +
    ` stroke-linejoin="round">${entry.body}</svg>`;
}
