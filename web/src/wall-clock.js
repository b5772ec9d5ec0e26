// Time spans measured by the wall clock (Date.now()), which the user or the system may set back at any moment.

// Milliseconds from `since` to `now`. A `since` later than `now` means the clock was set back after it was taken:
// how long ago it really was is unknown, and it counts as long ago, so that nothing waits for the clock to catch up.
export function elapsedSince(since, now) {
  return since > now ? Infinity : now - since;
}
