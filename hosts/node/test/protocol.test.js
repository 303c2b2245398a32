'use strict';
// Answer orders that the real binary gives only by chance, played by a
// stand-in: each answer must settle its own command.
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const support = require('./support');

const open = (t, script) => support.open(t, {
  binary: path.join(__dirname, 'fake-vireo.js'),
  env: { ...process.env, FAKE_VIREO_SCRIPT: JSON.stringify(script) },
});
const started = { event: 'started', width: 8, height: 8 };
const status = (state) => ({ event: 'status', state, version: '1.0.0' });
const fatal = { event: 'error', message: 'capture stopped: gone', code: 'capture-failed', fatal: true };

test('answers that come after a fatal error settle the commands sent before it', { timeout: 20000 }, async (t) => {
  const vireo = await open(t, {
    start: [[started]],
    // The fatal error overtakes the status answer, which comes only once the
    // host has sent more commands.
    status: [[fatal], [{ ...status('stopping'), frames: 10 }, { ...status('stopping'), frames: 20 }]],
    pause: [[{ event: 'error', message: 'not recording', code: 'not-recording' }]],
    stop: [[{ event: 'stopped', out: '/tmp/r.mp4', durationMs: 900, frames: 27, reason: 'error' }, { exit: 2 }]],
  });
  await vireo.start({ out: '/tmp/r.mp4' });
  const first = await support.outcome(vireo.status());
  assert.equal(first.error.fatal, true);
  assert.equal(first.error.message, 'capture stopped: gone');
  // Sent after the fatal error: the first status's answer is not this one's.
  assert.equal((await vireo.status()).frames, 20);
  await assert.rejects(vireo.pause(), { code: 'not-recording' });
  const result = await vireo.stop();
  assert.equal(result.exitCode, 2);
  assert.equal(result.fatal.code, 'capture-failed');
  assert.equal(result.stopped.frames, 27);
});

test('late answers of a start and an exclude pass the answers of later commands', { timeout: 20000 }, async (t) => {
  const missing = { event: 'warning', code: 'window-missing', message: 'windows not found, not excluded: 7' };
  const vireo = await open(t, {
    start: [[]],
    status: [[status('starting')], [status('recording')]],
    // The first frame, a warning and the start's answer come with the pause's answer.
    pause: [[missing, started, { event: 'paused', unixMs: 1, videoMs: 0 }]],
    exclude: [[]],
    resume: [[{ event: 'resumed', unixMs: 2, videoMs: 0 }, { event: 'excluded', windowIds: [7] }]],
    stop: [[{ event: 'error', message: 'could not write the cursor file: denied', code: 'cursor-failed' },
      { event: 'stopped', out: '/tmp/r.mp4', durationMs: 5, frames: 1, reason: 'stop' }, { exit: 0 }]],
  });
  const warnings = [];
  vireo.on('warning', (w) => warnings.push(w.code));
  const start = vireo.start({ out: '/tmp/r.mp4' });
  assert.equal((await vireo.status()).state, 'starting');
  const [startedEvent, paused] = await Promise.all([start, vireo.pause()]);
  assert.equal(startedEvent.event, 'started');
  assert.equal(paused.event, 'paused');
  const [excluded, resumed, later] = await Promise.all([vireo.exclude([7]), vireo.resume(), vireo.status()]);
  assert.deepEqual(excluded.windowIds, [7]);
  assert.equal(resumed.event, 'resumed');
  assert.equal(later.state, 'recording');
  assert.deepEqual(warnings, ['window-missing']);
  const result = await vireo.stop();
  assert.equal(result.exitCode, 0);
  assert.deepEqual(result.errors.map((e) => e.code), ['cursor-failed']);
});
