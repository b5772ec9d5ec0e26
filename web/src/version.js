// The application's version: the build's one number (the CMake project version), "dev" outside a build.
export const VERSION = typeof __TEKO_VERSION__ === 'string' ? __TEKO_VERSION__ : 'dev';
