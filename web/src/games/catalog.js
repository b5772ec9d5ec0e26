// The games of the menu, in menu order (screens 1-9 of the keyboard's games menu).
import { topos } from './topos.js';
import { simon } from './simon.js';
import { sintoniza } from './sintoniza.js';
import { reflejos } from './reflejos.js';
import { misil } from './misil.js';
import { blackjack } from './blackjack.js';

export const GAMES = Object.freeze([topos, simon, sintoniza, reflejos, misil, blackjack]);
