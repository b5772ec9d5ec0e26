// The interface kit: icons, toasts, the device guard, the confirmation dialog, sliders, tooltips, and the
// start-up screen.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { installPage, settle } from './support/dom.js';

const window = installPage();
const { icon, fillIcons, ICON_NAMES } = await import('../../web/src/icons.js');
const kit = await import('../../web/src/kit.js');
const { placeBalloon, desktopAppBadge, initTooltips } = await import('../../web/src/tooltips.js');
const splash = await import('../../web/src/splash.js');
const { createStore } = await import('../../web/src/store.js');
const { store } = createStore();
const pageKit = kit.createKit({ store });
const doc = window.document;
const key = (k, target = doc.activeElement ?? doc.body) => target.dispatchEvent(new window.KeyboardEvent('keydown', { key: k, bubbles: true }));

describe('icons', () => {
  test('sixty named icons; an unknown name draws "info"', () => {
    assert.equal(ICON_NAMES.length, 62);
    assert.match(icon('gear', 17), /^<svg class="icn" width="17" height="17" viewBox="0 0 24 24"/);
    assert.equal(icon('nope'), icon('info'));
  });

  test('placeholders are filled once, at their size', () => {
    const host = doc.createElement('div');
    host.innerHTML = '<span data-icon="trash" data-icon-size="16"></span><span data-icon="plug"></span>';
    fillIcons(host);
    const [a, b] = host.children;
    assert.equal(a.hasAttribute('data-icon'), false);
    assert.equal(a.firstElementChild.getAttribute('width'), '16');
    assert.equal(b.firstElementChild.getAttribute('width'), '20');
    a.firstElementChild.setAttribute('data-mark', '1');
    fillIcons(host);
    assert.equal(a.firstElementChild.getAttribute('data-mark'), '1');
  });
});

describe('toasts and the guard', () => {
  test('text arrives as text, never as markup; the kind picks the icon', () => {
    const el = pageKit.toast('<b>Perfil & "uno"</b>', 'error');
    assert.equal(el.querySelector('.toast-text').textContent, '<b>Perfil & "uno"</b>');
    assert.equal(el.querySelector('b'), null);
    assert.ok(el.classList.contains('toast-error'));
    assert.ok(pageKit.toast('x', 'rara').classList.contains('toast-info'));
    assert.equal(pageKit.toastVisible(), true);
    for (const t of doc.querySelectorAll('.toast')) t.remove();
  });

  test('nothing is shown while filming mode is active', () => {
    store.rodajeActivo = true;
    assert.equal(pageKit.toast('grabando'), null);
    assert.equal(pageKit.avisoConsejo({ titulo: 'x' }), null);
    store.rodajeActivo = false;
  });

  test('a toast leaves after its time', async () => {
    const el = pageKit.toast('breve', 'success', 5);
    await new Promise((r) => setTimeout(r, 20));
    assert.ok(el.classList.contains('leaving'));
    await new Promise((r) => setTimeout(r, 220));
    assert.equal(el.isConnected, false);
  });

  test('the tip toast: its close button does not open the tip, a click on it does', async () => {
    let opened = 0;
    const a = pageKit.avisoConsejo({ titulo: 'Usa <páginas>', onAbrir: () => opened++, ms: 50 });
    assert.equal(a.querySelector('.toast-tip-title').textContent, 'Usa <páginas>');
    assert.equal(a.querySelector('.toast-tip-kicker').textContent, '¿Sabías que…?');
    a.querySelector('.toast-close').dispatchEvent(new window.MouseEvent('click', { bubbles: true }));
    assert.equal(opened, 0);
    assert.ok(a.classList.contains('leaving'));
    const b = pageKit.avisoConsejo({ titulo: 'Otra', onAbrir: () => opened++, ms: 50 });
    b.dispatchEvent(new window.MouseEvent('click', { bubbles: true }));
    assert.equal(opened, 1);
    for (const t of doc.querySelectorAll('.toast')) t.remove();
  });

  test('requireDevice refuses without a device with the error toast', () => {
    store.connected = false;
    assert.equal(pageKit.requireDevice(), false);
    const last = [...doc.querySelectorAll('.toast')].at(-1);
    assert.equal(last.querySelector('.toast-text').textContent, 'Conecta el Dalu por USB para poder editar la configuración');
    store.connected = true;
    assert.equal(pageKit.requireDevice(), true);
    store.connected = false;
    for (const t of doc.querySelectorAll('.toast')) t.remove();
  });
});

