// What the addon's node suites share: the module builds, a runner that loads one in a child
// process and reads the log that the addon writes to standard output, and frames for the cases.
'use strict';

const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const path = require('node:path');

const binDir = process.env.WARDHOOK_BIN_DIR;
const shipped = path.join(binDir, 'wardhook.node');
const testBuild = path.join(binDir, 'wardhook_test.node');
// The shipped module runs on the simulated default machine, except on Windows, where it runs on
// the real machine; there the test build (the same surface on the same simulated machine) stands
// in for it where a case needs a machine with an Ethernet adapter.
const onWindows = process.platform === 'win32';
const simulated = onWindows ? testBuild : shipped;

// Runs `body` (JavaScript with `w` bound to the module, or to null when `modulePath` is null) and
// returns its log lines and the lines it printed itself with `say`, which are prefixed "> ".
// `options.node` runs it in another node executable.
function run(modulePath, body, options = {}) {
  const script = `
    const w = ${modulePath === null ? 'null' : `require(${JSON.stringify(modulePath)})`};
    const say = (...parts) => process.stdout.write('> ' + parts.join(' ') + '\\n');
    (async () => {
      ${body}
    })().then(() => process.exit(0), (e) => {
      process.stdout.write('> failed ' + e.stack + '\\n');
      process.exit(1);
    });`;
  const { node = process.execPath, ...spawnOptions } = options;
  const child = spawnSync(node, ['-e', script],
                          { encoding: 'utf8', timeout: 60000, ...spawnOptions });
  assert.equal(child.status, 0, child.stdout + child.stderr);
  // On Windows the log is a text stream: its lines may end with a carriage return too.
  const lines = child.stdout.split(/\r?\n/).filter((line) => line !== '');
  return {
    log: lines.filter((line) => !line.startsWith('> ')),
    said: lines.filter((line) => line.startsWith('> ')).map((line) => line.slice(2)),
  };
}

// JavaScript for a test body: `tcpFrame(port)` builds an IPv4 TCP segment from the uplink's
// address and `port` to 93.184.216.34:443 (the verdicts read only its headers), and
// `inWorker(code)` runs `code` in a worker thread, resolving when the worker has exited (code
// that names a path is given as a JSON string: a Windows path's backslashes are escapes).
const helpers = `
  const tcpFrame = (sourcePort) => {
    const f = Buffer.alloc(14 + 20 + 20);
    f.writeUInt16BE(0x0800, 12);
    f[14] = 0x45;
    f.writeUInt16BE(40, 16);
    f[22] = 64;
    f[23] = 6;
    Buffer.from([192, 168, 1, 10, 93, 184, 216, 34]).copy(f, 26);
    f.writeUInt16BE(sourcePort, 34);
    f.writeUInt16BE(443, 36);
    f[46] = 0x50;
    return f;
  };
  const inWorker = (code) => new Promise((resolve, reject) => {
    const { Worker } = require('node:worker_threads');
    const worker = new Worker(code, { eval: true });
    worker.on('error', reject);
    worker.on('exit', resolve);
  });`;

// Log lines that are events rather than parts of a detection report.
const events = (log) => log.filter((line) => !line.startsWith(' '));

module.exports = { shipped, testBuild, onWindows, simulated, run, helpers, events };
