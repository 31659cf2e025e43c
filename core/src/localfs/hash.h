// SHA-256 of a local file's content.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "model/error.h"

namespace zorv {

// The SHA-256 of the content of the regular file at `path` as 64 lower-case
// hexadecimal characters. Streams the file through one 1 MiB buffer, never reading it
// whole into memory. A link, folder, FIFO or device at `path` is refused without being
// read. Blocks on disk: the engine runs it on a blocking thread.
Result<std::string> hash_file(const std::filesystem::path& path);

// A SHA-256 computed piece by piece, as bytes pass by (a download as it is written).
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  // Starts over, as if no byte had been added.
  void restart();
  void update(std::string_view bytes);
  // The hash of every byte added since the start, as hash_file writes it; nothing when
  // the library failed.
  std::optional<std::string> hex();

 private:
  struct Ctx;
  std::unique_ptr<Ctx> ctx_;
  bool ok_ = true;
};

}  // namespace zorv
