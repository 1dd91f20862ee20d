// Winsock's registered I/O and UDP offload, declared from Microsoft's documentation: MinGW's
// headers lack them. The function table comes from WSAIoctl on a socket opened for registered I/O.
#pragma once

#include <winsock2.h>
#include <ws2tcpip.h>

#include "base/error.h"

namespace hl {

struct RioBufferIdTag;
struct RioCompletionQueueTag;
struct RioRequestQueueTag;
using RIO_BUFFERID = RioBufferIdTag*;
using RIO_CQ = RioCompletionQueueTag*;
using RIO_RQ = RioRequestQueueTag*;

inline const RIO_BUFFERID kRioInvalidBufferId =
    reinterpret_cast<RIO_BUFFERID>(static_cast<uintptr_t>(0xFFFFFFFF));
inline constexpr ULONG kRioCorruptCq = 0xFFFFFFFF;
inline constexpr DWORD kRioMsgDontNotify = 0x1;
inline constexpr DWORD kRioMsgDefer = 0x2;
inline constexpr DWORD kRioMsgCommitOnly = 0x8;
inline constexpr int kRioEventCompletion = 1;

struct RIO_BUF {
  RIO_BUFFERID BufferId;
  ULONG Offset;
  ULONG Length;
};

struct RIORESULT {
  LONG Status;
  ULONG BytesTransferred;
  ULONGLONG SocketContext;
  ULONGLONG RequestContext;
};

struct RIO_NOTIFICATION_COMPLETION {
  int Type;
  union {
    struct {
      HANDLE EventHandle;
      BOOL NotifyReset;
    } Event;
    struct {
      HANDLE IocpHandle;
      PVOID CompletionKey;
      PVOID Overlapped;
    } Iocp;
  };
};

struct RIO_EXTENSION_FUNCTION_TABLE {
  DWORD cbSize;
  BOOL(WINAPI* RIOReceive)(RIO_RQ, RIO_BUF*, ULONG, DWORD, PVOID);
  int(WINAPI* RIOReceiveEx)(RIO_RQ, RIO_BUF* data, ULONG dataCount, RIO_BUF* local,
                            RIO_BUF* remote, RIO_BUF* control, RIO_BUF* flags, DWORD flagsIn,
                            PVOID requestContext);
  BOOL(WINAPI* RIOSend)(RIO_RQ, RIO_BUF*, ULONG, DWORD, PVOID);
  BOOL(WINAPI* RIOSendEx)(RIO_RQ, RIO_BUF* data, ULONG dataCount, RIO_BUF* local, RIO_BUF* remote,
                          RIO_BUF* control, RIO_BUF* flags, DWORD flagsIn, PVOID requestContext);
  void(WINAPI* RIOCloseCompletionQueue)(RIO_CQ);
  RIO_CQ(WINAPI* RIOCreateCompletionQueue)(DWORD size, RIO_NOTIFICATION_COMPLETION*);
  RIO_RQ(WINAPI* RIOCreateRequestQueue)(SOCKET, ULONG maxReceives, ULONG maxReceiveBuffers,
                                        ULONG maxSends, ULONG maxSendBuffers, RIO_CQ receiveCq,
                                        RIO_CQ sendCq, PVOID socketContext);
  ULONG(WINAPI* RIODequeueCompletion)(RIO_CQ, RIORESULT*, ULONG);
  void(WINAPI* RIODeregisterBuffer)(RIO_BUFFERID);
  INT(WINAPI* RIONotify)(RIO_CQ);
  RIO_BUFFERID(WINAPI* RIORegisterBuffer)(PCHAR, DWORD);
  BOOL(WINAPI* RIOResizeCompletionQueue)(RIO_CQ, DWORD);
  BOOL(WINAPI* RIOResizeRequestQueue)(RIO_RQ, DWORD, DWORD);
};

inline constexpr DWORD kSioGetMultipleExtensionFunctionPointer = 0xC8000024;  // _WSAIORW(IOC_WS2,36)
inline constexpr GUID kWsaidMultipleRio = {
    0x8509e081, 0x96dd, 0x4005, {0xb1, 0x65, 0x9e, 0x2e, 0xe8, 0xc7, 0x9e, 0x3f}};

// UDP segmentation offload and receive coalescing (IPPROTO_UDP options; the coalesced size also
// comes back as a control message of that type).
inline constexpr int kUdpSendMsgSize = 2;
inline constexpr int kUdpRecvMaxCoalescedSize = 3;
inline constexpr int kUdpCoalescedInfo = 3;

// The table Winsock gives for `socket`, which must have been opened with WSA_FLAG_REGISTERED_IO.
Result<RIO_EXTENSION_FUNCTION_TABLE> systemRegisteredIo(SOCKET socket);

}  // namespace hl
