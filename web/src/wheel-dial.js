// The angle at which the wheel's marker is drawn, from the device's "WHEEL:" lines, and the user's calibration
// of that drawing (configuration key "wheelDial").
export const COUNTS_PER_TURN = 4096;
export const DIAL_DEFAULTS = Object.freeze({ invert: true, offsetDeg: 62, marker: 'dot' });

const isInteger = (text) => /^[+-]?\d+$/.test(String(text ?? '').trim());
const mod = (a, n) => ((a % n) + n) % n;

// options: config (the page's configuration), client (device event bus).
export function createWheelDial(options = {}) {
  const { config, client } = options;
  let calibration = { ...DIAL_DEFAULTS };
  let absolute = null;
  let accumulated = 0;
  let drawn = 0;
  const listeners = new Set();
  let subscribed = false;

  function recompute() {
    const a = absolute ?? accumulated;
    const target = (calibration.invert ? a : -a) + Number(calibration.offsetDeg || 0);
    let step = (target - drawn) % 360;
    if (!Number.isFinite(step)) return;
    if (step > 180) step -= 360;
    else if (step < -180) step += 360;
    drawn += step;
    for (const listener of [...listeners]) listener(drawn);
  }

  function handleLine(line) {
    if (typeof line !== 'string' || !line.startsWith('WHEEL:')) return;
    const fields = line.slice(6).split(':');
    if (fields.length >= 2) {
      if (!isInteger(fields[1])) return;
      absolute = (mod(Number.parseInt(fields[1], 10), COUNTS_PER_TURN) / COUNTS_PER_TURN) * 360;
    } else {
      if (!isInteger(fields[0])) return;
      accumulated += (Number.parseInt(fields[0], 10) / COUNTS_PER_TURN) * 360;
    }
    recompute();
  }

  async function initWheelDial() {
    try {
      const stored = (await config.load())?.wheelDial;
      if (stored && typeof stored === 'object') {
        const next = { ...calibration };
        if (typeof stored.invert === 'boolean') next.invert = stored.invert;
        if (Number.isFinite(Number(stored.offsetDeg)) && stored.offsetDeg !== null) next.offsetDeg = Number(stored.offsetDeg);
        if (typeof stored.marker === 'string') next.marker = stored.marker;
        calibration = next;
      }
    } catch {
      // the defaults stay
    }
    if (!subscribed) {
      subscribed = true;
      client.onDeviceEvent('telemetry', handleLine);
    }
    recompute();
    return { ...calibration };
  }

  function onWheelAngle(listener) {
    listeners.add(listener);
    return () => listeners.delete(listener);
  }

  function setWheelDial(changes) {
    calibration = { ...calibration, ...(changes ?? {}) };
    config.patch({ wheelDial: { ...calibration } }).catch(() => {});
    recompute();
  }

  function calibrateWheelZero() {
    const a = absolute ?? accumulated;
    const s = calibration.invert ? a : -a;
    setWheelDial({ offsetDeg: mod(-s, 360) });
  }

  function dialMarker(id) {
    const kind = calibration.marker === 'line' ? 'as-line' : 'as-dot';
    const safeId = String(id ?? '').replace(/[^A-Za-z0-9_-]/g, '');
    return `<div id="${safeId}" class="dial-marker ${kind}"></div>`;
  }

  return {
    initWheelDial,
    onWheelAngle,
    wheelAngle: () => drawn,
    setWheelDial,
    calibrateWheelZero,
    dialMarker,
    wheelDialSettings: () => ({ ...calibration }),
    handleLine,
  };
}
