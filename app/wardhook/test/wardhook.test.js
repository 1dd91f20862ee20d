// The module as JavaScript sees it: each case loads it in a child process and reads the log that
// the addon writes to standard output.
'use strict';

const assert = require('node:assert/strict');
const path = require('node:path');
const { test } = require('node:test');

const { shipped, testBuild, onWindows, simulated, run, helpers, events } = require('./harness');

test('the shipped module exports exactly the twelve functions', () => {
  const { said } = run(shipped, `
    for (const name of Object.getOwnPropertyNames(w).sort()) say(name, typeof w[name]);`);
  assert.deepEqual(said, [
    'getDefIf function', 'getDefIf6 function', 'getDefNonVPNIf function',
    'getDefNonVPNIf6 function', 'setKillSwitch function', 'setOnDefIf6Change function',
    'setOnDefIfChange function', 'setOnDefNonVPNIf6Change function',
    'setOnDefNonVPNIfChange function', 'setOurAppsPath function', 'start function',
    'stop function',
  ]);
});

test('bad arguments throw TypeErrors and change nothing', () => {
  const cases = [
    ['setKillSwitch()', 'One argument is required'],
    ['setKillSwitch(true, false)', 'One argument is required'],
    ['setKillSwitch("true")', 'First argument should be boolean state'],
    ['setKillSwitch(1)', 'First argument should be boolean state'],
    ['setOurAppsPath()', 'One argument is required'],
    ['setOurAppsPath("a", "b")', 'One argument is required'],
    ['setOurAppsPath(42)', 'First argument should be apps path'],
    ['setOnDefIfChange()', 'One argument is required'],
    ['setOnDefNonVPNIfChange(() => {}, () => {})', 'One argument is required'],
    ['setOnDefIf6Change("f")', 'First argument should be function'],
    ['setOnDefNonVPNIf6Change(null)', 'First argument should be function'],
  ];
  const { log, said } = run(shipped, `
    for (const call of ${JSON.stringify(cases.map(([call]) => call))}) {
      try { eval('w.' + call); say('no error'); } catch (e) { say(e.constructor.name, e.message); }
    }
    w.setKillSwitch(false);  // still off: only its log line`);
  assert.deepEqual(said, cases.map(([, message]) => `TypeError ${message}`));
  assert.deepEqual(log, ['set kill_switch 0']);
});

test('the getters give two colons right after load', () => {
  const { said } = run(shipped, `
    say(w.getDefIf(), w.getDefIf6(), w.getDefNonVPNIf(), w.getDefNonVPNIf6());`);
  assert.deepEqual(said, [':: :: :: ::']);
});

test('stop without start removes nothing and succeeds', () => {
  const { log } = run(shipped, 'w.stop();');
  assert.deepEqual(log, ['stop', 'stop_all_filters']);
});

test('start twice tears the first run down completely', () => {
  const { log } = run(simulated, `
    w.setKillSwitch(true);
    w.start();
    process.stdout.write('> second\\n');
    w.start();`);
  const second = log.slice(log.indexOf('start_filter 1') + 1);
  assert.deepEqual(events(second), [
    'stop', 'stop_all_filters', 'start', 'update_internet_interfaces', 'no interfaces changes',
    'stop_filter 0', 'start_filter 1',
  ]);
});

test('setKillSwitch(true) twice logs twice and runs one pass', () => {
  const { log } = run(testBuild, `
    w.start();
    w.setKillSwitch(true);
    w.setKillSwitch(true);
    w.simRunWorker();`);
  const after = events(log.slice(log.indexOf('set kill_switch 1')));
  // The worker may begin its pass between the two calls: only the pass's own order is fixed.
  assert.equal(after.filter((line) => line === 'set kill_switch 1').length, 2);
  assert.deepEqual(after.filter((line) => line !== 'set kill_switch 1'), [
    'update_internet_interfaces', 'no interfaces changes', 'stop_filter 0', 'start_filter 1',
  ]);
});

test('the apps path is logged as given', () => {
  const { log } = run(shipped, `w.setOurAppsPath('C:\\\\Program Files\\\\HushLink\\\\Éclair Ж');`);
  assert.deepEqual(log, ['set our_apps_path C:\\Program Files\\HushLink\\Éclair Ж']);
});