describe('confirmation dialog', () => {
  const open = (opts) => {
    const answer = kit.confirmar(opts);
    const backdrop = [...doc.querySelectorAll('.alert-backdrop:not(.leaving)')].at(-1);
    return { answer, backdrop, dialog: backdrop.querySelector('.alert') };
  };

  test('title and message as text, buttons in order, accept marked default or danger', async () => {
    const { answer, dialog } = open({ titulo: '¿Borrar <b>x</b>?', mensaje: 'Línea 1\nLínea 2', aceptar: 'Borrar', peligro: true });
    assert.equal(dialog.querySelector('h2').textContent, '¿Borrar <b>x</b>?');
    assert.equal(dialog.querySelector('p').textContent, 'Línea 1\nLínea 2');
    const buttons = [...dialog.querySelectorAll('.alert-btns button')];
    assert.deepEqual(buttons.map((b) => b.textContent), ['Cancelar', 'Borrar']);
    assert.ok(buttons[1].classList.contains('is-danger'));
    buttons[1].dispatchEvent(new window.MouseEvent('click', { bubbles: true }));
    assert.equal(await answer, true);
  });

  test('Enter at once with peligro answers false (the focus is on cancel); without it true', async () => {
    let d = open({ titulo: 'a', peligro: true });
    key('Enter');
    assert.equal(await d.answer, false);
    d = open({ titulo: 'b' });
    assert.equal(d.dialog.querySelector('p'), null);
    key('Enter');
    assert.equal(await d.answer, true);
  });

  test('Escape answers false and goes no further; the first answer wins', async () => {
    let reached = 0;
    const listener = () => reached++;
    doc.addEventListener('keydown', listener);
    const d = open({ titulo: 'c' });
    key('Escape');
    d.backdrop.querySelector('.is-default').dispatchEvent(new window.MouseEvent('click', { bubbles: true }));
    assert.equal(await d.answer, false);
    assert.equal(reached, 0);
    doc.removeEventListener('keydown', listener);
  });

  test('a press that starts inside the dialog and ends on the backdrop does not close it; one on the backdrop does', async () => {
    const d = open({ titulo: 'd' });
    let settled = false;
    d.answer.then(() => { settled = true; });
    d.dialog.dispatchEvent(new window.MouseEvent('mousedown', { bubbles: true }));
    d.backdrop.dispatchEvent(new window.MouseEvent('click', { bubbles: true }));
    await settle();
    assert.equal(settled, false);
    d.backdrop.dispatchEvent(new window.MouseEvent('mousedown', { bubbles: true }));
    d.backdrop.dispatchEvent(new window.MouseEvent('click', { bubbles: true }));
    assert.equal(await d.answer, false);
  });

  test('the focus returns to the element that had it', async () => {
    const button = doc.createElement('button');
    doc.body.appendChild(button);
    button.focus();
    const d = open({ titulo: 'e' });
    assert.notEqual(doc.activeElement, button);
    key('Escape');
    await d.answer;
    assert.equal(doc.activeElement, button);
  });
});

