// A build without update keys: linked with the update_keys() written without key files.
#include <gtest/gtest.h>

#include "update/keys.h"

namespace zorv::update {
namespace {

TEST(UpdateKeys, ABuildWithoutKeysHasNone) {
  EXPECT_FALSE(update_keys());
  auto keys = require_update_keys();
  ASSERT_FALSE(keys);
  EXPECT_EQ(keys.error().text(), "this build has no update keys");
}

}  // namespace
}  // namespace zorv::update
