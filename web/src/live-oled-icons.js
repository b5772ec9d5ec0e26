// Icons of the live key screens, drawn in the page: the interface's icon at 96 px with its outline in white,
// placed with its ink 15 px high and converted to one bit at the threshold 128.
import { icon } from './icons.js';
import { imageLayerFromSvg, layerInk, rasterizeLayer } from './oled-bitmap.js';

// As an image of its own the markup needs its namespace.
export const iconSource = (name) => imageLayerFromSvg(
  icon(name, 96).replace('<svg ', '<svg xmlns="http://www.w3.org/2000/svg" ').replace('currentColor', '#fff'),
  { size: 96 },
);

export function placeIcon(source, x, y, height = 15) {
  const ink = layerInk(source);
  const scale = ink.height > 0 ? height / ink.height : 1;
  return rasterizeLayer(source, { x: x - ink.x * scale, y: y - ink.y * scale, scale, threshold: 128 });
}
