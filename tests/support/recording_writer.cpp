/*
 * Records in memory the status, headers, body and flushes of a response, so that a test can
 * inspect them. Body bytes and flushes both pass through sendHead(), and runTask() runs a
 * coroutine to its end on a loop of its own.
 */
#include "recording_writer.hpp"

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cerrno>
#include <exception>
#include <stdexcept>

#include "lib/fs/read_at.hpp"

namespace vesnaro::testing {

// The first code wins; once the head is sent the status is no longer 0, so a late call changes
// nothing.
void RecordingWriter::writeStatus(int code) {
  if (status_ == 0) status_ = code;
}

void RecordingWriter::sendHead() {
  if (sent_) return;
  if (status_ == 0) status_ = 200;
  sentHeaders_ = header_;
  sent_ = true;
}

Status RecordingWriter::append(std::string_view bytes) {
  sendHead();
  // With a limit of 10 and 8 bytes held, a write of 2 passes, but one of 3 fails and none of it is
  // kept.
  if (options_.failAfterBytes && body_.size() + bytes.size() > *options_.failAfterBytes) {
    return Error::fromErrno(EPIPE);
  }
  body_ += bytes;
  return {};
}

http::Task<Status> RecordingWriter::write(std::string_view bytes) { co_return append(bytes); }

http::Task<Status> RecordingWriter::writeFile(int fd, std::uint64_t offset, std::uint64_t length) {
  fileWrites_.push_back({offset, length});
  std::string bytes(length, '\0');
  Result<std::size_t> read = fs::readFullAt(fd, bytes.data(), length, offset);
  if (!read) co_return read.error();
  if (*read < length) co_return Error::make("unexpected end of file");
  co_return append(bytes);
}

http::Task<void> RecordingWriter::flush() {
  sendHead();
  ++flushes_;
  flushedAt_.push_back(body_.size());
  if (options_.onFlush) options_.onFlush(*this);
  co_return;
}

void runTask(http::Task<void> task) {
  boost::asio::io_context loop;
  std::exception_ptr failure;
  bool finished = false;
  boost::asio::co_spawn(loop, std::move(task), [&](std::exception_ptr error) {
    failure = error;
    finished = true;
  });
  loop.run();
  if (failure) std::rethrow_exception(failure);
  // run() also returns when the loop has no work left while the task is still suspended, which
  // must not pass for success.
  if (!finished) throw std::runtime_error("task did not finish");
}

}  // namespace vesnaro::testing
