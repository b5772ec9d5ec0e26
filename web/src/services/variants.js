// Per-application variants: the page shell, the live view, the profile editor and the automatic switching
// reach them here.
export * from '../variaciones.js';
