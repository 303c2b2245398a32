'use strict';
// The package against the real binary: whole recordings of generated frames
// (the display in $DISPLAY is only needed for the display list), refused
// starts, a fatal error, a killed process and commands sent while stopping.
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { Vireo, VireoError, probe } = require('..');
const { binary, open, tempDir, sleep, ffprobe, startXvfb, outcome } = require('./support');

const pattern = (out, extra) => ({ out, debugSource: 'pattern', fps: 30, ...extra });

test('a recording from start to stop, with a pause cut out and both audio tracks mixed', { timeout: 90000 }, async (t) => {
  const out = path.join(tempDir(t), 'rec.mp4');
  const vireo = await open(t);
  assert.equal(vireo.version, '1.0.0');
  const mixing = [];
  const exits = [];
  let mixingAt = 0;
  vireo.on('mixing', (e) => {
    mixing.push(e);
    mixingAt = Date.now();
  });
  vireo.on('exit', (e) => exits.push(e));

  // The second start waits for the first and is refused: one recording a session.
  const [started, second] = await Promise.all([
    vireo.start(pattern(out, { systemAudio: true, microphone: true })),
    outcome(vireo.start(pattern(out))),
  ]);
  assert.equal(started.event, 'started');
  assert.equal(started.fps, 30);
  assert.ok(started.width > 0 && started.height > 0);
  assert.ok(second.error instanceof VireoError);
  assert.equal(second.error.code, 'busy');
  assert.equal(second.error.message, 'already recording');

  await sleep(1500);
  // Sent together: each answer settles its own command.
  const [paused, pausedAgain, status] = await Promise.all([
    vireo.pause(), outcome(vireo.pause()), vireo.status()]);
  assert.equal(paused.event, 'paused');
  assert.equal(pausedAgain.error.code, 'not-recording');
  assert.equal(status.state, 'paused');
  assert.ok(status.frames > 0);

  await sleep(2000);
  const [resumed, resumedTwice] = await Promise.all([vireo.resume(), outcome(vireo.resume())]);
  assert.equal(resumed.event, 'resumed');
  assert.equal(resumed.videoMs, paused.videoMs);
  assert.ok(resumed.unixMs - paused.unixMs >= 1900);
  assert.equal(resumedTwice.error.code, 'not-paused');
  // Generated frames come from no display, so there are no windows to leave out.
  const exclude = await outcome(vireo.exclude([1]));
  assert.equal(exclude.error.code, 'capture-failed');
  assert.equal(exclude.error.message, 'exclude failed: not capturing');

  await sleep(1500);
  const before = await vireo.status();
  const result = await vireo.stop();
  assert.equal(result.exitCode, 0);
  assert.equal(result.meaning, 'done');
  assert.equal(result.fatal, null);
  assert.deepEqual(result.errors, []);
  const stopped = result.stopped;
  assert.equal(stopped.out, out);
  assert.equal(stopped.reason, 'stop');
  assert.equal(stopped.mixed, true);
  assert.equal(stopped.audioTracks, 1);
  assert.equal(mixing.length, 1);
  assert.deepEqual(exits.map((e) => [e.code, e.meaning]), [[0, 'done']]);
  assert.equal(vireo.ended, true);

  // The file holds what was recorded up to the stop, and not the 2 s of
  // pause: it ends before the part after the pause plus the time from the
  // resume to the finished file ("mixing"), however long vireo took to stop.
  const file = ffprobe(out);
  assert.deepEqual(file.streams.map((s) => `${s.codec_type}:${s.codec_name}`), ['video:h264', 'audio:aac']);
  assert.equal(file.streams[0].width, started.width);
  const atMost = (paused.videoMs + mixingAt - resumed.unixMs) / 1000 + 0.3;
  assert.ok(file.duration >= before.durationMs / 1000 - 0.1 && file.duration <= atMost,
    `the file lasts ${file.duration} s: at least ${before.durationMs} ms, at most ${atMost} s`);
  assert.ok(Math.abs(file.duration * 1000 - stopped.durationMs) < 150,
    `the file lasts ${file.duration} s, stopped says ${stopped.durationMs} ms`);

  // The session has ended: later commands fail at once, stop gives its result again.
  await assert.rejects(vireo.status(), { code: 'ended' });
  assert.equal(await vireo.stop(), result);
});

