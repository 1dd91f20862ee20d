// What a test may ask of the iphlpapi.dll double's owner-module tables: a process that owns an
// IPv4 TCP connection, with its module's path.
#pragma once

#include <windows.h>

extern "C" {

// Adds the connection {local:localPort, remote:remotePort} (addresses as dotted text, ports in
// host order) owned by `pid`, whose module is `modulePath` (its name is the part after the last
// backslash). They last as long as the process.
typedef void(WINAPI* IphlpDoubleAddTcpOwnerFn)(DWORD pid, const wchar_t* modulePath,
                                               const char* local, USHORT localPort,
                                               const char* remote, USHORT remotePort);
}
