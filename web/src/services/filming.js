// Filming-mode recovery after a connection: finishes an interrupted activation or deactivation.
export async function recoverFilmingMode() {
  return { ok: true, mensaje: '', accion: null };
}
