// Filming-mode recovery after a connection (web/src/rodaje.js), as the connection start-up reaches it.
// `createFilmingService(filming)` answers { recoverFilmingMode }; with no filming mode there is nothing to finish.
export function createFilmingService(filming = null) {
  // Finishes an interrupted activation or deactivation.
  async function recoverFilmingMode(options = { reintentar: true }) {
    if (!filming) return { ok: true, mensaje: '', accion: null };
    return filming.recoverFilming(options);
  }
  return { recoverFilmingMode };
}
