// A manual clock for modules that take their timers as an option ({setTimeout, clearTimeout, now}).
// `advance(ms)` runs every timer that falls due, in time order, letting promise chains and the in-memory
// bridge's deliveries settle after each one.
export class FakeClock {
  constructor(start = 1_000_000) {
    this.t = start;
    this.timers = new Map();
    this.seq = 0;
    this.setTimeout = (fn, ms = 0) => {
      const id = ++this.seq;
      this.timers.set(id, { at: this.t + Math.max(0, Number(ms) || 0), fn, id });
      return id;
    };
    this.clearTimeout = (id) => {
      this.timers.delete(id);
    };
    this.now = () => this.t;
  }

  pending() {
    return this.timers.size;
  }

  async flush(rounds = 8) {
    for (let i = 0; i < rounds; i++) await new Promise((resolve) => setImmediate(resolve));
  }

  async advance(ms) {
    const end = this.t + ms;
    await this.flush();
    for (;;) {
      let next = null;
      for (const timer of this.timers.values()) {
        if (timer.at <= end && (!next || timer.at < next.at || (timer.at === next.at && timer.id < next.id))) next = timer;
      }
      if (!next) break;
      this.timers.delete(next.id);
      this.t = next.at;
      next.fn();
      await this.flush();
    }
    this.t = end;
    await this.flush();
  }
}
