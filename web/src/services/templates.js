// The template library panel "Biblioteca de perfiles" that the profile editor shows while "Biblioteca" is open,
// and its "library-add" flow, made by the page's composition root with `createTemplates(deps)`.
import { escapeHtml } from '../kit.js';
import { profileTemplates } from '../template-library.js';
import { createProgress } from '../progress.js';
import { JOB, REFUSED, UNHELD, waitText, waitingText } from '../device-jobs.js';

const groups = () => [...new Set(profileTemplates.map((t) => t.group))];

const errText = (err) => (err instanceof Error ? err.message : String(err ?? ''));

// deps: installer (installTemplate), state (store), toast, addRulesFor (processes, profile index → rules added),
// syncProfiles, doc() (the document), jobs (the page's device jobs: an install holds the device).
export function createTemplates(deps) {
  const doc = deps.doc ?? (() => globalThis.document);
  const jobs = deps.jobs ?? UNHELD;

  // Why "Añadir" would be refused now (a job of the user's holds the device), or null.
  function heldBy() {
    const held = jobs.busy();
    return held && !held.background ? held.text : null;
  }

  // Between two drawings of the panel its buttons follow the jobs holding the device: disabled, their tooltip
  // naming the job, while one refuses them (those drawn disabled for another reason are left so).
  function paintAdds() {
    const why = heldBy();
    for (const b of doc()?.querySelectorAll?.('[data-act="library-add"]') ?? []) {
      if (b.hasAttribute('data-off')) continue;
      b.disabled = why !== null;
      // The balloon takes a title into "data-tip" once the pointer has been over it.
      if ((b.getAttribute('title') ?? b.getAttribute('data-tip')) === why) continue;
      b.removeAttribute('data-tip');
      if (why !== null) b.title = why;
      else b.removeAttribute('title');
    }
  }
  jobs.onHeld?.(paintAdds);
  jobs.onFree?.(paintAdds);

  // The panel's markup for the editor's state (ctx.ed.st or ctx.st: busy, libraryMsg).
  function templatePanel(ctx = {}) {
    const st = ctx.ed?.st ?? ctx.st ?? {};
    const store = deps.state?.store ?? { profiles: [], maxProfiles: 0, connected: false };
    const full = store.profiles.length >= store.maxProfiles;
    const names = new Set(store.profiles.map((p) => String(p?.name ?? '').toLowerCase()));
    // Drawn disabled while one of its own installs runs too, naming it.
    const off = full || st.busy || !store.connected;
    const why = full || !store.connected ? null : heldBy() ?? (st.busy ? waitText(JOB.template) : null);
    const disabled = `${off || why ? ' disabled' : ''}${off ? ' data-off' : ''}${why ? ` title="${escapeHtml(why)}"` : ''}`;
    const rows = groups().map((group) => {
      const items = profileTemplates.filter((t) => t.group === group).map((t) => {
        const pills = t.pages.map((p) => `<span class="tl-pill">${escapeHtml(p.title)}</span>`).join('');
        const here = names.has(t.name.toLowerCase()) ? '<span class="tl-pill tl-here">Ya está</span>' : '';
        return `<div class="tl-row"><div class="tl-text"><div class="tl-name">${escapeHtml(t.app)} <b>${escapeHtml(t.name)}</b></div>` +
          `<p class="tl-desc">${escapeHtml(t.description)}</p><div class="tl-pills">${pills}${here}</div></div>` +
          `<button type="button" class="tl-add" data-act="library-add" data-id="${escapeHtml(t.id)}"${disabled}>Añadir</button></div>`;
      }).join('');
      return `<section class="tl-group"><h4>${escapeHtml(group)}</h4>${items}</section>`;
    }).join('');
    const status = st.libraryMsg ? `<p class="tl-status" id="library-status">${escapeHtml(st.libraryMsg)}</p>` : '';
    const fullText = full ? `<p class="tl-full">El teclado ya tiene ${store.maxProfiles} perfiles: borra alguno para añadir otro.</p>` : '';
    return '<div class="tl-panel"><div class="tl-head"><div><h3>Biblioteca de perfiles</h3>' +
      '<p>Perfiles con los atajos más usados de cada programa, una página por tarea y más órdenes con SUPER. Cada tecla trae su' +
      ' icono en las pantallas. Se añaden al final de la lista; luego se editan como cualquier otro.</p></div>' +
      '<button type="button" class="tl-close" data-act="library-toggle">Cerrar</button></div>' +
      `${status}${fullText}${rows}</div>`;
  }

  // Adds a template from the panel. ctx: { st (the editor's state: busy, libraryMsg, editingProfile), render,
  // commitRename, showProfile(index) (optional: switches the editor to a profile with nothing selected) }.
  async function libraryAdd(ctx, id) {
    const { st, render = () => {}, commitRename = () => {} } = ctx ?? {};
    if (!st || st.busy) return;
    commitRename();
    const { installer, state, toast } = deps;
    if (!state.store.connected) {
      toast('Teclado no conectado', 'error');
      return;
    }
    const template = profileTemplates.find((t) => t.id === id);
    if (!template || jobs.refuse()) return;
    st.busy = true;
    const statusLine = (text) => {
      st.libraryMsg = text;
      const el = doc()?.getElementById('library-status');
      if (el) el.textContent = text;
      else render();
    };
    statusLine(`Añadiendo ${template.app}…`);
    const progress = createProgress((text) => statusLine(`${template.app}: ${text}`));
    try {
      // Until the keyboard has made the profile the way out is the table's; then it names the profile as it is there.
      const wayFor = (names) => `Si ${names.map((n) => `«${n}»`).join(' o ')} está en la lista de perfiles, bórralo o vuelve a añadirlo desde la biblioteca.`;
      // Held while a job of the page's own (the keyboard's start-up reading its macros) has the device: the line
      // says what it waits for until the install begins.
      const index = await jobs.run(JOB.template, (inside) => {
        statusLine(`Añadiendo ${template.app}…`);
        return installer.installTemplate(template, progress, (names) => inside?.way?.(wayFor(names)));
      }, { waiting: (what) => statusLine(waitingText(what)) });
      progress.cancel();
      if (index === REFUSED) return;
      if (typeof ctx.showProfile === 'function') ctx.showProfile(index);
      else st.editingProfile = index;
      let added = 0;
      try {
        added = Number(await deps.addRulesFor?.(template.processes, index)) || 0;
      } catch {
        added = 0;
      }
      toast(added > 0 ? `${template.app} añadido; se pondrá solo al abrir el programa` : `${template.app} añadido`);
    } catch (err) {
      toast(`No se pudo añadir ${template.app}: ${errText(err)}`, 'error');
      try {
        // a keyboard that went is read again by its own start-up when it comes back
        if (state.store.connected && err?.name !== 'DeviceGone') await deps.syncProfiles?.();
      } catch {
        // the panel shows what the keyboard had before
      }
    } finally {
      progress.cancel();
      st.busy = false;
      st.libraryMsg = null;
      render();
    }
  }

  return { templatePanel, libraryAdd };
}
