// The named pipe server under a client of the test's own: a UAPI exchange, a name that is taken,
// closing while accepting or reading, and the descriptor that decides who may connect.
#include "platform/windows/windows_pipes.h"

#include <windows.h>
// After windows.h:
#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "engine/device.h"
#include "engine/uapi_server.h"
#include "platform/windows/local_memory.h"
#include "platform/windows/under_wine.h"
#include "platform/windows/unique_handle.h"
#include "platform/windows/wide_text.h"

namespace hl {
namespace {

// SDDL for a pipe owned by SYSTEM with a protected access list, which takes in no inherited
// entries, and full access for SYSTEM and the built-in administrators. The tests that connect must
// therefore run under an account this list admits.
constexpr std::string_view kOpenToAdministrators = "O:SYD:P(A;;GA;;;SY)(A;;GA;;;BA)";

// The process id keeps test runs at the same time from meeting on one name: "again" in process
// 1234 ends in "again-1234".
std::string pipeName(std::string_view tunnel) {
  return R"(\\.\pipe\ProtectedPrefix\Administrators\AmneziaWG\)" + std::string(tunnel) + "-" +
         std::to_string(GetCurrentProcessId());
}

// A client's end, opened as a control tool would: while every instance is busy it waits for a
// free one. Empty with GetLastError() set on failure.
UniqueHandle openClient(const std::string& name) {
  const std::wstring wideName = wideText(name);
  // Another client may take the freed instance between the wait and the next open, so a successful
  // wait leads to a new try, not to a handle. Errors other than a busy pipe, such as a missing
  // name, end the loop at once.
  while (true) {
    HANDLE pipe = CreateFileW(wideName.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                              OPEN_EXISTING, 0, nullptr);
    if (pipe != INVALID_HANDLE_VALUE) return UniqueHandle(pipe);
    if (GetLastError() != ERROR_PIPE_BUSY || !WaitNamedPipeW(wideName.c_str(), 5000)) return {};
  }
}

void send(HANDLE pipe, std::string_view text) {
  DWORD wrote = 0;
  ASSERT_TRUE(WriteFile(pipe, text.data(), static_cast<DWORD>(text.size()), &wrote, nullptr));
  ASSERT_EQ(wrote, text.size());
}

// Everything the server sends until it closes its end.
std::string receiveAll(HANDLE pipe) {
  // The server's closing makes ReadFile fail, which ends the loop and keeps what has arrived so
  // far.
  std::string text;
  char buffer[256];
  DWORD got = 0;
  while (ReadFile(pipe, buffer, sizeof buffer, &got, nullptr) && got > 0) text.append(buffer, got);
  return text;
}

// Reads one request (up to the empty line) and answers it as the engine's UAPI would a get.
void serveOneGet(ByteStream& stream) {
  std::string request;
  uint8_t buffer[64];
  // A request may come in pieces, so the search covers all the text so far: an empty line split
  // over two reads is still found.
  while (request.find("\n\n") == std::string::npos) {
    const Result<size_t> got = stream.readSome(buffer);
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_GT(*got, 0u) << "the client left before the end of its request: " << request;
    request.append(reinterpret_cast<const char*>(buffer), *got);
  }
  ASSERT_EQ(request, "get=1\n\n");
  const std::string reply =
      "private_key=" + std::string(64, 'a') + "\nlisten_port=51820\nerrno=0\n\n";
  // writeAll returns an Error, which is true on failure, hence the assertion of false.
  ASSERT_FALSE(stream.writeAll({reinterpret_cast<const uint8_t*>(reply.data()), reply.size()}));
}

TEST(WindowsPipes, ClientsSpeakUapiOneConnectionEach) {
  WindowsPipes pipes;
  // The letter outside ASCII makes the name depend on its conversion from UTF-8 on both the
  // server's and the client's side.
  const std::string name = pipeName("tünnel");
  auto listener = pipes.listen(name, kOpenToAdministrators);
  ASSERT_TRUE(listener) << listener.error().message();
  // One thread serves both clients in turn. The stream is destroyed at the end of each round,
  // which closes that connection before the next accept.
  std::thread server([&] {
    for (int i = 0; i < 2; ++i) {
      auto stream = (*listener)->accept();
      ASSERT_TRUE(stream) << stream.error().message();
      serveOneGet(**stream);
    }
  });
  // Two clients in turn, each with a connection of its own; the first keeps its end open.
  UniqueHandle first = openClient(name);
  ASSERT_TRUE(first) << GetLastError();
  send(first.get(), "get=1\n\n");
  // The first client still holds its connection here, so this one needs an instance of its own. If
  // it comes before accept() has created that instance, openClient waits for it.
  UniqueHandle second = openClient(name);
  ASSERT_TRUE(second) << GetLastError();
  send(second.get(), "get=1\n\n");
  server.join();
  const std::string expected =
      "private_key=" + std::string(64, 'a') + "\nlisten_port=51820\nerrno=0\n\n";
  // Both server ends are closed by now; the replies written before that are still in the pipes for
  // the clients to read.
  EXPECT_EQ(receiveAll(first.get()), expected);
  EXPECT_EQ(receiveAll(second.get()), expected);
}

// A client that does not wait for a free instance: the first CreateFileW's answer.
UniqueHandle openClientOnce(const std::string& name) {
  return UniqueHandle(CreateFileW(wideText(name).c_str(), GENERIC_READ | GENERIC_WRITE, 0,
                                  nullptr, OPEN_EXISTING, 0, nullptr));
}

TEST(WindowsPipes, AClientWhoComesBeforeTheLastOneIsAcceptedFindsAnInstance) {
  WindowsPipes pipes;
  const std::string name = pipeName("second");
  auto listener = pipes.listen(name, kOpenToAdministrators);
  ASSERT_TRUE(listener) << listener.error().message();
  UniqueHandle clients[2];
  for (int round = 0; round < 3; ++round) {
    // The server is busy elsewhere: no accept() runs while both clients arrive.
    for (UniqueHandle& client : clients) {
      client = openClientOnce(name);
      ASSERT_NE(client.get(), INVALID_HANDLE_VALUE) << "round " << round << ": " << GetLastError();
    }
    for (UniqueHandle& client : clients) {
      auto stream = (*listener)->accept();
      ASSERT_TRUE(stream) << stream.error().message();
      send(client.get(), "get=1\n\n");
      serveOneGet(**stream);
      (*stream)->close();
    }
  }
}

TEST(WindowsPipes, ABurstOfClientsIsServedWhole) {
  WindowsPipes pipes;
  const std::string name = pipeName("burst");
  auto listener = pipes.listen(name, kOpenToAdministrators);
  ASSERT_TRUE(listener) << listener.error().message();
  constexpr int kClients = 16;
  std::thread server([&] {
    std::vector<std::thread> connections;
    for (int i = 0; i < kClients; ++i) {
      auto stream = (*listener)->accept();
      ASSERT_TRUE(stream) << stream.error().message();
      connections.emplace_back([stream = std::move(*stream)] { serveOneGet(*stream); });
    }
    for (std::thread& connection : connections) connection.join();
  });
  std::vector<std::string> answers(kClients);
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      UniqueHandle client = openClient(name);
      ASSERT_TRUE(client) << GetLastError();
      send(client.get(), "get=1\n\n");
      answers[i] = receiveAll(client.get());
    });
  }
  for (std::thread& client : clients) client.join();
  server.join();
  const std::string expected =
      "private_key=" + std::string(64, 'a') + "\nlisten_port=51820\nerrno=0\n\n";
  for (const std::string& answer : answers) EXPECT_EQ(answer, expected);
}

