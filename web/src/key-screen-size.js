// The size of a key screen, and of an image of one (`IconBitmap`): 72 × 40 one-bit pixels in 360 bytes,
// pixel (x, y) at bit (y & 7) of byte (y >> 3) × 72 + x.
export const SCREEN_WIDTH = 72;
export const SCREEN_HEIGHT = 40;
export const SCREEN_BYTES = (SCREEN_WIDTH * SCREEN_HEIGHT) / 8;