test('refused starts reject with vireo\'s message and code, and the session stays idle', { timeout: 60000 }, async (t) => {
  const dir = tempDir(t);
  const vireo = await open(t);
  const cases = [
    [{ out: 'rec.mp4' }, 'bad-args', '"out" must be an absolute path'],
    [pattern(path.join(dir, 'a.mp4'), { codec: 'H264' }), 'bad-args', 'codec must be auto, h264 or hevc'],
    [pattern(path.join(dir, 'a.mp4'), { rect: [0, 0, 10, 10] }), 'bad-args', 'rect must be an object or null'],
    [pattern(path.join(dir, 'a.mp4'), { displayId: 0 }), 'no-display', /^display 0 is not connected \(have \[\d/],
    [pattern('/proc/vireo-none/rec.mp4'), 'bad-args', /^can't create output folders: /],
    // One window takes the place of a display and an area.
    [pattern(path.join(dir, 'a.mp4'), { window: 7, rect: { x: 0, y: 0, width: 10, height: 10 } }), 'bad-args',
      'window can\'t be combined with displayId or rect'],
    [pattern(path.join(dir, 'a.mp4'), { window: 12345 }), 'no-window', 'window 12345 is not a mapped window'],
    // The desktop's dialog chooses a window on Wayland only.
    [pattern(path.join(dir, 'a.mp4'), { window: 'pick' }), 'bad-args',
      'window "pick" needs a Wayland desktop\'s dialog; on X11 give the window\'s id'],
  ];
  for (const [params, code, message] of cases) {
    const refused = await outcome(vireo.start(params));
    assert.ok(refused.error instanceof VireoError, JSON.stringify(params));
    assert.equal(refused.error.code, code);
    assert.equal(refused.error.fatal, false);
    if (message instanceof RegExp) assert.match(refused.error.message, message);
    else assert.equal(refused.error.message, message);
  }
  assert.equal((await vireo.status()).state, 'idle');
  // Stopping an idle session: no file, exit 0.
  const result = await vireo.stop();
  assert.equal(result.exitCode, 0);
  assert.equal(result.stopped.out, null);
  assert.equal(result.stopped.reason, 'stop');
});

test('a start whose capture fails after it was taken on rejects with capture-failed', { timeout: 60000 }, async (t) => {
  const out = path.join(tempDir(t), 'rec.mp4');
  // The live capture needs DAMAGE; the start is checked before the capture runs.
  const x = await startXvfb(t, ['-extension', 'DAMAGE']);
  const vireo = await open(t, { env: { ...process.env, DISPLAY: x.display } });
  const [start, status] = await Promise.all([outcome(vireo.start({ out })), vireo.status()]);
  assert.equal(status.state, 'starting');
  assert.ok(start.error instanceof VireoError);
  assert.equal(start.error.code, 'capture-failed');
  assert.match(start.error.message, /DAMAGE/);
  assert.equal((await vireo.status()).state, 'idle');
  const result = await vireo.stop();
  assert.equal(result.exitCode, 0);
  assert.equal(result.stopped.out, null);
});

test('a fatal error mid-recording rejects what waits and ends with the stopped event', { timeout: 90000 }, async (t) => {
  const out = path.join(tempDir(t), 'rec.mp4');
  const x = await startXvfb(t);
  const vireo = await open(t, { env: { ...process.env, DISPLAY: x.display } });
  const fatal = [];
  vireo.on('fatal', (e) => fatal.push(e));
  const fatalCame = new Promise((resolve) => vireo.once('fatal', resolve));
  await vireo.start({ out, fps: 30 });
  await sleep(1500);

  // With the X server stopped the window list cannot come: the exclude waits
  // until the server is killed. Then it fails, by the lost connection that
  // ends the recording or by its own.
  x.server.kill('SIGSTOP');
  const exclude = outcome(vireo.exclude([1]));
  await sleep(500);
  x.server.kill('SIGKILL');
  const excluded = await exclude;
  assert.ok(excluded.error instanceof VireoError);
  assert.equal(excluded.error.code, 'capture-failed');

  // vireo finishes the file by itself; stop() waits for that end.
  await fatalCame;
  const later = await outcome(vireo.pause());
  const result = await vireo.stop();
  assert.equal(fatal.length, 1);
  assert.equal(fatal[0].code, 'capture-failed');
  assert.equal(result.fatal, fatal[0]);
  assert.ok(later.error instanceof VireoError);
  assert.equal(result.exitCode, 2);
  assert.equal(result.meaning, 'the recording ended with a fatal error');
  assert.equal(result.stopped.reason, 'error');
  assert.equal(result.stopped.error, fatal[0].message);
  assert.equal(result.stopped.out, out);
  // What was recorded before the server died is a finished file.
  const file = ffprobe(out);
  assert.deepEqual(file.streams.map((s) => s.codec_type), ['video']);
  assert.ok(file.duration >= 1.4, `the file lasts ${file.duration} s`);
});

test('a vireo killed from outside settles every pending promise', { timeout: 60000 }, async (t) => {
  const out = path.join(tempDir(t), 'rec.mp4');
  const cases = [
    ['while idle, a start pending', async (vireo) => {
      vireo.kill('SIGSTOP');  // a process that answers nothing
      return [vireo.start(pattern(out)), vireo.status()];
    }],
    ['while recording, every command pending', async (vireo) => {
      await vireo.start(pattern(out));
      vireo.kill('SIGSTOP');
      return [vireo.pause(), vireo.resume(), vireo.status(), vireo.exclude([]), vireo.start(pattern(out))];
    }],
  ];
  for (const [name, pend] of cases) {
    const vireo = await open(t);
    const exit = new Promise((resolve) => vireo.on('exit', resolve));
    const pending = (await pend(vireo)).map(outcome);
    const stop = outcome(vireo.stop());
    await sleep(200);
    vireo.kill('SIGKILL');
    for (const { error } of await Promise.all(pending)) {
      assert.ok(error instanceof VireoError, name);
      assert.equal(error.code, 'ended', name);
    }
    const stopped = await stop;
    assert.equal(stopped.error.code, 'ended', name);
    assert.equal(stopped.error.signal, 'SIGKILL', name);
    assert.deepEqual(await exit, { code: null, signal: 'SIGKILL', meaning: 'killed by SIGKILL', stopped: null, fatal: null });
  }
});

test('commands sent while stopping get the stopping session\'s answers', { timeout: 60000 }, async (t) => {
  const out = path.join(tempDir(t), 'rec.mp4');
  const vireo = await open(t);
  // Two audio tracks: the stop ends with a mix, so the session stays in "stopping" a while.
  await vireo.start(pattern(out, { systemAudio: true, microphone: true }));
  await sleep(1000);
  const stop = vireo.stop();
  const [pause, resume, status, exclude, start] = await Promise.all([
    outcome(vireo.pause()), outcome(vireo.resume()), outcome(vireo.status()),
    outcome(vireo.exclude([])), outcome(vireo.start(pattern(out)))]);
  assert.equal(vireo.stop(), stop);
  assert.equal(pause.error.code, 'not-recording');
  assert.equal(resume.error.code, 'not-paused');
  assert.equal(status.value.state, 'stopping');
  assert.equal(exclude.error.code, 'not-recording');
  assert.equal(start.error.code, 'busy');
  assert.equal(start.error.message, 'already stopping');
  const result = await stop;
  assert.equal(result.exitCode, 0);
  assert.equal(result.stopped.out, out);
  assert.deepEqual(result.errors, []);
});

test('closing vireo\'s input ends an idle session and stops a recording', { timeout: 60000 }, async (t) => {
  const out = path.join(tempDir(t), 'rec.mp4');
  const idle = await open(t);
  // The ready line names the system: "Linux" and the kernel's release.
  assert.match((await idle.ready).system, /^Linux \d+\.\d+\.\d+$/);
  const ended = await idle.close();
  assert.deepEqual([ended.exitCode, ended.stopped], [0, null]);

  const recording = await open(t);
  await recording.start(pattern(out));
  await sleep(500);
  const result = await recording.close();
  assert.equal(result.exitCode, 0);
  assert.equal(result.stopped.reason, 'stdin closed');
  assert.equal(result.stopped.out, out);
});

test('probe reports the displays; a missing binary rejects', { timeout: 30000 }, async () => {
  const report = await probe({ binary });
  assert.equal(report.version, '1.0.0');
  assert.ok(Array.isArray(report.displays) && report.displays.length >= 1);
  // Windows can be recorded on X11.
  assert.equal(report.features.windowCapture, true);

  await assert.rejects(probe({ binary: '/nonexistent/vireo' }), { code: 'spawn-failed' });
  const missing = new Vireo({ binary: '/nonexistent/vireo' });
  await assert.rejects(missing.ready, { code: 'spawn-failed' });
  await assert.rejects(missing.start(pattern('/tmp/x.mp4')), { code: 'spawn-failed' });
});