describe('sliders and tooltips', () => {
  test('filled share of a range input', () => {
    const table = [
      [{ min: '10', max: '10', value: '10' }, '0%'],
      [{ min: '0', max: '50', value: '80' }, '100%'],
      [{ min: '0', max: '200', value: '50' }, '25%'],
      [{ min: 'x', max: '0', value: '40' }, '40%'],
    ];
    for (const [attrs, share] of table) {
      const input = doc.createElement('input');
      input.type = 'range';
      input.min = attrs.min;
      input.max = attrs.max;
      input.setAttribute('value', attrs.value);
      input.value = attrs.value;
      kit.pintarDeslizador(input);
      assert.equal(input.style.getPropertyValue('--fill-pct'), share, JSON.stringify(attrs));
    }
  });

  test('the balloon goes right, else left, else below, and stays on screen', () => {
    const view = { width: 800, height: 600 };
    const size = { width: 200, height: 40 };
    assert.deepEqual(placeBalloon({ left: 100, right: 140, top: 100, bottom: 120 }, size, view), { left: 148, top: 96 });
    assert.deepEqual(placeBalloon({ left: 700, right: 790, top: 100, bottom: 120 }, size, view), { left: 492, top: 96 });
    assert.deepEqual(placeBalloon({ left: 150, right: 700, top: 100, bottom: 120 }, size, { width: 760, height: 600 }), { left: 150, top: 128 });
    assert.deepEqual(placeBalloon({ left: 100, right: 140, top: 590, bottom: 600 }, size, view), { left: 148, top: 552 });
  });

  test('badges carry their text escaped; "data-teko" placeholders become desktop badges', () => {
    const html = desktopAppBadge('Abre "programas" <ya>');
    const host = doc.createElement('div');
    host.innerHTML = html;
    assert.equal(host.firstElementChild.getAttribute('data-tip'), 'Abre "programas" <ya>');
    const mark = doc.createElement('span');
    mark.setAttribute('data-teko', '');
    doc.body.appendChild(mark);
    initTooltips(doc);
    const badge = doc.querySelector('.omark');
    assert.equal(badge.getAttribute('data-tip'), 'Solo disponible con la app Teko abierta en el PC.');
    assert.ok(doc.getElementById('otip'));
  });

  test('one balloon style: a native title becomes the balloon; the balloon goes with its element', async () => {
    initTooltips(doc);
    const balloon = doc.getElementById('otip');
    const over = (el) => el.dispatchEvent(new window.PointerEvent('pointerover', { bubbles: true }));
    const button = doc.createElement('button');
    button.setAttribute('title', 'Guardar');
    button.innerHTML = '<span class="icn"></span>';
    doc.body.appendChild(button);
    over(button.firstChild);
    assert.equal(button.hasAttribute('title'), false, 'the browser shows no tooltip of its own');
    assert.equal(button.getAttribute('aria-label'), 'Guardar');
    assert.ok(balloon.classList.contains('is-on'));
    assert.equal(balloon.textContent, 'Guardar');
    button.setAttribute('data-tip', 'Guardado');
    await settle();
    assert.equal(balloon.textContent, 'Guardado', 'a changed text shows at once');
    const host = doc.createElement('div');
    host.innerHTML = '<span data-tip="Perfil 1">P1</span>';
    doc.body.appendChild(host);
    over(host.firstChild);
    assert.equal(balloon.textContent, 'Perfil 1');
    host.innerHTML = '<span data-tip="Perfil 1">P1</span>';
    await settle();
    assert.ok(!balloon.classList.contains('is-on'), 'drawn again: the old element went, and its balloon with it');
    host.remove();
    button.remove();
  });
});

describe('start-up screen', () => {
  test('text while it shows; closing once; later texts ignored', async () => {
    splash.initSplash(doc);
    assert.equal(splash.isSplashShowing(), true);
    splash.setSplashText('Leyendo la copia del PC…');
    assert.equal(doc.getElementById('splash-msg').textContent, 'Leyendo la copia del PC…');
    splash.closeSplash();
    assert.equal(splash.isSplashShowing(), false);
    assert.ok(doc.getElementById('app-splash').classList.contains('gone'));
    splash.setSplashText('tarde');
    assert.equal(doc.getElementById('splash-msg').textContent, 'Leyendo la copia del PC…');
    splash.closeSplash();
    await new Promise((r) => setTimeout(r, 560));
    assert.equal(doc.getElementById('app-splash'), null);
  });
});
