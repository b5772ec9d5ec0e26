// The copy of the whole macro list that a keyboard keeps in its own flash (the macro store), so that it
// brings its macros along to another PC. One blob: "DMB", version 2, a flags byte (bit 0: the body is raw
// DEFLATE), then the body: the compact JSON text of {"macros": [...]} with the entries by ascending id and
// every object's keys sorted. It is read and written whole in 192-byte chunks; its CRC-32 travels in the
// commands. The body may carry beside the list the macros deleted through the page ("borradas", DELETIONS_KEPT at
// most, the oldest first: each {id, crc}, the CRC-32 of the deleted entry's canonical text), so that another PC
// tells a deletion from a store that merely lacks a macro (emptied, replaced, read back shorter, written from an
// older list): only a listed one leaves its lists. Beside them the deletions another PC undid ("vueltas", as many at
// most: each {id, crc, por}, the deletion it answers and why: "cambio", changed there since; "uso", still run there;
// "recuperada", brought back from the withdrawn macros; and "ahora", the id it came back under when not its old one),
// by which the PC that made a deletion tells why its macro came back and where it is. Readers that know only "macros"
// read the rest as before.
//
// The store is outside input: decodeMacroStoreEntries keeps the entries the page can keep and names the others
// (vetMacroEntries), and a read names them to the user.
//
// `createMacroStore(deps)`: deps: config (page configuration), state (store operations), client (device
// client), macros (the macro model: loadMacros, getMacros, savedMacros, writesSent, replaceMacros), timers
// {setTimeout, clearTimeout}, compress (whether the body is deflated; by default when the environment can),
// jobs (the page's device jobs: the delayed write waits while one holds the device), setBack(crc) (the host gives
// the keyboard in use a list left under an earlier port name with changes not in its store, when that store is as
// last known there and the user says the keyboard is that one; answers whether it did: the browser edition, whose
// port names are all it knows of a keyboard), locked() (whether the keyboard in use may not be written now: filming
// mode holds it; the list's changes are then kept as not in its store, and written once it may be), editing() (ids
// whose macro an open editor holds changes of), tell(text) (a notice to the user: what a merge moved or withdrew,
// a save that reached the keyboard late), followers(moves) (the words naming what followed macros a merge moved, to
// add to its notice: see macro-holders.js), log (console).
//
// "macroStore"."crc" and "macroStore"."macros" say what the keyboard's store held when the list last met it: its
// CRC and its entries' fingerprints (macroFingerprints), by which what the list changed since is named;
// "macroStore"."borradas" and "vueltas" the deletions and returns it named. A write names those, the macros of that
// store the list lacks, and this PC's notes not in the store yet: "borrar", the deletions made through the page
// (named whatever the list holds at their ids by then), and "volver", the deletions undone here (storeNotes).
// "macroStore"."mias" are the deletions made here: one whose macro comes back is told, with why, once.
//
// A list read from the configuration is a hint: one that did not come from what the keyboard's store holds now (the
// file put back by another program, an older copy) gets the store's entries merged in before anyone works on it
// (takeBackFromStore, which the macro model asks at every load), as at the connection.
//
// "macroStore"."pending" in the configuration says the keyboard's store lacks the list the file holds. The macro
// model sets it in the same write as the list; it is cleared only once the keyboard has answered the end of a
// write and its length and CRC match the blob, and only when no list write was sent meanwhile. The blob is
// always made from the list the configuration holds.
import { hasFeature } from './features.js';
import { bytesToHex } from './hex.js';
import { Crc32Writer } from './profile-sync.js';
import { sortedCopy } from './backup-blob.js';
import { macroCrc, skippedWords, vetMacroEntries } from './macro-model.js';
import { followMerge } from './macro-holders.js';

export const STORE_MAGIC = 'DMB';
export const STORE_VERSION = 2;
export const STORE_CHUNK = 192;
export const STORE_WRITE_DELAY_MS = 2000;
// A write that got no answer in time may have reached the keyboard all the same (a slow keyboard answers late):
// it is looked at again this long after, up to STORE_RECHECKS times, before it is called failed.
export const STORE_RECHECK_MS = 5000;
export const STORE_RECHECKS = 2;
// Called failed for want of an answer, it is looked at still, this often and up to this many times, while the list
// is behind: a keyboard that took it and answers again is found holding it, and that is told.
export const STORE_LATE_LOOK_MS = 10000;
export const STORE_LATE_LOOKS = 6;
// A body never inflates beyond this.
export const MAX_STORE_BODY = 1 << 20;
// How many deletions the store names at most: the newest. One older than that, not seen by a PC meanwhile, is kept
// there and written back, as a macro the store merely lacks.
export const DELETIONS_KEPT = 64;

export const UNRECOGNISED_TEXT = 'El teclado no tiene un almacén de macros reconocible';
export const NEWER_TEXT = 'Las macros del teclado las guardó una versión más nueva de la app';
export const NO_INFLATE_TEXT = 'Este entorno no sabe descomprimir el almacén de macros';
export const NO_LIST_TEXT = 'Almacén de macros sin lista';
export const DAMAGED_TEXT = 'la copia de las macros llegó dañada del teclado';
export const UNREADABLE_INFO_TEXT = 'el teclado dio una respuesta que no se entiende sobre sus macros';
// Told once changes told as kept on the PC (the store could not be read, or a write failed) have reached it.
export const CAUGHT_UP_TEXT = 'Las macros que se habían quedado en el PC ya están en el teclado';
// Told when the write a read makes for them fails: they stay on the PC.
export const STILL_ON_PC_TEXT = 'Las macros que se habían quedado en el PC siguen sin estar en el teclado';

const text = new TextEncoder();
const untext = new TextDecoder('utf-8', { fatal: true });

export const hasDeflateStreams = () => typeof globalThis.CompressionStream === 'function' && typeof globalThis.DecompressionStream === 'function';

export function storeCrc(bytes) {
  const crc = new Crc32Writer();
  crc.feedBytes(bytes);
  return crc.finish();
}

const byId = (a, b) => a.id - b.id;
const canonical = (value) => JSON.stringify(sortedCopy(value) ?? null);

// `deleted`: the deletions the store names ({id, crc}), `returned` the returns (vetReturns); none leaves the body as
// it was without them.
export function canonicalBody(macros, deleted = [], returned = []) {
  const list = (Array.isArray(macros) ? macros : []).filter((m) => m && typeof m === 'object').slice().sort(byId);
  const gone = vetDeletions(deleted);
  const back = vetReturns(returned);
  return canonical({ macros: list, ...(gone.length ? { borradas: gone } : {}), ...(back.length ? { vueltas: back } : {}) });
}

// The deletions of a store's body the page can keep: each {id, crc} with a whole id and a 32-bit CRC, once, the
// newest DELETIONS_KEPT; anything else is left out.
export function vetDeletions(entries) {
  return vetNotes(entries, () => true).map(({ id, crc }) => ({ id, crc }));
}

// Why a deletion was undone: changed, still run, brought back from the withdrawn macros.
export const RETURN_REASONS = Object.freeze(['cambio', 'uso', 'recuperada']);
// The returns of a store's body the page can keep: as vetDeletions, each with a known reason, and with the id its
// macro came back under ("ahora") when that is a whole number other than its own.
export function vetReturns(entries) {
  return vetNotes(entries, (r) => RETURN_REASONS.includes(r.por)).map(({ id, crc, por, ahora }) => ({
    id, crc, por, ...(Number.isSafeInteger(ahora) && ahora >= 0 && ahora !== id ? { ahora } : {}),
  }));
}

