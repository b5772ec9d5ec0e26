// The notice of a Teko that is plugged in but that this user may not open: the device link found its serial
// port and the system refused it for want of permission. It says so and what to do (install the udev rule
// that comes with the program, or join the group that owns serial ports), and stays while the link reports
// refused ports: it goes once they open or are unplugged. Meanwhile the page body has the class
// `PORT_ACCESS_CLASS`, which sets aside the live view's "plug in a Teko" text: the Teko is plugged in, and the
// notice says what stands in its way.
//
// `createPortAccessNotice({ client, doc })` listens to the device client's "denied" events
// ({ ports: [names], rule: path of the udev rule or null }).
import { icon } from './icons.js';

export const PORT_ACCESS_TITLE = 'Tu Teko está enchufado, pero no hay permiso para abrirlo';
export const PORT_ACCESS_ID = 'aviso-permiso';
export const PORT_ACCESS_CLASS = 'puerto-sin-permiso';
// Where the rule lies in the program's sources, when no copy of it was found beside the program.
export const RULE_IN_SOURCES = 'packaging/60-dalu.rules';

// A word for the shell, in single quotes.
export function shellQuote(text) {
  return `'${String(text).replaceAll("'", "'\\''")}'`;
}

// The commands that install the rule, with its path as given (quoted when it is an absolute path).
export function ruleCommand(rule) {
  const path = rule ? shellQuote(rule) : RULE_IN_SOURCES;
  return `sudo install -m 0644 ${path} /etc/udev/rules.d/ && sudo udevadm control --reload-rules && ` +
    'sudo udevadm trigger --subsystem-match=tty --subsystem-match=usb';
}

function portsText(ports) {
  if (ports.length === 1) return `el puerto ${ports[0]}`;
  return `los puertos ${ports.slice(0, -1).join(', ')} y ${ports.at(-1)}`;
}

export function createPortAccessNotice({ client, doc = () => globalThis.document }) {
  let refused = { ports: [], rule: null };

  function element(d, tag, className, text) {
    const el = d.createElement(tag);
    if (className) el.className = className;
    if (text !== undefined) el.textContent = text;
    return el;
  }

  function render() {
    const d = doc();
    if (!d?.body) return;
    d.getElementById(PORT_ACCESS_ID)?.remove();
    d.body.classList.toggle(PORT_ACCESS_CLASS, refused.ports.length > 0);
    if (!refused.ports.length) return;
    const box = element(d, 'section', 'aviso-permiso');
    box.id = PORT_ACCESS_ID;
    box.setAttribute('role', 'alert');
    const mark = element(d, 'div', 'aviso-permiso-icon');
    mark.innerHTML = icon('plug', 22);
    const body = element(d, 'div', 'aviso-permiso-texto');
    body.append(element(d, 'h2', '', PORT_ACCESS_TITLE));
    const where = refused.rule
      ? 'Instala la regla de udev que viene con Teko'
      : `Instala la regla de udev que viene con Teko (${RULE_IN_SOURCES}, en su código)`;
    body.append(element(d, 'p', '',
      `Linux no deja a este usuario abrir ${portsText(refused.ports)}. ${where}: pide la contraseña de ` +
      'administrador y sirve para todos los Teko. Si el aviso sigue, desenchufa el Teko y vuelve a enchufarlo.'));
    const command = element(d, 'pre', 'aviso-permiso-orden');
    command.append(element(d, 'code', '', ruleCommand(refused.rule)));
    body.append(command);
    const group = element(d, 'p', '', 'O añade tu usuario al grupo dialout (uucp en algunas distribuciones) y vuelve a ' +
      'iniciar sesión: ');
    group.append(element(d, 'code', '', 'sudo usermod -aG dialout $USER'));
    body.append(group);
    box.append(mark, body);
    d.body.append(box);
  }

  function take(payload) {
    const ports = Array.isArray(payload?.ports) ? payload.ports.map((p) => String(p)) : [];
    const rule = typeof payload?.rule === 'string' && payload.rule ? payload.rule : null;
    // The link repeats the news at every scan: the notice is drawn again only when it changes, so a command
    // being selected to copy stays selected.
    const same = ports.length === refused.ports.length && ports.every((p, i) => p === refused.ports[i]) && rule === refused.rule;
    refused = { ports, rule };
    if (!same || (ports.length && !doc()?.getElementById(PORT_ACCESS_ID))) render();
  }

  function start() {
    client.onDeviceEvent('denied', take);
  }

  return { start, render, refused: () => refused };
}
