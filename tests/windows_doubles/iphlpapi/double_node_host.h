// What the addon's cases in node.exe ask of the iphlpapi.dll double: a process that owns an IPv4
// TCP connection, with its module's path, and a VPN adapter.
#pragma once

#include <windows.h>

extern "C" {

// Adds the connection {local:localPort, remote:remotePort} (addresses as dotted text, ports in
// host order) owned by `pid`, whose module is `modulePath` (its name is the part after the last
// backslash). They last as long as the process.
typedef void(WINAPI* IphlpDoubleAddTcpOwnerFn)(DWORD pid, const wchar_t* modulePath,
                                               const char* local, USHORT localPort,
                                               const char* remote, USHORT remotePort);
// Adds the tunnel adapter "hushlink" (10.8.0.2, fd00::2) whose routes take the default routes'
// traffic; no notification is raised.
typedef void(WINAPI* IphlpDoubleAddVpnFn)();
}
