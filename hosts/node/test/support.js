'use strict';
// What the tests share: the binary under test, temporary folders, ffprobe
// and a private X server that a test may kill.
const { spawn, execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const binary = process.env.VIREO_BINARY || path.resolve(__dirname, '../../../build/vireo');

// A session that is killed when the test ends, so a failed test leaves no
// process behind to keep the runner waiting.
async function open(t, options) {
  const { Vireo } = require('..');
  const vireo = new Vireo({ binary, ...options });
  t.after(() => vireo.kill('SIGKILL'));
  await vireo.ready;
  return vireo;
}

function tempDir(t) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vireo-node-test-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// The streams and the length of a media file, as ffprobe reads them.
function ffprobe(file) {
  const text = execFileSync('ffprobe', ['-v', 'error', '-show_entries',
    'format=duration:stream=codec_type,codec_name,width,height', '-of', 'json', file], { encoding: 'utf8' });
  const report = JSON.parse(text);
  return { duration: Number(report.format.duration), streams: report.streams };
}

// Xvfb on a free display number; resolves once it takes clients.
// `extensions` are Xvfb's +extension/-extension options.
function startXvfb(t, extensions = ['+extension', 'DAMAGE']) {
  return new Promise((resolve, reject) => {
    const server = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '640x480x24', '-nolisten', 'tcp', '-noreset',
      '+extension', 'RANDR', '+extension', 'Composite', '+extension', 'XFIXES',
      '+extension', 'MIT-SHM', '+extension', 'XTEST', ...extensions], { stdio: ['ignore', 'ignore', 'ignore', 'pipe'] });
    t.after(() => server.kill('SIGKILL'));
    let number = '';
    const timer = setTimeout(() => reject(new Error('Xvfb did not start')), 20000);
    server.on('error', (error) => { clearTimeout(timer); reject(error); });
    server.stdio[3].setEncoding('utf8').on('data', (chunk) => {
      number += chunk;
      if (number.includes('\n')) {
        clearTimeout(timer);
        resolve({ server, display: `:${number.trim()}` });
      }
    });
  });
}

// How a promise ended, without throwing.
function outcome(promise) {
  return promise.then((value) => ({ value }), (error) => ({ error }));
}

module.exports = { binary, open, tempDir, sleep, ffprobe, startXvfb, outcome };
