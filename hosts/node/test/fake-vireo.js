#!/usr/bin/env node
'use strict';
// Stands in for vireo where the real binary cannot be made to answer in a
// given order: for each command line read, it writes the lines that
// $FAKE_VIREO_SCRIPT lists for that command (one list per command, used in
// turn), and exits with "exit" when a list has it.
const script = JSON.parse(process.env.FAKE_VIREO_SCRIPT);
process.stderr.write('vireo: session ready (v1.0.0, fake)\n');
let rest = '';
process.stdin.setEncoding('utf8').on('data', (chunk) => {
  rest += chunk;
  let newline;
  while ((newline = rest.indexOf('\n')) >= 0) {
    const { cmd } = JSON.parse(rest.slice(0, newline));
    rest = rest.slice(newline + 1);
    const step = (script[cmd] || []).shift() || [];
    for (const item of step) {
      if (typeof item === 'object' && 'exit' in item) process.exit(item.exit);
      process.stdout.write(JSON.stringify(item) + '\n');
    }
  }
});