const noteKey = (d) => `${d.id}:${d.crc}`;
function vetNotes(entries, fits) {
  if (!Array.isArray(entries)) return [];
  const out = [];
  const seen = new Set();
  for (let i = entries.length - 1; i >= 0 && out.length < DELETIONS_KEPT; i--) {
    const d = entries[i];
    if (!d || typeof d !== 'object' || !Number.isSafeInteger(d.id) || !Number.isInteger(d.crc) || d.crc < 0 || d.crc > 0xffffffff || !fits(d)) continue;
    if (seen.has(noteKey(d))) continue;
    seen.add(noteKey(d));
    out.push(d);
  }
  return out.reverse();
}

// The deletions and returns a store written with `list` names ({deleted, returned}, the newest last): the deletions
// it named (`carried`), the macros of the store before (`before`: its fingerprints) that the list lacks, and those
// made here since (`borrar`); the returns it named (`carriedBack`) and those made here (`volver`). A return answers
// the deletion of its id and fingerprint, and a deletion made here since outdates a return; a deletion whose macro is
// in the list again as it was is no deletion any more.
export function storeNotes(list, { before = [], carried = [], carriedBack = [] } = {}, { borrar = [], volver = [] } = {}) {
  const now = new Map(macroFingerprints(list).map((f) => [f.id, f.crc]));
  const made = (Array.isArray(before) ? before : []).filter((f) => Number.isInteger(f?.id) && !now.has(f.id))
    .map((f) => ({ id: f.id, crc: f.crc }));
  const back = vetReturns(volver);
  const answered = new Set(back.map(noteKey));
  const fresh = vetDeletions(borrar);
  const outdated = new Set(fresh.map(noteKey));
  const deleted = vetDeletions([...[...vetDeletions(carried), ...made].filter((d) => !answered.has(noteKey(d))), ...fresh]
    .filter((d) => now.get(d.id) !== d.crc));
  const returned = vetReturns([...vetReturns(carriedBack).filter((r) => !outdated.has(noteKey(r))), ...back]);
  return { deleted, returned };
}

async function deflate(bytes) {
  const stream = new Blob([bytes]).stream().pipeThrough(new globalThis.CompressionStream('deflate-raw'));
  return new Uint8Array(await new Response(stream).arrayBuffer());
}

// The compressed body goes to the inflater this much at a time: what one piece inflates to stays small (DEFLATE
// grows a byte to at most about a thousand), so a body that grows past the limit is stopped a piece after it.
const INFLATE_PIECE = 1024;

// Inflates, refusing a body that grows beyond the limit instead of holding it all.
async function inflate(bytes, limit) {
  let at = 0;
  const pieces = new ReadableStream({
    pull(controller) {
      if (at >= bytes.length) {
        controller.close();
        return;
      }
      controller.enqueue(bytes.slice(at, at + INFLATE_PIECE));
      at += INFLATE_PIECE;
    },
  }, { highWaterMark: 0 });
  const reader = pieces.pipeThrough(new globalThis.DecompressionStream('deflate-raw')).getReader();
  const parts = [];
  let total = 0;
  try {
    for (;;) {
      const { done, value } = await reader.read();
      if (done) break;
      total += value.length;
      if (total > limit) throw new Error(UNRECOGNISED_TEXT);
      parts.push(value);
    }
  } catch (err) {
    reader.cancel().catch(() => {});
    throw err.message === UNRECOGNISED_TEXT ? err : new Error(UNRECOGNISED_TEXT);
  }
  const out = new Uint8Array(total);
  let into = 0;
  for (const p of parts) {
    out.set(p, into);
    into += p.length;
  }
  return out;
}

export async function encodeMacroStore(macros, { compress = hasDeflateStreams(), deleted = [], returned = [] } = {}) {
  const body = text.encode(canonicalBody(macros, deleted, returned));
  const packed = compress ? await deflate(body) : body;
  const out = new Uint8Array(5 + packed.length);
  out.set(text.encode(STORE_MAGIC), 0);
  out[3] = STORE_VERSION;
  out[4] = compress ? 1 : 0;
  out.set(packed, 5);
  return out;
}

// The entries of a blob the page can keep, and those it cannot with why ({macros, skipped}, vetMacroEntries): an
// odd entry (an id that is not a whole number, one repeated, one nested past all measure) never takes the rest.
// `deleted`: the deletions it names (vetDeletions); `returned`: the returns (vetReturns).
export async function decodeMacroStoreEntries(blob, { decompress = hasDeflateStreams(), limit = MAX_STORE_BODY } = {}) {
  const b = blob instanceof Uint8Array ? blob : Uint8Array.from(blob ?? []);
  if (b.length < 5 || b[0] !== 0x44 || b[1] !== 0x4d || b[2] !== 0x42) throw new Error(UNRECOGNISED_TEXT);
  if (b[3] > STORE_VERSION) throw new Error(NEWER_TEXT);
  let body = b.subarray(5);
  if (b[4] & 1) {
    if (!decompress) throw new Error(NO_INFLATE_TEXT);
    body = await inflate(body, limit);
  } else if (body.length > limit) {
    throw new Error(UNRECOGNISED_TEXT);
  }
  let doc;
  try {
    doc = JSON.parse(untext.decode(body));
  } catch {
    throw new Error(NO_LIST_TEXT);
  }
  if (!Array.isArray(doc?.macros)) throw new Error(NO_LIST_TEXT);
  return { ...vetMacroEntries(doc.macros), deleted: vetDeletions(doc.borradas), returned: vetReturns(doc.vueltas) };
}

export async function decodeMacroStore(blob, options = {}) {
  return (await decodeMacroStoreEntries(blob, options)).macros;
}

// What a read set aside of the keyboard's store, in words; null when nothing.
export const skippedNotice = (skipped) => skippedWords('El almacén de macros del teclado', skipped);

// What the configuration keeps of the list a keyboard's store holds, to tell later what a list changed since:
// each entry's id, name and the CRC-32 of its canonical text, by id.
export function macroFingerprints(macros) {
  return (Array.isArray(macros) ? macros : []).filter((m) => m && typeof m === 'object' && Number.isInteger(m.id)).slice().sort(byId)
    .map((m) => ({ id: m.id, name: typeof m.name === 'string' ? m.name : '', crc: macroCrc(m) }));
}

const quoted = (name) => `«${String(name ?? '').trim() || 'sin nombre'}»`;

// What `macros` changed from the store whose entries are `known` (its fingerprints), one phrase a macro: «name»,
// «name» (antes «old»), «name» (nueva), «name» (borrada). Without fingerprints (the list never met its store)
// every macro of the list is named.
export function macroChanges(macros, known) {
  const list = (Array.isArray(macros) ? macros : []).filter((m) => m && typeof m === 'object' && Number.isInteger(m.id));
  if (!Array.isArray(known)) return list.slice().sort(byId).map((m) => quoted(m.name));
  const mine = new Map(macroFingerprints(list).map((f) => [f.id, f]));
  const was = new Map(known.filter((f) => Number.isInteger(f?.id)).map((f) => [f.id, f]));
  const out = [];
  for (const id of [...new Set([...mine.keys(), ...was.keys()])].sort((a, b) => a - b)) {
    const now = mine.get(id);
    const before = was.get(id);
    if (!before) out.push(`${quoted(now.name)} (nueva)`);
    else if (!now) out.push(`${quoted(before.name)} (borrada)`);
    else if (now.name !== before.name) out.push(`${quoted(now.name)} (antes ${quoted(before.name)})`);
    else if (now.crc !== before.crc) out.push(quoted(now.name));
  }
  return out;
}