TEST(WindowsPipes, TheEnginesControlServerAnswersOverThePipe) {
  WindowsPipes pipes;
  const std::string name = pipeName("engine");
  auto listener = pipes.listen(name, kOpenToAdministrators);
  ASSERT_TRUE(listener) << listener.error().message();
  engine::Device device;
  std::thread server([&] {
    auto stream = (*listener)->accept();
    ASSERT_TRUE(stream) << stream.error().message();
    engine::serveUapiConnection(device, **stream);
  });
  UniqueHandle client = openClient(name);
  ASSERT_TRUE(client) << GetLastError();
  // Both requests go out in one write, so the server has to split them at the empty lines. The
  // port in the second answer shows that the set took effect before the get.
  send(client.get(), "set=1\nlisten_port=51820\n\nget=1\n\n");
  // The client reads both answers with its end still open, then leaves, which ends the server.
  const std::string expected = "errno=0\n\nlisten_port=51820\nerrno=0\n\n";
  std::string answers;
  char buffer[256];
  DWORD got = 0;
  // The loop stops by length because the connection stays open: one more read after the last
  // expected byte would block, with the server waiting for the client in turn.
  while (answers.size() < expected.size() &&
         ReadFile(client.get(), buffer, sizeof buffer, &got, nullptr) && got > 0) {
    answers.append(buffer, got);
  }
  client.reset();
  server.join();
  EXPECT_EQ(answers, expected);
}