test('a registered callback receives the detected address on the JavaScript thread', () => {
  const { log, said } = run(simulated, `
    const { isMainThread } = require('node:worker_threads');
    const got = new Promise((resolve) => w.setOnDefIfChange((address) => {
      say('slot 0', address, isMainThread ? 'main thread' : 'other thread');
      resolve();
    }));
    w.start();
    say('start returned');
    await got;`);
  assert.deepEqual(said, ['start returned', 'slot 0 192.168.1.10 main thread']);
  assert.ok(log.includes('ip changed 0 :: -> 192.168.1.10'));
});

test('a replaced callback receives nothing more; the others keep theirs', () => {
  const { said } = run(testBuild, `
    const wait = () => new Promise((resolve) => setImmediate(resolve));
    let first;
    const firstCall = new Promise((resolve) => { first = resolve; });
    w.setOnDefIfChange((a) => { say('first', a); first(); });
    w.setOnDefIf6Change((a) => say('ipv6', a));
    w.start();
    await firstCall;
    const second = new Promise((resolve) => w.setOnDefIfChange((a) => { say('second', a); resolve(); }));
    w.simAddVpn();
    w.simRunWorker();
    await second;
    for (let i = 0; i < 5; i++) await wait();
    say('getters', w.getDefIf(), w.getDefIf6(), w.getDefNonVPNIf());`);
  assert.deepEqual(said.filter((line) => line.startsWith('first')), ['first 192.168.1.10']);
  assert.ok(said.includes('second 10.8.0.2'), said.join('\n'));
  assert.ok(said.includes('ipv6 2001:db8:1::10') && said.includes('ipv6 fd00::2'), said.join('\n'));
  assert.equal(said.at(-1), 'getters 10.8.0.2 fd00::2 192.168.1.10');
});

test('with the kill switch on, the uplink lets out our connection and drops a foreign one', () => {
  const { said } = run(testBuild, `
    // An IPv4 TCP segment from the uplink's address; the verdict reads only its headers.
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
    w.simAddTcpOwner(7, 'C:\\\\Program Files\\\\HushLink\\\\hushlink.exe',
                     '192.168.1.10', 50000, '93.184.216.34', 443);
    w.simAddTcpOwner(8, 'C:\\\\Program Files\\\\HushLinkX\\\\svchost.exe',
                     '192.168.1.10', 50001, '93.184.216.34', 443);
    w.setOurAppsPath('C:\\\\Program Files\\\\HushLink');
    w.setKillSwitch(true);
    w.start();
    say('ours:', ...w.simSendFrame(tcpFrame(50000)));
    say('foreign:', ...w.simSendFrame(tcpFrame(50001)));
    w.setKillSwitch(false);
    w.simRunWorker();
    say('foreign, kill switch off:', ...w.simSendFrame(tcpFrame(50001)));`);
  assert.deepEqual(said, [
    'ours: uplink network',
    'foreign:',
    'foreign, kill switch off: uplink network',
  ]);
});

test('until the apps path is set, the kill switch lets no connection out', () => {
  const { said } = run(testBuild, `${helpers}
    w.simAddTcpOwner(7, 'C:\\\\Program Files\\\\HushLink\\\\hushlink.exe',
                     '192.168.1.10', 50000, '93.184.216.34', 443);
    w.simAddTcpOwner(8, 'C:\\\\Windows\\\\svchost.exe',
                     '192.168.1.10', 50001, '93.184.216.34', 443);
    w.setKillSwitch(true);
    w.start();
    say('ours, no path:', ...w.simSendFrame(tcpFrame(50000)));
    say('foreign, no path:', ...w.simSendFrame(tcpFrame(50001)));
    w.setOurAppsPath('C:\\\\Program Files\\\\HushLink');
    say('ours, path set:', ...w.simSendFrame(tcpFrame(50000)));`);
  assert.deepEqual(said, ['ours, no path:', 'foreign, no path:', 'ours, path set: uplink network']);
});

test('a worker thread that loads the module leaves the kill switch on', () => {
  const { log, said } = run(testBuild, `${helpers}
    w.simAddTcpOwner(8, 'C:\\\\Windows\\\\svchost.exe',
                     '192.168.1.10', 50001, '93.184.216.34', 443);
    w.setOurAppsPath('C:\\\\Program Files\\\\HushLink');
    w.setKillSwitch(true);
    w.start();
    say('before:', ...w.simSendFrame(tcpFrame(50001)));
    await inWorker(${JSON.stringify(`require(${JSON.stringify(testBuild)}).getDefIf();`)});
    say('after the worker:', ...w.simSendFrame(tcpFrame(50001)));`);
  assert.deepEqual(said, ['before:', 'after the worker:']);
  assert.equal(events(log).filter((line) => line === 'stop').length, 1, log.join('\n'));
});