// The phrases of macroChanges as a text: "la macro «A»", "las macros «A», «B» y «C»".
export function macroChangesText(phrases) {
  const list = Array.isArray(phrases) ? phrases : [];
  if (list.length === 0) return 'las macros';
  if (list.length === 1) return `la macro ${list[0]}`;
  return `las macros ${list.slice(0, -1).join(', ')} y ${list.at(-1)}`;
}

// The stored entries replace the local ones with the same id (the keyboard carries its macros between PCs).
export function mergeStoredMacros(local, stored) {
  const out = new Map();
  for (const m of Array.isArray(local) ? local : []) if (m && typeof m === 'object') out.set(m.id, m);
  let changed = 0;
  for (const m of Array.isArray(stored) ? stored : []) {
    const mine = out.get(m.id);
    if (!mine || canonical(mine) !== canonical(m)) changed++;
    out.set(m.id, m);
  }
  return { macros: [...out.values()].sort(byId), changed };
}

const fingerprintOf = macroCrc;
// A note list of a "macroStore" (this PC's notes of deletions: "borrar", "volver", "mias"), its odd entries left out.
const notesOf = (known, key) => (Array.isArray(known?.[key]) ? known[key] : []).filter((d) => Number.isSafeInteger(d?.id) && Number.isInteger(d?.crc));
// `fields` for "macroStore" without the note lists that are empty and were so already: a configuration that never
// held a deletion's note stays as it was.
const NOTE_KEYS = ['vueltas', 'borrar', 'volver', 'mias'];
function withNotes(fields, known) {
  const out = { ...fields };
  for (const key of NOTE_KEYS) if (Array.isArray(out[key]) && !out[key].length && !notesOf(known, key).length) delete out[key];
  return out;
}
// The ids a macro's call steps name.
const callsOf = (m) => (Array.isArray(m?.actions) ? m.actions : [])
  .filter((s) => s?.type === 'call' && Number.isInteger(s.macro)).map((s) => s.macro);
const shownName = (m) => quoted(typeof m?.name === 'string' && m.name.trim() ? m.name : `Macro ${m?.id}`);
// A macro's canonical text but for its id: the same macro under another id.
const bodyOf = (m) => canonical({ ...m, id: 0 });

