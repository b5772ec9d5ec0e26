// The interface's own line icons and the application's small logo, as inline vector markup.
import { ICON_PATHS } from './icon-paths.js';

export const ICON_NAMES = Object.freeze(Object.keys(ICON_PATHS));

// Markup of one icon: an inline picture of class "icn", size × size, drawn with the current text colour.
// A name not in the set draws "info".
export function icon(name, size = 20) {
  const body = ICON_PATHS[name] ?? ICON_PATHS.info;
  const n = Number(size) > 0 ? Number(size) : 20;
  return `<svg class="icn" width="${n}" height="${n}" viewBox="0 0 24 24" fill="none" stroke="currentColor" ` +
    `stroke-width="1.8" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true" focusable="false">${body}</svg>`;
}

// Fills every placeholder with "data-icon" below root (the whole page by default) and removes the attribute,
// so a placeholder is filled once.
export function fillIcons(root = globalThis.document) {
  if (!root?.querySelectorAll) return;
  const list = [...root.querySelectorAll('[data-icon]')];
  if (root.hasAttribute?.('data-icon')) list.unshift(root);
  for (const el of list) {
    const size = Number.parseInt(el.getAttribute('data-icon-size') ?? '', 10);
    el.innerHTML = icon(el.getAttribute('data-icon'), Number.isFinite(size) && size > 0 ? size : 20);
    el.removeAttribute('data-icon');
  }
}

// The application's logo tile (keys and a wheel on a dark tile) at the given size.
export function logoMark(size = 28) {
  return `<svg class="logo-mark" width="${size}" height="${size}" viewBox="0 0 84 84" aria-hidden="true" focusable="false">` +
    '<rect x="0" y="0" width="84" height="84" rx="20" fill="#10141a"/>' +
    '<g fill="#4fe3ff"><rect x="17" y="19" width="14" height="10" rx="2.5"/><rect x="35" y="19" width="14" height="10" rx="2.5" opacity=".55"/>' +
    '<rect x="17" y="33" width="14" height="10" rx="2.5" opacity=".55"/><rect x="35" y="33" width="14" height="10" rx="2.5"/>' +
    '<rect x="17" y="47" width="14" height="10" rx="2.5"/><rect x="35" y="47" width="14" height="10" rx="2.5" opacity=".55"/></g>' +
    '<circle cx="62" cy="47" r="10.5" fill="none" stroke="#f5f7f8" stroke-width="3"/><circle cx="62" cy="39.5" r="2.2" fill="#f5f7f8"/>' +
    '<circle cx="62" cy="24" r="4.5" fill="none" stroke="#f5f7f8" stroke-width="2.4" opacity=".8"/></svg>';
}
