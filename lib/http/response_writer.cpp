#include "response_writer.hpp"

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <memory>

#include "../fs/read_at.hpp"
#include "../thread_cache.hpp"
#include "response_head.hpp"

namespace vesnaro::http {

namespace {

constexpr std::size_t kBufferSize = 4096;         // body bytes held back to frame small replies
constexpr std::size_t kSmallFileMax = 16 * 1024;  // bodies copied into the head's own write

const Error& bodyNotAllowed() {
  static const Error error =
      Error::make("http: request method or response status code does not allow body");
  return error;
}

const Error& contentLengthExceeded() {
  static const Error error = Error::make("http: wrote more than the declared Content-Length");
  return error;
}

// The event-loop thread's copy of a small file; valid only until the connection next waits.
char* smallFileBuffer() {
  std::unique_ptr<char[]>& buffer = threadCache<std::unique_ptr<char[]>>();
  if (!buffer) buffer = std::make_unique_for_overwrite<char[]>(kSmallFileMax);
  return buffer.get();
}

}  // namespace

void ServerWriter::begin(const Request& request, bool mustClose) {
  header_.clear();
  staged_.clear();
  body_.clear();
  failed_.reset();
  declared_.reset();
  written_ = 0;
  status_ = 0;
  minorVersion_ = static_cast<std::uint8_t>(request.versionMinor);
  framing_ = Framing::kNone;
  isHead_ = request.method == "HEAD";
  wantsKeepAlive10_ = request.versionMinor == 0 && !mustClose;
  headCommitted_ = false;
  closeAfter_ = mustClose;
}

void ServerWriter::writeStatus(int code) {
  if (headCommitted_ || status_ != 0 || code < 100 || code > 999) return;
  status_ = static_cast<std::uint16_t>(code);
}

// Whether size more body bytes may follow what was written: the error to return if not. The
// first body byte fixes the status at 200 if none was set.
std::optional<Error> ServerWriter::checkBodyWrite(std::uint64_t size) {
  if (failed_) return failed_;
  if (status_ == 0) status_ = 200;
  if (!bodyAllowedForStatus(status_)) return bodyNotAllowed();
  readDeclaredLength();
  if (declared_ && written_ + size > *declared_) return contentLengthExceeded();
  return std::nullopt;
}

// The handler may set or change Content-Length until the head is committed.
void ServerWriter::readDeclaredLength() {
  if (headCommitted_) return;
  const std::string* length = header_.find("Content-Length");
  declared_ = length ? parseContentLength(*length) : std::nullopt;
}

Task<Status> ServerWriter::write(std::string_view bytes) {
  if (auto refused = checkBodyWrite(bytes.size())) co_return *refused;
  written_ += bytes.size();
  if (isHead_) co_return co_await sendHeadOnceOverBuffer();
  if (body_.size() + bytes.size() <= kBufferSize) {
    body_.append(bytes);
    co_return Status{};
  }
  if (!headCommitted_) commitHead(false);
  if (framing_ == Framing::kChunked) appendChunkHeader(body_.size() + bytes.size());
  PendingSend send = gather(body_, bytes, {.chunkEnds = framing_ == Framing::kChunked});
  std::optional<Status> sent = emitNow(send);
  if (!sent) sent = co_await emitRest(send);
  body_.clear();
  co_return *sent;
}

Task<Status> ServerWriter::writeFile(int fd, std::uint64_t offset, std::uint64_t length) {
  if (auto refused = checkBodyWrite(length)) co_return *refused;
  if (length == 0) co_return Status{};
  written_ += length;
  if (isHead_) co_return co_await sendHeadOnceOverBuffer();
  if (!headCommitted_) commitHead(false);
  if (framing_ == Framing::kChunked && !body_.empty()) {
    appendChunkHeader(body_.size());
    staged_ += body_;
    staged_ += "\r\n";
    body_.clear();
  }
  if (framing_ == Framing::kChunked) appendChunkHeader(length);
  std::uint64_t fileSent = length <= kSmallFileMax ? sendWithSmallFile(fd, offset, length) : 0;
  if (failed_) co_return *failed_;
  if (fileSent == length) {
    if (framing_ == Framing::kChunked) staged_ += "\r\n";
    co_return Status{};
  }
  // The head goes in a segment of its own, not corked ahead of the spliced pages: corked, it
  // shared a segment with them and sent both ends' TCP receive off its fast path.
  PendingSend send = gather(body_, {}, {});
  std::optional<Status> head = emitNow(send);
  if (!head) head = co_await emitRest(send);
  body_.clear();
  if (!*head) co_return *head;
  std::uint64_t from = offset + fileSent;
  std::uint64_t left = length - fileSent;
  Result<SocketOutput::FileProgress> progress = output_.sendFileNow(fd, from, left);
  Status sent = progress ? Status{} : Status(progress.error());
  if (progress && *progress != SocketOutput::FileProgress::kSent) {
    sent = co_await output_.sendFileRest(fd, from, left, *progress);
  }
  if (!sent) {
    fail(sent.error());
    co_return sent;
  }
  if (framing_ == Framing::kChunked) staged_ += "\r\n";
  co_return Status{};
}

// A HEAD response sends no body: its head goes out once the body would no longer have fitted
// the buffer, as a GET's would.
Task<Status> ServerWriter::sendHeadOnceOverBuffer() {
  if (headCommitted_ || written_ <= kBufferSize) co_return Status{};
  commitHead(false);
  PendingSend send = gather({}, {}, {});
  std::optional<Status> sent = emitNow(send);
  if (!sent) sent = co_await emitRest(send);
  co_return *sent;
}

void ServerWriter::releaseIdleBuffers() {
  if (staged_.empty()) std::string().swap(staged_);
  if (body_.empty()) std::string().swap(body_);
  // Once the head is committed its fields are never read again.
  if (headCommitted_) header_ = Headers();
}

// Up to 16 KiB, one copy out of the page cache costs less than a second call that splices the
// pages after the head, so a small body goes in the head's own write; a larger one costs
// more copied in and out than spliced. Returns the file bytes sent; the rest, and anything staged
// that a full socket left over, go the usual way. A failed write fails the response.
std::uint64_t ServerWriter::sendWithSmallFile(int fd, std::uint64_t offset, std::uint64_t length) {
  char* copy = smallFileBuffer();
  // A short or failed read is left to the sendfile path.
  Result<std::size_t> read = fs::readFullAt(fd, copy, static_cast<std::size_t>(length), offset);
  if (!read || *read != length) return 0;
  std::array<iovec, 3> iov{};
  int count = 0;
  if (!staged_.empty()) iov[count++] = toIovec(staged_);
  if (!body_.empty()) iov[count++] = toIovec(body_);
  iov[count++] = iovec{copy, static_cast<std::size_t>(length)};
  ssize_t n = output_.sendOnce(iov.data(), count);
  if (n < 0) {
    if (n != -EAGAIN && n != -EWOULDBLOCK) fail(SocketOutput::sendFailed(static_cast<int>(-n)));
    return 0;
  }
  auto sent = static_cast<std::size_t>(n);
  std::size_t before = staged_.size() + body_.size();
  if (sent >= before) {
    staged_.clear();
    body_.clear();
    return sent - before;
  }
  if (sent < staged_.size()) {
    staged_.erase(0, sent);
  } else {
    body_.erase(0, sent - staged_.size());
    staged_.clear();
  }
  return 0;
}

Task<void> ServerWriter::flush() {
  if (failed_) co_return;
  commitPendingHead(false);
  bool chunked = framing_ == Framing::kChunked && !body_.empty();
  if (chunked) appendChunkHeader(body_.size());
  PendingSend send = gather(body_, {}, {.chunkEnds = chunked});
  if (!emitNow(send)) (void)co_await emitRest(send);
  body_.clear();
}

// A body sent whole by writeFile leaves nothing to send here, and no frame is needed to say so.
// What a full socket leaves becomes the staged bytes, all that finishRest sends.
bool ServerWriter::finishNow() {
  if (failed_) return true;
  commitPendingHead(true);
  if (framing_ == Framing::kChunked && !body_.empty()) appendChunkHeader(body_.size());
  PendingSend send = gather(body_, lastChunk(), {});
  if (send.count == 0 || emitNow(send)) {
    endResponse();
    return true;
  }
  std::string rest;
  for (int i = send.first; i < send.first + send.count; ++i) {
    rest.append(static_cast<const char*>(send.pieces[i].iov_base), send.pieces[i].iov_len);
  }
  staged_ = std::move(rest);
  body_.clear();
  return false;
}

Task<void> ServerWriter::finishRest() {
  PendingSend send = gather({}, {}, {});
  (void)co_await emitRest(send);
  endResponse();
}

// What ends a chunked body after body_, which is still to send.
std::string_view ServerWriter::lastChunk() const {
  if (framing_ != Framing::kChunked) return {};
  return body_.empty() ? "0\r\n\r\n" : "\r\n0\r\n\r\n";
}

void ServerWriter::endResponse() {
  body_.clear();
  // A short body would leave the client waiting for bytes that never come.
  if (!isHead_ && declared_ && written_ < *declared_) closeAfter_ = true;
}

// For a flush or the end, where no body write has just read the handler's Content-Length.
void ServerWriter::commitPendingHead(bool handlerDone) {
  if (headCommitted_) return;
  readDeclaredLength();
  commitHead(handlerDone);
}

// Chooses the framing from the status, the handler's fields (declared_ read from them just
// before) and what was written, then stages the head.
void ServerWriter::commitHead(bool handlerDone) {
  headCommitted_ = true;
  if (status_ == 0) status_ = 200;
  header_.remove("Transfer-Encoding");
  if (!bodyAllowedForStatus(status_)) {
    header_.remove("Content-Length");
    declared_.reset();
    framing_ = Framing::kNone;
  } else {
    // Absent or not a length: a field that is not a length is not sent.
    if (!declared_) header_.remove("Content-Length");
    if (declared_) {
      framing_ = Framing::kLength;
    } else if (handlerDone && (!isHead_ || written_ > 0)) {
      header_.set("Content-Length", std::to_string(written_));
      declared_ = written_;
      framing_ = Framing::kLength;
    } else if (isHead_) {
      framing_ = Framing::kNone;
    } else if (minorVersion_ >= 1) {
      framing_ = Framing::kChunked;
    } else {
      framing_ = Framing::kUntilClose;
      closeAfter_ = true;
    }
  }
  const std::string* connection = header_.find("Connection");
  bool asksClose = connection && hasToken(*connection, "close");
  if (asksClose || host_->isClosing()) closeAfter_ = true;
  appendHead(connection != nullptr, asksClose);
}

void ServerWriter::appendHead(bool hasConnection, bool asksClose) {
  if (closeAfter_ && minorVersion_ >= 1 && !asksClose) {
    header_.set("Connection", "close");
  } else if (!closeAfter_ && wantsKeepAlive10_ && !hasConnection) {
    header_.set("Connection", "keep-alive");
  }
  appendStatusLine(staged_, minorVersion_, status_);
  appendFields(staged_, header_);
  if (!header_.has("Date")) appendField(staged_, "Date", currentHttpDate());
  if (framing_ == Framing::kChunked) appendField(staged_, "Transfer-Encoding", "chunked");
  staged_ += "\r\n";
}

void ServerWriter::appendChunkHeader(std::uint64_t size) {
  fmt::format_to(std::back_inserter(staged_), "{:x}\r\n", size);
}

std::optional<Status> ServerWriter::emitNow(PendingSend& send) {
  if (failed_) return *failed_;
  iovec* unsent = send.pieces.data() + send.first;
  Result<bool> done = output_.sendNow(unsent, send.count);
  send.first = static_cast<int>(unsent - send.pieces.data());
  if (done && !*done) return std::nullopt;
  return emitted(done ? Status{} : Status(done.error()));
}

Task<Status> ServerWriter::emitRest(PendingSend& send) {
  co_return emitted(co_await output_.sendRest(send.pieces.data() + send.first, send.count));
}

ServerWriter::PendingSend ServerWriter::gather(std::string_view data, std::string_view more,
                                               EmitOptions options) const {
  PendingSend send;
  if (!staged_.empty()) send.pieces[send.count++] = toIovec(staged_);
  if (!isHead_) {
    if (!data.empty()) send.pieces[send.count++] = toIovec(data);
    if (!more.empty()) send.pieces[send.count++] = toIovec(more);
    if (options.chunkEnds) send.pieces[send.count++] = toIovec("\r\n");
  }
  return send;
}

Status ServerWriter::emitted(Status sent) {
  staged_.clear();
  if (!sent) fail(sent.error());
  return sent;
}

// The request is cancelled as well, for a handler that waits on something else.
void ServerWriter::fail(Error error) {
  failed_ = std::move(error);
  host_->cancelRequest();
}

}  // namespace vesnaro::http
