// Texts made of sentences. A reason taken from elsewhere often ends without a period ("El teclado ya no está
// conectado"): before another sentence follows it, it gets one.

// Ends a sentence already, or leads into what follows.
const ENDED = /[.!?…:]$/;

// `text` ready for another sentence to follow it: with a period at its end unless it has one (or another mark
// that ends or leads on).
export function endSentence(text) {
  const t = String(text ?? '').trim();
  return t === '' || ENDED.test(t) ? t : `${t}.`;
}

// The texts given, the empty ones left out, one after another: each ends before the next begins; the last is
// left as it is.
export function sentences(...parts) {
  const kept = parts.map((p) => String(p ?? '').trim()).filter(Boolean);
  return kept.map((p, i) => (i < kept.length - 1 ? endSentence(p) : p)).join(' ');
}
