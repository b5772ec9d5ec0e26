// Interface entry point.
import { startApplication } from './index.js';

export const VERSION = typeof __TEKO_VERSION__ === 'string' ? __TEKO_VERSION__ : 'dev';
document.documentElement.dataset.version = VERSION;
startApplication();