test('a callback registered by a worker thread that ended is dropped', () => {
  const { said } = run(simulated, `${helpers}
    // The registered function keeps the worker's loop alive: the worker ends by exiting.
    await inWorker(${JSON.stringify(`require(${JSON.stringify(simulated)}).setOnDefIfChange(() => {});
                                     process.exit(0);`)});
    const got = new Promise((resolve) => w.setOnDefNonVPNIfChange((address) => {
      say('slot 1', address);
      resolve();
    }));
    w.start();
    await got;
    await new Promise((resolve) => setTimeout(resolve, 100));`);
  assert.deepEqual(said, ['slot 1 192.168.1.10']);
});

test('a module that worker threads load, start, stop and free loads again', () => {
  // The main thread never loads it: the module is freed when the worker that loaded it ends.
  const { log, said } = run(null, `${helpers}
    for (const round of [1, 2]) {
      await inWorker(${JSON.stringify(`const w = require(${JSON.stringify(shipped)});
                                       w.start();
                                       w.stop();`)});
      say('worker', round, 'ended');
    }`);
  assert.deepEqual(said, ['worker 1 ended', 'worker 2 ended']);
  assert.equal(events(log).filter((line) => line === 'start').length, 2, log.join('\n'));
});

test('workers ended while changes are delivered to them end cleanly', () => {
  // Each round a worker's functions become the current callbacks; the main thread raises a change
  // and ends the worker, whose functions are then finalized while the reinit worker delivers.
  const { said } = run(testBuild, `
    const { Worker } = require('node:worker_threads');
    w.start();
    for (let round = 0; round < 20; round++) {
      const worker = new Worker(${JSON.stringify(`const w = require(${JSON.stringify(testBuild)});
        const noop = () => {};
        w.setOnDefIfChange(noop);
        w.setOnDefNonVPNIfChange(noop);
        w.setOnDefIf6Change(noop);
        w.setOnDefNonVPNIf6Change(noop);
        require('node:worker_threads').parentPort.postMessage('registered');`)}, { eval: true });
      const ended = new Promise((resolve, reject) => {
        worker.on('exit', resolve);
        worker.on('error', reject);
      });
      await new Promise((resolve) => worker.once('message', resolve));
      round % 2 === 0 ? w.simAddVpn() : w.simRemoveVpn();
      const terminated = worker.terminate();
      w.simRunWorker();
      await terminated;
      await ended;
    }
    w.stop();
    say('done');`);
  assert.deepEqual(said, ['done']);
});

// Wine answers GetBestRoute2 with ERROR_NOT_SUPPORTED, so no adapter qualifies for a slot and the
// detection stops before the packet filter kit.
test('on Windows under Wine the shipped module finds no internet interface and filters nothing', {
  skip: !onWindows && 'the shipped module runs on the simulated machine here',
}, () => {
  const { log, said } = run(shipped, `
    w.setKillSwitch(true);
    w.start();
    say('after start', w.getDefIf(), w.getDefNonVPNIf6());`);
  assert.deepEqual(events(log), [
    'set kill_switch 1', 'stop', 'stop_all_filters', 'start', 'update_internet_interfaces',
    'reinit_filters failed: No internet_interfaces',
    'stop_all_filters',
  ]);
  assert.deepEqual(said, ['after start :: ::']);
});

test('a WebAssembly bounds fault stays an exception of the host', () => {
  const fs = require('node:fs');
  const os = require('node:os');
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'wardhook-wasm-'));
  try {
    const { said } = run(shipped, `
      // (module (memory 1) (func (export "load") (param i32) (result i32) local.get 0 i32.load))
      const bytes = new Uint8Array([0, 97, 115, 109, 1, 0, 0, 0, 1, 6, 1, 96, 1, 127, 1, 127, 3,
        2, 1, 0, 5, 3, 1, 0, 1, 7, 8, 1, 4, 108, 111, 97, 100, 0, 0, 10, 9, 1, 7, 0, 32, 0, 40,
        2, 0, 11]);
      const { load } = new WebAssembly.Instance(new WebAssembly.Module(bytes)).exports;
      say('in bounds', load(8));
      try { load(1 << 20); say('no error'); } catch (e) { say(e.constructor.name, e.message); }`,
    { cwd: folder });
    assert.deepEqual(said, ['in bounds 0', 'RuntimeError memory access out of bounds']);
    assert.deepEqual(fs.readdirSync(folder), []);
  } finally {
    fs.rmSync(folder, { recursive: true, force: true });
  }
});
