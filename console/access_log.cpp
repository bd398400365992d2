#include "console/access_log.hpp"

#include <cerrno>
#include <cstring>

#include <fcntl.h>

#include "console/writer.hpp"

namespace console {
namespace {

int openForAppending(const std::string& path, std::string& problem) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) problem = std::strerror(errno);
  return fd;
}

}  // namespace

std::unique_ptr<AccessLog> AccessLog::open(const std::string& target, std::string& problem) {
  if (target == "stderr") {
    return std::unique_ptr<AccessLog>(new AccessLog({}, &detail::standardError()));
  }
  const int fd = openForAppending(target, problem);
  if (fd < 0) return nullptr;
  // The writer's thread may still be writing as the process exits, as standard output's may.
  return std::unique_ptr<AccessLog>(new AccessLog(target, new detail::Writer(fd)));
}

AccessLog::AccessLog(std::string path, detail::Writer* writer)
    : path_(std::move(path)), writer_(writer) {}

AccessLog::~AccessLog() = default;

// The event loops write at once: the counts are shared, each a single atomic add.
void AccessLog::write(std::string_view line) {
  if (writer_->offer(line, kQueueLimit)) {
    lines_.fetch_add(1, std::memory_order_relaxed);
  } else {
    dropped_.fetch_add(1, std::memory_order_relaxed);
  }
}

void AccessLog::writeRecord(std::string_view line) {
  writer_->append(line);
  lines_.fetch_add(1, std::memory_order_relaxed);
}

bool AccessLog::reopen(std::string& problem) {
  if (!toFile()) return true;
  const int fd = openForAppending(path_, problem);
  if (fd < 0) return false;
  writer_->replaceStream(fd);
  return true;
}

bool AccessLog::flush(std::chrono::milliseconds limit) {
  return writer_->flush(limit);
}

}  // namespace console
