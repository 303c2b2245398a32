'use strict';
// Drives the vireo screen-recording agent from Node.js: starts the binary,
// speaks its JSON-lines protocol and turns the answers into promises.
//
// How answers are matched to commands: vireo handles its commands one at a
// time, in the order they arrive, and answers most of them before it reads
// the next one. So every command sent takes a place in a queue and the
// answers settle the queue from its head. Two commands may also be
// answered later: "start" (with "started", or with a failed capture) and
// "exclude" (once the window filter is applied). When one of them is
// answered by nothing at first, the next command's answer passes over it
// and it waits for its late answer. Starts and excludes are sent one after
// the other so that late answers never have two candidates.

const { spawn } = require('node:child_process');
const { EventEmitter } = require('node:events');

const EXIT_MEANINGS = {
  0: 'done',
  1: 'nothing was recorded',
  2: 'the recording ended with a fatal error',
  3: 'the file could not be completed',
  4: 'finishing the file took longer than 30 s',
  64: 'usage error',
};

/** What an exit code (or the signal that ended the process) means. */
function exitMeaning(code, signal) {
  if (signal) return `killed by ${signal}`;
  if (code === null || code === undefined) return 'did not run';
  return EXIT_MEANINGS[code] || `unexpected exit code ${code}`;
}

/** An Error that carries vireo's error code (and the event, when there was one). */
class VireoError extends Error {
  constructor(message, code, extra) {
    super(message);
    this.name = 'VireoError';
    this.code = code;
    if (extra) Object.assign(this, extra);
  }
}

function fromEvent(event) {
  return new VireoError(String(event.message), String(event.code), {
    fatal: event.fatal === true,
    event,
  });
}

// The error codes with which vireo refuses each command (its own reading
// errors answer any command, though this module never sends malformed lines).
const LINE_ERRORS = ['bad-json', 'bad-command'];
const START_ERRORS = new Set([
  'busy', 'bad-args', 'no-display', 'no-window', 'permission', 'mic-unsupported',
  'writer-failed', 'capture-failed', ...LINE_ERRORS,
]);
const EXCLUDE_PREFIX = 'exclude failed: ';

// Whether an answer (an event or a non-fatal error) can be the answer of a
// queued command.
function answers(slot, event) {
  const kind = event.event;
  if (kind === 'error') {
    const code = event.code;
    if (LINE_ERRORS.includes(code)) return true;
    switch (slot.cmd) {
      case 'start': return START_ERRORS.has(code);
      case 'pause': return code === 'not-recording';
      case 'resume': return code === 'not-paused';
      case 'exclude':
        return code === 'not-recording' ||
          (code === 'capture-failed' && String(event.message).startsWith(EXCLUDE_PREFIX));
      default: return false;
    }
  }
  return (slot.cmd === 'pause' && kind === 'paused') ||
    (slot.cmd === 'resume' && kind === 'resumed') ||
    (slot.cmd === 'status' && kind === 'status');
}

// Commands that vireo may leave unanswered for a while (see the top).
const ANSWERED_LATER = new Set(['start', 'exclude']);

function deferred() {
  let resolve;
  let reject;
  const promise = new Promise((res, rej) => { resolve = res; reject = rej; });
  return { promise, resolve, reject, settled: false };
}

function settle(d, error, value) {
  if (d.settled) return;
  d.settled = true;
  if (error) d.reject(error);
  else d.resolve(value);
}

/**
 * One vireo session: the child process and the commands sent to it.
 * Events: "ready", "event" (every event line), "warning", "fatal", "mixing",
 * "stopped", "log" (vireo's lines on standard error), "exit".
 */