TEST(WindowsPipes, ASecondServerOnTheSameNameIsRefused) {
  if (runningUnderWine()) {
    GTEST_SKIP() << "FILE_FLAG_FIRST_PIPE_INSTANCE is not enforced under Wine: a second server "
                    "on a taken name of unlimited instances succeeds";
  }
  WindowsPipes pipes;
  const std::string name = pipeName("taken");
  auto owner = pipes.listen(name, kOpenToAdministrators);
  ASSERT_TRUE(owner) << owner.error().message();
  // The owner is still in scope and holds the name, so creating another first instance fails with
  // access denied.
  auto squatter = pipes.listen(name, kOpenToAdministrators);
  ASSERT_FALSE(squatter);
  EXPECT_TRUE(squatter.error().hasCode(ERROR_ACCESS_DENIED)) << squatter.error().message();
}

TEST(WindowsPipes, TheNameIsFreeAgainOnceTheListenerIsGone) {
  WindowsPipes pipes;
  const std::string name = pipeName("again");
  // Nothing accepts here: the client reaches the instance that listen() created. At the end of a
  // round the client is destroyed before the listener, being declared after it, so no handle keeps
  // the name in use when the second round claims it as new.
  for (int round = 0; round < 2; ++round) {
    auto listener = pipes.listen(name, kOpenToAdministrators);
    ASSERT_TRUE(listener) << listener.error().message();
    UniqueHandle client = openClient(name);
    EXPECT_TRUE(client) << GetLastError();
  }
  EXPECT_FALSE(openClient(name));
}

TEST(WindowsPipes, ClosingTheListenerEndsAnAcceptThatWaitsAndShutsTheDoor) {
  WindowsPipes pipes;
  const std::string name = pipeName("closing");
  auto listener = pipes.listen(name, kOpenToAdministrators);
  ASSERT_TRUE(listener) << listener.error().message();
  std::thread closer([&] {
    // The delay lets accept() reach its wait. Should close() come first all the same, accept()
    // still fails, so the outcome does not hang on timing.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    (*listener)->close();
  });
  const auto stream = (*listener)->accept();
  closer.join();
  EXPECT_FALSE(stream);
  // Closing is final: a later accept() is refused before it creates an instance.
  EXPECT_FALSE((*listener)->accept());
  EXPECT_FALSE(openClient(name));
  // Not found, rather than busy, shows that no instance is left under the name.
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

TEST(WindowsPipes, ClosingAConnectionEndsAReadThatWaitsAndTheClientsLeavingIsTheEnd) {
  WindowsPipes pipes;
  const std::string name = pipeName("reading");
  auto listener = pipes.listen(name, kOpenToAdministrators);
  ASSERT_TRUE(listener) << listener.error().message();
  // The client connects before accept() is called, which the listener counts as a connection like
  // any other. That lets one thread play both sides.
  UniqueHandle client = openClient(name);
  ASSERT_TRUE(client) << GetLastError();
  auto stream = (*listener)->accept();
  ASSERT_TRUE(stream) << stream.error().message();
  std::thread closer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    (*stream)->close();
  });
  uint8_t buffer[16];
  // The client has sent nothing and stays open, so only close() can end this read. The result is a
  // success of 0 bytes, not an error.
  const Result<size_t> cut = (*stream)->readSome(buffer);
  closer.join();
  ASSERT_TRUE(cut) << cut.error().message();
  EXPECT_EQ(*cut, 0u);

  // Closing one connection leaves the listener open: a second client still gets through.
  UniqueHandle other = openClient(name);
  ASSERT_TRUE(other) << GetLastError();
  auto second = (*listener)->accept();
  ASSERT_TRUE(second) << second.error().message();
  send(other.get(), "x");
  other.reset();
  // The byte sent before the client left is delivered first, then comes the end: one read of 1,
  // one of 0.
  for (const size_t expected : {1u, 0u}) {
    const Result<size_t> got = (*second)->readSome(buffer);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, expected);
  }
}

