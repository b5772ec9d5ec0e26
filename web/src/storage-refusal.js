// A write the browser's storage did not take (it is full, or refused it), as the browser edition tells it: the
// words name the storage, never the keyboard, and the browser's own name of the failure goes in brackets.
export const STORAGE_REFUSED_TEXT = 'el almacenamiento de este navegador está lleno o no ha admitido el cambio';

export class StorageRefusedError extends Error {
  constructor(cause) {
    const name = cause && typeof cause === 'object' && typeof cause.name === 'string' && cause.name !== 'Error' ? cause.name : '';
    super(name ? `${STORAGE_REFUSED_TEXT} (${name})` : STORAGE_REFUSED_TEXT);
    this.name = 'StorageRefusedError';
    this.cause = cause;
  }
}

// Whether an error, or the text of one, is the storage's refusal.
export const isStorageRefusal = (err) => (typeof err === 'string' ? err.startsWith(STORAGE_REFUSED_TEXT)
  : err?.name === 'StorageRefusedError' || String(err?.message ?? '').startsWith(STORAGE_REFUSED_TEXT));

// How a failure of the keyboard's macros, read to be merged into the list, begins (`why`, its text): a store that
// could not be read is the keyboard's; a list the browser's storage did not take is the browser's.
export const macrosFailureLead = (why) => (isStorageRefusal(why) ? 'No se han podido guardar en este navegador las macros del teclado'
  : 'No se han podido leer las macros del teclado');
// What that failure means for the macros saved meanwhile.
export const macrosFailureMeanwhile = (why) => (isStorageRefusal(why)
  ? 'Mientras este navegador no pueda guardarlas, no se guarda ninguna macro ni se escribe nada de ellas en el teclado'
  : 'Hasta que se lean, las que guardes se quedan en el PC');