class Vireo extends EventEmitter {
  constructor(options = {}) {
    super();
    this.binary = options.binary || 'vireo';
    this.exitCode = null;
    this.signal = null;
    this.version = null;
    this.ended = false;

    this._queue = [];          // commands sent, waiting for their first answer
    this._lateStart = null;    // a start that vireo took on, waiting for "started"
    this._lateExcludes = [];   // excludes waiting for "excluded" or their failure
    this._lastOf = {};         // the latest start and exclude, which go one at a time
    this._stop = null;         // the one stop result
    this._stopped = null;      // the "stopped" event
    this._fatal = null;        // the first fatal error event
    this._finishErrors = [];   // errors that answer no command (written while finishing)
    this._stderrTail = [];

    this._ready = deferred();
    this._ready.promise.catch(() => {});
    this.ready = this._ready.promise;

    this.child = spawn(this.binary, [], {
      stdio: ['pipe', 'pipe', 'pipe'],
      env: options.env || process.env,
      cwd: options.cwd,
    });
    this.pid = this.child.pid;
    this._readLines(this.child.stdout, (line) => this._onStdout(line));
    this._readLines(this.child.stderr, (line) => this._onStderr(line));
    // A write after vireo has gone fails with EPIPE; the exit says the rest.
    this.child.stdin.on('error', () => {});
    this.child.on('error', (error) => this._end(null, null, error));
    // 'close' comes once stdout is read to its end, so "stopped" is always
    // handled first. Should some other process keep the pipes open after
    // vireo died, 'exit' settles everything a moment later anyway.
    this.child.on('exit', (code, signal) => {
      this._exitTimer = setTimeout(() => this._end(code, signal), 5000);
      this._exitTimer.unref();
    });
    this.child.on('close', (code, signal) => this._end(code, signal));

    if (options.readyTimeoutMs !== 0) {
      const ms = options.readyTimeoutMs || 15000;
      const timer = setTimeout(() => {
        if (this._ready.settled) return;
        settle(this._ready, new VireoError(`vireo was not ready within ${ms} ms`, 'not-ready'));
        this.kill('SIGKILL');
      }, ms);
      timer.unref();
      this._ready.promise.then(() => clearTimeout(timer), () => clearTimeout(timer));
    }
  }

  /** Starts vireo and resolves with the session once it is ready. */
  static async open(options) {
    const vireo = new Vireo(options);
    await vireo.ready;
    return vireo;
  }

  /** Starts a recording; resolves with the "started" event. */
  start(params) {
    return this._oneAtATime('start', params || {});
  }

  /** Resolves with the "paused" event. */
  pause() { return this._command('pause'); }

  /** Resolves with the "resumed" event. */
  resume() { return this._command('resume'); }

  /** Resolves with the "status" event. */
  status() { return this._command('status'); }

  /** Replaces the set of windows left out; resolves with the "excluded" event. */
  exclude(windowIds) {
    return this._oneAtATime('exclude', { windowIds: windowIds || [] });
  }

  /**
   * Stops the recording (or ends an idle session) and resolves, once vireo
   * has ended, with the "stopped" event, the exit code and its meaning.
   * Rejects when vireo ended without a "stopped" event.
   */
  stop() {
    if (!this._stop) {
      this._stop = deferred();
      if (this.ended) {
        if (this._spawnError) settle(this._stop, this._spawnError);
        this._settleStop();
      } else {
        this._write({ cmd: 'stop' });
      }
    }
    return this._stop.promise;
  }

  /** Sends a signal to vireo (SIGTERM, SIGINT and SIGHUP stop a recording like "stop"). */
  kill(signal = 'SIGTERM') {
    if (this.ended) return false;
    try {
      return this.child.kill(signal);
    } catch {
      return false;
    }
  }

  /**
   * Closes vireo's standard input: an idle session ends, a recording stops
   * (reason "stdin closed"). Resolves like stop() once vireo has ended;
   * "stopped" is null when the session was idle.
   */
  close() {
    if (!this._stop) this._stop = deferred();
    this._closing = true;
    if (this.ended) {
      if (this._spawnError) settle(this._stop, this._spawnError);
      this._settleStop();
    } else {
      this.child.stdin.end();
    }
    return this._stop.promise;
  }

  // Sends the command now unless one of its kind still waits for its
  // answer; then it is sent as soon as that one is settled.
  _oneAtATime(cmd, fields) {
    const before = this._lastOf[cmd];
    const run = before && !before.settled
      ? before.promise.then(() => this._command(cmd, fields), () => this._command(cmd, fields))
      : this._command(cmd, fields);
    const tracked = { settled: false, promise: run.catch(() => {}) };
    tracked.promise.then(() => { tracked.settled = true; });
    this._lastOf[cmd] = tracked;
    return run;
  }

  _command(cmd, fields) {
    if (this.ended) return Promise.reject(this._spawnError || this._endedError(cmd));
    const slot = { cmd, d: deferred() };
    this._queue.push(slot);
    this._write({ ...fields, cmd });
    return slot.d.promise;
  }

  _write(object) {
    if (this.ended || this.child.stdin.destroyed || this.child.stdin.writableEnded) return;
    this.child.stdin.write(JSON.stringify(object) + '\n');
  }

