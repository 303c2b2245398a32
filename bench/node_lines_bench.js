#!/usr/bin/env node
'use strict';
// How long the Node host package takes to read one long event line from
// vireo's standard output, and the longest stall of its event loop while it
// does, for lines of 5, 10 and 20 MB (or the sizes given, in MB).
// A stand-in process prints the ready line and then the event line in one
// write; the pipe hands it over in chunks of 64 KB or less.
//   node bench/node_lines_bench.js [MB ...]
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { Vireo } = require(path.join(__dirname, '../hosts/node'));

const producer = `#!${process.execPath}
process.stderr.write('vireo: session ready (v1.0.0, bench)\\n');
process.stdin.once('data', () => {
  const size = Number(process.env.BENCH_LINE_BYTES);
  process.stdout.write('{"event":"bench","text":"' + 'x'.repeat(size - 30) + '"}\\n');
});
process.stdin.on('end', () => process.exit(0));
`;

async function measure(binary, megabytes) {
  const bytes = Math.round(megabytes * 1024 * 1024);
  const vireo = new Vireo({ binary, env: { ...process.env, BENCH_LINE_BYTES: String(bytes) } });
  await vireo.ready;
  let stall = 0;
  let last = process.hrtime.bigint();
  const ticker = setInterval(() => {
    const now = process.hrtime.bigint();
    stall = Math.max(stall, Number(now - last) / 1e6);
    last = now;
  }, 1);
  const begin = process.hrtime.bigint();
  const received = new Promise((resolve) => vireo.once('event', resolve));
  vireo.child.stdin.write('go\n');
  const event = await received;
  const ms = Number(process.hrtime.bigint() - begin) / 1e6;
  clearInterval(ticker);
  vireo.child.stdin.end();
  vireo.kill('SIGKILL');
  if (event.text.length !== bytes - 30) throw new Error(`line of ${event.text.length} characters`);
  return { ms, stall };
}

(async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vireo-lines-bench-'));
  process.on('exit', () => fs.rmSync(dir, { recursive: true, force: true }));
  const binary = path.join(dir, 'producer');
  fs.writeFileSync(binary, producer, { mode: 0o755 });
  const sizes = process.argv.slice(2).map(Number);
  for (const megabytes of sizes.length ? sizes : [5, 10, 20]) {
    const { ms, stall } = await measure(binary, megabytes);
    console.log(`${megabytes} MB line: ${(ms / 1000).toFixed(3)} s to the event, `
      + `longest event-loop stall ${stall.toFixed(0)} ms`);
  }
})().catch((error) => {
  console.error(error);
  process.exit(1);
});
