'use strict';
// How vireo's output is cut into lines, whatever the pipe's chunks are.
const test = require('node:test');
const assert = require('node:assert/strict');
const { PassThrough } = require('node:stream');
const { Vireo } = require('..');

// The lines read from `chunks` (Buffers or strings), written one by one.
function linesOf(chunks) {
  return new Promise((resolve) => {
    const stream = new PassThrough();
    const lines = [];
    // The reader keeps no state on the session: it is tried on a bare stream.
    Vireo.prototype._readLines(stream, (line) => lines.push(line));
    stream.on('end', () => resolve(lines));
    for (const chunk of chunks) stream.write(chunk);
    stream.end();
  });
}

test('lines are rebuilt from any cut of the stream', async () => {
  const euro = Buffer.from('€', 'utf8'); // three bytes
  const cases = [
    { name: 'one line in one chunk', chunks: ['{"a":1}\n'], lines: ['{"a":1}'] },
    { name: 'a line across chunks', chunks: ['{"a":', '1', '}\n'], lines: ['{"a":1}'] },
    { name: 'several lines in one chunk, the last unfinished',
      chunks: ['one\ntwo\nthr', 'ee\n'], lines: ['one', 'two', 'three'] },
    { name: 'the newline alone in its chunk', chunks: ['one', '\n', 'two\n'], lines: ['one', 'two'] },
    { name: 'CRLF line ends and blank lines', chunks: ['one\r\n\r\n  \n', 'two\r', '\n'], lines: ['one', 'two'] },
    { name: 'the last line without a newline', chunks: ['one\ntwo'], lines: ['one', 'two'] },
    { name: 'a multi-byte character split across chunks',
      chunks: [Buffer.from('{"m":"'), euro.subarray(0, 1), euro.subarray(1, 2),
        Buffer.concat([euro.subarray(2), Buffer.from('"}\nnext\n')])],
      lines: ['{"m":"€"}', 'next'] },
  ];
  for (const c of cases) {
    assert.deepEqual(await linesOf(c.chunks), c.lines, c.name);
  }
});

test('a long line in many chunks comes out whole', async () => {
  const piece = 'x'.repeat(64 * 1024);
  const chunks = [];
  for (let i = 0; i < 80; i += 1) chunks.push(piece.slice(0, 1000 + i), piece.slice(1000 + i));
  chunks.push('\nafter\n');
  const lines = await linesOf(chunks);
  assert.equal(lines.length, 2);
  assert.equal(lines[0].length, 80 * piece.length);
  assert.equal(lines[1], 'after');
});
