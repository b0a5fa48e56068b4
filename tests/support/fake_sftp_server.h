// An in-memory SFTP server behind the SFTP link seam, for tests of the SFTP
// transport's exchanges: one folder of files, answered the way OpenSSH's
// server answers (a hundred names per listing reply, requests of one handle
// in order), and a count of round trips. Requests written are answered only
// when the client waits for an answer with none left to read, all of them
// at once: each such wait is one round trip of a real link, so a test can
// count what a poll costs on a slow link without timing anything.
//
// Thread rule: the link's calls come from the transport's workers, one at a
// time; the test thread changes the folder and reads the counts only while
// no operation runs. A mutex keeps the two apart anyway.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sftp/sftp_link.h"
#include "sftp/sftp_wire.h"
#include "sftp/ssh_error.h"

namespace pyx::test {

class FakeSftpServer final : public SftpLink {
 public:
  // Serves the folder `folder` (a path without a trailing "/").
  explicit FakeSftpServer(std::string folder) : folder_(std::move(folder)) {}

  // Adds or replaces a file; the folder's modification time moves.
  void put(const std::string& name, std::string bytes) {
    const std::lock_guard lock(mutex_);
    files_[name] = std::move(bytes);
    ++modified_;
  }
  void remove(const std::string& name) {
    const std::lock_guard lock(mutex_);
    files_.erase(name);
    ++modified_;
  }

  // How the server misbehaves, within what the protocol allows.
  struct Quirks {
    std::size_t maxRead = 256 * 1024;       // longer reads come back short
    std::optional<std::uint64_t> statSize;  // the size a stat reports, whatever the file holds
    bool statFails = false;                 // stats of files are refused
    bool folderTime = true;                 // the folder's stat carries its modification time
  };
  void setQuirks(Quirks quirks) {
    const std::lock_guard lock(mutex_);
    quirks_ = quirks;
  }

  // Starts the request counts and the most open handles afresh.
  void resetCounts() {
    const std::lock_guard lock(mutex_);
    requests_.clear();
    mostHandles_ = 0;
  }

  int roundTrips() const {
    const std::lock_guard lock(mutex_);
    return roundTrips_;
  }
  int requests(sftp::PacketType type) const {
    const std::lock_guard lock(mutex_);
    const auto it = requests_.find(type);
    return it == requests_.end() ? 0 : it->second;
  }
  std::size_t openHandles() const {
    const std::lock_guard lock(mutex_);
    return handles_.size();
  }
  std::size_t mostOpenHandles() const {
    const std::lock_guard lock(mutex_);
    return mostHandles_;
  }

  // The link.
  const std::string& server() const override { return name_; }

  void write(std::string_view bytes) override {
    const std::lock_guard lock(mutex_);
    if (interrupted_) throw SshError("cannot send to the fake server: interrupted", true);
    inbox_.push(bytes);
  }

  std::size_t readSome(char* buffer, std::size_t size) override {
    const std::lock_guard lock(mutex_);
    if (interrupted_) throw SshError("cannot receive from the fake server: interrupted", true);
    if (outbox_.empty()) {
      ++roundTrips_;
      answerAll();
    }
    if (outbox_.empty()) throw SshError("the fake server has nothing to answer", true);
    const std::size_t n = std::min(size, outbox_.size());
    std::copy_n(outbox_.data(), n, buffer);
    outbox_.erase(0, n);
    return n;
  }

  std::size_t available() override {
    const std::lock_guard lock(mutex_);
    return outbox_.size();
  }

  void interrupt() noexcept override {
    const std::lock_guard lock(mutex_);
    interrupted_ = true;
  }
  void close() noexcept override {}

 private:
  using Type = sftp::PacketType;
  using Code = sftp::StatusCode;

  // Every complete request written so far, in order.
  void answerAll() {
    for (;;) {
      auto body = inbox_.next();
      if (!body || !*body) return;
      sftp::PacketReader request(**body);
      const auto type = static_cast<Type>(request.u8().value_or(0));
      ++requests_[type];
      if (type == Type::init) {
        outbox_ += sftp::PacketWriter(Type::version).u32(3).finish();
        continue;
      }
      const std::uint32_t id = request.u32().value_or(0);
      answer(type, id, request);
    }
  }

