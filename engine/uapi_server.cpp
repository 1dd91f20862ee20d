/*
 * Reads requests line by line and answers each in turn. The helpers return true only while the
 * connection can carry another request, and that result drives the loop in serveUapiConnection. A
 * set is collected whole by the parser before the device sees it, so a bad line or a broken stream
 * leaves the configuration untouched.
 */
#include "engine/uapi_server.h"

#include <string>

#include "engine/line_reader.h"
#include "engine/uapi_errno.h"
#include "engine/uapi_limits.h"

namespace hl::engine {
namespace {

// The protocol's numbers are negated POSIX error numbers on every platform.
constexpr int kErrnoInvalid = -22;

bool writeText(ByteStream& stream, std::string_view text) {
  // writeAll returns an Error, which is true on failure, hence the negation.
  return !stream.writeAll(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

bool writeErrno(ByteStream& stream, int number) {
  return writeText(stream, "errno=" + std::to_string(number) + "\n\n");
}

bool serveGet(Device& device, LineReader& reader, ByteStream& stream) {
  const auto end = reader.next();
  if (end.status == LineReader::Status::kLine && end.line.empty()) {
    return writeText(stream, device.get().view());
  }
  // Any other status means that no further line came, and it gets no answer.
  if (end.status == LineReader::Status::kLine || end.status == LineReader::Status::kTooLong) {
    writeErrno(stream, kErrnoInvalid);
  }
  return false;
}

bool serveSet(Device& device, LineReader& reader, ByteStream& stream) {
  SetParser parser;
  while (true) {
    const auto next = reader.next();
    if (next.status == LineReader::Status::kLine && next.line.empty()) break;
    // An invalid line does not end the loop: reading on to the empty line leaves the stream at the
    // start of the next request.
    if (next.status == LineReader::Status::kLine) parser.addLine(next.line);
    if (next.status == LineReader::Status::kTooLong || parser.tooLarge()) {
      writeErrno(stream, kErrnoInvalid);
      return false;
    }
    // A request cut short is dropped unapplied.
    if (next.status != LineReader::Status::kLine) return false;
  }
  auto request = parser.finish();
  // Only parse errors are marked invalid here; an error from apply keeps its own chain, so a port
  // in use can answer with its socket number.
  const Error error = request ? device.apply(*request) : invalidRequest(request.error());
  // A refused set still returns true; only a failed write ends the connection.
  return writeErrno(stream, uapiErrno(error));
}

// False when the connection should end.
bool serveRequest(Device& device, LineReader& reader, ByteStream& stream) {
  const auto operation = reader.next();
  if (operation.status == LineReader::Status::kLine) {
    if (operation.line == "get=1") return serveGet(device, reader, stream);
    if (operation.line == "set=1") return serveSet(device, reader, stream);
  }
  if (operation.status == LineReader::Status::kLine ||
      operation.status == LineReader::Status::kTooLong) {
    writeErrno(stream, kErrnoInvalid);
  }
  return false;
}

}  // namespace

void serveUapiConnection(Device& device, ByteStream& stream) {
  {
    LineReader reader(stream, kMaxLineBytes);
    while (serveRequest(device, reader, stream)) {
    }
  }
  stream.close();
}

}  // namespace hl::engine