TEST(WindowsPipes, EveryInstanceCarriesTheDescriptor) {
  WindowsPipes pipes;
  const std::string name = pipeName("descriptor");
  const std::string user = "S-1-5-21-1004336348-1177238915-682003330-1001";
  // The added entry sets this descriptor apart from the one the other tests share, so a match
  // below shows that the caller's own text was applied.
  auto listener = pipes.listen(name, std::string(kOpenToAdministrators) + "(A;;GA;;;" + user + ")");
  ASSERT_TRUE(listener) << listener.error().message();
  std::thread server([&] {
    // Each stream is dropped as soon as it is accepted. The client's handle stays valid without
    // it, and its security can still be read.
    for (int i = 0; i < 2; ++i) {
      const auto stream = (*listener)->accept();
      EXPECT_TRUE(stream) << stream.error().message();
    }
  });
  // The first instance and the one created after the first connection; each client stays until
  // the server has taken both.
  UniqueHandle clients[2];
  for (UniqueHandle& client : clients) {
    client = openClient(name);
    ASSERT_TRUE(client) << GetLastError();
    PSECURITY_DESCRIPTOR raw = nullptr;
    ASSERT_EQ(GetSecurityInfo(client.get(), SE_KERNEL_OBJECT,
                              OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, nullptr,
                              nullptr, nullptr, nullptr, &raw),
              static_cast<DWORD>(ERROR_SUCCESS));
    // GetSecurityInfo allocates the descriptor and leaves it to the caller to free with LocalFree;
    // the text converted from it below is owned the same way.
    const LocalMemory<void> descriptor(raw);
    LPWSTR text = nullptr;
    // Only the owner and the access list are asked for, so the text has no group or audit part and
    // can be compared whole.
    ASSERT_TRUE(ConvertSecurityDescriptorToStringSecurityDescriptorW(
        raw, SDDL_REVISION_1, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &text,
        nullptr));
    const LocalMemory<wchar_t> ownedText(text);
    EXPECT_EQ(utf8Text(text), "O:SYD:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;GA;;;" + user + ")");
  }
  server.join();
}

TEST(WindowsPipes, TheDescriptorDecidesWhoMayConnect) {
  if (runningUnderWine()) {
    GTEST_SKIP() << "access checks on opening a named pipe under Wine: a pipe whose access list "
                    "is empty opens";
  }
  WindowsPipes pipes;
  const std::string name = pipeName("nobody");
  // A protected, empty access list: no one, administrators included, may open the pipe.
  auto listener = pipes.listen(name, "O:SYD:P");
  // Listening succeeds even so: the list is checked when a client opens the name, not when the
  // server creates the pipe.
  ASSERT_TRUE(listener) << listener.error().message();
  EXPECT_FALSE(openClient(name));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
}

TEST(WindowsPipes, AnUnreadableDescriptorIsRefused) {
  WindowsPipes pipes;
  // The descriptor is converted before anything else, so listen() fails here without having
  // created a pipe.
  EXPECT_FALSE(pipes.listen(pipeName("garbled"), "D:(nonsense"));
}

}  // namespace
}  // namespace hl