  // Calls onLine with each non-blank line of the stream, without its line
  // end. A line's pieces are kept apart until its newline comes and joined
  // once, and each piece is searched once: a line of many megabytes costs
  // time in proportion to its length. The decoder keeps a character that a
  // chunk boundary splits until its last byte arrives.
  _readLines(stream, onLine) {
    const pieces = [];
    const emit = () => {
      const line = pieces.join('').replace(/\r$/, '');
      pieces.length = 0;
      if (line.trim()) onLine(line);
    };
    stream.setEncoding('utf8');
    stream.on('data', (chunk) => {
      let from = 0;
      let newline;
      while ((newline = chunk.indexOf('\n', from)) >= 0) {
        pieces.push(chunk.slice(from, newline));
        from = newline + 1;
        emit();
      }
      if (from < chunk.length) pieces.push(chunk.slice(from));
    });
    stream.on('end', () => {
      if (pieces.length) emit();
    });
  }

  _onStderr(line) {
    this._stderrTail.push(line);
    if (this._stderrTail.length > 20) this._stderrTail.shift();
    const ready = /^vireo: session ready \(v([^,)]+), ([^)]*)\)/.exec(line);
    if (ready && !this._ready.settled) {
      this.version = ready[1];
      settle(this._ready, null, { version: ready[1], system: ready[2] });
      this.emit('ready', { version: ready[1], system: ready[2] });
    }
    this.emit('log', line);
  }

  _onStdout(line) {
    let event;
    try {
      event = JSON.parse(line);
    } catch {
      this.emit('log', line);
      return;
    }
    if (!event || typeof event !== 'object' || Array.isArray(event)) return;
    this.emit('event', event);
    switch (event.event) {
      case 'started':
        this._onStarted(event);
        break;
      case 'excluded': {
        const slot = this._take('exclude');
        if (slot) settle(slot.d, null, event);
        break;
      }
      case 'warning':
        this.emit('warning', event);
        break;
      case 'mixing':
        this.emit('mixing', event);
        break;
      case 'stopped':
        this._stopped = event;
        this.emit('stopped', event);
        break;
      case 'error':
        if (event.fatal === true) this._onFatal(event);
        else this._onError(event);
        break;
      default:
        this._answer(event);
    }
  }

  // Settles the first queued command this event answers. Commands before it
  // that may be answered later move aside; returns false when the event
  // answers nothing in the queue.
  _answer(event) {
    for (let i = 0; i < this._queue.length; i++) {
      const slot = this._queue[i];
      if (answers(slot, event)) {
        const passed = this._queue.splice(0, i + 1);
        passed.pop();
        passed.forEach((p) => this._answerLater(p));
        if (event.event === 'error') settle(slot.d, fromEvent(event));
        else settle(slot.d, null, event);
        return true;
      }
      if (!ANSWERED_LATER.has(slot.cmd)) return false;
    }
    return false;
  }

  _answerLater(slot) {
    if (slot.d.settled) return;
    if (slot.cmd === 'start') this._lateStart = slot;
    else if (slot.cmd === 'exclude') this._lateExcludes.push(slot);
  }

  // The start or exclude that a late answer belongs to: one that already
  // waits for it, else the one still queued.
  _take(cmd) {
    let late = null;
    if (cmd === 'start') {
      late = this._lateStart;
      this._lateStart = null;
    } else {
      late = this._lateExcludes.shift() || null;
    }
    if (late) return late;
    const index = this._queue.findIndex((s) => s.cmd === cmd);
    return index >= 0 ? this._queue.splice(index, 1)[0] : null;
  }

  _onStarted(event) {
    const slot = this._take('start');
    if (slot) settle(slot.d, null, event);
  }

  _onError(event) {
    if (this._answer(event)) return;
    // Late answers: an exclude whose filter could not be applied, or a
    // start whose capture failed. Anything else was written while finishing.
    if (event.code === 'capture-failed') {
      const slot = this._take(String(event.message).startsWith(EXCLUDE_PREFIX) ? 'exclude' : 'start');
      if (slot) {
        settle(slot.d, fromEvent(event));
        return;
      }
    }
    this._finishErrors.push(event);
  }

  // The recording has ended by itself and vireo is finishing: whatever waits
  // fails with this error. The commands keep their places so that answers
  // still on their way are taken by them, not by later commands.
  _onFatal(event) {
    if (!this._fatal) this._fatal = event;
    const error = fromEvent(event);
    for (const slot of this._queue) settle(slot.d, error);
    if (this._lateStart) settle(this._lateStart.d, error);
    for (const slot of this._lateExcludes) settle(slot.d, error);
    this.emit('fatal', event);
  }

  _endedError(what) {
    const tail = this._stderrTail.length ? ` (last log line: ${this._stderrTail[this._stderrTail.length - 1]})` : '';
    return new VireoError(
      `vireo ended (${exitMeaning(this.exitCode, this.signal)}) before answering "${what}"${tail}`,
      'ended', { exitCode: this.exitCode, signal: this.signal });
  }

  _settleStop() {
    if (!this._stop) return;
    // An idle session ends without a "stopped" event when its input closes.
    const idleEnd = this._closing && this.exitCode === 0 && !this._fatal;
    if (this._stopped || idleEnd) {
      settle(this._stop, null, {
        stopped: this._stopped,
        exitCode: this.exitCode,
        signal: this.signal,
        meaning: exitMeaning(this.exitCode, this.signal),
        fatal: this._fatal,
        errors: this._finishErrors.slice(),
      });
    } else {
      const error = this._fatal ? fromEvent(this._fatal) : this._endedError('stop');
      Object.assign(error, { exitCode: this.exitCode, signal: this.signal });
      settle(this._stop, error);
    }
  }

  _end(code, signal, spawnError) {
    if (this.ended) return;
    this.ended = true;
    clearTimeout(this._exitTimer);
    this.exitCode = spawnError ? null : code;
    this.signal = spawnError ? null : signal;
    const failure = spawnError
      ? new VireoError(`could not run ${this.binary}: ${spawnError.message}`, 'spawn-failed', { cause: spawnError })
      : null;
    this._spawnError = failure;
    settle(this._ready, failure || this._endedError('ready'));
    for (const slot of this._queue) settle(slot.d, failure || this._endedError(slot.cmd));
    this._queue = [];
    if (this._lateStart) settle(this._lateStart.d, failure || this._endedError('start'));
    this._lateStart = null;
    for (const slot of this._lateExcludes) settle(slot.d, failure || this._endedError('exclude'));
    this._lateExcludes = [];
    if (failure && this._stop) settle(this._stop, failure);
    this._settleStop();
    this.emit('exit', {
      code: this.exitCode,
      signal: this.signal,
      meaning: failure ? failure.message : exitMeaning(this.exitCode, this.signal),
      stopped: this._stopped,
      fatal: this._fatal,
    });
  }
}

