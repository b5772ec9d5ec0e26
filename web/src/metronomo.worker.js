// The games' beat: posts 0 every `ms` milliseconds; every message first stops the running interval, and a
// message without `ms` only stops it. A worker keeps the beat regular while the page's own timers are slowed.
let timer = null;
self.onmessage = (e) => {
  if (timer !== null) clearInterval(timer);
  timer = null;
  const ms = Number(e.data?.ms);
  if (ms > 0) timer = setInterval(() => self.postMessage(0), ms);
};
