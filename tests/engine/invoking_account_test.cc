#include "engine/invoking_account.h"

#include <gtest/gtest.h>

#include <string>

namespace quelt::engine {
namespace {

// Root acts for the account that ran sudo; nobody else can hand over an
// account through the environment.
TEST(InvokingUid, IsTheRealUserOrUnderSudoTheAccountThatRanIt) {
  struct Row {
    std::uint32_t real_uid;
    std::optional<std::string_view> sudo_uid;
    std::uint32_t invoking;
  };
  const Row rows[] = {
      {1000, std::nullopt, 1000}, {1000, "1234", 1000}, {0, "1234", 1234},
      {0, std::nullopt, 0},       {0, "", 0},           {0, "0", 0},
      {0, "12x", 0},              {0, "+1234", 0},      {0, "99999999999", 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.real_uid) +
                 " SUDO_UID=" + std::string(row.sudo_uid.value_or("(unset)")));
    EXPECT_EQ(invoking_uid(row.real_uid, row.sudo_uid), row.invoking);
  }
}

}  // namespace
}  // namespace quelt::engine
