// A release site of a test's own on the loopback interface, for a program pointed at it (TEKO_TEST_ORIGIN): it
// answers what was published at a path (the query left aside) and 404 to anything else, and notes each path
// asked for. And the firmware files such a site serves.
import { createServer } from 'node:http';
import { createHash } from 'node:crypto';

export const sha256 = (bytes) => createHash('sha256').update(bytes).digest('hex');

// Answers { origin (once listening), requests ({ path, at } each, in order), listen(), close(),
// publish(path, body, type, { hold }) (with `hold`, a promise, the body is sent in two pieces, the second once
// it has settled), publishJson(path, value), asset(name, body, digest) (a release's asset, downloaded
// from /dl/<name>, with `digest` as its published SHA-256) }.
export function releaseSite() {
  const routes = new Map();
  const requests = [];
  const server = createServer((req, res) => {
    const path = req.url.split('?')[0];
    requests.push({ path, at: Date.now() });
    const route = routes.get(path);
    if (!route) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { 'content-type': route.type, 'content-length': route.body.length });
    if (!route.hold) {
      res.end(route.body);
      return;
    }
    // A slow download: the first half now, the rest once `hold` has settled.
    const half = route.body.length >> 1;
    res.write(route.body.subarray(0, half));
    route.hold.then(() => res.end(route.body.subarray(half)), () => res.destroy());
  });
  const publish = (path, body, type = 'application/octet-stream', { hold } = {}) =>
    routes.set(path, { body: Buffer.from(body), type, hold });
  const site = {
    origin: null,
    requests,
    listen: async () => {
      await new Promise((r) => server.listen(0, '127.0.0.1', r));
      site.origin = `http://127.0.0.1:${server.address().port}`;
    },
    close: () => server.close(),
    publish,
    publishJson: (path, value) => publish(path, JSON.stringify(value), 'application/json'),
    asset: (name, body, digest = sha256(body)) => ({
      name, browser_download_url: `${site.origin}/dl/${name}`, size: body.length, digest: `sha256:${digest}`,
    }),
  };
  return site;
}

// An Intel HEX file of `segments` ([address, bytes] each) in records of 16 bytes, its lines ending in `eol`;
// and the image it stands for, the wheel's 28 KiB of flash with 0xFF where no record writes.
export function intelHex(segments, eol = '\n') {
  const lines = [];
  const image = Buffer.alloc(0x7000, 0xff);
  for (const [base, bytes] of segments) {
    bytes.copy(image, base);
    for (let at = 0; at < bytes.length; at += 16) {
      const data = bytes.subarray(at, at + 16);
      const addr = base + at;
      const rec = [data.length, addr >> 8, addr & 0xff, 0, ...data];
      const sum = (0x100 - (rec.reduce((a, b) => a + b, 0) & 0xff)) & 0xff;
      lines.push(`:${Buffer.from([...rec, sum]).toString('hex').toUpperCase()}`);
    }
  }
  lines.push(':00000001FF');
  return { text: `${lines.join(eol)}${eol}`, image };
}