  void answer(Type type, std::uint32_t id, sftp::PacketReader& request) {
    const std::string target(request.bytes().value_or(""));
    switch (type) {
      case Type::open: {
        const auto file = fileAt(target);
        if (!file) return status(id, Code::noSuchFile, "No such file");
        const std::string handle = "f" + std::to_string(nextHandle_++);
        handles_[handle] = Handle{*file, 0};
        mostHandles_ = std::max(mostHandles_, handles_.size());
        outbox_ += sftp::PacketWriter(Type::handle).u32(id).bytes(handle).finish();
        return;
      }
      case Type::opendir: {
        if (target != folder_) return status(id, Code::noSuchFile, "No such file");
        const std::string handle = "d" + std::to_string(nextHandle_++);
        handles_[handle] = Handle{"", 0};
        mostHandles_ = std::max(mostHandles_, handles_.size());
        outbox_ += sftp::PacketWriter(Type::handle).u32(id).bytes(handle).finish();
        return;
      }
      case Type::stat: {
        if (target == folder_) {
          auto attrs = sftp::PacketWriter(Type::attrs).u32(id);
          if (quirks_.folderTime) {
            attrs.u32(sftp::kAttrTimes).u32(modified_).u32(modified_);
          } else {
            attrs.u32(0);
          }
          outbox_ += attrs.finish();
          return;
        }
        const auto file = fileAt(target);
        if (!file || quirks_.statFails) return status(id, Code::noSuchFile, "No such file");
        const std::uint64_t size = quirks_.statSize.value_or(files_.at(*file).size());
        outbox_ += sftp::PacketWriter(Type::attrs).u32(id).u32(sftp::kAttrSize).u64(size).finish();
        return;
      }
      case Type::read: {
        const auto handle = handles_.find(target);
        const auto offset = request.u64().value_or(0);
        const auto length = request.u32().value_or(0);
        if (handle == handles_.end()) return status(id, Code::failure, "bad handle");
        const auto file = files_.find(handle->second.file);
        if (file == files_.end() || offset >= file->second.size())
          return status(id, Code::eof, "End of file");
        const std::size_t n = std::min<std::size_t>({length, quirks_.maxRead, file->second.size() - offset});
        outbox_ += sftp::PacketWriter(Type::data).u32(id).bytes(file->second.substr(offset, n)).finish();
        return;
      }
      case Type::readdir: {
        const auto handle = handles_.find(target);
        if (handle == handles_.end()) return status(id, Code::failure, "bad handle");
        // OpenSSH's server sends at most a hundred names per reply.
        std::vector<std::string> names;
        auto it = files_.begin();
        std::advance(it, std::min(handle->second.position, files_.size()));
        for (; it != files_.end() && names.size() < 100; ++it) names.push_back(it->first);
        if (names.empty()) return status(id, Code::eof, "End of file");
        handle->second.position += names.size();
        auto reply = sftp::PacketWriter(Type::name).u32(id).u32(static_cast<std::uint32_t>(names.size()));
        for (const std::string& name : names) reply.bytes(name).bytes("-rw-r--r-- 1 0 0 " + name).u32(0);
        outbox_ += reply.finish();
        return;
      }
      case Type::close:
        handles_.erase(target);
        return status(id, Code::ok, "Success");
      default:
        return status(id, Code::badMessage, "unsupported");
    }
  }

  void status(std::uint32_t id, Code code, std::string_view message) {
    const auto number = static_cast<std::uint32_t>(code);
    outbox_ += sftp::PacketWriter(Type::status).u32(id).u32(number).bytes(message).bytes("").finish();
  }

  // The name of the file `path` names in the folder.
  std::optional<std::string> fileAt(const std::string& path) const {
    const std::string prefix = folder_ + "/";
    if (!path.starts_with(prefix)) return std::nullopt;
    std::string name = path.substr(prefix.size());
    if (!files_.contains(name)) return std::nullopt;
    return name;
  }

  struct Handle {
    std::string file;          // empty for the folder
    std::size_t position = 0;  // names listed so far
  };

  mutable std::mutex mutex_;
  std::string name_ = "fake-sftp:22";
  std::string folder_;
  std::map<std::string, std::string> files_;
  std::uint32_t modified_ = 1000;
  Quirks quirks_;
  sftp::PacketFramer inbox_;
  std::string outbox_;
  std::map<std::string, Handle> handles_;
  std::size_t mostHandles_ = 0;
  int nextHandle_ = 1;
  int roundTrips_ = 0;
  std::map<Type, int> requests_;
  bool interrupted_ = false;
};

}  // namespace pyx::test
