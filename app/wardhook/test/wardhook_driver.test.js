// The shipped module in Windows node.exe on the packet filter kit's double beside node.exe and IP
// Helper's double in the prefix's system folder (scripts/test-windows-addon runs this file there,
// with the variables below set). `d` drives the doubles: adapter 0 is the uplink, adapter 1 the
// VPN adapter once `d.addVpn()` made it; `d.send(adapter, outgoing, frame)` gives each end the frame
// reached ("uplink:network", "vpn:stack", "uplink:table-drop", ... then its bytes as hex), none
// when a verdict dropped it.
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
  // Our application's connection from \`oursLocal\`:50000 and a foreign one from the uplink's
  // 50001, both to 93.184.216.34:443; then start() with the kill switch on. The thread count
  // before it.
  const startKillSwitch = (oursLocal) => {
    d.addTcpOwner(7, 'C:\\\\Program Files\\\\HushLink\\\\hushlink.exe',
                  oursLocal, 50000, '93.184.216.34', 443);
    d.addTcpOwner(8, 'C:\\\\Windows\\\\svchost.exe',
                  '192.168.1.10', 50001, '93.184.216.34', 443);
    w.setOurAppsPath('C:\\\\Program Files\\\\HushLink');
    w.setKillSwitch(true);
    const before = d.threads();
    w.start();
    return before;
  };
  const arpFrame = Buffer.from([...Buffer.alloc(12), 0x08, 0x06, ...Buffer.alloc(28)]);
  const ends = (frame, adapter = 0) => d.send(adapter, true, frame).map((end) => end.split(' ')[0]);
  const sum16 = (bytes) => {
    let sum = 0;
    for (let i = 0; i + 1 < bytes.length; i += 2) sum += bytes.readUInt16BE(i);
    if (bytes.length % 2) sum += bytes[bytes.length - 1] << 8;
    while (sum > 0xffff) sum = (sum & 0xffff) + (sum >> 16);
    return sum;
  };
  // The IPv4 header's and the TCP segment's checksums, recomputed over the whole frame.
  const tcpPseudo = (f) => Buffer.concat([f.subarray(26, 34), Buffer.from([0, 6]),
                                          Buffer.from([0, f.readUInt16BE(16) - 20])]);
  const checksumsValid = (f) => sum16(f.subarray(14, 34)) === 0xffff &&
    sum16(Buffer.concat([tcpPseudo(f), f.subarray(34, 14 + f.readUInt16BE(16))])) === 0xffff;
  const withChecksums = (f) => {
    f.writeUInt16BE(0, 24);
    f.writeUInt16BE(0xffff - sum16(f.subarray(14, 34)), 24);
    f.writeUInt16BE(0, 50);
    f.writeUInt16BE(0xffff - sum16(Buffer.concat([tcpPseudo(f), f.subarray(34)])), 50);
    return f;
  };
  const tcpBetween = (source, sourcePort, destination, destinationPort) => {
    const f = tcpFrame(sourcePort);
    Buffer.from([...source, ...destination]).copy(f, 26);
    f.writeUInt16BE(destinationPort, 36);
    return withChecksums(f);
  };
  const until = async (done) => {
    for (let i = 0; i < 500 && !done(); i++) await new Promise((r) => setTimeout(r, 10));
  };
  ${body}`;

test('with the kill switch on the uplink lets out only ours, DHCP, the local network and ICMP; ' +
     'off, everything; stop() returns the adapter to normal mode and ends every thread', () => {
  const { log, said } = run(shipped, withDoubles(`
    const before = startKillSwitch('192.168.1.10');
    say('mode', d.mode(0));
    say('ours', ...ends(tcpFrame(50000)));
    say('foreign', ...ends(tcpFrame(50001)));
    say('unknown owner', ...ends(tcpFrame(50002)));
    say('dns, no vpn', ...ends(udpFrame([192, 168, 1, 10], 50003, [8, 8, 8, 8], 53)));
    say('dhcp', ...ends(udpFrame([0, 0, 0, 0], 68, [255, 255, 255, 255], 67)));
    say('link-local', ...ends(udpFrame([192, 168, 1, 10], 50004, [169, 254, 1, 1], 5353)));
    say('lan', ...ends(ipFrame(6, [192, 168, 1, 1])));
    say('icmp', ...ends(ipFrame(1, [93, 184, 216, 34])));
    say('gre', ...ends(ipFrame(47, [93, 184, 216, 34])));
    say('arp', ...ends(arpFrame));
    say('tcp cut inside its header', ...ends(tcpFrame(50000).subarray(0, 40)));
    w.setKillSwitch(false);
    await until(() => d.mode(0) === 0);
    say('off: mode', d.mode(0));
    say('off: foreign', ...ends(tcpFrame(50001)));
    w.setKillSwitch(true);
    await until(() => d.mode(0) !== 0);
    say('on again: foreign', ...ends(tcpFrame(50001)));
    w.stop();
    say('stopped: threads', d.threads() - before);
    say('stopped: mode', d.mode(0));
    say('stopped: foreign', ...ends(tcpFrame(50001)));`));
  assert.deepEqual(said, [
    'mode 3', 'ours uplink:network', 'foreign', 'unknown owner', 'dns, no vpn',
    'dhcp uplink:network', 'link-local uplink:network', 'lan uplink:network',
    'icmp uplink:network', 'gre uplink:table-drop', 'arp uplink:network', 'tcp cut inside its header', 'off: mode 0',
    'off: foreign uplink:network', 'on again: foreign', 'stopped: threads 0', 'stopped: mode 0',
    'stopped: foreign uplink:network',
  ], log.join('\n'));
  assert.ok(log.includes('start_filter 1'), log.join('\n'));
});

test('while a VPN is up our connection leaves the tunnel for the uplink rewritten with valid ' +
     'checksums and its reply comes back; DNS passes; nothing foreign leaves while the filters ' +
     'are replaced', () => {
  const { log, said } = run(shipped, withDoubles(`
    const before = startKillSwitch('10.8.0.2');
    say('no vpn: modes', d.mode(0), d.mode(1));
    // The pass runs on the reinit worker while the uplink's stack keeps sending a foreign frame.
    const foreign = tcpFrame(50001);
    d.flood(foreign);
    d.addVpn();
    await until(() => d.mode(1) !== 0);
    await new Promise((resolve) => setTimeout(resolve, 100));
    const flooded = d.floodStop();
    const leaked = d.send(0, true, arpFrame)
                    .filter((end) => end === 'uplink:network ' + foreign.toString('hex'));
    say('flooded', flooded > 100, 'leaked while replaced', leaked.length);
    say('vpn: modes', d.mode(0), d.mode(1));
    const routed = d.send(1, true, tcpBetween([10, 8, 0, 2], 50000, [93, 184, 216, 34], 443));
    say('ours', ...routed.map((end) => end.split(' ')[0]));
    const out = Buffer.from(routed[0].split(' ')[1], 'hex');
    say('ours as sent', out.subarray(0, 12).toString('hex'), out.subarray(26, 30).join('.'),
        checksumsValid(out));
    const back = d.send(0, false, tcpBetween([93, 184, 216, 34], 443, [192, 168, 1, 10], 50000));
    say('reply', ...back.map((end) => end.split(' ')[0]));
    const reply = Buffer.from(back[0].split(' ')[1], 'hex');
    say('reply as delivered', reply.subarray(0, 12).toString('hex'),
        reply.subarray(30, 34).join('.'), checksumsValid(reply));
    say('dns', ...ends(udpFrame([192, 168, 1, 10], 50003, [8, 8, 8, 8], 53)));
    say('foreign', ...ends(tcpFrame(50001)));
    w.stop();
    say('stopped: modes', d.mode(0), d.mode(1), 'threads', d.threads() - before);`));
  assert.deepEqual(said, [
    'no vpn: modes 3 0', 'flooded true leaked while replaced 0', 'vpn: modes 3 3', 'ours uplink:network',
    // To the gateway's MAC from the uplink's, from the uplink's address.
    'ours as sent 00155dfe000102005e005310 192.168.1.10 true',
    'reply vpn:stack',
    // To the VPN adapter's MAC and address.
    'reply as delivered 02005e005311000000000000 10.8.0.2 true',
    'dns uplink:network', 'foreign', 'stopped: modes 0 0 threads 0',
  ], log.join('\n'));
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
    say('mode', d.mode(0));
    say('foreign', ...ends(tcpFrame(50001)));
    w.stop();
    say('threads after stop', d.threads() - before);`));
  assert.deepEqual(said, ['threads after start 1', 'mode 0', 'foreign uplink:network',
                          'threads after stop 0']);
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