/**
 * Runs `vireo --probe` and resolves with its report (version, system,
 * permission, features, displays).
 */
function probe(options = {}) {
  const binary = options.binary || 'vireo';
  const timeoutMs = options.timeoutMs || 30000;
  return new Promise((resolve, reject) => {
    let child;
    try {
      child = spawn(binary, ['--probe'], { stdio: ['ignore', 'pipe', 'pipe'], env: options.env || process.env });
    } catch (error) {
      reject(new VireoError(`could not run ${binary}: ${error.message}`, 'spawn-failed', { cause: error }));
      return;
    }
    let out = '';
    let err = '';
    let done = false;
    child.stdout.setEncoding('utf8').on('data', (c) => { out += c; });
    child.stderr.setEncoding('utf8').on('data', (c) => { err += c; });
    const timer = setTimeout(() => {
      if (done) return;
      done = true;
      child.kill('SIGKILL');
      reject(new VireoError(`vireo --probe gave no answer within ${timeoutMs} ms`, 'timeout'));
    }, timeoutMs);
    child.on('error', (error) => {
      if (done) return;
      done = true;
      clearTimeout(timer);
      reject(new VireoError(`could not run ${binary}: ${error.message}`, 'spawn-failed', { cause: error }));
    });
    child.on('close', (code, signal) => {
      if (done) return;
      done = true;
      clearTimeout(timer);
      const line = out.split('\n').find((l) => l.trim());
      let report = null;
      try {
        report = line ? JSON.parse(line) : null;
      } catch {
        report = null;
      }
      if (code === 0 && report && typeof report === 'object') {
        resolve(report);
      } else if (report && report.event === 'error') {
        reject(Object.assign(fromEvent(report), { exitCode: code, signal }));
      } else {
        const last = err.trim().split('\n').pop() || '';
        reject(new VireoError(`vireo --probe failed (${exitMeaning(code, signal)})${last ? ': ' + last : ''}`,
          'probe-failed', { exitCode: code, signal }));
      }
    });
  });
}

module.exports = { Vireo, VireoError, probe, exitMeaning };
