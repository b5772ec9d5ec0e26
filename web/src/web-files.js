// Backups in the browser edition: saved as a download, loaded through the browser's file chooser. The
// answers have the desktop's shapes ({ok, data} / {ok: false, canceled: true} / {ok: false, error}).

export const URL_RELEASE_MS = 10000;
export const CANCEL_AFTER_FOCUS_MS = 500;
// What a chosen file that does not parse is called: the desktop program's words for the same file.
export const UNREADABLE_BACKUP = 'El archivo no es una copia de Dalu que se pueda leer: está cortado o dañado, o no es una copia';

const two = (n) => String(n).padStart(2, '0');
const messageOf = (err) => (err && typeof err === 'object' && 'message' in err ? String(err.message) : String(err));

// "dalu-backup-YYYY-MM-DD-HH-MM.json" in local time.
export function backupFileName(date) {
  return `dalu-backup-${date.getFullYear()}-${two(date.getMonth() + 1)}-${two(date.getDate())}-` +
    `${two(date.getHours())}-${two(date.getMinutes())}.json`;
}

// deps: win (the page's window), now() → Date.
export function createBackupFiles(deps) {
  const win = deps.win;
  const now = deps.now ?? (() => new Date());

  function saveBackup(data) {
    try {
      const text = JSON.stringify(data, null, 2);
      if (text === undefined) throw new Error('no hay nada que guardar');
      const blob = new win.Blob([text], { type: 'application/json' });
      const url = win.URL.createObjectURL(blob);
      const link = win.document.createElement('a');
      link.href = url;
      link.download = backupFileName(now());
      link.style.display = 'none';
      win.document.body.appendChild(link);
      link.click();
      link.remove();
      win.setTimeout(() => win.URL.revokeObjectURL(url), URL_RELEASE_MS);
      return Promise.resolve({ ok: true });
    } catch (err) {
      return Promise.resolve({ ok: false, error: messageOf(err) });
    }
  }

  // The chooser has no event of its own for being closed without a choice: the window getting its focus
  // back and no file chosen 500 ms later counts as a cancel.
  function loadBackup() {
    return new Promise((resolve) => {
      const input = win.document.createElement('input');
      let answered = false;
      let chosen = false;
      const onFocus = () => {
        win.setTimeout(() => {
          if (!chosen) answer({ ok: false, canceled: true });
        }, CANCEL_AFTER_FOCUS_MS);
      };
      function answer(reply) {
        if (answered) return;
        answered = true;
        win.removeEventListener('focus', onFocus);
        input.remove();
        resolve(reply);
      }
      input.type = 'file';
      input.accept = 'application/json,.json';
      input.style.display = 'none';
      input.addEventListener('change', async () => {
        chosen = true;
        const file = input.files?.[0];
        if (!file) {
          answer({ ok: false, canceled: true });
          return;
        }
        let text;
        try {
          text = await file.text();
        } catch (err) {
          answer({ ok: false, error: `No se pudo leer el archivo: ${messageOf(err)}` });
          return;
        }
        try {
          answer({ ok: true, data: JSON.parse(text) });
        } catch {
          // the parser's own words (in the browser's language, about tokens and positions) are no use here
          answer({ ok: false, error: UNREADABLE_BACKUP });
        }
      });
      win.addEventListener('focus', onFocus);
      win.document.body.appendChild(input);
      input.click();
    });
  }

  return { saveBackup, loadBackup };
}