// The keyboard's store merged into the PC's list, each id decided by which side changed it since the list last
// met that store (`known`: that store's fingerprints, macroFingerprints; none when the list never met it):
// - only the store changed it: the store's (`replaced` names the id). The PC's version goes to the withdrawn macros
//   (`withdrawn`) only when it is one of this PC's own (the list never met a store holding it); one the known store
//   held is an older copy of the store's and goes without a word;
// - only the PC changed it (made or changed while the keyboard was away): the PC's, to be written to the store;
// - both changed it, or the PC made it and no store known held it, and the store holds another macro there (one of
//   another name): the store's keeps the id and the PC's takes a free one (`moved`: {from, to, entry}); one of the
//   same name is taken for an older version of the store's, and withdrawn;
// - the store names it deleted (`deletions`: its {id, crc}, the CRC that of the macro this PC knew at that id, or
//   of the PC's own; where the store lacks the id, of any version there): deleted elsewhere. Unchanged here, it leaves the list too (`deleted`, and withdrawn); changed
//   here since, it is kept, to be written back (`kept`); unchanged here but still run here (an id of `taken`, or
//   called by a macro the list keeps), it is kept too, written back (`inUse`). Where the store holds another macro
//   at its id since (the id taken again elsewhere), that one takes the id (`replaced`), and one kept moves;
// - the store lacks it without naming it deleted (emptied, replaced, read back shorter, written from an older
//   list, another keyboard): kept, to be written back, without a word;
// - the known store held it and the list now lacks it: deleted here. Unchanged in the store, it stays deleted (the
//   store loses it at the next write); changed there since, the store's comes back (`back`).
// `editing`: ids whose macro has changes not saved yet (an open editor's), which count as changed on the PC.
// `taken`: the ids keys, knobs, variants and archived profiles known here run: no moved macro takes one, and a
// macro deleted elsewhere that one of them runs stays.
// `slots`: ids whose keyboard slot holds another PC's macro that the store does not list (a store write refused
// there): a macro of the PC's there that the store lacks and no store known held (made while the keyboard was away)
// moves to a free id (`moved`, with `slot`), leaving the slot to what runs it.
// Other entries the PC lacks are added. `changed` counts the store's entries that were missing from the list or
// differed there, and the entries deleted; the result is sorted by id.
export function mergeWithStore(local, stored, { known = null, editing = [], taken = [], deletions = [], slots = [] } = {}) {
  const mine = new Map();
  for (const m of Array.isArray(local) ? local : []) if (m && typeof m === 'object') mine.set(m.id, m);
  const theirs = new Map();
  for (const m of Array.isArray(stored) ? stored : []) if (m && typeof m === 'object') theirs.set(m.id, m);
  const was = Array.isArray(known) ? new Map(known.filter((f) => Number.isInteger(f?.id)).map((f) => [f.id, f.crc])) : null;
  const edited = new Set(editing);
  const changedHere = (id, entry) => edited.has(id) || fingerprintOf(entry) !== was?.get(id);
  const tombs = new Map();
  for (const d of vetDeletions(deletions)) tombs.set(d.id, (tombs.get(d.id) ?? new Set()).add(d.crc));
  // Whether the store names the PC's macro at `id` deleted: the version deleted is the one the PC knew there or its
  // own; or the store lacks the id, and names it deleted in whatever version, and the PC knew a macro there. And
  // whether the PC changed it since: neither as it knew it nor the version deleted.
  const deletedThere = (id, entry) => {
    const named = tombs.get(id);
    if (!named) return false;
    if (named.has(was?.get(id)) || named.has(fingerprintOf(entry))) return true;
    return !theirs.has(id) && !!was?.has(id);
  };
  const changedSinceDeleted = (id, entry) => edited.has(id)
    || (fingerprintOf(entry) !== was?.get(id) && !tombs.get(id)?.has(fingerprintOf(entry)));
  // Deleted elsewhere and unchanged here, by id: those the store holds another macro at (`displaced`) and not.
  const gone = new Map();
  const displaced = new Set();
  const out = new Map(mine);
  const toMove = [];
  const withdrawn = [];
  const replaced = [];
  const deleted = [];
  const kept = [];
  const back = [];
  let changed = 0;
  for (const [id, theirsNow] of theirs) {
    const mineNow = mine.get(id);
    out.set(id, theirsNow);
    if (mineNow && canonical(mineNow) === canonical(theirsNow)) continue;
    if (!mineNow) {
      const before = was?.get(id);
      // Deleted here since the known store, which still holds it as it was: the deletion goes to the store.
      if (before !== undefined && fingerprintOf(theirsNow) === before) {
        out.delete(id);
        continue;
      }
      // Deleted here, changed elsewhere since: the other's change comes back, named.
      if (before !== undefined) back.push(theirsNow);
      changed++;
      continue;
    }
    // Deleted elsewhere, its id taken by another macro since: the store's keeps the id; the PC's leaves, or, changed
    // here since, moves.
    if (deletedThere(id, mineNow)) {
      changed++;
      if (changedSinceDeleted(id, mineNow)) {
        kept.push(mineNow);
        toMove.push(mineNow);
      } else {
        replaced.push(id);
        gone.set(id, mineNow);
        displaced.add(id);
      }
      continue;
    }
    const before = was?.get(id);
    const pcChanged = before === undefined || changedHere(id, mineNow);
    const storeChanged = before === undefined || fingerprintOf(theirsNow) !== before;
    // Without a fingerprint, a macro of the same name at the same id is taken for another version of the store's.
    const sameMacro = before === undefined && !edited.has(id) && String(mineNow.name ?? '') === String(theirsNow.name ?? '');
    if (!pcChanged || sameMacro) {
      changed++;
      replaced.push(id);
      if (pcChanged) withdrawn.push({ entry: mineNow, by: theirsNow });
    } else if (!storeChanged) {
      out.set(id, mineNow);
    } else {
      changed++;
      toMove.push(mineNow);
    }
  }
  const othersSlots = new Set(slots);
  for (const [id, mineNow] of mine) {
    if (theirs.has(id) || was?.has(id) || !othersSlots.has(id)) continue;
    out.delete(id);
    changed++;
    toMove.push(mineNow);
  }
  for (const [id, mineNow] of mine) {
    if (theirs.has(id) || !deletedThere(id, mineNow)) continue;
    if (changedSinceDeleted(id, mineNow)) kept.push(mineNow);
    else gone.set(id, mineNow);
  }
  // Deleted elsewhere, unchanged here, and the store holds it as it is under another id that this list lacks it at
  // (a copy restored there under a free id): it is that one, not gone; it moves there (`moved`, with `found`), and
  // what runs it here follows.
  const sameBody = new Map();
  if (gone.size) {
    for (const [id, theirsNow] of theirs) {
      if (mine.has(id) && canonical(mine.get(id)) === canonical(theirsNow)) continue;
      const body = bodyOf(theirsNow);
      if (!sameBody.has(body)) sameBody.set(body, id);
    }
  }
  const found = [];
  for (const [id, mineNow] of [...gone]) {
    const to = sameBody.get(bodyOf(mineNow));
    if (to === undefined || to === id) continue;
    gone.delete(id);
    found.push({ from: id, to, entry: theirs.get(to), ...(theirs.has(id) ? { by: theirs.get(id) } : {}), found: true });
    if (!displaced.has(id)) {
      out.delete(id);
      changed++;
    }
  }
  // Deleted elsewhere but still run here (a key, knob, variant or archived profile known here, or a call of a
  // macro the list keeps, directly or through others): it stays, to be written back (`inUse`).
  const reached = new Set();
  const queue = [...taken, ...[...out.values(), ...toMove].filter((e) => !gone.has(e?.id) || displaced.has(e?.id)).flatMap(callsOf)];
  // Walked by index, each id once: a store's macro may hold any number of call steps.
  for (let at = 0; at < queue.length; at++) {
    const id = queue[at];
    if (reached.has(id)) continue;
    reached.add(id);
    if (gone.has(id)) for (const callee of callsOf(gone.get(id))) queue.push(callee);
  }
  const inUse = [];
  for (const [id, mineNow] of gone) {
    if (reached.has(id)) {
      inUse.push(mineNow);
      // what runs it follows it to a free id
      if (displaced.has(id)) toMove.push(mineNow);
      continue;
    }
    withdrawn.push({ entry: mineNow, by: null });
    if (displaced.has(id)) continue;
    out.delete(id);
    changed++;
    deleted.push(mineNow);
  }
  const busy = new Set([...out.keys(), ...taken, ...othersSlots]);
  const moved = [];
  let free = 1;
  for (const entry of toMove) {
    while (busy.has(free)) free++;
    busy.add(free);
    const copy = { ...entry, id: free };
    out.set(free, copy);
    moved.push({ from: entry.id, to: free, entry: copy, by: theirs.get(entry.id), ...(theirs.has(entry.id) ? {} : { slot: true }) });
  }
  moved.push(...found);
  return { macros: [...out.values()].sort(byId), changed, moved, withdrawn, replaced, deleted, kept, inUse, back };
}

// Why a macro deleted here came back: a return another PC named (RETURN_REASONS), or the store lacking the deletion
// with all the deletions it keeps ("lleno") or with fewer (an older list wrote it: "anterior").
const CAME_BACK = {
  cambio: 'en otro se había cambiado',
  uso: 'en otro se sigue usando',
  recuperada: 'en otro se recuperó',
  lleno: `el teclado solo recuerda las ${DELETIONS_KEPT} últimas borradas`,
  anterior: 'el teclado recibió una lista anterior',
};

// What a merge moved, withdrew, deleted, and kept or brought back against a deletion, told in words; null when it
// did none of that. `home`: macros deleted here that came back, each {entry, why, from} (CAME_BACK; `from`, the id it
// was deleted at, named beside the one it came back under when they differ).
// `usesOf(id)`: the places that run a macro, in words ("Variación … · tecla 3"), named for one kept in use.
export function mergeNotice({ moved = [], withdrawn = [], kept = [], inUse = [], back = [], home = [] } = {}, { usesOf = null } = {}) {
  const where = (m) => {
    const uses = (usesOf?.(m.id) ?? []).filter((u) => typeof u === 'string' && u);
    return uses.length ? ` (${uses.join(', ')})` : '';
  };
  const phrases = [
    ...moved.map((m) => {
      if (m.slot) return `${shownName(m.entry)} pasa a ser la macro ${m.to}, porque en la ${m.from} el teclado tiene otra macro que no está en su almacén${where({ id: m.from })}`;
      if (!m.by) return `${shownName(m.entry)} pasa a ser la macro ${m.to}, como en el teclado`;
      return `${shownName(m.entry)} pasa a ser la macro ${m.to}, porque el teclado tiene ${shownName(m.by)} en la ${m.from}`;
    }),
    ...withdrawn.map((w) => (w.by
      ? `${shownName(w.by)} del teclado sustituye a ${shownName(w.entry)} de este PC, que queda entre las macros retiradas`
      : `${shownName(w.entry)} se borró en otro PC y sale también de este; queda entre las macros retiradas`)),
    ...kept.map((m) => `${shownName(m)} se borró en otro PC, pero aquí se había cambiado: se queda y vuelve al teclado`),
    ...inUse.map((m) => `${shownName(m)} se borró en otro PC, pero aquí se sigue usando${where(m)}: se queda y vuelve al teclado`),
    ...[...back.map((entry) => ({ entry, why: 'cambio' })), ...home]
      .map(({ entry, why, from }) => `${shownName(entry)} se borró en este PC, pero ${CAME_BACK[why] ?? CAME_BACK.anterior}: vuelve`
        + `${Number.isInteger(from) && entry.id !== from ? ` como la macro ${entry.id}` : ''}`),
  ];
  if (!phrases.length) return null;
  return `Al juntar las macros del teclado con las de este PC: ${phrases.join('; ')}.`;
}

