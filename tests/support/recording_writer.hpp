// RecordingWriter: an in-memory ResponseWriter for handler tests, with or without the flush
// capability, that keeps what a handler sent and how; runTask drives a handler to its end.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "lib/http/handler.hpp"

namespace vesnaro::testing {

class RecordingWriter final : public http::ResponseWriter, private http::Flusher {
 public:
  struct Options {
    bool canFlush = true;
    // Writes fail once the body would grow past this many bytes (a client that went away).
    std::optional<std::size_t> failAfterBytes;
    // Runs after each flush, e.g. to cancel the request once a few flushes have been seen.
    std::function<void(RecordingWriter&)> onFlush;
  };
  // One writeFile call as made.
  struct FileWrite {
    std::uint64_t offset;
    std::uint64_t length;
    friend bool operator==(const FileWrite&, const FileWrite&) = default;
    friend void PrintTo(const FileWrite& w, std::ostream* out) {
      *out << "bytes " << w.offset << " to " << w.offset + w.length << " (" << w.length << ")";
    }
  };

  RecordingWriter() : RecordingWriter(Options{}) {}
  explicit RecordingWriter(Options options) : options_(std::move(options)) {}

  http::Headers& header() override { return header_; }
  void writeStatus(int code) override;
  http::Task<Status> write(std::string_view bytes) override;
  // Reads the bytes with pread, as the engine's zero-copy path would send them.
  http::Task<Status> writeFile(int fd, std::uint64_t offset, std::uint64_t length) override;
  http::Flusher* flusher() override { return options_.canFlush ? this : nullptr; }

  // The status sent, or 0 while none was fixed and nothing was written.
  int status() const { return status_; }
  // Fields as they were when the head went out (first write or flush), else as they are now.
  const http::Headers& sentHeaders() const { return sent_ ? sentHeaders_ : header_; }
  const std::string& body() const { return body_; }
  const std::vector<FileWrite>& fileWrites() const { return fileWrites_; }
  int flushes() const { return flushes_; }
  // Body length at each flush, in order.
  const std::vector<std::size_t>& flushedAt() const { return flushedAt_; }

 private:
  http::Task<void> flush() override;
  void sendHead();
  Status append(std::string_view bytes);

  Options options_;
  http::Headers header_;
  http::Headers sentHeaders_;  // a copy taken when the head went out
  bool sent_ = false;
  int status_ = 0;
  std::string body_;
  std::vector<FileWrite> fileWrites_;
  int flushes_ = 0;
  std::vector<std::size_t> flushedAt_;
};

// Runs task on a private event loop until it finishes; rethrows what it throws.
void runTask(http::Task<void> task);

}  // namespace vesnaro::testing
