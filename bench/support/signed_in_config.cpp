/*
 * Creates the folders, then fills an AgentConfig and has save_config write it, whose success
 * becomes the result. Folders that already exist are no error. Without a pair, no local folder is
 * made and no pair is added.
 */
#include "signed_in_config.h"

#include <system_error>

#include "config/config.h"

namespace zorv::bench {

bool write_signed_in_config(const std::filesystem::path& state, const std::string& server_url,
                            const std::optional<BenchPair>& pair, const std::string& device_id) {
  std::error_code ec;
  std::filesystem::create_directories(state, ec);
  if (pair) std::filesystem::create_directories(pair->local, ec);
  if (ec) return false;
  AgentConfig c;
  c.server_url = server_url;
  c.username = "alice";
  c.device_id = device_id;
  c.device_name = "Bench Box";
  if (pair) {
    c.pairs.push_back(
        PairConfig{pair->id, pair->local, pair->remote, Mode::TwoWay, FirstSync::Merge, false});
  }
  return static_cast<bool>(save_config(c, state));
}

}  // namespace zorv::bench