export function createMacroStore(deps = {}) {
  const config = deps.config;
  const store = deps.state?.store ?? {};
  const client = deps.client;
  const macros = deps.macros;
  const timers = deps.timers ?? globalThis;
  const encodeOptions = deps.compress === undefined ? {} : { compress: !!deps.compress };
  const locked = () => !!deps.locked?.();
  // The browser edition keeps a list for each port name, and a list kept for a keyboard that went may be taken back
  // (setBack, given only there).
  const browserEdition = () => typeof deps.setBack === 'function';

  let timer = null;
  let running = null;
  // The last blob a write sent ({len, crc, since, list}), what a late look compares the store with; the late look's
  // timer; the wake-up of a write waiting to look again (the user asks for the save meanwhile).
  let lastSent = null;
  let lateTimer = null;
  let wake = null;
  let again = false;
  let readThisConnection = false;
  // Why the last read of the store in this connection failed (null: none failed, or one succeeded since). Until a
  // read succeeds nothing of a macro is written to the keyboard, and a save is kept on the PC.
  let readFailure = null;
  // The connections seen so far: a read that fails after its keyboard went speaks for no connection.
  let connections = 0;
  // A save was told kept on the PC (the store could not be read, or its write failed): the write that takes it
  // there is told.
  let owed = false;
  // The connection in which a read's write was last told as leaving them on the PC.
  let stillToldAt = -1;
  // What this connection knows the keyboard's store holds (it read it or wrote it): its CRC and its list.
  let inStore = null;
  // Changes announced from outside the model's writes (a list the backend wrote): with the model's count of list
  // writes, what a finished write compares against to know whether the store still lacks something.
  let outsideMarks = 0;
  const changeCount = () => macros.writesSent() + outsideMarks;

  const available = () => !!store.connected && !!store.deviceInfo && hasFeature(store.deviceInfo, 'macroStore');
  // What the configuration says of the store changes what the save button says: the page is told.
  const remember = (fields) => Promise.resolve().then(() => config.patch({ macroStore: fields })).catch(() => {})
    .then(() => store.notify?.());
  // The list holds changes the keyboard's store lacks ("pending" on a list that has met that store).
  const behind = () => {
    const known = config.get?.()?.macroStore;
    return available() && known?.pending === true && typeof known.crc === 'number';
  };

  // The delayed write's outcome for whoever waits on it (storeWritten): {promise, settle(write)}, from the time
  // it is armed until it runs, or is dropped with the keyboard's going.
  let next = null;
  const nextWrite = () => {
    if (!next) {
      let settle = () => {};
      const promise = new Promise((resolve) => {
        settle = resolve;
      });
      // nobody may be waiting on it
      promise.catch(() => {});
      next = { promise, settle };
    }
    return next;
  };
  const startNext = (write) => {
    const waiting = next;
    next = null;
    waiting?.settle(write);
    // Whoever waited was told it failed: a later write that takes the list there is told too.
    if (waiting) write.catch(() => {
      owed = true;
    });
    return write;
  };

  client?.onDeviceEvent?.('disconnected', () => {
    if (timer !== null) timers.clearTimeout(timer);
    timer = null;
    stopLateLook();
    readThisConnection = false;
    readFailure = null;
    connections += 1;
    inStore = null;
    if (next) startNext(Promise.reject(new Error('el teclado se desconectó antes de tenerlas')));
  });

  // What was kept from a keyboard that could not be written is written once it can (filming mode let it go).
  let wasLocked = locked();
  store.subscribe?.(() => {
    const now = locked();
    if (wasLocked && !now && readThisConnection && timer === null && behind()) armWrite();
    wasLocked = now;
  });

  // What the keyboard now holds (`list`, the list the blob was made from, and the deletions and returns it named);
  // "pending" goes only when the configuration has not changed since the blob was made. The notes of this PC's
  // the blob carried (`sent`: its "borrar" and "volver") are in the store now.
  const held = (crc, since, list, deleted = [], returned = [], sent = null) => {
    inStore = { crc, list, deleted, returned };
    const fields = withNotes({ crc, macros: macroFingerprints(list), borradas: deleted, vueltas: returned, ...notesLeft(sent) }, config.get?.()?.macroStore);
    const caughtUp = changeCount() === since;
    if (caughtUp && owed) {
      owed = false;
      deps.tell?.(CAUGHT_UP_TEXT);
    }
    return remember(caughtUp ? { ...fields, pending: false } : fields);
  };

  // This PC's notes of deletions ("borrar", "volver") that `sent` did not carry: those made since it was made.
  function notesLeft(sent) {
    if (!sent) return {};
    const known = config.get?.()?.macroStore ?? {};
    const carried = (key) => new Set(sent[key].map((d) => noteKey(d)));
    const left = (key) => notesOf(known, key).filter((d) => !carried(key).has(noteKey(d)));
    return { borrar: left('borrar'), volver: left('volver') };
  }

  // What a merge of the store's `stored` (naming `deleted` and `returned`) into the list `local` of a "macroStore"
  // `known` changes of this PC's notes of deletions ({fields, owed, home}):
  // - the deletions it undid here go to the store as returns ("volver"): `kept`, changed here since ("cambio");
  //   `inUse`, still run here ("uso");
  // - a deletion made here not in the store yet ("borrar") whose macro the store holds changed since (another PC's
  //   change) is not written: the change comes back, told, as when the list lacks it (`back`);
  // - a deletion made here ("mias") whose macro came back is told once (`home`, {entry, why}): the store names its
  //   return, or holds it again as it was without naming the deletion (it keeps DELETIONS_KEPT: "lleno"; with fewer,
  //   an older list wrote it: "anterior").
  // `owed`: notes the store lacks are left to write.
  function notesAfterMerge(known, local, merged, stored, deleted, returned) {
    const tombs = vetDeletions(deleted);
    // Where the merge moved this PC's macros: a return names the id its macro has in the store.
    const movedTo = new Map(merged.moved.map((x) => [x.from, x.to]));
    const at = (id, ahora) => {
      const now = movedTo.get(ahora ?? id) ?? ahora;
      return Number.isInteger(now) && now !== id ? { ahora: now } : {};
    };
    const answer = (por) => (entry) => {
      const named = tombs.filter((d) => d.id === entry.id);
      const d = named.find((x) => x.crc === fingerprintOf(entry)) ?? named.at(-1);
      return d ? [{ id: d.id, crc: d.crc, por, ...at(d.id) }] : [];
    };
    const volver = [...notesOf(known, 'volver').map((v) => {
      const { ahora, ...rest } = v;
      return { ...rest, ...at(v.id, ahora) };
    }), ...merged.kept.flatMap(answer('cambio')), ...merged.inUse.flatMap(answer('uso'))];
    const theirs = new Map(macroFingerprints(stored).map((f) => [f.id, f.crc]));
    const mine = new Map(macroFingerprints(local).map((f) => [f.id, f.crc]));
    const named = new Set(tombs.map(noteKey));
    const out = new Map(merged.macros.map((m) => [m.id, m]));
    const backIds = new Set(merged.back.map((m) => m.id));
    const home = [];
    const lost = new Set();
    const borrar = notesOf(known, 'borrar').filter((d) => {
      const now = theirs.get(d.id);
      if (now === undefined || now === d.crc || now === mine.get(d.id)) return true;
      lost.add(d.id);
      if (!named.has(noteKey(d)) && !backIds.has(d.id) && out.has(d.id)) home.push({ entry: out.get(d.id), why: 'cambio' });
      return false;
    });
    const pendingKeys = new Set(borrar.map(noteKey));
    const backs = new Map(vetReturns(returned).map((r) => [noteKey(r), r]));
    // The macro a return of a deletion made here names, as the merged list holds it, or null (gone again since): at
    // the id it came back under; a return that does not say (an older program's) at its own id, brought by the store,
    // else the store's new one of its name.
    const cameFrom = (d, r) => {
      if (Number.isInteger(r.ahora)) return out.get(r.ahora) ?? null;
      if (out.has(d.id) && !mine.has(d.id)) return out.get(d.id);
      const name = String(d.name ?? '').trim();
      return [...out.values()].find((m) => !mine.has(m.id) && String(m.name ?? '').trim() === name) ?? null;
    };
    const mias = notesOf(known, 'mias').filter((d) => {
      if (pendingKeys.has(noteKey(d))) return true;
      if (lost.has(d.id) || backIds.has(d.id)) return false;
      const r = backs.get(noteKey(d));
      if (r) {
        // one gone again since is not told as coming back
        const entry = cameFrom(d, r);
        if (entry) home.push({ entry, why: r.por, from: d.id });
        return false;
      }
      const entry = out.get(d.id);
      if (!entry || mine.has(d.id) || fingerprintOf(entry) !== d.crc) return true;
      home.push({ entry, why: tombs.length >= DELETIONS_KEPT ? 'lleno' : 'anterior', from: d.id });
      return false;
    });
    return { fields: { borrar, volver, mias }, owed: borrar.length > 0 || volver.length > 0, home };
  }

  async function writeRound() {
    const since = changeCount();
    const list = macros.savedMacros();
    // The deletions and returns the store names: those it named, its macros the list lacks (deleted here), and this
    // PC's notes of deletions made and undone here.
    const known = config.get?.()?.macroStore ?? {};
    const sent = { borrar: notesOf(known, 'borrar'), volver: notesOf(known, 'volver') };
    const before = inStore ? { before: macroFingerprints(inStore.list), carried: inStore.deleted, carriedBack: inStore.returned }
      : { before: known.macros, carried: known.borradas, carriedBack: known.vueltas };
    let { deleted, returned } = storeNotes(list, before, sent);
    let blob = await encodeMacroStore(list, { ...encodeOptions, deleted, returned });
    const info = await client.macroStoreInfo();
    if (info.readable === false) throw new Error(UNREADABLE_INFO_TEXT);
    // The list before the deletions: a store with no room for them takes it without (a deletion not named there
    // leaves the macro to other PCs, which write it back).
    if (blob.length > info.max && (deleted.length || returned.length)) {
      deleted = [];
      returned = [];
      blob = await encodeMacroStore(list, encodeOptions);
    }
    const crc = storeCrc(blob);
    if (info.len === blob.length && info.crc === crc) {
      await held(crc, since, list, deleted, returned, sent);
      return;
    }
    if (blob.length > info.max) {
      throw new Error(`las macros ocupan ${Math.ceil(blob.length / 1024)} KB y en el teclado caben ${Math.floor(info.max / 1024)} KB`);
    }
    lastSent = { len: blob.length, crc, since, list, deleted, returned, sent, connection: connections };
    await client.macroStoreBegin(blob.length, crc);
    for (let offset = 0; offset < blob.length; offset += STORE_CHUNK) {
      await client.macroStoreWrite(offset, bytesToHex(blob.subarray(offset, offset + STORE_CHUNK)));
    }
    await client.macroStoreEnd();
    const same = (now) => now.len === blob.length && now.crc === crc;
    let after = await client.macroStoreInfo();
    // A late reply to an earlier question may answer this one: the keyboard is asked once more.
    if (!same(after)) after = await client.macroStoreInfo();
    if (!same(after)) throw new Error('el teclado no ha guardado las macros');
    await held(crc, since, list, deleted, returned, sent);
  }

  // One write at a time; a call while one runs makes it run once more with the list as it is then.
  function writeMacroStore() {
    if (!available() || !readThisConnection || locked()) return Promise.resolve();
    if (running) {
      again = true;
      return running;
    }
    running = (async () => {
      try {
        do {
          again = false;
          await writeRound();
        } while (again);
      } finally {
        running = null;
        store.notify?.();
      }
    })();
    return running;
  }

  // marked: the configuration write that changed the list already set "pending"; otherwise (a list written
  // elsewhere) it is set here.
  function scheduleStoreWrite({ marked = false } = {}) {
    if (!marked) {
      outsideMarks++;
      remember({ pending: true });
    }
    if (unreadable()) owed = true;
    // The browser edition tells by this a list kept for a store it could not read yet from one of a keyboard that
    // has no store (whose "pending" never clears): the former waits for a keyboard (see setBack).
    if (browserEdition() && unread()) remember({ unread: true });
    armWrite();
    store.notify?.();
  }

  // How the store's entries are merged into a list whose "macroStore" is `known`, the store naming `deletions`: by
  // what each side changed since that store, the open editor's unsaved macro counting as changed here; a macro moved
  // off an id the store holds takes none that a key or knob runs, nor one of `slots` (see mergeWithStore).
  const mergeOptions = (known, deletions, slots = []) => ({
    known: Array.isArray(known?.macros) ? known.macros : null,
    deletions,
    slots,
    editing: [...(deps.editing?.() ?? [])],
    taken: [...(macros.idsKeysUse?.() ?? [])],
  });
  // What the list's write carries besides it: the PC's versions the store replaced, added to the withdrawn macros,
  // and the withdrawn macros the merged list holds again (brought back elsewhere: `returns`, the store's and this PC's)
  // taken out of them; and, for those who hold a macro by its id, the moves, the ids whose macro is now the store's and
  // those deleted.
  async function mergeWrite(merged, returns = []) {
    const out = { moves: merged.moved.map(({ from, to }) => ({ from, to })), replaced: merged.replaced, deleted: merged.deleted.map((m) => m.id) };
    const retired = await macros.withdrawnWith?.(merged.withdrawn.map((w) => w.entry), { list: merged.macros, returns });
    if (retired) out.extra = { macrosRetiradas: retired };
    return out;
  }
  // Told once what held a moved macro follows it (the model's moves heard): the notice names those too.
  function tellMerge(merged) {
    const usesOf = (id) => (macros.macroUsages?.(id) ?? []).map((u) => u?.texto);
    const notice = mergeNotice(merged, { usesOf });
    if (!notice) return;
    const words = `${notice}${deps.followers?.(merged.moved) ?? ''}`;
    deps.log?.info?.(`[macros] ${words}`);
    try {
      deps.tell?.(words);
    } catch {
      // the console has it
    }
  }

  // Whether the keyboard in use has a store this connection has not read yet: nothing is written to it until it
  // has (what it holds is merged into the list first, never written over).
  const unread = () => available() && !readThisConnection;
  // Whether the keyboard's store could not be read in this connection (and has not been since).
  const unreadable = () => unread() && readFailure !== null;

  // The delayed write. While a job holds the device it is put off again: a job that wants the store written
  // flushes it itself, as part of the job. Due while the store is unread, it is left to the read (syncMacroStore),
  // which makes it once what the store holds is in the list; whoever waits for it (storeWritten) waits until then.
  function armWrite() {
    if (timer !== null) timers.clearTimeout(timer);
    nextWrite();
    timer = timers.setTimeout(() => {
      timer = null;
      if (deps.jobs?.busy()) armWrite();
      else if (!unread()) startNext(writeLooked()).catch(() => {});
    }, STORE_WRITE_DELAY_MS);
  }

  // The write, looked at again after a failure for want of an answer (see STORE_RECHECK_MS): the keyboard may
  // have taken it late, and it is not called failed then. A keyboard gone meanwhile ends it with that failure.
  async function writeLooked() {
    stopLateLook();
    for (let round = 0; ; round++) {
      const connection = connections;
      try {
        return await writeMacroStore();
      } catch (err) {
        if (err?.unanswered !== true) throw err;
        if (round >= STORE_RECHECKS) {
          lookLater(STORE_LATE_LOOKS);
          throw err;
        }
        await new Promise((resolve) => {
          wake = resolve;
          timers.setTimeout(resolve, STORE_RECHECK_MS);
        });
        wake = null;
        if (connection !== connections || !available() || !readThisConnection) throw err;
      }
    }
  }

  // The late look (STORE_LATE_LOOK_MS): only the store's length and CRC are asked for. Holding the blob last sent,
  // the list is in the store (and a save told kept on the PC is told there now); another answer ends the looks (the
  // next save, or the user's, writes it again); none, and it looks again, `left` more times.
  function lookLater(left) {
    stopLateLook();
    if (left <= 0) return;
    const sent = lastSent;
    lateTimer = timers.setTimeout(async () => {
      lateTimer = null;
      if (!sent || sent !== lastSent || sent.connection !== connections || !behind() || running || timer !== null) return;
      let now;
      try {
        now = await client.macroStoreInfo();
      } catch (err) {
        if (err?.unanswered === true) lookLater(left - 1);
        return;
      }
      if (sent !== lastSent || sent.connection !== connections || running) return;
      if (now?.len === sent.len && now?.crc === sent.crc) await held(sent.crc, sent.since, sent.list, sent.deleted, sent.returned, sent.sent);
    }, STORE_LATE_LOOK_MS);
  }
  function stopLateLook() {
    if (lateTimer !== null) timers.clearTimeout(lateTimer);
    lateTimer = null;
  }

  // The user asks for the save (the save button) while the list is behind the keyboard's store: a write waiting to
  // look again does so now; one due is made now; otherwise one is made. Settles as that write does.
  function storeSaveNow() {
    if (!behind() || !readThisConnection || locked()) return Promise.resolve();
    if (wake) {
      wake();
      return running ?? Promise.resolve();
    }
    if (running) return running;
    if (timer !== null) return flushStoreWrite();
    return startNext(writeLooked());
  }

  function flushStoreWrite() {
    // Nothing before the store is read: the write stays due for then.
    if (unread()) return Promise.resolve();
    if (timer !== null) {
      timers.clearTimeout(timer);
      timer = null;
      return startNext(writeMacroStore());
    }
    return running ?? Promise.resolve();
  }

  // Settled once the keyboard's store has answered the write that carries the list as it is now (the delayed
  // one, at its time), or at once when none is due; rejects with that write's failure.
  // A store that could not be read takes nothing: that is answered at once, with why.
  function storeWritten() {
    if (unreadable()) return Promise.reject(new Error(readFailure));
    if (timer !== null || next) return nextWrite().promise;
    return running ?? Promise.resolve();
  }

  async function readMacroStoreBlob(length) {
    const bytes = new Uint8Array(length);
    for (let offset = 0; offset < length; offset += STORE_CHUNK) {
      const part = await client.macroStoreRead(offset, Math.min(STORE_CHUNK, length - offset));
      bytes.set(Uint8Array.from(part).subarray(0, length - offset), offset);
    }
    return bytes;
  }

  // Reads the keyboard's store and merges it into the list; answers how many entries it changed. A read that fails
  // leaves the store unread, says why (storeReadFailure) and answers whoever waits for a write (storeWritten).
  async function syncMacroStore() {
    if (!available()) return 0;
    const connection = connections;
    try {
      return await readAndMerge();
    } catch (err) {
      if (connection === connections && !readThisConnection) {
        readFailure = String(err?.message ?? err) || 'error desconocido';
        if (next) startNext(Promise.reject(new Error(readFailure)));
        store.notify?.();
      }
      throw err;
    }
  }

  // A store refused as it is (not one damaged on the way: its CRC was right) is read once per connection: asked
  // again with the same length and CRC, it is refused at once for the same reason.
  let refused = null;
  // The entries of the keyboard's store described by `info` that the page can keep; those it cannot are named.
  async function readStoreEntries(info) {
    const same = (r) => r && r.connection === connections && r.crc === info.crc && r.len === info.len;
    if (same(refused)) throw new Error(refused.message);
    const bytes = await readMacroStoreBlob(info.len);
    if (storeCrc(bytes) !== info.crc) throw new Error(DAMAGED_TEXT);
    let read;
    try {
      read = await decodeMacroStoreEntries(bytes);
    } catch (err) {
      refused = { connection: connections, crc: info.crc, len: info.len, message: String(err?.message ?? err) };
      throw err;
    }
    const words = skippedNotice(read.skipped);
    if (words) {
      deps.log?.warn?.(`[macros] ${words}`);
      try {
        deps.tell?.(words);
      } catch {
        // the console has it
      }
    }
    return { macros: read.macros, deleted: read.deleted, returned: read.returned };
  }

  async function readAndMerge() {
    await macros.loadMacros();
    let doc = config.get?.() ?? {};
    let known = doc.macroStore && typeof doc.macroStore === 'object' ? doc.macroStore : {};
    const info = await client.macroStoreInfo();
    if (info.readable === false) throw new Error(UNREADABLE_INFO_TEXT);
    // A list that never met this keyboard's store may be one it left under another name with changes it never got:
    // taken back only when the store is as it was then and the user says so (an empty store tells no keyboard
    // apart, and neither does one the same as another's: the user is asked all the same).
    if (typeof known.crc !== 'number' && deps.setBack && (await deps.setBack(info.crc))) {
      await macros.loadMacros();
      doc = config.get?.() ?? {};
      known = doc.macroStore && typeof doc.macroStore === 'object' ? doc.macroStore : {};
      // Its changes were told kept on the PC: the write that takes them there is told (a list taken with none, as it
      // last met a store, owes nothing).
      owed = known.pending === true;
    } else if (known.pending !== true) {
      // A list with nothing the store lacks owes nothing (in the browser edition, a keyboard under a new port name
      // starts from a list of its own, not the one that was told kept).
      owed = false;
    }
    let pending = known.pending === true;
    let changed = 0;
    const knownCrc = typeof known.crc === 'number' ? known.crc >>> 0 : null;
    // Macros made here while the keyboard was away whose ids' slots hold another PC's macro the store lacks: they
    // move off them (the store is read and merged for it, even as last known). Only on a list that met a store: what
    // one never met is looked at against the store's entries alone.
    const knownIds = new Set((Array.isArray(known.macros) ? known.macros : []).map((f) => f?.id));
    const madeHere = knownCrc === null ? [] : macros.getMacros().map((m) => m?.id).filter((id) => Number.isInteger(id) && !knownIds.has(id));
    const sane = info.len > 0 && info.len <= info.max && info.len <= MAX_STORE_BODY + 5;
    const slots = sane && madeHere.length ? ((await macros.slotsHoldingOthers?.(madeHere)) ?? []) : [];
    if (info.len > 0 && (info.crc !== knownCrc || slots.length)) {
      if (info.len > info.max || info.len > MAX_STORE_BODY + 5) throw new Error(UNRECOGNISED_TEXT);
      const { macros: stored, deleted, returned } = await readStoreEntries(info);
      inStore = { crc: info.crc, list: stored, deleted, returned };
      const local = macros.getMacros();
      const merged = followMerge(mergeWithStore(local, stored, mergeOptions(known, deleted, slots)), stored);
      const notes = notesAfterMerge(known, local, merged, stored, deleted, returned);
      merged.home = notes.home;
      changed = merged.changed;
      if (canonicalBody(merged.macros) !== canonicalBody(stored) || notes.owed) pending = true;
      const fields = withNotes({ crc: info.crc, pending, macros: macroFingerprints(stored), borradas: deleted, vueltas: returned, ...notes.fields }, known);
      // The store is written from the list the configuration holds: one that lacks an entry of the store (a write
      // of it that was refused) takes the merged list first, or the store would be written without it.
      const saved = new Set(macros.savedMacros().map((m) => canonical(m)));
      if (changed || stored.some((m) => !saved.has(canonical(m)))) {
        // the merged list, what the store then lacks and the PC's versions it replaced, in one write
        await macros.replaceMacros(merged.macros, fields, await mergeWrite(merged, [...returned, ...fields.volver ?? []]));
        store.notify?.();
        tellMerge(merged);
      } else {
        await remember(fields);
        // withdrawn macros the list holds again (brought back elsewhere) are offered no more
        const retired = await macros.withdrawnWith?.([], { list: merged.macros, returns: [...returned, ...fields.volver ?? []] });
        if (retired) await Promise.resolve().then(() => config.patch({ macrosRetiradas: retired })).catch(() => {});
        // a macro deleted elsewhere that this PC changed since stays: said, as it goes back to the store
        tellMerge(merged);
      }
    } else if (info.len === 0) {
      if (macros.getMacros().length) pending = true;
      inStore = { crc: info.crc, list: [], deleted: [], returned: [] };
      // The list has met this keyboard's store, empty: what it changes from now on is known not to be in it.
      if (info.crc !== knownCrc) await remember(withNotes({ crc: info.crc, macros: [], borradas: [], vueltas: [] }, known));
    } else if (!pending) {
      // As the list last met it, with nothing since: the store holds the list.
      inStore = { crc: info.crc, list: structuredClone(macros.savedMacros()), deleted: vetDeletions(known.borradas), returned: vetReturns(known.vueltas) };
    }
    readThisConnection = true;
    readFailure = null;
    store.notify?.();
    // A write that came due before the read is made now, for whoever waits for it.
    const due = next && timer === null;
    if (pending || due) {
      const write = writeMacroStore();
      if (due) startNext(write);
      try {
        await write;
      } catch (err) {
        // Whoever waits for the write hears why. In the browser edition, where such changes may come from a list
        // taken back (setBack) that nobody waits for, they are told still on the PC, once a connection.
        if (browserEdition() && owed && stillToldAt !== connections) {
          stillToldAt = connections;
          deps.tell?.(`${STILL_ON_PC_TEXT}: ${String(err?.message ?? err)}`);
        }
        throw err;
      }
    }
    return changed;
  }

  // `doc` (the configuration just read) when its list did not come from what the store holds now: the list with
  // the store's entries merged in and the store's state, to be written; null when it did, or when that is not
  // known (the store then is read at the next connection).
  async function takeBackFromStore(doc) {
    const known = doc?.macroStore?.crc;
    const fromStore = () => typeof known === 'number' && known >>> 0 === inStore?.crc;
    if (!inStore || !available() || fromStore()) return null;
    // What the list changed that the store has not taken yet goes there first, so that the merge keeps it.
    if (timer !== null || running) await flushStoreWrite().catch(() => {});
    const seen = inStore;
    if (!seen || fromStore()) return null;
    // Written by something else since (a restore): not what this connection knows. A keyboard that does not answer
    // now (busy with a job, gone) leaves the list as read; its store is read at the next connection.
    const now = await Promise.resolve().then(() => client.macroStoreInfo()).catch(() => null);
    if (now?.crc !== seen.crc || inStore !== seen) return null;
    // The file's list as the macro model keeps it (its odd entries left out, told there).
    const local = vetMacroEntries(doc?.macros).macros;
    const merged = followMerge(mergeWithStore(local, seen.list, mergeOptions(doc?.macroStore, seen.deleted)), seen.list);
    const notes = notesAfterMerge(doc?.macroStore, local, merged, seen.list, seen.deleted ?? [], seen.returned ?? []);
    merged.home = notes.home;
    const pending = canonicalBody(merged.macros) !== canonicalBody(seen.list) || notes.owed;
    return {
      macros: merged.macros,
      fields: withNotes({ crc: seen.crc, pending, macros: macroFingerprints(seen.list), borradas: seen.deleted ?? [], vueltas: seen.returned ?? [], ...notes.fields }, doc?.macroStore),
      ...(await mergeWrite(merged, [...(seen.returned ?? []), ...notes.fields.volver])),
      told: () => tellMerge(merged),
    };
  }

  return {
    encodeMacroStore,
    decodeMacroStore,
    mergeStoredMacros,
    mergeWithStore,
    scheduleStoreWrite,
    flushStoreWrite,
    writeMacroStore,
    readMacroStoreBlob,
    syncMacroStore,
    takeBackFromStore,
    emptyMacroStore: () => encodeMacroStore([], encodeOptions),
    writePending: () => timer !== null,
    // Ids the keyboard's store may hold that the list lacks: none once this connection has read it (the merge put
    // its entries in the list; one the list dropped since goes at the next write); until then, those of the store
    // the list last met.
    storeIds: () => (readThisConnection ? [] : (config.get?.()?.macroStore?.macros ?? []).map((m) => m?.id).filter(Number.isInteger)),
    storeWritten,
    storeSaveNow,
    // Whether the list holds changes the keyboard's store lacks, and whether they are on their way to it (a write
    // due or running) rather than kept until the keyboard may be written.
    storeBehind: behind,
    storeWriting: () => behind() && readThisConnection && !locked() && (timer !== null || running !== null),
    // Whether a change of the list now stays out of the keyboard's store until the keyboard may be written.
    storeHeld: () => available() && locked(),
    // Why the keyboard's store could not be read in this connection, or null (read, being read, or none).
    storeReadFailure: () => (unreadable() ? readFailure : null),
    // Whether a macro may be written to the keyboard's slots now: not before its store has been read.
    slotsWritable: () => !unread(),
  };
}
