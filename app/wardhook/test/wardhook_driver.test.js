// The shipped module in Windows node.exe on the packet filter kit's double beside node.exe and IP
// Helper's double in the prefix's system folder (scripts/test-windows-addon runs this file there,
// with the variables below set). `d` drives the doubles; `d.send` gives the ends a frame reached
// on the uplink ("network", "stack" or "table-drop", then its bytes), none when a verdict dropped
// it.
'use strict';

const assert = require('node:assert/strict');
const { test } = require('node:test');

const { shipped, run, helpers, events } = require('./harness');

const doubles = process.env.WARDHOOK_DOUBLES;
const bareNode = process.env.WARDHOOK_BARE_NODE;
if (!doubles || !bareNode) {
  throw new Error('WARDHOOK_DOUBLES and WARDHOOK_BARE_NODE must name the doubles module and a ' +
                  'node.exe without ndisapi.dll beside it (scripts/test-windows-addon sets them)');
}

const withDoubles = (body) => `
  const d = require(${JSON.stringify(doubles)});
  d.link();
  ${helpers}
  const udpFrame = (source, sourcePort, destination, destinationPort) => {
    const f = Buffer.alloc(14 + 20 + 8);
    f.writeUInt16BE(0x0800, 12);
    f[14] = 0x45;
    f.writeUInt16BE(28, 16);
    f[22] = 64;
    f[23] = 17;
    Buffer.from([...source, ...destination]).copy(f, 26);
    f.writeUInt16BE(sourcePort, 34);
    f.writeUInt16BE(destinationPort, 36);
    f.writeUInt16BE(8, 38);
    return f;
  };
  const ipFrame = (protocol, destination) => {
    const f = tcpFrame(40000);
    f[23] = protocol;
    Buffer.from(destination).copy(f, 30);
    return f;
  };
  const ends = (frame) => d.send(true, frame).map((end) => end.split(' ')[0]);
  const until = async (done) => {
    for (let i = 0; i < 500 && !done(); i++) await new Promise((r) => setTimeout(r, 10));
  };
  ${body}`;

test('with the kill switch on the uplink lets out only ours, DHCP, the local network and ICMP; ' +
     'off, everything; stop() returns the adapter to normal mode and ends every thread', () => {
  const { log, said } = run(shipped, withDoubles(`
    d.addTcpOwner(7, 'C:\\\\Program Files\\\\HushLink\\\\hushlink.exe',
                  '192.168.1.10', 50000, '93.184.216.34', 443);
    d.addTcpOwner(8, 'C:\\\\Windows\\\\svchost.exe',
                  '192.168.1.10', 50001, '93.184.216.34', 443);
    w.setOurAppsPath('C:\\\\Program Files\\\\HushLink');
    w.setKillSwitch(true);
    const before = d.threads();
    w.start();
    say('mode', d.mode());
    say('ours', ...ends(tcpFrame(50000)));
    say('foreign', ...ends(tcpFrame(50001)));
    say('unknown owner', ...ends(tcpFrame(50002)));
    say('dns, no vpn', ...ends(udpFrame([192, 168, 1, 10], 50003, [8, 8, 8, 8], 53)));
    say('dhcp', ...ends(udpFrame([0, 0, 0, 0], 68, [255, 255, 255, 255], 67)));
    say('link-local', ...ends(udpFrame([192, 168, 1, 10], 50004, [169, 254, 1, 1], 5353)));
    say('lan', ...ends(ipFrame(6, [192, 168, 1, 1])));
    say('icmp', ...ends(ipFrame(1, [93, 184, 216, 34])));
    say('gre', ...ends(ipFrame(47, [93, 184, 216, 34])));
    say('arp', ...ends(Buffer.from([...Buffer.alloc(12), 0x08, 0x06, ...Buffer.alloc(28)])));
    w.setKillSwitch(false);
    await until(() => d.mode() === 0);
    say('off: mode', d.mode());
    say('off: foreign', ...ends(tcpFrame(50001)));
    w.setKillSwitch(true);
    await until(() => d.mode() !== 0);
    say('on again: foreign', ...ends(tcpFrame(50001)));
    w.stop();
    say('stopped: threads', d.threads() - before);
    say('stopped: mode', d.mode());
    say('stopped: foreign', ...ends(tcpFrame(50001)));`));
  assert.deepEqual(said, [
    'mode 3', 'ours network', 'foreign', 'unknown owner', 'dns, no vpn', 'dhcp network',
    'link-local network', 'lan network', 'icmp network', 'gre table-drop', 'arp network',
    'off: mode 0', 'off: foreign network', 'on again: foreign', 'stopped: threads 0',
    'stopped: mode 0', 'stopped: foreign network',
  ], log.join('\n'));
  assert.ok(log.includes('start_filter 1'), log.join('\n'));
});

test('start() with the driver not loaded names the system error, filters nothing and leaves ' +
     'no thread behind', () => {
  const { log, said } = run(shipped, withDoubles(`
    d.setLoaded(false);
    w.setKillSwitch(true);
    const before = d.threads();
    w.start();
    // One thread is the route-change registration's, which start() keeps until stop().
    say('threads after start', d.threads() - before);
    say('mode', d.mode());
    say('foreign', ...ends(tcpFrame(50001)));
    w.stop();
    say('threads after stop', d.threads() - before);`));
  assert.deepEqual(said,
                   ['threads after start 1', 'mode 0', 'foreign network', 'threads after stop 0']);
  const lines = events(log);
  assert.deepEqual(lines.slice(lines.indexOf('start')), [
    'start', 'update_internet_interfaces',
    'reinit_filters failed: WinpkFilter driver is not loaded: ' +
      'The system cannot find the file specified.',
    'stop_all_filters', 'stop', 'stop_all_filters',
  ]);
});

test('start() with no ndisapi.dll names the missing library and filters nothing', () => {
  const { log } = run(shipped, 'w.setKillSwitch(true); w.start();', { node: bareNode });
  assert.ok(log.includes('reinit_filters failed: WinpkFilter driver is not loaded: ' +
                         'The specified module could not be found.'), log.join('\n'));
  assert.equal(log.at(-1), 'stop_all_filters');
});
